// End to end, the subagent's notifications of the daemon's changes, with a
// private snmpd that sends every notification both as a v2c trap and as a
// v2c inform to a private snmptrapd: `vzcfg trustpoint set` and `delete`
// arrive with their label, operation and sequence number, counted and timed
// in vzrChanges, and a walk right after a change sees it; an import of many
// filter maps arrives coalesced at a bounded rate with every sequence
// number covered; a subagent killed and restarted while changes happen
// leaves no gap, and one that sent changes it had not recorded sends them
// again with their numbers; a daemon that goes away is subscribed to again.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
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
using vz::test::snmp_notify::NotifyE2e;
using vz::test::snmp_notify::of_kind;

constexpr uint32_t kTrustpointTable = 1, kFilterMapTable = 3;
constexpr uint32_t kSet = 1, kDelete = 2, kPartialSet = 3;

// A refused write (a delete of an entry that is not there) changed
// nothing: it is neither notified nor counted, though it used a sequence
// number.
TEST_F(NotifyE2e, TrustpointSetAndDeleteArriveAsTrapAndInformWithTheLabel) {
  with_scene([&](SnmpScene &scene, TrapSink &sink) {
    const std::string table = oid_text(kModule) + ".1.2.1.2";
    ASSERT_TRUE(bindings(scene.tool("snmpwalk", table).out).empty());  // the copy: no rows

    ASSERT_EQ(vzcfg(scene, "trustpoint set corp-ca --param1 7"), 0);
    const auto set_done = Clock::now();
    // Seen at once although the copy was filled less than 5 s ago.
    std::chrono::duration<double> stale{};
    for (;;) {
      if (bindings(scene.tool("snmpwalk", table).out).size() == 1) {
        stale = Clock::now() - set_done;
        break;
      }
      ASSERT_LT(Clock::now() - set_done, std::chrono::seconds(3)) << scene.subagent_log();
    }
    std::printf("a walk saw the new trustpoint %.3f s after the set returned\n", stale.count());
    ASSERT_EQ(vzcfg(scene, "trustpoint delete corp-ca"), 0);
    ASSERT_NE(vzcfg(scene, "trustpoint delete corp-ca"), 0);
    ASSERT_EQ(vzcfg(scene, "trustpoint set lab"), 0);

    ASSERT_TRUE(sink.wait_for([](const auto &all) { return all.size() >= 6; }, kWait))
        << sink.log() << scene.subagent_log();
    sleep_ms(300);  // nothing more comes
    for (const bool inform : {false, true}) {
      const auto got = of_kind(sink.changes(), inform);
      ASSERT_EQ(got.size(), 3u) << (inform ? "informs" : "traps") << "\n" << sink.log();
      // vzcfg's set keeps the fields it is not given: a partial set.
      const uint32_t operations[] = {kPartialSet, kDelete, kPartialSet};
      for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].table, kTrustpointTable);
        EXPECT_EQ(got[i].key, i < 2 ? "corp-ca" : "lab");
        EXPECT_EQ(got[i].operation, operations[i]);
        EXPECT_EQ(got[i].first, got[i].last);
        EXPECT_GT(got[i].first, 0u);
      }
      EXPECT_EQ(got[1].first, got[0].first + 1);
      EXPECT_EQ(got[2].first, got[1].first + 2) << "the refused delete has the number between";
    }

    const auto scalars = bindings(
        scene.tool("snmpget", oid_text(kModule) + ".1.6.1.0 " + oid_text(kModule) + ".1.6.2.0")
            .out);
    ASSERT_EQ(scalars.size(), 2u);
    EXPECT_EQ(scalars[0].value, "3");
    const auto per_table = bindings(scene.tool("snmpwalk", oid_text(kModule) + ".1.6.8").out);
    ASSERT_EQ(per_table.size(), 9u);
    for (const auto &b : per_table) {
      const bool trustpoints = b.oid.back() == kTrustpointTable;
      EXPECT_EQ(b.value != "0:0:00:00.00" && b.value != "0", trustpoints)
          << oid_text(b.oid) << " " << b.value;
    }
  });
}

TEST_F(NotifyE2e, AnImportOfManyFilterMapsArrivesCoalescedAtABoundedRate) {
  constexpr int kMaps = 2000;  // snmp_notify_bench imports 10,000
  with_scene([&](SnmpScene &scene, TrapSink &sink) {
    ASSERT_EQ(vzcfg(scene, "filter-map set marker --subject CN=m"), 0);
    ASSERT_TRUE(sink.wait_for([](const auto &all) { return all.size() >= 2; }, kWait));
    const uint64_t first = last_seq(sink.changes()) + 1;
    const std::string doc = vz::test::write_filter_map_import(scene.dir(), kMaps);
    const auto start = Clock::now();
    ASSERT_EQ(vzcfg(scene, "import " + doc), 0);
    const uint64_t last = first + kMaps - 1;
    ASSERT_TRUE(sink.wait_for([&](const auto &all) { return last_seq(all) >= last; }, kWait))
        << scene.subagent_log();
    const std::chrono::duration<double> took = Clock::now() - start;
    sleep_ms(500);  // the inform of the last one, if it trails its trap

    for (const bool inform : {false, true}) {
      std::vector<ChangeNotice> got;
      for (const auto &n : of_kind(sink.changes(), inform)) {
        if (n.last >= first) got.push_back(n);
      }
      std::string gaps;
      EXPECT_TRUE(covers(got, inform, first, last, &gaps)) << "not notified:" << gaps;
      size_t coalesced = 0, changes_in_coalesced = 0;
      for (const auto &n : got) {
        EXPECT_EQ(n.table, kFilterMapTable);
        EXPECT_EQ(n.operation, kSet);
        if (n.last > n.first) {
          ++coalesced;
          changes_in_coalesced += n.last - n.first + 1;
          EXPECT_EQ(n.key, "");
        }
      }
      // The bucket: 10 at once, then 10 a second.
      EXPECT_LE(got.size(), 10 + 10 * (took.count() + 1)) << took.count() << " s";
      EXPECT_GT(coalesced, 0u);
      std::printf(
          "%s: %d filter maps imported in %.2f s arrived as %zu notifications, %zu of "
          "them coalesced (for %zu changes)\n",
          inform ? "informs" : "traps", kMaps, took.count(), got.size(), coalesced,
          changes_in_coalesced);
    }
  });
}

TEST_F(NotifyE2e, ASubagentKilledWhileChangesHappenResumesWithoutAGap) {
  with_scene(
      [&](SnmpScene &scene, TrapSink &sink) {
        ASSERT_EQ(vzcfg(scene, "trustpoint set marker"), 0);
        ASSERT_TRUE(sink.wait_for([](const auto &all) { return all.size() >= 2; }, kWait));
        const uint64_t first = last_seq(sink.changes()) + 1;
        constexpr int kChanges = 400;
        std::atomic<int> done{0};
        std::thread writer([&] {
          for (int i = 0; i < kChanges; ++i) {
            auto r = filter_map("m" + std::to_string(i), "CN=x");
            if (cmi_cert_en_filter_map_config(0, CERT_EN_SET_REQ, &r, 0, 0, 0) == 0) ++done;
            sleep_ms(5);
          }
        });
        sleep_ms(600);
        scene.subagent().stop(SIGKILL);
        sleep_ms(300);
        const std::string restarted = scene.start_vzsnmp({"--state-file", state_file()});
        writer.join();
        ASSERT_EQ(restarted, "");
        ASSERT_EQ(done.load(), kChanges);
        const uint64_t last = first + kChanges - 1;
        ASSERT_TRUE(sink.wait_for([&](const auto &all) { return last_seq(all) >= last; }, kWait))
            << scene.subagent_log();
        sleep_ms(500);
        std::string gaps;
        EXPECT_TRUE(covers(sink.changes(), false, first, last, &gaps))
            << "not notified:" << gaps << "\n"
            << scene.subagent_log();
        EXPECT_NE(scene.subagent_log().find("from change "), std::string::npos);
      },
      {"--state-file", state_file()});
}

// A subagent that stopped after sending changes but before recording them
// (here: its state file set back, as a crash between the two leaves it)
// sends them again, each with its own sequence number, so a manager sees
// them as repeats.
TEST_F(NotifyE2e, ChangesSentButNotRecordedAreSentAgainWithTheirNumbers) {
  with_scene(
      [&](SnmpScene &scene, TrapSink &sink) {
        for (const char *label : {"a", "b", "c"}) {
          auto r = trustpoint(label, 1);
          ASSERT_EQ(cmi_cert_en_trustpoint_config(0, CERT_EN_SET_REQ, &r, 0, 0, 0), 0);
        }
        const auto three = [](const auto &all) { return of_kind(all, false).size() >= 3; };
        ASSERT_TRUE(sink.wait_for(three, kWait)) << sink.log();
        const auto sent = of_kind(sink.changes(), false);
        ASSERT_EQ(sent.size(), 3u);
        EXPECT_EQ(scene.subagent().stop(SIGTERM) & 0xffff, 0);
        {
          std::ifstream in(state_file());
          uint64_t recorded = 0;
          in >> recorded;
          EXPECT_EQ(recorded, sent.back().last);
        }
        std::ofstream(state_file(), std::ios::trunc) << sent.front().first - 1 << "\n";

        ASSERT_EQ(scene.start_vzsnmp({"--state-file", state_file()}), "");
        const auto six = [](const auto &all) { return of_kind(all, false).size() >= 6; };
        ASSERT_TRUE(sink.wait_for(six, kWait)) << scene.subagent_log();
        const auto all = of_kind(sink.changes(), false);
        for (size_t i = 0; i < 3; ++i) {
          EXPECT_EQ(all[3 + i].first, sent[i].first);
          EXPECT_EQ(all[3 + i].last, sent[i].last);
          EXPECT_EQ(all[3 + i].key, sent[i].key);
          EXPECT_EQ(all[3 + i].operation, kSet);
        }
      },
      {"--state-file", state_file()});
}

TEST_F(NotifyE2e, ADaemonThatGoesAwayIsSubscribedToAgainAndToldOnce) {
  with_scene(
      [&](SnmpScene &scene, TrapSink &sink) {
        ASSERT_EQ(vzcfg(scene, "trustpoint set before"), 0);
        ASSERT_TRUE(sink.wait_for([](const auto &all) { return all.size() >= 2; }, kWait));
        const uint64_t before = last_seq(sink.changes());
        ASSERT_NE(scene.vzd().stop(SIGTERM), -1);
        ASSERT_TRUE(log_says(scene, "change stream at", std::chrono::seconds(5)));
        sleep_ms(3500);  // tries at 1 s and 3 s fail
        // The subagent goes on answering the master agent meanwhile.
        EXPECT_EQ(scene.tool("snmpget", oid_text(kModule) + ".1.6.1.0").status, 0);
        ASSERT_EQ(scene.start_vzd(), "");
        ASSERT_TRUE(log_says(scene, "subscribed again", std::chrono::seconds(10)))
            << scene.subagent_log();
        ASSERT_EQ(vzcfg(scene, "trustpoint set after"), 0);
        ASSERT_TRUE(sink.wait_for([&](const auto &all) { return last_seq(all) > before; }, kWait));
        const auto all = of_kind(sink.changes(), false);
        EXPECT_EQ(all.back().key, "after");
        EXPECT_EQ(all.back().first, before + 1) << "the sequence goes on across the restart";
        const std::string log = scene.subagent_log();
        EXPECT_EQ(count_of(log, "ended"), 1u) << log;
        EXPECT_EQ(count_of(log, "cannot subscribe"), 0u) << log;
      },
      {"--state-file", state_file()});
}

}  // namespace
