// filter_map_bench.cc: the cost of one filter-map GET and SET through the
// library (open, operation, traces, close) beside the raw storage they
// stand on, in the same run and on databases of the same shape (1,000 maps
// in each): one LMDB read transaction with one get and a copy of the 260
// bytes, and one durable LMDB put with its commit. And the cost of a whole
// key-order GETNEXT walk over the 1,000 maps, given per step.
//
// Targets: GET within 20 times the raw read, SET within 1.2 times the raw
// durable put.
//
// Run: ./filter_map_bench [--benchmark_repetitions=N]
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/bench_support.h"
#include "vererarevoziz.h"
#include "vzplat/history.h"
#include "vzplat/settings.h"

namespace {

constexpr int kMaps = 1000;

using vz::bench::check;
using vz::bench::map_record;

vz::bench::ScratchDir &bench_dir() {
  static vz::bench::ScratchDir d("vz-filter-map-bench");
  return d;
}

// The 68-byte key the library stores a map under.
void map_key(int n, uint8_t key[68]) {
  std::memset(key, 0, 68);
  key[3] = 9;
  std::snprintf(reinterpret_cast<char *>(key) + 4, 64, "map-%04d", n);
}

// The raw database: the same 1,000 maps under the same keys.
struct RawDb {
  vz::bench::RawLmdb lmdb{bench_dir().raw, 8 << 20};

  RawDb() {
    MDB_txn *txn = lmdb.begin_write();
    for (int n = 0; n < kMaps; ++n) {
      auto r = map_record(n);
      uint8_t k[68];
      map_key(n, k);
      lmdb.put(txn, k, sizeof k, &r, sizeof r);
    }
    lmdb.commit(txn);
  }
};

RawDb &raw_db() {
  static RawDb db;
  return db;
}

const char *library_db() {
  static bool filled = false;
  const char *uri = bench_dir().conf.c_str();
  if (!filled) {
    for (int n = 0; n < kMaps; ++n) {
      auto r = map_record(n);
      check(cert_en_filter_map_config(uri, CERT_EN_SET_REQ, &r), "SET");
    }
    plat_hist_clear();
    filled = true;
  }
  return uri;
}

void BM_FilterMapGet(benchmark::State &state) {
  vz::bench::filter_map_get_loop(state, library_db(), kMaps);
}

void BM_RawLmdbRead(benchmark::State &state) {
  RawDb &db = raw_db();
  int n = 0;
  for (auto _ : state) {
    uint8_t k[68];
    map_key(n, k);
    db.lmdb.read(k, sizeof k);
    n = (n + 7) % kMaps;
  }
}

void BM_FilterMapSet(benchmark::State &state) {
  vz::bench::filter_map_set_loop(state, library_db(), kMaps);
}

void BM_RawLmdbDurablePut(benchmark::State &state) {
  RawDb &db = raw_db();
  int n = 0;
  for (auto _ : state) {
    auto r = map_record(n);
    uint8_t k[68];
    map_key(n, k);
    db.lmdb.durable_put(k, sizeof k, &r, sizeof r);
    n = (n + 7) % kMaps;
  }
}

// One iteration walks every map from the empty name to the end; the
// counter "per_step" is the time of one GETNEXT call (1,001 calls a walk,
// the last one answering CERT_EN_NO_MORE_ENTRIES).
void BM_FilterMapWalk(benchmark::State &state) {
  const char *uri = library_db();
  for (auto _ : state) {
    cert_en_filter_map_conf_t r;
    std::memset(&r, 0, sizeof r);
    int steps = 0;
    int32_t rc = 0;
    while ((rc = cert_en_filter_map_config(uri, CERT_EN_GETNEXT_REQ, &r)) == 0) ++steps;
    if (rc != static_cast<int32_t>(CERT_EN_NO_MORE_ENTRIES) || steps != kMaps) {
      state.SkipWithError("walk");
    }
  }
  state.counters["per_step"] = benchmark::Counter(
      kMaps + 1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Reads and writes alternate so each pair sees the same disk state.
BENCHMARK(BM_FilterMapGet);
BENCHMARK(BM_RawLmdbRead);
BENCHMARK(BM_FilterMapSet)->UseRealTime();
BENCHMARK(BM_RawLmdbDurablePut)->UseRealTime();
BENCHMARK(BM_FilterMapWalk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
