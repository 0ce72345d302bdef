// End to end, the faults around the subagent vzsnmp, with the stock tools
// against a private snmpd: snmpd restarted or gone (the log says why,
// once, on lines stamped with their time), the daemon stopped by SIGTERM or
// hung by SIGSTOP (every request answered within snmpd's time-out and the
// module still registered), and SIGTERM of the subagent. Each test with
// the subagent's table copy and without it runs twice, as in
// snmp_e2e_test.cc.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/snmp_e2e.h"
#include "vererarevoziz.h"

namespace {

using namespace vz::test::snmp_e2e;  // NOLINT: the tests' shared vocabulary

// A suite of its own: the subagent's test files share a program, and each
// instantiates its own tests only.
class SnmpFaults : public SnmpE2e {};

INSTANTIATE_TEST_SUITE_P(CacheSeconds, SnmpFaults, ::testing::Values(5, 0), [](const auto &info) {
  return info.param == 0 ? std::string("NoCopy") : std::string("Copy");
});

TEST_P(SnmpFaults, SnmpdRestartedTheWalkWorksAgainWithinTenSeconds) {
  with_scene([&](vz::test::SnmpScene &scene) {
    auto r = trustpoint("a", 1);
    ASSERT_EQ(cmi_cert_en_trustpoint_config(0, CERT_EN_SET_REQ, &r, 0, 0, 0), 0);
    ASSERT_GE(until_rows(scene, 1, std::chrono::seconds(5)).count(), 0);
    scene.snmpd().stop(SIGKILL);
    ASSERT_EQ(scene.start_snmpd(), "");
    const auto took = until_rows(scene, 1, std::chrono::seconds(10));
    EXPECT_GE(took.count(), 0) << "no rows within 10 s after snmpd came back\n"
                               << scene.subagent_log();
    EXPECT_TRUE(scene.subagent().running());
  });
}

TEST_P(SnmpFaults, DaemonDownWalksEndInBoundedTimeAndRowsComeBack) {
  with_scene([&](vz::test::SnmpScene &scene) {
    for (const char *label : {"a", "b"}) {
      auto r = trustpoint(label, 1);
      ASSERT_EQ(cmi_cert_en_trustpoint_config(0, CERT_EN_SET_REQ, &r, 0, 0, 0), 0);
    }
    ASSERT_GE(until_rows(scene, 2, std::chrono::seconds(5)).count(), 0);
    ASSERT_NE(scene.vzd().stop(SIGTERM), -1);

    // Once the copy (if any) has aged out, every walk ends at once, empty.
    ASSERT_GE(until_rows(scene, 0, std::chrono::seconds(GetParam() + 5)).count(), 0)
        << scene.tool("snmpwalk", oid_text(kModule)).out << scene.subagent_log();
    for (int i = 0; i < 3; ++i) {
      const auto start = Clock::now();
      const auto run = scene.tool("snmpwalk", oid_text(kModule));
      EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
      EXPECT_EQ(run.status, 0) << run.out;
      for (const auto &b : bindings(run.out)) {
        if (in_configuration(b.oid)) ADD_FAILURE() << "row while down: " << oid_text(b.oid);
      }
    }
    const std::string log = scene.subagent_log();
    const std::string down = "does not answer";
    ASSERT_NE(log.find(down), std::string::npos) << log;
    EXPECT_EQ(log.find(down), log.rfind(down)) << "logged more than once:\n" << log;

    ASSERT_EQ(scene.start_vzd(), "");
    EXPECT_GE(until_rows(scene, 2, std::chrono::seconds(5)).count(), 0);
    EXPECT_NE(scene.subagent_log().find("answers again"), std::string::npos);
  });
}

// A daemon that hangs (stopped by SIGSTOP) holds no answer past the
// subagent's bound: the first request after it stopped, and every walk for
// longer than snmpd's time-out and two AgentX pings, is answered without
// an error, the tables empty once their copies aged out, the scalars
// noSuchInstance (the module stays registered: never noSuchObject). When
// the daemon goes on, the rows come back.
TEST_P(SnmpFaults, AStoppedDaemonIsAnsweredAtOnceAndTheModuleStaysRegistered) {
  const int cache_seconds = GetParam() == 0 ? 0 : 1;
  with_scene(
      [&](vz::test::SnmpScene &scene) {
        for (const char *label : {"a", "b"}) {
          auto r = trustpoint(label, 1);
          ASSERT_EQ(cmi_cert_en_trustpoint_config(0, CERT_EN_SET_REQ, &r, 0, 0, 0), 0);
        }
        ASSERT_GE(until_rows(scene, 2, std::chrono::seconds(5)).count(), 0);
        const pid_t vzd = scene.vzd().pid();
        ASSERT_GT(vzd, 0);
        ASSERT_EQ(kill(vzd, SIGSTOP), 0);
        // Whatever happens below, the daemon goes on before the scene stops
        // it by its pid.
        struct Resume {
          pid_t pid;
          ~Resume() { kill(pid, SIGCONT); }
        } resume{vzd};
        std::this_thread::sleep_for(std::chrono::milliseconds(1000 * cache_seconds + 200));

        const std::string get =
            oid_text(kModule) + ".1.1.1.0 " + oid_text(instance(kTrustpoints, 3, "a"));
        const auto t0 = Clock::now();
        const auto first = scene.tool("snmpget", get);
        const std::chrono::duration<double> took = Clock::now() - t0;
        std::printf("the first request to a stopped daemon took %.3f s\n", took.count());
        EXPECT_EQ(first.status, 0) << first.out;
        EXPECT_EQ(count_of(first.out, "No Such Instance"), 2u) << first.out;
        EXPECT_EQ(scalar_values(scene, {{kSubagent, 1}}), std::vector<std::string>{"3"})
            << "vzrDaemonState of a stopped daemon: notResponding";

        const auto until = Clock::now() + std::chrono::seconds(5);
        int walks = 0;
        while (Clock::now() < until) {
          const auto walk = scene.tool("snmpwalk", oid_text(kModule));
          EXPECT_EQ(walk.status, 0) << walk.out;
          for (const auto &b : bindings(walk.out)) {
            if (in_configuration(b.oid)) ADD_FAILURE() << "row while stopped: " << oid_text(b.oid);
          }
          const auto scalar = scene.tool("snmpget", oid_text(kModule) + ".1.1.1.0");
          EXPECT_NE(scalar.out.find("No Such Instance"), std::string::npos) << scalar.out;
          ++walks;
        }
        EXPECT_GT(walks, 3);
        const std::string log = scene.subagent_log();
        EXPECT_EQ(log.find("failed to respond to ping"), std::string::npos) << log;
        EXPECT_EQ(count_of(log, "does not answer"), 1u) << log;

        ASSERT_EQ(kill(vzd, SIGCONT), 0);
        EXPECT_GE(until_rows(scene, 2, std::chrono::seconds(5)).count(), 0) << scene.subagent_log();
      },
      {"--cache-seconds", std::to_string(cache_seconds)});
}

// "The daemon is down" and "the tables have no rows" no longer look alike:
// with no rows the daemon answers, the tables' ages stay young and no call
// fails; with the daemon stopped, vzrDaemonState says down, every table's
// age grows from walk to walk and the failures move with the calls; once
// the daemon is back, all of it recovers.
TEST_P(SnmpFaults, ADaemonDownIsToldApartFromTablesWithoutRows) {
  const int cache_seconds = GetParam() == 0 ? 0 : 1;  // a copy that ages out soon
  with_scene(
      [&](vz::test::SnmpScene &scene) {
        const std::vector<std::pair<unsigned long, unsigned long>> state = {
            {kSubagent, 1}, {kSubagent, 2}, {kSubagent, 3}};
        const auto walk = [&] {  // the instances of the configuration's tables
          size_t rows = 0;
          for (const auto &b : bindings(scene.tool("snmpwalk", oid_text(kModule)).out)) {
            rows += in_configuration(b.oid) && b.oid[kModule.size() + 1] >= kTrustpoints ? 1 : 0;
          }
          return rows;
        };
        // The age of each of the six tables, in hundredths of a second.
        const auto ages = [&] {
          const auto run = scene.tool("snmpwalk", "-Ot " + oid_text(kModule) + ".1.10.4.1.2");
          std::vector<long> list;
          for (const auto &b : bindings(run.out)) list.push_back(std::stol(b.value));
          EXPECT_EQ(list.size(), 6u) << run.out;
          return list;
        };
        const long young = 100 * (cache_seconds + 1);  // a copy's lifetime and a second

        EXPECT_EQ(walk(), 0u);
        const auto up = scalar_values(scene, state);
        EXPECT_EQ(up[0], "1") << "answering";
        EXPECT_GT(std::stoul(up[1]), 0u);
        EXPECT_EQ(up[2], "0");
        for (long age : ages()) EXPECT_LT(age, young);

        ASSERT_NE(scene.vzd().stop(SIGTERM), -1);
        const auto down = scalar_values(scene, state);
        EXPECT_EQ(down[0], "2") << "down";
        EXPECT_GT(std::stoul(down[1]), std::stoul(up[1]));
        EXPECT_GT(std::stoul(down[2]), 0u);
        EXPECT_EQ(walk(), 0u);
        const auto first = ages();
        std::this_thread::sleep_for(std::chrono::milliseconds(1000 * cache_seconds + 1200));
        EXPECT_EQ(walk(), 0u);
        const auto later = ages();
        for (size_t i = 0; i < first.size() && i < later.size(); ++i) {
          EXPECT_GE(later[i] - first[i], 100) << "table " << i + 1;
          EXPECT_GE(later[i], young) << "table " << i + 1;
        }
        EXPECT_GT(std::stoul(scalar_values(scene, state)[2]), std::stoul(down[2]));

        ASSERT_EQ(scene.start_vzd(), "");
        std::this_thread::sleep_for(std::chrono::milliseconds(1000 * cache_seconds + 200));
        EXPECT_EQ(walk(), 0u);
        EXPECT_EQ(scalar_values(scene, state)[0], "1");
        for (long age : ages()) EXPECT_LT(age, young);
      },
      {"--cache-seconds", std::to_string(cache_seconds)});
}

// The subagent's log: every line starts with its UTC time to the
// millisecond; while snmpd is gone one line says why (the connect's error)
// and that it keeps trying, and no line comes at each try; one line says
// when it is connected again.
TEST(SnmpLog, LinesAreStampedAndAMissingMasterAgentIsToldOnceWithItsReason) {
  plat_reset();
  const std::string dir = vz::test::make_temp_dir("vzsnmp-log");
  vz::test::run_in_store_namespace([&] {
    vz::test::SnmpScene scene(VZ_BINARY_DIR, VZ_SOURCE_DIR, dir);
    ASSERT_EQ(scene.start_vzd(), "");
    ASSERT_EQ(scene.start_snmpd(), "");
    ASSERT_EQ(scene.start_vzsnmp(), "");
    scene.snmpd().stop(SIGKILL);  // its socket file stays: nobody listens there
    const std::string missing = "cannot connect to the master agent";
    ASSERT_TRUE(log_says(scene, missing, std::chrono::seconds(6))) << scene.subagent_log();
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));  // two more tries
    std::string log = scene.subagent_log();
    EXPECT_EQ(count_of(log, missing), 1u) << log;
    EXPECT_NE(log.find("(Connection refused); trying again every 2 s"), std::string::npos) << log;
    EXPECT_EQ(log.find("Failed to connect"), std::string::npos) << log;

    ASSERT_EQ(scene.start_snmpd(), "");
    const std::string again = "connected to the master agent at";
    ASSERT_TRUE(log_says(scene, again, std::chrono::seconds(6))) << scene.subagent_log();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    log = scene.subagent_log();
    EXPECT_EQ(count_of(log, again), 1u) << log;
    EXPECT_EQ(count_of(log, missing), 1u) << log;

    const std::regex stamped(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \S.*)");
    std::istringstream lines(log);
    size_t n = 0;
    for (std::string line; std::getline(lines, line); ++n) {
      EXPECT_TRUE(std::regex_match(line, stamped)) << line;
    }
    EXPECT_GE(n, 4u) << log;
  });
  plat_reset();
  vz::test::remove_tree(dir);
}

TEST_P(SnmpFaults, SigtermUnregistersAndExitsZero) {
  with_scene([&](vz::test::SnmpScene &scene) {
    auto r = trustpoint("a", 1);
    ASSERT_EQ(cmi_cert_en_trustpoint_config(0, CERT_EN_SET_REQ, &r, 0, 0, 0), 0);
    ASSERT_GE(until_rows(scene, 1, std::chrono::seconds(5)).count(), 0);
    const auto start = Clock::now();
    const int status = scene.subagent().stop(SIGTERM);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // snmpd no longer sends anything of the module to it.
    const auto run = scene.tool("snmpwalk", oid_text(kModule));
    EXPECT_TRUE(bindings(run.out).empty()) << run.out;
  });
}

}  // namespace
