// quorum_reads.cc: the episodes of reads served without a quorum
// (quorum_reads.h), from the storage service's read counts.
#include "quorum_reads.h"

#include <cstdint>

#include "log.h"
#include "vzplat/election.h"

namespace vzd {
namespace {

struct Episode {
  vzplat::ReadCounts seen;
  bool open = false;
  uint64_t served = 0;  // reads without a quorum in the open episode
};

Episode g_episode;

}  // namespace

void say_reads_without_quorum() {
  if (!vzplat::store_on_cluster()) return;
  const vzplat::ReadCounts now = vzplat::cluster_read_counts();
  const uint64_t stale = now.without_quorum - g_episode.seen.without_quorum;
  const uint64_t fresh = now.with_quorum - g_episode.seen.with_quorum;
  g_episode.seen = now;
  if (stale > 0) {
    if (!g_episode.open) {
      log_now(
          "error: reads without a quorum: no quorum of the cluster answers, so reads are served "
          "from what a member has applied, which may be older than the newest commit; writes "
          "fail until a quorum answers");
    }
    g_episode.open = true;
    g_episode.served += stale;
  } else if (fresh > 0 && g_episode.open) {
    log_now("reads have a quorum again (%llu reads were served without one)",
            static_cast<unsigned long long>(g_episode.served));
    g_episode = Episode{now, false, 0};
  }
}

}  // namespace vzd
