// audit_commands.cc: the audit trail and the change stream for people and
// scripts.
//
//   audit [--since SEQ|TIME] [--table T] [--key K]
//   watch [--since SEQ]
//
// audit prints the trail's change records that pass its filters: through
// the daemon it subscribes from the first sequence wanted and reads the
// history until the stream says it is live; with --db it reads the trail
// beside the database file (FILE.audit and its rotated files). watch
// prints each record as the daemon commits it (after the history from
// --since SEQ) until it is interrupted or the stream ends. Plain output is
// one line a change ("SEQ TIME SOURCE uid U pid P (NAME) TABLE OPERATION
// KEY: STATUS; FIELD OLD -> NEW, ..."); --json prints each record as the
// trail holds it, one a line.
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "backend.h"
#include "cli.h"
#include "common/audit_trail.h"
#include "common/change_stream.h"
#include "vererarevoziz.h"
#include "vzplat/settings.h"

namespace vzcfg {
namespace {

constexpr int kOpenTimeoutMs = 5000;
// Rotated trail files vzcfg looks for beside a database (vzd's --audit-keep
// is at most 100).
constexpr unsigned kMaxRotated = 100;

struct Filter {
  uint64_t since_seq = 0;
  int64_t since_ms = -1;
  std::string table;
  std::string key;
};

bool all_digits(const std::string &text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// A sequence number of at least min. 64 bits: on the cluster each writer's
// term numbers its changes from its election revision << 24.
uint64_t parse_seq(const std::string &text, uint64_t min) {
  if (!all_digits(text)) fail_usage("--since: '" + text + "' is not a sequence number");
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (errno == ERANGE || value < min) {
    fail_usage("--since: " + text + " is out of range (" + std::to_string(min) + "-" +
               std::to_string(UINT64_MAX) + ")");
  }
  return value;
}

// SEQ (digits) or a UTC time "YYYY-MM-DDTHH:MM:SS[Z]".
void parse_since(const std::string &text, Filter *f) {
  if (all_digits(text)) {
    f->since_seq = parse_seq(text, 0);
    return;
  }
  tm t{};
  const char *end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &t);
  if (end == nullptr || !(*end == '\0' || (end[0] == 'Z' && end[1] == '\0'))) {
    fail_usage("--since: give a sequence number or a UTC time such as 2026-12-26T05:00:00Z");
  }
  f->since_ms = static_cast<int64_t>(timegm(&t)) * 1000;
}

// The text of a key's value ("label" or "label_hex" and the like).
bool key_matches(const Json &key, const std::string &want) {
  for (const auto &item : key.items()) {
    if (item.key() == "index") continue;
    const Json &v = item.value();
    if ((v.is_string() && v.get<std::string>() == want) ||
        (v.is_number_unsigned() && std::to_string(v.get<uint64_t>()) == want)) {
      return true;
    }
  }
  return false;
}

bool passes(const Json &r, const Filter &f) {
  if (r.value("seq", uint64_t{0}) < f.since_seq) return false;
  if (f.since_ms >= 0 && r.value("time_ms", int64_t{0}) < f.since_ms) return false;
  if (!f.table.empty() && r.value("table", "") != f.table) return false;
  return f.key.empty() || (r.contains("key") && key_matches(r["key"], f.key));
}

std::string utc_ms_text(int64_t ms) {
  const time_t secs = static_cast<time_t>(ms / 1000);
  tm t{};
  gmtime_r(&secs, &t);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

std::string value_text(const Json &c, const std::string &which) {
  if (c.contains(which)) return c[which].dump(-1, ' ', false, Json::error_handler_t::replace);
  if (c.contains(which + "_hex")) return "hex:" + c[which + "_hex"].get<std::string>();
  return "-";
}

std::string readable(const Json &r) {
  const Json peer = r.contains("peer") ? r["peer"] : Json::object();
  std::string line = std::to_string(r.value("seq", uint64_t{0})) + " " +
                     utc_ms_text(r.value("time_ms", int64_t{0})) + " " + r.value("source", "") +
                     " uid " + std::to_string(peer.value("uid", 0u)) + " pid " +
                     std::to_string(peer.value("pid", 0)) + " (" + peer.value("claimed_name", "?") +
                     ") " + r.value("table", "") + " " + r.value("operation", "") + " ";
  std::string key;
  const Json keys = r.contains("key") ? r["key"] : Json::object();
  for (const auto &item : keys.items()) {
    if (!key.empty()) key += " ";
    key += item.key() + "=" + item.value().dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  line += (key.empty() ? "-" : key) + ": " + r.value("status", "");
  std::string changes;
  const Json all = r.contains("changes") ? r["changes"] : Json::array();
  for (const Json &c : all) {
    changes += changes.empty() ? "; " : ", ";
    changes += c.value("field", "") + " ";
    if (c.contains("new_length")) {
      changes += std::to_string(c.value("old_length", 0u)) + " bytes -> " +
                 std::to_string(c.value("new_length", 0u)) + " bytes";
    } else {
      changes += value_text(c, "old") + " -> " + value_text(c, "new");
    }
  }
  if (r.value("lost", false)) line += " (lost)";
  return line + changes;
}

// Prints one record line of the trail or the stream when it passes.
void print_record(const Output &out, std::string_view text, const Filter &f) {
  const Json r = Json::parse(text, nullptr, false);
  if (r.is_discarded() || !r.is_object() || !passes(r, f)) return;
  if (out.json()) {
    std::cout << text << '\n';
  } else {
    out.line(readable(r));
  }
  std::cout.flush();
}

std::string socket_of(const Context &ctx) {
  return ctx.globals.socket.empty() ? plat_socket_path() : ctx.globals.socket;
}

// Subscribes from seq (0: from now) and prints frames until the history is
// sent (until_live) or the stream ends.
void stream(Context &ctx, uint64_t seq, const Filter &f, bool until_live) {
  vztools::ChangeSubscription sub;
  const auto mode = seq > 0 ? vztools::SubscribeMode::kFromSeq : vztools::SubscribeMode::kFromNow;
  const std::string socket = socket_of(ctx);
  if (!sub.open(socket, mode, seq, kOpenTimeoutMs)) {
    if (sub.refusal() != 0) fail_status("the daemon refused the subscription", sub.refusal());
    throw ToolError{kExitUnreachable, "cannot reach the daemon at " + socket + ": " + sub.error() +
                                          " (is vzd running?)"};
  }
  bool live = false, overran = false;
  const auto on_frame = [&](const vztools::StreamFrame &fr) {
    switch (fr.type) {
      case vztools::FrameType::kRecord:
        print_record(ctx.out, fr.payload, f);
        break;
      case vztools::FrameType::kHistoryLater:
        std::fprintf(stderr, "vzcfg: the trail's history starts at %llu\n",
                     static_cast<unsigned long long>(fr.oldest_seq));
        break;
      case vztools::FrameType::kLive:
        live = true;
        break;
      case vztools::FrameType::kOverrun:
        overran = true;
        break;
      case vztools::FrameType::kLost:  // a v1 subscription is sent neither
      case vztools::FrameType::kNewEpoch:
        break;
    }
  };
  for (;;) {
    const auto r = sub.wait_frames(-1, on_frame);
    if (overran)
      throw ToolError{kExitFailed, "fell behind the change stream: the daemon closed it"};
    if (live && until_live) return;
    if (r == vztools::ChangeSubscription::Read::kClosed) {
      throw ToolError{kExitUnreachable, "the daemon closed the change stream"};
    }
    if (r == vztools::ChangeSubscription::Read::kError) {
      throw ToolError{kExitUnreachable, "the change stream broke: " + sub.error()};
    }
  }
}

Filter filter_of(const Invocation &inv) {
  Filter f;
  if (const std::string *since = inv.opt("--since")) parse_since(*since, &f);
  if (const std::string *table = inv.opt("--table")) f.table = *table;
  if (const std::string *key = inv.opt("--key")) f.key = *key;
  return f;
}

void run_audit(Context &ctx, const Invocation &inv) {
  const Filter f = filter_of(inv);
  if (ctx.backend != nullptr && ctx.backend->direct()) {
    vztools::TrailOptions o;
    o.path = vztools::trail_path_for(cert_en_pss_uri);
    o.keep = kMaxRotated;
    uint64_t skipped = 0;
    vztools::read_trail(
        o,
        [&](const std::string &line) {
          print_record(ctx.out, line, f);
          return true;
        },
        &skipped);
    if (skipped > 0) {
      std::fprintf(stderr, "vzcfg: %llu torn or unreadable line(s) of the trail skipped\n",
                   static_cast<unsigned long long>(skipped));
    }
    return;
  }
  stream(ctx, f.since_seq > 0 ? f.since_seq : 1, f, true);
}

void run_watch(Context &ctx, const Invocation &inv) {
  Filter f;
  if (const std::string *since = inv.opt("--since")) {
    f.since_seq = parse_seq(*since, 1);
  }
  if (ctx.backend != nullptr && ctx.backend->direct()) {
    fail_usage("watch: the change stream comes from the daemon; leave out --db");
  }
  stream(ctx, f.since_seq, Filter{}, false);
}

}  // namespace

void add_audit_actions(std::vector<Action> &actions) {
  actions.push_back(
      {"audit",
       "",
       "",
       "print the audit trail's change records, one a line (with --db: the trail "
       "beside the file)",
       0,
       0,
       {{"--since", "WHEN",
         "from then on: a sequence number, or a UTC time such as 2026-12-26T05:00:00Z"},
        {"--table", "T", "only this table (trustpoint, filter-map, ...)"},
        {"--key", "K", "only entries of this label, name or number"}},
       run_audit,
       true,
       true});
  actions.push_back({"watch",
                     "",
                     "",
                     "print each change as the daemon commits it, until interrupted",
                     0,
                     0,
                     {{"--since", "SEQ", "first the recorded changes from this sequence number"}},
                     run_watch,
                     true,
                     true});
}

}  // namespace vzcfg
