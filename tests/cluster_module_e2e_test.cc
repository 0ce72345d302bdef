// cluster_module_e2e_test.cc: the cluster module is mapped only by a
// process on the cluster. vzcfg on LMDB maps neither the module nor
// gRPC; on etcd its first open loads both (the cluster here is out of
// reach, so the command fails, after the load). What a process maps is
// read from the dynamic loader's own account of it (LD_DEBUG=libs). The
// programs run where /oxal and /mnt/pss are the test's own.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/programs.h"
#include "support/test_env.h"

#ifndef VZ_HAVE_ETCD
#error "VZ_HAVE_ETCD says whether the build has the cluster module"
#endif

namespace {

using vz::test::EnvList;
using vz::test::ProgramResult;
using vz::test::run_program;

// Whether the loader initialised a shared object whose name holds library.
bool loaded(const ProgramResult &r, const std::string &library) {
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    const size_t init = line.find("calling init: ");
    if (init != std::string::npos && line.find(library, init) != std::string::npos) return true;
  }
  return false;
}

// The tables' work in the certificate stores stays in the test's own
// /oxal and /mnt/pss.
void maps_the_module_only_on_the_cluster() {
  const std::string dir = vz::test::make_temp_dir("vz-cluster-module");
  ASSERT_EQ(run_program(dir, "vzcfg", {"--db", "conf.db", "trustpoint", "set", "tp1"}).exit_code,
            0);
  struct Case {
    const char *name;
    EnvList env;
    bool maps_module;
  };
  std::vector<Case> cases = {{"lmdb", {{"LD_DEBUG", "libs"}}, false}};
  if (VZ_HAVE_ETCD) {
    cases.push_back({"etcd",
                     {{"LD_DEBUG", "libs"},
                      {"VZ_PLATFORM_STORE", "etcd"},
                      {"VZ_PLATFORM_ETCD_ENDPOINTS", "https://127.0.0.1:1"}},
                     true});
  }
  for (const Case &c : cases) {
    const ProgramResult r =
        run_program(dir, "vzcfg", {"--db", "conf.db", "trustpoint", "list"}, c.env);
    ASSERT_TRUE(loaded(r, "libvzplatform.so")) << c.name << ": no account of the loads:\n" << r.err;
    EXPECT_EQ(loaded(r, "libvzplatform_cluster.so"), c.maps_module) << c.name << "\n" << r.err;
    EXPECT_EQ(loaded(r, "libgrpc.so"), c.maps_module) << c.name << "\n" << r.err;
    EXPECT_EQ(r.exit_code == 0, !c.maps_module) << c.name << "\n" << r.err;
  }
  vz::test::remove_tree(dir);
}

TEST(ClusterModule, OnlyAProcessOnTheClusterMapsTheModuleAndItsClient) {
  vz::test::run_in_store_namespace(maps_the_module_only_on_the_cluster);
}

}  // namespace
