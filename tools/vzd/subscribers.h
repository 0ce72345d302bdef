// subscribers.h: the change stream's subscribers (common/change_stream.h)
// in the daemon's poll loop.
//
// A connection whose request is a subscription leaves the operator's
// connection slots (server.h's shares) for these: at most kMaxSubscribers
// at once, refused beyond with PSS2_ERR_NOMEM. A subscriber is exempt from
// the idle close and the one-answer rule: it gets its answer, then stream
// frames until it or the daemon closes. History asked for is read from the
// trail (a TrailCursor) in steps of at most kHistoryLinesPerStep lines per
// wake-up, and only while the subscriber's queue is below kHistoryLowWater,
// so a replay never holds up the loop or grows without end; then "live",
// and each record as it commits. Records wait in a queue of at most
// queue_bytes per subscriber (a record always fits an empty queue, so one
// of up to kMaxRecordBytes goes through any bound). One that would pass it
// has overrun: what it has not been sent is dropped, the overrun frame
// follows the frame in hand, and the connection is closed once that is
// sent, or after kOverrunGraceMs (a subscriber that never reads has a full
// socket, so the notice waits for it to read). No send ever blocks. Bytes
// a subscriber sends are read and dropped.
#ifndef VZD_SUBSCRIBERS_H_
#define VZD_SUBSCRIBERS_H_

#include <poll.h>
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/audit_trail.h"
#include "common/change_stream.h"
#include "log.h"

namespace vzd {

constexpr size_t kMaxSubscribers = 16;
// The default bound of a subscriber's queue (vzd --stream-queue-bytes), and
// the kernel's send buffer of its socket, which it may fill besides.
constexpr size_t kQueueBytes = 1u << 20;
constexpr int kSubscriberSndBuf = 32 << 10;
constexpr size_t kHistoryLowWater = 256u << 10;
constexpr size_t kHistoryLinesPerStep = 64;
constexpr int64_t kOverrunGraceMs = 2000;

class Subscribers {
 public:
  explicit Subscribers(size_t queue_bytes) : queue_bytes_(queue_bytes) {}
  ~Subscribers();
  Subscribers(const Subscribers &) = delete;
  Subscribers &operator=(const Subscribers &) = delete;

  bool full() const { return subs_.size() >= kMaxSubscribers; }
  size_t size() const { return subs_.size(); }
  // Takes over fd, whose subscription req was read: answers it and starts
  // its history or its live stream. REQUIRES: !full().
  void add(int fd, uid_t uid, pid_t pid, const vztools::SubscribeRequest &req,
           const vztools::AuditTrail &trail);
  // A record appended to the trail, for every live subscriber.
  void publish(const std::string &line);
  // The records first..last will never be in the trail (reason: why).
  void publish_lost(uint64_t first, uint64_t last, const std::string &reason);
  // One pollfd per subscriber, in order, appended to fds.
  void add_pollfds(std::vector<pollfd> *fds) const;
  // Serves the subscribers after a wait: fds holds their pollfds in the
  // order add_pollfds gave them (revents read).
  void serve(const pollfd *fds, size_t n);
  // A bounded step of history for those that replay; true while any still
  // has history to send and room for it (the loop should not sleep).
  bool step_history();
  // Closes those that ended, and those that overran whose grace is over.
  void sweep();
  // CLOCK_MONOTONIC ms of the next such close; -1: none.
  int64_t due() const;

 private:
  struct Sub {
    int fd = -1;
    uid_t uid = 0;
    pid_t pid = 0;
    std::deque<std::string> queue;  // frames, the first perhaps partly sent
    size_t queued = 0;              // bytes in queue not yet sent
    size_t front_off = 0;
    std::unique_ptr<vztools::TrailCursor> history;  // null once live
    uint64_t want = 0;                              // the next sequence history may send
    bool dead = false;
    int64_t close_at = -1;  // overran: closed once the notice is out, or then
  };
  void push(Sub &s, vztools::FrameType type, const std::string &payload);
  void overrun(Sub &s);
  void flush(Sub &s);
  void drain_input(Sub &s);
  bool replay_some(Sub &s);
  size_t queue_bytes_;
  std::vector<std::unique_ptr<Sub>> subs_;
  LogBudget overruns_{"subscribers closed for overrunning their queue"};
};

// The oldest sequence the trail's files hold; 0 when none.
uint64_t oldest_kept_seq(const vztools::TrailOptions &o);

}  // namespace vzd

#endif  // VZD_SUBSCRIBERS_H_
