// seq_tracker.h: what the subagent makes of the sequence numbers its
// subscription brings, apart from the loop so the rules are tested on
// their own.
//
// Delivery is at least once, so a number below the next expected is
// usually a repeat, passed over. But a daemon whose numbering started over
// (a trail started afresh, answered by a daemon that knows no epochs)
// sends small numbers too: passing those over would leave the subagent
// blind for good. So a number below the next expected is a repeat only if
// this connection has already brought it (numbers arrive in order within
// a connection); otherwise the numbering started over, and the number is
// taken as new. A number above the next expected leaves a gap: numbers
// that no record and no loss notice covered, which the caller logs. A
// loss notice covers its range; a new epoch starts the count at 1.
#ifndef VZSNMP_SEQ_TRACKER_H_
#define VZSNMP_SEQ_TRACKER_H_

#include <cstdint>
#include <optional>

namespace vzsnmp {

// Numbers first..last that neither a record nor a loss notice covered.
struct SeqGap {
  uint64_t first = 0;
  uint64_t last = 0;
  bool operator==(const SeqGap &) const = default;
};

class SeqTracker {
 public:
  enum class Verdict {
    kNew,         // take it
    kRepeat,      // this connection brought it already: pass it over
    kStartedOver  // below the next expected but not a repeat: take it as new
  };
  struct Step {
    Verdict verdict = Verdict::kNew;
    uint64_t expected = 0;      // the next number expected before it
    std::optional<SeqGap> gap;  // numbers skipped before it
  };

  // The next number to take is next (the state file's, or the answer's).
  void resume_at(uint64_t next);
  // A new epoch: its numbering starts at 1.
  void start_epoch() { resume_at(1); }
  // Not to take before seq: notifications from seq on were not delivered.
  void rewind_to(uint64_t seq);
  // A new connection: it has brought nothing yet.
  void connected() { in_connection_ = false; }

  Step record(uint64_t seq);
  // The records first..last do not exist: kNew (with the numbers before
  // them that nothing covered) or kRepeat.
  Step lost(uint64_t first, uint64_t last);
  // The history held starts at oldest; returns the numbers it no longer
  // holds.
  std::optional<SeqGap> history_later(uint64_t oldest);

  bool known() const { return known_; }
  uint64_t next() const { return next_; }

 private:
  void took(uint64_t first, uint64_t last);

  bool known_ = false;  // next_ is known
  uint64_t next_ = 0;
  bool in_connection_ = false;  // connection_first_ is set
  uint64_t connection_first_ = 0;
};

}  // namespace vzsnmp

#endif  // VZSNMP_SEQ_TRACKER_H_
