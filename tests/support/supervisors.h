// supervisors.h: two "supervisors" on a private three-member cluster, for
// the tests of the writer's election through the daemon: supervisor i
// (0 or 1) runs a vzd in a data directory of its own whose first endpoint
// is member i; member 2 is the witness. vzcfg runs against either
// daemon's socket, or on the cluster directly (--db). Every process is
// stopped by its pid when the object goes (the members by the cluster
// fixture, the daemons by DaemonProcess).
#ifndef VZ_TESTS_SUPPORT_SUPERVISORS_H_
#define VZ_TESTS_SUPPORT_SUPERVISORS_H_

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/etcd_cluster.h"
#include "support/programs.h"

namespace vz::test {

// The storage settings of a program on cluster (its member first first):
// the etcd backend, the endpoints, the certificates and, with
// authentication on, the role's user and password file.
EnvList cluster_env(const EtcdCluster &cluster, int first);

class Supervisors {
 public:
  Supervisors();
  ~Supervisors();

  // Starts the cluster; false with *error.
  bool start_cluster(std::string *error);
  // Starts the cluster and supervisor 0's daemon, and waits until it is
  // the writer; false with *error (what failed, and the daemon's words).
  bool start_writer(std::string *error);
  // The storage settings of supervisor i (its member first).
  EnvList env(int i) const;
  // Starts supervisor i's daemon (extra: more settings); true once it
  // listens.
  bool start_vzd(int i, const EnvList &extra = {});
  DaemonProcess &vzd(int i) { return *vzd_[static_cast<size_t>(i)]; }
  const std::string &dir(int i) const { return dirs_[static_cast<size_t>(i)]; }
  EtcdCluster &cluster() { return cluster_; }

  // vzcfg against supervisor i's daemon.
  ProgramResult vzcfg(int i, const std::vector<std::string> &args) const;
  // vzcfg --db on the cluster, in supervisor i's data directory.
  ProgramResult vzcfg_db(int i, const std::vector<std::string> &args) const;

  // Waits until supervisor i's log says it is the writer (at least terms
  // times: a daemon that wins again logs it again); false after timeout_ms.
  bool wait_active(int i, int timeout_ms, int terms = 1) const;
  // How many times supervisor i's log says it became the writer.
  int active_count(int i) const;
  // SIGKILL of supervisor i's daemon and member together.
  void kill_supervisor(int i);

 private:
  EtcdCluster cluster_{3};
  std::string dirs_[2];
  std::unique_ptr<DaemonProcess> vzd_[2];
};

// The log line a daemon writes when it has won and checked.
inline constexpr const char kActiveLine[] = "active: this daemon is the writer";

using Clock = std::chrono::steady_clock;
int64_t ms_since(Clock::time_point t);

}  // namespace vz::test

#endif  // VZ_TESTS_SUPPORT_SUPERVISORS_H_
