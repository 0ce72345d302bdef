// pss2_etcd.h: the storage service's etcd backend (VZ_PLATFORM_STORE=etcd)
// as the nine pss2_* calls (pss2_handles.cc) reach it: the state of a
// handle opened on etcd and the calls on it.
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
#include <string>
#include <string_view>
#include <vector>

#include "etcd_client.h"
#include "vzplat/pss2.h"

#pragma GCC visibility push(hidden)

namespace vzplat {

struct EtcdDb {
  std::string prefix;    // the database's prefix, "vz/db/<length>:<uri>/"
  pid_t owner = 0;       // the process that opened it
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
};

// The database prefix of a URI; its entry keys, marker and entry range.
std::string etcd_db_prefix(std::string_view uri);

// Opens uri on etcd (pss2_open's flags checked already): a plain handle,
// or a creating open's shared handle. Returns a status.
uint32_t etcd_open(const char *uri, uint32_t flags, pss2_db **out);
// Releases a plain handle's etcd state (the handle itself is freed by the
// caller), or resets a shared handle's cursor.
void etcd_release(pss2_db *db);

uint32_t etcd_store(pss2_db *db, const pss2_desc_t *key, const pss2_desc_t *value);
uint32_t etcd_remove(pss2_db *db, const pss2_desc_t *key);
uint32_t etcd_fetch(pss2_db *db, const pss2_desc_t *key);
uint32_t etcd_value_under_cursor(pss2_db *db);
uint32_t etcd_move_to_key(pss2_db *db, const pss2_desc_t *key);
uint32_t etcd_move_next(pss2_db *db);
// plat_store_copy of a database on etcd (pss2_etcd_copy.cc).
uint32_t etcd_copy(const char *uri, const char *dest);

// --- Shared by the backend's files -------------------------------------------

// The handle's etcd state, or null with *status PSS2_ERR_IO when the handle
// was inherited across fork.
EtcdDb *etcd_state(pss2_db *db, uint32_t *status);
// Forgets the handle's revision and batch (after a write): its next read
// picks a new revision, which shows its own writes.
void etcd_end_snapshot(EtcdDb *e);
// Forgets that the database of prefix exists (its marker was found gone),
// saying so as this thread's last error.
void etcd_forget_database(const std::string &prefix);
// Keeps value in the handle as what pss2_fetch or pss2_getvalue hands out.
void etcd_keep_value(pss2_db *db, const std::string &value);
// The status of a client result (a refusal, a time-out and an unreachable
// cluster are all PSS2_ERR_IO).
uint32_t etcd_status(etcd::Result r);

}  // namespace vzplat

#pragma GCC visibility pop

#endif  // VZPLAT_PSS2_ETCD_H_
