// cluster.cc: the programs' side of the replicated backend (cluster.h).
#include "common/cluster.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <vector>

#include "common/entry_walk.h"
#include "common/store_check.h"
#include "common/writer_lock.h"
#include "vzplat/election.h"
#include "vzplat/pss2.h"
#include "vzplat/pss2_named.h"

namespace vztools {
namespace {

using Bytes = std::vector<uint8_t>;

// Every entry of an open handle, in key order.
uint32_t read_all(pss2_hdl_t db, std::map<Bytes, Bytes> *entries) {
  // Each key must be strictly greater than the one before, compared bytewise. After key 02, either
  // 01 or a second 02 stops the walk, and the result is PSS2_ERR_CORRUPT whatever walk_entries
  // returned. *entries must start empty.
  bool in_order = true;
  const uint32_t status = walk_entries(db, [&](Bytes key, Bytes value) {
    in_order = entries->empty() || entries->rbegin()->first < key;
    // In-order keys belong at the map's end, so the hint saves a search for each insertion.
    if (in_order) entries->emplace_hint(entries->end(), std::move(key), std::move(value));
    return in_order;
  });
  return in_order ? status : PSS2_ERR_CORRUPT;
}

// Every entry of the database of uri, opened existing, on the backend
// named (the process's own setting is left alone).
uint32_t read_database(const char *backend, const std::string &uri,
                       std::map<Bytes, Bytes> *entries) {
  uint32_t status = 0;
  pss2_hdl_t db = plat_open_on_store(backend, uri.c_str(), PSS2_OPEN_EXISTING, &status);
  if (db == nullptr) return status;
  status = read_all(db, entries);
  pss2_close(db);
  return status;
}

}  // namespace

bool store_on_cluster() { return vzplat::store_on_cluster(); }

std::string cluster_last_error() { return vzplat::cluster_last_error(); }

// On files this asks whether the database's file can be found; on the cluster there is no file to
// look at, so it tries to open the database without creating it.
bool database_exists(const std::string &uri) {
  if (!store_on_cluster()) {
    struct stat st;
    return stat(db_file_path(uri).c_str(), &st) == 0;
  }
  uint32_t status = 0;
  pss2_hdl_t db = pss2_open(uri.c_str(), PSS2_OPEN_EXISTING, 0, 0, 0, &status);
  if (db != nullptr) pss2_close(db);
  // Only PSS2_ERR_NO_DB means absent. Any other failure to open counts as existing, so an
  // unreachable or damaged database is not taken for a missing one.
  return db != nullptr || status != PSS2_ERR_NO_DB;
}

bool last_write_unknown() { return vzplat::last_write_unknown(); }

// The call guard is made from the election's pointer, so it must go first; members are destroyed
// in reverse order, which the declaration order here respects.
struct ClusterWriter::Held {
  std::unique_ptr<vzplat::Election> election;
  std::unique_ptr<vzplat::Election::CallGuard> call;
};

ClusterWriter::ClusterWriter() = default;
ClusterWriter::~ClusterWriter() {
  if (held_) held_->call.reset();
}

bool ClusterWriter::take(const std::string &uri, std::string *refusal) {
  auto h = std::make_unique<Held>();
  vzplat::ElectionOptions o;
  o.key = vzplat::election_key(uri);
  o.identity = "vzcfg pid " + std::to_string(getpid());
  h->election = std::make_unique<vzplat::Election>(o);
  std::string holder, why;
  // An empty holder after a failed campaign means the election could not be asked about, and why
  // explains it; otherwise holder names who has it.
  if (!h->election->campaign_once(&holder, &why)) {
    *refusal =
        holder.empty()
            ? "the cluster could not be asked for the writer's election of " + uri + ": " + why
            : "the writer's election of " + uri + " on the cluster is held by " + holder;
    return false;
  }
  // The command is one call: its bound is that of a key-pair SET, whose
  // key-file step may take 150 s; a command that runs longer loses the
  // lease and its later writes fail at the fence.
  h->call = std::make_unique<vzplat::Election::CallGuard>(h->election.get(), 152000);
  // Kept only once the election is won, so a refused take leaves held_ as it was.
  held_ = std::move(h);
  return true;
}

void ClusterWriter::fence_here() {
  if (held_) held_->election->fence_again();
}

long restore_entries(const std::string &uri, const std::string &path, std::string *error) {
  std::map<Bytes, Bytes> wanted;
  // The whole backup is read before the target is opened, so an unreadable backup changes nothing.
  if (const uint32_t st = read_database("lmdb", path, &wanted); st != 0) {
    *error = "cannot read the backup " + path + ": " + status_text(st) + "; nothing restored";
    return -1;
  }
  uint32_t status = 0;
  pss2_hdl_t db = pss2_open(uri.c_str(), PSS2_OPEN_CREATE, 0600, 0, 0, &status);
  if (db == nullptr) {
    *error = "cannot open " + uri + ": " + status_text(status);
    return -1;
  }
  std::map<Bytes, Bytes> now;
  // A failed read leaves status non-zero, and both loops below then stop before their first
  // change.
  status = read_all(db, &now);
  long stored = 0;
  for (const auto &[key, value] : now) {
    if (status != 0) break;
    // First pass: entries the backup lacks are deleted. One already gone counts as deleted.
    if (wanted.count(key) != 0) continue;
    pss2_desc_t k{const_cast<uint8_t *>(key.data()), static_cast<uint32_t>(key.size())};
    status = pss2_delete(db, &k, 0);
    if (status == PSS2_ERR_NOT_FOUND) status = 0;
  }
  for (const auto &[key, value] : wanted) {
    if (status != 0) break;
    auto it = now.find(key);
    // An entry that already has the backup's value is counted but not written again, so repeating
    // a stopped restore writes only what still differs.
    if (it != now.end() && it->second == value) {
      ++stored;
      continue;
    }
    pss2_desc_t k{const_cast<uint8_t *>(key.data()), static_cast<uint32_t>(key.size())};
    pss2_desc_t v{const_cast<uint8_t *>(value.data()), static_cast<uint32_t>(value.size())};
    status = pss2_store(db, &k, &v);
    if (status == 0) ++stored;
  }
  pss2_close(db);
  // Each change is a separate call, so a failure leaves the earlier deletions and stores in place.
  // The count covers entries matched or stored, not deletions.
  if (status != 0) {
    *error = "restoring " + uri + " from " + path + " stopped after " + std::to_string(stored) +
             " entries: " + status_text(status);
    return -1;
  }
  return stored;
}

}  // namespace vztools
