// label_walk_test.cc: the label-order walks of the SNMP agent, through the
// tables' operation 175 and through the next-label operations and fills.
//
// Entries are written with raw storage calls in the tables' stored layouts,
// so the walks are checked against the bytes the tables keep; the GET that
// a walk step ends with is the table's own.
#include "snmp/label_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "frame/byte_order.h"
#include "frame/pss.h"
#include "support/test_env.h"
#include "vererarevoziz.h"
#include "vzplat/faults.h"
#include "vzplat/pss2.h"
#include "vzplat/settings.h"
#include "vzplat/trace.h"

namespace {

using vz::store_be32;
using vz::test::DbTest;
using Bytes = std::vector<uint8_t>;

// ---- Raw entries in the stored layouts --------------------------------------

class RawDb {
 public:
  // Creates the database with the platform's own open, so the test does not
  // depend on how the library's open creates one, and writes its default.
  explicit RawDb(const char *uri) {
    uint32_t status = 0;
    pss2_hdl_t created = pss2_open(uri, PSS2_OPEN_CREATE, 0600, 0, 0, &status);
    EXPECT_NE(nullptr, created);
    if (created != nullptr) pss2_close(created);
    EXPECT_EQ(0u, cert_en_conf_open(uri, &db_));
    EXPECT_EQ(0u, cert_en_conf_default_check(db_));
  }
  ~RawDb() { cert_en_conf_close(db_); }
  void store(Bytes key, Bytes value) {
    cert_en_pss_desc_t k = {key.data(), static_cast<uint32_t>(key.size())};
    cert_en_pss_desc_t v = {value.data(), static_cast<uint32_t>(value.size())};
    ASSERT_EQ(0u, vz::pss_store(db_, &k, &v));
  }

 private:
  cert_en_pss_hdl_t db_ = nullptr;
};

Bytes label_record_key(uint32_t kind, uint32_t index) {
  Bytes key(77, 0);
  store_be32(key.data(), 0, kind);
  store_be32(key.data(), 8, index);
  return key;
}

Bytes label_map_key(uint32_t kind, const std::string &label) {
  Bytes key(77, 0);
  store_be32(key.data(), 0, kind);
  store_be32(key.data(), 4, 1);
  std::memcpy(key.data() + 12, label.data(), label.size());
  return key;
}

Bytes name_key(uint32_t kind, const std::string &name) {
  Bytes key(68, 0);
  store_be32(key.data(), 0, kind);
  std::memcpy(key.data() + 4, name.data(), name.size());
  return key;
}

// The value of a label map entry: the index, big-endian.
Bytes index_value(uint32_t index) {
  Bytes value(4);
  store_be32(value.data(), 0, index);
  return value;
}

template <typename Record>
Bytes bytes_of(const Record &r) {
  Bytes b(sizeof r);
  std::memcpy(b.data(), &r, sizeof r);
  return b;
}

// ---- The four tables as the tests see them ---------------------------------
// Each stores entry n under label, with a marker the tests read back.

struct Trustpoints {
  using Record = cert_en_trustpoint_conf_t;
  static constexpr size_t kKeySize = CERT_EN_LABEL_SIZE;
  static constexpr const char *kEntry = "cert_en_trustpoint_getnext_snmp: entering; label ";
  static constexpr uint32_t kEnd = CERT_EN_TRUSTPOINT_NO_MORE;
  static constexpr const char *kFill = "fill_cert_en_trustpoint_labels";
  static constexpr bool kTracesOpenFailure = true;
  static char *key(Record &r) { return r.label; }
  static uint8_t marker(const Record &r) { return r.tp_data[0]; }
  static int32_t config(const char *uri, int op, Record *r) {
    return cert_en_trustpoint_config(uri, op, r);
  }
  static uint32_t fill(const char *uri, int *count) {
    return fill_cert_en_trustpoint_labels(uri, count);
  }
  static void store(RawDb &db, uint32_t index, const std::string &label) {
    Record r{};
    store_be32(&r, 0, index);
    std::snprintf(r.label, sizeof r.label, "%s", label.c_str());
    r.tp_data[0] = static_cast<uint8_t>(index);
    db.store(label_record_key(3, index), bytes_of(r));
    db.store(label_map_key(3, label), index_value(index));
  }
};

struct KeyPairs {
  using Record = cert_en_rsa_keygen_conf_t;
  static constexpr size_t kKeySize = CERT_EN_LABEL_SIZE;
  static constexpr const char *kEntry = "cert_en_rsa_keygen_getnext_snmp: entering; label ";
  static constexpr uint32_t kEnd = CERT_EN_RSA_KEYGEN_NO_MORE;
  static constexpr const char *kFill = "fill_cert_en_rsa_keygen_labels";
  static constexpr bool kTracesOpenFailure = true;
  static char *key(Record &r) { return r.label; }
  static uint8_t marker(const Record &r) { return r.key_opts[0]; }
  static int32_t config(const char *uri, int op, Record *r) {
    return cert_en_rsa_keygen_config(uri, op, r);
  }
  static uint32_t fill(const char *uri, int *count) {
    return fill_cert_en_rsa_keygen_labels(uri, count);
  }
  static void store(RawDb &db, uint32_t index, const std::string &label) {
    Record r{};
    store_be32(&r, 0, index);
    std::snprintf(r.label, sizeof r.label, "%s", label.c_str());
    r.key_opts[0] = static_cast<uint8_t>(index);
    db.store(label_record_key(2, index), bytes_of(r));
    db.store(label_map_key(2, label), index_value(index));
  }
};

struct FilterMaps {
  using Record = cert_en_filter_map_conf_t;
  static constexpr size_t kKeySize = CERT_EN_NAME_SIZE;
  static constexpr const char *kEntry = "cert_en_map_name_getnext_snmp: entering; map_name ";
  static constexpr uint32_t kEnd = CERT_EN_NO_MORE_ENTRIES;
  static constexpr const char *kFill = "fill_cert_en_map_names";
  static constexpr bool kTracesOpenFailure = false;
  static char *key(Record &r) { return r.map_name; }
  static uint8_t marker(const Record &r) { return static_cast<uint8_t>(r.subject_name[0]); }
  static int32_t config(const char *uri, int op, Record *r) {
    return cert_en_filter_map_config(uri, op, r);
  }
  static uint32_t fill(const char *uri, int *count) { return fill_cert_en_map_names(uri, count); }
  static void store(RawDb &db, uint32_t n, const std::string &name) {
    Record r{};
    std::snprintf(r.map_name, sizeof r.map_name, "%s", name.c_str());
    r.subject_name[0] = static_cast<char>(n);
    db.store(name_key(9, name), bytes_of(r));
  }
};

struct IssuerMaps {
  using Record = cert_en_ssh_auth_conf_t;
  static constexpr size_t kKeySize = CERT_EN_NAME_SIZE;
  static constexpr const char *kEntry =
      "cert_en_iss_name_getnext_snmp: entering; cert_issuer_name ";
  static constexpr uint32_t kEnd = CERT_EN_NO_MORE_ENTRIES;
  static constexpr const char *kFill = "fill_cert_en_iss_names";
  static constexpr bool kTracesOpenFailure = true;
  static char *key(Record &r) { return r.issuer_name; }
  static uint8_t marker(const Record &r) { return static_cast<uint8_t>(r.map1[0]); }
  static int32_t config(const char *uri, int op, Record *r) {
    return cert_en_ssh_auth_config(uri, op, r);
  }
  static uint32_t fill(const char *uri, int *count) { return fill_cert_en_iss_names(uri, count); }
  static void store(RawDb &db, uint32_t n, const std::string &name) {
    Record r{};
    std::snprintf(r.issuer_name, sizeof r.issuer_name, "%s", name.c_str());
    r.map1[0] = static_cast<char>(n);
    db.store(name_key(16, name), bytes_of(r));
  }
};

// One walk step through operation 175 from label; returns the status and,
// on 0, the label and marker of the entry reached in *label and *marker.
template <typename T>
int32_t step(const char *uri, std::string *label, uint8_t *marker) {
  typename T::Record r{};
  std::snprintf(T::key(r), T::kKeySize, "%s", label->c_str());
  const int32_t rc = T::config(uri, CERT_EN_SNMP_GETNEXT_REQ, &r);
  if (rc == 0) {
    *label = T::key(r);
    *marker = T::marker(r);
  }
  return rc;
}

// Walks the whole table from the empty label; the labels in the order
// reached, then the final status in *end.
template <typename T>
std::vector<std::string> walk(const char *uri, int32_t *end) {
  std::vector<std::string> seen;
  std::string label;
  uint8_t marker = 0;
  while ((*end = step<T>(uri, &label, &marker)) == 0 && seen.size() < 10000) seen.push_back(label);
  return seen;
}

template <typename T>
class LabelWalkTableTest : public DbTest {};

using Tables = ::testing::Types<Trustpoints, KeyPairs, FilterMaps, IssuerMaps>;
TYPED_TEST_SUITE(LabelWalkTableTest, Tables);

TYPED_TEST(LabelWalkTableTest, WalksInLabelOrderFromAnyLabel) {
  using T = TypeParam;
  {
    RawDb db(this->conf());
    T::store(db, 1, "b");
    T::store(db, 2, "aa");
    T::store(db, 3, "a");
    T::store(db, 4, "ca");
  }
  int32_t end = 0;
  EXPECT_EQ((std::vector<std::string>{"a", "b", "aa", "ca"}), walk<T>(this->conf(), &end));
  EXPECT_EQ(static_cast<int32_t>(T::kEnd), end);

  // The entry reached is the one stored under the label; a given label need
  // not exist.
  std::string label = "ab";
  uint8_t marker = 0;
  ASSERT_EQ(0, step<T>(this->conf(), &label, &marker));
  EXPECT_EQ("ca", label);
  EXPECT_EQ(4, marker);
  EXPECT_TRUE(this->traced(103, std::string(T::kEntry) + "ab"));
}

TYPED_TEST(LabelWalkTableTest, EmptyTableEndsAtOnceWhileItsFillSucceeds) {
  using T = TypeParam;
  { RawDb db(this->conf()); }
  int count = -1;
  EXPECT_EQ(0u, T::fill(this->conf(), &count));
  EXPECT_EQ(0, count);

  typename T::Record r;
  std::memset(&r, 0x5a, sizeof r);
  T::key(r)[0] = '\0';
  typename T::Record before = r;
  EXPECT_EQ(static_cast<int32_t>(T::kEnd), T::config(this->conf(), CERT_EN_SNMP_GETNEXT_REQ, &r));
  EXPECT_EQ(0, std::memcmp(&before, &r, sizeof r));
}

// The labels come from the database named by cert_en_pss_uri: one that
// cannot be opened fails the step with the open's status.
TYPED_TEST(LabelWalkTableTest, SnapshotDatabaseThatCannotOpenFailsTheStep) {
  using T = TypeParam;
  const std::string missing = this->dir() + "/startup-missing";
  std::snprintf(cert_en_pss_uri, sizeof cert_en_pss_uri, "%s", missing.c_str());
  std::string label;
  uint8_t marker = 0;
  EXPECT_EQ(static_cast<int32_t>(PSS2_ERR_NO_DB), step<T>(this->conf(), &label, &marker));
  const std::string open_error =
      std::string(T::kFill) + ": cert_en_conf_open error " + syserr2str(PSS2_ERR_NO_DB);
  EXPECT_EQ(T::kTracesOpenFailure, this->traced(102, open_error));
}

class LabelWalkTest : public DbTest {};

TEST_F(LabelWalkTest, LabelOrderIsLengthThenUnsignedBytes) {
  struct Case {
    const char *a, *b;
    int sign;
  };
  const Case cases[] = {
      {"a", "b", -1}, {"b", "aa", -1},   {"aa", "ab", -1}, {"ab", "ba", -1}, {"ba", "aaa", -1},
      {"", "a", -1},  {"abc", "abc", 0}, {"zz", "a", 1},   {"\xff", "a", 1}, {"a\xff", "aa", 1},
  };
  for (const Case &c : cases) {
    const int r = cert_en_label_compare(c.a, c.b);
    EXPECT_EQ(c.sign, (r > 0) - (r < 0)) << c.a << " vs " << c.b;
    const int back = cert_en_label_compare(c.b, c.a);
    EXPECT_EQ(-c.sign, (back > 0) - (back < 0)) << c.b << " vs " << c.a;
  }
  // Different lengths give exactly -1 or +1.
  EXPECT_EQ(-1, cert_en_label_compare("zz", "aaa"));
  EXPECT_EQ(1, cert_en_label_compare("aaa", "zz"));
}

// Entries written by the tables' own SETs are walked as well.
TEST_F(LabelWalkTest, WalksEntriesThatTheTablesStored) {
  { RawDb db(conf()); }
  for (const char *label : {"bb", "c", "a"}) {
    cert_en_trustpoint_conf_t tp{};
    std::snprintf(tp.label, sizeof tp.label, "%s", label);
    ASSERT_EQ(0, cert_en_trustpoint_config(conf(), CERT_EN_SET_REQ, &tp));
    cert_en_filter_map_conf_t fm{};
    std::snprintf(fm.map_name, sizeof fm.map_name, "%s", label);
    ASSERT_EQ(0, cert_en_filter_map_config(conf(), CERT_EN_SET_REQ, &fm));
  }
  int32_t end = 0;
  const std::vector<std::string> order = {"a", "c", "bb"};
  EXPECT_EQ(order, walk<Trustpoints>(conf(), &end));
  EXPECT_EQ(static_cast<int32_t>(CERT_EN_TRUSTPOINT_NO_MORE), end);
  EXPECT_EQ(order, walk<FilterMaps>(conf(), &end));
  EXPECT_EQ(static_cast<int32_t>(CERT_EN_NO_MORE_ENTRIES), end);
}

// Trustpoints and key pairs share one snapshot: a key-pair walk right after
// a trustpoint walk sees key pairs only.
TEST_F(LabelWalkTest, KeyPairWalkAfterTrustpointWalkSeesOnlyKeyPairs) {
  {
    RawDb db(conf());
    Trustpoints::store(db, 1, "t1");
    Trustpoints::store(db, 2, "t2");
    Trustpoints::store(db, 3, "t3");
    KeyPairs::store(db, 1, "k1");
  }
  int32_t end = 0;
  EXPECT_EQ((std::vector<std::string>{"t1", "t2", "t3"}), walk<Trustpoints>(conf(), &end));
  EXPECT_EQ((std::vector<std::string>{"k1"}), walk<KeyPairs>(conf(), &end));
  EXPECT_EQ(static_cast<int32_t>(CERT_EN_RSA_KEYGEN_NO_MORE), end);
}

// The GET keeps the caller's index: a non-zero index fetches that record.
TEST_F(LabelWalkTest, NonZeroIndexFetchesTheRecordAtThatIndex) {
  {
    RawDb db(conf());
    Trustpoints::store(db, 1, "a");
    Trustpoints::store(db, 2, "bb");
  }
  cert_en_trustpoint_conf_t r{};
  r.index = 2;
  ASSERT_EQ(0, cert_en_trustpoint_config(conf(), CERT_EN_SNMP_GETNEXT_REQ, &r));
  EXPECT_EQ(2u, r.index);
  EXPECT_STREQ("bb", r.label);

  cert_en_trustpoint_conf_t by_label{};
  ASSERT_EQ(0, cert_en_trustpoint_config(conf(), CERT_EN_SNMP_GETNEXT_REQ, &by_label));
  EXPECT_EQ(1u, by_label.index);
  EXPECT_STREQ("a", by_label.label);
}

TEST_F(LabelWalkTest, ValueReadFailureMidWalkReturnsItsStatusAndLeavesTheRecord) {
  {
    RawDb db(conf());
    IssuerMaps::store(db, 1, "i1");
    IssuerMaps::store(db, 2, "i2");
    IssuerMaps::store(db, 3, "i3");
  }
  cert_en_ssh_auth_conf_t r;
  std::memset(&r, 0x33, sizeof r);
  r.issuer_name[0] = '\0';
  const cert_en_ssh_auth_conf_t before = r;
  ASSERT_EQ(0, plat_fault_inject("pss2_getvalue", 2, PSS2_ERR_IO));
  EXPECT_EQ(static_cast<int32_t>(PSS2_ERR_IO),
            cert_en_ssh_auth_config(conf(), CERT_EN_SNMP_GETNEXT_REQ, &r));
  EXPECT_EQ(0, std::memcmp(&before, &r, sizeof r));
  const std::string text = syserr2str(PSS2_ERR_IO);
  EXPECT_TRUE(traced(102, "fill_cert_en_iss_names: error " + text));
  EXPECT_TRUE(traced(102, "cert_en_getnext_iss_name: fill_cert_en_iss_name error " + text));
}

// More names than the 64 slots of the usual snapshot: every one is reached
// exactly once, in label order.
TEST_F(LabelWalkTest, WalksTwoHundredFilterMapsCompletely) {
  std::vector<std::string> names;
  for (int i = 0; i < 200; ++i) names.push_back("m" + std::to_string(i * 7919 % 1000));
  std::shuffle(names.begin(), names.end(), std::mt19937(6));
  {
    RawDb db(conf());
    for (const std::string &n : names) FilterMaps::store(db, 1, n);
  }
  plat_set_hist_level(103, 0);
  std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
    return cert_en_label_compare(a.c_str(), b.c_str()) < 0;
  });
  int32_t end = 0;
  EXPECT_EQ(names, walk<FilterMaps>(conf(), &end));
  EXPECT_EQ(static_cast<int32_t>(CERT_EN_NO_MORE_ENTRIES), end);
  int count = 0;
  EXPECT_EQ(0u, fill_cert_en_map_names(conf(), &count));
  EXPECT_EQ(200, count);
}

TEST_F(LabelWalkTest, FilterMapFillTracesItsEntryAtErrorLevelOnEveryStep) {
  {
    RawDb db(conf());
    FilterMaps::store(db, 1, "f1");
    FilterMaps::store(db, 2, "f2");
  }
  int32_t end = 0;
  walk<FilterMaps>(conf(), &end);
  const auto errors = history(102);
  EXPECT_EQ(3, std::count(errors.begin(), errors.end(), "fill_cert_en_map_names"));
}

// Stored values that do not hold a terminated name within their own bytes
// and the name's slot are skipped; the others are walked as usual.
TEST_F(LabelWalkTest, SkipsStoredNamesThatCannotBeReadWithinTheirValue) {
  {
    RawDb db(conf());
    IssuerMaps::store(db, 1, "good");
    db.store(name_key(16, "short"), Bytes{0, 0, 0});  // ends before the name
    Bytes unterminated(200, 0);
    std::memset(unterminated.data() + 4, 'x', 64);
    db.store(name_key(16, "unterminated"), unterminated);
    Bytes cut = {0, 0, 0, 0, 'c', 'u', 't', 0};  // ends after a terminated name
    db.store(name_key(16, "cut"), cut);
    Bytes open_end = {0, 0, 0, 0, 'o', 'p'};  // ends inside the name
    db.store(name_key(16, "op"), open_end);
  }
  int count = 0;
  EXPECT_EQ(0u, fill_cert_en_iss_names(conf(), &count));
  EXPECT_EQ(2, count);
  char label[CERT_EN_NAME_SIZE] = "";
  ASSERT_EQ(0u, cert_en_getnext_iss_name(label));
  EXPECT_STREQ("cut", label);
  ASSERT_EQ(0u, cert_en_getnext_iss_name(label));
  EXPECT_STREQ("good", label);
  EXPECT_EQ(CERT_EN_NO_MORE_ENTRIES, cert_en_getnext_iss_name(label));
  EXPECT_TRUE(traced(102,
                     "fill_cert_en_iss_names: skipping an entry whose stored label is not "
                     "terminated within 64 bytes"));
}

// Two entries holding the same name do not make the walk return that name
// for ever: the next label is always the first one after the given one.
TEST_F(LabelWalkTest, DuplicateStoredNamesDoNotStallTheWalk) {
  {
    RawDb db(conf());
    cert_en_filter_map_conf_t r{};
    std::snprintf(r.map_name, sizeof r.map_name, "dd");
    db.store(name_key(9, "dd-1"), bytes_of(r));
    db.store(name_key(9, "dd-2"), bytes_of(r));
    FilterMaps::store(db, 1, "zz");
  }
  char label[CERT_EN_NAME_SIZE] = "";
  ASSERT_EQ(0u, cert_en_getnext_map_name(label));
  EXPECT_STREQ("dd", label);
  ASSERT_EQ(0u, cert_en_getnext_map_name(label));
  EXPECT_STREQ("zz", label);
  EXPECT_EQ(CERT_EN_NO_MORE_ENTRIES, cert_en_getnext_map_name(label));
}

// A label whose map entry leads to the record of another label (a damaged
// database) is passed over: the walk goes on after the label it reached
// instead of returning to the record's label for ever.
TEST_F(LabelWalkTest, ALabelLeadingToAnotherRecordDoesNotStallTheWalk) {
  {
    RawDb db(conf());
    Trustpoints::store(db, 1, "a");
    Trustpoints::store(db, 3, "c");
    cert_en_trustpoint_conf_t r{};
    store_be32(&r, 0, 2);
    std::snprintf(r.label, sizeof r.label, "b");
    db.store(label_record_key(3, 2), bytes_of(r));
    db.store(label_map_key(3, "b"), index_value(1));
  }
  int32_t end = 0;
  EXPECT_EQ((std::vector<std::string>{"a", "c"}), walk<Trustpoints>(conf(), &end));
  EXPECT_EQ(static_cast<int32_t>(CERT_EN_TRUSTPOINT_NO_MORE), end) << std::hex << end;
}

TEST_F(LabelWalkTest, RefusesGivenLabelsAndUrisWithoutTerminator) {
  {
    RawDb db(conf());
    Trustpoints::store(db, 1, "a");
  }
  cert_en_trustpoint_conf_t r{};
  std::memset(r.label, 'x', sizeof r.label);
  const cert_en_trustpoint_conf_t before = r;
  EXPECT_EQ(static_cast<int32_t>(CERT_EN_LABEL_TOO_LONG),
            cert_en_trustpoint_config(conf(), CERT_EN_SNMP_GETNEXT_REQ, &r));
  EXPECT_EQ(0, std::memcmp(&before, &r, sizeof r));

  char name[CERT_EN_NAME_SIZE];
  std::memset(name, 'y', sizeof name);
  EXPECT_EQ(CERT_EN_LABEL_TOO_LONG, cert_en_getnext_map_name(name));

  std::memset(cert_en_pss_uri, 'u', sizeof cert_en_pss_uri);
  char label[CERT_EN_LABEL_SIZE] = "";
  EXPECT_EQ(PSS2_ERR_INVALID, cert_en_getnext_trustpoint_label(label));
}

}  // namespace
