// pss2_etcd.h: the storage service's etcd backend (VZ_PLATFORM_STORE=etcd)
// as the nine pss2_* calls reach it through the backend interface
// (pss2_backend.h): a handle opened on etcd, and what the backend's files
// share.
//
// Key layout: a database is the key range of its prefix
// "vz/db/<length>:<uri>/", the URI exactly as the caller gave it (never
// joined with the data directory, so every machine names the same
// database) with its length in decimal, so that no database's prefix
// begins another's ("conf.db" never covers "conf.db2"). An entry is stored
// under the prefix, "e" and its key bytes, its value as it is; the
// database's marker under the prefix and "m", outside every entry range.
// A database exists when its marker does; a creating open makes it in one
// transaction. A process asks for the marker at its first open of a
// database; its later opens take the marker's existence as a hint that the
// handle's first read or write checks in the same request (pss2_etcd.cc).
//
// Reads: a handle reads at one revision, that of its first read after its
// last write (a linearizable read, which needs a quorum; later reads at
// that revision are answered by the member asked). When no quorum answers,
// a read that would pick the revision takes what the first member that
// answers has applied: reads say what they can, writes fail. A cursor
// fetches its entries in bounded batches (a seek two, the steps on from
// there 16, doubling up to 512), and a seek or a lookup that falls inside
// the batch at the handle's revision is answered from it. Writes: see
// etcd_backend.h (the fence) and pss2.h.
#ifndef VZPLAT_PSS2_ETCD_H_
#define VZPLAT_PSS2_ETCD_H_

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "etcd_client.h"
#include "pss2_backend.h"
#include "vzplat/pss2.h"

#pragma GCC visibility push(hidden)

namespace vzplat {

// A handle of the etcd backend.
struct EtcdDb : pss2_db {
  EtcdDb();

  std::string prefix;    // the database's prefix, "vz/db/<length>:<uri>/"
  int64_t revision = 0;  // the revision reads see; 0: the next read picks it
  // Opened on the hint that the database exists: the picking read asks for
  // the marker too, until a read or a write saw it.
  bool check_marker = false;
  // The cursor's batch: every entry at `revision` from batch_from (entry
  // keys without the prefix) up to the last in it; batch_more: entries
  // follow it.
  std::vector<etcd::KeyValue> batch;
  std::string batch_from;
  bool batch_more = false;
  bool batch_valid = false;
  size_t at = 0;        // the cursor's entry in batch, when placed
  bool placed = false;  // the cursor rests on batch[at]
  int64_t next_limit = 0;
  // What the handle's reads handed out at `revision`, for the compares of
  // its commit: each entry key (without the prefix) with its mod_revision,
  // 0 for a key found absent.
  std::map<std::string, int64_t> read_set;
};

// The most operations etcd takes in one transaction by default
// (--max-txn-ops).
constexpr size_t kMaxTxnOps = 128;

// The etcd backend.
const Backend &etcd_backend();

// The database prefix of a URI; its entry keys, marker and entry range.
std::string etcd_db_prefix(std::string_view uri);

// The backend's reads (pss2_etcd_reads.cc) and copy (pss2_etcd_copy.cc),
// on a handle that belongs to this process (owner checked).
uint32_t etcd_fetch(EtcdDb *e, const pss2_desc_t *key);
uint32_t etcd_value_under_cursor(EtcdDb *e);
uint32_t etcd_move_to_key(EtcdDb *e, const pss2_desc_t *key);
uint32_t etcd_move_next(EtcdDb *e);
uint32_t etcd_copy(const char *uri, const char *dest);
uint32_t etcd_foreign_keys(const char *uri, std::vector<std::string> *keys);
// The commit of a plain handle's pending writes (pss2_etcd_commit.cc).
uint32_t etcd_commit(EtcdDb *e);

// --- Shared by the backend's files -------------------------------------------

// Forgets the handle's revision and batch (after a write): its next read
// picks a new revision, which shows its own writes.
void etcd_end_snapshot(EtcdDb *e);
// Forgets that the database of prefix exists (its marker was found gone),
// saying so as this thread's last error.
void etcd_forget_database(const std::string &prefix);
// Runs ops in one transaction into the database of e, while its marker
// exists, the fence holds and every compare of held does; the status of
// pss2_store, pss2_delete and a commit (a refused compare: PSS2_ERR_IO,
// with the reason as this thread's last error). *deleted (unless null):
// the entries the first delete removed.
uint32_t etcd_fenced_write(EtcdDb *e, std::vector<etcd::Compare> held,
                           const std::vector<etcd::Op> &ops, int64_t *deleted);
// The cluster key of the entry key of len bytes at key in e's database.
std::string etcd_entry_key(const EtcdDb &e, const void *key, size_t len);
// The status of a client result (a refusal, a time-out and an unreachable
// cluster are all PSS2_ERR_IO).
uint32_t etcd_status(etcd::Result r);

}  // namespace vzplat

#pragma GCC visibility pop

#endif  // VZPLAT_PSS2_ETCD_H_
