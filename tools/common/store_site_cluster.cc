// store_site_cluster.cc: the store site of the cluster (store_site.h):
// each database is a key range of the cluster, one writer at a time holds
// the writer's election of the configuration database (vzplat/election.h),
// and a repair's backup goes back in through the storage service. Here too
// is the choice of the site, made once by the backend in use.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/entry_walk.h"
#include "common/store_check.h"
#include "common/store_check_findings.h"
#include "common/store_site.h"
#include "common/writer_lock.h"
#include "format/command_bound.h"
#include "vererarevoziz.h"
#include "vzplat/election.h"
#include "vzplat/pss2.h"
#include "vzplat/pss2_named.h"

namespace vztools {
namespace {

using Bytes = std::vector<uint8_t>;

// Every entry of an open handle, in key order.
uint32_t read_all(pss2_hdl_t db, std::map<Bytes, Bytes> *entries) {
  bool in_order = true;
  const uint32_t status = walk_entries(db, [&](Bytes key, Bytes value) {
    in_order = entries->empty() || entries->rbegin()->first < key;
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

// The restore's writes go in batches, each one commit of a plain handle,
// within the cluster's limits of one transaction (128 operations, 1.5 MiB)
// with room for the commit's own compares.
constexpr size_t kRestoreBatchWrites = 100;
constexpr size_t kRestoreBatchBytes = 512u << 10;

struct Write {
  const Bytes *key;
  const Bytes *value;  // null: a delete
};

// The writes that turn now into wanted: deletes of what the backup does not
// hold, then stores of what differs. *kept: the backup's entries already
// there as they are.
std::vector<Write> restore_writes(const std::map<Bytes, Bytes> &now,
                                  const std::map<Bytes, Bytes> &wanted, long *kept) {
  std::vector<Write> writes;
  for (const auto &[key, value] : now) {
    if (wanted.count(key) == 0 && key != restore_mark_key()) writes.push_back({&key, nullptr});
  }
  for (const auto &[key, value] : wanted) {
    auto it = now.find(key);
    if (it != now.end() && it->second == value) {
      ++*kept;
    } else {
      writes.push_back({&key, &value});
    }
  }
  return writes;
}

// One batch of writes through a plain handle: one commit at its close.
uint32_t write_batch(const std::string &uri, const Write *w, size_t n) {
  uint32_t status = 0;
  pss2_hdl_t db = pss2_open(uri.c_str(), PSS2_OPEN_EXISTING, 0600, 0, 0, &status);
  if (db == nullptr) return status;
  for (size_t i = 0; i < n && status == 0; ++i) {
    pss2_desc_t k{const_cast<uint8_t *>(w[i].key->data()), static_cast<uint32_t>(w[i].key->size())};
    if (w[i].value == nullptr) {
      status = pss2_delete(db, &k, 0);
      if (status == PSS2_ERR_NOT_FOUND) status = 0;
    } else {
      pss2_desc_t v{const_cast<uint8_t *>(w[i].value->data()),
                    static_cast<uint32_t>(w[i].value->size())};
      status = pss2_store(db, &k, &v);
    }
  }
  const int32_t closed = pss2_close(db);
  return status != 0 ? status : static_cast<uint32_t>(closed);
}

// The writes in batches, in order; *done: the writes committed.
uint32_t write_batches(const std::string &uri, const std::vector<Write> &writes, size_t *done) {
  size_t from = 0;
  while (from < writes.size()) {
    size_t n = 0, bytes = 0;
    while (from + n < writes.size() && n < kRestoreBatchWrites && bytes < kRestoreBatchBytes) {
      const Write &w = writes[from + n];
      bytes += w.key->size() + (w.value != nullptr ? w.value->size() : 0);
      ++n;
    }
    if (const uint32_t st = write_batch(uri, writes.data() + from, n); st != 0) return st;
    from += n;
    *done = from;
  }
  return 0;
}

// Stores (or, value null, deletes) the restore's mark, in a commit of its own.
uint32_t set_restore_mark(const std::string &uri, const Bytes *value) {
  const Write w{&restore_mark_key(), value};
  return write_batch(uri, &w, 1);
}

// The writer's election of the configuration database, for a command or
// for a daemon's life.
class ElectionExclusion final : public WriterExclusion {
 public:
  explicit ElectionExclusion(const std::string &identity) {
    vzplat::ElectionOptions o;
    o.key = vzplat::election_key(cert_en_pss_uri);
    o.identity = identity;
    election_ = std::make_unique<vzplat::Election>(o);
  }
  ~ElectionExclusion() override { command_.reset(); }

  bool take_for_command(const WriterWords &words, std::string *refusal) override {
    const std::string uri = cert_en_pss_uri;
    std::string holder, why;
    if (!election_->campaign_once(&holder, &why)) {
      *refusal = words.election_held(
          holder.empty()
              ? "the cluster could not be asked for the writer's election of " + uri + ": " + why
              : "the writer's election of " + uri + " on the cluster is held by " + holder);
      return false;
    }
    // The command is one call: its bound is that of a key-pair SET, whose
    // key-file step may take 150 s; a command that runs longer loses the
    // lease and its later writes fail at the fence.
    command_ =
        std::make_unique<vzplat::Election::CallGuard>(election_.get(), vz::kCommandBoundMs + 2000);
    return true;
  }
  void fence_here() override { election_->fence_again(); }

  Start start_for_daemon(const WriterWords &, std::string *) override {
    election_->start();
    return Start::kCampaigning;
  }
  vzplat::Election::Change next_change() override { return election_->next_change(); }
  bool held() const override { return election_->leading(); }
  void progress() override { election_->progress(); }
  std::unique_ptr<vzplat::Election::CallGuard> call(int64_t bound_ms) override {
    return std::make_unique<vzplat::Election::CallGuard>(election_.get(), bound_ms);
  }
  // A quarter of the lease: the loop's turns are its progress.
  int64_t wait_cap_ms() const override { return vzplat::kElectionTtlS * 1000 / 8; }
  std::string holder() const override { return election_->holder(); }
  std::string campaign_failure() const override { return election_->campaign_failure(); }
  bool last_write_unknown() const override { return vzplat::last_write_unknown(); }
  bool resign() override {
    if (!election_->leading()) return false;
    election_->resign();
    return true;
  }
  WriterLock *file_lock(int) override { return nullptr; }

 private:
  std::unique_ptr<vzplat::Election> election_;
  std::unique_ptr<vzplat::Election::CallGuard> command_;
};

class ClusterSite final : public StoreSite {
 public:
  std::string place_of(const std::string &uri) const override { return uri + " on the cluster"; }
  std::string name_of(const std::string &uri) const override { return uri; }
  bool database_exists(const std::string &uri) const override {
    uint32_t status = 0;
    pss2_hdl_t db = pss2_open(uri.c_str(), PSS2_OPEN_EXISTING, 0, 0, 0, &status);
    if (db != nullptr) pss2_close(db);
    return db != nullptr || status != PSS2_ERR_NO_DB;
  }
  std::string no_database(const std::string &uri) const override {
    return "no database " + uri + " on the cluster";
  }
  Finding unreadable(uint32_t status) const override {
    return finding::unreadable_on_cluster(status, vzplat::cluster_last_error());
  }
  std::string restore_refusal() const override { return ""; }
  std::unique_ptr<WriterExclusion> writer_exclusion(const WriterIdentity &identity) const override {
    return std::make_unique<ElectionExclusion>(identity.on_cluster);
  }
};

}  // namespace

const StoreSite &cluster_site() {
  static const ClusterSite site;
  return site;
}

const StoreSite &store_site() {
  static const StoreSite &site = vzplat::store_on_cluster() ? cluster_site() : files_site();
  return site;
}

const Bytes &restore_mark_key() {
  static const Bytes key = [] {
    Bytes k = {0xff, 0xff, 0xff, 0xff};
    const std::string name = "restore unfinished";
    k.insert(k.end(), name.begin(), name.end());
    return k;
  }();
  return key;
}

long restore_entries(const std::string &uri, const std::string &path, std::string *error) {
  std::map<Bytes, Bytes> wanted;
  if (const uint32_t st = read_database("lmdb", path, &wanted); st != 0) {
    *error = "cannot read the backup " + path + ": " + status_text(st) + "; nothing restored";
    return -1;
  }
  uint32_t status = 0;
  pss2_hdl_t created = pss2_open(uri.c_str(), PSS2_OPEN_CREATE, 0600, 0, 0, &status);
  if (created == nullptr) {
    *error = "cannot open " + uri + ": " + status_text(status);
    return -1;
  }
  std::map<Bytes, Bytes> now;
  status = read_all(created, &now);
  pss2_close(created);
  if (status != 0) {
    *error = "cannot read " + uri + ": " + status_text(status) + "; nothing restored";
    return -1;
  }
  long kept = 0;
  const std::vector<Write> writes = restore_writes(now, wanted, &kept);
  const std::string mark_text = "from " + path;
  const Bytes mark(mark_text.begin(), mark_text.end());
  size_t done = 0;
  if (status = set_restore_mark(uri, &mark); status == 0) {
    status = write_batches(uri, writes, &done);
    if (status == 0) status = set_restore_mark(uri, nullptr);
  }
  if (status != 0) {
    *error = "restoring " + uri + " from " + path + " stopped after " + std::to_string(done) +
             " of " + std::to_string(writes.size()) + " writes: " + status_text(status) +
             (done > 0 ? "; the database holds part of the backup and a mark that says so "
                         "(vzcfg check reports it): run the restore again"
                       : "; nothing restored");
    return -1;
  }
  return kept + static_cast<long>(std::count_if(writes.begin(), writes.end(),
                                                [](const Write &w) { return w.value != nullptr; }));
}

}  // namespace vztools
