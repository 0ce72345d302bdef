// name_tables_test.cc: the behaviour the filter maps, issuer maps and
// remote store records share, run once per table through a typed test, and
// what is particular to each of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "frame/byte_order.h"
#include "frame/db.h"
#include "frame/pss.h"
#include "frame/trace.h"
#include "support/test_env.h"
#include "vererarevoziz.h"
#include "vzplat/faults.h"
#include "vzplat/settings.h"

namespace {

using vz::load_be32;
using vz::store_be32;
using vz::test::DbTest;
using Bytes = std::vector<uint8_t>;

// One table as the tests see it. Entry n has the key of n: the name "m<n>"
// (so names sort like the numbers below 10) or the identifier n.
struct FilterMaps {
  using Record = cert_en_filter_map_conf_t;
  // The trace text of this table starts with this name; msg() puts it before the tail that a test
  // expects.
  static constexpr const char *kName = "cert_en_filter_map_config";
  // The kind fills the first four key bytes, big-endian, which keeps the entries of one table
  // together in key order.
  static constexpr uint32_t kKind = 9;
  static constexpr bool kNamed = true;
  static constexpr size_t kNameOff = 0;
  // Must match the offset of set_time in the record: four strings of 64 bytes come before it, 4 *
  // 64 = 256.
  static constexpr size_t kSetTimeOff = 256;
  // No word besides set_time is converted in this record, so the loops over kNetWords do nothing
  // for filter maps.
  static constexpr std::array<size_t, 0> kNetWords = {};
  static int32_t config(const char *uri, int op, Record *r) {
    return cert_en_filter_map_config(uri, op, r);
  }
  static void fill(Record *r, int n) {
    std::snprintf(r->subject_name, sizeof r->subject_name, "CN=subject-%d", n);
    std::snprintf(r->altname_email, sizeof r->altname_email, "user%d@example.org", n);
    std::snprintf(r->altname_upn, sizeof r->altname_upn, "upn-%d", n);
  }
};

struct IssuerMaps {
  using Record = cert_en_ssh_auth_conf_t;
  static constexpr const char *kName = "cert_en_ssh_auth_config";
  static constexpr uint32_t kKind = 16;
  static constexpr bool kNamed = true;
  static constexpr size_t kNameOff = 4;
  // One four-byte word and three strings of 64 bytes come first: 4 + 3 * 64 = 196.
  static constexpr size_t kSetTimeOff = 196;
  static constexpr std::array<size_t, 1> kNetWords = {0};
  static int32_t config(const char *uri, int op, Record *r) {
    return cert_en_ssh_auth_config(uri, op, r);
  }
  static void fill(Record *r, int n) {
    // The value reads differently in the two byte orders, so a missing conversion shows: for n = 3
    // it is 0x01020303, bytes 01 02 03 03 in network order and 03 03 02 01 on a little-endian
    // host.
    r->iss_param = 0x01020300u + static_cast<uint32_t>(n);
    std::snprintf(r->map1, sizeof r->map1, "first-%d", n);
    std::snprintf(r->map2, sizeof r->map2, "second-%d", n);
  }
};

struct RemoteStores {
  using Record = cert_en_remote_conf_t;
  static constexpr const char *kName = "cert_en_remote_certstore_config";
  static constexpr uint32_t kKind = 7;
  static constexpr bool kNamed = false;
  static constexpr size_t kSetTimeOff = 72;
  // The identifier at 0 and the timer at 4 are both converted in place, so a record that has been
  // through a call holds its own key in network order.
  static constexpr std::array<size_t, 2> kNetWords = {0, 4};
  static int32_t config(const char *uri, int op, Record *r) {
    return cert_en_remote_certstore_config(uri, op, r);
  }
  static void fill(Record *r, int n) {
    r->crl_timer = 24 + n;
    // Fills the field to its last byte with one letter, 'd' for n = 3, and leaves no terminator;
    // the tests compare it as bytes, never as a string.
    std::memset(r->remote_info, 'a' + n, sizeof r->remote_info);
  }
};

// A record with nothing but its key set, as a caller passes it to GET, GETNEXT or DELETE. A
// negative n leaves the key empty or zero, which makes GETNEXT start before the first entry.
template <typename T>
typename T::Record key_only(int n) {
  typename T::Record r;
  // Clears the whole object, because the tests compare records byte for byte and stray bytes would
  // make equal records differ.
  std::memset(&r, 0, sizeof r);
  if constexpr (T::kNamed) {
    if (n >= 0) {
      std::snprintf(reinterpret_cast<char *>(&r) + T::kNameOff, CERT_EN_NAME_SIZE, "m%d", n);
    }
  } else {
    r.remote_id = n < 0 ? 0 : static_cast<uint32_t>(n);  // host order
  }
  return r;
}

// A full record in host order, ready for SET. set_time stays zero until SET stamps it.
template <typename T>
typename T::Record entry(int n) {
  auto r = key_only<T>(n);
  T::fill(&r, n);
  return r;
}

// Builds the stored key independently of the tables, so that raw_fetch and raw_store can check
// them. Filter map 3 has the key 00 00 00 09 'm' '3' followed by zeros up to 68 bytes; remote
// store 3 has 00 00 00 07 00 00 00 03.
template <typename T>
Bytes key_of(int n) {
  // Four bytes of kind plus a 64-byte name give 68; four bytes of kind plus a four-byte identifier
  // give 8.
  Bytes key(T::kNamed ? 68 : 8, 0);
  store_be32(key.data(), 0, T::kKind);
  if constexpr (T::kNamed) {
    std::snprintf(reinterpret_cast<char *>(key.data()) + 4, 64, "m%d", n);
  } else {
    store_be32(key.data(), 4, static_cast<uint32_t>(n));
  }
  return key;
}

template <typename T>
Bytes bytes_of(const typename T::Record &r) {
  const auto *p = reinterpret_cast<const uint8_t *>(&r);
  return Bytes(p, p + sizeof r);
}

// The four bytes of a word of a record, as they lie.
Bytes word_bytes(const void *word) {
  const auto *p = static_cast<const uint8_t *>(word);
  return Bytes(p, p + 4);
}

// Raw access to the configuration database, past the tables.
Bytes raw_fetch(const char *uri, Bytes key, uint32_t *status) {
  // Returns an empty vector when the open or the fetch fails; *status then tells which error it
  // was, and an absent key is reported as CERT_EN_PSS_ERR_NOT_FOUND.
  cert_en_pss_hdl_t db = nullptr;
  Bytes out;
  *status = cert_en_conf_open(uri, &db);
  if (*status != 0) return out;
  cert_en_pss_desc_t k{key.data(), static_cast<uint32_t>(key.size())};
  const cert_en_pss_desc_t *v = vz::pss_fetch(db, &k, status);
  // The bytes are copied out before the close, so the result does not depend on storage that
  // belongs to the open database.
  if (*status == 0 && v != nullptr) {
    const auto *p = static_cast<const uint8_t *>(v->ptr);
    out.assign(p, p + v->len);
  }
  cert_en_conf_close(db);
  return out;
}

void raw_store(const char *uri, Bytes key, Bytes value) {
  cert_en_pss_hdl_t db = nullptr;
  // A failed ASSERT leaves this helper, not the test that called it. The store below uses EXPECT
  // instead, so that the close still runs after a failure.
  ASSERT_EQ(0u, cert_en_conf_open(uri, &db));
  cert_en_pss_desc_t k{key.data(), static_cast<uint32_t>(key.size())};
  cert_en_pss_desc_t v{value.data(), static_cast<uint32_t>(value.size())};
  EXPECT_EQ(0u, vz::pss_store(db, &k, &v));
  cert_en_conf_close(db);
}

Bytes kind_key(uint32_t kind, size_t size, uint8_t fill) {
  Bytes key(size, fill);
  store_be32(key.data(), 0, kind);
  return key;
}

// One entry of every other key kind the library uses, and two it does not,
// with values that no table would take for its own.
void store_other_kinds(const char *uri, uint32_t own) {
  // These keys surround the table's own. Kinds 0 and 0xffffffff are the ends of the unsigned
  // range, and the fills 0x01 and 0x7f lie on either side of 'm' (0x6d), the first letter of the
  // test names. A walk that ignored the kind would run into them.
  const struct {
    uint32_t kind;
    size_t size;
  } kinds[] = {{2, 77}, {3, 77},  {6, 77}, {7, 8},   {8, 4},          {9, 68},
               {10, 8}, {16, 68}, {0, 68}, {17, 68}, {0xffffffffu, 8}};
  for (const auto &k : kinds) {
    // The table's own kind is left out so that the table is still empty when a test starts its
    // walk.
    if (k.kind == own) continue;
    raw_store(uri, kind_key(k.kind, k.size, 0x01), Bytes(300, 0xee));
    raw_store(uri, kind_key(k.kind, k.size, 0x7f), Bytes(300, 0xee));
  }
}

template <typename T>
class NameTableTest : public DbTest {
 protected:
  using Record = typename T::Record;

  int32_t call(int op, Record *r) { return T::config(conf(), op, r); }

  // SET of entry n; returns the record as SET left it.
  Record set(int n) {
    Record r = entry<T>(n);
    // EXPECT rather than ASSERT, since a function that returns a value cannot use the fatal form.
    EXPECT_EQ(0, call(CERT_EN_SET_REQ, &r));
    return r;
  }

  // The key n of the record as the table leaves it after a call.
  int key_n(const Record &r) {
    // Gives "m7" as 7, and -1 for a name that does not start with 'm'. An identifier is read
    // big-endian because the tables hand it back in network order.
    if constexpr (T::kNamed) {
      const char *name = reinterpret_cast<const char *>(&r) + T::kNameOff;
      return name[0] == 'm' ? std::atoi(name + 1) : -1;
    } else {
      return static_cast<int>(load_be32(&r, 0));
    }
  }

  // GETNEXT from n (-1: from the start); returns the status and the key.
  int32_t next(int n, int *found) {
    // Each step starts from a fresh record built from n. Feeding a returned remote store record
    // back would convert its identifier a second time and search for the wrong key.
    Record r = key_only<T>(n);
    const int32_t rc = call(CERT_EN_GETNEXT_REQ, &r);
    *found = rc == 0 ? key_n(r) : -1;
    return rc;
  }

  std::string msg(const char *tail) { return std::string(T::kName) + tail; }
};

using Tables = ::testing::Types<FilterMaps, IssuerMaps, RemoteStores>;
TYPED_TEST_SUITE(NameTableTest, Tables);

TYPED_TEST(NameTableTest, SetStoresTheRecordAndGetReturnsIt) {
  using T = TypeParam;
  const auto given = entry<T>(3);
  // SET stamps the record with the current time; the clock readings before and after the call
  // bound the value it may have used.
  const uint32_t before = static_cast<uint32_t>(std::time(nullptr));
  auto after_set = this->set(3);
  const uint32_t after = static_cast<uint32_t>(std::time(nullptr));

  // On return: the entry words in network order, set_time in host order.
  for (size_t off : T::kNetWords) {
    // The given word, read in host order, must equal the returned word read big-endian. The timer
    // of remote store 3 is 24 + 3 = 27, so its bytes come back as 00 00 00 1b.
    uint32_t host;
    std::memcpy(&host, reinterpret_cast<const uint8_t *>(&given) + off, 4);
    EXPECT_EQ(host, load_be32(&after_set, off)) << "word at " << off;
  }
  uint32_t set_time;
  std::memcpy(&set_time, reinterpret_cast<uint8_t *>(&after_set) + T::kSetTimeOff, 4);
  EXPECT_GE(set_time, before);
  EXPECT_LE(set_time, after);

  // Stored: the record as SET left it, with set_time in network order.
  uint32_t st = 1;
  // The status starts non-zero, so the zero checked next must come from the fetch.
  Bytes stored = raw_fetch(this->conf(), key_of<T>(3), &st);
  ASSERT_EQ(0u, st);
  // The entry words are already in network order after SET and are stored that way; set_time is
  // the one word whose stored bytes differ from the returned ones on a little-endian host.
  Bytes expect = bytes_of<T>(after_set);
  store_be32(expect.data(), T::kSetTimeOff, set_time);
  EXPECT_EQ(expect, stored);

  // GET with only the key returns the same bytes.
  auto got = key_only<T>(3);
  EXPECT_EQ(0, this->call(CERT_EN_GET_REQ, &got));
  EXPECT_EQ(bytes_of<T>(after_set), bytes_of<T>(got));
  EXPECT_TRUE(this->traced(vz::kLevelTrace, this->msg(" ")));
  EXPECT_TRUE(this->traced(vz::kLevelError, this->msg(" pss close")));
}

TYPED_TEST(NameTableTest, SetReplacesTheWholeRecord) {
  using T = TypeParam;
  this->set(3);
  auto other = entry<T>(3);
  // Keeps key 3 but takes the contents of entry 5, so a SET that merged fields or kept the old
  // value would show.
  T::fill(&other, 5);
  ASSERT_EQ(0, this->call(CERT_EN_SET_REQ, &other));
  auto got = key_only<T>(3);
  ASSERT_EQ(0, this->call(CERT_EN_GET_REQ, &got));
  EXPECT_EQ(bytes_of<T>(other), bytes_of<T>(got));
}

TYPED_TEST(NameTableTest, GetOfAnAbsentKeyIsNotFound) {
  using T = TypeParam;
  auto r = entry<T>(4);
  const auto given = r;
  EXPECT_EQ(static_cast<int32_t>(CERT_EN_PSS_ERR_NOT_FOUND), this->call(CERT_EN_GET_REQ, &r));
  EXPECT_TRUE(this->traced(vz::kLevelError, this->msg(": not found \n")));
  // Untouched but for the conversions: set_time swapped once.
  Bytes expect = bytes_of<T>(given);
  // The conversions are done before the lookup and are not undone when it fails. Remote store 4
  // comes back with the identifier bytes 00 00 00 04 and the timer bytes 00 00 00 1c.
  for (size_t off : T::kNetWords) vz::convert_word_at(expect.data(), off);
  vz::convert_word_at(expect.data(), T::kSetTimeOff);
  EXPECT_EQ(expect, bytes_of<T>(r));
}

TYPED_TEST(NameTableTest, DeleteRemovesAndAnAbsentKeyIsNoError) {
  using T = TypeParam;
  this->set(3);
  auto absent = key_only<T>(4);
  // Written as bytes 01 02 03 04, which a little-endian host reads as 0x04030201. One swap by the
  // call makes it read 0x01020304; no swap or two would leave the first value.
  store_be32(reinterpret_cast<uint8_t *>(&absent), T::kSetTimeOff, 0x01020304);
  EXPECT_EQ(0, this->call(CERT_EN_DELETE_REQ, &absent));
  // set_time comes back in reverse byte order on a little-endian host.
  uint32_t t;
  std::memcpy(&t, reinterpret_cast<uint8_t *>(&absent) + T::kSetTimeOff, 4);
  EXPECT_EQ(0x01020304u, t);

  auto r = key_only<T>(3);
  EXPECT_EQ(0, this->call(CERT_EN_DELETE_REQ, &r));
  uint32_t st = 0;
  raw_fetch(this->conf(), key_of<T>(3), &st);
  EXPECT_EQ(CERT_EN_PSS_ERR_NOT_FOUND, st);
}

TYPED_TEST(NameTableTest, GetnextWalksItsOwnKindInKeyOrder) {
  using T = TypeParam;
  int found = -1;
  store_other_kinds(this->conf(), T::kKind);
  EXPECT_EQ(static_cast<int32_t>(CERT_EN_NO_MORE_ENTRIES), this->next(-1, &found));

  // Stored in descending order, so that finding 3 before 7 proves key order and not order of
  // insertion.
  this->set(7);
  this->set(3);
  EXPECT_EQ(0, this->next(-1, &found));
  EXPECT_EQ(3, found);
  EXPECT_EQ(0, this->next(3, &found));
  EXPECT_EQ(7, found);
  EXPECT_EQ(0, this->next(5, &found)) << "from a key without an entry";
  EXPECT_EQ(7, found);
  EXPECT_EQ(static_cast<int32_t>(CERT_EN_NO_MORE_ENTRIES), this->next(7, &found));
  EXPECT_EQ(static_cast<int32_t>(CERT_EN_NO_MORE_ENTRIES), this->next(8, &found));

  // The entry found is returned whole.
  auto r = key_only<T>(3);
  ASSERT_EQ(0, this->call(CERT_EN_GETNEXT_REQ, &r));
  auto got = key_only<T>(7);
  ASSERT_EQ(0, this->call(CERT_EN_GET_REQ, &got));
  EXPECT_EQ(bytes_of<T>(got), bytes_of<T>(r));
}

TYPED_TEST(NameTableTest, GetnextStepErrors) {
  using T = TypeParam;
  store_other_kinds(this->conf(), T::kKind);
  // With the single entry 3 as the starting point, GETNEXT has to position on it and then skip
  // past it. The number given to plat_fault_inject selects which call fails: the first
  // pss2_move2location does the positioning, the second the skip.
  this->set(3);
  int found = -1;
  // A failed skip step ends the walk as if no key were left.
  plat_fault_inject("pss2_move2location", 2, PSS2_ERR_IO);
  EXPECT_EQ(static_cast<int32_t>(CERT_EN_NO_MORE_ENTRIES), this->next(3, &found));
  // A failed positioning or first step is reported.
  plat_fault_inject("pss2_move2location", 1, PSS2_ERR_IO);
  EXPECT_EQ(static_cast<int32_t>(PSS2_ERR_IO), this->next(3, &found));
  // The trace prints the status in decimal; 1078460418 is PSS2_ERR_IO.
  EXPECT_TRUE(
      this->traced(vz::kLevelError, this->msg(": cert_en_pss2_move2location error 1078460418 ")));
  plat_fault_inject("pss2_move2key", 1, PSS2_ERR_IO);
  EXPECT_EQ(static_cast<int32_t>(PSS2_ERR_IO), this->next(3, &found));
  EXPECT_TRUE(
      this->traced(vz::kLevelError, this->msg(": cert_en_pss2_move2key error 1078460418 ")));
}

TYPED_TEST(NameTableTest, FailedStoreReturnsItsStatusAndCloses) {
  using T = TypeParam;
  auto r = entry<T>(3);
  this->call(CERT_EN_GET_REQ, &r);  // creates the database
  plat_fault_clear();
  plat_fault_inject("pss2_store", 1, PSS2_ERR_IO);
  // Built again because the GET above converted the words in place, even though it found nothing.
  r = entry<T>(3);
  EXPECT_EQ(static_cast<int32_t>(PSS2_ERR_IO), this->call(CERT_EN_SET_REQ, &r));
  EXPECT_TRUE(this->traced(vz::kLevelError, this->msg(": SET_REQ:  pss store error 1078460418")));
  // Compared before raw_fetch adds an open and a close of its own; equal counts mean the error
  // path closed the database as well.
  EXPECT_EQ(plat_call_count("pss2_open"), plat_call_count("pss2_close"));
  uint32_t st = 0;
  raw_fetch(this->conf(), key_of<T>(3), &st);
  EXPECT_EQ(CERT_EN_PSS_ERR_NOT_FOUND, st);
}

TYPED_TEST(NameTableTest, FailedOpenLeavesTheRecordUntouched) {
  using T = TypeParam;
  // The parent directory does not exist, so even a SET, which would otherwise create the database,
  // fails at the open.
  const std::string missing = this->dir() + "/no-such-dir/conf.db";
  auto r = entry<T>(3);
  const auto given = r;
  const int32_t rc = T::config(missing.c_str(), CERT_EN_SET_REQ, &r);
  EXPECT_NE(0, rc);
  // Nothing is converted until the open has succeeded, so a caller can retry with the same record.
  EXPECT_EQ(bytes_of<T>(given), bytes_of<T>(r));
  // The open error must be the last message at this level: no close is traced for a database that
  // never opened.
  EXPECT_EQ(this->history(vz::kLevelError).back(),
            this->msg(": cert_en_conf_open error ") + std::to_string(rc));
}

TYPED_TEST(NameTableTest, NullRecordAndUnknownCodes) {
  using T = TypeParam;
  for (int op : {1, 2, 3, 4, 175, 9}) EXPECT_EQ(-1, T::config(this->conf(), op, nullptr));
  auto r = entry<T>(3);
  // A code the table does not know returns 0 and stores nothing, which the fetch below confirms.
  EXPECT_EQ(0, this->call(9, &r));
  uint32_t st = 0;
  raw_fetch(this->conf(), key_of<T>(3), &st);
  EXPECT_EQ(CERT_EN_PSS_ERR_NOT_FOUND, st);
}

TYPED_TEST(NameTableTest, StoredValuesAreCopiedNoFurtherThanTheirLength) {
  using T = TypeParam;
  // Ten bytes end well inside each record, so what follows them shows how the rest of the caller's
  // record is treated.
  const Bytes shorter(10, 0x41);
  raw_store(this->conf(), key_of<T>(3), shorter);
  raw_store(this->conf(), key_of<T>(4), Bytes(sizeof(typename T::Record) + 100, 0x42));
  auto r = entry<T>(3);
  ASSERT_EQ(0, this->call(CERT_EN_GET_REQ, &r));
  // The rest is expected to be zero and not the contents of entry 3 that the caller passed in: GET
  // clears the record before it copies a short value.
  Bytes expect(sizeof r, 0);
  std::memcpy(expect.data(), shorter.data(), shorter.size());
  EXPECT_EQ(expect, bytes_of<T>(r));
  r = entry<T>(4);
  ASSERT_EQ(0, this->call(CERT_EN_GET_REQ, &r));
  // The copy of the longer value stops at the size of the record but does fill its last byte. With
  // equal bytes throughout, the swap of set_time changes nothing here.
  EXPECT_EQ(0x42, reinterpret_cast<uint8_t *>(&r)[sizeof r - 1]);
}

// A damaged entry whose record names another key would send GETNEXT back
// to a key it passed and round again for ever; GETNEXT passes over it.
TYPED_TEST(NameTableTest, GetnextPassesOverARecordThatNamesAnotherKey) {
  using T = TypeParam;
  this->set(2);
  this->set(5);
  // Key 3 holds a record that names entry 1. Were it returned from 2 in a named table, the next
  // step would start at "m1", find 2 again and never reach 5.
  raw_store(this->conf(), key_of<T>(3), bytes_of<T>(entry<T>(1)));
  std::vector<int> walked;
  int n = -1;
  // The limit of ten steps turns an endless walk into a failed comparison. Passing n both by value
  // and as the result is fine, since next() has its own copy of the starting key.
  for (int steps = 0; steps < 10 && this->next(n, &n) == 0; ++steps) walked.push_back(n);
  EXPECT_EQ((std::vector<int>{2, 5}), walked);
}

// --- The named tables: names that do not fit their field. ----------------

template <typename T>
class NamedTableTest : public NameTableTest<T> {};
using NamedTables = ::testing::Types<FilterMaps, IssuerMaps>;
TYPED_TEST_SUITE(NamedTableTest, NamedTables);

TYPED_TEST(NamedTableTest, UnterminatedNameIsRefusedBeforeAnythingIsWritten) {
  using T = TypeParam;
  auto r = entry<T>(3);
  // Fills all 64 bytes of the name, leaving no room for a terminator.
  std::memset(reinterpret_cast<char *>(&r) + T::kNameOff, 'x', CERT_EN_NAME_SIZE);
  const auto given = r;
  // Code 9 is refused here although it returns 0 with a proper name, so the name is checked before
  // the operation is looked at.
  for (int op : {1, 2, 3, 4, 175, 9}) {
    EXPECT_EQ(static_cast<int32_t>(CERT_EN_LABEL_TOO_LONG), this->call(op, &r)) << op;
    EXPECT_EQ(bytes_of<T>(given), bytes_of<T>(r));
  }
  EXPECT_FALSE(vz::test::file_exists(this->conf())) << "nothing opened or created";
}

TYPED_TEST(NamedTableTest, NameOfSixtyThreeCharactersFits) {
  using T = TypeParam;
  auto r = entry<T>(3);
  char *name = reinterpret_cast<char *>(&r) + T::kNameOff;
  // The longest name that fits: 63 characters and the terminator in a field of 64.
  std::memset(name, 'y', CERT_EN_NAME_SIZE - 1);
  name[CERT_EN_NAME_SIZE - 1] = '\0';
  ASSERT_EQ(0, this->call(CERT_EN_SET_REQ, &r));
  // Starts from the empty name, so the long name has to come out of the stored entry and not out
  // of the caller's record.
  auto got = key_only<T>(-1);
  ASSERT_EQ(0, this->call(CERT_EN_GETNEXT_REQ, &got));
  EXPECT_EQ(std::string(CERT_EN_NAME_SIZE - 1, 'y'),
            std::string(reinterpret_cast<char *>(&got) + T::kNameOff));
}

// --- What is particular to one table. -------------------------------------

using FilterMapTest = NameTableTest<FilterMaps>;
using IssuerMapTest = NameTableTest<IssuerMaps>;
using RemoteStoreTest = NameTableTest<RemoteStores>;

TEST_F(FilterMapTest, TracesShowTheMapAndItsStrings) {
  set(3);
  auto r = key_only<FilterMaps>(3);
  ASSERT_EQ(0, call(CERT_EN_GET_REQ, &r));
  r = key_only<FilterMaps>(-1);
  ASSERT_EQ(0, call(CERT_EN_GETNEXT_REQ, &r));
  // The record still holds "m3" from the GETNEXT, so this deletes the entry just found.
  ASSERT_EQ(0, call(CERT_EN_DELETE_REQ, &r));
  const std::string strings =
      "cert_en_filter_map_config: map name: m3, subject-name: CN=subject-3, altnam-email: "
      "user3@example.org, altname-upn: upn-3";
  const auto trace = history(vz::kLevelTrace);
  // GETNEXT reports the entry it found in a line of its own, which is why three successful calls
  // before the DELETE give this line twice.
  EXPECT_EQ(2, std::count(trace.begin(), trace.end(), strings)) << "SET and GET";
  EXPECT_TRUE(traced(vz::kLevelTrace, "cert_en_filter_map_config: SET done"));
  EXPECT_TRUE(traced(vz::kLevelTrace, "cert_en_filter_map_config: GET Req "));
  EXPECT_TRUE(traced(vz::kLevelTrace, "cert_en_filter_map_config: GETNEXT request"));
  EXPECT_TRUE(traced(vz::kLevelTrace, "cert_en_filter_map_config: Got next entry: map name m3 "));
  EXPECT_TRUE(
      traced(vz::kLevelTrace, "cert_en_filter_map_config: DELETE request for map name : m3 "));
}

TEST_F(FilterMapTest, UnterminatedMatchStringIsTracedWithinItsField) {
  auto r = entry<FilterMaps>(3);
  // Unlike the name, a match string without a terminator is accepted. The trace has to stop after
  // the 64 bytes of the field.
  std::memset(r.altname_upn, 'z', sizeof r.altname_upn);
  ASSERT_EQ(0, call(CERT_EN_SET_REQ, &r));
  EXPECT_TRUE(traced(vz::kLevelTrace,
                     "cert_en_filter_map_config: map name: m3, subject-name: CN=subject-3, "
                     "altnam-email: user3@example.org, altname-upn: " +
                         std::string(64, 'z')));
}

TEST_F(IssuerMapTest, IssParamIsStoredAndReturnedInNetworkOrder) {
  const Bytes net5 = {0, 0, 0, 5};
  auto r = entry<IssuerMaps>(3);
  r.iss_param = 5;
  ASSERT_EQ(0, call(CERT_EN_SET_REQ, &r));
  EXPECT_EQ(net5, word_bytes(&r.iss_param));
  uint32_t st = 1;
  const Bytes stored = raw_fetch(conf(), key_of<IssuerMaps>(3), &st);
  ASSERT_EQ(0u, st);
  // iss_param is the first word of the record, so it is the first four bytes of the stored value.
  EXPECT_EQ(net5, Bytes(stored.begin(), stored.begin() + 4));
  EXPECT_TRUE(traced(vz::kLevelTrace,
                     "cert_en_ssh_auth_config: issuer name: m3, map1: first-3, map2: second-3"));

  auto absent = key_only<IssuerMaps>(4);
  absent.iss_param = 5;
  EXPECT_EQ(0, call(CERT_EN_DELETE_REQ, &absent));
  // DELETE converts the word in the caller's record even when there is no entry to delete.
  EXPECT_EQ(vz::to_net(5), absent.iss_param);
  EXPECT_TRUE(
      traced(vz::kLevelTrace, "cert_en_ssh_auth_config: DELETE request for issuer name :m4 "));
}

TEST_F(IssuerMapTest, GetnextSkipsFilterMaps) {
  // A filter map has kind 9 and an issuer map kind 16, so the filter map sorts first in the shared
  // database.
  auto map = entry<FilterMaps>(1);
  ASSERT_EQ(0, cert_en_filter_map_config(conf(), CERT_EN_SET_REQ, &map));
  int found = -1;
  EXPECT_EQ(static_cast<int32_t>(CERT_EN_NO_MORE_ENTRIES), next(-1, &found));
  set(2);
  EXPECT_EQ(0, next(-1, &found));
  EXPECT_EQ(2, found);
  EXPECT_TRUE(traced(vz::kLevelTrace, "cert_en_ssh_auth_config: Got next entry: Issuer name m2 "));
  // The reverse direction: after "m1" the next key in the database is the issuer map "m2", and the
  // filter map walk must end there instead of returning it. The record can be passed in again as
  // it is because a name needs no conversion.
  auto from_maps = key_only<FilterMaps>(-1);
  EXPECT_EQ(0, cert_en_filter_map_config(conf(), CERT_EN_GETNEXT_REQ, &from_maps));
  EXPECT_STREQ("m1", from_maps.map_name);
  EXPECT_EQ(static_cast<int32_t>(CERT_EN_NO_MORE_ENTRIES),
            cert_en_filter_map_config(conf(), CERT_EN_GETNEXT_REQ, &from_maps));
}

TEST_F(RemoteStoreTest, CrlTimerIsTracedInHoursAndReturnedInNetworkOrder) {
  const Bytes net24 = {0, 0, 0, 0x18};
  auto r = key_only<RemoteStores>(1);
  r.crl_timer = 24;
  ASSERT_EQ(0, call(CERT_EN_SET_REQ, &r));
  EXPECT_EQ(net24, word_bytes(&r.crl_timer));
  // The trace shows the value in host order although the record comes back in network order; 24
  // printed from swapped bytes would be 402653184.
  EXPECT_TRUE(traced(vz::kLevelTrace,
                     "cert_en_remote_certstore_config: SET request for crl timer :24 hours"));
  EXPECT_TRUE(
      traced(vz::kLevelTrace, "cert_en_remote_certstore_config: SET done, crl timer 24 hours"));

  auto got = key_only<RemoteStores>(1);
  ASSERT_EQ(0, call(CERT_EN_GET_REQ, &got));
  EXPECT_EQ(net24, word_bytes(&got.crl_timer));
  EXPECT_TRUE(
      traced(vz::kLevelTrace, "cert_en_remote_certstore_config: crl timer value: 24 hours"));
  // Identifier 0 serves as the start of the walk, and entry 1 is the first one after it.
  got = key_only<RemoteStores>(0);
  ASSERT_EQ(0, call(CERT_EN_GETNEXT_REQ, &got));
  EXPECT_TRUE(
      traced(vz::kLevelTrace,
             "cert_en_remote_certstore_config:  Got next entry, crl timer value: 24 hours"));
  got = key_only<RemoteStores>(1);
  // Differs from the stored 24, so the trace shows that DELETE reports the timer the caller
  // passed, not the one in the database.
  got.crl_timer = 12;
  ASSERT_EQ(0, call(CERT_EN_DELETE_REQ, &got));
  EXPECT_TRUE(traced(vz::kLevelTrace,
                     "cert_en_remote_certstore_config: DELETE request for crl timer :12 hours"));
}

TEST_F(RemoteStoreTest, LabelOrderCodeIsNothingSpecial) {
  auto r = entry<RemoteStores>(3);
  // Not the same in both byte orders, so the swap is visible: a little-endian host gets 0x44332211
  // back.
  r.set_time = 0x11223344;
  const auto given = r;
  // This table has no walk in label order. The code is handled like an unknown one: the words are
  // converted, the database is opened and closed, 0 is returned and nothing is stored.
  EXPECT_EQ(0, call(CERT_EN_SNMP_GETNEXT_REQ, &r));
  EXPECT_EQ(vz::to_net(given.remote_id), r.remote_id);
  EXPECT_EQ(vz::to_net(static_cast<uint32_t>(given.crl_timer)), static_cast<uint32_t>(r.crl_timer));
  EXPECT_EQ(vz::to_host(given.set_time), r.set_time);
  EXPECT_TRUE(traced(vz::kLevelError, "cert_en_remote_certstore_config pss close"));
  uint32_t st = 0;
  raw_fetch(conf(), key_of<RemoteStores>(3), &st);
  EXPECT_EQ(CERT_EN_PSS_ERR_NOT_FOUND, st);
}

}  // namespace
