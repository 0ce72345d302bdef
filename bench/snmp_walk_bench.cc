// snmp_walk_bench.cc: the wall time of a manager's full walk (snmpwalk,
// snmpbulkwalk) of the trustpoint table (26 rows) and of the filter-map
// table (1,000 rows) through snmpd and a subagent:
//   baseline  the in-memory subagent (bench/snmp/baseline_subagent.cc), the
//             cost of SNMP itself;
//   warm      vzsnmp with its table copy filled (a walk well inside its
//             lifetime);
//   cold      vzsnmp whose copy has aged out before the walk, so the walk
//             fills it from the daemon (and, where the walk's end crosses
//             into the next table, that table's copy too).
// Every walk starts after the same pause of a little over the cold copy's
// lifetime, in every path.
// Each path has its own snmpd; the subagents read one daemon (vzd). The
// time of each walk includes starting the tool, in every path alike.
//
//   build/default/snmp_walk_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "bench/bench_support.h"
#include "support/snmp_scene.h"
#include "support/store_root.h"
#include "vererarevoziz.h"
#include "vzplat/settings.h"

namespace {

constexpr int kTrustpoints = 26;
constexpr int kFilterMaps = 1000;
constexpr int kColdSeconds = 3;  // the cold subagent's copy lifetime
const char *const kTrustpointTable = ".1.3.6.1.3.2718.1.2";
const char *const kFilterMapTable = ".1.3.6.1.3.2718.1.4";

// The directories outlive the scenes that run in them.
struct Setup {
  vz::bench::ScratchDir dirs[3] = {vz::bench::ScratchDir("vzsnmp-bench"),
                                   vz::bench::ScratchDir("vzsnmp-bench"),
                                   vz::bench::ScratchDir("vzsnmp-bench")};
  std::unique_ptr<vz::test::SnmpScene> baseline, warm, cold;
};
Setup *g_setup = nullptr;

void must(const std::string &error) {
  if (!error.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::exit(1);
  }
}

void fill_daemon() {
  for (int i = 0; i < kTrustpoints; ++i) {
    cert_en_trustpoint_conf_t r{};
    std::snprintf(r.label, sizeof r.label, "trustpoint-%c%d", 'a' + i, i * 37);
    r.tp_params[0] = static_cast<uint32_t>(i);
    if (cmi_cert_en_trustpoint_config(0, CERT_EN_SET_REQ, &r, 0, 0, 0) != 0) std::abort();
  }
  for (int i = 0; i < kFilterMaps; ++i) {
    cert_en_filter_map_conf_t r{};
    const std::string name = "map-" + std::to_string(i * 7919 % kFilterMaps);
    std::snprintf(r.map_name, sizeof r.map_name, "%s", name.c_str());
    std::snprintf(r.subject_name, sizeof r.subject_name, "CN=%s", name.c_str());
    if (cmi_cert_en_filter_map_config(0, CERT_EN_SET_REQ, &r, 0, 0, 0) != 0) std::abort();
  }
}

void set_up(Setup &s) {
  s.warm = std::make_unique<vz::test::SnmpScene>(VZ_BINARY_DIR, VZ_SOURCE_DIR, s.dirs[0].dir,
                                                 vz::test::Storage::kNormal);
  must(s.warm->start_vzd());
  plat_set_socket_path(s.warm->vzd_socket().c_str());
  fill_daemon();
  must(s.warm->start_snmpd());
  must(s.warm->start_vzsnmp({"--cache-seconds", "600"}));
  s.cold = std::make_unique<vz::test::SnmpScene>(VZ_BINARY_DIR, VZ_SOURCE_DIR, s.dirs[1].dir,
                                                 vz::test::Storage::kNormal);
  must(s.cold->start_snmpd());
  must(s.cold->start_subagent(std::string(VZ_BINARY_DIR) + "/vzsnmp",
                              {"--cache-seconds", std::to_string(kColdSeconds)},
                              s.warm->vzd_socket()));
  s.baseline = std::make_unique<vz::test::SnmpScene>(VZ_BINARY_DIR, VZ_SOURCE_DIR, s.dirs[2].dir,
                                                     vz::test::Storage::kNormal);
  must(s.baseline->start_snmpd());
  must(s.baseline->start_subagent(std::string(VZ_BINARY_DIR) + "/vzsnmp_baseline", {},
                                  s.warm->vzd_socket()));
}

enum Path { kBaseline, kWarm, kCold };

vz::test::SnmpScene &scene(Path path) {
  return path == kBaseline ? *g_setup->baseline : path == kWarm ? *g_setup->warm : *g_setup->cold;
}

// The bindings a walk printed: one line each, starting with the OID.
size_t bindings(const std::string &out) {
  size_t n = out.empty() || out[0] != '.' ? 0 : 1;
  for (size_t at = 0; (at = out.find("\n.", at)) != std::string::npos; ++at) ++n;
  return n;
}

void BM_Walk(benchmark::State &state, const char *tool, const char *table, int rows, int columns,
             Path path) {
  auto &s = scene(path);
  const auto expected = static_cast<size_t>(rows * columns);
  for (auto _ : state) {
    // Every walk starts after the same pause, long enough for the cold
    // copy to age out, so the wake-up of idle processes weighs alike.
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(kColdSeconds * 1000 + 100));
    state.ResumeTiming();
    const auto run = s.tool(tool, table);
    if (run.status != 0 || bindings(run.out) != expected) {
      state.SkipWithError(("unexpected walk: " + run.out.substr(0, 300)).c_str());
      break;
    }
  }
  state.counters["rows"] = rows;
}

void register_walks() {
  struct Table {
    const char *name;
    const char *oid;
    int rows;
    int columns;
  };
  const Table tables[] = {{"trustpoints", kTrustpointTable, kTrustpoints, 9},
                          {"filter_maps", kFilterMapTable, kFilterMaps, 4}};
  const std::pair<const char *, Path> paths[] = {
      {"baseline", kBaseline}, {"warm", kWarm}, {"cold", kCold}};
  for (const char *tool : {"snmpwalk", "snmpbulkwalk"}) {
    for (const auto &t : tables) {
      for (const auto &[pname, path] : paths) {
        const std::string name = std::string("BM_Walk/") + tool + "/" + t.name + "/" + pname;
        auto *b = benchmark::RegisterBenchmark(name.c_str(), BM_Walk, tool, t.oid, t.rows,
                                               t.columns, path);
        b->UseRealTime()->Unit(benchmark::kMillisecond);
        b->Iterations(t.rows > 100 ? 3 : 10);
      }
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  return vz::test::run_in_private_store_root([&] {
    Setup setup;
    g_setup = &setup;
    set_up(setup);
    register_walks();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    setup.baseline.reset();
    setup.cold.reset();
    setup.warm.reset();
    return 0;
  });
}
