// pss2_backend.h: the seam between the storage service's C interface
// (vzplat/pss2.h, pss2_handles.cc) and the backends that hold the
// databases: the handle every backend's handle begins with, and the one
// interface each backend implements with the nine calls' work.
//
// A backend sees a call only after the checks every call makes on any
// backend, written once in pss2_handles.cc: the fault injector, strict
// mode, a shared handle's lock, the null handle, no exception escaping,
// a plain handle's pending writes and their one commit at its close
// (pss2_pending.h), and the count of commits for the crash point. A backend checks
// what is its own (a key's length, what a path names now). Two backends:
// LMDB (pss2_lmdb.cc, pss2_internal.h: in the platform library) and etcd
// (cluster/pss2_etcd.h: in the cluster module, cluster_module.h). A
// handle is an object of its backend's own type, derived from pss2_db,
// so no backend's state rides in another's handle.
//
// Hidden but pss2_db, whose visibility vzplat/pss2.h sets, and what the
// cluster module (cluster_module.h), a shared object of its own, takes
// from the platform library (VZPLAT_FOR_CLUSTER): the library exports
// those for it, and nothing of them is part of vzplat/.
#ifndef VZPLAT_PSS2_BACKEND_H_
#define VZPLAT_PSS2_BACKEND_H_

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pss2_strict.h"
#include "vzplat/pss2.h"

#pragma GCC visibility push(hidden)

#define VZPLAT_FOR_CLUSTER __attribute__((visibility("default")))

namespace vzplat {

// The process id, kept current across fork by the registry's child handler
// (pss2_env_registry.cc), so that checking which process owns a handle
// costs no system call.
VZPLAT_FOR_CLUSTER extern pid_t g_pid;
inline pid_t self_pid() { return g_pid; }

// Objects alive in this process, for plat_storage_live: leaks of handles or
// environments are invisible to a leak checker, since the registry still
// references them.
extern std::atomic<unsigned> g_live_envs;
VZPLAT_FOR_CLUSTER extern std::atomic<unsigned> g_live_handles;

class LiveCount {
 public:
  explicit LiveCount(std::atomic<unsigned> &n) : n_(n) { ++n_; }
  LiveCount(const LiveCount &) = delete;
  LiveCount &operator=(const LiveCount &) = delete;
  ~LiveCount() { --n_; }

 private:
  std::atomic<unsigned> &n_;
};

class Backend;

// The stores and deletes made on a plain handle since its open, which its
// close applies in one transaction (pss2_pending.cc): each key's last
// value, or nullopt for a delete, in key order; and the status of the
// first store or delete that failed, after which the close applies none.
struct PendingWrites {
  using Bytes = std::vector<unsigned char>;
  std::map<Bytes, std::optional<Bytes>> writes;
  uint32_t failure = 0;

  void clear() {
    writes.clear();
    failure = 0;
  }
};

}  // namespace vzplat

// What every open handle has, whatever its backend: the backend that
// opened it, the cursor's key, the buffers of what the calls hand out, its
// pending writes, and strict mode's state.
//
// The handle of a creating open is the service's own: every creating open
// of one database hands back the same handle, which its backend keeps, so
// a caller may leave it unreleased (the library does) at no cost. Its calls
// take its lock, because several callers may hold it; they share its
// cursor. Since nobody closes it for good, each of its stores and deletes
// commits by itself; a plain handle's wait in pending for its close.
//
// Its first declaration is in vzplat/pss2.h, where the pragma above does
// not reach: it keeps the default visibility that the exported pss2_*
// calls, which take it, need, while the types of its fields stay hidden
// (GCC warns of that mix; nothing of those types is exported through it).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
struct pss2_db {
  explicit pss2_db(const vzplat::Backend *b) : backend(b) {}
  pss2_db(const pss2_db &) = delete;
  pss2_db &operator=(const pss2_db &) = delete;
  virtual ~pss2_db() = default;

  vzplat::LiveCount live{vzplat::g_live_handles};
  const vzplat::Backend *backend;
  bool shared = false;  // a creating open's handle
  pid_t owner = 0;      // the process a creating open's handle belongs to
  std::mutex mu;        // taken by the calls on a shared handle
  bool on_key = false;
  std::vector<unsigned char> cursor;  // the key under the cursor, when on_key
  unsigned char small_value[256];     // the last value returned, when it fits
  std::vector<unsigned char> value;   // the last value returned, when larger
  pss2_desc_t key_desc{};
  pss2_desc_t value_desc{};
  vzplat::PendingWrites pending;                  // a plain handle's writes, applied by its close
  std::unique_ptr<vzplat::StrictBuffers> strict;  // strict mode: what it hands out
  bool closed = false;                            // strict mode: a closed plain handle
};
#pragma GCC diagnostic pop

namespace vzplat {

// The nine calls' work on one backend. The handle is there (not null);
// the keys of fetch and move_to_key are checked already, store and remove
// check theirs (check_key, check_value) where the backend's order of
// checks puts them. Each returns a status of pss2.h; fetch and
// value_under_cursor leave the value in db->value_desc, and the cursor
// calls the key under the cursor in db->cursor (with db->on_key).
//
// store and remove write at once (a creating open's handle); the reads
// and the cursor see the handle's snapshot only. A plain handle's writes
// never reach the backend before commit: pss2_pending.cc lays them over
// the snapshot the reads give.
class Backend {
 public:
  virtual ~Backend() = default;

  // Opens uri (flags checked already: PSS2_OPEN_EXISTING or
  // PSS2_OPEN_CREATE): a plain handle, or a creating open's shared one.
  virtual uint32_t open(const char *uri, uint32_t flags, pss2_db **out) const = 0;
  // Releases db: a plain handle is freed (free_handle), a shared one lets
  // go of what it holds and its cursor.
  virtual void close(pss2_db *db) const = 0;
  virtual uint32_t store(pss2_db *db, const pss2_desc_t *key, const pss2_desc_t *value) const = 0;
  virtual uint32_t remove(pss2_db *db, const pss2_desc_t *key) const = 0;
  virtual uint32_t fetch(pss2_db *db, const pss2_desc_t *key) const = 0;
  // Exact: 0; otherwise PSS2_ERR_NOT_FOUND with the cursor on the
  // following key or none.
  virtual uint32_t move_to_key(pss2_db *db, const pss2_desc_t *key) const = 0;
  // Steps past the key under the cursor.
  virtual uint32_t move_next(pss2_db *db) const = 0;
  // The value of the key under the cursor (db->on_key holds).
  virtual uint32_t value_under_cursor(pss2_db *db) const = 0;
  // Applies db->pending.writes (not empty) in one durable transaction, or
  // none of them: a delete of a key the database no longer holds is no
  // failure. Ends db's snapshot.
  virtual uint32_t commit(pss2_db *db) const = 0;
  // plat_store_copy (vzplat/pss2_copy.h) of the database of uri.
  virtual uint32_t copy(const char *uri, const char *dest) const = 0;
  // The keys of uri's part of the store that are no entry of it
  // (vzplat/pss2_foreign.h), each without the database's prefix.
  virtual uint32_t foreign_keys(const char *uri, std::vector<std::string> *keys) const = 0;
};

// The LMDB backend (pss2_lmdb.cc), the default.
const Backend &lmdb_backend();

// The backend VZ_PLATFORM_STORE names, or null when it names none this
// process can use (pss2_backend_choice.cc).
const Backend *chosen_backend();
// The same for an open: a refusal is said once on standard error.
const Backend *backend_in_use();
// The backend named "lmdb" or "etcd", or null when this process has none
// of that name.
const Backend *backend_named(const char *name);

// Whether the storage service runs strict; read once.
bool strict_mode();

// Checks a key descriptor: PSS2_OK, or PSS2_ERR_INVALID.
VZPLAT_FOR_CLUSTER uint32_t check_key(const pss2_desc_t *key);
// Checks a value descriptor: PSS2_OK, or PSS2_ERR_INVALID.
VZPLAT_FOR_CLUSTER uint32_t check_value(const pss2_desc_t *value);

// Keeps the n bytes at p in db as what pss2_fetch or pss2_getvalue hands
// out.
VZPLAT_FOR_CLUSTER void keep_value(pss2_db *db, const void *p, size_t n);

// Frees a released plain handle; in strict mode marks it closed and keeps
// it aside, counted out (pss2_strict.h).
VZPLAT_FOR_CLUSTER void free_any_handle(pss2_db *db);

// The crash point inside a commit (vzplat/faults.h): a backend calls it
// once its transaction holds all of its writes, just before it commits.
VZPLAT_FOR_CLUSTER void commit_prepared();

// The reads held across one operation's handles (vzplat/pss2_held_reads.h):
// null unless this thread holds them; else the backend's keys (its own
// naming, the database included) with what it keeps of each read (on etcd
// the mod_revision, 0 for a key found absent), the first read of a key kept.
VZPLAT_FOR_CLUSTER std::map<std::string, int64_t> *held_reads();

// The status of a system error number, and of an LMDB return code
// (pss2_file_identity.cc).
VZPLAT_FOR_CLUSTER uint32_t map_errno(int e);
VZPLAT_FOR_CLUSTER uint32_t map_rc(int rc);

// The lock file beside an LMDB database file: "<file>-lock".
constexpr const char *kLockSuffix = "-lock";

}  // namespace vzplat

#pragma GCC visibility pop

#endif  // VZPLAT_PSS2_BACKEND_H_
