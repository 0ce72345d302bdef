// frame_db_test.cc: opening, creating and closing the two databases, their
// default records, the file-creation mask, the cursor operations, the
// status text and the one-open guard.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "frame/byte_order.h"
#include "frame/db.h"
#include "frame/pss.h"
#include "support/test_env.h"
#include "vererarevoziz.h"
#include "vzplat/faults.h"
#include "vzplat/pss2.h"
#include "vzplat/settings.h"
#include "vzplat/trace.h"

namespace vz::test {
namespace {

using Bytes = std::vector<uint8_t>;
using Entry = std::pair<Bytes, Bytes>;

// The mask can only be read by setting it, so this sets 0 and puts the old value straight back.
// Between the two calls the whole process runs with mask 0, so nothing else should be creating
// files at that moment.
mode_t current_umask() {
  const mode_t m = umask(0);
  umask(m);
  return m;
}

// Copies the bytes out of a descriptor, so the result stays valid after the next call on the
// handle. The descriptor must not be null; callers assert that first.
Bytes bytes_of(const cert_en_pss_desc_t *d) {
  const auto *p = static_cast<const uint8_t *>(d->ptr);
  return Bytes(p, p + d->len);
}

// The key of the default configuration record: the bytes 0 0 0 1, then 73 zero bytes, 77 in all.
Bytes global_key() {
  Bytes k(77, 0);
  k[3] = 1;
  return k;
}

// Every entry of the database at uri, in key order, read without the
// library's open (which could write a default record).
std::vector<Entry> dump(const char *uri) {
  std::vector<Entry> out;
  uint32_t st = 0;
  // Opened as existing only, so a missing file is a test failure here and is never created by the
  // dump. The failure is recorded with ADD_FAILURE, so a caller that expects an empty list cannot
  // mistake it for an empty database.
  pss2_hdl_t h = pss2_open(uri, PSS2_OPEN_EXISTING, 299, 0, 0, &st);
  if (h == nullptr) {
    ADD_FAILURE() << "cannot open " << uri << ": " << std::hex << st;
    return out;
  }
  // A single zero byte sorts before the longer keys used here, which start with zeros, so the
  // cursor lands on the first entry. As no entry has exactly that key, the seek reports not-found
  // while standing on an entry, which is why the loop accepts that status; an empty database ends
  // at the null key.
  uint8_t first = 0;
  pss2_desc_t k = {&first, 1};
  pss2_move2key(&h, 1, &k, &st);
  while (st == 0 || st == PSS2_ERR_NOT_FOUND) {
    uint32_t kst = 0;
    uint32_t vst = 0;
    pss2_desc_t *key = pss2_getkey(h, &kst);
    if (key == nullptr) break;
    const auto *kp = static_cast<const uint8_t *>(key->ptr);
    Bytes key_bytes(kp, kp + key->len);  // before the next call on the handle
    pss2_desc_t *val = pss2_getvalue(h, &vst);
    EXPECT_EQ(0u, vst);
    if (val == nullptr) break;
    const auto *vp = static_cast<const uint8_t *>(val->ptr);
    out.emplace_back(std::move(key_bytes), Bytes(vp, vp + val->len));
    pss2_move2location(&h, 1, PSS2_LOC_NEXT, &st);
    // After a step only status 0 goes on. The not-found status that was fine after the seek means
    // the end of the entries here.
    if (st != 0) break;
  }
  pss2_close(h);
  return out;
}

// Takes key and value by value because the descriptors need writable pointers. The ASSERT leaves
// only this helper, so a test goes on after a failed store, though it is marked failed.
void put(cert_en_pss_hdl_t db, Bytes key, Bytes value) {
  cert_en_pss_desc_t k = {key.data(), static_cast<uint32_t>(key.size())};
  cert_en_pss_desc_t v = {value.data(), static_cast<uint32_t>(value.size())};
  ASSERT_EQ(0u, pss_store(db, &k, &v));
}

// Runs each test with mask 022, so that a mask put back by a close (022) can be told from the 0
// that holds while a database is open. The mask found at the start is restored afterwards, as it
// belongs to the whole process and would carry over into later tests.
class FrameDbTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    saved_mask_ = umask(022);
  }
  void TearDown() override {
    umask(saved_mask_);
    DbTest::TearDown();
  }

  // Creates the configuration database and closes it again.
  void create_conf() {
    cert_en_pss_hdl_t db = nullptr;
    ASSERT_EQ(0u, cert_en_conf_open(conf(), &db));
    ASSERT_EQ(0, cert_en_conf_close(db));
  }

 private:
  mode_t saved_mask_ = 0;
};

TEST_F(FrameDbTest, CreatingWritesExactlyTheDefaultRecords) {
  cert_en_pss_hdl_t db = nullptr;
  ASSERT_EQ(0u, cert_en_conf_open(conf(), &db));
  ASSERT_NE(nullptr, db);
  EXPECT_EQ(0u, current_umask()) << "the mask is 0 while the database is open";
  EXPECT_EQ(0, cert_en_conf_close(db));
  EXPECT_EQ(022u, current_umask());
  // The calls are counted before the first dump, which opens and closes the database itself and
  // would add to both numbers.
  EXPECT_EQ(3u, plat_call_count("pss2_open")) << "open, create, open again";
  EXPECT_EQ(1u, plat_call_count("pss2_close")) << "the creating handle is never closed";
  EXPECT_EQ((std::vector<Entry>{{global_key(), Bytes(8, 0)}}), dump(conf()));
  EXPECT_TRUE(traced(102,
                     "cert_en_conf_open: open failed:<[40480005]> will create the configuration "
                     "file"));
  EXPECT_TRUE(traced(103,
                     "cert_en_conf_default_check: setting default values in cert enroll daemon "
                     "configuration"));
  EXPECT_TRUE(traced(103, "cert_en_conf_open: exiting"));
  EXPECT_TRUE(traced(103, "cert_en_conf_close: returning 0"));

  cert_en_pss_hdl_t dbg = nullptr;
  ASSERT_EQ(0u, cert_en_debug_conf_open(debug(), &dbg));
  EXPECT_EQ(0, cert_en_debug_conf_close(dbg));
  EXPECT_EQ(022u, current_umask());
  EXPECT_EQ((std::vector<Entry>{{Bytes{0, 0, 0, 10, 0, 0, 0, 0}, Bytes(4, 0)}}), dump(debug()));
  EXPECT_TRUE(traced(103, "cert_en_debug_conf_default_check: exiting"));
}

TEST_F(FrameDbTest, StartupUriIsNeverCreatedButDebugIsAlways) {
  const std::string startup = dir() + "/startup-conf.db";
  // The handle starts as a non-null dummy, so the null check below proves that the failing open
  // cleared it and did not merely leave it alone.
  cert_en_pss_hdl_t db = reinterpret_cast<cert_en_pss_hdl_t>(1);
  EXPECT_EQ(PSS2_ERR_NO_DB, cert_en_conf_open(startup.c_str(), &db));
  EXPECT_EQ(nullptr, db);
  EXPECT_FALSE(file_exists(startup));
  // One call means the open gave up after its first step: neither the create nor the second open
  // was tried.
  EXPECT_EQ(1u, plat_call_count("pss2_open"));
  EXPECT_EQ(022u, current_umask()) << "a failed open restores the mask";
  EXPECT_TRUE(history(102).empty()) << "a startup URI fails without an error trace";

  const std::string dbg_startup = dir() + "/startup-debug.db";
  ASSERT_EQ(0u, cert_en_debug_conf_open(dbg_startup.c_str(), &db));
  EXPECT_EQ(0, cert_en_debug_conf_close(db));
  EXPECT_EQ(1u, dump(dbg_startup.c_str()).size());
}

TEST_F(FrameDbTest, ExistingDatabaseIsUntouchedAndDefaultComesBackOnlyByTheCheck) {
  create_conf();
  // Nonzero on purpose: had the default check written its eight zero bytes over the record, the
  // dump below would show it.
  const Bytes counts = {0, 0, 0, 3, 0, 0, 0, 7};
  cert_en_pss_hdl_t db = nullptr;
  ASSERT_EQ(0u, cert_en_conf_open(conf(), &db));
  put(db, global_key(), counts);
  EXPECT_EQ(0u, cert_en_conf_default_check(db)) << "an existing record is kept";
  EXPECT_EQ(0, cert_en_conf_close(db));
  EXPECT_EQ((std::vector<Entry>{{global_key(), counts}}), dump(conf()));

  // Reopening finds the record deleted and leaves it so.
  ASSERT_EQ(0u, cert_en_conf_open(conf(), &db));
  Bytes key = global_key();
  cert_en_pss_desc_t k = {key.data(), 77};
  ASSERT_EQ(0u, pss_delete(db, &k));
  EXPECT_EQ(0, cert_en_conf_close(db));
  // The file exists, so this open takes the path without a create and does not write the default
  // record back. Only the explicit check further down does.
  ASSERT_EQ(0u, cert_en_conf_open(conf(), &db));
  EXPECT_EQ(0, cert_en_conf_close(db));
  EXPECT_TRUE(dump(conf()).empty());

  ASSERT_EQ(0u, cert_en_conf_open(conf(), &db));
  EXPECT_EQ(0u, cert_en_conf_default_check(db));
  EXPECT_EQ(0, cert_en_conf_close(db));
  EXPECT_EQ((std::vector<Entry>{{global_key(), Bytes(8, 0)}}), dump(conf()));
}

TEST_F(FrameDbTest, EachFailingOpenReturnsItsOwnStatus) {
  struct Case {
    unsigned nth;  // which pss2_open fails: 1 open, 2 create, 3 open again
    const char *trace;
  };
  const Case cases[] = {
      {2, "cert_en_conf_open: create failed:<[7777]>"},
      {3, "cert_en_conf_open: could not open pss:<[7777]>"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.nth);
    // Clearing comes before the injection, which it would otherwise undo. The trace history is
    // emptied too, so a message from the previous case cannot satisfy this one.
    plat_fault_clear();
    clear_history();
    ASSERT_EQ(0, plat_fault_inject("pss2_open", c.nth, 0x7777));
    // Each case needs a file of its own. The second gets past the create, and a file that already
    // exists would be opened at the first call, so the later opens would not be reached.
    const std::string uri = dir() + "/fail" + std::to_string(c.nth) + ".db";
    cert_en_pss_hdl_t db = reinterpret_cast<cert_en_pss_hdl_t>(1);
    EXPECT_EQ(0x7777u, cert_en_conf_open(uri.c_str(), &db));
    EXPECT_EQ(nullptr, db);
    EXPECT_TRUE(traced(102, c.trace));
    EXPECT_EQ(022u, current_umask());
  }
}

TEST_F(FrameDbTest, BadUrisFailCleanlyAndCreateNothing) {
  const std::string too_long(300, 'a');
  const std::string too_long_abs = dir() + "/" + std::string(300, 'b');
  const std::string no_dir = dir() + "/missing/conf.db";
  // In order: empty, a relative name and an absolute one whose last part is over the 255 bytes
  // Linux commonly allows, a directory that does not exist, and null. Both open functions must
  // refuse each of them with a null handle and the mask restored.
  const char *uris[] = {"", too_long.c_str(), too_long_abs.c_str(), no_dir.c_str(), nullptr};
  for (const char *uri : uris) {
    SCOPED_TRACE(uri == nullptr ? "(null)" : uri);
    for (auto open_fn : {cert_en_conf_open, cert_en_debug_conf_open}) {
      cert_en_pss_hdl_t db = reinterpret_cast<cert_en_pss_hdl_t>(1);
      EXPECT_NE(0u, open_fn(uri, &db));
      EXPECT_EQ(nullptr, db);
      EXPECT_EQ(022u, current_umask());
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir())) << "nothing was created";
}

TEST_F(FrameDbTest, GarbageFileIsReportedAndNeverOverwritten) {
  const std::string garbage(8192, 'x');
  write_file(conf(), garbage);
  write_file(debug(), garbage);
  cert_en_pss_hdl_t db = reinterpret_cast<cert_en_pss_hdl_t>(1);
  EXPECT_EQ(PSS2_ERR_CORRUPT, cert_en_conf_open(conf(), &db));
  EXPECT_EQ(nullptr, db);
  EXPECT_EQ(PSS2_ERR_CORRUPT, cert_en_debug_conf_open(debug(), &db));
  EXPECT_EQ(nullptr, db);
  EXPECT_EQ(garbage, read_file(conf()));
  EXPECT_EQ(garbage, read_file(debug()));
  // The trace names the create, so a damaged file does reach that step. The file survives because
  // the create refuses it with the corrupt status; a create that truncated would lose the contents
  // compared above.
  EXPECT_TRUE(traced(102, "cert_en_conf_open: create failed:<[40480004]>"));
  EXPECT_EQ(022u, current_umask());
}

// Unlike the other failing opens, this one returns an error together with a live handle, because
// the database was opened before its default record failed to store. The caller must still close
// it, and until then the mask stays 0.
TEST_F(FrameDbTest, FailedDefaultCheckHandsBackAnOpenHandle) {
  ASSERT_EQ(0, plat_fault_inject("pss2_store", 1, PSS2_ERR_IO));
  cert_en_pss_hdl_t db = nullptr;
  EXPECT_EQ(PSS2_ERR_IO, cert_en_conf_open(conf(), &db));
  ASSERT_NE(nullptr, db);
  EXPECT_TRUE(traced(102, "cert_en_conf_default_check: error in storing to pss:<[40480002]>"));
  EXPECT_EQ(0u, current_umask()) << "the handle is open until its close";
  EXPECT_EQ(0, cert_en_conf_close(db));
  EXPECT_EQ(022u, current_umask());
  EXPECT_TRUE(dump(conf()).empty());
}

// The default record commits by itself when the database is created: a
// first SET whose own writes fail afterwards leaves it, and the next SET
// works. Store 1 is the default record; 2 to 4 the SET's record, label map
// entry and count, which its close commits together or not at all.
TEST_F(FrameDbTest, FirstSetThatFailsKeepsTheDefaultRecord) {
  for (unsigned nth : {2u, 3u, 4u}) {
    SCOPED_TRACE(nth);
    // A new file each round, since store 1 is the default record only when the database is being
    // created.
    const std::string uri = dir() + "/first" + std::to_string(nth) + ".db";
    ASSERT_EQ(0, plat_fault_inject("pss2_store", nth, PSS2_ERR_IO));
    cert_en_trustpoint_conf_t tp{};
    std::snprintf(tp.label, sizeof tp.label, "first");
    EXPECT_EQ(static_cast<int32_t>(PSS2_ERR_IO),
              cert_en_trustpoint_config(uri.c_str(), CERT_EN_SET_REQ, &tp));
    plat_fault_clear();
    const std::vector<Entry> left = dump(uri.c_str());
    // With nth 4 the record and its label map entry were already stored when the count failed, yet
    // only the default record is left: the SET's stores are dropped together.
    ASSERT_EQ(1u, left.size());
    EXPECT_EQ(global_key(), left[0].first);
    tp = cert_en_trustpoint_conf_t{};
    std::snprintf(tp.label, sizeof tp.label, "first");
    EXPECT_EQ(0, cert_en_trustpoint_config(uri.c_str(), CERT_EN_SET_REQ, &tp));
    // The SET makes three stores but adds two entries, because its count goes into the default
    // record already there.
    EXPECT_EQ(3u, dump(uri.c_str()).size()) << "the default record, the record and its map entry";
  }
}

TEST_F(FrameDbTest, FailedCloseStillRestoresTheMask) {
  cert_en_pss_hdl_t db = nullptr;
  ASSERT_EQ(0u, cert_en_debug_conf_open(debug(), &db));
  ASSERT_EQ(0, plat_fault_inject("pss2_close", 1, 0x4321));
  EXPECT_EQ(0x4321, cert_en_debug_conf_close(db));
  EXPECT_EQ(022u, current_umask());
  // The trace prints the status in decimal: 0x4321 is 16384 + 768 + 32 + 1 = 17185.
  EXPECT_TRUE(traced(103, "cert_en_debug_conf_close: returning 17185"));
  pss2_close(static_cast<pss2_hdl_t>(db));  // the failed close released nothing
}

TEST_F(FrameDbTest, SessionClosesExactlyOnceOnEveryPath) {
  create_conf();
  // Also resets the call counts, so the close made by create_conf is not in the totals below,
  // which run on from block to block: 1, 2, 3.
  plat_fault_clear();
  {
    DbSession s(conf());
    ASSERT_TRUE(s.is_open());
    EXPECT_EQ(0, s.close());
    EXPECT_EQ(0, s.close()) << "a second close does nothing";
  }
  EXPECT_EQ(1u, plat_call_count("pss2_close"));
  { DbSession s(conf(), DbSession::kDebug); }
  EXPECT_EQ(2u, plat_call_count("pss2_close")) << "the destructor closes";
  EXPECT_EQ(022u, current_umask());

  // Created, but the default record failed: the guard still closes it.
  const std::string fresh = dir() + "/fresh.db";
  ASSERT_EQ(0, plat_fault_inject("pss2_store", 1, PSS2_ERR_IO));
  {
    DbSession s(fresh.c_str());
    // The session counts as not open although the failed default check left it a handle. It must
    // close that handle all the same, or the mask would stay 0.
    EXPECT_FALSE(s.is_open());
    EXPECT_EQ(PSS2_ERR_IO, s.open_status());
  }
  EXPECT_EQ(3u, plat_call_count("pss2_close"));
  EXPECT_EQ(022u, current_umask());
}

TEST_F(FrameDbTest, CursorFindsTheFollowingKeyAndEndsCleanly) {
  cert_en_pss_hdl_t db = nullptr;
  ASSERT_EQ(0u, cert_en_conf_open(conf(), &db));
  // With the default record the keys in order are 0 0 0 1 and zeros, 0 0 0 8, then 0 0 0 9 1. A
  // seek to 0 0 0 2 therefore passes the default record and lands on 0 0 0 8.
  put(db, Bytes{0, 0, 0, 8}, Bytes{1, 2, 3, 4});
  put(db, Bytes{0, 0, 0, 9, 1}, Bytes{5});

  // Absent, before an existing key: that key with the not-found status.
  Bytes before = {0, 0, 0, 2};
  cert_en_pss_desc_t k = {before.data(), 4};
  uint32_t st = 0;
  cert_en_pss_desc_t *got = cert_en_pss2_move2key(&db, &k, &st);
  EXPECT_EQ(CERT_EN_PSS_ERR_NOT_FOUND, st);
  ASSERT_NE(nullptr, got);
  EXPECT_EQ((Bytes{0, 0, 0, 8}), bytes_of(got));
  EXPECT_TRUE(traced(103, "cert_en_pss2_move2key: rcode = 40480003 syserr2str = " +
                              std::string(syserr2str(PSS2_ERR_NOT_FOUND))));

  // Present: that key, status 0; then the walk steps to the next and ends.
  // The key handed out is the service's until the next call: pass a copy.
  Bytes found = bytes_of(got);
  k = {found.data(), static_cast<uint32_t>(found.size())};
  got = cert_en_pss2_move2key(&db, &k, &st);
  EXPECT_EQ(0u, st);
  ASSERT_NE(nullptr, got);
  EXPECT_EQ((Bytes{0, 0, 0, 8}), bytes_of(got));
  got = cert_en_pss2_move2location(&db, 3, &st);
  EXPECT_EQ(0u, st);
  ASSERT_NE(nullptr, got);
  EXPECT_EQ((Bytes{0, 0, 0, 9, 1}), bytes_of(got));
  EXPECT_EQ(nullptr, cert_en_pss2_move2location(&db, 3, &st));
  // The null key is what ends a walk. The status may be either of these, so a loop must not rely
  // on it alone.
  EXPECT_TRUE(st == 0 || st == CERT_EN_PSS_ERR_NOT_FOUND) << std::hex << st;

  // Absent, after the last key: null with the not-found status.
  Bytes after = {0, 0, 0, 0x7f};
  k = {after.data(), 4};
  EXPECT_EQ(nullptr, cert_en_pss2_move2key(&db, &k, &st));
  EXPECT_EQ(CERT_EN_PSS_ERR_NOT_FOUND, st);

  // A lookup that fails otherwise: null with its status.
  ASSERT_EQ(0, plat_fault_inject("pss2_move2key", 1, PSS2_ERR_IO));
  EXPECT_EQ(nullptr, cert_en_pss2_move2key(&db, &k, &st));
  EXPECT_EQ(PSS2_ERR_IO, st);
  EXPECT_TRUE(traced(103, "cert_en_pss_move2key: else part "));
  EXPECT_EQ(0, cert_en_conf_close(db));
}

TEST(ErrToStr, FormatsLowerCaseHexWithoutLeadingZeros) {
  // Zero still prints one digit, and 0xab prints as two, not padded to eight.
  const std::pair<uint32_t, const char *> cases[] = {
      {0, "<[0]>"}, {0x40480003u, "<[40480003]>"}, {0xffffffffu, "<[ffffffff]>"}, {0xab, "<[ab]>"}};
  for (const auto &[status, text] : cases) EXPECT_STREQ(text, cert_en_err_to_str(status));
}

}  // namespace
}  // namespace vz::test
