// change_feed.cc: subscribing, reading the frames, re-subscribing with
// back-off, pacing the notifications and keeping the state file to what
// the master agent took (see change_feed.h).
#include "change_feed.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "change_coalescer.h"
#include "change_key.h"
#include "change_objects.h"
#include "common/change_stream.h"
#include "net_snmp.h"
#include "seq_state.h"
#include "seq_tracker.h"
#include "subagent_log.h"

namespace vzsnmp {
namespace {

using vztools::ChangeSubscription;
using vztools::FrameType;
using vztools::StreamFrame;
using vztools::SubscribeMode;

constexpr int kFirstRetryMs = 1000;
constexpr int kLastRetryMs = 30000;

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

struct Feed {
  FeedOptions options;
  ChangeSubscription sub;
  int fd = -1;                // registered with the loop while >= 0
  SeqTracker seqs;            // the next change to take
  uint64_t epoch = 0;         // the epoch of the trail seqs counts in
  uint64_t counted_next = 0;  // the first change (or lost record) not yet counted
  bool rewound = false;       // a notice was not delivered: see hold_back
  bool told_v1 = false;       // a daemon that takes only the v1 request has been logged
  int retry_ms = kFirstRetryMs;
  bool told_down = false;         // the loss of the stream has been logged
  bool told_state = false;        // a failed state write has been logged
  bool told_undelivered = false;  // a notice the master agent did not take has been logged
  unsigned retry_alarm = 0;
  unsigned notice_alarm = 0;
  std::optional<ChangeCoalescer> coalescer;
};

Feed &feed() {
  static Feed f;
  return f;
}

void subscribe();

void record_state(uint64_t last) {
  Feed &f = feed();
  if (f.options.state_file.empty()) return;
  if (write_last_seq(f.options.state_file, last, f.epoch)) {
    f.told_state = false;
  } else if (!f.told_state) {
    snmp_log(LOG_ERR, "cannot record the last change notified in %s (%s)\n",
             f.options.state_file.c_str(), std::strerror(errno));
    f.told_state = true;
  }
}

// The notices from first on were not delivered: no record is taken until
// the subscription has started again from first, so they are sent again,
// oldest first, once the master agent is back (coalesced as ever). The
// pending notice goes back with them.
void hold_back(uint64_t first) {
  Feed &f = feed();
  f.rewound = true;
  f.seqs.rewind_to(first);
  if (auto pending = f.coalescer->discard()) f.seqs.rewind_to(pending->first);
}

// After a notice went to the master agent: the state file moves past last
// only once the master agent answered after it.
void confirm(uint64_t first, uint64_t last) {
  Feed &f = feed();
  if (master_agent_answers()) {
    record_state(last);
    f.told_undelivered = false;
    return;
  }
  if (!f.told_undelivered) {
    snmp_log(LOG_WARNING,
             "the master agent did not answer after the notification of changes %llu to %llu: "
             "it and those after it are sent again once the master agent is back\n",
             ull(first), ull(last));
    f.told_undelivered = true;
  }
  hold_back(first);
}

// A notice goes to the master agent, else (it is away) it is held back.
void deliver(const Notice &n) {
  if (!master_agent_connected()) {
    hold_back(n.first);
    return;
  }
  send_notice(n);
  confirm(n.first, n.last);
}

// The pending notice goes out now, before a notice that must follow it.
void deliver_pending() {
  Feed &f = feed();
  if (auto n = f.coalescer->flush()) deliver(*n);
}

void drop_subscription();
void schedule_retry(int ms);

// After a notice was held back: the subscription starts again.
void apply_rewind() {
  Feed &f = feed();
  if (!f.rewound) return;
  drop_subscription();
  schedule_retry(kFirstRetryMs);
}

void notice_due(unsigned, void *);

// An alarm for the pending notification's token, unless one is set.
void schedule_notice() {
  Feed &f = feed();
  if (f.notice_alarm != 0 || !f.coalescer) return;
  const int64_t wait = f.coalescer->wait_ms(now_ms());
  if (wait < 0) return;
  timeval tv{static_cast<time_t>(wait / 1000), static_cast<suseconds_t>((wait % 1000) * 1000)};
  f.notice_alarm = snmp_alarm_register_hr(tv, 0, notice_due, nullptr);
}

void notice_due(unsigned, void *) {
  Feed &f = feed();
  f.notice_alarm = 0;
  if (auto n = f.coalescer->poll(now_ms())) deliver(*n);
  apply_rewind();
  schedule_notice();
}

void log_gap(const std::optional<SeqGap> &gap) {
  if (!gap) return;
  snmp_log(LOG_WARNING,
           "changes %llu to %llu did not come from the daemon, and no notice of lost records "
           "covered them\n",
           ull(gap->first), ull(gap->last));
}

// What a step through the numbering says: false for a repeat.
bool take_step(const SeqTracker::Step &step, uint64_t seq) {
  Feed &f = feed();
  if (step.verdict == SeqTracker::Verdict::kRepeat) return false;
  if (step.verdict == SeqTracker::Verdict::kStartedOver) {
    snmp_log(LOG_WARNING,
             "the daemon's change numbers started over: change %llu came where %llu was due; "
             "it and the changes after it are notified as new\n",
             ull(seq), ull(step.expected));
    f.counted_next = seq;
  }
  log_gap(step.gap);
  return true;
}

// A Change of a record that reports a write carried out (status 0; a
// refused write changed nothing); none for any other.
std::optional<Change> change_of(const nlohmann::json &doc, uint64_t seq) {
  const auto status = doc.find("status_value");
  if (status == doc.end() || !status->is_number_integer() || status->get<int64_t>() != 0) {
    return std::nullopt;
  }
  const auto str = [&](const char *name) {
    const auto it = doc.find(name);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const ChangeKey key = change_key(doc.contains("key") ? doc["key"] : nlohmann::json());
  return Change{seq, table_of(str("table")), operation_of(str("operation")), key.text, key.bytes};
}

void take_record(std::string_view text) {
  Feed &f = feed();
  if (f.rewound) return;
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object() || !doc.contains("seq") || !doc["seq"].is_number_unsigned()) {
    snmp_log(LOG_WARNING, "a change record without a sequence number is passed over\n");
    return;
  }
  const uint64_t seq = doc["seq"].get<uint64_t>();
  const SeqTracker::Step step = f.seqs.record(seq);
  // A range of the old numbering is never merged with one of the new.
  if (step.verdict == SeqTracker::Verdict::kStartedOver) deliver_pending();
  if (f.rewound || !take_step(step, seq)) return;
  const std::optional<Change> change = change_of(doc, seq);
  if (!change) return;
  // A change taken again after a rewind is counted once.
  if (seq >= f.counted_next) {
    note_change(change->table);
    f.counted_next = seq + 1;
  }
  if (auto n = f.coalescer->add(*change, now_ms())) deliver(*n);
  schedule_notice();
}

// The reason as it may go into a log line and a notification: a control
// character, which could break a receiver's line, becomes a space.
std::string printable_reason(std::string_view reason) {
  std::string out(reason);
  for (char &c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return out;
}

// The records first..last do not exist: logged, counted once, and sent in
// their place in the sequence, after the pending notice.
void take_lost(uint64_t first, uint64_t last, std::string_view why) {
  Feed &f = feed();
  if (f.rewound) return;
  const SeqTracker::Step step = f.seqs.lost(first, last);
  if (!take_step(step, first)) return;
  const std::string reason = printable_reason(why);
  snmp_log(LOG_WARNING, "the daemon lost changes %llu to %llu (%s)\n", ull(first), ull(last),
           reason.c_str());
  if (last >= f.counted_next) {
    note_lost(last - std::max(first, f.counted_next) + 1);
    f.counted_next = last + 1;
  }
  deliver_pending();
  if (f.rewound) return;
  if (!master_agent_connected()) {
    hold_back(first);
    return;
  }
  send_lost_notice(first, last, reason);
  confirm(first, last);
}

// The daemon's trail is not the one the changes notified belong to: its
// numbers mean something else, so its whole history is notified.
void take_new_epoch(uint64_t asked, uint64_t epoch) {
  Feed &f = feed();
  if (f.rewound) return;
  deliver_pending();
  if (f.rewound) return;
  snmp_log(LOG_WARNING,
           "the daemon's change numbers started over in a new trail (epoch %016llx; the changes "
           "notified were of epoch %016llx): notifying its changes from its oldest\n",
           ull(epoch), ull(asked));
  f.epoch = epoch;
  f.seqs.start_epoch();
  f.counted_next = 0;
}

void take_frame(const StreamFrame &frame) {
  Feed &f = feed();
  switch (frame.type) {
    case FrameType::kRecord:
      take_record(frame.payload);
      break;
    case FrameType::kHistoryLater:
      if (auto gap = f.seqs.history_later(frame.oldest_seq)) {
        snmp_log(LOG_WARNING,
                 "the daemon no longer holds changes %llu to %llu: they are not notified\n",
                 ull(gap->first), ull(gap->last));
      }
      break;
    case FrameType::kOverrun:
      snmp_log(LOG_WARNING, "the subagent fell behind the daemon's change stream\n");
      break;
    case FrameType::kLost:
      take_lost(frame.lost_first, frame.lost_last, frame.reason);
      break;
    case FrameType::kNewEpoch:
      take_new_epoch(frame.asked_epoch, frame.new_epoch);
      break;
    case FrameType::kLive:
      break;
  }
}

void retry_due(unsigned, void *) {
  feed().retry_alarm = 0;
  subscribe();
}

void schedule_retry(int ms) {
  Feed &f = feed();
  if (f.retry_alarm != 0) return;
  f.retry_alarm = snmp_alarm_register(static_cast<unsigned>(ms / 1000), 0, retry_due, nullptr);
}

void drop_subscription() {
  Feed &f = feed();
  if (f.fd >= 0) unregister_readfd(f.fd);
  f.fd = -1;
  f.sub.close();
}

void readable(int, void *) {
  Feed &f = feed();
  const ChangeSubscription::Read r = f.sub.read_frames(take_frame);
  if (f.rewound) {
    apply_rewind();
    return;
  }
  if (r == ChangeSubscription::Read::kOk) return;
  const std::string why = r == ChangeSubscription::Read::kClosed ? "closed" : f.sub.error();
  drop_subscription();
  if (!f.told_down) {
    snmp_log(LOG_WARNING,
             "the daemon's change stream at %s ended (%s); subscribing again from change %llu, "
             "waiting up to %d s between tries\n",
             f.options.socket.c_str(), why.c_str(), ull(f.seqs.next()), kLastRetryMs / 1000);
    f.told_down = true;
  }
  f.retry_ms = kFirstRetryMs;
  schedule_retry(f.retry_ms);
}

// The v2 request (with the epoch), else the v1 one: a daemon that
// refuses the v2 request or answers it the v1 way knows no epochs.
bool open_subscription(SubscribeMode mode) {
  Feed &f = feed();
  const uint64_t seq = f.seqs.next();
  if (f.sub.open(f.options.socket, mode, seq, f.epoch, f.options.timeout_ms)) {
    f.told_v1 = false;
    return true;
  }
  const std::string v2_error = f.sub.error();
  f.sub.close();
  if (!f.sub.open(f.options.socket, mode, seq, f.options.timeout_ms)) return false;
  if (!f.told_v1) {
    snmp_log(LOG_NOTICE,
             "the daemon at %s does not take the change subscription with the trail's epoch "
             "(%s): subscribed without it\n",
             f.options.socket.c_str(), v2_error.c_str());
    f.told_v1 = true;
  }
  return true;
}

// A daemon of the same epoch whose next change is below the one asked
// for numbers its changes afresh (its trail started over without an
// epoch of its own): they are taken from its oldest. A daemon of another
// epoch says so itself (kNewEpoch).
bool numbering_started_over(SubscribeMode mode) {
  Feed &f = feed();
  const vztools::SubscribeAnswer &a = f.sub.answer();
  if (mode != SubscribeMode::kFromSeq || a.epoch != f.epoch || a.next_seq >= f.seqs.next()) {
    return false;
  }
  const uint64_t from = a.oldest_seq > 0 ? a.oldest_seq : a.next_seq;
  snmp_log(LOG_WARNING,
           "the daemon's change numbers started over: its next change is %llu, below change %llu "
           "that was due; notifying its changes from change %llu\n",
           ull(a.next_seq), ull(f.seqs.next()), ull(from));
  f.seqs.resume_at(from);
  f.epoch = a.epoch;
  f.counted_next = 0;
  f.sub.close();
  return true;
}

void subscribe() {
  Feed &f = feed();
  if (!master_agent_connected() || !master_agent_answers()) {
    // Nothing could be notified: the master agent's own line says it is
    // away; try again when it may be back.
    schedule_retry(kFirstRetryMs);
    return;
  }
  f.rewound = false;
  SubscribeMode mode = f.seqs.known() ? SubscribeMode::kFromSeq : SubscribeMode::kFromNow;
  bool open = open_subscription(mode);
  if (open && numbering_started_over(mode)) open = open_subscription(mode);
  if (!open) {
    if (!f.told_down) {
      snmp_log(LOG_WARNING,
               "cannot subscribe to the daemon's change stream at %s (%s); trying again, "
               "waiting up to %d s between tries\n",
               f.options.socket.c_str(), f.sub.error().c_str(), kLastRetryMs / 1000);
      f.told_down = true;
    }
    f.sub.close();
    schedule_retry(f.retry_ms);
    f.retry_ms = std::min(f.retry_ms * 2, kLastRetryMs);
    return;
  }
  f.seqs.connected();
  if (mode == SubscribeMode::kFromNow) {
    // From now: a restart before the first notification resumes here.
    f.seqs.resume_at(f.sub.answer().next_seq);
    f.epoch = f.sub.answer().epoch;
    if (f.seqs.next() > 0) record_state(f.seqs.next() - 1);
  }
  f.fd = f.sub.fd();
  register_readfd(f.fd, readable, nullptr);
  f.retry_ms = kFirstRetryMs;
  snmp_log(LOG_INFO, "subscribed%s to the daemon's change stream at %s from change %llu\n",
           f.told_down ? " again" : "", f.options.socket.c_str(), ull(f.seqs.next()));
  f.told_down = false;
}

void read_state(const std::string &path) {
  Feed &f = feed();
  uint64_t last = 0, epoch = 0;
  switch (read_last_seq(path, &last, &epoch)) {
    case StateRead::kRead:
      f.seqs.resume_at(last + 1);
      f.epoch = epoch;
      break;
    case StateRead::kBad:
      snmp_log(LOG_WARNING, "the state file %s holds no sequence number; starting from now\n",
               path.c_str());
      break;
    case StateRead::kNone:
      break;
  }
}

}  // namespace

void start_change_feed(const FeedOptions &options) {
  Feed &f = feed();
  f.options = options;
  f.coalescer.emplace(now_ms());
  if (!options.state_file.empty()) read_state(options.state_file);
  subscribe();
}

void stop_change_feed() {
  Feed &f = feed();
  if (!f.coalescer) return;
  deliver_pending();
  drop_subscription();
  snmp_log(LOG_INFO, "sent %llu change notifications; %llu changes went out coalesced\n",
           ull(f.coalescer->sent()), ull(f.coalescer->coalesced()));
}

}  // namespace vzsnmp
