// label_tables.h: the two label-keyed tables (trustpoints, RSA key pairs) as
// the tests see them, and one fixture for what each table does on its own.
//
// Trustpoints and KeyPairs give a table's record, limits, statuses, count
// slot, key kind and the names its traces begin with. label_tables_test.cc
// runs what the tables share through both; LabelTableTest<T> is the
// fixture of trustpoint_test.cc and rsa_keygen_test.cc: calls, the count,
// the stored bytes of a record or a label map entry, and the table's own
// messages.
#ifndef VZ_TESTS_SUPPORT_LABEL_TABLES_H_
#define VZ_TESTS_SUPPORT_LABEL_TABLES_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "format/store_format.h"
#include "frame/byte_order.h"
#include "frame/label_index.h"
#include "frame/pss.h"
#include "support/test_env.h"
#include "tables/label_lookups.h"
#include "vererarevoziz.h"

namespace vz::test {

struct Trustpoints {
  using Record = cert_en_trustpoint_conf_t;
  static constexpr uint32_t kKind = kKindTrustpoint;
  static constexpr uint32_t kMax = 26;
  static constexpr int kCountSlot = 1;
  static constexpr uint32_t kNotFound = CERT_EN_TRUSTPOINT_NOT_FOUND;
  static constexpr uint32_t kNoMore = CERT_EN_TRUSTPOINT_NO_MORE;
  static constexpr uint32_t kMaxReached = CERT_EN_MAX_TRUSTPOINT_CONFIGURED;
  static constexpr uint32_t kDuplicate = CERT_EN_DUPLICATE_TRUSTPOINT_LABEL;
  static constexpr uint32_t kIndexInvalid = CERT_EN_TRUSTPOINT_INDEX_INVALID;
  static constexpr const char *kFn = "cert_en_trustpoint_config";
  static constexpr const char *kFindFn = "find_cert_en_trustpoint";
  static constexpr const char *kPrefix = "tp-";
  static int32_t config(const char *uri, int op, Record *rec) {
    return cert_en_trustpoint_config(uri, op, rec);
  }
  static uint32_t find(cert_en_pss_hdl_t db, const char *label, uint32_t *index) {
    return find_cert_en_trustpoint(db, label, index);
  }
};

struct KeyPairs {
  using Record = cert_en_rsa_keygen_conf_t;
  static constexpr uint32_t kKind = kKindRsaKey;
  static constexpr uint32_t kMax = 16;
  static constexpr int kCountSlot = 0;
  static constexpr uint32_t kNotFound = CERT_EN_RSA_KEYGEN_NOT_FOUND;
  static constexpr uint32_t kNoMore = CERT_EN_RSA_KEYGEN_NO_MORE;
  static constexpr uint32_t kMaxReached = CERT_EN_MAX_RSA_KEYGEN_CONFIGURED;
  static constexpr uint32_t kDuplicate = CERT_EN_DUPLICATE_RSA_KEYGEN_LABEL;
  static constexpr uint32_t kIndexInvalid = CERT_EN_RSA_KEYGEN_INDEX_INVALID;
  static constexpr const char *kFn = "cert_en_rsa_keygen_config";
  static constexpr const char *kFindFn = "find_cert_en_rsakey";
  static constexpr const char *kPrefix = "key-";
  static int32_t config(const char *uri, int op, Record *rec) {
    return cert_en_rsa_keygen_config(uri, op, rec);
  }
  static uint32_t find(cert_en_pss_hdl_t db, const char *label, uint32_t *index) {
    return find_cert_en_rsakey(db, label, index);
  }
};

// A record with index (host order) and label, everything else zero.
template <class R>
R make(uint32_t index, const std::string &label) {
  R r{};
  r.index = index;
  std::snprintf(r.label, sizeof r.label, "%s", label.c_str());
  return r;
}

template <class T>
class LabelTableTest : public DbTest {
 protected:
  using Record = typename T::Record;

  static Record make(uint32_t index, const char *label) {
    return vz::test::make<Record>(index, label);
  }
  // Runs a test body where /oxal and /mnt/pss are private empty directories:
  // a trustpoint DELETE looks for a CA certificate and a key-pair SET for a
  // set-aside key file there.
  template <class F>
  void in_store(F body) {
    run_in_store_namespace(body);
  }
  int32_t call(int op, Record &r) { return T::config(conf(), op, &r); }
  // The table's count in the global record (or the other table's).
  uint32_t count(int slot = T::kCountSlot) {
    uint32_t c[2] = {0, 0};
    EXPECT_EQ(0, cert_en_global_config(conf(), CERT_EN_GET_REQ, c));
    return c[slot];
  }
  // The stored value under a 77-byte key, as bytes ("" when absent).
  std::string stored(LabelKey &key) {
    cert_en_pss_hdl_t db = nullptr;
    EXPECT_EQ(0u, cert_en_conf_open(conf(), &db));
    uint32_t st = 0;
    cert_en_pss_desc_t *v = pss_fetch(db, key.desc(), &st);
    std::string out = st == 0 ? std::string(static_cast<char *>(v->ptr), v->len) : "";
    cert_en_conf_close(db);
    return out;
  }
  std::string stored_record(uint32_t index) {
    LabelKey key;
    key.set_record(T::kKind, to_net(index));
    return stored(key);
  }
  std::string stored_map(const char *label) {
    LabelKey key;
    key.set_label_map(T::kKind, label);
    return stored(key);
  }
  // This table's own messages (its operation's and its label lookup's),
  // oldest first.
  std::vector<std::string> own_messages(uint32_t level = 0) const {
    // append(), not operator+: under the tests' precompiled header GCC 12
    // warns falsely (-Warray-bounds) inside libstdc++'s operator+.
    const std::string op = std::string(T::kFn).append(":");
    const std::string find = std::string(T::kFindFn).append(":");
    std::vector<std::string> out;
    for (const auto &t : history(level)) {
      if (t.rfind(op, 0) == 0 || t.rfind(find, 0) == 0) out.push_back(t);
    }
    return out;
  }
};

}  // namespace vz::test

#endif  // VZ_TESTS_SUPPORT_LABEL_TABLES_H_
