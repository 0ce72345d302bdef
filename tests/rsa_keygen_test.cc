// rsa_keygen_test.cc: what is particular to the RSA key-pair table: the
// stored format and byte order of its record (key_opts never swapped), the
// accepted empty label, its own trace messages, the key-file step after a
// SET and the exported variable.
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

using RsaKeygenTest = vz::test::LabelTableTest<vz::test::KeyPairs>;

// The caller works in host order and the table converts: integers are checked both in the struct
// and as big-endian bytes in the store, while the two key_opts bytes must keep their order.
TEST_F(RsaKeygenTest, RecordIsStoredBigEndianAndKeyOptsAreNeverSwapped) {
  in_store([&] {
    cert_en_rsa_keygen_conf_t r = make(0, "k1");
    r.key_param = 2048;
    r.key_opts[0] = 0x12;
    r.key_opts[1] = 0x34;
    ASSERT_EQ(0, call(CERT_EN_SET_REQ, r));
    // SET writes the index it assigned back into the caller's record, so a request sent with index
    // 0 returns with 1. The braces copy the field, since gtest takes its arguments by reference
    // and fields here can be unaligned.
    EXPECT_EQ(1u, uint32_t{r.index});
    EXPECT_EQ(2048u, uint32_t{r.key_param});

    const std::string v = stored_record(1);
    // Must hold before the fixed offsets below are read, or a short record would be read past its
    // end.
    ASSERT_EQ(sizeof r, v.size());
    EXPECT_EQ(1u, vz::load_be32(v.data(), 0));
    EXPECT_STREQ("k1", v.data() + 4);
    // The index takes bytes 0 to 3 and the label 65 bytes from 4, so key_param starts at 4 + 65 =
    // 69, key_opts at 73 and set_time at 75.
    EXPECT_EQ(2048u, vz::load_be32(v.data(), 69));
    EXPECT_EQ("\x12\x34", v.substr(73, 2));
    EXPECT_EQ(uint32_t{r.set_time}, vz::load_be32(v.data(), 75));

    cert_en_rsa_keygen_conf_t got = make(0, "k1");
    ASSERT_EQ(0, call(CERT_EN_GET_REQ, got));
    // Comparing whole records also requires SET to have left r in host order, with the same
    // set_time that GET returns.
    EXPECT_EQ(0, std::memcmp(&r, &got, sizeof r));
  });
}

TEST_F(RsaKeygenTest, EmptyLabelIsAnOrdinaryLabel) {
  in_store([&] {
    cert_en_rsa_keygen_conf_t r = make(0, "");
    ASSERT_EQ(0, call(CERT_EN_SET_REQ, r));
    EXPECT_EQ(1u, uint32_t{r.index});
    cert_en_rsa_keygen_conf_t got = make(0, "");
    ASSERT_EQ(0, call(CERT_EN_GET_REQ, got));
    EXPECT_EQ(1u, uint32_t{got.index});
    // A fresh request drops the index that GET filled in, so the delete has only the empty label
    // to go by.
    got = make(0, "");
    EXPECT_EQ(0, call(CERT_EN_DELETE_REQ, got));
  });
}

TEST_F(RsaKeygenTest, TracesOfAGetByLabelAndAFailedMapStore) {
  in_store([&] {
    cert_en_rsa_keygen_conf_t r = make(0, "k1");
    ASSERT_EQ(0, call(CERT_EN_SET_REQ, r));
    clear_history();
    // SET left index 1 in r; the first expected trace needs index 0 on entry.
    r = make(0, "k1");
    ASSERT_EQ(0, call(CERT_EN_GET_REQ, r));
    EXPECT_EQ(
        (std::vector<std::string>{
            "cert_en_rsa_keygen_config: entering for rsakey k1, index 0",
            "cert_en_rsa_keygen_config: GET request for rsakey index:0 label:k1",
            "find_cert_en_rsakey: entering for rsa key k1",
            "find_cert_en_rsakey: exiting for rsa key k1 index is 1",
            "cert_en_rsa_keygen_config: Got for rsakey index:1 label:k1",
            "cert_en_rsa_keygen_config: got back the return value of rsakey k1 operation: <[0]>",
            "cert_en_rsa_keygen_config: returning retval 0 for rsakey:k1",
        }),
        own_messages());

    clear_history();
    ASSERT_EQ(0, plat_fault_inject("pss2_store", 2, PSS2_ERR_IO));
    r = make(0, "k2");
    // The failed lookup (1078460419) is normal for a new label and SET carries on; the failed map
    // store (1078460418) is what ends it and reaches the caller.
    EXPECT_EQ(static_cast<int32_t>(PSS2_ERR_IO), call(CERT_EN_SET_REQ, r));
    EXPECT_EQ((std::vector<std::string>{
                  "find_cert_en_rsakey: rsa key k2 does not exist in PSS",
                  "cert_en_rsa_keygen_config: SET_REQ: get the unique index failed with error "
                  "1078460419 for rsakey:k2",
                  "cert_en_rsa_keygen_config: SET_REQ: add new label - index mapping error "
                  "1078460418for rsakey:k2",
              }),
              own_messages(102));
  });
}

TEST_F(RsaKeygenTest, SetRestoresASetAsideKeyFile) {
  vz::test::run_in_store_namespace([this] {
    ASSERT_EQ(0, mkdir("/mnt/pss/cert-store", 0755));
    // mkdir makes one level at a time, so the parent comes first.
    ASSERT_EQ(0, mkdir("/oxal/etc", 0755));
    ASSERT_EQ(0, mkdir("/oxal/etc/certstore", 0755));
    vz::test::write_file("/mnt/pss/cert-store/k1.key.del", "private key");
    cert_en_rsa_keygen_conf_t r = make(0, "k1");
    ASSERT_EQ(0, call(CERT_EN_SET_REQ, r));
    // The set-aside file is moved back to its plain name, not copied, and its content also lands
    // in the second directory.
    EXPECT_FALSE(vz::test::file_exists("/mnt/pss/cert-store/k1.key.del"));
    EXPECT_EQ("private key", vz::test::read_file("/mnt/pss/cert-store/k1.key"));
    EXPECT_EQ("private key", vz::test::read_file("/oxal/etc/certstore/k1.key"));
  });
}

// No table call comes first; when other tests ran earlier in the same process, they must have left
// the variable at zero too.
TEST_F(RsaKeygenTest, KeyUsageVariableIsZeroAtLoad) { EXPECT_EQ(0u, cert_en_rsa_key_usage_t); }

}  // namespace
