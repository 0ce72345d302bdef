// common_op_param_test.cc: the per-trustpoint common operation parameter
// blocks: their key, byte order, not-found rules and refused labels.
#include <gtest/gtest.h>

#include <cstring>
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

using Bytes = std::vector<uint8_t>;
// The status is cast to the function's signed return type, so the comparisons below are between
// two int32_t values.
constexpr int32_t kNotFound = static_cast<int32_t>(CERT_EN_PSS_ERR_NOT_FOUND);

class CommonOpParamTest : public vz::test::DbTest {
 protected:
  // Every byte first gets a pattern, i * 7 modulo 256 (byte 37 holds 3), so that a byte moved or
  // lost by a call shows up in a comparison. The label is zeroed before it is written, which
  // leaves no pattern after its terminator, and snprintf cuts a label that does not fit.
  static cert_en_common_op_param_t block(const char *label) {
    cert_en_common_op_param_t r;
    for (size_t i = 0; i < sizeof r; ++i) reinterpret_cast<uint8_t *>(&r)[i] = uint8_t(i * 7);
    std::memset(r.label, 0, sizeof r.label);
    std::snprintf(r.label, sizeof r.label, "%s", label);
    r.op_param1 = 0x01020304;
    r.op_param2 = 42;
    return r;
  }
  int32_t call(int op, cert_en_common_op_param_t *r) {
    return cert_en_common_op_param_config(conf(), op, r);
  }
  // The whole object is compared, padding included; this works because block() has written each of
  // its bytes.
  static Bytes bytes(const cert_en_common_op_param_t &r) {
    const auto *p = reinterpret_cast<const uint8_t *>(&r);
    return Bytes(p, p + sizeof r);
  }
  // The stored value under the 77-byte key of label, or empty.
  Bytes stored(const std::string &label) {
    // The label starts at byte 12 and the rest stays zero. A 64-character label fills bytes 12 to
    // 75 and leaves byte 76 as its terminator; the copy has no bound of its own, so label must not
    // exceed 65 bytes.
    Bytes key(77, 0);
    vz::store_be32(key.data(), 0, 6);
    vz::store_be32(key.data(), 4, 1);
    std::memcpy(key.data() + 12, label.data(), label.size());
    cert_en_pss_hdl_t db = nullptr;
    EXPECT_EQ(0u, cert_en_conf_open(conf(), &db));
    cert_en_pss_desc_t k{key.data(), 77};
    uint32_t st = 0;
    const cert_en_pss_desc_t *v = vz::pss_fetch(db, &k, &st);
    Bytes out;
    // Any failed fetch reads as empty, not just a missing record. The value is copied out while
    // the database is still open.
    if (st == 0)
      out.assign(static_cast<uint8_t *>(v->ptr), static_cast<uint8_t *>(v->ptr) + v->len);
    cert_en_conf_close(db);
    return out;
  }
};

TEST_F(CommonOpParamTest, SetAndGetKeepTheParameterWordsInHostOrder) {
  auto r = block("tp-one");
  const Bytes given = bytes(r);
  ASSERT_EQ(0, call(CERT_EN_SET_REQ, &r));
  EXPECT_EQ(given, bytes(r)) << "SET leaves the caller's record as it was";

  Bytes expect = given;  // stored: the words in network order
  // 708 and 712 are the byte offsets of op_param1 and op_param2, so they must follow the record's
  // layout. On a little-endian host the first word goes from 04 03 02 01 to 01 02 03 04.
  vz::convert_word_at(expect.data(), 708);
  vz::convert_word_at(expect.data(), 712);
  EXPECT_EQ(expect, stored("tp-one"));

  // The fields cleared here differ from the stored block, so equality after the GET proves that
  // the call filled them in.
  auto got = block("tp-one");
  std::memset(got.param_data1, 0, sizeof got.param_data1);
  got.op_param1 = got.op_param2 = 0;
  ASSERT_EQ(0, call(CERT_EN_GET_REQ, &got));
  EXPECT_EQ(given, bytes(got));
  EXPECT_TRUE(
      traced(vz::kLevelTrace, "cert_en_common_op_param_config: entering for trustpoint tp-one"));
  EXPECT_TRUE(traced(vz::kLevelTrace,
                     "cert_en_common_op_param_config: got back the return value of trustpoint "
                     "tp-one operation: <[0]>"));
  EXPECT_TRUE(traced(vz::kLevelTrace,
                     "cert_en_common_op_param_config: returning retval 0 for trustpoint:tp-one"));
}

TEST_F(CommonOpParamTest, MissingBlockIsNotFoundForGetAndDelete) {
  auto r = block("absent");
  const Bytes given = bytes(r);
  EXPECT_EQ(kNotFound, call(CERT_EN_GET_REQ, &r));
  EXPECT_EQ(given, bytes(r));
  EXPECT_TRUE(traced(vz::kLevelError,
                     "cert_en_common_op_param_config: no common op param conf with label:absent"));
  EXPECT_EQ(kNotFound, call(CERT_EN_DELETE_REQ, &r));
  EXPECT_EQ(given, bytes(r));

  auto present = block("present");
  ASSERT_EQ(0, call(CERT_EN_SET_REQ, &present));
  EXPECT_EQ(0, call(CERT_EN_DELETE_REQ, &present));
  EXPECT_TRUE(stored("present").empty());
}

TEST_F(CommonOpParamTest, OtherCodesChangeNothing) {
  for (int op : {CERT_EN_GETNEXT_REQ, CERT_EN_SNMP_GETNEXT_REQ, 0}) {
    auto r = block("tp");
    const Bytes given = bytes(r);
    EXPECT_EQ(0, call(op, &r)) << op;
    EXPECT_EQ(given, bytes(r));
  }
  EXPECT_TRUE(stored("tp").empty());
  // A null record is refused with -1 whatever the code, unlike the unhandled codes above, which
  // return 0.
  for (int op : {1, 2, 3, 4}) EXPECT_EQ(-1, cert_en_common_op_param_config(conf(), op, nullptr));
}

TEST_F(CommonOpParamTest, LabelMustEndWithinItsField) {
  const std::string longest(64, 'L');
  auto r = block(longest.c_str());
  ASSERT_EQ(0, call(CERT_EN_SET_REQ, &r));
  EXPECT_EQ(sizeof r, stored(longest).size());

  // With the store removed, a file found afterwards could only come from the refused calls.
  vz::test::remove_tree(conf());
  auto over = block("");
  // Filling the whole field leaves no terminator in it, which block() cannot produce.
  std::memset(over.label, 'L', sizeof over.label);
  const Bytes given = bytes(over);
  for (int op : {1, 3, 4}) {
    EXPECT_EQ(static_cast<int32_t>(CERT_EN_LABEL_TOO_LONG), call(op, &over));
    EXPECT_EQ(given, bytes(over));
  }
  // stored() would not do for this check, as it opens the database itself.
  EXPECT_FALSE(vz::test::file_exists(conf())) << "nothing opened or created";
}

TEST_F(CommonOpParamTest, FailedStoreReturnsItsStatusAndCloses) {
  auto r = block("tp");
  // The result is ignored: the label is absent, and the call matters only for its side effect,
  // before the fault is set.
  call(CERT_EN_GET_REQ, &r);  // creates the database
  plat_fault_clear();
  plat_fault_inject("pss2_store", 1, PSS2_ERR_IO);
  r = block("tp");
  const Bytes given = bytes(r);
  EXPECT_EQ(static_cast<int32_t>(PSS2_ERR_IO), call(CERT_EN_SET_REQ, &r));
  EXPECT_EQ(given, bytes(r)) << "the words are back in host order";
  EXPECT_TRUE(traced(vz::kLevelError,
                     "cert_en_common_op_param_config: SET_REQ: pss2_store  error 1078460418for "
                     "trustpoint:tp"));
  // Comparing the two counts with each other shows that the failed store also released its handle,
  // without fixing how many opens a call makes.
  EXPECT_EQ(plat_call_count("pss2_open"), plat_call_count("pss2_close"));
}

}  // namespace
