// Cost of the change record on a SET, in process, through the daemon's own
// request path (tools/vzd): a filter-map SET request carried out
//  - without a record (dispatch_on_held_files: what the daemon did before),
//  - with its record, the trail synced in batches as the daemon does
//    (carry_out_and_record; sync_changes when due), and
//  - with its record and an fdatasync of the trail after every record.
// Each SET commits to the database durably (LMDB syncs its commit), on the
// file system of /tmp. Run interleaved so that the three share the
// machine's moods:
//   audit_trail_bench --benchmark_enable_random_interleaving=true
//       --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "bench/bench_support.h"
#include "changes.h"
#include "common/audit_trail.h"
#include "common/store_site.h"
#include "common/writer_lock.h"
#include "db_watch.h"
#include "dispatch.h"
#include "format/big_endian.h"
#include "log.h"
#include "startup.h"
#include "vererarevoziz.h"
#include "vzplat/msg_wire.h"

namespace {

constexpr int kMaps = 512;

struct Setup {
  vz::bench::ScratchDir scratch{"vz-audit-bench"};
  std::unique_ptr<vztools::WriterExclusion> writer;
  Setup() {
    std::snprintf(cert_en_pss_uri, sizeof cert_en_pss_uri, "%s", scratch.conf.c_str());
    std::snprintf(cert_en_debug_pss_uri, sizeof cert_en_debug_pss_uri, "%s/debug.db",
                  scratch.dir.c_str());
    vzd::log_to_file((scratch.dir + "/vzd.log").c_str(), 0);
    const std::string socket = scratch.dir + "/vzd.sock";
    writer = vztools::store_site().writer_exclusion({vztools::daemon_identity(socket), socket});
    std::string refusal;
    if (writer->start_for_daemon(vzd::daemon_words(), &refusal) !=
        vztools::WriterExclusion::Start::kWriting) {
      std::abort();
    }
    vztools::TrailOptions o;
    o.path = vztools::trail_path_for(cert_en_pss_uri);
    vzd::open_changes(o);
  }
};

Setup &setup() {
  static Setup s;
  return s;
}

// A filter-map SET request in network order, as the frame carries it.
void request(int n, uint8_t *payload) {
  cert_en_filter_map_conf_t r{};
  std::snprintf(r.map_name, sizeof r.map_name, "map-%04d", n % kMaps);
  std::snprintf(r.subject_name, sizeof r.subject_name, "CN=subject %d", n);
  std::memcpy(payload, &r, sizeof r);
  cert_en_conf_cmi_byteorder_convert(CERT_EN_CMI_FILTER_MAP_CONFIG, payload);
}

enum class Mode { kNoRecord, kBatchedSync, kSyncEach };

void run(benchmark::State &state, Mode mode) {
  setup();
  uint8_t payload[VZ_MSG_MAX_PAYLOAD];
  const vztools::ChangePeer peer{0, 1, "bench"};
  int n = 0;
  for (auto _ : state) {
    request(n++, payload);
    vzd::Outcome o{};
    if (mode == Mode::kNoRecord) {
      o = vzd::dispatch_on_held_files(CERT_EN_MSG_FILTER_MAP_CONFIG, CERT_EN_SET_REQ, payload,
                                      sizeof(cert_en_filter_map_conf_t));
    } else {
      o = vzd::carry_out_and_record(CERT_EN_MSG_FILTER_MAP_CONFIG, CERT_EN_SET_REQ, payload,
                                    sizeof(cert_en_filter_map_conf_t), peer);
      vzd::sync_changes(mode == Mode::kSyncEach);
    }
    if (o.status != 0) state.SkipWithError("SET");
  }
  vzd::log_flush();
}

void BM_SetWithoutRecord(benchmark::State &state) { run(state, Mode::kNoRecord); }
void BM_SetRecordedBatchedSync(benchmark::State &state) { run(state, Mode::kBatchedSync); }
void BM_SetRecordedSyncEach(benchmark::State &state) { run(state, Mode::kSyncEach); }

BENCHMARK(BM_SetWithoutRecord)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_SetRecordedBatchedSync)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_SetRecordedSyncEach)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
