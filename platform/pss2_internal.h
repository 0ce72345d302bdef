// pss2_internal.h: what the parts of the storage service's LMDB backend
// (vzplat/pss2.h, pss2_backend.h) share: the environment of a database
// file, the backend's handle, and the calls one part makes of another.
//
// One database is one LMDB file (opened with MDB_NOSUBDIR, lock file
// "<file>-lock" beside it, both mode 0600). Each file's environment is
// opened once per process and kept in a registry keyed by the file's
// device and inode (pss2_env_registry.cc), opened only under the rule that
// a database has one name (pss2_file_identity.cc). A handle reads one
// snapshot, from its first read to its commit or its close; a commit is one
// durable write transaction; the map grows on demand
// (pss2_transactions.cc). The backend's open and close, a handle's binding
// to its environment and its copy are in pss2_lmdb.cc;
// the handle a thread keeps for its next open and the read transactions an
// environment keeps for its next handles in pss2_caches.cc. Strict mode's
// buffers and closed handles are in pss2_strict.{h,cc}.
//
// Nothing declared here adds to what the platform library exports: all of
// it is hidden but pss2_db, whose visibility vzplat/pss2.h sets.
#ifndef VZPLAT_PSS2_INTERNAL_H_
#define VZPLAT_PSS2_INTERNAL_H_

#include <lmdb.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pss2_backend.h"
#include "pss2_strict.h"
#include "vzplat/pss2.h"

#pragma GCC visibility push(hidden)

namespace vzplat {

constexpr int kMaxAttempts = 64;

struct Env {
  LiveCount live{g_live_envs};
  MDB_env *env = nullptr;
  MDB_dbi dbi = 0;
  pid_t pid = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string path;          // the name it was opened by: its lock file is path + "-lock"
  std::shared_mutex map_mu;  // shared: a transaction; exclusive: changing the map size
  std::mutex idle_mu;
  std::vector<MDB_txn *> idle;  // reset read transactions, renewed by the next handle
  // Changes (under map_mu held exclusively) whenever the map moves: a read
  // snapshot a handle kept from before is then stale and never read again.
  uint64_t map_generation = 0;

  Env() = default;
  Env(const Env &) = delete;
  Env &operator=(const Env &) = delete;
  // An environment inherited across fork is abandoned, never closed.
  ~Env();

  // The read-transaction cache (pss2_caches.cc): a reset read transaction
  // kept for the next handle, or null; and giving one back, which keeps it
  // while the cache has room and aborts it otherwise.
  MDB_txn *take_idle();
  void give_back(MDB_txn *t);
};

inline int begin_read_txn(MDB_env *env, MDB_txn **txn) {
  return mdb_txn_begin(env, nullptr, MDB_RDONLY, txn);
}

// --- File identity (pss2_file_identity.cc) -----------------------------------

// Looks at what a database path names, never through a symlink: PSS2_OK
// with *st, PSS2_ERR_NO_DB when nothing is there, or the status that
// refuses it: PSS2_ERR_LINKED for a symlink or a file of several hard
// links, PSS2_ERR_CORRUPT for anything else that is not a regular file.
uint32_t look_at(const char *path, struct stat *st);

// Opens the LMDB environment of path, whatever the open's flags: a
// missing file is created and a missing or empty one becomes a new
// database, so the caller (acquire_env) refuses first what an open of an
// existing database may not make.
uint32_t open_env(const std::string &path, std::shared_ptr<Env> *out);

// True when e is this process's environment of the file st describes.
bool env_of(const Env &e, const struct stat &st);

// True when path names e's file now, as the file's one name.
bool env_current(const Env &e, const char *path);

// --- The environment registry (pss2_env_registry.cc) -------------------------

// The database file a URI names. path is the URI itself when it is
// absolute (no copy on the way to a known environment), else joined.
struct Location {
  std::string joined;
  std::string_view path;

  std::string dir() const {
    const size_t slash = path.rfind('/');
    return slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
  }
};

uint32_t resolve_uri(const char *uri, Location *out);

// This process's environment of the file loc names now, opened when there
// is none (flags PSS2_OPEN_CREATE: a missing file is created).
uint32_t acquire_env(const Location &loc, uint32_t flags, std::shared_ptr<Env> *out);

}  // namespace vzplat

namespace vzplat {

// A handle of the LMDB backend.
//
// A creating open's handle (pss2_backend.h) binds to its environment when
// it is used and lets go of it when it is closed (or when its file was
// removed or replaced), so an unused one pins no environment, descriptor
// or map.
struct LmdbDb : pss2_db {
  LmdbDb() : pss2_db(&lmdb_backend()) {}

  std::shared_ptr<Env> env;    // of a creating open: null until used
  std::string path;            // of a creating open
  MDB_txn *rtxn = nullptr;     // the read snapshot while reading, else reset
  bool reading = false;        // rtxn is live: the handle's read snapshot
  uint64_t generation = 0;     // the environment's map generation it began in
  MDB_cursor *rcur = nullptr;  // opened in rtxn, while reading
  bool placed = false;         // rcur rests on the key under the cursor
  MDB_val current{};           // the value under rcur, when placed
};

}  // namespace vzplat

namespace vzplat {

// --- The registry's creating opens (pss2_env_registry.cc) --------------------

// The one handle of the creating opens of path.
LmdbDb *created_handle(std::string_view path);

// --- Handles (pss2_lmdb.cc) --------------------------------------------------

// Binds a creating open's handle to the current file of its path (in this
// process), then checks the handle may be used.
uint32_t attach(LmdbDb *db);

// --- Caches (pss2_caches.cc) -------------------------------------------------

// A new plain handle of env.
LmdbDb *new_handle(std::shared_ptr<Env> env);

// Frees a released plain handle, or keeps it for this thread's next open;
// in strict mode marks it closed and keeps it aside, counted out.
void free_handle(LmdbDb *db);

// Makes db->rtxn a live read transaction: a kept one of db or of its
// environment, renewed, else a new one. Returns an LMDB rc.
int renew_read(LmdbDb *db);

// Ends db's snapshot and hands its transaction back to the environment.
void give_back_read(LmdbDb *db);

// --- Transactions (pss2_transactions.cc) -------------------------------------

// Ends db's read snapshot, if it has one: before a write (so the handle
// reads its own writes), when the snapshot is stale, and when the handle
// lets go of its environment.
void end_snapshot(LmdbDb *db);

uint32_t store(LmdbDb *db, const pss2_desc_t *key, const pss2_desc_t *value);
uint32_t remove(LmdbDb *db, const pss2_desc_t *key);
// Applies p's writes in one durable write transaction, or none of them.
uint32_t commit(LmdbDb *db, const PendingWrites &p);
uint32_t fetch(LmdbDb *db, const pss2_desc_t *key);
// The value of the key under the cursor.
uint32_t value_under_cursor(LmdbDb *db);
// Exact: 0; otherwise NOT_FOUND with the cursor on the following key or none.
uint32_t move_to_key(LmdbDb *db, const pss2_desc_t *key);
// Steps past the current key.
uint32_t move_next(LmdbDb *db);

}  // namespace vzplat

#pragma GCC visibility pop

#endif  // VZPLAT_PSS2_INTERNAL_H_
