// key_order_walk_test.cc: the key-order GETNEXT of every table that has one
// (trustpoints, key pairs, filter maps, issuer maps, remote store records),
// from the empty key, from a key between two entries, from an existing key
// and past the end, on one database that holds entries of every table, with
// the storage service strict (as in every test): a GETNEXT that read what
// the service handed out after a later call on the handle would lose or
// mistake entries here.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame/byte_order.h"
#include "support/test_env.h"
#include "vererarevoziz.h"
#include "vzplat/settings.h"

namespace vz::test {
namespace {

using Bytes = std::vector<uint8_t>;

template <typename R>
Bytes bytes_of(const R &r) {
  const auto *p = reinterpret_cast<const uint8_t *>(&r);
  return Bytes(p, p + sizeof r);
}

// "m<n>" for n > 0; the empty name for 0.
void put_name(char *field, int n) {
  if (n > 0) std::snprintf(field, CERT_EN_NAME_SIZE, "m%d", n);
}
int name_n(const char *field) { return field[0] == 'm' ? std::atoi(field + 1) : -1; }

// One table: its entry n (n > 0), its request from key n (0: the empty
// key) and the key n of a record it returned.
struct Trustpoints {
  using Record = cert_en_trustpoint_conf_t;
  static constexpr const char *kName = "trustpoints";
  static constexpr uint32_t kNoMore = CERT_EN_TRUSTPOINT_NO_MORE;
  static int32_t config(const char *uri, int op, Record *r) {
    return cert_en_trustpoint_config(uri, op, r);
  }
  static Record request(int n) {
    Record r{};
    r.index = static_cast<uint32_t>(n);
    return r;
  }
  static Record entry(int n) {
    Record r = request(n);
    std::snprintf(r.label, sizeof r.label, "tp-%d", n);
    std::memset(r.tp_data, 'a' + n, sizeof r.tp_data);
    r.tp_params[0] = static_cast<uint32_t>(n);
    return r;
  }
  static int key_n(const Record &r) { return static_cast<int>(r.index); }  // host order
};

struct KeyPairs {
  using Record = cert_en_rsa_keygen_conf_t;
  static constexpr const char *kName = "key pairs";
  static constexpr uint32_t kNoMore = CERT_EN_RSA_KEYGEN_NO_MORE;
  static int32_t config(const char *uri, int op, Record *r) {
    return cert_en_rsa_keygen_config(uri, op, r);
  }
  static Record request(int n) {
    Record r{};
    r.index = static_cast<uint32_t>(n);
    return r;
  }
  static Record entry(int n) {
    Record r = request(n);
    std::snprintf(r.label, sizeof r.label, "key-%d", n);
    r.key_param = 1024u * static_cast<uint32_t>(n);
    return r;
  }
  static int key_n(const Record &r) { return static_cast<int>(r.index); }  // host order
};

struct FilterMaps {
  using Record = cert_en_filter_map_conf_t;
  static constexpr const char *kName = "filter maps";
  static constexpr uint32_t kNoMore = CERT_EN_NO_MORE_ENTRIES;
  static int32_t config(const char *uri, int op, Record *r) {
    return cert_en_filter_map_config(uri, op, r);
  }
  static Record request(int n) {
    Record r{};
    put_name(r.map_name, n);
    return r;
  }
  static Record entry(int n) {
    Record r = request(n);
    std::snprintf(r.subject_name, sizeof r.subject_name, "CN=subject-%d", n);
    std::snprintf(r.altname_upn, sizeof r.altname_upn, "upn-%d", n);
    return r;
  }
  static int key_n(const Record &r) { return name_n(r.map_name); }
};

struct IssuerMaps {
  using Record = cert_en_ssh_auth_conf_t;
  static constexpr const char *kName = "issuer maps";
  static constexpr uint32_t kNoMore = CERT_EN_NO_MORE_ENTRIES;
  static int32_t config(const char *uri, int op, Record *r) {
    return cert_en_ssh_auth_config(uri, op, r);
  }
  static Record request(int n) {
    Record r{};
    put_name(r.issuer_name, n);
    return r;
  }
  static Record entry(int n) {
    Record r = request(n);
    r.iss_param = 0x0100u + static_cast<uint32_t>(n);
    std::snprintf(r.map1, sizeof r.map1, "first-%d", n);
    return r;
  }
  static int key_n(const Record &r) { return name_n(r.issuer_name); }
};

struct RemoteStores {
  using Record = cert_en_remote_conf_t;
  static constexpr const char *kName = "remote store records";
  static constexpr uint32_t kNoMore = CERT_EN_NO_MORE_ENTRIES;
  static int32_t config(const char *uri, int op, Record *r) {
    return cert_en_remote_certstore_config(uri, op, r);
  }
  static Record request(int n) {
    Record r{};
    r.remote_id = static_cast<uint32_t>(n);  // host order in a request
    return r;
  }
  static Record entry(int n) {
    Record r = request(n);
    r.crl_timer = 24 * n;
    std::memset(r.remote_info, 'a' + n, sizeof r.remote_info);
    return r;
  }
  static int key_n(const Record &r) { return static_cast<int>(load_be32(&r, 0)); }  // net order
};

// A table as the case table drives it.
struct Table {
  const char *name;
  uint32_t no_more;
  int32_t (*set)(const char *uri, int n);
  // GETNEXT from key n; *found is the key n of the entry returned and
  // *record its bytes.
  int32_t (*getnext)(const char *uri, int from, int *found, Bytes *record);
  int32_t (*get)(const char *uri, int n, Bytes *record);
};

template <typename T>
Table table() {
  return Table{
      T::kName,
      T::kNoMore,
      [](const char *uri, int n) {
        auto r = T::entry(n);
        return T::config(uri, CERT_EN_SET_REQ, &r);
      },
      [](const char *uri, int from, int *found, Bytes *record) {
        auto r = T::request(from);
        const int32_t rc = T::config(uri, CERT_EN_GETNEXT_REQ, &r);
        *found = rc == 0 ? T::key_n(r) : -1;
        *record = bytes_of(r);
        return rc;
      },
      [](const char *uri, int n, Bytes *record) {
        auto r = T::request(n);
        const int32_t rc = T::config(uri, CERT_EN_GET_REQ, &r);
        *record = bytes_of(r);
        return rc;
      },
  };
}

const Table kTables[] = {table<Trustpoints>(), table<KeyPairs>(), table<FilterMaps>(),
                         table<IssuerMaps>(), table<RemoteStores>()};

// Every table holds the entries 2, 5 and 8.
constexpr int kEntries[] = {8, 2, 5};

struct Case {
  const char *from_what;
  int from;
  int want;  // the key n found; 0: the table's no-more status
};

const Case kCases[] = {
    {"the empty key", 0, 2},   {"a key between two entries", 3, 5},
    {"the first entry", 2, 5}, {"an existing entry", 5, 8},
    {"the last entry", 8, 0},  {"past the end", 9, 0},
};

class KeyOrderWalkTest : public DbTest {};

TEST_F(KeyOrderWalkTest, EveryTableWalksFromAnyKeyInKeyOrder) {
  ASSERT_EQ(1, plat_strict());
  // A key-pair SET looks for a set-aside key file in the fixed store paths.
  run_in_store_namespace([&] {
    for (const Table &t : kTables) {
      for (int n : kEntries) ASSERT_EQ(0, t.set(conf(), n)) << t.name << " " << n;
    }
    for (const Table &t : kTables) {
      for (const Case &c : kCases) {
        SCOPED_TRACE(std::string(t.name) + " from " + c.from_what);
        int found = -1;
        Bytes record;
        const int32_t rc = t.getnext(conf(), c.from, &found, &record);
        if (c.want == 0) {
          EXPECT_EQ(static_cast<int32_t>(t.no_more), rc);
          continue;
        }
        EXPECT_EQ(0, rc);
        if (rc != 0) continue;
        EXPECT_EQ(c.want, found);
        // The entry found is returned whole, as its GET returns it.
        Bytes got;
        ASSERT_EQ(0, t.get(conf(), c.want, &got));
        EXPECT_EQ(got, record);
      }
      // Step by step from the empty key: every entry once, then the end.
      std::vector<int> walked;
      int from = 0, found = -1;
      Bytes record;
      int32_t rc = 0;
      while ((rc = t.getnext(conf(), from, &found, &record)) == 0 && walked.size() < 10) {
        walked.push_back(found);
        from = found;
      }
      EXPECT_EQ(static_cast<int32_t>(t.no_more), rc) << t.name;
      EXPECT_EQ((std::vector<int>{2, 5, 8}), walked) << t.name;
    }
  });
}

}  // namespace
}  // namespace vz::test
