// writer_role.cc: the daemon's writer role (writer_role.h), on the writer
// exclusion the backend in use gives (store_site.h).
#include "writer_role.h"

#include <memory>

#include "changes.h"
#include "common/daemon_requests.h"
#include "common/store_site.h"
#include "db_watch.h"
#include "format/command_bound.h"
#include "log.h"
#include "quorum_reads.h"
#include "server.h"
#include "startup.h"
#include "vererarevoziz.h"
#include "vzplat/election.h"
#include "vzplat/msg_wire.h"
#include "vzplat/pss2.h"

namespace vzd {
namespace {

bool is_write(uint32_t opcode, uint32_t op) {
  if (opcode == vztools::kPartialSetOpcode) return true;
  if (opcode == vztools::kStoreCheckOpcode) return false;
  return op == CERT_EN_SET_REQ || op == CERT_EN_DELETE_REQ;
}

int64_t call_bound_ms(uint32_t opcode, uint32_t op) {
  const bool keypair_set =
      (opcode == CERT_EN_MSG_RSA_KEYGEN_CONFIG && op == CERT_EN_SET_REQ) ||
      opcode == vztools::kPartialSetOpcode;  // a partial set may be a key pair's
  // A key-pair SET may spend the library's bound of its key-file step and
  // then its stores.
  return keypair_set ? vz::kCommandBoundMs + kRequestMs : kRequestMs;
}

struct Role {
  std::unique_ptr<vztools::WriterExclusion> exclusion;
  bool writer = false;  // won (checked) or, on LMDB, locked: writes are taken
  int64_t term_revision = 0;
  bool repair = true;
  std::string self;          // this daemon's identity on the cluster
  std::string standby_said;  // the holder last logged while standby
  std::string refusal_said;  // the writer the last logged refusal named
  std::string failure_said;  // the campaign failure last logged ("" none)
  int64_t failure_said_ms = 0;
};
Role g_role;

// Logs why the campaigns cannot reach the cluster when that starts, when
// its reason changes (at most once a minute: a standby campaigns five
// times a second) and when it ends.
void say_campaign_failure(const std::string &failure) {
  constexpr int64_t kRepeatMs = 60000;
  if (failure == g_role.failure_said) return;
  const int64_t now = vz_msg_now_ms();
  if (failure.empty()) {
    log_line("standby: the cluster answers the campaigns again");
  } else if (g_role.failure_said.empty() || now - g_role.failure_said_ms >= kRepeatMs) {
    log_now("error: standby: cannot campaign for the writer's election: %s", failure.c_str());
  } else {
    return;
  }
  g_role.failure_said = failure;
  g_role.failure_said_ms = now;
}

// The check and repair of a won term, before its first write.
int take_office(const vzplat::Election::Change &c) {
  log_now(
      "won the writer's election on the cluster (term revision %lld); checking the databases "
      "before the first write",
      static_cast<long long>(c.create_revision));
  int rc = 0;
  {
    // The check reads the whole store in a child: a long call, bounded.
    const auto call = g_role.exclusion->call(60000);
    rc = startup_check(g_role.repair);
  }
  if (rc != 0) {
    log_now("error: the cluster's databases cannot be read; resigning and stopping");
    g_role.exclusion->resign();
    return rc;
  }
  if (!g_role.exclusion->held()) return 0;  // lost during the check: the next turn says why
  g_role.writer = true;
  g_role.standby_said.clear();
  g_role.refusal_said.clear();
  g_role.term_revision = c.create_revision;
  begin_term_sequence(c.create_revision);
  log_now("active: this daemon is the writer");
  return 0;
}

// The writer this standby knows of: the election's holder, unless that is
// this daemon itself, which the election still names for a while after
// its term ended (until the next campaign sees the new holder).
std::string known_writer() {
  const std::string holder = g_role.exclusion->holder();
  return holder == g_role.self ? "" : holder;
}

// Logs, while standby, who the writer is and why a campaign cannot ask.
void say_standby() {
  const std::string holder = known_writer();
  if (!holder.empty() && holder != g_role.standby_said) {
    g_role.standby_said = holder;
    log_line("standby: the writer is %s", holder.c_str());
  }
  say_campaign_failure(g_role.exclusion->campaign_failure());
}

// A refused write names the writer to send it to, once for each writer
// known (a client retrying on the standby would otherwise fill the log).
void say_refusal() {
  const std::string writer = known_writer();
  const std::string said = writer.empty() ? "-" : writer;  // "-": not known
  if (said == g_role.refusal_said) return;
  g_role.refusal_said = said;
  if (writer.empty()) {
    log_line("standby: refusing writes with VZD_STANDBY; the writer is not known yet");
  } else {
    log_line("standby: refusing writes with VZD_STANDBY; the writer is %s", writer.c_str());
  }
}

}  // namespace

int role_start(const vztools::WriterIdentity &identity, bool repair) {
  g_role.repair = repair;
  g_role.self = identity.on_cluster;
  g_role.exclusion = vztools::store_site().writer_exclusion(identity);
  std::string refusal;
  const auto start = g_role.exclusion->start_for_daemon(daemon_words(), &refusal);
  watch_databases(g_role.exclusion->file_lock(0), g_role.exclusion->file_lock(1));
  switch (start) {
    case vztools::WriterExclusion::Start::kRefused:
      log_now("error: %s", refusal.c_str());
      return 1;
    case vztools::WriterExclusion::Start::kWriting:
      g_role.writer = true;
      return startup_check(repair);
    case vztools::WriterExclusion::Start::kCampaigning:
      break;
  }
  log_now(
      "standby: serving reads; writes are refused until this daemon wins the writer's election "
      "(key %s, lease %lld s)",
      vzplat::election_key(cert_en_pss_uri).c_str(), static_cast<long long>(vzplat::kElectionTtlS));
  return 0;
}

int role_turn() {
  if (!g_role.exclusion) return 0;
  g_role.exclusion->progress();
  say_reads_without_quorum();
  const vzplat::Election::Change c = g_role.exclusion->next_change();
  if (c.kind == vzplat::Election::Change::kLost) {
    g_role.writer = false;
    g_role.term_revision = 0;
    log_now("error: stepping down: the writer's term ended: %s; writes are refused, standby again",
            c.why.c_str());
  } else if (c.kind == vzplat::Election::Change::kWon) {
    return take_office(c);
  }
  if (!g_role.writer) say_standby();
  return 0;
}

int64_t role_wait_cap_ms() { return g_role.exclusion ? g_role.exclusion->wait_cap_ms() : -1; }

Outcome dispatch_in_role(uint32_t opcode, uint32_t op, const std::function<Outcome()> &run,
                         bool *unanswered) {
  *unanswered = false;
  if (!g_role.exclusion) return run();
  if (is_write(opcode, op) && !g_role.writer) {
    say_refusal();
    return {static_cast<int32_t>(vztools::kStatusStandby), 0, 0};
  }
  Outcome out;
  {
    const auto call = g_role.exclusion->call(call_bound_ms(opcode, op));
    out = run();
  }
  // The flag is the thread's last store's: only a write that failed with
  // the I/O status can be the one that timed out. (A write failing so on
  // a read, after an earlier store timed out, is left unanswered too: an
  // unknown outcome said of a write that did nothing, never a failure said
  // of one that may have committed.)
  *unanswered = is_write(opcode, op) && static_cast<uint32_t>(out.status) == PSS2_ERR_IO &&
                g_role.exclusion->last_write_unknown();
  return out;
}

int64_t role_term_revision() { return g_role.writer ? g_role.term_revision : 0; }

void role_stop() {
  if (g_role.exclusion && g_role.exclusion->resign()) log_now("resigned the writer's election");
  g_role.exclusion.reset();
}

}  // namespace vzd
