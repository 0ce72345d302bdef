// The audit trail's file rules (common/audit_trail.h) and the change record
// (common/change_record.h): rotation that keeps a bounded number of files
// and loses no record between them, a reader that follows rotation, torn
// and foreign lines skipped and counted, the marker of the write in hand,
// refused symlinks and linked files; and records whose texts are not UTF-8
// or whose opaque blocks must not show.
#include "common/audit_trail.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/change_record.h"
#include "format/big_endian.h"
#include "support/test_env.h"
#include "vererarevoziz.h"

namespace {

using vztools::AuditTrail;
using vztools::RecordJson;
using vztools::TrailOptions;

// Writes audit trails into a temporary directory made fresh for each test and reads them back as
// sequence numbers, in one pass or through a cursor. A record goes in as a reserve followed by an
// append. Several tests let one writer go and open another on the same options, so what they check
// is the state recovered from the files, not what a writer held in memory. The directory and the
// options are the shared state, and a test sets its limits before it opens a trail. The last test
// needs no files: it compares the JSON made from pairs of configuration records.
class Trail : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = vz::test::make_temp_dir("vz-trail");
    o_.path = dir_ + "/conf.db.audit";
  }
  void TearDown() override { vz::test::remove_tree(dir_); }

  // The callback returns true for each line so that the reading goes on to the end. A line without
  // a usable sequence number would show up in the result as 0.
  std::vector<uint64_t> all_seqs(uint64_t *skipped = nullptr) const {
    std::vector<uint64_t> out;
    uint64_t n = 0;
    vztools::read_trail(
        o_,
        [&](const std::string &line) {
          out.push_back(vztools::line_seq(line));
          return true;
        },
        &n);
    if (skipped != nullptr) *skipped = n;
    return out;
  }

  // An ASSERT that fails in here leaves only this helper, so the calling test runs on with fewer
  // records than it asked for.
  static void add(AuditTrail &t, int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(t.reserve()) << t.error();
      // The fixed padding keeps the records nearly equal in size, which lets a byte limit stand
      // for a number of records. An empty result from append means failure.
      ASSERT_FALSE(t.append(RecordJson{{"table", "x"}, {"pad", std::string(40, 'p')}}, 1).empty())
          << t.error();
    }
  }

  std::string dir_;
  TrailOptions o_;
};

TEST_F(Trail, RotationKeepsItsFilesAndTheSequenceGoesOn) {
  o_.max_bytes = vztools::kRecordRoom + 400;  // about four records a file
  o_.keep = 2;
  {
    AuditTrail t;
    ASSERT_TRUE(t.open(o_)) << t.error();
    // Thirty records at about four a file fill more than seven files, so old files must have been
    // dropped by the end.
    add(t, 30);
  }
  // Two rotated files from keep, plus the one being written.
  EXPECT_EQ(vztools::trail_files(o_).size(), 3u);
  const std::vector<uint64_t> kept = all_seqs();
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.back(), 30u);
  // How far back the kept records reach depends on their size, so the test asks only that the
  // numbers run on without a gap up to 30.
  for (size_t i = 1; i < kept.size(); ++i) EXPECT_EQ(kept[i], kept[i - 1] + 1);
  struct stat st {};
  for (const std::string &f : vztools::trail_files(o_)) {
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_LE(static_cast<uint64_t>(st.st_size), o_.max_bytes);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
  }
  // The first writer is gone by now, so 31 can only come from the last record found in the files.
  AuditTrail again;
  ASSERT_TRUE(again.open(o_));
  EXPECT_EQ(again.next_seq(), 31u);
}

TEST_F(Trail, CursorFollowsRotationWithoutLossOrRepeat) {
  o_.max_bytes = vztools::kRecordRoom + 400;
  o_.keep = 3;
  AuditTrail t;
  ASSERT_TRUE(t.open(o_));
  add(t, 5);
  vztools::TrailCursor cursor(o_);
  std::vector<uint64_t> seen;
  std::string line;
  // Each round reads everything there is before three more records go in, so the cursor never
  // falls more than three records behind. The count is 5 + 4 * 3 = 17, and the read after the loop
  // picks up the last three.
  for (int round = 0; round < 4; ++round) {
    while (cursor.next(&line)) seen.push_back(vztools::line_seq(line));
    add(t, 3);  // rotates under the cursor
  }
  while (cursor.next(&line)) seen.push_back(vztools::line_seq(line));
  std::vector<uint64_t> want;
  for (uint64_t s = 1; s <= 17; ++s) want.push_back(s);
  EXPECT_EQ(seen, want);
}

// A replay held in the middle while the trail rotates under it (one file
// kept besides the current one): the cursor reads its own file to the end
// through its descriptor, goes on in the file that holds the number it
// wants, and when rotation removed that file first, says which numbers
// are gone. Every number is given once or named as gone, in order.
TEST_F(Trail, CursorHeldWhileTheTrailRotatesAwayGoesOnOrNamesWhatIsGone) {
  o_.max_bytes = vztools::kRecordRoom + 400;  // about four records a file
  o_.keep = 1;
  const struct {
    const char *where;
    bool at_the_end;  // the cursor has read all there is, else one record
    int rotations;
    bool gap;
  } cases[] = {
      {"one record into the older file", false, 2, true},
      {"at the end of the current file", true, 2, false},
      {"at the end of the current file", true, 3, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.where) + ", " + std::to_string(c.rotations) + " rotations");
    vz::test::remove_tree(dir_);
    SetUp();
    AuditTrail t;
    ASSERT_TRUE(t.open(o_));
    add(t, 6);  // the older file and the current one
    vztools::TrailCursor cursor(o_);
    std::vector<uint64_t> given;
    std::vector<vztools::TrailGap> gaps;
    std::string line;
    vztools::TrailGap gap;
    const auto take = [&] {
      given.push_back(vztools::line_seq(line));
      if (!gap.empty()) gaps.push_back(gap);
    };
    while (cursor.next(&line, &gap)) {
      take();
      if (!c.at_the_end) break;
    }
    for (int r = 0; r < c.rotations; ++r) {
      struct stat st {};
      ASSERT_EQ(stat(o_.path.c_str(), &st), 0);
      const ino_t current = st.st_ino;
      while (stat(o_.path.c_str(), &st) == 0 && st.st_ino == current) add(t, 1);
    }
    add(t, 1);
    while (cursor.next(&line, &gap)) take();
    EXPECT_EQ(!gaps.empty(), c.gap);
    uint64_t want = 1;
    size_t g = 0;
    for (const uint64_t seq : given) {
      if (g < gaps.size() && gaps[g].first == want) want = gaps[g++].last + 1;
      EXPECT_EQ(seq, want);
      want = seq + 1;
    }
    EXPECT_EQ(g, gaps.size());
    EXPECT_EQ(want, t.next_seq());
  }
}

TEST_F(Trail, TornAndForeignLinesAreSkippedAndTheNextRecordStandsAlone) {
  {
    AuditTrail t;
    ASSERT_TRUE(t.open(o_));
    add(t, 2);
  }
  {
    std::ofstream f(o_.path, std::ios::app);
    // The last piece has no newline, like a write cut short. The next append has to begin a line
    // of its own, or its record would run into this one.
    f << "not a record\n{\"seq\":\"x\"}\n{\"seq\":9,\"time_ms\":";
  }
  AuditTrail t;
  ASSERT_TRUE(t.open(o_));
  EXPECT_EQ(t.torn_at_open(), 3u);
  // The 9 in the torn line does not count: the sequence goes on from the last whole record, 2.
  EXPECT_EQ(t.next_seq(), 3u);
  add(t, 1);
  uint64_t skipped = 0;
  EXPECT_EQ(all_seqs(&skipped), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(skipped, 3u);
  // Zero means that the line is no record. The number must be followed by a comma, the line must
  // begin and end with its braces, and a value of twenty nines is refused because it does not fit
  // in 64 bits.
  const struct {
    const char *line;
    uint64_t seq;
  } cases[] = {
      {"{\"seq\":12,\"a\":1}", 12}, {"{\"seq\":12}", 0},
      {"{\"seq\":12,\"a\":1", 0},   {" {\"seq\":12,\"a\":1}", 0},
      {"{\"seq\":,\"a\":1}", 0},    {"{\"seq\":99999999999999999999,}", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(vztools::line_seq(c.line), c.seq) << c.line;
}

TEST_F(Trail, AWriteInHandWithoutItsRecordIsNamedAndItsSequenceSkipped) {
  {
    AuditTrail t;
    ASSERT_TRUE(t.open(o_));
    add(t, 2);
    ASSERT_TRUE(t.reserve());  // the writer ends before the record
  }
  AuditTrail t;
  ASSERT_TRUE(t.open(o_));
  EXPECT_EQ(t.unrecorded(), 3u);
  EXPECT_EQ(t.next_seq(), 4u);
  add(t, 1);
  // Opened after record 4 was appended, this trail no longer reports a write in hand. The gap at 3
  // stays in the files.
  AuditTrail later;
  ASSERT_TRUE(later.open(o_));
  EXPECT_EQ(later.unrecorded(), 0u);
  EXPECT_EQ(all_seqs(), (std::vector<uint64_t>{1, 2, 4}));
}

TEST_F(Trail, SymlinksAndLinkedFilesAreRefused) {
  const std::string target = dir_ + "/target";
  vz::test::write_file(target, "");
  const struct {
    const char *what;
    int (*make)(const char *, const char *);
    const char *error;
  } cases[] = {{"symlink", symlink, "symbolic link"},
               {"hard link", link, "more than one hard link"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the link of the round before. In the first round there is nothing to remove, and the
    // result is ignored.
    unlink(o_.path.c_str());
    ASSERT_EQ(c.make(target.c_str(), o_.path.c_str()), 0);
    AuditTrail t;
    EXPECT_FALSE(t.open(o_));
    EXPECT_NE(t.error().find(c.error), std::string::npos) << t.error();
    // A trail whose open failed must not accept a reservation either.
    EXPECT_FALSE(t.reserve());
  }
  EXPECT_EQ(vz::test::read_file(target), "");
}

// Records in network order, as the daemon sees them.
template <typename Rec>
const uint8_t *bytes(const Rec &r) {
  // This is a view, not a copy, so the record must outlive the ChangeInput that points to it.
  return reinterpret_cast<const uint8_t *>(&r);
}

TEST(ChangeRecord, TextsThatAreNotPlainAreHexAndOpaqueBlocksShowOnlyTheirLength) {
  cert_en_trustpoint_conf_t before{}, after{};
  std::memcpy(before.label, "tp\xff", 3);  // not UTF-8
  // Copying first means that only the two fields set below can differ.
  after = before;
  std::memcpy(after.tp_data, "\x01\x02\x03", 3);
  // The records are held in network order, so a plain assignment would put the 7 in the wrong byte
  // on a little-endian host.
  vz::store_be32(&after, offsetof(cert_en_trustpoint_conf_t, tp_param6), 7);
  vztools::ChangeInput in;
  in.kind = CERT_EN_CMI_TRUSTPOINT_CONFIG;
  in.request = bytes(after);
  in.before = bytes(before);
  in.after = bytes(after);
  const RecordJson r = vztools::describe_change("vzd", {0, 1, "a\xfe"}, in);
  EXPECT_EQ(r["key"], RecordJson({{"label_hex", "7470ff"}, {"index", 0}}));
  EXPECT_EQ(r["peer"]["claimed_name_hex"], "61fe");
  EXPECT_EQ(r["changes"], RecordJson::parse(R"([{"field":"data","old_length":0,"new_length":3},
                                                {"field":"param6","old":0,"new":7}])"));
  EXPECT_EQ(r["status"], "CERT_EN_OK");
  // The three opaque bytes must not appear as hex anywhere in the text, not just be absent from
  // the list of changes.
  EXPECT_EQ(vztools::record_text(r).find("010203"), std::string::npos);

  // Bytes after the terminator make a text hex too; a failure changes nothing.
  cert_en_filter_map_conf_t m{};
  std::memcpy(m.map_name, "m\0z", 3);
  in = {};
  in.kind = CERT_EN_CMI_FILTER_MAP_CONFIG;
  in.operation = "delete";
  in.status = static_cast<int32_t>(CERT_EN_BAD_REQUEST);
  // The request doubles as the state before, and in was reset, so no state after is given.
  in.request = in.before = bytes(m);
  const RecordJson failed = vztools::describe_change("vzcfg --db", {}, in);
  EXPECT_EQ(failed["key"], RecordJson({{"name_hex", "6d007a"}}));
  EXPECT_EQ(failed["status"], "CERT_EN_BAD_REQUEST");
  EXPECT_EQ(failed["changes"], RecordJson::array());
  EXPECT_EQ(vztools::recorded_size(CERT_EN_CMI_ENROLL_REQ), 0u);
  EXPECT_STREQ(vztools::table_name(CERT_EN_CMI_SSH_AUTH_CONFIG), "issuer-map");
}

}  // namespace
