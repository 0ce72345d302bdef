// change_feed.cc: subscribing, reading records, re-subscribing with
// back-off and pacing the notifications (see change_feed.h).
#include "change_feed.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "change_coalescer.h"
#include "change_objects.h"
#include "common/change_stream.h"
#include "net_snmp.h"
#include "seq_state.h"
#include "subagent_log.h"

namespace vzsnmp {
namespace {

using vztools::ChangeSubscription;
using vztools::FrameType;
using vztools::StreamFrame;
using vztools::SubscribeMode;

constexpr int kFirstRetryMs = 1000;
constexpr int kLastRetryMs = 30000;
constexpr size_t kMaxKeyText = 255;

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct Feed {
  FeedOptions options;
  ChangeSubscription sub;
  int fd = -1;                // registered with the loop while >= 0
  bool resume = false;        // next_seq is known
  uint64_t next_seq = 0;      // the first change not yet taken
  uint64_t counted_next = 0;  // the first change not yet counted
  bool rewound = false;       // a notice found no master agent: see deliver
  int retry_ms = kFirstRetryMs;
  bool told_down = false;   // the loss of the stream has been logged
  bool told_state = false;  // a failed state write has been logged
  unsigned retry_alarm = 0;
  unsigned notice_alarm = 0;
  std::optional<ChangeCoalescer> coalescer;
};

Feed &feed() {
  static Feed f;
  return f;
}

void subscribe();

// The key of a record as vzcfg prints it: the label, name, issuer,
// identifier or item (a number in decimal; a text that is not UTF-8 by its
// hex form), at most kMaxKeyText bytes.
std::string key_text(const nlohmann::json &key) {
  if (!key.is_object()) return "";
  for (const char *field : {"label", "name", "issuer", "id", "item"}) {
    for (const std::string &name : {std::string(field), std::string(field) + "_hex"}) {
      const auto it = key.find(name);
      if (it == key.end()) continue;
      std::string text = it->is_string() ? it->get<std::string>() : it->dump();
      if (text.size() > kMaxKeyText) text.resize(kMaxKeyText);
      return text;
    }
  }
  return "";
}

void record_state(uint64_t last) {
  Feed &f = feed();
  if (f.options.state_file.empty()) return;
  if (write_last_seq(f.options.state_file, last)) {
    f.told_state = false;
  } else if (!f.told_state) {
    snmp_log(LOG_ERR, "cannot record the last change notified in %s (%s)\n",
             f.options.state_file.c_str(), std::strerror(errno));
    f.told_state = true;
  }
}

// A notice goes to the master agent, else (it is away) it is not sent and
// the subscription starts again from its first change once the master agent
// is back, so the changes are notified then.
void deliver(const Notice &n) {
  Feed &f = feed();
  if (!master_agent_connected()) {
    f.rewound = true;
    f.next_seq = std::min(f.next_seq, n.first);
    return;
  }
  send_notice(n);
  record_state(n.last);
}

void drop_subscription();
void schedule_retry(int ms);

// After a notice was held back: no record is taken until the subscription
// has started again.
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

void take_record(std::string_view text) {
  Feed &f = feed();
  if (f.rewound) return;
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object() || !doc.contains("seq") || !doc["seq"].is_number_unsigned()) {
    snmp_log(LOG_WARNING, "a change record without a sequence number is passed over\n");
    return;
  }
  const uint64_t seq = doc["seq"].get<uint64_t>();
  if (f.resume && seq < f.next_seq) return;  // a repeat of one already taken
  f.resume = true;
  f.next_seq = seq + 1;
  const auto status = doc.find("status_value");
  if (status == doc.end() || !status->is_number_integer() || status->get<int64_t>() != 0) return;
  const auto str = [&](const char *name) {
    const auto it = doc.find(name);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  Change change{seq, table_of(str("table")), operation_of(str("operation")),
                key_text(doc.contains("key") ? doc["key"] : nlohmann::json())};
  // A change taken again after a rewind is counted once.
  if (seq >= f.counted_next) {
    note_change(change.table);
    f.counted_next = seq + 1;
  }
  if (auto n = f.coalescer->add(change, now_ms())) deliver(*n);
  schedule_notice();
}

void take_frame(const StreamFrame &frame) {
  Feed &f = feed();
  switch (frame.type) {
    case FrameType::kRecord:
      take_record(frame.payload);
      break;
    case FrameType::kHistoryLater:
      snmp_log(LOG_WARNING,
               "the daemon no longer holds changes %llu to %llu: they are not notified\n",
               static_cast<unsigned long long>(f.next_seq),
               static_cast<unsigned long long>(frame.oldest_seq - 1));
      f.next_seq = frame.oldest_seq;
      break;
    case FrameType::kOverrun:
      snmp_log(LOG_WARNING, "the subagent fell behind the daemon's change stream\n");
      break;
    case FrameType::kLive:
    case FrameType::kLost:  // a v1 subscription is sent neither
    case FrameType::kNewEpoch:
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
             f.options.socket.c_str(), why.c_str(), static_cast<unsigned long long>(f.next_seq),
             kLastRetryMs / 1000);
    f.told_down = true;
  }
  f.retry_ms = kFirstRetryMs;
  schedule_retry(f.retry_ms);
}

void subscribe() {
  Feed &f = feed();
  if (!master_agent_connected()) {
    // Nothing could be notified: the master agent's own line says it is
    // away; try again when it may be back.
    schedule_retry(kFirstRetryMs);
    return;
  }
  f.rewound = false;
  const SubscribeMode mode = f.resume ? SubscribeMode::kFromSeq : SubscribeMode::kFromNow;
  if (!f.sub.open(f.options.socket, mode, f.next_seq, f.options.timeout_ms)) {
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
  if (!f.resume) {
    // From now: a restart before the first notification resumes here.
    f.resume = true;
    f.next_seq = f.sub.answer().next_seq;
    if (f.next_seq > 0) record_state(f.next_seq - 1);
  }
  f.fd = f.sub.fd();
  register_readfd(f.fd, readable, nullptr);
  f.retry_ms = kFirstRetryMs;
  snmp_log(LOG_INFO, "subscribed%s to the daemon's change stream at %s from change %llu\n",
           f.told_down ? " again" : "", f.options.socket.c_str(),
           static_cast<unsigned long long>(f.next_seq));
  f.told_down = false;
}

}  // namespace

void start_change_feed(const FeedOptions &options) {
  Feed &f = feed();
  f.options = options;
  f.coalescer.emplace(now_ms());
  if (!options.state_file.empty()) {
    uint64_t last = 0;
    switch (read_last_seq(options.state_file, &last)) {
      case StateRead::kRead:
        f.resume = true;
        f.next_seq = last + 1;
        break;
      case StateRead::kBad:
        snmp_log(LOG_WARNING, "the state file %s holds no sequence number; starting from now\n",
                 options.state_file.c_str());
        break;
      case StateRead::kNone:
        break;
    }
  }
  subscribe();
}

void stop_change_feed() {
  Feed &f = feed();
  if (!f.coalescer) return;
  if (auto n = f.coalescer->flush()) deliver(*n);
  drop_subscription();
  snmp_log(LOG_INFO, "sent %llu change notifications; %llu changes went out coalesced\n",
           static_cast<unsigned long long>(f.coalescer->sent()),
           static_cast<unsigned long long>(f.coalescer->coalesced()));
}

}  // namespace vzsnmp
