// label_walk_bench.cc: the cost of one step of a label-order walk
// (operation 175 through the table: fill the snapshot from the database,
// sort it, pick the next label, GET its entry) and how it grows with the
// table: 26 trustpoints, and 64, 200 and 1,000 filter maps.
//
// Each iteration is one step; the walk goes on from the label the previous
// step reached and starts again from the empty label after the end of the
// table, so the figures average over a whole walk. A step reads every key
// of its table once, so its cost is expected to grow about linearly with
// the table (plus an n log n sort that is small beside the storage reads);
// a full walk is n steps. Platform settings are the defaults: every trace
// level is recorded in the event history, none is printed.
//
// Run: ./label_walk_bench [--benchmark_repetitions=N]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame/byte_order.h"
#include "frame/pss.h"
#include "vererarevoziz.h"
#include "vzplat/settings.h"

namespace {

void check(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "%s failed\n", what);
    std::abort();
  }
}

// A fresh database in its own directory, named by cert_en_pss_uri.
class BenchDb {
 public:
  BenchDb() {
    char tmpl[] = "/tmp/vz-walk-bench.XXXXXX";
    check(mkdtemp(tmpl) != nullptr, "mkdtemp");
    dir_ = tmpl;
    uri_ = dir_ + "/conf.db";
    plat_reset();
    check(plat_set_data_dir(dir_.c_str()) == 0, "plat_set_data_dir");
    std::snprintf(cert_en_pss_uri, sizeof cert_en_pss_uri, "%s", uri_.c_str());
    check(cert_en_conf_open(uri_.c_str(), &db_) == 0, "cert_en_conf_open");
  }
  ~BenchDb() {
    if (db_ != nullptr) cert_en_conf_close(db_);
    for (const std::string &f : {uri_, uri_ + "-lock"}) unlink(f.c_str());
    rmdir(dir_.c_str());
  }
  const char *uri() const { return uri_.c_str(); }
  void store(std::vector<uint8_t> key, const void *value, size_t size) {
    std::vector<uint8_t> v(static_cast<const uint8_t *>(value),
                           static_cast<const uint8_t *>(value) + size);
    cert_en_pss_desc_t k = {key.data(), static_cast<uint32_t>(key.size())};
    cert_en_pss_desc_t d = {v.data(), static_cast<uint32_t>(v.size())};
    check(vz::pss_store(db_, &k, &d) == 0, "pss_store");
  }
  // Done writing: the walk opens the database itself.
  void close() {
    cert_en_conf_close(db_);
    db_ = nullptr;
  }

 private:
  std::string dir_;
  std::string uri_;
  cert_en_pss_hdl_t db_ = nullptr;
};

// Labels whose label order differs from their byte order.
std::string label_of(int n) { return "e" + std::to_string(n * 7919 % 100000); }

void fill_trustpoints(BenchDb &db, int n) {
  for (int i = 1; i <= n; ++i) {
    cert_en_trustpoint_conf_t r{};
    vz::store_be32(&r, 0, static_cast<uint32_t>(i));
    std::snprintf(r.label, sizeof r.label, "%s", label_of(i).c_str());
    std::vector<uint8_t> key(77, 0);
    vz::store_be32(key.data(), 0, 3);
    vz::store_be32(key.data(), 8, static_cast<uint32_t>(i));
    db.store(key, &r, sizeof r);
    std::vector<uint8_t> map_key(77, 0);
    vz::store_be32(map_key.data(), 0, 3);
    vz::store_be32(map_key.data(), 4, 1);
    std::memcpy(map_key.data() + 12, r.label, std::strlen(r.label));
    db.store(map_key, &r, 4);
  }
}

void fill_filter_maps(BenchDb &db, int n) {
  for (int i = 0; i < n; ++i) {
    cert_en_filter_map_conf_t r{};
    std::snprintf(r.map_name, sizeof r.map_name, "%s", label_of(i).c_str());
    std::vector<uint8_t> key(68, 0);
    vz::store_be32(key.data(), 0, 9);
    std::memcpy(key.data() + 4, r.map_name, std::strlen(r.map_name));
    db.store(key, &r, sizeof r);
  }
}

// One iteration is one step of the walk; after the end of the table the
// next step starts again from the empty label.
template <typename Record, char *(*Key)(Record &), void (*Prepare)(Record &),
          int32_t (*Config)(const char *, int, Record *)>
void run_walk(benchmark::State &state, BenchDb &db) {
  Record r{};
  int64_t ends = 0;
  for (auto _ : state) {
    Prepare(r);
    const int32_t rc = Config(db.uri(), CERT_EN_SNMP_GETNEXT_REQ, &r);
    if (rc != 0) {
      std::memset(&r, 0, sizeof r);
      ++ends;
    }
    benchmark::DoNotOptimize(Key(r));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["entries"] = static_cast<double>(state.range(0));
  state.counters["full_walks"] = static_cast<double>(ends);
}

char *trustpoint_label(cert_en_trustpoint_conf_t &r) { return r.label; }
// As the agent asks: index 0 and the last label seen (a non-zero index would
// fetch that record again).
void by_label(cert_en_trustpoint_conf_t &r) { r.index = 0; }
char *map_name(cert_en_filter_map_conf_t &r) { return r.map_name; }
void as_is(cert_en_filter_map_conf_t &) {}

void BM_TrustpointWalkStep(benchmark::State &state) {
  BenchDb db;
  fill_trustpoints(db, static_cast<int>(state.range(0)));
  db.close();
  run_walk<cert_en_trustpoint_conf_t, trustpoint_label, by_label, cert_en_trustpoint_config>(state,
                                                                                             db);
}
BENCHMARK(BM_TrustpointWalkStep)->Arg(26)->Unit(benchmark::kMicrosecond);

void BM_FilterMapWalkStep(benchmark::State &state) {
  BenchDb db;
  fill_filter_maps(db, static_cast<int>(state.range(0)));
  db.close();
  run_walk<cert_en_filter_map_conf_t, map_name, as_is, cert_en_filter_map_config>(state, db);
}
BENCHMARK(BM_FilterMapWalkStep)->Arg(64)->Arg(200)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
