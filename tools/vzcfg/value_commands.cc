// value_commands.cc: the commands of the single values: the
// certificate-store type (show, set, delete) and the enable items (debug
// show, set), item 0 of which lives in the debug database.
#include <string>

#include "backend.h"
#include "cli.h"
#include "vererarevoziz.h"

namespace vzcfg {
namespace {

// Turns the store-type and debug command lines into get, set and delete requests on the database
// behind the Context, and prints the outcome as a JSON document or as text. add_value_actions
// registers the handlers together with their argument counts. Each handler tests the status of its
// request before it prints, and the debug handlers first ask require_debug_db whether item 0 can
// be reached.
void run_store_type_show(Context &ctx, const Invocation &) {
  uint32_t value = 0;
  int32_t status = ctx.db().store_type(CERT_EN_GET_REQ, &value);
  if (status != 0) fail_status("store-type show", status);
  if (ctx.out.json()) {
    ctx.out.document(Json{{"store_type", value}});
  } else {
    ctx.out.fields({{"store_type", std::to_string(value)}});
  }
}

// After the SET the value is read back through run_store_type_show, so what is printed comes from
// a GET and not from the argument. A failure of that read is therefore reported under "store-type
// show".
void run_store_type_set(Context &ctx, const Invocation &inv) {
  uint32_t value = parse_u32(inv.args[0], 0, UINT32_MAX, "store type");
  int32_t status = ctx.db().store_type(CERT_EN_SET_REQ, &value);
  if (status != 0) fail_status("store-type set", status);
  run_store_type_show(ctx, inv);
}

// The call takes a value pointer for a delete too, so a 0 is passed; whatever comes back in it is
// not printed.
void run_store_type_delete(Context &ctx, const Invocation &) {
  uint32_t value = 0;
  int32_t status = ctx.db().store_type(CERT_EN_DELETE_REQ, &value);
  if (status != 0) fail_status("store-type delete", status);
  if (ctx.out.json()) {
    ctx.out.document(Json{{"table", "store-type"}, {"deleted", true}});
  } else {
    ctx.out.line("store-type deleted");
  }
}

// An item the lookup has no name for prints as "-"; a std::string must not be built from a null
// pointer.
std::string item_name(uint32_t item) {
  const char *name = cert_en_enable_info_to_str(item);
  return name != nullptr ? name : "-";
}

void require_debug_db(Context &ctx, uint32_t item) {
  if (item == 0 && !ctx.db().has_debug()) {
    fail_usage("debug: item 0 lives in the debug database; give --debug-db FILE with --db");
  }
}

void print_item(Context &ctx, uint32_t item, uint32_t value) {
  if (ctx.out.json()) {
    ctx.out.document(Json{{"item", item}, {"name", item_name(item)}, {"value", value}});
  } else {
    ctx.out.table({"ITEM", "NAME", "VALUE"},
                  {{std::to_string(item), item_name(item), std::to_string(value)}});
  }
}

void run_debug_show(Context &ctx, const Invocation &inv) {
  // A bare "debug show" means item 0, so it too has to pass the debug database check.
  uint32_t item = inv.args.empty() ? 0 : parse_u32(inv.args[0], 0, UINT32_MAX, "item");
  require_debug_db(ctx, item);
  uint32_t value = 0;
  int32_t status = ctx.db().enable_item(CERT_EN_GET_REQ, item, &value);
  if (status != 0) fail_status("debug show " + std::to_string(item), status);
  print_item(ctx, item, value);
}

// Unlike store-type set, this does not read the item back: it prints value as the SET call left
// it.
void run_debug_set(Context &ctx, const Invocation &inv) {
  uint32_t item = parse_u32(inv.args[0], 0, UINT32_MAX, "item");
  uint32_t value = parse_u32(inv.args[1], 0, UINT32_MAX, "value");
  require_debug_db(ctx, item);
  int32_t status = ctx.db().enable_item(CERT_EN_SET_REQ, item, &value);
  if (status != 0) fail_status("debug set " + std::to_string(item), status);
  print_item(ctx, item, value);
}

}  // namespace

// The two numbers in an entry are the fewest and the most arguments, 0 and 1 for "debug show
// [ITEM]". Handlers index inv.args by them without a size check of their own, so keep both in
// step.
void add_value_actions(std::vector<Action> &actions) {
  actions.push_back(
      {"store-type", "show", "", "show the certificate-store type", 0, 0, {}, run_store_type_show});
  actions.push_back({"store-type",
                     "set",
                     "VALUE",
                     "set the certificate-store type",
                     1,
                     1,
                     {},
                     run_store_type_set});
  actions.push_back({"store-type",
                     "delete",
                     "",
                     "remove the certificate-store type",
                     0,
                     0,
                     {},
                     run_store_type_delete});
  actions.push_back({"debug",
                     "show",
                     "[ITEM]",
                     "show an enable item (default 0, the daemon's debug)",
                     0,
                     1,
                     {},
                     run_debug_show});
  actions.push_back({"debug", "set", "ITEM VALUE", "set an enable item", 2, 2, {}, run_debug_set});
}

}  // namespace vzcfg
