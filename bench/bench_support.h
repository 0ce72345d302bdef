// bench_support.h: what the benchmarks share: a scratch directory on the
// file system of /tmp; the raw LMDB floor each library call is measured
// against (one read transaction with one get, or with one cursor pass; one
// write transaction with one put or delete and its durable commit), on a
// database file beside the library's; the filter maps the storage
// benchmarks fill their databases with and the loops that GET, SET and
// walk them through the library; and the latency counters (median and
// maximum) of the benchmarks that time each iteration themselves.
#ifndef VZ_BENCH_BENCH_SUPPORT_H_
#define VZ_BENCH_BENCH_SUPPORT_H_

#include <benchmark/benchmark.h>
#include <lmdb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/store_root.h"
#include "vererarevoziz.h"

namespace vz::bench {

inline void check(long rc, const char *what) {
  if (rc != 0) {
    std::fprintf(stderr, "%s: %ld\n", what, rc);
    std::abort();
  }
}

// A fresh directory holding the library's database (conf) and the raw one
// (raw); removed with everything in it at exit.
struct ScratchDir {
  std::string dir;
  std::string conf;
  std::string raw;

  explicit ScratchDir(const char *prefix) {
    std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    conf = dir + "/conf.db";
    raw = dir + "/raw.db";
  }
  ~ScratchDir() { remove(); }
  void remove() const {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// A raw LMDB database file opened as the platform opens one (no
// subdirectory, no thread-local readers, synchronous commits).
class RawLmdb {
 public:
  RawLmdb(const std::string &path, size_t map_size) {
    check(mdb_env_create(&env_), "mdb_env_create");
    check(mdb_env_set_mapsize(env_, map_size), "mdb_env_set_mapsize");
    check(mdb_env_open(env_, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0600), "mdb_env_open");
    MDB_txn *txn = begin_write();
    check(mdb_dbi_open(txn, nullptr, 0, &dbi_), "mdb_dbi_open");
    commit(txn);
  }
  ~RawLmdb() { mdb_env_close(env_); }
  RawLmdb(const RawLmdb &) = delete;
  RawLmdb &operator=(const RawLmdb &) = delete;

  MDB_txn *begin_write() {
    MDB_txn *txn = nullptr;
    check(mdb_txn_begin(env_, nullptr, 0, &txn), "mdb_txn_begin");
    return txn;
  }
  void commit(MDB_txn *txn) { check(mdb_txn_commit(txn), "mdb_txn_commit"); }
  void put(MDB_txn *txn, const void *k, size_t kn, const void *v, size_t vn) {
    MDB_val key = {kn, const_cast<void *>(k)};
    MDB_val val = {vn, const_cast<void *>(v)};
    check(mdb_put(txn, dbi_, &key, &val, 0), "mdb_put");
  }

  // The floor of one library read.
  void read(const void *k, size_t kn) {
    MDB_txn *txn = nullptr;
    check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), "mdb_txn_begin");
    MDB_val key = {kn, const_cast<void *>(k)};
    MDB_val val;
    check(mdb_get(txn, dbi_, &key, &val), "mdb_get");
    benchmark::DoNotOptimize(*static_cast<const char *>(val.mv_data));
    mdb_txn_abort(txn);
  }
  // The floor of a walk: pass(cursor) in one read transaction.
  template <typename Pass>
  void pass(Pass body) {
    MDB_txn *txn = nullptr;
    check(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn), "mdb_txn_begin");
    MDB_cursor *c = nullptr;
    check(mdb_cursor_open(txn, dbi_, &c), "mdb_cursor_open");
    body(c);
    mdb_cursor_close(c);
    mdb_txn_abort(txn);
  }
  // The floors of one library store and one library delete.
  void durable_put(const void *k, size_t kn, const void *v, size_t vn) {
    MDB_txn *txn = begin_write();
    put(txn, k, kn, v, vn);
    commit(txn);
  }
  void durable_delete(const void *k, size_t kn) {
    MDB_txn *txn = begin_write();
    MDB_val key = {kn, const_cast<void *>(k)};
    check(mdb_del(txn, dbi_, &key, nullptr), "mdb_del");
    commit(txn);
  }

 private:
  MDB_env *env_ = nullptr;
  MDB_dbi dbi_ = 0;
};

// Filter map n of a database of maps named map-0000, map-0001, ...
inline cert_en_filter_map_conf_t map_record(int n) {
  cert_en_filter_map_conf_t r;
  std::memset(&r, 0, sizeof r);
  std::snprintf(r.map_name, sizeof r.map_name, "map-%04d", n);
  std::snprintf(r.subject_name, sizeof r.subject_name, "CN=host-%04d.example.org", n);
  std::snprintf(r.altname_email, sizeof r.altname_email, "admin-%04d@example.org", n);
  std::snprintf(r.altname_upn, sizeof r.altname_upn, "upn-%04d", n);
  return r;
}

// One filter-map GET by name an iteration, on the database at uri holding
// maps records; each iteration names the map 7 on from the last, so
// neighbours in the key order are not read one after the other.
inline void filter_map_get_loop(benchmark::State &state, const char *uri, int maps) {
  int n = 0;
  for (auto _ : state) {
    cert_en_filter_map_conf_t r;
    std::memset(&r, 0, sizeof r);
    std::snprintf(r.map_name, sizeof r.map_name, "map-%04d", n);
    if (cert_en_filter_map_config(uri, CERT_EN_GET_REQ, &r) != 0) state.SkipWithError("GET");
    benchmark::DoNotOptimize(r);
    n = (n + 7) % maps;
  }
}

// One filter-map SET of map_record(n) an iteration, n stepping as in
// filter_map_get_loop.
inline void filter_map_set_loop(benchmark::State &state, const char *uri, int maps) {
  int n = 0;
  for (auto _ : state) {
    auto r = map_record(n);
    if (cert_en_filter_map_config(uri, CERT_EN_SET_REQ, &r) != 0) state.SkipWithError("SET");
    n = (n + 7) % maps;
  }
}

// One step of a filter-map walk (request: CERT_EN_GETNEXT_REQ or
// CERT_EN_SNMP_GETNEXT_REQ) an iteration; after the end the walk starts
// again from the empty name.
inline void filter_map_step_loop(benchmark::State &state, const char *uri, int request) {
  cert_en_filter_map_conf_t r;
  std::memset(&r, 0, sizeof r);
  for (auto _ : state) {
    if (cert_en_filter_map_config(uri, request, &r) != 0) std::memset(&r, 0, sizeof r);
    benchmark::DoNotOptimize(r);
  }
}

// The times of a benchmark that measures each iteration itself
// (UseManualTime): add() gives an iteration its time, report() sets the
// counters median_ms and max_ms over those added (false, and no counters,
// when none was).
class Latencies {
 public:
  void add(benchmark::State &state, std::chrono::duration<double, std::milli> took) {
    ms_.push_back(took.count());
    state.SetIterationTime(took.count() / 1000);
  }
  bool report(benchmark::State &state) {
    if (ms_.empty()) return false;
    std::sort(ms_.begin(), ms_.end());
    state.counters["median_ms"] = ms_[ms_.size() / 2];
    state.counters["max_ms"] = ms_.back();
    return true;
  }

 private:
  std::vector<double> ms_;
};

// The main of a storage benchmark: runs the benchmarks in a private store
// root, then removes the scratch directory, since the child that runs them
// ends without running exit handlers.
inline int run_benchmarks(int argc, char **argv, const ScratchDir &scratch) {
  return vz::test::run_in_private_store_root([&] {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    scratch.remove();
    return 0;
  });
}

}  // namespace vz::bench

#endif  // VZ_BENCH_BENCH_SUPPORT_H_
