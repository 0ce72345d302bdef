// global_config_test.cc: reading the two counts of the global record, what
// the caller's words hold on every path, and that every handle is closed.
#include <arpa/inet.h>
#include <sys/stat.h>

#include <string>

#include "frame/byte_order.h"
#include "frame/pss.h"
#include "support/test_env.h"
#include "vererarevoziz.h"
#include "vzplat/faults.h"
#include "vzplat/pss2.h"
#include "vzplat/settings.h"

namespace vz::test {
namespace {

// Seeds the global record straight through the store layer, so the tests can check the read path
// against bytes they laid down themselves.
class GlobalConfigTest : public DbTest {
 protected:
  // Stores the global record with the given counts.
  void store_counts(uint32_t rsa, uint32_t tp) {
    cert_en_pss_hdl_t db = nullptr;
    ASSERT_EQ(0u, cert_en_conf_open(conf(), &db));
    // The key is 77 bytes, the big-endian word 1 followed by zeros. The value is two big-endian
    // words, the RSA count at offset 0 and the trustpoint count at offset 4.
    uint8_t key_bytes[77] = {};
    store_be32(key_bytes, 0, 1);
    uint8_t value[8];
    store_be32(value, 0, rsa);
    store_be32(value, 4, tp);
    cert_en_pss_desc_t key = {key_bytes, sizeof key_bytes};
    cert_en_pss_desc_t val = {value, sizeof value};
    // A failed store is an EXPECT, not an ASSERT, so the handle is still closed below.
    EXPECT_EQ(0u, pss_store(db, &key, &val));
    cert_en_conf_close(db);
  }
};

TEST_F(GlobalConfigTest, FreshDatabaseHasBothCountsZero) {
  // Nonzero starting values prove that the call writes both zeros.
  uint32_t counts[2] = {11, 22};
  EXPECT_EQ(0, cert_en_global_config(conf(), CERT_EN_GET_REQ, counts));
  EXPECT_EQ(0u, counts[0]);
  EXPECT_EQ(0u, counts[1]);
  EXPECT_TRUE(traced(103, "cert_en_global_config: num_rsakey 0, num_trustpoint 0"));
}

TEST_F(GlobalConfigTest, CountsComeBackInHostOrder) {
  // The four bytes of 0x01020304 differ, so a missing or doubled swap would change the second
  // count.
  store_counts(3, 0x01020304);
  uint32_t counts[2] = {};
  EXPECT_EQ(0, cert_en_global_config(conf(), CERT_EN_GET_REQ, counts));
  EXPECT_EQ(3u, counts[0]) << "num_rsakey";
  EXPECT_EQ(0x01020304u, counts[1]) << "num_trustpoint";
}

TEST_F(GlobalConfigTest, OtherCodesAndFetchFailuresSwapTheWordsOnce) {
  store_counts(2, 5);
  struct Case {
    const char *what;
    int op;
    bool fail_fetch;
    int32_t rc;
  };
  const Case cases[] = {
      {"SET", CERT_EN_SET_REQ, false, -1},
      {"GETNEXT", CERT_EN_GETNEXT_REQ, false, -1},
      {"failed fetch", CERT_EN_GET_REQ, true, static_cast<int32_t>(PSS2_ERR_IO)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    plat_fault_clear();
    if (c.fail_fetch) {
      ASSERT_EQ(0, plat_fault_inject("pss2_fetch", 1, PSS2_ERR_IO));
    }
    uint32_t counts[2] = {0x11223344, 7};
    EXPECT_EQ(c.rc, cert_en_global_config(conf(), c.op, counts));
    // ntohl keeps the expectation right on both byte orders: 7 comes back as 0x07000000 on a
    // little-endian host and as 7 on a big-endian one.
    EXPECT_EQ(ntohl(0x11223344), counts[0]);
    EXPECT_EQ(ntohl(7), counts[1]);
    EXPECT_EQ(plat_call_count("pss2_open"), plat_call_count("pss2_close"));
  }
  EXPECT_TRUE(traced(102, "cert_en_global_config: pss2_fetch error 1078460418 "));
  plat_fault_clear();
  // Had the SET case stored its words, this read would not give back the 2 and 5 stored at the
  // start.
  uint32_t counts[2] = {};
  EXPECT_EQ(0, cert_en_global_config(conf(), CERT_EN_GET_REQ, counts));
  EXPECT_EQ(2u, counts[0]) << "nothing was written";
  EXPECT_EQ(5u, counts[1]);
}

TEST_F(GlobalConfigTest, FailedOpensReturnTheirStatus) {
  const std::string startup = dir() + "/startup.db";
  uint32_t counts[2] = {1, 2};
  EXPECT_EQ(static_cast<int32_t>(PSS2_ERR_NO_DB),
            cert_en_global_config(startup.c_str(), CERT_EN_GET_REQ, counts));
  // Unlike a failed fetch, a failed open returns before the words are swapped.
  EXPECT_EQ(1u, counts[0]) << "untouched after a failed open";
  EXPECT_EQ(2u, counts[1]);
  EXPECT_TRUE(traced(102, "cert_en_global_config: cert_en_conf_open error 1078460421"));

  // Created, but the default record failed: the handle is closed all the same.
  const mode_t saved = umask(022);
  ASSERT_EQ(0, plat_fault_inject("pss2_store", 1, PSS2_ERR_IO));
  EXPECT_EQ(static_cast<int32_t>(PSS2_ERR_IO),
            cert_en_global_config(conf(), CERT_EN_GET_REQ, counts));
  EXPECT_EQ(1u, plat_call_count("pss2_close"));
  // umask() returns the mask it replaces, so one call both checks that 022 is still in force and
  // puts the saved mask back.
  EXPECT_EQ(022u, umask(saved));

  EXPECT_EQ(-1, cert_en_global_config(conf(), CERT_EN_GET_REQ, nullptr));
}

}  // namespace
}  // namespace vz::test
