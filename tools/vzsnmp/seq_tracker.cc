// seq_tracker.cc: repeats, numbering that started over, and gaps (see
// seq_tracker.h).
#include "seq_tracker.h"

#include <algorithm>

namespace vzsnmp {

void SeqTracker::resume_at(uint64_t next) {
  known_ = true;
  next_ = next;
  in_connection_ = false;
}

// Only lowers the expected number: with 10 expected, 7 makes it 7 and 12 changes nothing.
void SeqTracker::rewind_to(uint64_t seq) {
  if (known_) next_ = std::min(next_, seq);
}

void SeqTracker::took(uint64_t first, uint64_t last) {
  if (!in_connection_) {
    in_connection_ = true;
    connection_first_ = first;
  }
  known_ = true;
  next_ = last + 1;
}

SeqTracker::Step SeqTracker::record(uint64_t seq) {
  Step step;
  step.expected = next_;
  if (known_ && seq < next_) {
    // With 8 the first number of this connection and 11 expected, 9 is a repeat, but 3 means the
    // numbering started over.
    if (in_connection_ && seq >= connection_first_) {
      step.verdict = Verdict::kRepeat;
      return step;
    }
    step.verdict = Verdict::kStartedOver;
    // Makes took() set connection_first_ to this number, so later repeats are judged against the
    // new numbering.
    in_connection_ = false;
  } else if (known_ && seq > next_) {
    step.gap = SeqGap{next_, seq - 1};
  }
  took(seq, seq);
  return step;
}

SeqTracker::Step SeqTracker::lost(uint64_t first, uint64_t last) {
  Step step;
  step.expected = next_;
  if (last < first || (known_ && last < next_)) {
    step.verdict = Verdict::kRepeat;
    return step;
  }
  if (known_ && first > next_) step.gap = SeqGap{next_, first - 1};
  // A notice that overlaps what was taken counts from the expected number: 3..9 with 6 expected
  // takes 6..9, and 10 comes next.
  took(known_ ? std::max(first, next_) : first, last);
  return step;
}

std::optional<SeqGap> SeqTracker::history_later(uint64_t oldest) {
  std::optional<SeqGap> gap;
  if (known_ && oldest > next_) gap = SeqGap{next_, oldest - 1};
  // The expected number is never moved back here, and an unknown one becomes oldest without
  // reporting a gap.
  if (!known_ || oldest > next_) {
    known_ = true;
    next_ = oldest;
  }
  return gap;
}

}  // namespace vzsnmp
