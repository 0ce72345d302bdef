// cluster.h: what the programs need of the storage service's replicated
// backend beyond the nine storage functions: whether it is in use, the
// writer's election for a one-shot writer (vzcfg --db), and putting back a
// backup that repair took.
//
// On LMDB none of this applies: the file writer locks keep one writer per
// file (writer_lock.h).
// A build without the replicated backend answers "not on the cluster"; its
// election never wins (vzplat/election.h), so none of this needs a build
// switch.
//
// Repair's backup of a cluster database is the storage service's copy: its
// entries at one revision in a new local LMDB file (store_repair.h), which
// vzcfg --db reads on the LMDB backend. restore_entries puts such a copy
// back.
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
// What went wrong in this thread's last call on the cluster ("" off it).
std::string cluster_last_error();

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
  // In a child process that writes for this term: its stores and deletes
  // are fenced by it too (a child starts with no fence).
  void fence_here();

 private:
  struct Held;
  std::unique_ptr<Held> held_;
};

// Replaces every entry of the database of uri with those of the backup
// path (an LMDB database file, read whole on the LMDB backend first); then
// the entries the backup does not hold are deleted and the backup's
// stored, on the backend of this process. Returns the number of entries
// stored, or -1 with *error set.
long restore_entries(const std::string &uri, const std::string &path, std::string *error);

}  // namespace vztools

#endif  // VZ_TOOLS_COMMON_CLUSTER_H_
