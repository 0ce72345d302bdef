// trace_bench.cc: the cost of one trace point of the library, with its
// event recorded in the history and with its level kept nowhere (neither
// recorded nor printed). The message is one a cursor step makes: a status
// text and a pointer.
//
// Run: taskset -c N ./trace_bench [--benchmark_repetitions=N]
#include <benchmark/benchmark.h>

#include "frame/db.h"
#include "frame/trace.h"
#include "vzplat/settings.h"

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

}  // namespace

BENCHMARK_MAIN();
