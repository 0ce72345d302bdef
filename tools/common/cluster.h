// cluster.h: what the programs need of the storage service's replicated
// backend beyond the nine storage functions: whether it is in use, the
// writer's election for a one-shot writer (vzcfg --db), and the backup of
// a database as its entries at one revision in a local file, which repair
// takes before it writes and can restore from.
//
// On LMDB none of this applies: the file writer locks keep one writer per
// file (writer_lock.h) and a backup is a copy of the file (store_repair.h).
// A build without the replicated backend answers "not on the cluster".
//
// The entries file ("<data dir>/<uri>.bak-<UTC time>", mode 0600, never
// through a symlink nor over a file, synced before it counts) is text:
//   vz-entries 1
//   uri <the URI in hex>
//   entry <key in hex> <value in hex>     (one line per entry, key order)
//   end <number of entries>
// All of it is read through one handle, so it is the database at one
// revision of the cluster. A file without its end line, or whose count
// differs, is refused whole by restore.
#ifndef VZ_TOOLS_COMMON_CLUSTER_H_
#define VZ_TOOLS_COMMON_CLUSTER_H_

#include <cstddef>
#include <memory>
#include <string>

namespace vztools {

bool store_on_cluster();
// Whether the database of uri exists: its file on LMDB, its marker on the
// cluster (an open of an existing database, which reads no entry).
bool database_exists(const std::string &uri);
// This thread's last store or delete timed out after it went out to the
// cluster: it may have committed.
bool last_write_unknown();

// The writer's election of a database for one command: taken or refused at
// once, never waited for. While held, this process's stores and deletes
// commit only within its term; the lease is given up when the object goes.
class ClusterWriter {
 public:
  ClusterWriter();
  ~ClusterWriter();
  ClusterWriter(const ClusterWriter &) = delete;
  ClusterWriter &operator=(const ClusterWriter &) = delete;
  // True: held. False: *refusal says who holds it, or why the cluster
  // could not be asked.
  bool take(const std::string &uri, std::string *refusal);

 private:
  struct Held;
  std::unique_ptr<Held> held_;
};

// Writes every entry of the database of uri, read through one handle, to
// the new file path. Returns the number of entries, or -1 with *error set
// (no file is left behind).
long back_up_entries(const std::string &uri, const std::string &path, std::string *error);

// Replaces every entry of the database of uri with those of the entries
// file path: the file is read and checked whole first; then the entries
// the file does not hold are deleted and the file's stored. Returns the
// number of entries stored, or -1 with *error set.
long restore_entries(const std::string &uri, const std::string &path, std::string *error);

}  // namespace vztools

#endif  // VZ_TOOLS_COMMON_CLUSTER_H_
