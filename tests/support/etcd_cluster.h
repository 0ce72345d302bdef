// etcd_cluster.h: a private etcd cluster for tests: members on loopback
// with free ports and data directories of their own, client and peer links
// on TLS with client certificates required, from a certificate authority
// the fixture makes with openssl. Each member can be killed, paused,
// resumed and restarted by its pid; the destructor kills every member still
// running (SIGKILL, by pid) and removes the fixture's directory.
//
// With enable_auth() before start(), the cluster runs with etcd's own
// authentication on: a root user, the role "vzd" granted readwrite on the
// prefix vz/ and the user "vzd" of that role, whose password lies in a
// 0600 file; client_config() then signs in as that user, and the
// fixture's own probes as root.
//
// The etcd and etcdctl binaries are looked up on PATH; without them
// start() fails saying so (the test command installs them), it never
// skips.
#ifndef VZ_TESTS_SUPPORT_ETCD_CLUSTER_H_
#define VZ_TESTS_SUPPORT_ETCD_CLUSTER_H_

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/cluster/etcd_client.h"

namespace vz::test {

class EtcdCluster {
 public:
  // members members; their data directories under a fresh directory in
  // /tmp unless set_data_dir names one before start().
  explicit EtcdCluster(int members = 3);
  ~EtcdCluster();
  EtcdCluster(const EtcdCluster &) = delete;
  EtcdCluster &operator=(const EtcdCluster &) = delete;

  // Member i keeps its data in dir (which must exist and be empty).
  void set_data_dir(int i, const std::string &dir);
  // Before start(): authentication on once the members run (see above);
  // token_ttl_s > 0: a member forgets a token that many seconds after
  // its last use there (--auth-token-ttl; etcd's default is 300);
  // bcrypt_cost > 0: the cost of the password's hash, so of each check of
  // it at a sign-in (--bcrypt-cost; etcd's default is 10).
  void enable_auth(int token_ttl_s = 0, int bcrypt_cost = 0);
  // Before start(): each member's space quota (--quota-backend-bytes);
  // etcd's default is 2 GiB.
  void set_quota_bytes(int64_t bytes) { quota_bytes_ = bytes; }
  // Before start(): the members' raft timings (--heartbeat-interval,
  // --election-timeout); the fixture's are 50 and 500 ms, etcd's own
  // defaults 100 and 1000.
  void set_timings(int heartbeat_ms, int election_ms) {
    heartbeat_ms_ = heartbeat_ms;
    election_ms_ = election_ms;
  }
  bool auth() const { return auth_; }
  // The role's user and its password file (with a trailing newline).
  std::string user() const { return "vzd"; }
  std::string password() const { return "vzd-pw-" + std::to_string(getpid()); }
  std::string password_file() const { return dir_ + "/vzd.password"; }
  // Runs `etcdctl ARGS` against the members as root (with authentication
  // on) or as the client certificate: true when it exits 0. *output: what
  // it printed (after "etcdctl ARGS: " when it failed).
  // endpoints: the members asked ("" for every one; etcdctl adds a second
  // --endpoints option to the first rather than replacing it).
  bool etcdctl(const std::string &args, std::string *output,
               const std::string &endpoints = "") const;
  // Makes the certificates, starts every member and waits until the
  // cluster answers a linearizable read. False with *error saying why.
  bool start(std::string *error);

  int size() const { return static_cast<int>(members_.size()); }
  std::string client_url(int i) const;
  // Every member's client URL, member `first` first.
  std::vector<std::string> endpoints(int first = 0) const;
  const std::string &dir() const { return dir_; }
  // The authority's certificate and a client certificate it signed (with
  // authentication on, one whose subject has no common name: the gateway
  // refuses a named one then).
  std::string ca() const { return dir_ + "/ca.crt"; }
  std::string client_cert() const { return dir_ + (auth_ ? "/anon.crt" : "/client.crt"); }
  std::string client_key() const { return dir_ + (auth_ ? "/anon.key" : "/client.key"); }
  // The client certificate with a common name, whatever the mode.
  std::string named_cert() const { return dir_ + "/client.crt"; }
  std::string named_key() const { return dir_ + "/client.key"; }
  // A client certificate of another authority, which the cluster refuses.
  std::string stranger_cert() const { return dir_ + "/stranger.crt"; }
  std::string stranger_key() const { return dir_ + "/stranger.key"; }
  // A client configuration for these members (member `first` first),
  // signed in as user() when authentication is on.
  vzplat::etcd::Config client_config(int first = 0, int timeout_ms = 2000) const;

  pid_t pid(int i) const { return members_[static_cast<size_t>(i)].pid; }
  bool running(int i) const { return pid(i) > 0; }
  void kill_member(int i);    // SIGKILL, then reaped
  void pause_member(int i);   // SIGSTOP
  void resume_member(int i);  // SIGCONT
  // Starts member i again on its data directory and waits until it
  // answers. False with *error.
  bool restart_member(int i, std::string *error);
  // Member i's log (its standard output and error; the last MiB), and its
  // last lines for a message.
  std::string log(int i) const;
  std::string log_tail(int i) const;
  // Waits until member i alone answers a linearizable read (it is back in
  // the cluster and caught up), up to timeout_ms.
  bool wait_member(int i, int timeout_ms) const;
  // Waits until the cluster answers a linearizable read through any member.
  bool wait_quorum(int timeout_ms) const;
  // The member that leads the cluster now, as the running members say
  // (-1 when none answers or they name none of ours).
  int leader() const;
  // Hands the cluster's leadership to member i (etcdctl move-leader);
  // false with *error.
  bool move_leader(int i, std::string *error) const;

 private:
  // Starts are tried again on other ports when a member finds its port
  // taken (free_port's choice is only free until the member binds it).
  static constexpr int kStartAttempts = 3;
  bool start_members(std::string *error);
  // Asks the members (endpoints: "" for all, or the client URLs to ask)
  // for a linearizable read until one answers, up to timeout_ms.
  bool poll_until(const std::string &endpoints, int timeout_ms) const;
  // True (and the member reaped) when member i's process has ended.
  bool ended(int i);

  struct Member {
    std::string name, data_dir;
    int client_port = 0, peer_port = 0;
    pid_t pid = -1;
    bool paused = false;
  };
  bool make_certificates(std::string *error);
  bool spawn(int i, std::string *error);
  bool turn_auth_on(std::string *error);

  std::string dir_;
  std::string etcd_, etcdctl_;
  bool auth_ = false;     // asked for
  bool auth_on_ = false;  // in force
  int token_ttl_s_ = 0;
  int bcrypt_cost_ = 0;
  int64_t quota_bytes_ = 0;
  int heartbeat_ms_ = 50;
  int election_ms_ = 500;
  std::vector<Member> members_;
};

// Takes the storage service's fence for this process: grants a lease of
// ttl_s seconds, creates key under it and sets the fence to it
// (platform/cluster/etcd_backend.h). *lease: the lease (revoke it to lose the
// fence). False with *error.
bool take_fence(vzplat::etcd::Client &client, const std::string &key, int ttl_s, int64_t *lease,
                std::string *error);

// Points the storage service of this process at the cluster (the etcd
// backend, its endpoints and certificates, and with authentication on the
// role's user and password file).
void use_cluster(const EtcdCluster &cluster);

}  // namespace vz::test

#endif  // VZ_TESTS_SUPPORT_ETCD_CLUSTER_H_
