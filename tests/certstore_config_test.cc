// certstore_config_test.cc: the certificate-store type: what each operation
// leaves in the caller's value (network order), what it stores, its
// failures and that it closes every handle it opened.
#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "frame/db.h"
#include "frame/pss.h"
#include "support/test_env.h"
#include "vererarevoziz.h"
#include "vzplat/faults.h"
#include "vzplat/pss2.h"
#include "vzplat/settings.h"

namespace vz::test {
namespace {

// Runs the certificate-store operation on a database and checks its return code, what it leaves in
// the caller's variable and the bytes it stored. The stored bytes are read back through a separate
// handle, apart from the operation's own GET. Injected storage faults, call counts and the trace
// history show what happens on the failing paths. Most tests begin with a SET, because the later
// steps need an entry to find, delete or keep.
constexpr int kGetNext = CERT_EN_GETNEXT_REQ;

class CertstoreTest : public DbTest {
 protected:
  int32_t run(int op, uint32_t *value) { return cert_en_certstore_config(conf(), op, value); }

  // The stored entry under key 00 00 00 08, or "" when there is none.
  std::string stored() {
    cert_en_pss_hdl_t db = nullptr;
    EXPECT_EQ(0u, cert_en_conf_open(conf(), &db));
    uint8_t key_bytes[4] = {0, 0, 0, 8};
    cert_en_pss_desc_t key = {key_bytes, 4};
    uint32_t st = 0;
    cert_en_pss_desc_t *v = pss_fetch(db, &key, &st);
    // The descriptor is read only when the fetch succeeded. Its bytes are copied with their
    // length, since they contain zeros, and before the handle is closed.
    std::string out = st == 0 ? std::string(static_cast<const char *>(v->ptr), v->len) : "";
    cert_en_conf_close(db);
    return out;
  }
};

TEST_F(CertstoreTest, ValueComesBackInNetworkOrder) {
  struct Case {
    const char *what;
    int op;
    int32_t rc;
    uint32_t host_after;  // ntohl of the caller's value on return
  };
  uint32_t v = 5;
  ASSERT_EQ(0, run(CERT_EN_SET_REQ, &v));
  // A second conversion would turn the value back into a plain 5 on a little-endian host, which
  // this comparison catches.
  EXPECT_EQ(htonl(5), v) << "SET leaves the value converted once";
  EXPECT_EQ(std::string("\0\0\0\5", 4), stored());

  // The rows depend on their order: GET needs the value set above, the first DELETE removes it,
  // the second finds nothing and still returns 0, and the last GET reports that it is missing.
  const Case cases[] = {
      {"GET of a stored value", CERT_EN_GET_REQ, 0, 5},
      {"unhandled code", kGetNext, 0, 0x1234},
      {"DELETE", CERT_EN_DELETE_REQ, 0, 0x1234},
      {"DELETE of nothing", CERT_EN_DELETE_REQ, 0, 0x1234},
      {"GET after DELETE", CERT_EN_GET_REQ, static_cast<int32_t>(CERT_EN_PSS_ERR_NOT_FOUND),
       0x1234},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Every row starts from 0x1234 in host order. Even a row that neither reads nor stores the
    // value expects it back in network order, hence the ntohl below.
    uint32_t value = 0x1234;
    EXPECT_EQ(c.rc, run(c.op, &value));
    EXPECT_EQ(c.host_after, ntohl(value));
  }
  EXPECT_EQ("", stored()) << "GETNEXT stored nothing, DELETE removed the value";
  EXPECT_TRUE(traced(102, "cert_en_certstore_config: not found \n"));
  EXPECT_EQ(2u, plat_call_count("pss2_open") - plat_call_count("pss2_close"))
      << "every handle is closed; the failed first open and the creating open have none";
}

TEST_F(CertstoreTest, NullValueIsRefusedBeforeAnyOpen) {
  // The unhandled code is refused as well, so the null check does not depend on what the operation
  // would do with the value.
  for (int op : {CERT_EN_GET_REQ, kGetNext, CERT_EN_SET_REQ}) {
    EXPECT_EQ(-1, run(op, nullptr));
  }
  EXPECT_EQ(0u, plat_call_count("pss2_open"));
  EXPECT_TRUE(history().empty());
}

TEST_F(CertstoreTest, SetAndGetTraceTheHostValue) {
  uint32_t v = 7;
  ASSERT_EQ(0, run(CERT_EN_SET_REQ, &v));
  // SET left v in network order and GET overwrites it. The trace must still say 7, the value as
  // the host reads it.
  ASSERT_EQ(0, run(CERT_EN_GET_REQ, &v));
  EXPECT_TRUE(traced(103, "cert_en_certstore_config "));
  EXPECT_TRUE(traced(103, "cert_en_certstore_config: SET request for cert store type : 7"));
  EXPECT_TRUE(traced(103, "cert_en_certstore_config: SET done"));
  EXPECT_TRUE(traced(103, "cert_en_certstore_config: GET request for cert store type : 7"));
  EXPECT_TRUE(traced(102, "cert_en_certstore_config pss close"));
}

TEST_F(CertstoreTest, StorageFailuresAreReturnedAndTraced) {
  uint32_t v = 1;
  // This entry gives DELETE and GET something to act on, and the check after the loop proves that
  // no failed operation changed it.
  ASSERT_EQ(0, run(CERT_EN_SET_REQ, &v));
  struct Case {
    const char *fn;
    int op;
    const char *trace;  // error-level trace, or null for none
  };
  const Case cases[] = {
      {"pss2_store", CERT_EN_SET_REQ,
       "cert_en_certstore_config: SET_REQ:  pss store error 1078460418"},
      {"pss2_delete", CERT_EN_DELETE_REQ,
       "cert_en_certstore_config: DELETE_REQ:  error 1078460418"},
      {"pss2_fetch", CERT_EN_GET_REQ, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fn);
    // Without this, the close trace of the round before would satisfy the check in this one.
    clear_history();
    ASSERT_EQ(0, plat_fault_inject(c.fn, 1, PSS2_ERR_IO));
    uint32_t value = 9;
    EXPECT_EQ(static_cast<int32_t>(PSS2_ERR_IO), run(c.op, &value));
    // The value is in network order after a failure too, unlike after a failed open, where it is
    // not converted at all.
    EXPECT_EQ(htonl(9), value);
    if (c.trace != nullptr) {
      EXPECT_TRUE(traced(102, c.trace));
    }
    EXPECT_TRUE(traced(102, "cert_en_certstore_config pss close"));
    plat_fault_clear();
  }
  EXPECT_EQ(std::string("\0\0\0\1", 4), stored()) << "the stored value survived";
}

TEST_F(CertstoreTest, FailedOpenLeavesTheValueAlone) {
  const std::string startup = dir() + "/startup.db";
  uint32_t v = 3;
  // Here SET meets a missing database and must report that rather than create the file.
  EXPECT_EQ(static_cast<int32_t>(PSS2_ERR_NO_DB),
            cert_en_certstore_config(startup.c_str(), CERT_EN_SET_REQ, &v));
  EXPECT_EQ(3u, v);
  EXPECT_FALSE(file_exists(startup));
  EXPECT_TRUE(traced(102, "cert_en_certstore_config: cert_en_conf_open error 1078460421"));
}

TEST_F(CertstoreTest, CreatedDatabaseWithoutDefaultRecordIsClosed) {
  const mode_t saved = umask(022);
  // The fault hits the store that puts the default record into the new database, before the
  // caller's value is converted or stored, so v is still 3 in host order.
  ASSERT_EQ(0, plat_fault_inject("pss2_store", 1, PSS2_ERR_IO));
  uint32_t v = 3;
  EXPECT_EQ(static_cast<int32_t>(PSS2_ERR_IO), run(CERT_EN_SET_REQ, &v));
  EXPECT_EQ(3u, v);
  EXPECT_EQ(1u, plat_call_count("pss2_close")) << "the handle handed back is closed";
  // Calling umask returns the current mask while it puts back the one the process had before the
  // test.
  EXPECT_EQ(022u, umask(saved)) << "and its close restored the mask";
}

}  // namespace
}  // namespace vz::test
