// snmp_scene.cc: the private SNMP setup of the subagent's tests and
// benchmark (see snmp_scene.h).
#include "support/snmp_scene.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace vz::test {
namespace {

// Runs vzd, snmpd and one subagent as child processes around a single directory, and runs the
// command-line tools against them. The constructor settles the socket paths and the port and
// writes snmpd.conf. Each start call then forks its program and polls for a sign of readiness, a
// text in a file or a socket that appears, so a start that fails late comes back as a message
// holding the logs. The subagent counts as started only when its log reports the AgentX
// connection, so snmpd goes first.
constexpr int kReadyTries = 1000;  // 10 s in steps of 10 ms

std::string slurp(const std::string &path) {
  // A file that does not exist yet reads as an empty string, so the polling loops may call this
  // before the child has created it.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool exists(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Waits until the file at path holds text.
bool wait_for_text(const std::string &path, const std::string &text) {
  // The whole file is read again on each try, so a text written in two pieces is still found once
  // both are there.
  for (int i = 0; i < kReadyTries; ++i) {
    if (slurp(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void write_text(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace

int free_udp_port() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  // The address still has port 0 here, which makes the kernel pick a free port; getsockname reads
  // the choice back. If either call fails, port stays 0.
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  // Closing gives the port up again: it is known to be free at this moment, not reserved for the
  // caller.
  close(fd);
  return port;
}

bool Child::start(const std::vector<std::string> &args, const std::vector<std::string> &env,
                  const std::string &output) {
  // One Child holds at most one process, so starting again kills and reaps the former one before
  // pid_ is overwritten.
  kill_now();
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test that started it
    // Closed at exec: the program holds only its standard streams on it.
    const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // From here on a failure shows only as exit status 126 (output file) or 127 (exec), because
    // the parent has already returned true. Callers therefore also wait for a sign of readiness.
    if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(126);
    // putenv keeps the pointer instead of copying the text; that holds because env lives until
    // execv replaces the process.
    for (const auto &e : env) putenv(const_cast<char *>(e.c_str()));
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // execv does not search PATH, so args[0] has to be a path to the program.
    execv(argv[0], argv.data());
    _exit(127);
  }
  return true;
}

int Child::stop(int sig) {
  if (pid_ <= 0) return -1;
  kill(pid_, sig);
  int status = 0;
  // Blocks until the child has ended, so sig has to be one that ends it. The result is a raw wait
  // status, to be read with WIFEXITED and its relatives.
  waitpid(pid_, &status, 0);
  // Forgetting the pid once it is reaped keeps a second stop or the destructor from signalling an
  // unrelated process that got the same number.
  pid_ = -1;
  return status;
}

void Child::kill_now() {
  if (pid_ > 0) stop(SIGKILL);
}

SnmpScene::SnmpScene(std::string binary_dir, std::string source_dir, std::string dir,
                     Storage storage)
    : binary_dir_(std::move(binary_dir)),
      source_dir_(std::move(source_dir)),
      dir_(std::move(dir)),
      vzd_socket_(dir_ + "/vzd.sock"),
      agentx_socket_(dir_ + "/agentx.sock"),
      strict_(storage == Storage::kStrict ? "VZ_PLATFORM_STRICT=1" : "VZ_PLATFORM_STRICT=0"),
      port_(free_udp_port()) {
  mkdir((dir_ + "/snmpd-state").c_str(), 0700);
  mkdir((dir_ + "/tools-state").c_str(), 0700);
  // snmpd listens on port_, the same port that run_tool puts in each command. The file is
  // truncated here, so added configuration can only come after construction.
  write_text(dir_ + "/snmpd.conf",
             "master agentx\n"
             "agentXSocket " +
                 agentx_socket_ +
                 "\n"
                 "agentaddress udp:127.0.0.1:" +
                 std::to_string(port_) +
                 "\n"
                 "rocommunity public 127.0.0.1\n"
                 "dontLogTCPWrappersConnects yes\n");
}

void SnmpScene::add_snmpd_config(const std::string &lines) {
  std::ofstream out(dir_ + "/snmpd.conf", std::ios::binary | std::ios::app);
  // Appended as it stands, so lines has to bring its own final newline or the next addition would
  // join its last line.
  out << lines;
}

std::string SnmpScene::start_vzd() {
  const std::string out = dir_ + "/vzd.out";
  // Child::start opens the output for appending. Without this unlink, the "listening on" line of
  // an earlier run would end the wait below at once.
  unlink(out.c_str());
  if (!vzd_.start({binary_dir_ + "/vzd", "--conf", "conf.db", "--debug", "debug.db", "--socket",
                   vzd_socket_, "--log", dir_ + "/vzd.log"},
                  {"VZ_PLATFORM_DATA_DIR=" + dir_, strict_}, out)) {
    return "cannot start vzd";
  }
  if (!wait_for_text(out, "vzd: listening on")) return "vzd did not start: " + slurp(out);
  return "";
}

std::string SnmpScene::start_snmpd() {
  const std::string log = dir_ + "/snmpd.log";
  // The socket file is the sign of readiness below, so one left by an earlier snmpd must go first.
  unlink(agentx_socket_.c_str());
  // No MIB module and no configuration but the scene's: a master agent
  // that only relays to its subagents.
  if (!snmpd_.start(
          {"/usr/sbin/snmpd", "-f", "-C", "-c", dir_ + "/snmpd.conf", "-Lf", log},
          {"MIBS=", "SNMPCONFPATH=" + dir_, "SNMP_PERSISTENT_DIR=" + dir_ + "/snmpd-state"},
          dir_ + "/snmpd.out")) {
    return "cannot start snmpd";
  }
  for (int i = 0; i < kReadyTries && !exists(agentx_socket_); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The loop ends either on success or after the last try; this second look tells the two apart.
  if (!exists(agentx_socket_))
    return "snmpd did not start: " + slurp(log) + slurp(dir_ + "/snmpd.out");
  return "";
}

std::string SnmpScene::start_subagent(const std::string &program,
                                      const std::vector<std::string> &extra,
                                      const std::string &daemon_socket) {
  const std::string log = dir_ + "/subagent.log";
  // A log kept from an earlier subagent would already hold the "connected" line and satisfy the
  // wait too early.
  unlink(log.c_str());
  std::vector<std::string> args = {program,
                                   "--agentx-socket",
                                   agentx_socket_,
                                   "--socket",
                                   daemon_socket.empty() ? vzd_socket_ : daemon_socket,
                                   "-f",
                                   "--log",
                                   log};
  args.insert(args.end(), extra.begin(), extra.end());
  if (!subagent_.start(args, {"SNMPCONFPATH=" + dir_, strict_}, dir_ + "/subagent.out")) {
    return "cannot start " + program;
  }
  if (!wait_for_text(log, "AgentX subagent connected")) {
    return program + " did not connect: " + slurp(log) + slurp(dir_ + "/subagent.out");
  }
  return "";
}

std::string SnmpScene::subagent_log() const { return slurp(dir_ + "/subagent.log"); }

ToolRun SnmpScene::run_tool(const std::string &options, const std::string &name,
                            const std::string &args) const {
  const std::string cmd = "SNMPCONFPATH=" + dir_ + " SNMP_PERSISTENT_DIR=" + dir_ +
                          "/tools-state " + name + " -v2c -c public -t 2 -r 1 " + options +
                          " 127.0.0.1:" + std::to_string(port_) + " " + args + " 2>&1";
  ToolRun run;
  FILE *p = popen(cmd.c_str(), "r");
  // When the shell cannot be started, the caller sees status -1 and empty output.
  if (p == nullptr) return run;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) run.out.append(buf, n);
  // Called only after reading to the end, so the tool can write all its output before its status
  // is collected.
  run.status = pclose(p);
  return run;
}

ToolRun SnmpScene::tool(const std::string &name, const std::string &args) const {
  return run_tool("-m '' -On -Oq -Ox", name, args);
}

ToolRun SnmpScene::named_tool(const std::string &name, const std::string &args) const {
  return run_tool("-m VERERAREVOZIZ-MIB -M +" + source_dir_ + "/mibs", name, args);
}

}  // namespace vz::test
