// trustpoint_test.cc: what is particular to the trustpoint table: the
// empty-label refusal, the CA-authenticated refusal with a real CA
// certificate file, the stored format and byte order of its record, and its
// own trace messages.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "frame/byte_order.h"
#include "frame/label_index.h"
#include "frame/pss.h"
#include "support/label_tables.h"
#include "support/test_env.h"
#include "tables/label_lookups.h"
#include "vererarevoziz.h"
#include "vzplat/faults.h"
#include "vzplat/pss2.h"
#include "vzplat/settings.h"

namespace {

using TrustpointTest = vz::test::LabelTableTest<vz::test::Trustpoints>;

// Checks the trustpoint table from several sides at once: the status and record a call gives back,
// the bytes stored under the index, the label's map entry, and the trace events. A test builds a
// record with make, sends it through call, and then looks at the store directly, so a mistake made
// alike in writing and reading still shows. The tests of refused deletion need certificate files
// at fixed paths and therefore run inside the store namespace.
TEST_F(TrustpointTest, EmptyLabelIsRefused) {
  cert_en_trustpoint_conf_t r = make(0, "");
  EXPECT_EQ(static_cast<int32_t>(CERT_EN_ITEM_UNKNOWN), call(CERT_EN_SET_REQ, r));
  EXPECT_TRUE(
      traced(102, "cert_en_trustpoint_config: SET request for trustpoint index:0; label is empty"));
  EXPECT_EQ(0u, count());
  EXPECT_EQ("", stored_record(1));
  EXPECT_EQ("", stored_map(""));
}

TEST_F(TrustpointTest, RecordIsStoredBigEndianAndReturnedInHostOrder) {
  cert_en_trustpoint_conf_t r = make(0, "tp1");
  // The five values differ, so exchanged slots show, and so does a wrong byte order: 0x01000002
  // with its bytes reversed reads 0x02000001.
  for (int i = 0; i < 5; ++i) r.tp_params[i] = 0x01000000u + static_cast<uint32_t>(i);
  r.tp_param6 = 0x0a0b0c0d;
  // The cast keeps the low eight bits, so an index of 37 would give 259 - 256 = 3. As 7 is odd, no
  // value repeats within 256 consecutive bytes.
  for (size_t i = 0; i < sizeof r.tp_data; ++i) r.tp_data[i] = static_cast<uint8_t>(i * 7);
  // The call writes into r, as the index going from 0 to 1 shows, so the comparisons need a copy
  // of what was sent.
  cert_en_trustpoint_conf_t sent = r;
  ASSERT_EQ(0, call(CERT_EN_SET_REQ, r));
  EXPECT_EQ(1u, uint32_t{r.index});
  EXPECT_EQ(0, std::memcmp(sent.tp_params, r.tp_params, sizeof r.tp_params));
  EXPECT_EQ(uint32_t{sent.tp_param6}, uint32_t{r.tp_param6});
  EXPECT_EQ(0, std::memcmp(sent.tp_data, r.tp_data, sizeof r.tp_data));

  const std::string v = stored_record(1);
  ASSERT_EQ(sizeof r, v.size());
  // Read at fixed offsets from the raw bytes, not through the struct, so a change of the stored
  // layout fails here. The five parameters start at 1161, the last at 1161 + 16 = 1177, which puts
  // the next field at 1181 and set_time at 1185.
  EXPECT_EQ(1u, vz::load_be32(v.data(), 0));
  EXPECT_STREQ("tp1", v.data() + 4);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(uint32_t{sent.tp_params[i]}, vz::load_be32(v.data(), 1161 + 4 * i));
  EXPECT_EQ(uint32_t{sent.tp_param6}, vz::load_be32(v.data(), 1181));
  EXPECT_EQ(uint32_t{r.set_time}, vz::load_be32(v.data(), 1185));
  // The length is given because a string built from the bare literal would end at its first zero
  // byte. The map holds index 1 as four big-endian bytes.
  EXPECT_EQ(std::string("\0\0\0\1", 4), stored_map("tp1"));

  // Only the index is filled in; the label, like every other byte, has to come back from the store
  // to match r.
  cert_en_trustpoint_conf_t got = make(1, "");
  ASSERT_EQ(0, call(CERT_EN_GET_REQ, got));
  EXPECT_EQ(0, std::memcmp(&r, &got, sizeof r));
}

TEST_F(TrustpointTest, TracesOfASetAndAFailedStore) {
  cert_en_trustpoint_conf_t r = make(0, "tp1");
  ASSERT_EQ(0, call(CERT_EN_SET_REQ, r));
  // The whole list is compared, so an extra, lost or reordered message fails. The lookup error
  // 1078460419 is 0x40480003 and belongs to a normal first SET: the label is not there yet, and
  // the call goes on to assign index 1 and return 0.
  EXPECT_EQ((std::vector<std::string>{
                "cert_en_trustpoint_config: entering for trustpoint tp1, index 0",
                "cert_en_trustpoint_config: SET request for trustpoint index:0 label:tp1",
                "find_cert_en_trustpoint: entering for trustpoint tp1",
                "find_cert_en_trustpoint: trustpoint tp1 does not exist in PSS",
                "cert_en_trustpoint_config: SET_REQ: get the unique index failed with error "
                "1078460419 for trustpoint:tp1",
                "cert_en_trustpoint_config: SET done trustpoint index:1 label:tp1",
                "cert_en_trustpoint_config: got back the return value of trustpoint tp1 "
                "operation: <[0]>",
                "cert_en_trustpoint_config: returning retval 0 for trustpoint:tp1",
            }),
            own_messages());

  // The first SET's messages are dropped so that the list below holds only the second call's. The
  // fault is set up after the first SET so that the label already exists: the lookup finds index
  // 1, and the failed store is the only message of level 102.
  clear_history();
  ASSERT_EQ(0, plat_fault_inject("pss2_store", 1, PSS2_ERR_IO));
  r = make(0, "tp1");
  EXPECT_EQ(static_cast<int32_t>(PSS2_ERR_IO), call(CERT_EN_SET_REQ, r));
  EXPECT_EQ((std::vector<std::string>{
                "cert_en_trustpoint_config: SET_REQ: pss2_store  error 1078460418for "
                "trustpoint:tp1",
            }),
            own_messages(102));
  EXPECT_TRUE(traced(103, "find_cert_en_trustpoint: exiting for trustpoint tp1 index is 1"));
}

TEST_F(TrustpointTest, PresentCaCertificateRefusesDelete) {
  vz::test::run_in_store_namespace([this] {
    ASSERT_EQ(0, mkdir("/oxal/etc", 0755));
    ASSERT_EQ(0, mkdir("/oxal/etc/certstore", 0755));
    cert_en_trustpoint_conf_t r = make(0, "tp1");
    ASSERT_EQ(0, call(CERT_EN_SET_REQ, r));
    vz::test::write_file("/oxal/etc/certstore/tp1.crt", "certificate");

    // Deleted by index with another label: the stored label names the file.
    cert_en_trustpoint_conf_t del = make(1, "other");
    EXPECT_EQ(static_cast<int32_t>(CERT_EN_CA_AUTHENTICATED), call(CERT_EN_DELETE_REQ, del));
    EXPECT_TRUE(traced(102, "cert_en_trustpoint_config: DELETE_REQ: CERT_EN_CA_AUTHENTICATED"));
    // A refused delete must leave everything in place: the record, the label's map entry and the
    // count.
    EXPECT_NE("", stored_record(1));
    EXPECT_EQ(std::string("\0\0\0\1", 4), stored_map("tp1"));
    EXPECT_EQ(1u, count());

    r = make(0, "tp1");
    EXPECT_EQ(0, call(CERT_EN_SET_REQ, r)) << "an authenticated trustpoint can be updated";

    // With the file gone the delete succeeds, this time finding the trustpoint by label with index
    // 0.
    ASSERT_EQ(0, unlink("/oxal/etc/certstore/tp1.crt"));
    del = make(0, "tp1");
    EXPECT_EQ(0, call(CERT_EN_DELETE_REQ, del));
    EXPECT_EQ(0u, count());
  });
}

// A label with a "/" names no file in the store, so a file it would reach
// elsewhere does not hold the trustpoint; "." and ".." name files inside it.
TEST_F(TrustpointTest, OnlyALabelNamingAStoreFileCanRefuseDelete) {
  vz::test::run_in_store_namespace([this] {
    ASSERT_EQ(0, mkdir("/oxal/etc", 0755));
    ASSERT_EQ(0, mkdir("/oxal/etc/certstore", 0755));
    // Appending ".crt" to "../escaped" under the store directory would reach this file, yet that
    // delete must return 0. The label ".." gives "...crt", an ordinary name inside the store, so
    // its delete is refused.
    vz::test::write_file("/oxal/etc/escaped.crt", "certificate outside the store");
    vz::test::write_file("/oxal/etc/certstore/...crt", "certificate of ..");
    const struct {
      const char *label;
      int32_t status;
    } cases[] = {{"../escaped", 0}, {"..", static_cast<int32_t>(CERT_EN_CA_AUTHENTICATED)}};
    for (const auto &c : cases) {
      cert_en_trustpoint_conf_t r = make(0, c.label);
      ASSERT_EQ(0, call(CERT_EN_SET_REQ, r)) << c.label;
      cert_en_trustpoint_conf_t del = make(0, c.label);
      EXPECT_EQ(c.status, call(CERT_EN_DELETE_REQ, del)) << c.label;
    }
  });
}

TEST_F(TrustpointTest, FileExists) {
  // A directory counts as existing too, and a null path is answered with 0.
  EXPECT_EQ(1, cert_en_file_exists(dir().c_str()));
  EXPECT_EQ(0, cert_en_file_exists((dir() + "/absent").c_str()));
  EXPECT_EQ(0, cert_en_file_exists(nullptr));
}

}  // namespace
