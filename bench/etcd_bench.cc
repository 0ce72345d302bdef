// etcd_bench.cc: the library on the storage service's etcd backend beside
// the same calls on LMDB and beside the engine's own floor, in one run, on
// databases of the same shape (1,000 filter maps, 26 trustpoints):
//
//   GET        a filter-map GET by name (cert_en_filter_map_config)
//   SET        a filter-map SET (one store)
//   TP SET     a trustpoint SET, with its number of stores and of writes
//              (stores and deletes: it also removes the label's old map
//              entry)
//   GETNEXT    one step of the library's key-order walk over the maps
//   label step one step of the label-order walk over the maps (operation
//              175: every key of the table read once)
//   pss2 walk  the storage service's own key-order walk of the 1,000 maps
//              on one handle (move2key, 999 steps, every value)
//   floor      through the backend's client: one range read of one key,
//              one range read of all 1,000 maps, one put of a map
//
// A three-member cluster runs on loopback (TLS, as the tests start it).
// After the runs a table gives each figure, etcd over LMDB, and etcd over
// its floor: GET over one range read (the open's existence check rides on
// the fetch: the process saw the database before), SET over one put, TP
// SET over its stores times one put and over its writes times one put,
// the pss2 walk over one range read of the same entries.
//
// The ratios of the table come from runs minutes apart, and a cluster's
// latency drifts that much (its members share disks), so the targets are
// also measured side by side, each operation followed by its floor in the
// same iteration (BM_Paired), that floor on a gRPC channel of the
// benchmark's own rather than through the backend's client; the last line
// of the table gives those.
//
// Run: ./etcd_bench [--benchmark_min_time=0.5] [--benchmark_repetitions=3]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/etcd_raw_floor.h"
#include "platform/cluster/etcd_backend.h"
#include "platform/cluster/etcd_client.h"
#include "support/etcd_cluster.h"
#include "vererarevoziz.h"
#include "vzplat/faults.h"
#include "vzplat/history.h"
#include "vzplat/pss2.h"
#include "vzplat/settings.h"

namespace {

constexpr int kMaps = 1000;
constexpr int kTrustpoints = 26;
constexpr const char *kUri = "conf.db";

using vz::bench::check;
using vz::bench::map_record;

vz::bench::ScratchDir &bench_dir() {
  static vz::bench::ScratchDir d("vz-etcd-bench");
  return d;
}

vz::test::EtcdCluster &cluster() {
  static vz::test::EtcdCluster *c = [] {
    auto *made = new vz::test::EtcdCluster(3);
    std::string error;
    if (!made->start(&error)) {
      std::fprintf(stderr, "etcd cluster: %s\n", error.c_str());
      std::abort();
    }
    return made;
  }();
  return *c;
}

cert_en_trustpoint_conf_t trustpoint(int n) {
  cert_en_trustpoint_conf_t r;
  std::memset(&r, 0, sizeof r);
  std::snprintf(r.label, sizeof r.label, "tp-%02d", n);
  return r;
}

// Points the storage service at a backend (0: LMDB, 1: etcd) and fills
// its database once.
void use_backend(int64_t etcd) {
  static bool filled[2] = {false, false};
  static int64_t lease = 0;
  check(plat_set_data_dir(bench_dir().dir.c_str()), "plat_set_data_dir");
  if (etcd != 0) {
    vz::test::use_cluster(cluster());
    if (lease == 0) {
      std::string error;
      if (!vz::test::take_fence(vzplat::etcd_shared_client(), "vz/bench/fence", 3600, &lease,
                                &error)) {
        std::fprintf(stderr, "fence: %s\n", error.c_str());
        std::abort();
      }
    }
  } else {
    check(plat_set_store("lmdb"), "plat_set_store");
  }
  if (filled[etcd]) return;
  for (int n = 0; n < kMaps; ++n) {
    auto r = map_record(n);
    check(cert_en_filter_map_config(kUri, CERT_EN_SET_REQ, &r), "map SET");
  }
  for (int n = 1; n <= kTrustpoints; ++n) {
    auto r = trustpoint(n);
    check(cert_en_trustpoint_config(kUri, CERT_EN_SET_REQ, &r), "trustpoint SET");
  }
  plat_hist_clear();
  filled[etcd] = true;
}

// The backend's round trips per iteration, as a counter (etcd runs only).
class RoundTrips {
 public:
  explicit RoundTrips(benchmark::State &state)
      : state_(state), before_(state.range(0) != 0 ? vzplat::etcd_shared_client().requests() : 0) {}
  ~RoundTrips() {
    if (state_.range(0) == 0 || state_.iterations() == 0) return;
    state_.counters["round_trips"] =
        static_cast<double>(vzplat::etcd_shared_client().requests() - before_) /
        static_cast<double>(state_.iterations());
  }
  RoundTrips(const RoundTrips &) = delete;
  RoundTrips &operator=(const RoundTrips &) = delete;

 private:
  benchmark::State &state_;
  uint64_t before_;
};

void BM_Get(benchmark::State &state) {
  use_backend(state.range(0));
  RoundTrips trips(state);
  vz::bench::filter_map_get_loop(state, kUri, kMaps);
}

void BM_Set(benchmark::State &state) {
  use_backend(state.range(0));
  RoundTrips trips(state);
  vz::bench::filter_map_set_loop(state, kUri, kMaps);
}

void BM_TrustpointSet(benchmark::State &state) {
  use_backend(state.range(0));
  RoundTrips trips(state);
  int n = 1;
  const unsigned stores_before = plat_call_count("pss2_store");
  const unsigned deletes_before = plat_call_count("pss2_delete");
  const unsigned opens_before = plat_call_count("pss2_open");
  for (auto _ : state) {
    auto r = trustpoint(n);
    if (cert_en_trustpoint_config(kUri, CERT_EN_SET_REQ, &r) != 0) state.SkipWithError("TP SET");
    n = n % kTrustpoints + 1;
  }
  state.counters["stores"] = static_cast<double>(plat_call_count("pss2_store") - stores_before) /
                             static_cast<double>(state.iterations());
  state.counters["writes"] = static_cast<double>(plat_call_count("pss2_store") - stores_before +
                                                 plat_call_count("pss2_delete") - deletes_before) /
                             static_cast<double>(state.iterations());
  state.counters["opens"] = static_cast<double>(plat_call_count("pss2_open") - opens_before) /
                            static_cast<double>(state.iterations());
}

// One iteration is one GETNEXT step; after the end the walk starts again.
void BM_GetNextStep(benchmark::State &state) {
  use_backend(state.range(0));
  RoundTrips trips(state);
  vz::bench::filter_map_step_loop(state, kUri, CERT_EN_GETNEXT_REQ);
}

void BM_LabelWalkStep(benchmark::State &state) {
  use_backend(state.range(0));
  std::snprintf(cert_en_pss_uri, sizeof cert_en_pss_uri, "%s", kUri);
  RoundTrips trips(state);
  vz::bench::filter_map_step_loop(state, kUri, CERT_EN_SNMP_GETNEXT_REQ);
}

// The storage service's key-order walk of every map on one handle.
void BM_Pss2Walk(benchmark::State &state) {
  use_backend(state.range(0));
  RoundTrips trips(state);
  const uint8_t first[4] = {0, 0, 0, 9};
  for (auto _ : state) {
    uint32_t st = 0;
    pss2_hdl_t h = pss2_open(kUri, PSS2_OPEN_EXISTING, 0, 0, 0, &st);
    pss2_desc_t k{const_cast<uint8_t *>(first), sizeof first};
    pss2_move2key(&h, 0, &k, &st);
    int n = 0;
    while (pss2_getkey(h, &st) != nullptr) {
      pss2_desc_t *key = pss2_getkey(h, &st);
      if (key->len < 4 || static_cast<const uint8_t *>(key->ptr)[3] != 9) break;
      benchmark::DoNotOptimize(pss2_getvalue(h, &st));
      ++n;
      pss2_move2location(&h, 0, PSS2_LOC_NEXT, &st);
    }
    pss2_close(h);
    if (n != kMaps) state.SkipWithError("pss2 walk");
  }
}

// The engine's floor, through the backend's own client.
std::string map_prefix() { return "vz/db/7:conf.db/e" + std::string("\0\0\0\x09", 4); }

// One range read of one map an iteration; serializable: answered by the
// member asked from what it has applied, without asking the leader.
void floor_get_loop(benchmark::State &state, bool serializable) {
  use_backend(1);
  vzplat::etcd::Client &c = vzplat::etcd_shared_client();
  const std::string key = map_prefix() + "map-0500" + std::string(56, '\0');
  for (auto _ : state) {
    std::vector<vzplat::etcd::KeyValue> kvs;
    int64_t rev = 0;
    bool more = false;
    if (c.range(key, "", 0, 0, &kvs, &rev, &more, serializable) != vzplat::etcd::Result::kOk ||
        kvs.size() != 1) {
      state.SkipWithError("range");
    }
  }
}

void BM_FloorGet(benchmark::State &state) { floor_get_loop(state, false); }

void BM_FloorGetLocal(benchmark::State &state) { floor_get_loop(state, true); }

void BM_FloorRangeAll(benchmark::State &state) {
  use_backend(1);
  vzplat::etcd::Client &c = vzplat::etcd_shared_client();
  const std::string from = map_prefix();
  const std::string to = vzplat::etcd::prefix_end(from);
  for (auto _ : state) {
    std::vector<vzplat::etcd::KeyValue> kvs;
    int64_t rev = 0;
    bool more = false;
    if (c.range(from, to, 0, 0, &kvs, &rev, &more) != vzplat::etcd::Result::kOk ||
        kvs.size() != static_cast<size_t>(kMaps)) {
      state.SkipWithError("range");
    }
  }
}

void BM_FloorPut(benchmark::State &state) {
  use_backend(1);
  vzplat::etcd::Client &c = vzplat::etcd_shared_client();
  const auto r = map_record(1);
  const std::string value(reinterpret_cast<const char *>(&r), sizeof r);
  for (auto _ : state) {
    if (c.put("vz/bench/floor", value, 0, nullptr) != vzplat::etcd::Result::kOk) {
      state.SkipWithError("put");
    }
  }
}

// The targets, measured side by side: each iteration runs the operation
// and then its floor on a gRPC channel of the benchmark's own
// (etcd_raw_floor.h): for a GET one range read of one key, for a SET one
// put, for a trustpoint SET the range reads it made (its round trips but
// the commit) and one txn of its three writes. Each is timed on its own, so
// both see the same moment of a cluster whose latency drifts (the members'
// disks are shared). The iteration's time is the operation's; over_floor
// is the sum of the operation's times over the floor's, round_trips the
// operation's per iteration.
enum class Paired { kGet, kSet, kTrustpointSet };

vz::bench::RawFloor &raw_floor() {
  static vz::bench::RawFloor *f = new vz::bench::RawFloor(
      cluster().endpoints()[0], cluster().ca(), cluster().client_cert(), cluster().client_key());
  return *f;
}

std::string floor_value() {
  const auto r = map_record(1);
  return std::string(reinterpret_cast<const char *>(&r), sizeof r);
}

bool paired_operation(Paired what, int n) {
  if (what == Paired::kTrustpointSet) {
    auto r = trustpoint(n % kTrustpoints + 1);
    return cert_en_trustpoint_config(kUri, CERT_EN_SET_REQ, &r) == 0;
  }
  auto r = map_record((7 * n) % kMaps);
  return cert_en_filter_map_config(kUri, what == Paired::kGet ? CERT_EN_GET_REQ : CERT_EN_SET_REQ,
                                   &r) == 0;
}

// The floor of an operation that made round_trips requests.
bool paired_floor(Paired what, uint64_t round_trips) {
  vz::bench::RawFloor &f = raw_floor();
  const std::string key = map_prefix() + "map-0500" + std::string(56, '\0');
  switch (what) {
    case Paired::kGet:
      return f.range(key);
    case Paired::kSet:
      return f.put("vz/bench/floor", floor_value());
    case Paired::kTrustpointSet:
      for (uint64_t i = 1; i < round_trips; ++i) {
        if (!f.range(key)) return false;
      }
      return f.txn_of_puts("vz/bench/floor-tp", floor_value(), 3);
  }
  return false;
}

void BM_Paired(benchmark::State &state) {
  use_backend(1);
  const auto what = static_cast<Paired>(state.range(0));
  vzplat::etcd::Client &c = vzplat::etcd_shared_client();
  using Clock = std::chrono::steady_clock;
  double op_s = 0, floor_s = 0;
  uint64_t op_trips = 0;
  int n = 0;
  for (auto _ : state) {
    const uint64_t before = c.requests();
    const auto t0 = Clock::now();
    if (!paired_operation(what, n++)) state.SkipWithError("operation");
    const auto t1 = Clock::now();
    const uint64_t trips = c.requests() - before;
    op_trips += trips;
    if (!paired_floor(what, trips)) state.SkipWithError("floor");
    const auto t2 = Clock::now();
    const double op = std::chrono::duration<double>(t1 - t0).count();
    op_s += op;
    floor_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(op);
  }
  if (floor_s > 0) state.counters["over_floor"] = op_s / floor_s;
  if (state.iterations() > 0) {
    state.counters["round_trips"] =
        static_cast<double>(op_trips) / static_cast<double>(state.iterations());
  }
}

BENCHMARK(BM_Get)->ArgName("etcd")->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_Set)->ArgName("etcd")->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_TrustpointSet)->ArgName("etcd")->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_GetNextStep)->ArgName("etcd")->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_LabelWalkStep)->ArgName("etcd")->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_Pss2Walk)
    ->ArgName("etcd")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorGet)->UseRealTime();
BENCHMARK(BM_FloorGetLocal)->UseRealTime();
BENCHMARK(BM_FloorRangeAll)->UseRealTime();
BENCHMARK(BM_FloorPut)->UseRealTime();
BENCHMARK(BM_Paired)
    ->ArgName("what")
    ->Arg(static_cast<int>(Paired::kGet))
    ->Arg(static_cast<int>(Paired::kSet))
    ->Arg(static_cast<int>(Paired::kTrustpointSet))
    ->UseManualTime();

// Keeps each benchmark's real time per iteration (seconds), the mean over
// its repetitions, and its counters for the table.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      std::string name = r.benchmark_name();
      for (const char *timing : {"/real_time", "/manual_time"}) {
        if (const size_t at = name.find(timing); at != std::string::npos) name.erase(at);
      }
      const double per_iteration = r.real_accumulated_time / static_cast<double>(r.iterations);
      const double n = ++repetitions[name];
      seconds[name] += (per_iteration - seconds[name]) / n;
      if (auto it = r.counters.find("stores"); it != r.counters.end()) {
        stores[name] = it->second.value;
      }
      if (auto it = r.counters.find("writes"); it != r.counters.end()) {
        writes[name] = it->second.value;
      }
      if (auto it = r.counters.find("over_floor"); it != r.counters.end()) {
        const double m = ++over_floor_runs[name];
        over_floor[name] += (it->second.value - over_floor[name]) / m;
      }
    }
  }
  std::map<std::string, double> seconds;
  std::map<std::string, double> repetitions;
  std::map<std::string, double> stores;
  std::map<std::string, double> writes;
  std::map<std::string, double> over_floor;  // mean over repetitions
  std::map<std::string, double> over_floor_runs;
};

void print_table(const TableReporter &t) {
  auto at = [&](const std::string &name) {
    auto it = t.seconds.find(name);
    return it == t.seconds.end() ? 0.0 : it->second;
  };
  const double get1 = at("BM_FloorGet"), put1 = at("BM_FloorPut"), range = at("BM_FloorRangeAll");
  auto counted = [](const std::map<std::string, double> &m) {
    auto it = m.find("BM_TrustpointSet/etcd:1");
    return it == m.end() ? 0.0 : it->second;
  };
  const double tp_stores = counted(t.stores), tp_writes = counted(t.writes);
  struct Row {
    const char *what, *name;
    double floor;
    const char *floor_name;
  };
  const Row rows[] = {
      {"GET", "BM_Get", get1, "1 range read"},
      {"SET", "BM_Set", put1, "1 put"},
      {"TP SET", "BM_TrustpointSet", tp_stores * put1, "stores x put"},
      {"TP SET", "BM_TrustpointSet", tp_writes * put1, "writes x put"},
      {"GETNEXT step", "BM_GetNextStep", get1, "1 range read"},
      {"label step", "BM_LabelWalkStep", range, "1 range of all"},
      {"pss2 walk", "BM_Pss2Walk", range, "1 range of all"},
  };
  std::printf("\n%-13s %12s %12s %9s %12s %-15s %9s\n", "operation", "LMDB us", "etcd us",
              "etcd/LMDB", "floor us", "floor", "etcd/floor");
  for (const Row &r : rows) {
    const double l = at(std::string(r.name) + "/etcd:0"), e = at(std::string(r.name) + "/etcd:1");
    std::printf("%-13s %12.1f %12.1f %9.1f %12.1f %-15s %9.2f\n", r.what, l * 1e6, e * 1e6,
                l > 0 ? e / l : 0.0, r.floor * 1e6, r.floor_name, r.floor > 0 ? e / r.floor : 0.0);
  }
  std::printf(
      "floor: range read of one key %.1f us, put %.1f us, range of %d maps %.1f us; "
      "trustpoint SET: %.1f stores, %.1f writes\n",
      get1 * 1e6, put1 * 1e6, kMaps, range * 1e6, tp_stores, tp_writes);
  auto paired = [&](Paired what) {
    auto it = t.over_floor.find("BM_Paired/what:" + std::to_string(static_cast<int>(what)));
    return it == t.over_floor.end() ? 0.0 : it->second;
  };
  std::printf(
      "side by side (each operation, then its floor on the benchmark's own gRPC channel): GET "
      "/ 1 range read %.2f; SET / 1 put %.2f; trustpoint SET / (its reads + 1 txn) %.2f\n",
      paired(Paired::kGet), paired(Paired::kSet), paired(Paired::kTrustpointSet));
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_table(reporter);
  benchmark::Shutdown();
  vzplat::etcd_set_fence("", 0);
  delete &cluster();
  return 0;
}
