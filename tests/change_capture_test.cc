// The change capture (common/change_capture.h) with a fake write and a
// fake sink, for what the end-to-end tests cannot force: a trail without
// room refuses the write before its GET or its write runs; each outcome of
// the GET and the write gives its record (a failed write is recorded with
// nothing changed; a GET that finds the database replaced stops the
// write); a record the trail cannot take after the write reaches the sink
// as lost with the sequence it used up, and is not published; and the
// sync policy (at once after a quiet spell, then at most every kSyncMs).
#include "common/change_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "format/big_endian.h"
#include "support/test_env.h"
#include "vererarevoziz.h"
#include "vzplat/msg_wire.h"
#include "vzplat/pss2.h"

namespace {

using vztools::RecordJson;

struct FakeSink : vztools::ChangeSink {
  std::vector<std::string> refusals;
  std::vector<RecordJson> published;  // with "seq" from the trail's line
  std::vector<std::string> lines;
  std::vector<RecordJson> lost_records;  // with the sequence it used up as "seq"
  std::string lost_why;
  void refused(const std::string &why) override { refusals.push_back(why); }
  void publish(const RecordJson &record, uint64_t seq, const std::string &line) override {
    RecordJson r = record;
    r["seq"] = seq;
    published.push_back(r);
    lines.push_back(line);
  }
  void lost(const std::string &why, RecordJson record, uint64_t seq) override {
    record["seq"] = seq;
    lost_records.push_back(record);
    lost_why = why;
  }
};

// The store-type record: one big-endian word.
struct Word {
  uint8_t bytes[4];
  explicit Word(uint32_t v) { vz::store_be32(bytes, 0, v); }
};

class Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = vz::test::make_temp_dir("vz-capture");
    vztools::TrailOptions o;
    o.path = dir_ + "/conf.db.audit";
    ASSERT_TRUE(capture_.trail().open(o)) << capture_.trail().error();
  }
  void TearDown() override { vz::test::remove_tree(dir_); }

  // A store-type write of value 7 over an entry of 3 (when the GET finds
  // one); *ran says whether the write was carried out.
  int32_t write(bool deletes, int32_t get_status, int32_t write_status, bool *ran) {
    const Word request(7);
    *ran = false;
    const auto read = [&](uint8_t *rec) {
      if (get_status == 0) vz::store_be32(rec, 0, 3);
      return get_status;
    };
    const auto carry_out = [&](const uint8_t **written) {
      *ran = true;
      *written = request.bytes;
      return write_status;
    };
    const vztools::CapturedWrite w{
        CERT_EN_CMI_CONFIG, deletes, false, request.bytes, {0, 1, "test"}};
    return capture_.carry_out(w, read, carry_out);
  }

  std::string dir_;
  FakeSink sink_;
  vztools::ChangeCapture capture_{"vzcfg --db", &sink_};
};

// The trail closed and its directory gone: it cannot be opened again.
TEST_F(Capture, TrailWithoutRoomRefusesTheWriteUnrun) {
  capture_.trail().close();
  vz::test::remove_tree(dir_);
  bool read = false;
  bool ran = false;
  const Word request(7);
  const vztools::CapturedWrite w{CERT_EN_CMI_CONFIG, false, false, request.bytes, {}};
  const int32_t status = capture_.carry_out(
      w,
      [&](uint8_t *) {
        read = true;
        return 0;
      },
      [&](const uint8_t **) {
        ran = true;
        return 0;
      });
  EXPECT_EQ(static_cast<uint32_t>(status), PSS2_ERR_IO);
  EXPECT_FALSE(read);
  EXPECT_FALSE(ran);
  ASSERT_EQ(sink_.refusals.size(), 1u);
  EXPECT_EQ(sink_.refusals[0], capture_.trail().error());
  EXPECT_FALSE(sink_.refusals[0].empty());
  EXPECT_TRUE(sink_.published.empty());
  EXPECT_TRUE(sink_.lost_records.empty());
}

TEST_F(Capture, EachOutcomeGivesItsRecord) {
  struct Case {
    const char *name;
    bool deletes;
    int32_t get_status;
    int32_t write_status;
    bool runs;  // the write is carried out
    const char *operation;
    const char *changes;
  };
  const int32_t kNotFound = static_cast<int32_t>(PSS2_ERR_NOT_FOUND);
  const int32_t kBad = static_cast<int32_t>(CERT_EN_BAD_REQUEST);
  const int32_t kReplaced = static_cast<int32_t>(CERT_EN_DB_REPLACED);
  const Case cases[] = {
      {"new entry", false, kNotFound, 0, true, "set", R"([{"field":"value","new":7}])"},
      {"over an entry", false, 0, 0, true, "set", R"([{"field":"value","old":3,"new":7}])"},
      {"failed set", false, 0, kBad, true, "set", "[]"},
      {"delete", true, 0, 0, true, "delete", R"([{"field":"value","old":3}])"},
      {"database replaced", false, kReplaced, 0, false, "set", "[]"},
  };
  uint64_t seq = capture_.trail().next_seq();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    bool ran = false;
    const int32_t status = write(c.deletes, c.get_status, c.write_status, &ran);
    EXPECT_EQ(ran, c.runs);
    const int32_t want = c.runs ? c.write_status : c.get_status;
    EXPECT_EQ(status, want);
    ASSERT_FALSE(sink_.published.empty());
    RecordJson r = sink_.published.back();
    EXPECT_EQ(r["seq"], seq++);
    EXPECT_EQ(r["source"], "vzcfg --db");
    EXPECT_EQ(r["operation"], c.operation);
    EXPECT_EQ(r["status_value"], want);
    EXPECT_EQ(r["changes"].dump(), c.changes);
    EXPECT_EQ(vztools::line_seq(sink_.lines.back()), r["seq"]);
  }
  EXPECT_TRUE(sink_.lost_records.empty());
  EXPECT_TRUE(sink_.refusals.empty());
}

// The trail closed and its directory gone between the write and its
// record: the write stands, its record is lost with its sequence.
TEST_F(Capture, RecordTheTrailCannotTakeIsLostNotPublished) {
  const uint64_t seq = capture_.trail().next_seq();
  const Word request(7);
  const vztools::CapturedWrite w{CERT_EN_CMI_CONFIG, false, false, request.bytes, {}};
  const int32_t status = capture_.carry_out(
      w, [](uint8_t *) { return static_cast<int32_t>(PSS2_ERR_NOT_FOUND); },
      [&](const uint8_t **written) {
        capture_.trail().close();
        vz::test::remove_tree(dir_);
        *written = request.bytes;
        return 0;
      });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(sink_.published.empty());
  ASSERT_EQ(sink_.lost_records.size(), 1u);
  EXPECT_EQ(sink_.lost_records[0]["seq"], seq);
  EXPECT_EQ(sink_.lost_records[0]["status"], "CERT_EN_OK");
  EXPECT_EQ(sink_.lost_why, capture_.trail().error());
  EXPECT_FALSE(sink_.lost_why.empty());
  EXPECT_EQ(capture_.trail().next_seq(), seq + 1);
}

TEST_F(Capture, SyncsAtOnceAfterAQuietSpellThenInBatches) {
  bool ran = false;
  EXPECT_EQ(capture_.sync_due(), -1);
  write(false, 0, 0, &ran);
  EXPECT_LE(capture_.sync_due(), vz_msg_now_ms());
  const int64_t before_sync = vz_msg_now_ms();
  EXPECT_TRUE(capture_.sync(false));
  const int64_t after_sync = vz_msg_now_ms();
  EXPECT_FALSE(capture_.trail().unsynced());
  EXPECT_EQ(capture_.sync_due(), -1);

  write(false, 0, 0, &ran);
  const int64_t due = capture_.sync_due();
  EXPECT_GE(due, before_sync + vztools::kSyncMs);
  EXPECT_LE(due, after_sync + vztools::kSyncMs);
  EXPECT_TRUE(capture_.sync(false));
  // Still before the due time after the call: it cannot have synced.
  if (vz_msg_now_ms() < due) {
    EXPECT_TRUE(capture_.trail().unsynced());
  }
  EXPECT_TRUE(capture_.sync(true));
  EXPECT_FALSE(capture_.trail().unsynced());
}

}  // namespace
