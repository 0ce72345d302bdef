// audit_commands.cc: the audit trail and the change stream for people and
// scripts.
//
//   audit [--since SEQ|TIME] [--table T] [--key K]
//   watch [--since SEQ [--epoch E]]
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
//
// Numbers without a record are said in sequence position, on lines of
// their own ("# ..." plain, a JSON object with --json): the trail's loss
// notices and the stream's ("lost"), a jump the stream gave no notice of
// ("gap"), and a daemon whose trail is not of the epoch asked for
// ("new_epoch"), so a reader never takes a hole for a quiet spell. A trail
// file that cannot be read is an error, not an empty history.
#include <time.h>

#include <algorithm>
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
#include "vzplat/pss2.h"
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

// Where a subscription starts: from now (seq 0), or from seq of the trail
// of epoch (unknown: the daemon's own, asked for first).
struct StreamStart {
  uint64_t seq = 0;
  uint64_t epoch = 0;
  bool epoch_known = false;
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

bool value_is(const Json &v, const std::string &want) {
  return (v.is_string() && v.get<std::string>() == want) ||
         (v.is_number_unsigned() && std::to_string(v.get<uint64_t>()) == want);
}

// A field's name without its "_hex" ending.
std::string field_name(std::string name) {
  const std::string hex = "_hex";
  if (name.size() > hex.size() && name.ends_with(hex)) name.resize(name.size() - hex.size());
  return name;
}

// The key names the entry as written (its label, name, number or index);
// a change of a key field names it as it was too, so a write that renamed
// an entry or replaced it at its index is found under either name.
bool key_matches(const Json &r, const std::string &want) {
  if (!r.contains("key") || !r["key"].is_object()) return false;
  std::vector<std::string> key_fields;
  for (const auto &item : r["key"].items()) {
    if (value_is(item.value(), want)) return true;
    key_fields.push_back(field_name(item.key()));
  }
  const Json all = r.contains("changes") ? r["changes"] : Json::array();
  for (const Json &c : all) {
    if (!c.is_object() ||
        std::find(key_fields.begin(), key_fields.end(), c.value("field", "")) == key_fields.end()) {
      continue;
    }
    for (const char *side : {"old", "new", "old_hex", "new_hex"}) {
      if (c.contains(side) && value_is(c[side], want)) return true;
    }
  }
  return false;
}

bool passes(const Json &r, const Filter &f) {
  if (r.value("seq", uint64_t{0}) < f.since_seq) return false;
  if (f.since_ms >= 0 && r.value("time_ms", int64_t{0}) < f.since_ms) return false;
  if (!f.table.empty() && r.value("table", "") != f.table) return false;
  return f.key.empty() || key_matches(r, f.key);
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

std::string epoch_hex(uint64_t epoch) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(epoch));
  return hex;
}

std::string range_text(uint64_t first, uint64_t last) {
  return std::to_string(first) + ".." + std::to_string(last);
}

// A notice of the stream or the trail, on a line of its own: "# text"
// plain, the object with --json.
void print_notice(const Output &out, const std::string &text, const Json &object) {
  if (out.json()) {
    out.line(object.dump(-1, ' ', false, Json::error_handler_t::replace));
  } else {
    out.line("# " + text);
  }
  std::cout.flush();
}

void print_lost(const Output &out, uint64_t first, uint64_t last, const std::string &reason) {
  Json lost = Json::object();
  lost["first"] = first;
  lost["last"] = last;
  lost["reason"] = reason;
  print_notice(out, "changes " + range_text(first, last) + " have no record: " + reason,
               Json{{"lost", lost}});
}

// Tells the numbers the stream skipped without a notice; follows the
// sequence the stream is at.
class SeqWatch {
 public:
  // A watch that is off follows and says nothing.
  SeqWatch(uint64_t expect, bool on) : expect_(expect), on_(on) {}
  void restart(uint64_t expect) { expect_ = expect; }
  // A record or a loss notice that begins at seq and ends at last.
  void saw(const Output &out, uint64_t seq, uint64_t last) {
    if (on_ && expect_ > 0 && seq > expect_) {
      Json gap = Json::object();
      gap["first"] = expect_;
      gap["last"] = seq - 1;
      print_notice(out,
                   "changes " + range_text(expect_, seq - 1) +
                       " were not seen: the stream skipped them without a notice",
                   Json{{"gap", gap}});
    }
    if (last + 1 > expect_) expect_ = last + 1;
  }

 private:
  uint64_t expect_;  // 0: not known
  bool on_;
};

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

[[noreturn]] void refused(const vztools::ChangeSubscription &sub) {
  if (sub.refusal() == static_cast<int32_t>(PSS2_ERR_IO) && !sub.refusal_text().empty()) {
    fail_status("the daemon cannot read its audit trail: " + sub.refusal_text(), sub.refusal());
  }
  fail_status("the daemon refused the subscription", sub.refusal());
}

void open_stream(vztools::ChangeSubscription &sub, const std::string &socket, StreamStart at) {
  const auto mode =
      at.seq > 0 ? vztools::SubscribeMode::kFromSeq : vztools::SubscribeMode::kFromNow;
  // A sequence given without its epoch is one of the daemon's trail as it
  // is now: its epoch is asked for first.
  if (at.seq > 0 && !at.epoch_known &&
      sub.open(socket, vztools::SubscribeMode::kFromNow, 0, 0, kOpenTimeoutMs)) {
    at.epoch = sub.answer().epoch;
  }
  if (!sub.open(socket, mode, at.seq, at.epoch, kOpenTimeoutMs)) {
    if (sub.refusal() != 0) refused(sub);
    throw ToolError{kExitUnreachable, "cannot reach the daemon at " + socket + ": " + sub.error() +
                                          " (is vzd running?)"};
  }
}

void print_new_epoch(const Output &out, uint64_t asked, uint64_t epoch) {
  Json e = Json::object();
  e["asked"] = epoch_hex(asked);
  e["epoch"] = epoch_hex(epoch);
  print_notice(out,
               "the daemon's trail is of epoch " + epoch_hex(epoch) + ", not " + epoch_hex(asked) +
                   ": its whole history follows",
               Json{{"new_epoch", e}});
}

// Subscribes (from now, or from a sequence) and prints frames until the
// history is sent (until_live: vzcfg audit) or the stream ends (vzcfg
// watch, which also says where the numbers jump without a notice; audit
// prints the records alone, as the trail holds them, and the notices).
void stream(Context &ctx, StreamStart at, const Filter &f, bool until_live) {
  vztools::ChangeSubscription sub;
  const std::string socket = socket_of(ctx);
  open_stream(sub, socket, at);
  SeqWatch seqs(at.seq > 0 ? at.seq : sub.answer().next_seq, !until_live);
  bool live = false, overran = false;
  const auto on_frame = [&](const vztools::StreamFrame &fr) {
    switch (fr.type) {
      case vztools::FrameType::kRecord: {
        const uint64_t seq = vztools::line_seq(std::string(fr.payload));
        if (seq > 0) seqs.saw(ctx.out, seq, seq);
        print_record(ctx.out, fr.payload, f);
        break;
      }
      case vztools::FrameType::kHistoryLater:
        std::fprintf(stderr, "vzcfg: the trail's history starts at %llu\n",
                     static_cast<unsigned long long>(fr.oldest_seq));
        seqs.restart(fr.oldest_seq);
        break;
      case vztools::FrameType::kLive:
        live = true;
        break;
      case vztools::FrameType::kOverrun:
        overran = true;
        break;
      case vztools::FrameType::kLost:
        seqs.saw(ctx.out, fr.lost_first, fr.lost_last);
        print_lost(ctx.out, fr.lost_first, fr.lost_last, std::string(fr.reason));
        break;
      case vztools::FrameType::kNewEpoch:
        print_new_epoch(ctx.out, fr.asked_epoch, fr.new_epoch);
        seqs.restart(1);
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

// A loss line of the trail when it passes the filter's start: it may hide
// a change of any table or entry, so the table and the key do not apply.
void print_lost_line(const Output &out, const std::string &line, const Filter &f) {
  uint64_t first = 0, last = 0;
  std::string reason;
  if (!vztools::line_lost(line, &first, &last, &reason) || last < f.since_seq) return;
  const Json doc = Json::parse(line, nullptr, false);
  if (f.since_ms >= 0 && doc.is_object() && doc.value("time_ms", int64_t{0}) < f.since_ms) return;
  print_lost(out, std::max(first, f.since_seq), last, reason);
}

void run_audit(Context &ctx, const Invocation &inv) {
  const Filter f = filter_of(inv);
  if (ctx.backend != nullptr && ctx.backend->direct()) {
    vztools::TrailOptions o;
    o.path = vztools::trail_path_for(cert_en_pss_uri);
    o.keep = kMaxRotated;
    const std::string problem = vztools::trail_read_problem(o);
    if (!problem.empty()) throw ToolError{kExitFailed, "cannot read the audit trail: " + problem};
    uint64_t skipped = 0;
    vztools::read_trail(
        o,
        [&](const std::string &line) {
          print_record(ctx.out, line, f);
          return true;
        },
        [&](const std::string &line) {
          print_lost_line(ctx.out, line, f);
          return true;
        },
        &skipped);
    if (skipped > 0) {
      std::fprintf(stderr, "vzcfg: %llu torn or unreadable line(s) of the trail skipped\n",
                   static_cast<unsigned long long>(skipped));
    }
    return;
  }
  stream(ctx, {f.since_seq > 0 ? f.since_seq : 1}, f, true);
}

// An epoch as records and notices print it: up to 16 hex digits.
uint64_t parse_epoch(const std::string &text) {
  if (text.empty() || text.size() > 16 ||
      text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    fail_usage("--epoch: '" + text + "' is not an epoch (up to 16 hex digits)");
  }
  return std::strtoull(text.c_str(), nullptr, 16);
}

void run_watch(Context &ctx, const Invocation &inv) {
  StreamStart at;
  if (const std::string *since = inv.opt("--since")) at.seq = parse_seq(*since, 1);
  if (const std::string *epoch = inv.opt("--epoch")) {
    if (at.seq == 0) fail_usage("watch: --epoch names the epoch of --since's sequence; give both");
    at.epoch = parse_epoch(*epoch);
    at.epoch_known = true;
  }
  if (ctx.backend != nullptr && ctx.backend->direct()) {
    fail_usage("watch: the change stream comes from the daemon; leave out --db");
  }
  stream(ctx, at, Filter{}, false);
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
                     {{"--since", "SEQ", "first the recorded changes from this sequence number"},
                      {"--epoch", "E",
                       "the trail's epoch SEQ belongs to (16 hex digits, as records carry it): "
                       "a daemon whose trail is of another epoch sends its whole history"}},
                     run_watch,
                     true,
                     true});
}

}  // namespace vzcfg
