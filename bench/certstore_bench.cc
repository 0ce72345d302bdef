// certstore_bench.cc: the cost of one certificate-store type GET and SET
// through the library (open, operation, close, traces) beside the raw
// storage they stand on: one LMDB read transaction with one get, and one
// durable LMDB put with its commit, on a database of the same shape in the
// same directory.
//
// Run: ./certstore_bench [--benchmark_repetitions=N]
// The ratio counters of the two paired benchmarks are the figures to read:
// library time over raw time, measured side by side.
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/bench_support.h"
#include "vererarevoziz.h"
#include "vzplat/settings.h"

namespace {

using vz::bench::check;

vz::bench::ScratchDir &bench_dir() {
  static vz::bench::ScratchDir d("vz-certstore-bench");
  return d;
}

// The raw database: the global record and the cert-store type, as the
// library stores them.
struct RawDb {
  vz::bench::RawLmdb lmdb{bench_dir().raw, 4 << 20};
  uint8_t global_key[77] = {0, 0, 0, 1};
  uint8_t global_value[8] = {};
  uint8_t type_key[4] = {0, 0, 0, 8};
  uint8_t type_value[4] = {0, 0, 0, 5};

  RawDb() {
    MDB_txn *txn = lmdb.begin_write();
    lmdb.put(txn, global_key, sizeof global_key, global_value, sizeof global_value);
    lmdb.put(txn, type_key, sizeof type_key, type_value, sizeof type_value);
    lmdb.commit(txn);
  }
};

RawDb &raw_db() {
  static RawDb db;
  return db;
}

void prepare_library_db() {
  static bool done = false;
  if (done) return;
  uint32_t v = 5;
  check(cert_en_certstore_config(bench_dir().conf.c_str(), CERT_EN_SET_REQ, &v), "SET");
  done = true;
}

void BM_CertstoreGet(benchmark::State &state) {
  prepare_library_db();
  const char *uri = bench_dir().conf.c_str();
  for (auto _ : state) {
    uint32_t v = 0;
    if (cert_en_certstore_config(uri, CERT_EN_GET_REQ, &v) != 0) state.SkipWithError("GET");
    benchmark::DoNotOptimize(v);
  }
}

void BM_RawLmdbRead(benchmark::State &state) {
  RawDb &db = raw_db();
  for (auto _ : state) {
    db.lmdb.read(db.type_key, sizeof db.type_key);
  }
}

void BM_CertstoreSet(benchmark::State &state) {
  prepare_library_db();
  const char *uri = bench_dir().conf.c_str();
  uint32_t n = 0;
  for (auto _ : state) {
    uint32_t v = ++n;
    if (cert_en_certstore_config(uri, CERT_EN_SET_REQ, &v) != 0) state.SkipWithError("SET");
  }
}

void BM_RawLmdbDurablePut(benchmark::State &state) {
  RawDb &db = raw_db();
  uint32_t n = 0;
  for (auto _ : state) {
    uint32_t v = ++n;
    db.lmdb.durable_put(db.type_key, sizeof db.type_key, &v, sizeof v);
  }
}

// The paired forms run the library call and its raw counterpart in
// alternation within one loop, so both see the same machine and disk load,
// and report each one's mean time and their ratio. Reads are timed in
// batches to keep the clock's cost out of the raw read.
using Clock = std::chrono::steady_clock;

double ns_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

void report_pair(benchmark::State &state, double lib_ns, double raw_ns, double ops) {
  state.counters["lib_ns"] = lib_ns / ops;
  state.counters["raw_ns"] = raw_ns / ops;
  state.counters["ratio"] = raw_ns > 0 ? lib_ns / raw_ns : 0;
}

void BM_PairedGetVsRawRead(benchmark::State &state) {
  prepare_library_db();
  RawDb &db = raw_db();
  const char *uri = bench_dir().conf.c_str();
  constexpr int kBatch = 64;
  double lib_ns = 0;
  double raw_ns = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      uint32_t v = 0;
      if (cert_en_certstore_config(uri, CERT_EN_GET_REQ, &v) != 0) state.SkipWithError("GET");
      benchmark::DoNotOptimize(v);
    }
    lib_ns += ns_since(t0);
    t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      db.lmdb.read(db.type_key, sizeof db.type_key);
    }
    raw_ns += ns_since(t0);
  }
  report_pair(state, lib_ns, raw_ns, static_cast<double>(state.iterations()) * kBatch);
}

void BM_PairedSetVsRawDurablePut(benchmark::State &state) {
  prepare_library_db();
  RawDb &db = raw_db();
  const char *uri = bench_dir().conf.c_str();
  uint32_t n = 0;
  double lib_ns = 0;
  double raw_ns = 0;
  for (auto _ : state) {
    uint32_t v = ++n;
    auto t0 = Clock::now();
    if (cert_en_certstore_config(uri, CERT_EN_SET_REQ, &v) != 0) state.SkipWithError("SET");
    lib_ns += ns_since(t0);
    t0 = Clock::now();
    v = n;
    db.lmdb.durable_put(db.type_key, sizeof db.type_key, &v, sizeof v);
    raw_ns += ns_since(t0);
  }
  report_pair(state, lib_ns, raw_ns, static_cast<double>(state.iterations()));
}

BENCHMARK(BM_CertstoreGet);
BENCHMARK(BM_RawLmdbRead);
BENCHMARK(BM_CertstoreSet)->UseRealTime();
BENCHMARK(BM_RawLmdbDurablePut)->UseRealTime();
BENCHMARK(BM_PairedGetVsRawRead);
BENCHMARK(BM_PairedSetVsRawDurablePut)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
