// A trustpoint SET on a cluster whose space quota is reached, end to end.
//
// A member past its quota raises the NOSPACE alarm and then refuses every
// put while it still takes deletes. A SET's writes (the record, its label
// map entry, the count) are one commit, so the refusal leaves no half of
// them: the label stays mapped, reads go on, the store check finds no
// damage, and once the operator has freed the space (delete, compact,
// defragment, disarm the alarm) the same SET stores the label once.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/supervisors.h"
#include "support/test_env.h"

namespace vz::test {
namespace {

constexpr int64_t kQuotaBytes = 4 << 20;
constexpr int kBlobBytes = 512 << 10;
constexpr int kMaxFills = 32;

class ClusterQuotaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s_.cluster().set_quota_bytes(kQuotaBytes);
    std::string error;
    ASSERT_TRUE(s_.start_writer(&error)) << error;
  }
  bool etcdctl(const std::string &args, std::string *out) {
    return s_.cluster().etcdctl(args, out);
  }
  // Puts blobs until a member refuses one for its quota; the number put.
  int fill_to_quota() {
    const std::string blob = s_.dir(0) + "/blob";
    {
      std::ofstream b(blob, std::ios::binary);
      for (int i = 0; i < kBlobBytes; ++i) b.put(static_cast<char>((i * 7919 + i / 251) & 0xff));
    }
    std::string out;
    for (int i = 0; i < kMaxFills; ++i) {
      if (!etcdctl("put vz/fill/" + std::to_string(i) + " < " + blob, &out)) {
        EXPECT_NE(out.find("database space exceeded"), std::string::npos) << out;
        return i;
      }
    }
    ADD_FAILURE() << "the quota was never reached";
    return kMaxFills;
  }
  void free_space() {
    std::string out, status;
    ASSERT_TRUE(etcdctl("del --prefix vz/fill/", &out)) << out;
    ASSERT_TRUE(etcdctl("endpoint status --write-out=fields", &status)) << status;
    const size_t at = status.find("\"Revision\" : ");
    ASSERT_NE(at, std::string::npos) << status;
    const std::string revision = std::to_string(std::stoll(status.substr(at + 13)));
    ASSERT_TRUE(etcdctl("compact " + revision, &out)) << out;
    ASSERT_TRUE(etcdctl("defrag --cluster", &out)) << out;
    ASSERT_TRUE(etcdctl("alarm disarm", &out)) << out;
  }

  Supervisors s_;
};

TEST_F(ClusterQuotaTest, ARefusedSetLeavesNoHalfAndItsRetryStoresTheLabelOnce) {
  ASSERT_EQ(s_.vzcfg(0, {"trustpoint", "set", "q1", "--index", "22"}).exit_code, 0);
  EXPECT_GT(fill_to_quota(), 0);
  std::string alarms;
  ASSERT_TRUE(etcdctl("alarm list", &alarms)) << alarms;
  ASSERT_NE(alarms.find("NOSPACE"), std::string::npos) << alarms;

  for (int i = 0; i < 4; ++i) {
    const ProgramResult refused =
        s_.vzcfg(0, {"trustpoint", "set", "q1", "--param1", std::to_string(i + 1)});
    EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
    const ProgramResult shown = s_.vzcfg(0, {"trustpoint", "show", "q1"});
    EXPECT_EQ(shown.exit_code, 0) << "the label is still mapped: " << shown.err;
    const ProgramResult check = s_.vzcfg(0, {"check"});
    EXPECT_EQ(check.exit_code, 0) << "no half of a SET: " << check.out << check.err;
  }

  free_space();
  const ProgramResult retried = s_.vzcfg(0, {"trustpoint", "set", "q1", "--param1", "9"});
  EXPECT_EQ(retried.exit_code, 0) << retried.err;
  const ProgramResult check = s_.vzcfg(0, {"check"});
  EXPECT_EQ(check.exit_code, 0) << "the label stored once: " << check.out << check.err;
  const ProgramResult shown = s_.vzcfg(0, {"trustpoint", "show", "q1"});
  EXPECT_NE(shown.out.find("22"), std::string::npos) << shown.out;
}

}  // namespace
}  // namespace vz::test
