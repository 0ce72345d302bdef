// Where a GETNEXT instance falls among the labels a table can hold, held
// against an oracle that does not share the code's reasoning: every label
// of up to two bytes is written out as its instance, the instances are
// sorted in object-identifier order, and the floor of a start instance is
// the last of them not after it. Every start instance of up to four
// sub-identifiers drawn from the values where the rules change (0, 1, 2,
// 3, 254, 255, 256, 2^32-1) is tried, and a few with the real label length
// of 64 are named one by one.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tools/vzsnmp/label_floor.h"

namespace {

using vzsnmp::label_floor;
using vzsnmp::LabelFloor;
using Instance = std::vector<oid>;

constexpr oid kMaxSub = 0xffffffffu;

Instance instance_of(const std::string &label) {
  Instance inst{label.size()};
  for (unsigned char c : label) inst.push_back(c);
  return inst;
}

// Every label of 1 to max_len bytes of 1 to 255, in instance order.
std::vector<Instance> all_instances(size_t max_len) {
  std::vector<Instance> out;
  std::vector<std::string> level{""};
  for (size_t n = 1; n <= max_len; ++n) {
    std::vector<std::string> next;
    for (const std::string &prefix : level) {
      for (int c = 1; c <= 255; ++c) next.push_back(prefix + static_cast<char>(c));
    }
    for (const std::string &label : next) out.push_back(instance_of(label));
    level = std::move(next);
  }
  std::sort(out.begin(), out.end());  // lexicographic, a prefix first: OID order
  return out;
}

LabelFloor oracle(const std::vector<Instance> &sorted, const Instance &start) {
  auto after = std::upper_bound(sorted.begin(), sorted.end(), start);
  if (after == sorted.begin()) return {LabelFloor::kBeforeAll, {}};
  const Instance &floor = *(after - 1);
  std::string label;
  for (size_t i = 1; i < floor.size(); ++i) label.push_back(static_cast<char>(floor[i]));
  return {LabelFloor::kAt, label};
}

std::string show(const Instance &inst) {
  std::string s;
  for (oid v : inst) s += "." + std::to_string(v);
  return s.empty() ? "(empty)" : s;
}

TEST(LabelFloor, EveryShortStartMatchesTheOracle) {
  constexpr size_t kMaxLen = 2;
  const std::vector<Instance> sorted = all_instances(kMaxLen);
  const oid values[] = {0, 1, 2, 3, 254, 255, 256, kMaxSub};
  std::vector<Instance> starts{{}};
  for (size_t len = 1, from = 0; len <= 4; ++len) {
    const size_t to = starts.size();
    for (size_t i = from; i < to; ++i) {
      for (oid v : values) {
        Instance s = starts[i];
        s.push_back(v);
        starts.push_back(s);
      }
    }
    from = to;
  }
  for (const Instance &start : starts) {
    const LabelFloor want = oracle(sorted, start);
    const LabelFloor got = label_floor(start.data(), start.size(), kMaxLen);
    // Past the last label the code may say "after all" or name the last
    // label: either way the next row is none.
    if (want.kind == LabelFloor::kAt && want.label == std::string(kMaxLen, '\xff') &&
        got.kind == LabelFloor::kAfterAll) {
      continue;
    }
    ASSERT_EQ(want.kind, got.kind) << "start " << show(start);
    ASSERT_EQ(instance_of(want.label), instance_of(got.label)) << "start " << show(start);
  }
}

TEST(LabelFloor, FullLengthLabels) {
  constexpr size_t kMaxLen = 64;
  struct Case {
    const char *what;
    Instance start;
    LabelFloor::Kind kind;
    std::string label;
  };
  const std::string ff63(63, '\xff'), ff64(64, '\xff');
  const Case cases[] = {
      {"empty", {}, LabelFloor::kBeforeAll, ""},
      {"length 0", {0}, LabelFloor::kBeforeAll, ""},
      {"length 1 alone", {1}, LabelFloor::kBeforeAll, ""},
      {"length 2 alone", {2}, LabelFloor::kAt, "\xff"},
      {"length 64 alone", {64}, LabelFloor::kAt, ff63},
      {"length 65", {65}, LabelFloor::kAfterAll, ""},
      {"length 128", {128, 1}, LabelFloor::kAfterAll, ""},
      {"length 129", {129, 45}, LabelFloor::kAfterAll, ""},
      {"length 255", {255}, LabelFloor::kAfterAll, ""},
      {"length 2^32-1", {kMaxSub, 1}, LabelFloor::kAfterAll, ""},
      {"exact", {2, 'a', 'b'}, LabelFloor::kAt, "ab"},
      {"exact with extra", {2, 'a', 'b', 0, 7}, LabelFloor::kAt, "ab"},
      {"cut index", {3, 'a', 'b'}, LabelFloor::kAt, "aa\xff"},
      {"byte 0 inside", {2, 'a', 0}, LabelFloor::kAt, "`\xff"},
      {"byte 256 inside", {2, 'a', 256}, LabelFloor::kAt, "a\xff"},
      {"byte 256 first", {1, 256}, LabelFloor::kAt, "\xff"},
      {"first byte 1 cut", {2, 1}, LabelFloor::kAt, "\xff"},
      {"all 255 of 64", instance_of(ff64), LabelFloor::kAt, ff64},
  };
  for (const Case &c : cases) {
    const LabelFloor got = label_floor(c.start.data(), c.start.size(), kMaxLen);
    EXPECT_EQ(c.kind, got.kind) << c.what;
    if (c.kind == LabelFloor::kAt) {
      EXPECT_EQ(instance_of(c.label), instance_of(got.label)) << c.what;
    }
  }
}

TEST(LabelFloor, InstanceNamesALabelOnlyWhenWhole) {
  struct Case {
    Instance inst;
    bool named;
    std::string label;
  };
  const Case cases[] = {
      {{1, 'a'}, true, "a"}, {{2, 'a', 'b'}, true, "ab"}, {{}, false, ""},
      {{0}, false, ""},      {{2, 'a'}, false, ""},       {{1, 'a', 'b'}, false, ""},
      {{1, 0}, false, ""},   {{1, 256}, false, ""},       {{65}, false, ""},
  };
  for (const Case &c : cases) {
    std::string label = "untouched";
    EXPECT_EQ(c.named, vzsnmp::label_of_instance(c.inst.data(), c.inst.size(), 64, &label))
        << show(c.inst);
    EXPECT_EQ(c.named ? c.label : "untouched", label) << show(c.inst);
  }
}

}  // namespace
