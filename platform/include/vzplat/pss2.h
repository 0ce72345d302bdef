/*
 * pss2.h: the persistent storage service a port of the library must supply.
 *
 * A database is a set of entries (key bytes, value bytes) in ascending key
 * order, compared as unsigned bytes from the first; a shorter key that is a
 * prefix of a longer one sorts first. Each open handle has one cursor.
 *
 * URI mapping of this stand-in: a URI that begins with "/" is the path of
 * the database file itself; any other URI names a file of that name inside
 * the platform data directory (vzplat/settings.h). The directory must
 * exist; nothing is created outside it. A URI may not be empty, longer than
 * PSS2_URI_MAX characters, end in "/", or (when relative) contain "/" or be
 * "." or ".."; the file name must leave room for the lock file
 * "<name>-lock" beside it (at most NAME_MAX - 5 characters).
 *
 * Handles: the handle of a creating open (PSS2_OPEN_CREATE) is the
 * service's own, shared by its holders and never closed for good: each of
 * its pss2_store and pss2_delete calls commits by itself, durably, before
 * it returns 0. Every other handle (a plain one, PSS2_OPEN_EXISTING) keeps
 * its stores and deletes in its own memory, and pss2_close applies them
 * all in one write transaction, durably, or none of them:
 *   - pss2_store on a plain handle returns 0 once the write is kept;
 *     pss2_delete returns 0 once the delete is kept, and
 *     PSS2_ERR_NOT_FOUND when the key is absent from both the handle's
 *     pending writes and its snapshot (nothing is kept then).
 *   - Once any store or delete on the handle failed (any status other
 *     than 0 and PSS2_ERR_NOT_FOUND, an injected fault included), its close
 *     applies nothing and returns the first such status.
 *   - A handle that wrote nothing, or whose only writes were deletes that
 *     found nothing, commits nothing; its close returns 0.
 *   - A commit that fails (the database's map cannot grow any further:
 *     PSS2_ERR_NOMEM; a full disk or another failure to write:
 *     PSS2_ERR_IO; on etcd see below) applies nothing and its status is
 *     what pss2_close returns.
 *   - Whatever the outcome, pss2_close ends the handle and releases what
 *     it holds (an injected fault on pss2_close is the exception: it does
 *     nothing else, see vzplat/faults.h).
 * No write transaction and no lock is held between calls, so plain
 * handles open at once (in one thread or several) never wait on each
 * other; when two commit writes of one key, the later commit's value
 * stays.
 *
 * Reads: a handle reads one snapshot of the database from its first read
 * until its close (a creating open's handle: until its next store or
 * delete, after which it reads the database as that write left it). A
 * plain handle's reads see its pending writes over its snapshot:
 * pss2_fetch answers a pending store's value, and PSS2_ERR_NOT_FOUND for
 * a key with a pending delete; the cursor (pss2_move2key,
 * pss2_move2location, pss2_getkey, pss2_getvalue) walks the snapshot's
 * entries and the pending stores together in key order, a pending store
 * replacing the snapshot's entry of its key and a pending delete hiding
 * it. Other handles see none of a handle's pending writes, and a handle
 * sees nothing other handles commit after its snapshot began.
 *
 * Durability: once a commit returned 0, its writes are on disk. Several
 * processes may use one database at once. Memory returned by pss2_fetch,
 * pss2_getkey and pss2_getvalue belongs to the handle and is valid until
 * the next call on the same handle; callers never free it.
 *
 * Files: a database is one LMDB file with its lock file "<name>-lock"
 * beside it, both created mode 0600 (less the process's umask). A database
 * has one name: every open, reads included, refuses with PSS2_ERR_LINKED a
 * path whose last component is a symlink (dangling ones included: its
 * target is never created) and a file (or lock file) with more than one
 * hard link, since the lock file, and with it the readers' table, is found
 * by name. Each open looks at what the path names now (device and inode):
 * once the file was moved aside, removed or replaced, an open reaches what
 * the path names then, never the file it named before. A file
 * that is not a database, empty ones included, is reported as
 * PSS2_ERR_CORRUPT and never written; only PSS2_OPEN_CREATE turns an empty
 * file (an interrupted creation, nothing to lose) into a database. A
 * database never fills up: its map grows as it needs (up to 64 GiB, or
 * 512 MiB in a 32-bit process). The descriptors are close-on-exec.
 *
 * Backends: the above is the LMDB backend, the default. With
 * VZ_PLATFORM_STORE=etcd (vzplat/settings.h; native builds only) every
 * database lives in a replicated etcd cluster instead, and the rules of
 * files do not apply there: the URI, exactly as given (never joined with
 * the data directory, so every machine names the same database; any text of
 * 1 to PSS2_URI_MAX characters), names a key range of the cluster; there is
 * no file, lock file, mode, map, symlink or hard link, so PSS2_ERR_LINKED
 * and PSS2_ERR_CORRUPT never come from it, and the file identity above
 * (what the path names now) has no counterpart. The writer lock the tools
 * take on a database file is LMDB's too: on etcd one writer across machines
 * is the fence's work (every commit succeeds only while this process's
 * fence key holds; with none set it fails with PSS2_ERR_IO).
 * A database made on the cluster leaves a record that it existed, outside
 * its key range; once its range is removed from outside the service (an
 * operator's etcdctl del), a creating open fails with PSS2_ERR_REMOVED
 * rather than making an empty database in its place, since there a
 * removed range means configuration lost, not a first start; an open
 * with PSS2_OPEN_RECREATE (the operator's tool, on purpose) clears that
 * record, and the database is made anew by the next creating open.
 * Reads keep the snapshot rule above, per revision of the cluster; when no
 * quorum answers, a handle's first read takes what a member has applied
 * (possibly older), and commits fail. A commit is one transaction of the
 * cluster that holds, besides the fence's compare, a compare of every
 * entry the handle's reads handed out at the revision they read it (an
 * entry still has that revision, a key found absent is still absent): when
 * another writer changed any of them since, the commit applies nothing
 * and fails with PSS2_ERR_IO, the reason in the cluster's last-error text,
 * and the operation may be retried on a new handle. A commit returns 0
 * once a quorum of members committed it; a refusal, an unreachable cluster
 * or a time-out (2 s) is PSS2_ERR_IO, and after a time-out the commit may
 * still have been applied. One commit must stay within the cluster's
 * limits of one transaction (etcd's defaults: 128 writes, 128 compares,
 * 1.5 MiB in one request): a plain handle whose writes or reads pass them
 * fails its commit with PSS2_ERR_NOMEM and nothing is sent, so a bulk
 * writer (a restore of a whole backup) commits in batches. The creating
 * open's one handle per
 * URI, fork, strict mode and thread safety are as below. The etcd backend
 * and its client libraries are a module of the platform of their own
 * (libvzplatform_cluster.so), loaded at the first open or copy on etcd, so
 * a process on LMDB never maps them; when it cannot be loaded, every open
 * on etcd fails with PSS2_ERR_IO as a refused backend does (the first says
 * why on standard error, plat_store_refusal says it too).
 *
 * fork: a child opens databases afresh; a handle it inherited fails with
 * PSS2_ERR_IO (pss2_close still releases it), and the parent's storage
 * state is never touched by the child.
 *
 * Thread safety: one handle is used by one thread at a time; distinct
 * handles may be used by distinct threads.
 */
#ifndef VZPLAT_PSS2_H_
#define VZPLAT_PSS2_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pss2_db *pss2_hdl_t;

/* Key and value descriptor. */
typedef struct pss2_desc {
  void *ptr;
  uint32_t len;
} pss2_desc_t;

/* pss2_open flags. */
#define PSS2_OPEN_EXISTING 3u /* open an existing database only */
#define PSS2_OPEN_CREATE 18u  /* create the database (mode 0600 under a umask of 0) */
/* The tools' only: PSS2_OPEN_EXISTING that first clears, on purpose, the
 * cluster's record that a database removed from outside existed
 * (PSS2_ERR_REMOVED), so that the next creating open makes it as at a
 * first start; on LMDB it is PSS2_OPEN_EXISTING. */
#define PSS2_OPEN_RECREATE 50u

/* pss2_move2location location code: step to the following key. */
#define PSS2_LOC_NEXT 3u

#define PSS2_URI_MAX 255u
#define PSS2_KEY_MAX 511u /* longest key accepted */

/* Statuses. 0 is success. */
#define PSS2_OK 0u
#define PSS2_ERR_INVALID 0x40480001u   /* bad argument: null, bad URI, bad flags, key too long */
#define PSS2_ERR_IO 0x40480002u        /* the store failed to read or write */
#define PSS2_ERR_NOT_FOUND 0x40480003u /* key absent */
#define PSS2_ERR_CORRUPT 0x40480004u   /* the file is not a database */
#define PSS2_ERR_NO_DB 0x40480005u     /* open flags 3: no such database */
#define PSS2_ERR_NO_CURSOR 0x40480006u /* no entry under the cursor */
#define PSS2_ERR_NOMEM 0x40480007u     /* out of memory or store resources */
#define PSS2_ERR_ACCESS 0x40480008u    /* permission denied, or a missing directory */
#define PSS2_ERR_LINKED 0x40480009u    /* a symlink at the path, or a file of several names */
#define PSS2_ERR_REMOVED 0x4048000Au   /* the cluster: the database was removed from outside */

/* Opens the database named by uri. flags PSS2_OPEN_EXISTING fails with
 * PSS2_ERR_NO_DB when it does not exist; PSS2_OPEN_CREATE creates it (and
 * opens it if it exists). mode and the two reserved words are ignored.
 * Returns a handle, or null with *status set. A file that is not a
 * database yields PSS2_ERR_CORRUPT and is left untouched; a symlink at the
 * path, or a database file or lock file with more than one hard link,
 * yields PSS2_ERR_LINKED (either flag) and nothing is created or written.
 * PSS2_ERR_ACCESS: permission denied or a missing directory. The handle of a
 * creating open belongs to the service: every creating open of one file in
 * a process returns the same handle (its cursor shared by its holders), so
 * leaving it unreleased costs nothing; pss2_close only lets it go of the
 * database until its next use. */
pss2_hdl_t pss2_open(const char *uri, uint32_t flags, uint32_t mode, uint32_t reserved1,
                     uint32_t reserved2, uint32_t *status);
/* Applies a plain handle's pending writes in one commit (see "Handles"
 * above) and releases the handle. Returns 0; the status of the first
 * store or delete on the handle that failed, when one did (nothing is
 * applied); the commit's status when the commit failed (nothing is
 * applied); PSS2_ERR_INVALID for a null handle. The handle is released in
 * every case. */
int32_t pss2_close(pss2_hdl_t db);
/* Stores value under key, replacing an entry with the same key; both
 * buffers are copied. Returns 0 once committed (a creating open's handle)
 * or kept for the handle's close (a plain handle). */
uint32_t pss2_store(pss2_hdl_t db, pss2_desc_t *key, pss2_desc_t *value);
/* Looks key up. Returns the value descriptor with *status 0, or null with
 * *status PSS2_ERR_NOT_FOUND or another status. */
pss2_desc_t *pss2_fetch(pss2_hdl_t db, pss2_desc_t *key, uint32_t *status);
/* Deletes key. Returns 0 once committed (a creating open's handle) or kept
 * for the handle's close (a plain handle); PSS2_ERR_NOT_FOUND when the key
 * is absent from what the handle reads (its pending writes over its
 * snapshot, or the database for a creating open's handle). */
uint32_t pss2_delete(pss2_hdl_t db, pss2_desc_t *key, uint32_t flags);
/* Positions the cursor of *ref. *status 0: on key. PSS2_ERR_NOT_FOUND: on
 * the first key after it, or on no key when none follows. The return value
 * carries no meaning (it equals *status). */
uint32_t pss2_move2key(pss2_hdl_t *ref, uint32_t flags, pss2_desc_t *key, uint32_t *status);
/* Steps the cursor to the key following the one under it (location
 * PSS2_LOC_NEXT). Past the last key *status is PSS2_ERR_NOT_FOUND and the
 * cursor rests on no key. Returns *status. */
uint32_t pss2_move2location(pss2_hdl_t *ref, uint32_t flags, uint32_t location, uint32_t *status);
/* The key under the cursor, or null with *status PSS2_ERR_NO_CURSOR. */
pss2_desc_t *pss2_getkey(pss2_hdl_t db, uint32_t *status);
/* The value under the cursor, or null with *status set (an entry deleted
 * through this handle since the cursor moved gives PSS2_ERR_NOT_FOUND; one
 * stored through it gives the stored value). */
pss2_desc_t *pss2_getvalue(pss2_hdl_t db, uint32_t *status);

#ifdef __cplusplus
}
#endif

#endif /* VZPLAT_PSS2_H_ */
