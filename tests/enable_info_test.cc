// enable_info_test.cc: the enable settings: item 0 in the debug database,
// the others in the configuration database, and the item name table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "frame/byte_order.h"
#include "frame/db.h"
#include "frame/pss.h"
#include "frame/trace.h"
#include "support/test_env.h"
#include "vererarevoziz.h"
#include "vzplat/faults.h"
#include "vzplat/settings.h"

namespace {

// Drives cert_en_enable_info_config with get, set and other request codes, then checks the return
// value, the caller's value and the trace text. The fixture's call() fills in the two database
// paths, so a test names just the operation, item and value. Tests also open the databases
// directly, by key, to prove which one a write landed in. A recurring check is that a request
// which fails leaves the caller's value as it was.
class EnableInfoTest : public vz::test::DbTest {
 protected:
  int32_t call(int op, uint32_t item, uint32_t *value) {
    return cert_en_enable_info_config(conf(), debug(), op, item, value);
  }
  // Number of kind-10 keys in the configuration database.
  int kind10_entries() {
    cert_en_pss_hdl_t db = nullptr;
    EXPECT_EQ(0u, cert_en_conf_open(conf(), &db));
    // Keys start with a big-endian kind followed by a big-endian item, so these bytes are kind 10,
    // item 0, the lowest key of that kind.
    uint8_t start[8] = {0, 0, 0, 10, 0, 0, 0, 0};
    cert_en_pss_desc_t k{start, 8};
    uint32_t st = 0;
    int n = 0;
    // The walk runs until no key is returned rather than stopping at the next kind, so the test on
    // the first four bytes keeps other kinds out of the count.
    for (cert_en_pss_desc_t *key = cert_en_pss2_move2key(&db, &k, &st); key != nullptr;
         key = cert_en_pss2_move2location(&db, 3, &st)) {
      if (key->len >= 4 && vz::load_be32(key->ptr, 0) == 10) ++n;
    }
    cert_en_conf_close(db);
    return n;
  }
};

TEST_F(EnableInfoTest, DebugItemLivesOnlyInTheDebugDatabase) {
  uint32_t v = 99;
  ASSERT_EQ(0, call(CERT_EN_GET_REQ, 0, &v));
  EXPECT_EQ(0u, v) << "the default of a new debug database";
  v = 1;
  ASSERT_EQ(0, call(CERT_EN_SET_REQ, 0, &v));
  EXPECT_EQ(1u, v);
  v = 0;
  ASSERT_EQ(0, call(CERT_EN_GET_REQ, 0, &v));
  EXPECT_EQ(1u, v);
  EXPECT_EQ(0, kind10_entries());
  EXPECT_TRUE(
      traced(vz::kLevelTrace,
             "cert_en_enable_info_config: SET_REQ done for Cert-enroll Daemon debug with 1"));
  EXPECT_TRUE(
      traced(vz::kLevelError, "cert_en_enable_info_config: GET_REQ for Cert-enroll Daemon debug"));
}

TEST_F(EnableInfoTest, OtherItemsLiveInTheConfigurationDatabase) {
  uint32_t v = 123;
  // Item 5 has not been stored yet, so the get reports it as unknown and 123 survives; after the
  // set below, the same get returns 7.
  EXPECT_EQ(static_cast<int32_t>(CERT_EN_ITEM_UNKNOWN), call(CERT_EN_GET_REQ, 5, &v));
  EXPECT_EQ(123u, v);
  EXPECT_TRUE(traced(vz::kLevelError,
                     "cert_en_enable_info_config: GET_REQ: CERT_EN_ITEM_UNKNOWN unknown item"));
  v = 7;
  ASSERT_EQ(0, call(CERT_EN_SET_REQ, 5, &v));
  EXPECT_EQ(7u, v);
  EXPECT_EQ(1, kind10_entries());
  v = 0;
  ASSERT_EQ(0, call(CERT_EN_GET_REQ, 5, &v));
  EXPECT_EQ(7u, v);
  EXPECT_TRUE(traced(vz::kLevelTrace, "cert_en_enable_info_config: entering for unknown item"));
  EXPECT_TRUE(traced(vz::kLevelTrace,
                     "cert_en_enable_info_config: got back the return value of configuration "
                     "operation:<[0]>"));

  // The debug database never holds item 5.
  cert_en_pss_hdl_t db = nullptr;
  ASSERT_EQ(0u, cert_en_debug_conf_open(debug(), &db));
  uint8_t key5[8] = {0, 0, 0, 10, 0, 0, 0, 5};
  cert_en_pss_desc_t k{key5, 8};
  uint32_t st = 0;
  vz::pss_fetch(db, &k, &st);
  cert_en_debug_conf_close(db);
  EXPECT_EQ(CERT_EN_PSS_ERR_NOT_FOUND, st);
}

TEST_F(EnableInfoTest, OtherCodesLeaveTheValue) {
  // Codes other than get and set succeed without touching the value, whereas a get with a null
  // value returns -1.
  for (int op : {CERT_EN_GETNEXT_REQ, CERT_EN_DELETE_REQ}) {
    uint32_t v = 0x01020304;
    EXPECT_EQ(0, call(op, 0, &v));
    EXPECT_EQ(0x01020304u, v);
  }
  EXPECT_EQ(-1, call(CERT_EN_GET_REQ, 0, nullptr));
}

TEST_F(EnableInfoTest, FailuresKeepTheValueAndClose) {
  uint32_t v = 3;
  call(CERT_EN_GET_REQ, 5, &v);  // creates both databases
  call(CERT_EN_GET_REQ, 0, &v);
  // The get of item 0 succeeded and overwrote v, so the marker is set again before the faults.
  v = 3;
  plat_fault_clear();
  plat_fault_inject("pss2_store", 1, PSS2_ERR_IO);
  EXPECT_EQ(static_cast<int32_t>(PSS2_ERR_IO), call(CERT_EN_SET_REQ, 5, &v));
  EXPECT_EQ(3u, v);
  EXPECT_TRUE(traced(vz::kLevelError,
                     "cert_en_enable_info_config: SET_REQ: pss2_store error 1078460418 for unknown "
                     "item"));
  plat_fault_inject("pss2_fetch", 1, PSS2_ERR_IO);
  EXPECT_EQ(static_cast<int32_t>(PSS2_ERR_IO), call(CERT_EN_GET_REQ, 0, &v));
  EXPECT_EQ(3u, v);
  // Equal counts show that the failed store and fetch still closed the handles they had opened.
  EXPECT_EQ(plat_call_count("pss2_open"), plat_call_count("pss2_close"));

  const std::string missing = dir() + "/no-such-dir/conf.db";
  EXPECT_NE(0, cert_en_enable_info_config(missing.c_str(), debug(), CERT_EN_SET_REQ, 5, &v));
  EXPECT_EQ(3u, v);
}

TEST_F(EnableInfoTest, ItemNames) {
  EXPECT_STREQ("Cert-enroll Daemon debug", cert_en_enable_info_to_str(0));
  EXPECT_EQ(nullptr, cert_en_enable_info_to_str(1));
  EXPECT_EQ(1, cert_en_enable_info_str_table_size);
  // A size beyond the table's rows is not followed past them.
  cert_en_enable_info_str_table_size = 1000;
  EXPECT_EQ(nullptr, cert_en_enable_info_to_str(1));
  // The size is a global shared with other tests, so it must be put back.
  cert_en_enable_info_str_table_size = 1;
}

}  // namespace
