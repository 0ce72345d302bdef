// label_tables_bench.cc: the cost of one call of the label-keyed tables
// through the library (open, global record, label map, record, traces,
// close) beside the raw storage each call needs, in the same run and the
// same directory:
//   trustpoint GET by label    2 reads (label map entry, record)
//   trustpoint GET by index    1 read  (record)
//   SET of an existing label   3 reads (global record, label map entry,
//                              record) and 3 writes (old map entry removed,
//                              record stored, map entry stored; the count
//                              does not change, so it is not stored), which
//                              the handle's close makes one durable commit
// A raw read is one LMDB read transaction with one get; a raw durable commit
// one write transaction with one put or delete and its synchronous commit.
// The key-pair SET runs for a label without a set-aside key file. For scale,
// the frame's own cost (open, one read, close, traces) is measured through
// cert_en_global_config.
//
// Run: ./label_tables_bench [--benchmark_repetitions=N]
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/bench_support.h"
#include "frame/byte_order.h"
#include "vererarevoziz.h"

namespace {

using vz::bench::check;

vz::bench::ScratchDir &bench_dir() {
  static vz::bench::ScratchDir d("vz-label-bench");
  return d;
}

constexpr uint32_t kTrustpoints = 26;
constexpr uint32_t kKeyPairs = 16;

void fill_label(char *field, const char *prefix, uint32_t i) {
  std::snprintf(field, CERT_EN_LABEL_SIZE, "%s%u", prefix, static_cast<unsigned>(i));
}

// The library's database: full tables of both kinds.
void prepare_library_db() {
  static bool done = false;
  if (done) return;
  const char *uri = bench_dir().conf.c_str();
  for (uint32_t i = 1; i <= kTrustpoints; ++i) {
    cert_en_trustpoint_conf_t t{};
    fill_label(t.label, "trustpoint-", i);
    check(cert_en_trustpoint_config(uri, CERT_EN_SET_REQ, &t), "trustpoint SET");
  }
  for (uint32_t i = 1; i <= kKeyPairs; ++i) {
    cert_en_rsa_keygen_conf_t k{};
    fill_label(k.label, "bench-keypair-", i);
    check(cert_en_rsa_keygen_config(uri, CERT_EN_SET_REQ, &k), "key pair SET");
  }
  done = true;
}

// The raw database: the same keys and value sizes as the library stores.
struct RawDb {
  vz::bench::RawLmdb lmdb{bench_dir().raw, 1 << 20};
  uint8_t global_key[77] = {0, 0, 0, 1};
  uint8_t map_key[77] = {};
  uint8_t record_key[77] = {};
  uint8_t global_value[8] = {};
  uint8_t record[sizeof(cert_en_trustpoint_conf_t)] = {};
  uint32_t index = vz::to_net(13);

  RawDb() {
    vz::store_be32(record_key, 0, 3);
    vz::store_be32(record_key, 8, 13);
    vz::store_be32(map_key, 0, 3);
    vz::store_be32(map_key, 4, 1);
    std::memcpy(map_key + 12, "trustpoint-13", 13);
    MDB_txn *txn = lmdb.begin_write();
    lmdb.put(txn, global_key, 77, global_value, sizeof global_value);
    lmdb.put(txn, record_key, 77, record, sizeof record);
    lmdb.put(txn, map_key, 77, &index, sizeof index);
    lmdb.commit(txn);
  }
  void read(const uint8_t *k) { lmdb.read(k, 77); }
  void commit_put(const uint8_t *k, const void *v, size_t vn) { lmdb.durable_put(k, 77, v, vn); }
  void commit_delete(const uint8_t *k) { lmdb.durable_delete(k, 77); }
};

RawDb &raw_db() {
  static RawDb db;
  return db;
}

void BM_TrustpointGetByLabel(benchmark::State &state) {
  prepare_library_db();
  const char *uri = bench_dir().conf.c_str();
  for (auto _ : state) {
    cert_en_trustpoint_conf_t t{};
    fill_label(t.label, "trustpoint-", 13);
    if (cert_en_trustpoint_config(uri, CERT_EN_GET_REQ, &t) != 0) state.SkipWithError("GET");
    benchmark::DoNotOptimize(t);
  }
}

void BM_TrustpointGetByIndex(benchmark::State &state) {
  prepare_library_db();
  const char *uri = bench_dir().conf.c_str();
  for (auto _ : state) {
    cert_en_trustpoint_conf_t t{};
    t.index = 13;
    if (cert_en_trustpoint_config(uri, CERT_EN_GET_REQ, &t) != 0) state.SkipWithError("GET");
    benchmark::DoNotOptimize(t);
  }
}

// What every call of the library pays before its table's work: open, one
// fetch of the global record, close, and their traces.
void BM_FrameGlobalGet(benchmark::State &state) {
  prepare_library_db();
  const char *uri = bench_dir().conf.c_str();
  for (auto _ : state) {
    uint32_t counts[2] = {0, 0};
    if (cert_en_global_config(uri, CERT_EN_GET_REQ, counts) != 0) state.SkipWithError("GET");
    benchmark::DoNotOptimize(counts);
  }
}

// The floor of a GET by label: two raw reads.
void BM_RawTwoReads(benchmark::State &state) {
  RawDb &db = raw_db();
  for (auto _ : state) {
    db.read(db.map_key);
    db.read(db.record_key);
  }
}

// The floor of a GET by index: one raw read.
void BM_RawOneRead(benchmark::State &state) {
  RawDb &db = raw_db();
  for (auto _ : state) db.read(db.record_key);
}

void BM_TrustpointSetExisting(benchmark::State &state) {
  prepare_library_db();
  const char *uri = bench_dir().conf.c_str();
  for (auto _ : state) {
    cert_en_trustpoint_conf_t t{};
    fill_label(t.label, "trustpoint-", 13);
    if (cert_en_trustpoint_config(uri, CERT_EN_SET_REQ, &t) != 0) state.SkipWithError("SET");
  }
}

void BM_RsaSetExisting(benchmark::State &state) {
  prepare_library_db();
  const char *uri = bench_dir().conf.c_str();
  for (auto _ : state) {
    cert_en_rsa_keygen_conf_t k{};
    fill_label(k.label, "bench-keypair-", 7);
    if (cert_en_rsa_keygen_config(uri, CERT_EN_SET_REQ, &k) != 0) state.SkipWithError("SET");
  }
}

// A SET of an existing label as three raw reads and three raw durable
// commits (delete the map entry, store the record, store the map entry):
// what a SET cost while each of its writes was a commit of its own.
void BM_RawSetFloor(benchmark::State &state) {
  RawDb &db = raw_db();
  for (auto _ : state) {
    db.read(db.global_key);
    db.read(db.map_key);
    db.read(db.record_key);
    db.commit_delete(db.map_key);
    db.commit_put(db.record_key, db.record, sizeof db.record);
    db.commit_put(db.map_key, &db.index, sizeof db.index);
  }
}

// Reads and writes are grouped so each pair sees the same disk state.
BENCHMARK(BM_TrustpointGetByLabel);
BENCHMARK(BM_RawTwoReads);
BENCHMARK(BM_TrustpointGetByIndex);
BENCHMARK(BM_RawOneRead);
BENCHMARK(BM_FrameGlobalGet);
BENCHMARK(BM_TrustpointSetExisting)->UseRealTime();
BENCHMARK(BM_RawSetFloor)->UseRealTime();
BENCHMARK(BM_RsaSetExisting)->UseRealTime();

}  // namespace

// The key-pair SET ends with the key-file step, which looks for a set-aside
// key file under /mnt/pss: the benchmark runs in the private store root.
int main(int argc, char **argv) { return vz::bench::run_benchmarks(argc, argv, bench_dir()); }
