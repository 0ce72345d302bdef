// cluster_module.h: the cluster module (libvzplatform_cluster.so: the etcd
// backend, its client, its sign-in and the writer's election) as the
// platform library sees it, and what the module takes from the platform.
//
// The module is a shared object of its own so that a process on LMDB maps
// neither it nor its client's libraries (gRPC, protobuf and theirs). The
// platform opens it with dlopen at the first use of the cluster (an open
// or a copy with VZ_PLATFORM_STORE=etcd, or an election): it is looked for
// next to the platform library, or where VZ_PLATFORM_CLUSTER_MODULE names
// (a path, for a build tree or a test). It hands over one table
// (vz_cluster_module); the platform keeps it for the life of the process
// and never closes the module. A build without the cluster
// (cmake/etcd.cmake) has no module, and the calls that need it answer
// "this build has no cluster backend".
//
// What the module takes from the platform (the settings, the storage
// service's shared helpers of pss2_backend.h) is exported from the
// platform library for it, and for nothing else.
#ifndef VZPLAT_CLUSTER_MODULE_H_
#define VZPLAT_CLUSTER_MODULE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "pss2_backend.h"
#include "vzplat/election.h"

namespace vzplat {

// The election's work (vzplat/election.h), done in the module; Election
// forwards each of its calls here. Of default visibility, as Election,
// which holds one, is.
class ElectionWork {
 public:
  virtual ~ElectionWork() = default;
  virtual void start() = 0;
  virtual bool campaign_once(std::string *holder, std::string *why) = 0;
  virtual Election::Change next_change() = 0;
  virtual bool leading() const = 0;
  virtual void fence_again() = 0;
  virtual std::string holder() const = 0;
  virtual std::string campaign_failure() const = 0;
  virtual void progress() = 0;
  virtual void call_started(int64_t bound_ms) = 0;
  virtual void call_ended() = 0;
  virtual void resign() = 0;
};

#pragma GCC visibility push(hidden)

// What the module hands the platform.
struct ClusterModule {
  const Backend *backend;
  std::unique_ptr<ElectionWork> (*make_election)(const ElectionOptions &options);
  // True when this thread's last store or delete on the cluster may have
  // committed although it failed (a time-out after it went out).
  bool (*last_write_unknown)();
  // What went wrong in this thread's last call on the cluster.
  std::string (*last_error)();
  // Reads this process served without a quorum (vzplat/election.h).
  ReadCounts (*read_counts)();
};

// The module, loaded at the first call: null with *why (a sentence) when
// this build has none or it cannot be loaded. Thread safe.
const ClusterModule *cluster_module(std::string *why);

#pragma GCC visibility pop

}  // namespace vzplat

// The module's one entry, found by dlsym.
extern "C" const vzplat::ClusterModule *vz_cluster_module(void);

#endif  // VZPLAT_CLUSTER_MODULE_H_
