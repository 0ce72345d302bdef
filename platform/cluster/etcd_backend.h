// etcd_backend.h: what the storage service's etcd backend offers the rest
// of the cluster module (the election of the daemon's writer builds on it,
// cluster_entry.cc hands it to the platform) and to the platform's tests:
// not one of the platform's public headers (vzplat/), and never seen by
// the library. The fence is one object of the process, which the writer
// registers here (etcd_set_fence) and whose compare the backend adds to
// every commit, since the library opens its handles itself.
//
// With VZ_PLATFORM_STORE=etcd every database lives in the cluster named by
// the VZ_PLATFORM_ETCD_* settings (vzplat/settings.h). A process writes
// there only while it holds the fence: every store and delete commits in a
// transaction whose compare says the fence key still has the
// create_revision given here. The fence key is created under a lease, so
// it vanishes with the lease, and from then on nothing this process sends
// lands. With no fence set, stores and deletes fail with PSS2_ERR_IO.
#ifndef VZPLAT_ETCD_BACKEND_H_
#define VZPLAT_ETCD_BACKEND_H_

#include <cstdint>
#include <string>

#include "cluster_module.h"
#include "etcd_client.h"

namespace vzplat {

// Sets the fence of every later store and delete of this process (a child
// after fork holds none); an empty key clears it. Thread safe.
void etcd_set_fence(const std::string &key, int64_t create_revision);
// Clears the fence when it is the term of key and create_revision: a term
// this process ended lets none of its stores commit from then on, even
// while its lease, not yet revoked, still lives on the cluster.
void etcd_drop_fence(const std::string &key, int64_t create_revision);

// The backend's client, made from the settings at first use (its
// configuration error, if any, makes every call fail). Thread safe.
etcd::Client &etcd_shared_client();

// True when this thread's last store or delete on etcd timed out or was
// cut after the request went out: it may have committed. The daemon then
// leaves the request unanswered, so the caller sees an unknown outcome.
bool etcd_last_write_unknown();
// The reads that picked a revision, with and without a quorum
// (vzplat/election.h's ReadCounts), and their counting.
ReadCounts etcd_read_counts();
void etcd_count_read(bool with_quorum);

// For logs: what went wrong in this thread's last call on the cluster
// (endpoint, HTTP or gRPC code, message, or the fence that no longer holds).
const std::string &etcd_last_error();

// The writer's election over the backend's client (election_keeper.cc).
std::unique_ptr<ElectionWork> make_keeper_election(const ElectionOptions &options);

}  // namespace vzplat

#endif  // VZPLAT_ETCD_BACKEND_H_
