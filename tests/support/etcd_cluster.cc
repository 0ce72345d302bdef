// etcd_cluster.cc: a private etcd cluster for tests (etcd_cluster.h).
//
// Members run with a short heartbeat (50 ms) and election time-out
// (500 ms), so a cluster starts, and elects a leader after a loss, within
// a second or two. Certificates are P-256 keys: the CA, one certificate
// for the members (server and client use, for 127.0.0.1), a client
// certificate, one without a common name (the gateway refuses a named one
// while authentication is on), and a client certificate of an unrelated
// authority.
// Authentication is turned on with etcdctl after the members answer, and
// before start() returns.
#include "support/etcd_cluster.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/cluster/etcd_backend.h"
#include "vzplat/settings.h"

namespace vz::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kLogMax = size_t{1} << 20;  // of a member's log, the last MiB
// Used both where turn_auth_on() creates the root user and where etcdctl() signs in as root. It
// goes unquoted into a shell command line, so it must hold no character the shell treats
// specially.
constexpr const char *kRootPassword = "vz-test-root";

// A port on 127.0.0.1 free now (bound and released; the kernel hands out
// ephemeral ports in turn, so it is not handed out again at once).
int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // 0 stands for "no port"; start_members() turns it into an error.
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  // sin_port is still zero here, which makes the kernel pick an ephemeral port; getsockname() then
  // reads back which one it picked.
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

// Returns the first PATH entry that holds an executable name, or "" when none does, which start()
// reports as a missing binary. An empty entry means the current directory, as in a shell.
std::string find_on_path(const char *name) {
  const char *path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string d;
  while (std::getline(dirs, d, ':')) {
    const std::string p = (d.empty() ? "." : d) + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// Runs a shell command line; true when it exits 0.
bool sh(const std::string &cmd) {
  return std::system(cmd.c_str()) == 0;  // NOLINT: the fixture's own fixed commands
}

// Blocks until pid has exited and collects its status, so it suits only a process that is ending,
// such as one just sent SIGKILL. A signal that interrupts the wait must not end it early, or the
// child would stay a zombie.
void reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

// mkdtemp() rewrites the template in place, hence the writable array. If it fails, dir_ stays
// empty and start() reports that, since a constructor has no error to return. Members are named
// m0, m1 and so on; the name also serves for the default data directory and the log file.
EtcdCluster::EtcdCluster(int members) : members_(static_cast<size_t>(members)) {
  char tmpl[] = "/tmp/vz-etcd.XXXXXX";
  if (mkdtemp(tmpl) != nullptr) dir_ = tmpl;
  for (int i = 0; i < members; ++i) {
    Member &m = members_[static_cast<size_t>(i)];
    m.name = "m" + std::to_string(i);
    m.data_dir = dir_ + "/" + m.name;
  }
}

// Members are killed and reaped before the directory goes, so none still writes into it during the
// removal. A data directory given through set_data_dir() outside dir_ is left to its owner.
EtcdCluster::~EtcdCluster() {
  for (Member &m : members_) {
    if (m.pid <= 0) continue;
    ::kill(m.pid, SIGKILL);
    reap(m.pid);
    m.pid = -1;
  }
  if (!dir_.empty()) {
    // The error_code overload reports a failed removal through ec rather than by an exception,
    // which must not leave a destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

void EtcdCluster::set_data_dir(int i, const std::string &dir) {
  members_[static_cast<size_t>(i)].data_dir = dir;
}

std::string EtcdCluster::client_url(int i) const {
  return "https://127.0.0.1:" + std::to_string(members_[static_cast<size_t>(i)].client_port);
}

// Rotates the member list rather than cutting it: with three members and first = 2 the order is 2,
// 0, 1. The URLs hold real ports only once start_members() has picked them.
std::vector<std::string> EtcdCluster::endpoints(int first) const {
  std::vector<std::string> out;
  for (int k = 0; k < size(); ++k) out.push_back(client_url((first + k) % size()));
  return out;
}

vzplat::etcd::Config EtcdCluster::client_config(int first, int timeout_ms) const {
  vzplat::etcd::Config c;
  c.endpoints = endpoints(first);
  c.ca = ca();
  c.cert = client_cert();
  c.key = client_key();
  c.timeout_ms = timeout_ms;
  // Tests auth_on_, not auth_: the user and password exist only after turn_auth_on() has
  // succeeded. The certificate above follows auth_, so it switches as soon as enable_auth() is
  // called.
  if (auth_on_) {
    c.user = user();
    c.password = password();
  }
  return c;
}

void EtcdCluster::enable_auth(int token_ttl_s, int bcrypt_cost) {
  // Only records what is wanted. spawn() turns the two numbers into options and start() acts on
  // auth_, so a call after start() does not turn authentication on.
  auth_ = true;
  token_ttl_s_ = token_ttl_s;
  bcrypt_cost_ = bcrypt_cost;
}

namespace {

// Each running member's id and the leader it names, from `etcdctl endpoint
// status -w json`, by client URL.
struct MemberStatus {
  uint64_t id = 0, leader = 0;
};

std::map<std::string, MemberStatus> member_statuses(const std::string &json) {
  std::map<std::string, MemberStatus> out;
  // With exceptions off, text that is not JSON parses to a discarded value. That is not an array,
  // so the result is an empty map.
  const nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  if (!doc.is_array()) return out;
  for (const nlohmann::json &e : doc) {
    if (!e.contains("Endpoint") || !e.contains("Status")) continue;
    const nlohmann::json &st = e["Status"];
    if (!st.contains("header") || !st["header"].contains("member_id") || !st.contains("leader")) {
      continue;
    }
    out[e["Endpoint"].get<std::string>()] = {st["header"]["member_id"].get<uint64_t>(),
                                             st["leader"].get<uint64_t>()};
  }
  return out;
}

// The member of cluster that the statuses (by client URL) say leads; -1
// when none of its members does.
int leader_of(const EtcdCluster &cluster, const std::map<std::string, MemberStatus> &status) {
  if (status.empty()) return -1;
  // Takes the word of the first member in URL order and does not compare it with the others. While
  // members disagree, as during an election, the answer is that one member's view.
  const uint64_t leader = status.begin()->second.leader;
  for (int i = 0; i < cluster.size(); ++i) {
    const auto it = status.find(cluster.client_url(i));
    // The leader is named by member id, while the fixture knows its members by URL, so the id is
    // matched against the one each URL reported for itself.
    if (it != status.end() && it->second.id == leader) return i;
  }
  return -1;
}

}  // namespace

int EtcdCluster::leader() const {
  std::string out;
  // A non-zero exit gives -1 before any of the output is parsed.
  if (!etcdctl("endpoint status -w json", &out)) return -1;
  return leader_of(*this, member_statuses(out));
}

bool EtcdCluster::move_leader(int i, std::string *error) const {
  std::string out;
  if (!etcdctl("endpoint status -w json", &out)) {
    *error = out;
    return false;
  }
  // One status reply serves for both member i's id and the present leader, so the two come from
  // the same moment.
  const std::map<std::string, MemberStatus> status = member_statuses(out);
  const auto it = status.find(client_url(i));
  if (it == status.end()) {
    *error = "member " + std::to_string(i) + " does not answer";
    return false;
  }
  const int now = leader_of(*this, status);
  // Already leading counts as success, with no command sent.
  if (now == i) return true;
  if (now < 0) {
    *error = "no member leads the cluster";
    return false;
  }
  char id[24];
  // etcdctl takes member ids in hexadecimal without a prefix, while the JSON status gives them in
  // decimal: 255 there is "ff" here. A 64-bit id needs at most 16 digits, so 24 bytes are enough.
  std::snprintf(id, sizeof id, "%llx", static_cast<unsigned long long>(it->second.id));
  // The leader itself hands its role over.
  if (!etcdctl(std::string("move-leader ") + id, &out, client_url(now))) {
    *error = out;
    return false;
  }
  return true;
}

// Builds one shell command line and runs it to its end. args goes in unquoted, so the shell splits
// it into words and a value with spaces needs its own quotes.
bool EtcdCluster::etcdctl(const std::string &args, std::string *output,
                          const std::string &only) const {
  std::string endpoints_list = only;
  if (only.empty()) {
    for (const std::string &e : endpoints())
      endpoints_list += (endpoints_list.empty() ? "" : ",") + e;
  }
  // Each call overwrites this one file, so two calls on the same cluster must not run at the same
  // time.
  const std::string out = dir_ + "/etcdctl.out";
  std::string cmd = "ETCDCTL_API=3 " + etcdctl_ + " --endpoints=" + endpoints_list +
                    " --cacert=" + ca() + " --cert=" + client_cert() + " --key=" + client_key();
  // While turn_auth_on() runs its steps auth_on_ is still false, so they go out without a login:
  // the root user is only being made then.
  if (auth_on_) cmd += std::string(" --user=root:") + kRootPassword;
  // Standard error goes into the same file, so a failure's reason reaches *output too.
  cmd += " " + args + " >" + out + " 2>&1";
  const bool ok = sh(cmd);
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  *output = ok ? text.str() : "etcdctl " + args + ": " + text.str();
  return ok;
}

// The root user first (authentication needs it), then the role limited to
// vz/ and its user, then authentication on.
bool EtcdCluster::turn_auth_on(std::string *error) {
  {
    // The inner scope closes the stream, so the password is written out before the mode is changed
    // and before anything reads the file.
    std::ofstream pw(password_file());
    pw << password() << "\n";
  }
  if (chmod(password_file().c_str(), 0600) != 0) {
    *error = "cannot make " + password_file() + " 0600";
    return false;
  }
  const std::string steps[] = {
      std::string("user add root --new-user-password=") + kRootPassword,
      "user grant-role root root",
      "role add vzd",
      "role grant-permission vzd --prefix=true readwrite vz/",
      "user add vzd --new-user-password=" + password(),
      "user grant-role vzd vzd",
      "auth enable",
  };
  // Stops at the first step that fails, with etcdctl()'s text in *error. "auth enable" has to stay
  // last, because later commands need a login.
  for (const std::string &step : steps) {
    if (!etcdctl(step, error)) return false;
  }
  // From here etcdctl() signs in as root and client_config() carries the role's user. Setting it
  // earlier would make the steps above sign in as a user that does not exist yet.
  auth_on_ = true;
  return true;
}

bool EtcdCluster::make_certificates(std::string *error) {
  const std::string d = dir_;
  // -nodes leaves the keys without a passphrase; the members start unattended and could not be
  // asked for one.
  const std::string key = "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  const std::string q = " >>" + d + "/openssl.log 2>&1";
  {
    std::ofstream ext(d + "/ext.cnf");
    ext << "[member]\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n"
           "extendedKeyUsage=serverAuth,clientAuth\n"
           "[client]\nextendedKeyUsage=clientAuth\n";
  }
  // Makes a key and a signing request, then has the authority ca sign it. For name "anon" and ca
  // "ca" this leaves anon.key, anon.csr and anon.crt, with ca.crt and ca.key read from the same
  // directory.
  auto sign = [&](const std::string &name, const std::string &ca, const std::string &section,
                  const std::string &subject) {
    return sh(key + "-keyout " + d + "/" + name + ".key -out " + d + "/" + name + ".csr -subj " +
              subject + q) &&
           sh("openssl x509 -req -days 2 -in " + d + "/" + name + ".csr -CA " + d + "/" + ca +
              ".crt -CAkey " + d + "/" + ca + ".key -CAcreateserial -out " + d + "/" + name +
              ".crt -extfile " + d + "/ext.cnf -extensions " + section + q);
  };
  // The order matters: both authorities must exist before sign() reads their files. The chain
  // stops at the first failure, so the end of openssl.log shows the command that failed.
  const bool ok = sh(key + "-x509 -days 2 -keyout " + d + "/ca.key -out " + d +
                     "/ca.crt -subj /CN=vz-test-ca" + q) &&
                  sh(key + "-x509 -days 2 -keyout " + d + "/other-ca.key -out " + d +
                     "/other-ca.crt -subj /CN=vz-other-ca" + q) &&
                  sign("member", "ca", "member", "/CN=member") &&
                  sign("client", "ca", "client", "/CN=client") &&
                  sign("anon", "ca", "client", "/O=vz-test/OU=vzd") &&
                  sign("stranger", "other-ca", "client", "/CN=stranger");
  if (!ok) *error = "openssl could not make the test certificates (see " + d + "/openssl.log)";
  return ok;
}

bool EtcdCluster::spawn(int i, std::string *error) {
  Member &m = members_[static_cast<size_t>(i)];
  std::string cluster;
  for (const Member &o : members_) {
    if (!cluster.empty()) cluster += ",";
    cluster += o.name + "=https://127.0.0.1:" + std::to_string(o.peer_port);
  }
  const std::string client = client_url(i);
  const std::string peer = "https://127.0.0.1:" + std::to_string(m.peer_port);
  const std::string crt = dir_ + "/member.crt", key = dir_ + "/member.key";
  std::vector<std::string> args = {etcd_,
                                   "--name",
                                   m.name,
                                   "--data-dir",
                                   m.data_dir,
                                   "--listen-client-urls",
                                   client,
                                   "--advertise-client-urls",
                                   client,
                                   "--listen-peer-urls",
                                   peer,
                                   "--initial-advertise-peer-urls",
                                   peer,
                                   "--initial-cluster",
                                   cluster,
                                   "--initial-cluster-state",
                                   "new",
                                   "--initial-cluster-token",
                                   "vz-" + std::to_string(getpid()),
                                   "--cert-file",
                                   crt,
                                   "--key-file",
                                   key,
                                   "--trusted-ca-file",
                                   ca(),
                                   "--client-cert-auth",
                                   "--peer-cert-file",
                                   crt,
                                   "--peer-key-file",
                                   key,
                                   "--peer-trusted-ca-file",
                                   ca(),
                                   "--peer-client-cert-auth",
                                   "--heartbeat-interval",
                                   std::to_string(heartbeat_ms_),
                                   "--election-timeout",
                                   std::to_string(election_ms_),
                                   "--logger",
                                   "zap",
                                   "--log-level",
                                   "warn"};
  // Zero means "not asked for" in this and the next two options: the flag is left out and etcd's
  // own default holds.
  if (token_ttl_s_ > 0) {
    args.insert(args.end(),
                {"--auth-token", "simple", "--auth-token-ttl", std::to_string(token_ttl_s_)});
  }
  if (bcrypt_cost_ > 0) args.insert(args.end(), {"--bcrypt-cost", std::to_string(bcrypt_cost_)});
  if (quota_bytes_ > 0) {
    args.insert(args.end(), {"--quota-backend-bytes", std::to_string(quota_bytes_)});
  }
  const std::string log_path = dir_ + "/" + m.name + ".log";
  // The arguments are complete before the fork, so the child only has to set up its output and
  // exec.
  const pid_t pid = fork();
  if (pid < 0) {
    *error = "fork failed";
    return false;
  }
  if (pid == 0) {
    // Linux ties this signal to the thread that forked, not to the whole process, so a member also
    // dies when the thread that started or restarted it exits.
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // a crashed test leaves no member behind
    // O_APPEND keeps the log of earlier runs across restart_member(). The descriptor itself closes
    // at exec; its copies on 1 and 2 stay open.
    const int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(126);
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Returns only on failure, and then the child must leave with _exit() so that it does not run
    // on as a second copy of the test.
    execv(etcd_.c_str(), argv.data());
    _exit(127);
  }
  // Set once the fork has succeeded, which does not yet mean that etcd runs: a failed exec shows
  // only when the process is waited for or the member does not answer.
  m.pid = pid;
  m.paused = false;
  return true;
}

bool EtcdCluster::start(std::string *error) {
  if (dir_.empty()) {
    *error = "no directory for the cluster";
    return false;
  }
  etcd_ = find_on_path("etcd");
  if (etcd_.empty()) {
    *error =
        "no etcd binary on PATH: the cluster tests need Debian's etcd-server "
        "(installed by .ci/install-deps)";
    return false;
  }
  etcdctl_ = find_on_path("etcdctl");
  if (etcdctl_.empty()) {
    *error = "no etcdctl on PATH: the cluster tests need Debian's etcd-client";
    return false;
  }
  // Made once, outside the loop: the certificates name the address but no port, so they stay valid
  // when an attempt moves to other ports.
  if (!make_certificates(error)) return false;
  for (int attempt = 1;; ++attempt) {
    if (!start_members(error)) return false;
    const bool answered = wait_quorum(20000);
    int lost = -1;  // a member whose port another process took first
    for (int i = 0; i < size() && lost < 0; ++i) {
      // Both signs are needed, the process gone and the message in its log. ended() also reaps the
      // member and clears its pid.
      if (ended(i) && log(i).find("address already in use") != std::string::npos) lost = i;
    }
    // An answer alone is not enough: two members of three form a quorum, so the cluster can answer
    // while the third has lost its port.
    if (answered && lost < 0) return !auth_ || turn_auth_on(error);
    // Only a lost port is worth another attempt. Silence for any other reason ends the start at
    // once, and so does a lost port on the last attempt.
    if (lost < 0 || attempt == kStartAttempts) {
      const int shown = lost < 0 ? 0 : lost;
      *error = "the cluster did not answer within 20 s; member " + std::to_string(shown) +
               "'s log:\n" + log_tail(shown);
      return false;
    }
    // A free port is only free until a member binds it: another process
    // took one first. Start afresh on other ports.
    for (int i = 0; i < size(); ++i) kill_member(i);
    for (const Member &m : members_) {
      std::error_code ec;
      // Empties the data directory but keeps it, as it may be one the caller made for
      // set_data_dir(). If it does not exist, the iterator reports through ec and the loop has
      // nothing to do.
      for (const auto &e : std::filesystem::directory_iterator(m.data_dir, ec)) {
        std::filesystem::remove_all(e.path(), ec);
      }
      // Without this the next attempt would append to the old log, and its "address already in
      // use" could be taken for a new conflict.
      std::filesystem::remove(dir_ + "/" + m.name + ".log", ec);
    }
  }
}

bool EtcdCluster::start_members(std::string *error) {
  // Ports for all members come first, since spawn() writes each peer port into every member's
  // arguments.
  for (Member &m : members_) {
    m.client_port = free_port();
    m.peer_port = free_port();
    if (m.client_port == 0 || m.peer_port == 0) {
      *error = "no free port on 127.0.0.1";
      return false;
    }
  }
  for (int i = 0; i < size(); ++i) {
    if (!spawn(i, error)) return false;
  }
  return true;
}

// WNOHANG makes this a question, not a wait: waitpid() returns 0 while the process still runs.
// Clearing the pid after the reap matters because the system may give that number to another
// process, which kill_member() would then hit.
bool EtcdCluster::ended(int i) {
  Member &m = members_[static_cast<size_t>(i)];
  if (m.pid <= 0) return false;
  int status = 0;
  if (waitpid(m.pid, &status, WNOHANG) != m.pid) return false;
  m.pid = -1;
  return true;
}

// Does nothing for a member that is not running, so it can be repeated. SIGKILL also ends a member
// stopped by pause_member(), with no need to resume it first.
void EtcdCluster::kill_member(int i) {
  Member &m = members_[static_cast<size_t>(i)];
  if (m.pid <= 0) return;
  ::kill(m.pid, SIGKILL);
  reap(m.pid);
  m.pid = -1;
}

void EtcdCluster::pause_member(int i) {
  Member &m = members_[static_cast<size_t>(i)];
  // A paused member keeps its pid, so running() still says true for it.
  if (m.pid > 0 && ::kill(m.pid, SIGSTOP) == 0) m.paused = true;
}

void EtcdCluster::resume_member(int i) {
  Member &m = members_[static_cast<size_t>(i)];
  if (m.pid > 0 && ::kill(m.pid, SIGCONT) == 0) m.paused = false;
}

// The member comes back on its old ports and data directory, which spawn() takes from the Member
// entry, so the peers find it where they expect it. A member still running is killed first.
bool EtcdCluster::restart_member(int i, std::string *error) {
  kill_member(i);
  if (!spawn(i, error)) return false;
  if (!wait_member(i, 20000)) {
    *error = "member " + std::to_string(i) + " did not answer after its restart:\n" + log_tail(i);
    return false;
  }
  return true;
}

std::string EtcdCluster::log(int i) const {
  std::ifstream in(dir_ + "/" + members_[static_cast<size_t>(i)].name + ".log");
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  // A log that could not be opened gives an empty string. The cut is by bytes, so the text may
  // begin in the middle of a line.
  return text.size() > kLogMax ? text.substr(text.size() - kLogMax) : text;
}

std::string EtcdCluster::log_tail(int i) const {
  std::string text = log(i);
  return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

// The probes run etcdctl rather than a client in this process: a test that
// forks after its cluster started gives its child a process in which the
// cluster's client library never ran (a child forked from a process with
// that library's threads at work may hang in it).
bool EtcdCluster::poll_until(const std::string &endpoints, int timeout_ms) const {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // The deadline is checked only between probes, so a probe begun just before it can overrun it.
  // With a timeout of 0 no probe is made.
  while (Clock::now() < deadline) {
    std::string out;
    // The key need not exist: etcdctl get exits 0 for an absent key. Its reads are linearizable by
    // default, so success shows that the member asked can reach a quorum.
    if (etcdctl("get health --command-timeout=500ms", &out, endpoints)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool EtcdCluster::wait_member(int i, int timeout_ms) const {
  // Names only this member's URL, so another member cannot answer in its place.
  return poll_until(client_url(i), timeout_ms);
}

bool EtcdCluster::wait_quorum(int timeout_ms) const { return poll_until("", timeout_ms); }

bool take_fence(vzplat::etcd::Client &client, const std::string &key, int ttl_s, int64_t *lease,
                std::string *error) {
  using vzplat::etcd::Compare;
  using vzplat::etcd::Op;
  using vzplat::etcd::Result;
  int64_t ttl = 0;
  // *lease is filled in before the transaction below, so when that fails the caller still holds a
  // lease to revoke or let run out.
  if (client.lease_grant(ttl_s, lease, &ttl) != Result::kOk) {
    *error = "lease grant: " + client.last_error();
    return false;
  }
  vzplat::etcd::TxnReply reply;
  // A create revision of 0 means that the key does not exist, so a holder already in place makes
  // the transaction fail rather than be overwritten.
  const std::vector<Compare> absent = {{key, Compare::kCreate, Compare::kEqual, 0, ""}};
  // The read in the same transaction returns the key as just written, with no gap in which it
  // could change. The put ties the key to the lease, so etcd deletes it when the lease ends.
  const std::vector<Op> create = {{Op::kPut, key, "", "holder", *lease, 0},
                                  {Op::kRange, key, "", "", 0, 1}};
  if (client.txn(absent, create, {}, &reply) != Result::kOk || !reply.succeeded ||
      reply.ranges.size() != 1 || reply.ranges[0].size() != 1) {
    *error = "the fence key " + key + " could not be created: " + client.last_error();
    return false;
  }
  // The create revision marks this one creation of the key: if the key is deleted and made again,
  // even under the same name, the revision differs.
  vzplat::etcd_set_fence(key, reply.ranges[0][0].create_revision);
  return true;
}

// Call it after start(): before that the client URLs end in port 0 and the certificate files do
// not exist. The settings belong to the process, not to the cluster object.
void use_cluster(const EtcdCluster &cluster) {
  std::string endpoints;
  for (const std::string &e : cluster.endpoints()) endpoints += (endpoints.empty() ? "" : ",") + e;
  plat_set_store("etcd");
  plat_set_etcd(endpoints.c_str(), cluster.ca().c_str(), cluster.client_cert().c_str(),
                cluster.client_key().c_str());
  if (cluster.auth()) {
    plat_set_etcd_login(cluster.user().c_str(), cluster.password_file().c_str());
  } else {
    plat_set_etcd_login("", "");
  }
}

}  // namespace vz::test
