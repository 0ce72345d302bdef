// The coalescer of the subagent's notifications on a fake clock: a burst
// covers every sequence number exactly once, in order, within the rate; what
// a coalesced notification says of tables, operations and keys that differ;
// changes that come slowly each go out alone; the pending one waits for its
// token and goes out at a stop whatever the rate.
#include "tools/vzsnmp/change_coalescer.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace {

using vzsnmp::Change;
using vzsnmp::ChangeCoalescer;
using vzsnmp::ChangeOperation;
using vzsnmp::ChangeTable;
using vzsnmp::Notice;

Change filter_map_set(uint64_t seq) {
  return {seq, ChangeTable::kFilterMap, ChangeOperation::kSet, "map" + std::to_string(seq)};
}

struct Sent {
  int64_t at_ms;
  Notice notice;
};

// An import: changes at `per_ms` changes a millisecond for `ms`
// milliseconds, the subagent polling at each millisecond, then until
// nothing is pending.
std::vector<Sent> run_burst(uint64_t changes, uint64_t per_ms) {
  ChangeCoalescer c(0);
  std::vector<Sent> sent;
  uint64_t seq = 1;
  int64_t now = 0;
  for (; seq <= changes || c.wait_ms(now) >= 0; ++now) {
    for (uint64_t i = 0; i < per_ms && seq <= changes; ++i, ++seq) {
      if (auto n = c.add(filter_map_set(seq), now)) sent.push_back({now, *n});
    }
    if (auto n = c.poll(now)) sent.push_back({now, *n});
  }
  EXPECT_EQ(c.sent(), sent.size());
  return sent;
}

TEST(ChangeCoalescer, ABurstCoversEverySequenceOnceInOrderWithinTheRate) {
  constexpr uint64_t kChanges = 10000;
  const std::vector<Sent> sent = run_burst(kChanges, 2);  // 5 s of import
  ASSERT_FALSE(sent.empty());
  uint64_t next = 1, total = 0;
  for (const Sent &s : sent) {
    EXPECT_EQ(s.notice.first, next) << "a gap or an overlap at " << s.at_ms << " ms";
    EXPECT_GE(s.notice.last, s.notice.first);
    EXPECT_EQ(s.notice.count, s.notice.last - s.notice.first + 1);
    next = s.notice.last + 1;
    total += s.notice.count;
  }
  EXPECT_EQ(next, kChanges + 1);
  EXPECT_EQ(total, kChanges);
  // The first kBurst go out alone; then no window of a second holds more
  // than the bucket allows.
  for (int64_t i = 0; i < ChangeCoalescer::kBurst; ++i) EXPECT_EQ(sent[i].notice.count, 1u);
  std::deque<int64_t> window;
  for (const Sent &s : sent) {
    window.push_back(s.at_ms);
    while (window.front() <= s.at_ms - 1000) window.pop_front();
    ASSERT_LE(static_cast<int64_t>(window.size()),
              ChangeCoalescer::kBurst + 1000 / ChangeCoalescer::kRefillMs)
        << "at " << s.at_ms << " ms";
  }
  EXPECT_LE(sent.size(), 70u);  // 10 + 10 a second over about 5 s
}

TEST(ChangeCoalescer, ACoalescedNoticeSaysWhatItsChangesShare) {
  struct Case {
    const char *what;
    Change second;
    ChangeTable table;
    ChangeOperation operation;
    std::string key;
  };
  const Change first{100, ChangeTable::kTrustpoint, ChangeOperation::kSet, "corp-ca"};
  const std::vector<Case> cases = {
      {"all shared",
       {101, ChangeTable::kTrustpoint, ChangeOperation::kSet, "corp-ca"},
       ChangeTable::kTrustpoint,
       ChangeOperation::kSet,
       "corp-ca"},
      {"tables differ",
       {101, ChangeTable::kKeyPair, ChangeOperation::kSet, "corp-ca"},
       ChangeTable::kOther,
       ChangeOperation::kSet,
       "corp-ca"},
      {"operations differ",
       {101, ChangeTable::kTrustpoint, ChangeOperation::kDelete, "corp-ca"},
       ChangeTable::kTrustpoint,
       ChangeOperation::kSeveral,
       "corp-ca"},
      {"keys differ",
       {101, ChangeTable::kTrustpoint, ChangeOperation::kSet, "lab"},
       ChangeTable::kTrustpoint,
       ChangeOperation::kSet,
       ""},
  };
  for (const Case &c : cases) {
    ChangeCoalescer coalescer(0);
    for (int64_t i = 0; i < ChangeCoalescer::kBurst; ++i) {
      ASSERT_TRUE(coalescer.add(filter_map_set(static_cast<uint64_t>(i + 1)), 0));
    }
    EXPECT_FALSE(coalescer.add(first, 0)) << c.what;
    EXPECT_FALSE(coalescer.add(c.second, 0)) << c.what;
    const std::optional<Notice> n = coalescer.poll(ChangeCoalescer::kRefillMs);
    ASSERT_TRUE(n) << c.what;
    EXPECT_EQ(n->first, 100u) << c.what;
    EXPECT_EQ(n->last, 101u) << c.what;
    EXPECT_EQ(n->table, c.table) << c.what;
    EXPECT_EQ(n->operation, c.operation) << c.what;
    EXPECT_EQ(n->key, c.key) << c.what;
    EXPECT_EQ(coalescer.coalesced(), 2u) << c.what;
  }
}

TEST(ChangeCoalescer, ChangesThatComeSlowerThanTheRateEachGoOutAlone) {
  ChangeCoalescer c(0);
  for (uint64_t seq = 1; seq <= 100; ++seq) {
    const auto n = c.add(filter_map_set(seq), static_cast<int64_t>(seq) * 150);
    ASSERT_TRUE(n) << seq;
    EXPECT_EQ(n->first, seq);
    EXPECT_EQ(n->last, seq);
    EXPECT_EQ(n->key, "map" + std::to_string(seq));
    EXPECT_EQ(c.wait_ms(0), -1);
  }
  EXPECT_EQ(c.coalesced(), 0u);
}

TEST(ChangeCoalescer, ThePendingNoticeWaitsForItsTokenOrGoesAtAStop) {
  ChangeCoalescer c(1000);
  for (int64_t i = 0; i < ChangeCoalescer::kBurst; ++i) {
    ASSERT_TRUE(c.add(filter_map_set(static_cast<uint64_t>(i + 1)), 1000));
  }
  EXPECT_EQ(c.wait_ms(1000), -1);
  EXPECT_FALSE(c.add(filter_map_set(11), 1040));
  EXPECT_EQ(c.wait_ms(1040), 60);
  EXPECT_FALSE(c.poll(1099));
  const auto n = c.poll(1100);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->first, 11u);
  EXPECT_EQ(c.wait_ms(1100), -1);

  EXPECT_FALSE(c.add(filter_map_set(12), 1100));
  EXPECT_FALSE(c.add(filter_map_set(13), 1101));
  const auto stop = c.flush();
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->first, 12u);
  EXPECT_EQ(stop->last, 13u);
  EXPECT_FALSE(c.flush());
  EXPECT_EQ(c.sent(), 12u);
}

}  // namespace
