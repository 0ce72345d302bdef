// count_commands.cc: the global record's counts of key pairs and
// trustpoints, which only a database file shows (the daemon's message
// service has no request for them).
#include <string>

#include "backend.h"
#include "cli.h"
#include "vererarevoziz.h"

namespace vzcfg {
namespace {

void run_counts(Context &ctx, const Invocation &) {
  uint32_t counts[2] = {0, 0};
  int32_t status = ctx.db().counts(counts);
  if (status != 0) fail_status("counts", status);
  if (ctx.out.json()) {
    ctx.out.document(Json{{"keypairs", counts[0]}, {"trustpoints", counts[1]}});
  } else {
    ctx.out.fields(
        {{"keypairs", std::to_string(counts[0])}, {"trustpoints", std::to_string(counts[1])}});
  }
}

}  // namespace

void add_count_actions(std::vector<Action> &actions) {
  actions.push_back(
      {"counts", "", "", "the global record's counts (needs --db)", 0, 0, {}, run_counts});
}

}  // namespace vzcfg
