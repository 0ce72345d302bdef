// supervisors.cc: two supervisors on a private cluster (supervisors.h).
#include "support/supervisors.h"

#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include "support/test_env.h"

namespace vz::test {

// Runs two daemons against one etcd cluster and learns the election's outcome from their logs.
// start_writer chains the steps in the order they need: cluster, daemon 0, then a wait for its
// writer line. The settings built by cluster_env reach a daemon when it starts and vzcfg_db on
// each run, while vzcfg is given only the daemon's socket.
int64_t ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

Supervisors::Supervisors() {
  for (int i = 0; i < 2; ++i) {
    dirs_[i] = make_temp_dir(i == 0 ? "vz-super-a" : "vz-super-b");
    chmod(dirs_[i].c_str(), 0700);
    vzd_[i] = std::make_unique<DaemonProcess>(dirs_[i]);
  }
}

Supervisors::~Supervisors() {
  for (int i = 0; i < 2; ++i) {
    // The daemon is stopped before its directory is removed, so it cannot write there during the
    // removal. cluster_ is a member and outlives this body, so the daemons go first.
    vzd_[i]->stop(SIGKILL);
    remove_tree(dirs_[i]);
  }
}

bool Supervisors::start_cluster(std::string *error) { return cluster_.start(error); }

bool Supervisors::start_writer(std::string *error) {
  if (!start_cluster(error)) return false;
  if (!start_vzd(0)) {
    *error = "supervisor 0's daemon did not start: " + vzd(0).err();
    return false;
  }
  if (!wait_active(0, 10000)) {
    *error = "supervisor 0's daemon did not become the writer within 10 s: " + vzd(0).log();
    return false;
  }
  return true;
}

EnvList cluster_env(const EtcdCluster &cluster, int first) {
  std::string endpoints;
  // Joined with commas in the order the cluster gives them: a, b and c become "a,b,c".
  for (const std::string &e : cluster.endpoints(first))
    endpoints += (endpoints.empty() ? "" : ",") + e;
  EnvList env = {{"VZ_PLATFORM_STORE", "etcd"},
                 {"VZ_PLATFORM_ETCD_ENDPOINTS", endpoints},
                 {"VZ_PLATFORM_ETCD_CA", cluster.ca()},
                 {"VZ_PLATFORM_ETCD_CERT", cluster.client_cert()},
                 {"VZ_PLATFORM_ETCD_KEY", cluster.client_key()}};
  if (cluster.auth()) {
    env.push_back({"VZ_PLATFORM_ETCD_USER", cluster.user()});
    env.push_back({"VZ_PLATFORM_ETCD_PASSWORD_FILE", cluster.password_file()});
  }
  return env;
}

EnvList Supervisors::env(int i) const { return cluster_env(cluster_, i); }

bool Supervisors::start_vzd(int i, const EnvList &extra) {
  EnvList all = env(i);
  all.insert(all.end(), extra.begin(), extra.end());
  return vzd(i).start({}, all);
}

ProgramResult Supervisors::vzcfg(int i, const std::vector<std::string> &args) const {
  std::vector<std::string> all{"--socket", vzd_[i]->socket()};
  all.insert(all.end(), args.begin(), args.end());
  return run_program(dirs_[i], "vzcfg", all);
}

ProgramResult Supervisors::vzcfg_db(int i, const std::vector<std::string> &args) const {
  std::vector<std::string> all{"--db", "conf.db", "--debug-db", "debug.db"};
  all.insert(all.end(), args.begin(), args.end());
  return run_program(dirs_[i], "vzcfg", all, env(i));
}

// Counts over one copy of the log, so lines added meanwhile wait for the next call. A daemon that
// won, lost and won again counts 2.
int Supervisors::active_count(int i) const {
  const std::string log = vzd_[i]->log();
  int n = 0;
  for (size_t at = log.find(kActiveLine); at != std::string::npos;
       at = log.find(kActiveLine, at + 1)) {
    ++n;
  }
  return n;
}

// The count covers the whole log, so after an earlier win terms = 1 returns at once; waiting for a
// second win takes terms = 2. A timeout of 0 returns false without reading the log.
bool Supervisors::wait_active(int i, int timeout_ms, int terms) const {
  const auto start = Clock::now();
  while (ms_since(start) < timeout_ms) {
    if (active_count(i) >= terms) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void Supervisors::kill_supervisor(int i) {
  // kill with pid 0 or -1 would signal a whole group of processes, hence the check. The daemon is
  // signalled before its member is killed, so it gets no chance to react to the member's loss.
  if (vzd_[i]->pid() > 0) kill(vzd_[i]->pid(), SIGKILL);
  cluster_.kill_member(i);
  vzd_[i]->stop(SIGKILL);  // reaps it
}

}  // namespace vz::test
