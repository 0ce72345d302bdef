// cluster_entry.cc: the cluster module's one entry (cluster_module.h): the
// table the platform library finds by dlsym after it opened the module,
// with the etcd backend, the writer's election and what the backend says
// of this thread's last call.
#include "cluster_module.h"
#include "etcd_backend.h"
#include "pss2_etcd.h"

extern "C" __attribute__((visibility("default"))) const vzplat::ClusterModule *vz_cluster_module(
    void) {
  static const vzplat::ClusterModule module{
      &vzplat::etcd_backend(),          &vzplat::make_keeper_election,
      &vzplat::etcd_last_write_unknown, [] { return vzplat::etcd_last_error(); },
      &vzplat::etcd_read_counts,
  };
  return &module;
}
