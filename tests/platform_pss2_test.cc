// platform_pss2_test.cc: the stand-in storage service's contract on one
// database on the LMDB backend: the cases every backend runs
// (support/pss_contract.h), and the map that grows under kept snapshots.
// Files and URIs are tested in platform_pss2_files_test.cc, several
// processes and threads in platform_pss2_processes_test.cc; the etcd
// backend in etcd_pss2_test.cc.
#include <string>

#include "support/pss_contract.h"
#include "support/pss_fixture.h"
#include "support/test_env.h"
#include "vzplat/faults.h"
#include "vzplat/pss2.h"
#include "vzplat/settings.h"

namespace {

using vz::test::PssContract;
vz::test::LmdbBackend g_lmdb;
// Named, so that the test names do not carry the backend's address.
INSTANTIATE_TEST_SUITE_P(Lmdb, PssContract, ::testing::Values(&g_lmdb),
                         [](const auto &) { return std::string("lmdb"); });

using vz::test::expect_many;
using vz::test::PssTest;
using vz::test::store_many;
using vz::test::text;

// Growing the map makes the snapshots other handles keep between their
// calls stale (the same thread's included, without waiting on them); each
// drops its stale one at its next call, and its cursor goes on where it was.
TEST_F(PssTest, MapGrowthEndsKeptSnapshotsAndCursorsGoOn) {
  pss2_hdl_t w = create();
  for (const char *k : {"a", "b", "c"}) ASSERT_EQ(0u, put(w, k, std::string("v") + k));
  uint32_t st = 1;
  pss2_hdl_t h = open(path_, PSS2_OPEN_EXISTING, &st);
  ASSERT_NE(nullptr, h);
  ASSERT_EQ(0u, move2key(&h, "a"));
  EXPECT_EQ("va", text(pss2_getvalue(h, &st)));
  store_many(w, "big", 12 << 20, 64 << 10);
  pss2_move2location(&h, 1, PSS2_LOC_NEXT, &st);
  ASSERT_EQ(0u, st);
  EXPECT_EQ("b", key_under_cursor(h, &st));
  EXPECT_EQ("vb", text(pss2_getvalue(h, &st)));
  EXPECT_EQ(std::string(64 << 10, 'a'), get(h, "big0", &st));
}

TEST_F(PssTest, DatabaseGrowsPastItsInitialMap) {
  pss2_hdl_t h = create();
  store_many(h, "big", 12 << 20, 64 << 10);
  close(h);
  plat_reset();
  uint32_t st = 1;
  h = open(path_, PSS2_OPEN_EXISTING, &st);
  ASSERT_NE(nullptr, h);
  expect_many(h, "big", 12 << 20, 64 << 10);
}

}  // namespace
