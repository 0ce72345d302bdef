// snmp_notify.h: what the end-to-end tests of the subagent's notifications
// share: the fixture that runs each test with a private snmptrapd, the
// daemon, snmpd (sending every notification there as a v2c trap and as a
// v2c inform) and vzsnmp up, and the picking of what snmptrapd received.
#ifndef VZ_TESTS_SUPPORT_SNMP_NOTIFY_H_
#define VZ_TESTS_SUPPORT_SNMP_NOTIFY_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/snmp_e2e.h"
#include "support/snmp_trapsink.h"

namespace vz::test::snmp_notify {

inline constexpr auto kWait = std::chrono::milliseconds(10000);

inline std::vector<ChangeNotice> of_kind(const std::vector<ChangeNotice> &all, bool inform) {
  std::vector<ChangeNotice> out;
  for (const auto &n : all) {
    if (n.inform == inform) out.push_back(n);
  }
  return out;
}

// The greatest sequence number received.
inline uint64_t last_seq(const std::vector<ChangeNotice> &all) {
  uint64_t last = 0;
  for (const auto &n : all) last = std::max(last, n.last);
  return last;
}

class NotifyE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    plat_reset();
    dir_ = vz::test::make_temp_dir("vzsnmp-notify");
  }
  void TearDown() override {
    plat_reset();
    vz::test::remove_tree(dir_);
  }

  // Runs body with snmptrapd, the daemon, snmpd (sending to snmptrapd) and
  // vzsnmp (with args) up, inside the private store root.
  void with_scene(const std::function<void(SnmpScene &, TrapSink &)> &body,
                  const std::vector<std::string> &args = {}) {
    vz::test::run_in_store_namespace([&] {
      SnmpScene scene(VZ_BINARY_DIR, VZ_SOURCE_DIR, dir_);
      TrapSink sink(dir_);
      ASSERT_EQ(sink.start(), "");
      scene.add_snmpd_config(sink.snmpd_lines());
      ASSERT_EQ(scene.start_vzd(), "");
      ASSERT_EQ(scene.start_snmpd(), "");
      ASSERT_EQ(scene.start_vzsnmp(args), "");
      ASSERT_TRUE(snmp_e2e::log_says(scene, "subscribed to the daemon's change stream",
                                     std::chrono::seconds(5)))
          << scene.subagent_log();
      plat_set_socket_path(scene.vzd_socket().c_str());
      body(scene, sink);
    });
  }

  // Runs vzcfg against the scene's daemon; returns its exit status.
  int vzcfg(const SnmpScene &scene, const std::string &args) {
    const std::string cmd = std::string(VZ_BINARY_DIR) + "/vzcfg --socket " + scene.vzd_socket() +
                            " " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str());
  }

  // Where the tests keep the subagent's state file (written before the
  // scene starts, when a test sets one up).
  std::string state_file() const { return dir_ + "/vzsnmp.state"; }

  std::string dir_;
};

}  // namespace vz::test::snmp_notify

#endif  // VZ_TESTS_SUPPORT_SNMP_NOTIFY_H_
