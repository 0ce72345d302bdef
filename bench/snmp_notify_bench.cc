// snmp_notify_bench.cc: the time from a trustpoint SET (the request vzcfg
// sends, made by the library's client operation) to its vzrConfigChange at
// snmptrapd: the daemon's commit and change record, the change stream,
// vzsnmp, AgentX, snmpd and UDP to the trap sink, until snmptrapd has
// written the notification's line to its log. The changes come 150 ms
// apart, slower than the subagent's notification rate, so none waits for
// a token or is coalesced. The median and the maximum over the iterations
// are the counters median_ms and max_ms. BM_VzcfgSetToTrap times the same
// from the start of a vzcfg process; BM_SetToVisible times the same
// SET to the first snmpget that shows it; BM_ImportCoalesced counts what
// arrives of an import of 10,000 filter maps.
//
//   build/default/snmp_notify_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/bench_support.h"
#include "support/snmp_scene.h"
#include "support/snmp_trapsink.h"
#include "support/store_root.h"
#include "vererarevoziz.h"
#include "vzplat/settings.h"

namespace {

using Clock = std::chrono::steady_clock;

vz::test::SnmpScene *g_scene = nullptr;
vz::test::TrapSink *g_sink = nullptr;

void must(const std::string &error) {
  if (!error.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::exit(1);
  }
}

// Waits until snmptrapd's log has grown past before, polling every 200 us;
// false once 5 s have passed since start.
bool notified(size_t before, Clock::time_point start) {
  while (g_sink->log_size() == before) {
    if (Clock::now() - start > std::chrono::seconds(5)) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

void BM_SetToTrap(benchmark::State &state) {
  vz::bench::Latencies took;
  uint32_t n = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    cert_en_trustpoint_conf_t r{};
    std::snprintf(r.label, sizeof r.label, "tp-%u", n++ % 20);
    r.tp_params[0] = n;
    const size_t before = g_sink->log_size();
    const auto start = Clock::now();
    if (cmi_cert_en_trustpoint_config(0, CERT_EN_SET_REQ, &r, 0, 0, 0) != 0) {
      state.SkipWithError("the SET failed");
      break;
    }
    if (!notified(before, start)) {
      state.SkipWithError("no notification within 5 s");
      return;
    }
    took.add(state, Clock::now() - start);
    // The trap and the inform both in, before the next change.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  took.report(state);
}
BENCHMARK(BM_SetToTrap)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1000);

// The same from the start of a `vzcfg trustpoint set` process, as an
// operator sees it: vzcfg's start, its request and the same path.
void BM_VzcfgSetToTrap(benchmark::State &state) {
  vz::bench::Latencies took;
  uint32_t n = 0;
  const std::string vzcfg = std::string(VZ_BINARY_DIR) + "/vzcfg";
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const std::string label = "tp-" + std::to_string(n++ % 20);
    const std::string param = std::to_string(n);
    const char *argv[] = {vzcfg.c_str(), "--socket",    g_scene->vzd_socket().c_str(),
                          "trustpoint",  "set",         label.c_str(),
                          "--param1",    param.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const size_t before = g_sink->log_size();
    const auto start = Clock::now();
    pid_t pid = -1;
    const int rc =
        posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      state.SkipWithError("cannot start vzcfg");
      return;
    }
    const bool seen = notified(before, start);
    const Clock::duration until_seen = Clock::now() - start;
    int status = 0;
    waitpid(pid, &status, 0);
    if (!seen || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("vzcfg failed or no notification within 5 s");
      return;
    }
    took.add(state, until_seen);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  took.report(state);
}
BENCHMARK(BM_VzcfgSetToTrap)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1000);

// The staleness of vzsnmp's table copy after a change: from the SET's
// answer until an snmpget of the changed column through snmpd shows the
// new value (each try starts the tool: about 10 ms, the resolution). The
// copy (--cache-seconds 5 by default) is filled before each SET, so
// without the change stream the old value would be served for up to 5 s.
void BM_SetToVisible(benchmark::State &state) {
  const std::string oid = ".1.3.6.1.3.2718.1.2.1.3.3.118.105.115";  // trustpoint "vis", param 1
  vz::bench::Latencies took;
  uint32_t n = 1000;
  int max_tries = 0;
  for (auto _ : state) {
    cert_en_trustpoint_conf_t r{};
    std::snprintf(r.label, sizeof r.label, "vis");
    r.tp_params[0] = ++n;
    g_scene->tool("snmpget", oid);  // the copy is filled
    if (cmi_cert_en_trustpoint_config(0, CERT_EN_SET_REQ, &r, 0, 0, 0) != 0) {
      state.SkipWithError("the SET failed");
      break;
    }
    const auto start = Clock::now();
    const std::string want = oid + " " + std::to_string(n);
    int tries = 1;
    for (; g_scene->tool("snmpget", oid).out.find(want) == std::string::npos; ++tries) {
      if (Clock::now() - start > std::chrono::seconds(10)) {
        state.SkipWithError("the new value was not seen within 10 s");
        return;
      }
    }
    took.add(state, Clock::now() - start);
    max_tries = std::max(max_tries, tries);
  }
  if (!took.report(state)) return;
  // 1: the first snmpget after the SET's answer already showed it.
  state.counters["max_tries"] = max_tries;
}
BENCHMARK(BM_SetToVisible)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

// An import of 10,000 filter maps (vzcfg import, one change per map) and
// what arrives of it at snmptrapd as v2c traps: the counters are the
// notifications, those of them that stand for more than one change, the
// changes those stand for, and the seconds from the import's start to the
// last notification.
void BM_ImportCoalesced(benchmark::State &state) {
  constexpr int kMaps = 10000;
  for (auto _ : state) {
    // The token bucket full again after the changes before.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::string doc = vz::test::write_filter_map_import(g_scene->dir(), kMaps);
    uint64_t first = 0;
    for (const auto &n : g_sink->changes()) first = std::max(first, n.last + 1);
    const auto start = Clock::now();
    const std::string cmd = std::string(VZ_BINARY_DIR) + "/vzcfg --socket " +
                            g_scene->vzd_socket() + " import " + doc + " >/dev/null";
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("the import failed");
      return;
    }
    const uint64_t last = first + kMaps - 1;
    const bool all =
        g_sink->wait_for([&](const auto &got) { return !got.empty() && got.back().last >= last; },
                         std::chrono::seconds(60));
    const std::chrono::duration<double> took = Clock::now() - start;
    if (!all) {
      state.SkipWithError("not every change was notified within 60 s");
      return;
    }
    double sent = 0, coalesced = 0, in_coalesced = 0;
    for (const auto &n : g_sink->changes()) {
      if (n.inform || n.last < first) continue;
      ++sent;
      if (n.last > n.first) {
        ++coalesced;
        in_coalesced += static_cast<double>(n.last - n.first + 1);
      }
    }
    state.counters["notifications"] = sent;
    state.counters["coalesced"] = coalesced;
    state.counters["changes_coalesced"] = in_coalesced;
    state.counters["seconds"] = took.count();
  }
}
BENCHMARK(BM_ImportCoalesced)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

int main(int argc, char **argv) {
  return vz::test::run_in_private_store_root([&] {
    vz::bench::ScratchDir dir("vzsnmp-notify-bench");
    {
      vz::test::SnmpScene scene(VZ_BINARY_DIR, VZ_SOURCE_DIR, dir.dir, vz::test::Storage::kNormal);
      vz::test::TrapSink sink(dir.dir);
      must(sink.start());
      scene.add_snmpd_config(sink.snmpd_lines());
      must(scene.start_vzd());
      must(scene.start_snmpd());
      must(scene.start_vzsnmp());
      plat_set_socket_path(scene.vzd_socket().c_str());
      g_scene = &scene;
      g_sink = &sink;
      benchmark::Initialize(&argc, argv);
      benchmark::RunSpecifiedBenchmarks();
      benchmark::Shutdown();
    }
    return 0;
  });
}
