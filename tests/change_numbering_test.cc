// The subagent's reading of the change numbers its subscription brings
// (tools/vzsnmp/seq_tracker.h), step by step: repeats within a connection
// are passed over; a number below the next expected that the connection
// has not brought means the numbering started over and is taken (a
// subagent that passed such numbers over stayed blind for good); gaps
// that neither a record nor a loss notice covered are reported; a loss
// notice, a "history starts later" notice and a new epoch move the count.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tools/vzsnmp/seq_tracker.h"

namespace {

using vzsnmp::SeqGap;
using vzsnmp::SeqTracker;
using Verdict = SeqTracker::Verdict;

struct Event {
  enum Kind { kRecord, kLost, kLater, kConnect, kEpoch } kind;
  uint64_t a = 0, b = 0;  // the record's number; the loss's range; the oldest held
};

struct Want {
  Verdict verdict = Verdict::kNew;
  std::optional<SeqGap> gap{};
};

Event rec(uint64_t seq) { return {Event::kRecord, seq}; }
Event lost(uint64_t first, uint64_t last) { return {Event::kLost, first, last}; }
Event later(uint64_t oldest) { return {Event::kLater, oldest}; }
Event connect() { return {Event::kConnect}; }
Event epoch() { return {Event::kEpoch}; }

struct Case {
  const char *what;
  std::optional<uint64_t> resume;  // the state file's next, else from now
  std::vector<Event> events;
  std::vector<Want> want;  // one per record, loss or later event
  uint64_t next;           // expected after all
};

TEST(ChangeNumbering, EachNumberIsTakenPassedOverOrReportedAsItShouldBe) {
  const SeqGap g38{3, 8};
  const std::vector<Case> cases = {
      {"in order", 5, {connect(), rec(5), rec(6), rec(7)}, {{}, {}, {}}, 8},
      {"a repeat within the connection",
       5,
       {connect(), rec(5), rec(6), rec(5), rec(6), rec(7)},
       {{}, {}, {Verdict::kRepeat}, {Verdict::kRepeat}, {}},
       8},
      // state 107194, resubscribed from 107195, the daemon answered from
      // now: its next changes are 1, 2, ...
      {"numbering that started over",
       107195,
       {connect(), rec(1), rec(2), rec(3), rec(2)},
       {{Verdict::kStartedOver}, {}, {}, {Verdict::kRepeat}},
       4},
      {"started over after records of this connection",
       10,
       {connect(), rec(10), rec(11), rec(1)},
       {{}, {}, {Verdict::kStartedOver}},
       2},
      {"a new connection has brought nothing yet",
       5,
       {connect(), rec(5), rec(6), connect(), rec(6)},
       {{}, {}, {Verdict::kStartedOver}},
       7},
      {"a gap no notice covered",
       3,
       {connect(), rec(3), rec(9)},
       {{}, {Verdict::kNew, SeqGap{4, 8}}},
       10},
      {"a loss notice covers its range",
       3,
       {connect(), lost(3, 8), rec(9), lost(4, 5)},
       {{}, {}, {Verdict::kRepeat}},
       10},
      {"a gap before a loss notice",
       3,
       {connect(), lost(9, 10), rec(11)},
       {{Verdict::kNew, g38}, {}},
       12},
      {"history that starts later",
       3,
       {connect(), later(9), rec(9)},
       {{Verdict::kNew, g38}, {}},
       10},
      {"from now: the first number sets the count",
       std::nullopt,
       {connect(), rec(40), rec(41)},
       {{}, {}},
       42},
      {"a new epoch counts from 1",
       500,
       {connect(), epoch(), later(3), rec(3), rec(4)},
       {{Verdict::kNew, SeqGap{1, 2}}, {}, {}},
       5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SeqTracker t;
    if (c.resume) t.resume_at(*c.resume);
    size_t i = 0;
    for (const Event &e : c.events) {
      std::optional<SeqTracker::Step> step;
      std::optional<SeqGap> gap;
      switch (e.kind) {
        case Event::kRecord:
          step = t.record(e.a);
          break;
        case Event::kLost:
          step = t.lost(e.a, e.b);
          break;
        case Event::kLater:
          gap = t.history_later(e.a);
          step = SeqTracker::Step{Verdict::kNew, 0, gap};
          break;
        case Event::kConnect:
          t.connected();
          break;
        case Event::kEpoch:
          t.start_epoch();
          break;
      }
      if (!step) continue;
      ASSERT_LT(i, c.want.size());
      EXPECT_EQ(step->verdict, c.want[i].verdict) << "event " << i;
      EXPECT_EQ(step->gap, c.want[i].gap) << "event " << i;
      ++i;
    }
    EXPECT_EQ(i, c.want.size());
    EXPECT_EQ(t.next(), c.next);
  }
}

// Notifications that were not delivered are taken again from the first of
// them: the count goes back, never forward.
TEST(ChangeNumbering, ARewindGoesBackToTheFirstNotDelivered) {
  SeqTracker t;
  t.resume_at(5);
  t.connected();
  for (uint64_t seq = 5; seq <= 9; ++seq) t.record(seq);
  t.rewind_to(7);
  t.rewind_to(8);
  EXPECT_EQ(t.next(), 7u);
  t.connected();
  EXPECT_EQ(t.record(7).verdict, Verdict::kNew);
  EXPECT_EQ(t.record(7).verdict, Verdict::kRepeat);
  EXPECT_EQ(t.next(), 8u);
}

}  // namespace
