// store_site.h: where this process's databases live and how it keeps one
// writer on them, both chosen once by the storage backend in use
// (VZ_PLATFORM_STORE): database files guarded by the file writer locks
// (writer_lock.h) on LMDB (store_site_files.cc), key ranges of the cluster
// guarded by the writer's election (vzplat/election.h) on etcd
// (store_site_cluster.cc). Every difference the programs make between the
// two backends is a call here, so that no program asks which one runs, and
// a build without the cluster needs no switch of its own (there the store
// is never the cluster).
//
// The writer exclusion is one object for both writers the programs have:
// the operator's tool writing for one command (vzcfg --db), and the daemon
// for its life. On LMDB it holds the file locks of the configuration
// database and of a separate debug database, and once taken it is never
// lost; on the cluster it is the election of the configuration database:
// taken at once or refused for a command, campaigned for by a daemon, which
// is standby until it wins and writes only within its term.
#ifndef VZ_TOOLS_COMMON_STORE_SITE_H_
#define VZ_TOOLS_COMMON_STORE_SITE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/store_check.h"
#include "common/writer_lock.h"
#include "vzplat/election.h"

namespace vztools {

// What the program taking a writer exclusion says, in its own words: while
// it waits for the operator's tool to let go of a file's lock, when a
// file's lock is held by a writer it does not wait for, and around the
// refusal of a writer's election held by another.
struct WriterWords {
  std::function<void(const LockHolder &, const std::string &path)> waiting;
  std::function<std::string(const LockHolder &, const std::string &path)> held;
  std::function<std::string(const std::string &refusal)> election_held;
};

// Who a writer is, as the other writers' refusals name it: in a file's
// writer lock ("vzd <pid> <socket>", "vzcfg <pid>"), and as the holder of
// the writer's election on the cluster.
struct WriterIdentity {
  std::string in_files;
  std::string on_cluster;
};

class WriterExclusion {
 public:
  virtual ~WriterExclusion() = default;

  // A writer of one command: takes the exclusion now (on LMDB waiting out
  // another operator's tool). False: *refusal says why.
  virtual bool take_for_command(const WriterWords &words, std::string *refusal) = 0;
  // In a child process that writes for that command: its stores and
  // deletes are the command's too (a child starts with no fence).
  virtual void fence_here() = 0;

  // A daemon: takes the file locks for its life (kWriting: it writes from
  // now on), or starts the campaign (kCampaigning: standby until a turn
  // says it won). kRefused: *refusal says why.
  enum class Start { kRefused, kWriting, kCampaigning };
  virtual Start start_for_daemon(const WriterWords &words, std::string *refusal) = 0;
  // The daemon's turn: whether a term was won or ended since the last one
  // (on LMDB nothing ever changes).
  virtual vzplat::Election::Change next_change() = 0;
  // True while this process holds the exclusion.
  virtual bool held() const = 0;
  // The loop made progress now.
  virtual void progress() = 0;
  // A call in progress counts as progress up to its bound while the
  // returned object lives.
  virtual std::unique_ptr<vzplat::Election::CallGuard> call(int64_t bound_ms) = 0;
  // The longest the daemon's loop may wait before its next turn (-1: no
  // bound).
  virtual int64_t wait_cap_ms() const = 0;
  // Who holds the exclusion, when another does ("" unknown), and why the
  // last campaign could not ask ("" when it could).
  virtual std::string holder() const = 0;
  virtual std::string campaign_failure() const = 0;
  // The last store or delete of this thread failed but may have committed
  // (it timed out after it went out): its outcome is unknown.
  virtual bool last_write_unknown() const = 0;
  // Gives a held exclusion up (a standby takes over at once). True when it
  // was an election's term.
  virtual bool resign() = 0;
  // The file locks held (index 0 the configuration database, 1 a separate
  // debug database), for the daemon's watch of its files; null on the
  // cluster.
  virtual WriterLock *file_lock(int index) = 0;
};

class StoreSite {
 public:
  virtual ~StoreSite() = default;
  // How logs and messages name the database of uri: its file, or the URI
  // and where it is.
  virtual std::string place_of(const std::string &uri) const = 0;
  // The name the operator gives vzcfg --db for it: the file, or the URI.
  virtual std::string name_of(const std::string &uri) const = 0;
  // Whether the database of uri exists: its file on LMDB, its marker on
  // the cluster (an open of an existing database, which reads no entry).
  virtual bool database_exists(const std::string &uri) const = 0;
  // The refusal of a reading command whose database is not there.
  virtual std::string no_database(const std::string &uri) const = 0;
  // The finding of a database the storage service could not read.
  virtual Finding unreadable(uint32_t status) const = 0;
  // "" when a repair's backup goes back in through the storage service
  // (restore_entries), else why it does not.
  virtual std::string restore_refusal() const = 0;
  // The writer exclusion of this process's databases.
  virtual std::unique_ptr<WriterExclusion> writer_exclusion(
      const WriterIdentity &identity) const = 0;
};

// The site of the backend in use, chosen at the first call.
const StoreSite &store_site();

// The two sites (store_site_files.cc, store_site_cluster.cc).
const StoreSite &files_site();
const StoreSite &cluster_site();

// Repair's backup of a cluster database is the storage service's copy: its
// entries at one revision in a new local LMDB file (store_repair.h).
// restore_entries puts such a copy back: it reads the backup path whole on
// the LMDB backend, then deletes the entries of the database of uri that
// the backup does not hold and stores the backup's, on the backend of this
// process. Returns the number of entries stored, or -1 with *error set.
// Its writes go in batches, each one commit within the cluster's limits of
// one transaction; the first commit stores restore_mark_key() (its value:
// "from <path>") and the last removes it, so a restore cut short leaves
// the mark beside the part it wrote, and the store check reports it until
// a restore finishes.
long restore_entries(const std::string &uri, const std::string &path, std::string *error);
// The key of an unfinished restore's mark: a kind no table has (0xffffffff)
// and "restore unfinished".
const std::vector<uint8_t> &restore_mark_key();

}  // namespace vztools

#endif  // VZ_TOOLS_COMMON_STORE_SITE_H_
