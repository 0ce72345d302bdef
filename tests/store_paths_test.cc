// store_paths_test.cc: the runtime and persistent store roots per VDC and
// remote-lookup flag, and the flag itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/test_env.h"
#include "vererarevoziz.h"
#include "vzplat/settings.h"

namespace {

using StoreRoots = vz::test::StoreLayoutTest;

// Checks the two store roots that are composed from the current VDC and the remote flag, and the
// flag's setter and getter. A table pairs settings with expected paths; each case sets both inputs
// before it reads the roots. The roots live in exported buffers, so a later call changes what an
// earlier pointer shows.
struct RootCase {
  uint32_t vdc;
  int remote;
  const char *runtime;
  const char *persistent;
};

// VDC 1 is the one without a vdc_ directory; 0 and 65535 get one. The runtime root ends in a
// slash, the persistent one does not. With the mask, 0x10001 becomes 1 and 0xabcd0005 becomes 5.
const RootCase kRoots[] = {
    {1, 0, "/oxal/etc/certstore/", "/mnt/pss/cert-store"},
    {1, 1, "/oxal/etc/certstore/remote/", "/mnt/pss/cert-store/remote"},
    {3, 0, "/vdc_3/oxal/etc/certstore/", "/mnt/pss/vdc_3/cert-store"},
    {3, 1, "/vdc_3/oxal/etc/certstore/remote/", "/mnt/pss/vdc_3/cert-store/remote"},
    {0, 0, "/vdc_0/oxal/etc/certstore/", "/mnt/pss/vdc_0/cert-store"},
    {65535, 0, "/vdc_65535/oxal/etc/certstore/", "/mnt/pss/vdc_65535/cert-store"},
    // Only the low 16 bits of the system manager's answer count.
    {0x10001, 0, "/oxal/etc/certstore/", "/mnt/pss/cert-store"},
    {0xabcd0005, 1, "/vdc_5/oxal/etc/certstore/remote/", "/mnt/pss/vdc_5/cert-store/remote"},
};

TEST_F(StoreRoots, FollowVdcAndRemoteFlag) {
  for (const RootCase &c : kRoots) {
    SCOPED_TRACE("vdc " + std::to_string(c.vdc) + " remote " + std::to_string(c.remote));
    plat_set_vdc(c.vdc);
    set_remote_cert_lookup(c.remote);
    EXPECT_STREQ(c.runtime, get_cert_store_path_runtime());
    EXPECT_STREQ(c.persistent, get_cert_store_path_persistent());
  }
}

TEST_F(StoreRoots, ReturnTheirExportedBuffersRewrittenEachCall) {
  char *first = get_cert_store_path_runtime();
  // Compares pointers, not text: the caller gets the exported array itself and has nothing to
  // free.
  EXPECT_EQ(tav_cert_store_path_runtime, first);
  EXPECT_EQ(tav_cert_store_path_persistent, get_cert_store_path_persistent());
  plat_set_vdc(7);
  EXPECT_EQ(first, get_cert_store_path_runtime());
  // first was not assigned again, yet it shows VDC 7: a caller that needs the old path must copy
  // it before the next call.
  EXPECT_STREQ("/vdc_7/oxal/etc/certstore/", first);
  get_cert_store_path_persistent();
  EXPECT_STREQ("/mnt/pss/vdc_7/cert-store", tav_cert_store_path_persistent);
}

TEST_F(StoreRoots, RemoteFlagStoresOneForAnyNonZero) {
  // Needs the flag to be 0 when the test begins, so no earlier test may leave it set.
  EXPECT_EQ(0u, get_remote_cert_lookup());
  for (int on : {5, -1, 1}) {
    set_remote_cert_lookup(on);
    // The variable is read directly too, so a setter that stored 5 and left the getter to reduce
    // it to 1 would fail.
    EXPECT_EQ(1, remote_cert_lookup);
    EXPECT_EQ(1u, get_remote_cert_lookup());
  }
  set_remote_cert_lookup(0);
  EXPECT_EQ(0u, get_remote_cert_lookup());
}

}  // namespace
