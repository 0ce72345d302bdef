// The audit trail's numbering and its identity (common/audit_trail.h): no
// number handed out is ever given again, after a power loss (the trail cut
// back to its last sync, the mark of the write in hand gone) as after a
// crash in the same boot; a trail that starts from nothing gets a new
// epoch, one from before epochs keeps epoch 0; numbers without a record
// get loss lines, including a record lost after its write committed; and a
// trail removed, moved or replaced under its writer is noticed before the
// write, not after records went to a file nobody can find.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/audit_trail.h"
#include "support/test_env.h"

namespace {

using vztools::AuditTrail;
using vztools::RecordJson;
using vztools::SeqRange;
using vztools::TrailOptions;

struct Lost {
  uint64_t first, last;
  std::string reason;
};

class Numbering : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = vz::test::make_temp_dir("vz-numbering");
    o_.path = dir_ + "/conf.db.audit";
  }
  void TearDown() override { vz::test::remove_tree(dir_); }

  static void add(AuditTrail &t, int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(t.reserve()) << t.error();
      ASSERT_FALSE(t.append(RecordJson{{"table", "x"}}, 1).empty()) << t.error();
    }
  }

  // The trail's records and loss lines, oldest first.
  void read(std::vector<uint64_t> *seqs, std::vector<Lost> *lost = nullptr) const {
    uint64_t skipped = 0;
    vztools::read_trail(
        o_,
        [&](const std::string &line) {
          seqs->push_back(vztools::line_seq(line));
          return true;
        },
        [&](const std::string &line) {
          Lost l{};
          EXPECT_TRUE(vztools::line_lost(line, &l.first, &l.last, &l.reason)) << line;
          if (lost != nullptr) lost->push_back(l);
          return true;
        },
        &skipped);
    EXPECT_EQ(skipped, 0u);
  }

  // Runs body in a child that ends without closing anything: a writer
  // that stops dead, as at a crash or a power loss.
  static void dies_after(const std::function<void()> &body) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      body();
      _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::string dir_;
  TrailOptions o_;
};

TEST_F(Numbering, APowerLossNeverGivesANumberTwiceAndNamesWhatMayBeLost) {
  // Past the first block, so the reservation has moved on once.
  const int before_sync = static_cast<int>(vztools::kSeqBlock) + 3;
  const std::string synced_size = dir_ + "/synced";
  dies_after([&] {
    AuditTrail t;
    ASSERT_TRUE(t.open(o_)) << t.error();
    add(t, before_sync);
    ASSERT_TRUE(t.sync());
    struct stat st {};
    ASSERT_EQ(stat(o_.path.c_str(), &st), 0);
    vz::test::write_file(synced_size, std::to_string(st.st_size));
    add(t, 5);  // never synced
  });
  // The power loss: what was not synced is gone, the mark too.
  ASSERT_EQ(truncate(o_.path.c_str(), std::stoll(vz::test::read_file(synced_size))), 0);
  ASSERT_EQ(unlink((o_.path + ".pending").c_str()), 0);
  const uint64_t handed_out = before_sync + 5;
  AuditTrail t;
  ASSERT_TRUE(t.open(o_)) << t.error();
  EXPECT_GT(t.next_seq(), handed_out);
  const SeqRange skipped = t.skipped_at_open();
  EXPECT_EQ(skipped.first, static_cast<uint64_t>(before_sync) + 1);
  EXPECT_EQ(skipped.last + 1, t.next_seq());
  const uint64_t next = t.next_seq();
  add(t, 1);
  t.close();
  std::vector<uint64_t> seqs;
  std::vector<Lost> lost;
  read(&seqs, &lost);
  EXPECT_EQ(seqs.back(), next);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].first, skipped.first);
  EXPECT_EQ(lost[0].last, skipped.last);
  EXPECT_NE(lost[0].reason.find("unclean stop"), std::string::npos) << lost[0].reason;
  // Closed cleanly: the next open goes on with no jump.
  AuditTrail again;
  ASSERT_TRUE(again.open(o_));
  EXPECT_EQ(again.next_seq(), next + 1);
  EXPECT_TRUE(again.skipped_at_open().empty());
}

// A writer that died in this boot left the trail and its mark as they
// were: the numbering goes on where it was, the write in hand skipped.
TEST_F(Numbering, AWriterThatDiedInThisBootIsFollowedWithoutAJump) {
  dies_after([&] {
    AuditTrail t;
    ASSERT_TRUE(t.open(o_));
    add(t, 4);
    ASSERT_TRUE(t.reserve());  // the record of the fifth never comes
  });
  AuditTrail t;
  ASSERT_TRUE(t.open(o_));
  EXPECT_EQ(t.unrecorded(), 5u);
  EXPECT_EQ(t.next_seq(), 6u);
  add(t, 1);
  std::vector<uint64_t> seqs;
  std::vector<Lost> lost;
  read(&seqs, &lost);
  EXPECT_EQ(seqs, (std::vector<uint64_t>{1, 2, 3, 4, 6}));
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].first, 5u);
  EXPECT_EQ(lost[0].last, 5u);
}

// Records the trail no longer holds (cut back, or moved aside without the
// files beside it) are counted from the mark, and never numbered again.
TEST_F(Numbering, RecordsTheTrailNoLongerHoldsAreCountedAndSkipped) {
  std::string first_two;
  {
    AuditTrail t;
    ASSERT_TRUE(t.open(o_));
    add(t, 2);
    first_two = vz::test::read_file(o_.path);
    add(t, 4);
  }
  vz::test::write_file(o_.path, first_two);
  AuditTrail t;
  ASSERT_TRUE(t.open(o_));
  EXPECT_EQ(t.newest_at_open(), 2u);
  EXPECT_EQ(t.unrecorded(), 6u);
  EXPECT_EQ(t.next_seq(), 7u);
  EXPECT_EQ(t.skipped_at_open().first, 3u);
  EXPECT_EQ(t.skipped_at_open().last, 6u);
}

TEST_F(Numbering, ANewTrailGetsANewEpochAndOneFromBeforeEpochsKeepsZero) {
  uint64_t first_epoch = 0;
  {
    AuditTrail t;
    ASSERT_TRUE(t.open(o_));
    first_epoch = t.epoch();
    EXPECT_NE(first_epoch, 0u);
    add(t, 3);
  }
  EXPECT_NE(vz::test::read_file(o_.path).find("\"epoch\":\"" + vztools::epoch_text(first_epoch)),
            std::string::npos);
  {
    AuditTrail t;
    ASSERT_TRUE(t.open(o_));
    EXPECT_EQ(t.epoch(), first_epoch);
    EXPECT_EQ(t.next_seq(), 4u);
  }
  // Every file of the trail moved aside: another trail, numbered from 1.
  const std::string aside = dir_ + "/aside";
  ASSERT_EQ(mkdir(aside.c_str(), 0700), 0);
  for (const char *suffix : {"", ".seq", ".pending"}) {
    const std::string name = o_.path + suffix;
    ASSERT_EQ(rename(name.c_str(), (aside + "/audit" + suffix).c_str()), 0) << name;
  }
  {
    AuditTrail t;
    ASSERT_TRUE(t.open(o_));
    EXPECT_NE(t.epoch(), 0u);
    EXPECT_NE(t.epoch(), first_epoch);
    EXPECT_EQ(t.next_seq(), 1u);
  }
  // A trail written before epochs: records without one, no reservation.
  vz::test::remove_tree(dir_);
  dir_ = vz::test::make_temp_dir("vz-numbering");
  o_.path = dir_ + "/conf.db.audit";
  vz::test::write_file(o_.path, "{\"seq\":7,\"time_ms\":1,\"table\":\"x\"}\n");
  for (int round = 0; round < 2; ++round) {
    AuditTrail t;
    ASSERT_TRUE(t.open(o_)) << t.error();
    EXPECT_EQ(t.epoch(), 0u);
    EXPECT_EQ(t.next_seq(), 8u + static_cast<uint64_t>(round));
    add(t, 1);
  }
  std::vector<uint64_t> seqs;
  read(&seqs);
  EXPECT_EQ(seqs, (std::vector<uint64_t>{7, 8, 9}));
}

// The trail cannot take the record after its write committed (here a file
// size limit; an immutable file or a full disk alike): the number is kept
// and its loss line goes in as soon as the trail takes lines again.
TEST_F(Numbering, ARecordLostAfterItsCommitGetsALossLineOnceTheTrailTakesLines) {
  AuditTrail t;
  ASSERT_TRUE(t.open(o_));
  add(t, 2);
  ASSERT_TRUE(t.reserve());
  struct stat st {};
  ASSERT_EQ(stat(o_.path.c_str(), &st), 0);
  rlimit was{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &was), 0);
  const auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit cut = was;
  cut.rlim_cur = static_cast<rlim_t>(st.st_size);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &cut), 0);
  const std::string line = t.append(RecordJson{{"table", "x"}}, 1);
  setrlimit(RLIMIT_FSIZE, &was);
  signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(line.empty());
  add(t, 1);
  std::vector<uint64_t> seqs;
  std::vector<Lost> lost;
  read(&seqs, &lost);
  EXPECT_EQ(seqs, (std::vector<uint64_t>{1, 2, 4}));
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].first, 3u);
  EXPECT_EQ(lost[0].last, 3u);
  EXPECT_NE(lost[0].reason.find("after its write committed"), std::string::npos);
  EXPECT_LE(lost[0].reason.size(), vztools::kLossReasonMax);
}

TEST_F(Numbering, LossLinesAreReadAsSuchAndNothingElseIs) {
  const struct {
    const char *line;
    bool lost;
  } cases[] = {
      {R"({"seq_lost":{"first":3,"last":9,"reason":"r"},"time_ms":1,"epoch":"00000000000000ab"})",
       true},
      {R"({"seq_lost":{"first":9,"last":3,"reason":"r"},"time_ms":1})", false},
      {R"({"seq_lost":{"first":0,"last":3},"time_ms":1})", false},
      {R"({"seq_lost":{"first":3,"last":9},"time_ms":1)", false},
      {R"({"seq_lost":{"first":"3","last":9},"time_ms":1})", false},
      {R"({"seq":3,"time_ms":1})", false},
  };
  for (const auto &c : cases) {
    uint64_t first = 0, last = 0;
    std::string reason;
    EXPECT_EQ(vztools::line_lost(c.line, &first, &last, &reason), c.lost) << c.line;
    if (c.lost) {
      EXPECT_EQ(vztools::line_seq(c.line), 0u) << c.line;
    }
  }
}

// The path no longer names the file the writer holds: the write is
// refused before it runs, and the next is taken by the file the path names
// now, if that file passes the checks of any open.
TEST_F(Numbering, ATrailRemovedMovedOrReplacedUnderItsWriterIsNoticedBeforeTheWrite) {
  const std::string target = dir_ + "/elsewhere";
  const struct {
    const char *what;
    void (*change)(const std::string &path, const std::string &target);
    bool taken_again;
  } cases[] = {
      {"removed", [](const std::string &p, const std::string &) { unlink(p.c_str()); }, true},
      {"moved", [](const std::string &p, const std::string &t) { rename(p.c_str(), t.c_str()); },
       true},
      {"replaced by a symlink",
       [](const std::string &p, const std::string &t) {
         vz::test::write_file(t, "");
         unlink(p.c_str());
         ASSERT_EQ(symlink(t.c_str(), p.c_str()), 0);
       },
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    unlink(o_.path.c_str());
    unlink(target.c_str());
    AuditTrail t;
    ASSERT_TRUE(t.open(o_)) << t.error();
    add(t, 1);
    const uint64_t next = t.next_seq();
    c.change(o_.path, target);
    const std::string elsewhere = vz::test::read_file(target);
    EXPECT_FALSE(t.reserve());
    EXPECT_NE(t.error().find("no longer the file being written"), std::string::npos) << t.error();
    EXPECT_EQ(t.reserve(), c.taken_again) << t.error();
    if (c.taken_again) {
      ASSERT_FALSE(t.append(RecordJson{{"table", "x"}}, 1).empty());
      EXPECT_NE(vz::test::read_file(o_.path).find("{\"seq\":" + std::to_string(next) + ","),
                std::string::npos);
    }
    EXPECT_EQ(vz::test::read_file(target), elsewhere);
  }
}

}  // namespace
