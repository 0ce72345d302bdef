// label_tables_test.cc: what the trustpoint and RSA key-pair tables share,
// tested once through both tables: index choice and reuse, rename in place,
// the limits, GET/GETNEXT, the count, byte order on return, what remains
// after a store fails part-way, over-long labels, null records and unknown
// operation codes. Every body runs where /oxal and /mnt/pss are private
// temporary directories, since the tables look for files there.
#include "support/label_tables.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <type_traits>
#include <vector>

#include "format/store_format.h"
#include "frame/byte_order.h"
#include "frame/label_index.h"
#include "frame/pss.h"
#include "support/test_env.h"
#include "tables/label_lookups.h"
#include "vererarevoziz.h"
#include "vzplat/faults.h"
#include "vzplat/pss2.h"
#include "vzplat/settings.h"

namespace {

// The fault tests inject this status and expect it back unchanged. The expected traces spell it in
// decimal, as 1078460418, so those strings depend on the value of PSS2_ERR_IO.
constexpr uint32_t kIoError = PSS2_ERR_IO;

using vz::test::KeyPairs;
using vz::test::make;
using vz::test::Trustpoints;

// T supplies what differs between the two tables: label prefix, limit, status codes, trace name,
// count slot and entry point. The base class depends on T, so its names are not found unqualified:
// the using declarations bring in call and conf here, and the test bodies go through this->.
template <class T>
class LabelTablesTest : public vz::test::LabelTableTest<T> {
 protected:
  using Record = typename T::Record;
  using vz::test::LabelTableTest<T>::call;
  using vz::test::LabelTableTest<T>::conf;

  // The two tables get different prefixes, so "a" becomes "tp-a" or "key-a", and an entry returned
  // from the wrong table shows up in a label comparison.
  static std::string name(const std::string &s) { return T::kPrefix + s; }

  // The record is a temporary, so whatever the call writes back is dropped; tests that look at the
  // returned record use call directly. The cast lets the signed result compare with the unsigned
  // status constants.
  uint32_t status(int op, uint32_t index, const std::string &label) {
    Record r = make<Record>(index, label);
    return static_cast<uint32_t>(call(op, r));
  }
  // SETs label (at index, 0: by label) and returns the index it took.
  uint32_t set(const std::string &label, uint32_t index = 0) {
    // The call writes the chosen index back into the record, which is how a SET by label (index 0)
    // reports where the entry went.
    Record r = make<Record>(index, label);
    EXPECT_EQ(0, call(CERT_EN_SET_REQ, r)) << label;
    return r.index;
  }
  // The host-order index of label, or 0 when it does not resolve.
  uint32_t index_of(const std::string &label) {
    // This asks the label map itself and not GET, so a test can tell a record that is still stored
    // from a label that still resolves. Index 0 is free to mean "not found" because entries start
    // at 1.
    cert_en_pss_hdl_t db = nullptr;
    // EXPECT and not ASSERT, since ASSERT returns without a value and does not compile in a
    // function that returns one.
    EXPECT_EQ(0u, cert_en_conf_open(conf(), &db));
    uint32_t index = 0;
    const uint32_t st = T::find(db, label.c_str(), &index);
    cert_en_conf_close(db);
    // A status other than success or not-found fails the test here; otherwise an I/O error would
    // pass as a label that is merely absent.
    EXPECT_TRUE(st == 0 || st == T::kNotFound) << std::hex << st;
    return st == 0 ? vz::to_host(index) : 0;
  }
  // The stored label at index, or "<none>".
  std::string label_at(uint32_t index) {
    Record r = make<Record>(index, "");
    return call(CERT_EN_GET_REQ, r) == 0 ? std::string(r.label) : "<none>";
  }
  // Overwrites the table's count in the global record.
  void force_count(uint32_t n) {
    // One 8-byte global record holds both tables' counts as big-endian words, slot 0 in bytes 0 to
    // 3 and slot 1 in bytes 4 to 7. The record is read, changed in one slot and written back, so
    // the other table's count survives.
    cert_en_pss_hdl_t db = nullptr;
    ASSERT_EQ(0u, cert_en_conf_open(conf(), &db));
    vz::LabelKey key;
    key.set_global();
    uint32_t st = 0;
    uint8_t value[8] = {};
    vz::copy_stored_value(value, sizeof value, vz::pss_fetch(db, key.desc(), &st));
    vz::store_be32(value, T::kCountSlot * 4, n);
    cert_en_pss_desc_t desc{value, sizeof value};
    EXPECT_EQ(0u, vz::pss_store(db, key.desc(), &desc));
    cert_en_conf_close(db);
  }
  // Records at 1, 2 and 4 (labels a, b, d).
  void records_at_1_2_4() {
    // Four SETs by label take 1, 2, 3 and 4 in turn, and deleting the third leaves the gap at 3
    // that the index search must find.
    for (const char *l : {"a", "b", "c", "d"}) set(name(l));
    ASSERT_EQ(0u, status(CERT_EN_DELETE_REQ, 0, name("c")));
  }
};

using Tables = ::testing::Types<Trustpoints, KeyPairs>;
// GoogleTest calls GetName for each type to build the suite name; without it the two
// instantiations would be told apart only by the numbers 0 and 1.
class TableNames {
 public:
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, Trustpoints> ? "Trustpoints" : "KeyPairs";
  }
};
TYPED_TEST_SUITE(LabelTablesTest, Tables, TableNames);

// With 1, 2 and 4 taken, the next new label must fill the gap at 3 and the one after it goes to 5.
// An index taken as count plus one would give 4 here and overwrite "d".
TYPED_TEST(LabelTablesTest, NewLabelsTakeTheLowestFreeIndex) {
  this->in_store([&] {
    this->records_at_1_2_4();
    EXPECT_EQ(3u, this->count());
    EXPECT_EQ(3u, this->set(this->name("e")));
    EXPECT_EQ(5u, this->set(this->name("f")));
    EXPECT_EQ(5u, this->count());
    // The slots are 0 and 1, so 1 - kCountSlot is the other table's slot.
    EXPECT_EQ(0u, this->count(1 - TypeParam::kCountSlot)) << "the other table's count";
    EXPECT_EQ(3u, this->index_of(this->name("e")));
  });
}

// An entry can be reached by its index or its label, and either way a SET must change it where it
// is: same index, same count, no second record.
TYPED_TEST(LabelTablesTest, SetOfAnExistingLabelUpdatesAndRenamesInPlace) {
  this->in_store([&] {
    EXPECT_EQ(3u, this->set(this->name("alpha"), 3));
    EXPECT_EQ(3u, this->set(this->name("alpha"))) << "index 0 finds the label's entry";
    EXPECT_EQ(1u, this->count());

    // Index 3 is named with a label not yet in use, which makes this a rename. The map entry of
    // the old label has to go too, or "alpha" would still lead to index 3 and to a record now
    // called "beta".
    EXPECT_EQ(3u, this->set(this->name("beta"), 3));
    EXPECT_EQ(this->name("beta"), this->label_at(3));
    EXPECT_EQ(0u, this->index_of(this->name("alpha")));
    EXPECT_EQ(3u, this->index_of(this->name("beta")));
    EXPECT_EQ(1u, this->count());
  });
}

// Two separate checks can refuse a new label, the stored count and the search for a free index.
// The first half meets the count at its limit; the second lowers the count so that the search has
// to refuse.
TYPED_TEST(LabelTablesTest, FullTableRefusesANewLabelAndWritesNothing) {
  this->in_store([&] {
    const uint32_t max = TypeParam::kMax;
    for (uint32_t i = 1; i <= max; ++i) this->set(this->name(std::to_string(i)));
    EXPECT_EQ(TypeParam::kMaxReached, this->status(CERT_EN_SET_REQ, 0, this->name("new")));
    EXPECT_EQ(0u, this->index_of(this->name("new")));
    EXPECT_EQ(max, this->count());
    // Label "2" was the second one set and so sits at index 2. The limit applies to new entries
    // only, so this update passes although the table is full.
    EXPECT_EQ(2u, this->set(this->name("2"))) << "an existing entry can still be updated";

    // Every index holds a record although the count says otherwise: the
    // search for a free index finds none.
    this->force_count(max - 1);
    EXPECT_EQ(TypeParam::kMaxReached, this->status(CERT_EN_SET_REQ, 0, this->name("new")));
    EXPECT_EQ(0u, this->index_of(this->name("new")));
    // The refused SET must leave even a wrong count as it found it.
    EXPECT_EQ(max - 1, this->count());
  });
}

TYPED_TEST(LabelTablesTest, NamedIndexMustBeInRangeAndNotTakenByTheLabel) {
  this->in_store([&] {
    // kMax + 1 is the first index out of range and 4294967295 the largest the field can hold; kMax
    // itself is accepted below.
    for (uint32_t index : {TypeParam::kMax + 1, 4294967295u}) {
      EXPECT_EQ(TypeParam::kIndexInvalid, this->status(CERT_EN_SET_REQ, index, this->name("x")))
          << index;
    }
    EXPECT_EQ(0u, this->count());
    EXPECT_EQ(TypeParam::kMax, this->set(this->name("last"), TypeParam::kMax));

    // Only kMax is taken at this point, so "dup" gets index 1. Naming index 2 for it would give
    // one label two entries. With kMax + 1 both errors apply, and the duplicate status must win.
    this->set(this->name("dup"));
    for (uint32_t index : {2u, TypeParam::kMax + 1}) {
      EXPECT_EQ(TypeParam::kDuplicate, this->status(CERT_EN_SET_REQ, index, this->name("dup")))
          << "the duplicate label is reported first, index " << index;
    }
    EXPECT_EQ(2u, this->count());
  });
}

// SET replaces the caller's set_time with the current time and hands index and time back in host
// order; GET must then return exactly the same bytes, whether asked by index or by label.
TYPED_TEST(LabelTablesTest, GetReturnsTheStoredEntryInHostOrder) {
  this->in_store([&] {
    using Record = typename TestFixture::Record;
    // Taken before the SET as the lower bound. The time the caller passes, 0x01020304, lies far
    // below it, so the check fails if the caller's value were kept or the bytes came back swapped.
    const uint32_t before = static_cast<uint32_t>(std::time(nullptr));
    Record r = make<Record>(0, this->name("alpha"));
    r.set_time = 0x01020304;
    ASSERT_EQ(0, this->call(CERT_EN_SET_REQ, r));
    EXPECT_EQ(1u, uint32_t{r.index});
    EXPECT_GE(uint32_t{r.set_time}, before) << "SET returns the stored time in host order";
    EXPECT_LE(uint32_t{r.set_time}, static_cast<uint32_t>(std::time(nullptr)));

    // The index decides when it is not 0: the label "other" names no entry, yet GET finds "alpha"
    // at 1 and overwrites the label in the request.
    Record by_index = make<Record>(1, this->name("other"));
    ASSERT_EQ(0, this->call(CERT_EN_GET_REQ, by_index));
    EXPECT_EQ(0, std::memcmp(&r, &by_index, sizeof r)) << "label, index and time as stored";

    Record by_label = make<Record>(0, this->name("alpha"));
    ASSERT_EQ(0, this->call(CERT_EN_GET_REQ, by_label));
    EXPECT_EQ(0, std::memcmp(&r, &by_label, sizeof r));

    EXPECT_EQ(TypeParam::kNotFound, this->status(CERT_EN_GET_REQ, 0, this->name("nobody")));
    // Nothing is stored at 7, and the existing label must not serve as a fallback.
    EXPECT_EQ(TypeParam::kNotFound, this->status(CERT_EN_GET_REQ, 7, this->name("alpha")));
  });
}

TYPED_TEST(LabelTablesTest, GetnextWalksOnlyThisTablesRecordsInIndexOrder) {
  this->in_store([&] {
    using Record = typename TestFixture::Record;
    EXPECT_EQ(TypeParam::kNoMore, this->status(CERT_EN_GETNEXT_REQ, 0, ""));
    // Both tables hold records at 1, 2 and 4, and a later key kind exists.
    for (const char *l : {"a", "b", "c", "d"}) {
      // The literal prefixes fill both tables in whichever instantiation is running, so the
      // records of the two tables share one database and the same indexes.
      cert_en_trustpoint_conf_t t = make<cert_en_trustpoint_conf_t>(0, std::string("tp-") + l);
      cert_en_rsa_keygen_conf_t k = make<cert_en_rsa_keygen_conf_t>(0, std::string("key-") + l);
      ASSERT_EQ(0, cert_en_trustpoint_config(this->conf(), CERT_EN_SET_REQ, &t));
      ASSERT_EQ(0, cert_en_rsa_keygen_config(this->conf(), CERT_EN_SET_REQ, &k));
    }
    cert_en_trustpoint_conf_t t = make<cert_en_trustpoint_conf_t>(3, "");
    cert_en_rsa_keygen_conf_t k = make<cert_en_rsa_keygen_conf_t>(3, "");
    ASSERT_EQ(0, cert_en_trustpoint_config(this->conf(), CERT_EN_DELETE_REQ, &t));
    ASSERT_EQ(0, cert_en_rsa_keygen_config(this->conf(), CERT_EN_DELETE_REQ, &k));
    uint32_t type = 5;
    ASSERT_EQ(0, cert_en_certstore_config(this->conf(), CERT_EN_SET_REQ, &type));

    struct Step {
      uint32_t from;
      uint32_t next;  // 0: end of table
      const char *label;
    };
    // GETNEXT returns the first record above the given index, and that index need not exist: from
    // the deleted 3 the answer is 4, just as from 2. From 4 and from kMax nothing is left in this
    // table, although records of other kinds remain in the database.
    for (const Step &s : std::vector<Step>{{0, 1, "a"},
                                           {1, 2, "b"},
                                           {2, 4, "d"},
                                           {3, 4, "d"},
                                           {4, 0, ""},
                                           {TypeParam::kMax, 0, ""}}) {
      // The label matches no entry, which shows that the walk starts from the index alone.
      Record r = make<Record>(s.from, "ignored");
      const int32_t st = this->call(CERT_EN_GETNEXT_REQ, r);
      if (s.next == 0) {
        EXPECT_EQ(TypeParam::kNoMore, static_cast<uint32_t>(st)) << "from " << s.from;
      } else {
        ASSERT_EQ(0, st) << "from " << s.from;
        EXPECT_EQ(s.next, uint32_t{r.index}) << "from " << s.from;
        EXPECT_EQ(this->name(s.label), r.label) << "from " << s.from;
      }
    }
  });
}

TYPED_TEST(LabelTablesTest, GetnextReportsAFailedStep) {
  this->in_store([&] {
    this->set(this->name("a"));
    // From record 1 the walk steps onto the table's map entry, then fails.
    ASSERT_EQ(0, plat_fault_inject("pss2_move2location", 2, kIoError));
    // The error must come back as it is. Reported as the end of the table, it would make a walk
    // cut short look complete.
    EXPECT_EQ(kIoError, this->status(CERT_EN_GETNEXT_REQ, 1, ""));
    plat_fault_clear();
    // kCountSlot is 1 for trustpoints and 0 for key pairs, so the tests also use it as a flag to
    // pick the table's word in a trace or its key kind.
    EXPECT_TRUE(this->traced(
        102, std::string(TypeParam::kFn) + ": cert_en_pss2_move2location error 1078460418 for " +
                 (TypeParam::kCountSlot ? "trustpoint" : "rsakey") + " index:1"));
  });
}

// A damaged key that carries an index but sorts after the records (a label
// map key with an index word) would hand the walk an index it has passed,
// and the walk would come back to it for ever: GETNEXT passes over it.
TYPED_TEST(LabelTablesTest, GetnextPassesOverKeysOfAnIndexItHasPassed) {
  this->in_store([&] {
    using Record = typename TestFixture::Record;
    this->set(this->name("a"));
    this->set(this->name("b"));
    const uint32_t kind = TypeParam::kCountSlot ? vz::kKindTrustpoint : vz::kKindRsaKey;
    {
      cert_en_pss_hdl_t db = nullptr;
      ASSERT_EQ(0u, cert_en_conf_open(this->conf(), &db));
      // The key is put together word by word because it mixes what a normal key keeps apart: the
      // label-map subkind together with an index. Its index 1 has already been passed once the
      // walk stands at 2.
      uint8_t key[vz::kLabelKeySize] = {};
      vz::store_be32(key, 0, kind);
      vz::store_be32(key, vz::kKeySubkindOff, vz::kSubkindLabelMap);
      vz::store_be32(key, vz::kKeyIndexOff, 1);
      Record value = make<Record>(1, "x");
      cert_en_pss_desc_t k{key, sizeof key}, v{&value, sizeof value};
      EXPECT_EQ(0u, vz::pss_store(db, &k, &v));
      cert_en_conf_close(db);
    }
    std::vector<uint32_t> walked;
    Record r = make<Record>(0, "");
    // The same record is passed back in, so each step starts from the index the last one returned.
    // The limit of 10 steps ends the loop should the walk return to 1 again and again.
    for (int steps = 0; steps < 10 && this->call(CERT_EN_GETNEXT_REQ, r) == 0; ++steps) {
      walked.push_back(r.index);
    }
    EXPECT_EQ((std::vector<uint32_t>{1, 2}), walked);
  });
}

TYPED_TEST(LabelTablesTest, DamagedStoredRecordsAreReadWithinTheirBounds) {
  this->in_store([&] {
    using Record = typename TestFixture::Record;
    this->count();  // creates the database
    const uint32_t kind = TypeParam::kCountSlot ? vz::kKindTrustpoint : vz::kKindRsaKey;
    // Index 5: a value of 6 bytes holding another index. Index 6: a whole
    // record whose label has no terminator.
    std::string shorter("\0\0\0\2ab", 6);
    // The index is stored in network order, and filling the whole label field leaves no room for a
    // terminator.
    Record full{};
    full.index = vz::to_net(6);
    std::memset(full.label, 'z', sizeof full.label);
    {
      cert_en_pss_hdl_t db = nullptr;
      ASSERT_EQ(0u, cert_en_conf_open(this->conf(), &db));
      vz::LabelKey key;
      key.set_record(kind, vz::to_net(5));
      // The value stops inside the label field: four bytes holding index 2 in network order, then
      // "ab" without a terminator. A reader that took a whole record from it would run past the
      // stored bytes.
      cert_en_pss_desc_t v5{shorter.data(), static_cast<uint32_t>(shorter.size())};
      EXPECT_EQ(0u, vz::pss_store(db, key.desc(), &v5));
      key.set_record(kind, vz::to_net(6));
      cert_en_pss_desc_t v6{&full, sizeof full};
      EXPECT_EQ(0u, vz::pss_store(db, key.desc(), &v6));
      cert_en_conf_close(db);
    }
    // The records were stored without going through SET, so nothing counted them. With the count
    // at 2, the two DELETEs below bring it to 0.
    this->force_count(2);

    Record r = make<Record>(4, "");
    ASSERT_EQ(0, this->call(CERT_EN_GETNEXT_REQ, r));
    // The stored value says 2. If that were returned, the next GETNEXT would start from 2 and find
    // the record at 5 again.
    EXPECT_EQ(5u, uint32_t{r.index}) << "the key's index, so the walk moves on";
    EXPECT_STREQ("ab", r.label);
    ASSERT_EQ(0, this->call(CERT_EN_GETNEXT_REQ, r));
    EXPECT_EQ(6u, uint32_t{r.index});
    // The trace shows 64 characters of the unterminated label and then goes on with its own text,
    // so the read stopped at the field's limit.
    EXPECT_TRUE(
        this->traced(103, std::string(TypeParam::kFn) + ": Got next entry " + std::string(64, 'z') +
                              (TypeParam::kCountSlot ? " trustpoint" : " rsakey") + " index:6"));

    // Neither record has a map entry, and DELETE by index must still remove it.
    EXPECT_EQ(0u, this->status(CERT_EN_DELETE_REQ, 6, ""));
    EXPECT_EQ(0u, this->status(CERT_EN_DELETE_REQ, 5, ""));
    EXPECT_EQ(0u, this->count());
  });
}

// An operation's writes are one commit: a failed store or delete at any
// step leaves the table as it was, and the operation can be run again.
TYPED_TEST(LabelTablesTest, FailedWriteAtAnyStepLeavesTheTableAsItWas) {
  this->in_store([&] {
    using Record = typename TestFixture::Record;
    // A new entry's writes: record, map entry, count.
    for (unsigned nth_store : {1u, 2u, 3u}) {
      SCOPED_TRACE(nth_store);
      const std::string label = this->name("n" + std::to_string(nth_store));
      ASSERT_EQ(0u, this->count()) << "each case starts from an empty table";
      ASSERT_EQ(0, plat_fault_inject("pss2_store", nth_store, kIoError));
      Record r = make<Record>(0, label);
      EXPECT_EQ(static_cast<int32_t>(kIoError), this->call(CERT_EN_SET_REQ, r));
      EXPECT_EQ(1u, uint32_t{r.index}) << "host order after a failure";
      plat_fault_clear();
      EXPECT_EQ("<none>", this->label_at(1));
      EXPECT_EQ(0u, this->index_of(label));
      EXPECT_EQ(0u, this->count()) << "the old count stays";
    }

    // An update whose record store fails keeps the old entry and its map.
    this->set(this->name("old"));
    ASSERT_EQ(0, plat_fault_inject("pss2_store", 1, kIoError));
    EXPECT_EQ(kIoError, this->status(CERT_EN_SET_REQ, 1, this->name("new")));
    plat_fault_clear();
    EXPECT_EQ(this->name("old"), this->label_at(1));
    EXPECT_EQ(1u, this->index_of(this->name("old")));
    EXPECT_EQ(0u, this->index_of(this->name("new")));
    EXPECT_EQ(1u, this->set(this->name("new"), 1)) << "the retry works";
    EXPECT_EQ(1u, this->index_of(this->name("new")));
    EXPECT_EQ(0u, this->index_of(this->name("old")));

    // A DELETE whose record delete fails keeps the entry and its map.
    this->set(this->name("gone"), 2);
    ASSERT_EQ(0, plat_fault_inject("pss2_delete", 2, kIoError));
    EXPECT_EQ(kIoError, this->status(CERT_EN_DELETE_REQ, 0, this->name("gone")));
    plat_fault_clear();
    EXPECT_EQ(this->name("gone"), this->label_at(2));
    EXPECT_EQ(2u, this->index_of(this->name("gone")));
    EXPECT_EQ(2u, this->count());
  });
}

TYPED_TEST(LabelTablesTest, FailedReadsBeforeTheWritesEndTheSetWithoutWriting) {
  this->in_store([&] {
    this->set(this->name("a"));
    // The lowest-free-index search: label lookup, probe 1 (taken), probe 2 fails.
    ASSERT_EQ(0, plat_fault_inject("pss2_move2key", 3, kIoError));
    EXPECT_EQ(kIoError, this->status(CERT_EN_SET_REQ, 0, this->name("b")));
    plat_fault_clear();
    EXPECT_EQ("<none>", this->label_at(2));
    EXPECT_EQ(0u, this->index_of(this->name("b")));

    // A named index whose label lookup fails.
    ASSERT_EQ(0, plat_fault_inject("pss2_move2key", 1, kIoError));
    // "a" is stored at 1, so with a working lookup this would be a duplicate. A failed lookup must
    // not be taken for "label is free", or a second entry would be written at 3.
    EXPECT_EQ(kIoError, this->status(CERT_EN_SET_REQ, 3, this->name("a")));
    plat_fault_clear();
    EXPECT_EQ("<none>", this->label_at(3));

    // The record at the index cannot be read (fetch 1 is the global record).
    ASSERT_EQ(0, plat_fault_inject("pss2_fetch", 2, kIoError));
    // An update has to read the record first, because the old label in it names the map entry to
    // remove. When that read fails, the SET must stop while "a" still resolves to 1.
    EXPECT_EQ(kIoError, this->status(CERT_EN_SET_REQ, 1, this->name("renamed")));
    plat_fault_clear();
    EXPECT_EQ(this->name("a"), this->label_at(1));
    EXPECT_EQ(1u, this->index_of(this->name("a")));
    EXPECT_EQ(1u, this->count());
  });
}

TYPED_TEST(LabelTablesTest, FailuresBeforeTheWorkLeaveTheRecordUntouched) {
  this->in_store([&] {
    using Record = typename TestFixture::Record;
    Record r = make<Record>(5, this->name("x"));
    r.set_time = 0x01020304;
    // SET and even an unhandled code change set_time, so an unchanged copy shows that the call
    // gave up before it began to convert the record.
    const Record orig = r;
    const std::string missing = this->dir() + "/no-such-dir/conf.db";
    // The entry point is called directly here in order to name a database whose directory does not
    // exist.
    EXPECT_NE(0, TypeParam::config(missing.c_str(), CERT_EN_GET_REQ, &r));
    EXPECT_EQ(0, std::memcmp(&orig, &r, sizeof r)) << "failed open";

    this->count();  // creates the database
    ASSERT_EQ(0, plat_fault_inject("pss2_fetch", 1, kIoError));
    EXPECT_EQ(static_cast<int32_t>(kIoError), this->call(CERT_EN_SET_REQ, r));
    plat_fault_clear();
    EXPECT_EQ(0, std::memcmp(&orig, &r, sizeof r)) << "failed global fetch";
    EXPECT_TRUE(this->traced(102, std::string(TypeParam::kFn) +
                                      ": fetching global conf pss2_fetch error 1078460418 for " +
                                      (TypeParam::kCountSlot ? "trustpoint " : "rsakey ") +
                                      this->name("x")));
  });
}

TYPED_TEST(LabelTablesTest, LabelWithoutTerminatorIsRefusedBeforeAnything) {
  this->in_store([&] {
    using Record = typename TestFixture::Record;
    // Code 9 is no operation and would otherwise return 0, so the label error for it shows that
    // the length is checked before the code is looked at.
    for (int op : {CERT_EN_GET_REQ, CERT_EN_GETNEXT_REQ, CERT_EN_SET_REQ, CERT_EN_DELETE_REQ, 9}) {
      Record r{};
      std::memset(r.label, 'x', sizeof r.label);
      const Record orig = r;
      EXPECT_EQ(static_cast<int32_t>(CERT_EN_LABEL_TOO_LONG), this->call(op, r)) << op;
      EXPECT_EQ(0, std::memcmp(&orig, &r, sizeof r)) << op;
    }
    EXPECT_FALSE(vz::test::file_exists(this->conf())) << "nothing opened or created";
    EXPECT_TRUE(this->traced(102, std::string(TypeParam::kFn) + ": label " + std::string(64, 'x') +
                                      " is longer than 64 characters"));

    // 64 characters is the longest label accepted, and it has to survive both the record and the
    // label map.
    const std::string longest(64, 'y');
    EXPECT_EQ(1u, this->set(longest));
    EXPECT_EQ(1u, this->index_of(longest));
  });
}

TYPED_TEST(LabelTablesTest, NullRecordAndUnhandledCodes) {
  this->in_store([&] {
    using Record = typename TestFixture::Record;
    for (int op : {CERT_EN_GET_REQ, CERT_EN_GETNEXT_REQ, CERT_EN_SET_REQ, CERT_EN_DELETE_REQ,
                   CERT_EN_SNMP_GETNEXT_REQ, 9}) {
      // Null is refused whatever the code, including 9, which succeeds when given a record.
      EXPECT_EQ(-1, TypeParam::config(this->conf(), op, nullptr)) << op;
    }
    EXPECT_FALSE(vz::test::file_exists(this->conf()));

    Record r = make<Record>(0, this->name("x"));
    r.set_time = 0x01020304;
    // An unhandled code reports success and touches no entry, but the record still passes through
    // the conversion to network order. On a little-endian host 0x01020304 comes back as
    // 0x04030201; converting it twice would give the original value.
    EXPECT_EQ(0, this->call(9, r));
    EXPECT_EQ(0u, uint32_t{r.index});
    EXPECT_EQ(vz::to_net(0x01020304u), uint32_t{r.set_time}) << "set_time converted once";
    EXPECT_EQ(0u, this->count());
    EXPECT_EQ(TypeParam::kNoMore, this->status(CERT_EN_GETNEXT_REQ, 0, ""));
  });
}

TYPED_TEST(LabelTablesTest, DeleteRemovesTheEntryAtItsIndexAndItsStoredLabel) {
  this->in_store([&] {
    EXPECT_EQ(TypeParam::kNotFound, this->status(CERT_EN_DELETE_REQ, 0, this->name("nobody")));
    this->set(this->name("a"));
    this->set(this->name("b"));
    // As with GET, a nonzero index is the only thing looked at: nothing is stored at 9, so "a"
    // stays although the request names it.
    EXPECT_EQ(TypeParam::kNotFound, this->status(CERT_EN_DELETE_REQ, 9, this->name("a")));
    EXPECT_EQ(2u, this->count());

    // The request pairs index 2 with the label of entry 1. The record at 2 is removed, and the map
    // entry to delete comes from the label stored there, "b". Using the request's label would
    // leave "b" pointing at nothing and make "a" impossible to find.
    EXPECT_EQ(0u, this->status(CERT_EN_DELETE_REQ, 2, this->name("a")));
    EXPECT_EQ("<none>", this->label_at(2));
    EXPECT_EQ(0u, this->index_of(this->name("b")));
    EXPECT_EQ(1u, this->index_of(this->name("a")));
    EXPECT_EQ(1u, this->count());
  });
}

TYPED_TEST(LabelTablesTest, CountNeverDropsBelowZero) {
  this->in_store([&] {
    // A count left behind its entries (a database damaged before writes
    // were one commit) stays at zero when an entry goes.
    this->set(this->name("a"));
    this->force_count(0);
    EXPECT_EQ(0u, this->status(CERT_EN_DELETE_REQ, 0, this->name("a")));
    EXPECT_EQ(0u, this->count());
  });
}

}  // namespace
