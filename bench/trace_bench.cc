// trace_bench.cc: the cost of one trace point of the library, with its
// event recorded in the history and with its level kept nowhere (neither
// recorded nor printed). The message is one a cursor step makes: a status
// text and a pointer. BM_HistEvent is the history's own share of a kept
// event: one ready record of that length put into the ring.
//
// Run: taskset -c N ./trace_bench [--benchmark_repetitions=N]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

#include "frame/db.h"
#include "frame/trace.h"
#include "vzplat/settings.h"
#include "vzplat/trace.h"

namespace {

void BM_TraceEvent(benchmark::State &state) {
  plat_reset();
  plat_set_hist_level(0, state.range(0) == 1 ? 1 : 0);
  uint32_t status = 0;
  int marker = 0;
  for (auto _ : state) {
    TRACE("pss2_getkey returned: %s , key %p", cert_en_err_to_str(status),
          static_cast<void *>(&marker));
    benchmark::ClobberMemory();
  }
  plat_reset();
}
BENCHMARK(BM_TraceEvent)->ArgName("kept")->Arg(1)->Arg(0);

void BM_HistEvent(benchmark::State &state) {
  plat_reset();
  vz::TraceRecord rec{vz::kLevelTrace, {}};
  std::snprintf(rec.text, sizeof rec.text, "pss2_getkey returned: %s , key %p", "success",
                static_cast<void *>(&rec));
  const auto len = static_cast<uint32_t>(4 + std::strlen(rec.text) + 1);
  for (auto _ : state) {
    sdwrap_hist_event(vz::kTraceEventId, len, &rec);
    benchmark::ClobberMemory();
  }
  plat_reset();
}
BENCHMARK(BM_HistEvent);

}  // namespace

BENCHMARK_MAIN();
