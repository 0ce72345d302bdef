// change_coalescer.h: turns the daemon's stream of changes into
// notifications at a bounded rate, so a burst (an import of 10,000 filter
// maps) never floods the manager.
//
// The rate is a token bucket: at most kBurst notifications at once, then one
// every kRefillMs (10 a second), so over any stretch of T seconds at most
// kBurst + 10 * T go out. A change that finds a token goes out alone at
// once (first = last = its sequence number). A change that finds none waits
// in the one pending notification, which absorbs every later change until a
// token comes: it then goes out naming the range first..last of the
// sequence numbers it stands for, the table and operation they share or
// other / several where they differ, and the key they share or an empty key
// where they differ (the key as text or as bytes: change_key.h). Changes arrive in sequence order,
// so the ranges sent follow each other without overlap.
//
// Pure logic: the caller passes the time (milliseconds, any monotonic
// origin), so tests drive it with a fake clock.
#ifndef VZSNMP_CHANGE_COALESCER_H_
#define VZSNMP_CHANGE_COALESCER_H_

#include <cstdint>
#include <optional>
#include <string>

namespace vzsnmp {

// The tables as vzrChangeTable enumerates them.
enum class ChangeTable : uint32_t {
  kTrustpoint = 1,
  kKeyPair = 2,
  kFilterMap = 3,
  kIssuerMap = 4,
  kRemoteStore = 5,
  kOpParams = 6,
  kCertStoreType = 7,
  kEnableInfo = 8,
  kOther = 9,
};
inline constexpr uint32_t kChangeTables = 9;

// The operations as vzrChangeOperation enumerates them.
enum class ChangeOperation : uint32_t {
  kSet = 1,
  kDelete = 2,
  kPartialSet = 3,
  kSeveral = 4,
};

struct Change {
  uint64_t seq = 0;
  ChangeTable table = ChangeTable::kOther;
  ChangeOperation operation = ChangeOperation::kSet;
  std::string key;          // printable text, else empty and
  std::string key_bytes{};  // the key's bytes
};

// One notification: the changes first..last (count of them).
struct Notice {
  uint64_t first = 0;
  uint64_t last = 0;
  uint64_t count = 0;
  ChangeTable table = ChangeTable::kOther;
  ChangeOperation operation = ChangeOperation::kSet;
  std::string key;
  std::string key_bytes{};
};

class ChangeCoalescer {
 public:
  static constexpr int64_t kBurst = 10;
  static constexpr int64_t kRefillMs = 100;

  explicit ChangeCoalescer(int64_t now_ms) : refilled_at_ms_(now_ms) {}

  // Takes the next change; returns the notification to send now, if a
  // token allows one.
  std::optional<Notice> add(const Change &change, int64_t now_ms);
  // The pending notification, once a token allows it.
  std::optional<Notice> poll(int64_t now_ms);
  // The pending notification whatever the rate (the subagent stops, or a
  // notice of lost records must follow it at once).
  std::optional<Notice> flush();
  // Takes the pending notification back unsent (the subagent will take
  // its changes again from the stream).
  std::optional<Notice> discard();
  // Milliseconds until poll can send the pending notification; -1 when
  // nothing is pending.
  int64_t wait_ms(int64_t now_ms) const;

  // Notifications handed out, and changes that went out inside one that
  // stands for more than one change.
  uint64_t sent() const { return sent_; }
  uint64_t coalesced() const { return coalesced_; }

 private:
  void refill(int64_t now_ms);
  std::optional<Notice> take();

  int64_t tokens_ = kBurst;
  int64_t refilled_at_ms_;
  std::optional<Notice> pending_;
  uint64_t sent_ = 0;
  uint64_t coalesced_ = 0;
};

}  // namespace vzsnmp

#endif  // VZSNMP_CHANGE_COALESCER_H_
