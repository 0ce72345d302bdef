// store_check_bench.cc: how long the whole-store check and the daemon's
// start-up check take on a full configuration: 26 trustpoints, 16 key
// pairs and 10,000 filter maps. The check reads the file in a child
// process, as vzcfg check does; the start-up check is that check followed
// by the repair plan (also in a child), on a clean store, which is what a
// daemon start costs when nothing needs mending.
//
// Run: ./store_check_bench [--benchmark_repetitions=N]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/bench_support.h"
#include "common/store_check.h"
#include "common/store_repair.h"
#include "vererarevoziz.h"
#include "vzplat/settings.h"

namespace {

using vz::bench::check;

vz::bench::ScratchDir &bench_dir() {
  static vz::bench::ScratchDir d("vz-store-check-bench");
  return d;
}

// The full store, written once through the library.
const std::string &full_store() {
  static const std::string uri = [] {
    const std::string u = bench_dir().conf;
    plat_set_hist_level(0, 0);
    for (int i = 1; i <= 26; ++i) {
      cert_en_trustpoint_conf_t tp{};
      std::snprintf(tp.label, sizeof tp.label, "trustpoint-%d", i);
      check(cert_en_trustpoint_config(u.c_str(), CERT_EN_SET_REQ, &tp), "trustpoint set");
    }
    for (int i = 1; i <= 16; ++i) {
      cert_en_rsa_keygen_conf_t kp{};
      std::snprintf(kp.label, sizeof kp.label, "keypair-%d", i);
      check(cert_en_rsa_keygen_config(u.c_str(), CERT_EN_SET_REQ, &kp), "keypair set");
    }
    for (int i = 0; i < 10000; ++i) {
      cert_en_filter_map_conf_t fm{};
      std::snprintf(fm.map_name, sizeof fm.map_name, "map-%05d", i);
      std::snprintf(fm.subject_name, sizeof fm.subject_name, "CN=user-%05d", i);
      check(cert_en_filter_map_config(u.c_str(), CERT_EN_SET_REQ, &fm), "filter map set");
    }
    if (vztools::scan_store(u, vztools::DbRole::kConf).entries < 10000 + 2 * (26 + 16)) {
      std::fprintf(stderr, "the store was not written whole\n");
      std::abort();
    }
    return u;
  }();
  return uri;
}

void BM_Check(benchmark::State &state) {
  const std::string &uri = full_store();
  for (auto _ : state) {
    const auto out = vztools::check_isolated(uri, vztools::DbRole::kConf);
    if (out.verdict != vztools::Verdict::kClean) state.SkipWithError("the store is not clean");
  }
}
BENCHMARK(BM_Check)->Unit(benchmark::kMillisecond);

void BM_StartupCheck(benchmark::State &state) {
  const std::string &uri = full_store();
  for (auto _ : state) {
    const auto r = vztools::repair_store(
        uri, vztools::DbRole::kConf, {}, [](const auto &, const auto &) {}, [](const auto &) {});
    if (r.after.verdict != vztools::Verdict::kClean) state.SkipWithError("the store is not clean");
  }
}
BENCHMARK(BM_StartupCheck)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
