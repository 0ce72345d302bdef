// End to end, the faults of the subagent's notifications, with a private
// snmpd sending every notification to a private snmptrapd: a daemon whose
// numbering started over (a state file far ahead of it) has its changes
// notified, not passed over as repeats; notifications handed to a master
// agent that was killed are not recorded as sent, and are sent again once
// it is back; the change times read 0 after the master agent restarted,
// as TimeStamps do; a key that is not printable UTF-8 goes out as bytes.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "support/snmp_e2e.h"
#include "support/snmp_notify.h"
#include "support/snmp_trapsink.h"

namespace {

using namespace vz::test::snmp_e2e;  // NOLINT: the tests' shared vocabulary
using vz::test::ChangeNotice;
using vz::test::sleep_ms;
using vz::test::SnmpScene;
using vz::test::TrapSink;
using vz::test::snmp_notify::kWait;
using vz::test::snmp_notify::last_seq;
using vz::test::snmp_notify::of_kind;

// A suite of its own: the subagent's test files share a program.
class NotifyFaults : public vz::test::snmp_notify::NotifyE2e {
 protected:
  uint64_t recorded() const {
    std::ifstream in(state_file());
    uint64_t seq = 0;
    in >> seq;
    return seq;
  }
};

void set_trustpoint(const std::string &label) {
  auto r = trustpoint(label, 1);
  ASSERT_EQ(cmi_cert_en_trustpoint_config(0, CERT_EN_SET_REQ, &r, 0, 0, 0), 0) << label;
}

// state 107194, resubscribed from 107195, the daemon's numbering at 1: all
// of the next 5 changes are notified, and the log says why.
TEST_F(NotifyFaults, ADaemonWhoseNumberingStartedOverHasItsChangesNotified) {
  std::ofstream(state_file()) << "107194\n";
  with_scene(
      [&](SnmpScene &scene, TrapSink &sink) {
        for (int i = 0; i < 5; ++i) set_trustpoint("tp" + std::to_string(i));
        const auto five = [](const auto &all) { return of_kind(all, false).size() >= 5; };
        EXPECT_TRUE(sink.wait_for(five, kWait)) << sink.log() << scene.subagent_log();
        const auto got = of_kind(sink.changes(), false);
        for (size_t i = 0; i < got.size() && i < 5; ++i)
          EXPECT_EQ(got[i].key, "tp" + std::to_string(i));
        EXPECT_NE(scene.subagent_log().find("started over"), std::string::npos)
            << scene.subagent_log();
        EXPECT_EQ(recorded(), last_seq(got));
      },
      {"--state-file", state_file()});
}

// snmpd stopped (SIGSTOP), 5 writes, the first one's notification handed
// to it, then snmpd SIGKILLed: the state file stays at the last change the
// master agent took, and once snmpd is back the 5 arrive.
TEST_F(NotifyFaults, NotificationsToAKilledMasterAgentAreSentAgainOnceItIsBack) {
  with_scene(
      [&](SnmpScene &scene, TrapSink &sink) {
        set_trustpoint("before");
        ASSERT_TRUE(sink.wait_for([](const auto &all) { return all.size() >= 2; }, kWait));
        const uint64_t taken = last_seq(sink.changes());
        sleep_ms(200);
        ASSERT_EQ(recorded(), taken);
        ASSERT_EQ(kill(scene.snmpd().pid(), SIGSTOP), 0);
        for (int i = 0; i < 5; ++i) set_trustpoint("during" + std::to_string(i));
        sleep_ms(500);
        scene.snmpd().stop(SIGKILL);
        sleep_ms(1000);
        EXPECT_EQ(recorded(), taken) << "the state file moved past changes snmpd never took\n"
                                     << scene.subagent_log();

        ASSERT_EQ(scene.start_snmpd(), "");
        const uint64_t last = taken + 5;
        const auto all_five = [&](const auto &all) {
          return vz::test::covers(all, false, taken + 1, last, nullptr);
        };
        EXPECT_TRUE(sink.wait_for(all_five, std::chrono::seconds(15)))
            << sink.log() << scene.subagent_log();
        sleep_ms(300);
        EXPECT_EQ(recorded(), last);
        EXPECT_NE(scene.subagent_log().find("did not answer after the notification"),
                  std::string::npos)
            << scene.subagent_log();
      },
      {"--state-file", state_file()});
}

// vzrLastChangeTime and vzrTableChangeTime are TimeStamps: sysUpTime at
// the change, 0 for a change before the master agent's current start.
TEST_F(NotifyFaults, ChangeTimesReadZeroAfterTheMasterAgentRestarted) {
  with_scene([&](SnmpScene &scene, TrapSink &sink) {
    const std::string stamps = oid_text(kModule) + ".1.6.2.0 " + oid_text(kModule) + ".1.6.8.1.2.1";
    const auto read = [&] {  // sysUpTime.0 and the two stamps, in hundredths
      const auto got = bindings(scene.tool("snmpget", "-Ot .1.3.6.1.2.1.1.3.0 " + stamps).out);
      std::vector<long> values;
      for (const auto &b : got) values.push_back(std::stol(b.value));
      return values;
    };
    sleep_ms(1500);  // the first snmpd's uptime grows past the second's
    set_trustpoint("a");
    ASSERT_TRUE(sink.wait_for([](const auto &all) { return all.size() >= 2; }, kWait));
    const auto before = read();
    ASSERT_EQ(before.size(), 3u);
    EXPECT_GT(before[1], 100);
    EXPECT_EQ(before[2], before[1]);
    EXPECT_LE(before[1], before[0]);

    scene.snmpd().stop(SIGKILL);
    ASSERT_EQ(scene.start_snmpd(), "");
    std::vector<long> after;  // once the subagent is registered again
    for (int i = 0; i < 100 && after.size() != 3; ++i, sleep_ms(100)) after = read();
    ASSERT_EQ(after.size(), 3u) << scene.subagent_log();
    EXPECT_EQ(after[1], 0) << "sysUpTime " << after[0];
    EXPECT_EQ(after[2], 0) << "sysUpTime " << after[0];

    set_trustpoint("b");
    ASSERT_TRUE(sink.wait_for([](const auto &all) { return all.size() >= 4; }, kWait))
        << scene.subagent_log();
    const auto later = read();
    ASSERT_EQ(later.size(), 3u);
    EXPECT_GT(later[1], 0);
    EXPECT_LE(later[1], later[0]);
    EXPECT_EQ(later[2], later[1]);
  });
}

// A label that is not UTF-8 or holds a newline goes out as its bytes in
// vzrChangeKeyHex with vzrChangeKey empty; a label of hex digits stays
// text, so the two never look alike.
TEST_F(NotifyFaults, KeysThatAreNotPrintableGoOutAsBytes) {
  with_scene([&](SnmpScene &, TrapSink &sink) {
    const std::vector<std::string> labels = {"\xc0\xff", "a\nforged", "c0ff"};
    for (const std::string &label : labels) set_trustpoint(label);
    const auto three = [](const auto &all) { return of_kind(all, false).size() >= 3; };
    ASSERT_TRUE(sink.wait_for(three, kWait)) << sink.log();
    const auto got = of_kind(sink.changes(), false);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].key, "");
    EXPECT_EQ(got[0].key_hex, labels[0]);
    EXPECT_EQ(got[1].key, "");
    EXPECT_EQ(got[1].key_hex, labels[1]);
    EXPECT_EQ(got[2].key, "c0ff");
    EXPECT_EQ(got[2].key_hex, "");
  });
}

}  // namespace
