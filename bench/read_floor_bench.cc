// read_floor_bench.cc: the library's reads beside their raw LMDB floors,
// each pair measured in one loop that alternates the library call and its
// floor, on database files of the same keys and value sizes:
//   trustpoint GET by index   one raw read (77-byte key, the record)
//   trustpoint GET by label   two raw reads (label map entry, record)
//   filter-map GET            one raw read (68-byte key, the 260-byte record)
//   label-order walk step     one raw cursor pass over the table that keeps
//   (1,000 and 10,000 maps)   the least label following the given one; and
//                             (1,000 maps) the same pass and fetch through
//                             the storage calls (BM_FilterMapWalkStepOnStorage)
// A raw read is one read transaction with one get. Every pair runs twice:
// with the default history (every level recorded) and with the history
// keeping errors only (level 102). The counters lib_ns, raw_ns and ratio
// are the figures to read.
//
// The full walks (operation 175 from the empty name to the end of 1,000 and
// 10,000 filter maps) give the growth of a walk with its table: the
// exponent is log(t10000 / t1000) / log(10).
//
// Run: taskset -c N ./read_floor_bench [--benchmark_repetitions=N]
#include <benchmark/benchmark.h>
#include <lmdb.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "bench/bench_support.h"
#include "frame/byte_order.h"
#include "vererarevoziz.h"
#include "vzplat/pss2.h"
#include "vzplat/settings.h"

namespace {

using vz::bench::check;
using Clock = std::chrono::steady_clock;

vz::bench::ScratchDir &bench_dir() {
  static vz::bench::ScratchDir d("vz-read-floor-bench");
  return d;
}

// Arg 0: the default history; 1: errors only.
void set_history(const benchmark::State &state) {
  plat_set_hist_level(0, 1);
  if (state.range(0) == 1) {
    plat_set_hist_level(0, 0);
    plat_set_hist_level(102, 1);
  }
}

double ns_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

// Runs lib() and raw() batch times each per iteration, alternating, and
// reports their mean times and ratio.
template <typename Lib, typename Raw>
void run_paired(benchmark::State &state, int batch, Lib lib, Raw raw) {
  set_history(state);
  double lib_ns = 0;
  double raw_ns = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < batch; ++i) {
      if (!lib()) {
        state.SkipWithError("library call failed");
        return;
      }
    }
    lib_ns += ns_since(t0);
    t0 = Clock::now();
    for (int i = 0; i < batch; ++i) raw();
    raw_ns += ns_since(t0);
  }
  const double ops = static_cast<double>(state.iterations()) * batch;
  state.counters["lib_ns"] = lib_ns / ops;
  state.counters["raw_ns"] = raw_ns / ops;
  state.counters["ratio"] = raw_ns > 0 ? lib_ns / raw_ns : 0;
  plat_set_hist_level(0, 1);
}

// ---- Trustpoints ---------------------------------------------------------------

constexpr uint32_t kTrustpoints = 26;
constexpr uint32_t kProbe = 13;

void fill_label(char *field, uint32_t i) {
  std::snprintf(field, CERT_EN_LABEL_SIZE, "trustpoint-%u", static_cast<unsigned>(i));
}

const char *trustpoint_db() {
  static bool done = false;
  const std::string &uri = bench_dir().conf;
  if (!done) {
    for (uint32_t i = 1; i <= kTrustpoints; ++i) {
      cert_en_trustpoint_conf_t t{};
      fill_label(t.label, i);
      check(cert_en_trustpoint_config(uri.c_str(), CERT_EN_SET_REQ, &t), "trustpoint SET");
    }
    done = true;
  }
  return uri.c_str();
}

struct RawTrustpoints {
  vz::bench::RawLmdb lmdb{bench_dir().raw, 1 << 20};
  uint8_t map_key[77] = {};
  uint8_t record_key[77] = {};
  uint8_t record[sizeof(cert_en_trustpoint_conf_t)] = {};
  uint32_t index = vz::to_net(kProbe);

  RawTrustpoints() {
    vz::store_be32(record_key, 0, 3);
    vz::store_be32(record_key, 8, kProbe);
    vz::store_be32(map_key, 0, 3);
    vz::store_be32(map_key, 4, 1);
    std::memcpy(map_key + 12, "trustpoint-13", 13);
    MDB_txn *txn = lmdb.begin_write();
    lmdb.put(txn, record_key, 77, record, sizeof record);
    lmdb.put(txn, map_key, 77, &index, sizeof index);
    lmdb.commit(txn);
  }
};

RawTrustpoints &raw_trustpoints() {
  static RawTrustpoints db;
  return db;
}

void BM_TrustpointGetByIndex(benchmark::State &state) {
  const char *uri = trustpoint_db();
  RawTrustpoints &raw = raw_trustpoints();
  run_paired(
      state, 64,
      [&] {
        cert_en_trustpoint_conf_t t{};
        t.index = kProbe;
        const bool ok = cert_en_trustpoint_config(uri, CERT_EN_GET_REQ, &t) == 0;
        benchmark::DoNotOptimize(t);
        return ok;
      },
      [&] { raw.lmdb.read(raw.record_key, 77); });
}
BENCHMARK(BM_TrustpointGetByIndex)->ArgName("errors_only")->Arg(0)->Arg(1);

void BM_TrustpointGetByLabel(benchmark::State &state) {
  const char *uri = trustpoint_db();
  RawTrustpoints &raw = raw_trustpoints();
  run_paired(
      state, 64,
      [&] {
        cert_en_trustpoint_conf_t t{};
        fill_label(t.label, kProbe);
        const bool ok = cert_en_trustpoint_config(uri, CERT_EN_GET_REQ, &t) == 0;
        benchmark::DoNotOptimize(t);
        return ok;
      },
      [&] {
        raw.lmdb.read(raw.map_key, 77);
        raw.lmdb.read(raw.record_key, 77);
      });
}
BENCHMARK(BM_TrustpointGetByLabel)->ArgName("errors_only")->Arg(0)->Arg(1);

// ---- Filter maps -----------------------------------------------------------------

constexpr uint32_t kKindGlobal = 1;
constexpr uint32_t kKindFilterMap = 9;
constexpr size_t kMapKeySize = 68;

// Names whose label order differs from their byte order.
std::string map_name_of(int n) { return "e" + std::to_string(n * 7919 % 100003); }

cert_en_filter_map_conf_t map_record(int n) {
  cert_en_filter_map_conf_t r;
  std::memset(&r, 0, sizeof r);
  std::snprintf(r.map_name, sizeof r.map_name, "%s", map_name_of(n).c_str());
  std::snprintf(r.subject_name, sizeof r.subject_name, "CN=host-%05d.example.org", n);
  std::snprintf(r.altname_email, sizeof r.altname_email, "admin-%05d@example.org", n);
  return r;
}

void map_key(const char *name, uint8_t key[kMapKeySize]) {
  std::memset(key, 0, kMapKeySize);
  vz::store_be32(key, 0, kKindFilterMap);
  std::memcpy(key + 4, name, strnlen(name, CERT_EN_NAME_SIZE - 1));
}

// Writes n filter maps (and the global record the library keeps) into the
// LMDB file path in one transaction: the same bytes the library's SETs
// store, without 10,000 durable commits.
void write_maps(const std::string &path, int n) {
  vz::bench::RawLmdb lmdb(path, size_t{64} << 20);
  MDB_txn *txn = lmdb.begin_write();
  uint8_t global_key[77] = {};
  vz::store_be32(global_key, 0, kKindGlobal);
  uint8_t global_value[8] = {};
  vz::store_be32(global_value, 4, static_cast<uint32_t>(n));
  lmdb.put(txn, global_key, sizeof global_key, global_value, sizeof global_value);
  for (int i = 0; i < n; ++i) {
    const cert_en_filter_map_conf_t r = map_record(i);
    uint8_t k[kMapKeySize];
    map_key(r.map_name, k);
    lmdb.put(txn, k, sizeof k, &r, sizeof r);
  }
  lmdb.commit(txn);
}

// A library database and its raw twin of n maps.
struct MapDbs {
  std::string conf;
  std::unique_ptr<vz::bench::RawLmdb> raw;

  // The label-order walks read the database named by cert_en_pss_uri.
  const char *walk_uri() const {
    std::snprintf(cert_en_pss_uri, sizeof cert_en_pss_uri, "%s", conf.c_str());
    return conf.c_str();
  }
};

MapDbs &map_dbs(int n) {
  static std::map<int, MapDbs> dbs;
  auto it = dbs.find(n);
  if (it != dbs.end()) return it->second;
  MapDbs &d = dbs[n];
  d.conf = bench_dir().dir + "/maps-" + std::to_string(n) + ".db";
  const std::string raw_path = bench_dir().dir + "/raw-maps-" + std::to_string(n) + ".db";
  write_maps(d.conf, n);
  write_maps(raw_path, n);
  d.raw = std::make_unique<vz::bench::RawLmdb>(raw_path, size_t{64} << 20);
  return d;
}

void BM_FilterMapGet(benchmark::State &state) {
  MapDbs &dbs = map_dbs(1000);
  int lib_n = 0;
  int raw_n = 0;
  run_paired(
      state, 64,
      [&] {
        cert_en_filter_map_conf_t r;
        std::memset(&r, 0, sizeof r);
        std::snprintf(r.map_name, sizeof r.map_name, "%s", map_name_of(lib_n).c_str());
        lib_n = (lib_n + 7) % 1000;
        const bool ok = cert_en_filter_map_config(dbs.conf.c_str(), CERT_EN_GET_REQ, &r) == 0;
        benchmark::DoNotOptimize(r);
        return ok;
      },
      [&] {
        uint8_t k[kMapKeySize];
        map_key(map_name_of(raw_n).c_str(), k);
        raw_n = (raw_n + 7) % 1000;
        dbs.raw->read(k, sizeof k);
      });
}
BENCHMARK(BM_FilterMapGet)->ArgName("errors_only")->Arg(0)->Arg(1);

// The label order of the walks: shorter first, then bytes.
bool label_less(const char *a, size_t la, const char *b, size_t lb) {
  if (la != lb) return la < lb;
  return std::memcmp(a, b, la) < 0;
}

// The floor of a walk step: one cursor pass over the table's entries that
// keeps the least label after given (the value's name field).
void raw_pass(vz::bench::RawLmdb &lmdb, const char *given, char *out) {
  const size_t given_len = std::strlen(given);
  lmdb.pass([&](MDB_cursor *c) {
    uint8_t start[kMapKeySize] = {};
    vz::store_be32(start, 0, kKindFilterMap);
    MDB_val k = {sizeof start, start};
    MDB_val v;
    const char *best = nullptr;
    size_t best_len = 0;
    for (int rc = mdb_cursor_get(c, &k, &v, MDB_SET_RANGE); rc == 0;
         rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
      if (k.mv_size < 4 || vz::load_be32(k.mv_data, 0) != kKindFilterMap) break;
      const char *name = static_cast<const char *>(v.mv_data);
      const size_t room = v.mv_size < CERT_EN_NAME_SIZE ? v.mv_size : CERT_EN_NAME_SIZE;
      const void *end = std::memchr(name, '\0', room);
      if (end == nullptr) continue;
      const size_t len = static_cast<size_t>(static_cast<const char *>(end) - name);
      if (!label_less(given, given_len, name, len)) continue;
      if (best == nullptr || label_less(name, len, best, best_len)) {
        best = name;
        best_len = len;
      }
    }
    if (best == nullptr) {
      out[0] = '\0';
    } else {
      std::memcpy(out, best, best_len);
      out[best_len] = '\0';
    }
  });
}

// One GETNEXT step of the library's walk over the maps; at the end the
// walk starts again (counted in *ends unless null). False on a failure.
bool library_walk_step(const char *uri, cert_en_filter_map_conf_t *lib, int64_t *ends) {
  const int32_t rc = cert_en_filter_map_config(uri, CERT_EN_SNMP_GETNEXT_REQ, lib);
  if (rc != static_cast<int32_t>(CERT_EN_NO_MORE_ENTRIES)) return rc == 0;
  std::memset(lib, 0, sizeof *lib);
  if (ends != nullptr) ++*ends;
  return true;
}

void BM_FilterMapWalkStep(benchmark::State &state) {
  const int n = static_cast<int>(state.range(1));
  MapDbs &dbs = map_dbs(n);
  const char *uri = dbs.walk_uri();
  cert_en_filter_map_conf_t lib{};
  char raw_label[CERT_EN_NAME_SIZE] = {};
  int64_t ends = 0;
  run_paired(
      state, 1, [&] { return library_walk_step(uri, &lib, &ends); },
      [&] { raw_pass(*dbs.raw, raw_label, raw_label); });
  state.counters["entries"] = n;
  state.counters["full_walks"] = static_cast<double>(ends);
}
BENCHMARK(BM_FilterMapWalkStep)
    ->ArgNames({"errors_only", "maps"})
    ->Args({0, 1000})
    ->Args({1, 1000})
    ->Args({0, 10000})
    ->Args({1, 10000})
    ->Unit(benchmark::kMicrosecond);

// The storage service's floor of a walk step: the same pass as the
// library's (open, cursor from the table's first key, each entry's value,
// the least label after the given one, close) and the fetch of the entry
// found, made through the storage calls directly, with no trace of the
// library's. The ratio is what the library's frame and traces add.
void pss2_pass(const char *uri, const char *given, char *out) {
  const size_t given_len = std::strlen(given);
  uint32_t st = 0;
  pss2_hdl_t db = pss2_open(uri, PSS2_OPEN_EXISTING, 0, 0, 0, &st);
  check(st, "pss2_open");
  uint8_t start[kMapKeySize] = {};
  vz::store_be32(start, 0, kKindFilterMap);
  pss2_desc_t start_key = {start, sizeof start};
  pss2_move2key(&db, 0, &start_key, &st);
  char best[CERT_EN_NAME_SIZE] = {};
  size_t best_len = SIZE_MAX;
  for (pss2_desc_t *k = pss2_getkey(db, &st); k != nullptr; k = pss2_getkey(db, &st)) {
    if (k->len < 4 || vz::load_be32(k->ptr, 0) != kKindFilterMap) break;
    const pss2_desc_t *v = pss2_getvalue(db, &st);
    const char *name = static_cast<const char *>(v->ptr);
    const size_t len = strnlen(name, CERT_EN_NAME_SIZE - 1);
    if (label_less(given, given_len, name, len) &&
        (best_len == SIZE_MAX || label_less(name, len, best, best_len))) {
      std::memcpy(best, name, len);
      best_len = len;
    }
    pss2_move2location(&db, 0, PSS2_LOC_NEXT, &st);
  }
  pss2_close(db);
  out[0] = '\0';
  if (best_len == SIZE_MAX) return;
  std::memcpy(out, best, best_len);
  out[best_len] = '\0';
  db = pss2_open(uri, PSS2_OPEN_EXISTING, 0, 0, 0, &st);
  uint8_t key[kMapKeySize];
  map_key(out, key);
  pss2_desc_t found = {key, sizeof key};
  benchmark::DoNotOptimize(pss2_fetch(db, &found, &st));
  pss2_close(db);
}

void BM_FilterMapWalkStepOnStorage(benchmark::State &state) {
  MapDbs &dbs = map_dbs(static_cast<int>(state.range(1)));
  const char *uri = dbs.walk_uri();
  cert_en_filter_map_conf_t lib{};
  char label[CERT_EN_NAME_SIZE] = {};
  run_paired(
      state, 1, [&] { return library_walk_step(uri, &lib, nullptr); },
      [&] { pss2_pass(uri, label, label); });
}
BENCHMARK(BM_FilterMapWalkStepOnStorage)
    ->ArgNames({"errors_only", "maps"})
    ->Args({0, 1000})
    ->Args({1, 1000})
    ->Unit(benchmark::kMicrosecond);

// One iteration: operation 175 from the empty name until the table's end.
void BM_FilterMapFullWalk(benchmark::State &state) {
  const int n = static_cast<int>(state.range(1));
  const char *uri = map_dbs(n).walk_uri();
  set_history(state);
  double ns = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    cert_en_filter_map_conf_t r{};
    int steps = 0;
    int32_t rc = 0;
    while ((rc = cert_en_filter_map_config(uri, CERT_EN_SNMP_GETNEXT_REQ, &r)) == 0) ++steps;
    ns += ns_since(t0);
    if (rc != static_cast<int32_t>(CERT_EN_NO_MORE_ENTRIES) || steps != n) {
      state.SkipWithError("walk");
    }
  }
  // n steps that find an entry and the one that finds the end.
  state.counters["per_step_us"] = ns / 1e3 / static_cast<double>(state.iterations()) / (n + 1);
  plat_set_hist_level(0, 1);
}
BENCHMARK(BM_FilterMapFullWalk)
    ->ArgNames({"errors_only", "maps"})
    ->Args({0, 1000})
    ->Args({0, 10000})
    ->Args({1, 1000})
    ->Args({1, 10000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

// A trustpoint SET ends with the certificate-store step under /oxal: the
// benchmark runs in the private store root.
int main(int argc, char **argv) { return vz::bench::run_benchmarks(argc, argv, bench_dir()); }
