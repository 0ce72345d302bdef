// snmp_scene.h: a private SNMP setup for the subagent's tests and benchmark:
// the daemon (vzd) on a database in a fresh directory, a master agent
// (snmpd) on its own AgentX socket there and a free UDP port on 127.0.0.1,
// and subagents (vzsnmp, or the benchmark's baseline) between the two. The
// stock tools (snmpwalk, snmpget, ...) run against it with the project's
// MIB module found after the system's MIB folders.
//
// Nothing here touches the machine's SNMP setup: every process gets its own
// configuration path and state directory inside the scene's directory, and
// every process the scene started is killed when it is destroyed (or when
// the process that started it dies).
//
// The daemon and the subagents run the storage service strict
// (VZ_PLATFORM_STRICT=1) unless the scene is made for a benchmark.
//
// Run inside the private store root (support/store_root.h) when the daemon
// may touch the certificate stores. Not thread-safe.
#ifndef VZ_TESTS_SUPPORT_SNMP_SCENE_H_
#define VZ_TESTS_SUPPORT_SNMP_SCENE_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace vz::test {

// A child process whose standard output and error go to a file.
class Child {
 public:
  Child() = default;
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  ~Child() { kill_now(); }

  // Starts args[0] with args and the extra environment entries
  // ("NAME=value"). Returns false when it could not be started.
  bool start(const std::vector<std::string> &args, const std::vector<std::string> &env,
             const std::string &output);
  // Sends sig and waits for the exit. Returns the wait status, or -1 when
  // nothing runs.
  int stop(int sig);
  void kill_now();
  bool running() const { return pid_ > 0; }
  // The process id while it runs, else -1.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A UDP port on 127.0.0.1 that nothing uses at the moment.
int free_udp_port();

struct ToolRun {
  int status = -1;  // the wait status of the tool
  std::string out;  // its standard output and error
};

// How the scene's programs run the storage service: strict for tests,
// normal for what a benchmark measures.
enum class Storage { kStrict, kNormal };

class SnmpScene {
 public:
  // binary_dir holds vzd and vzsnmp, source_dir the mibs/ folder; dir is
  // the scene's fresh directory (removed by its owner).
  SnmpScene(std::string binary_dir, std::string source_dir, std::string dir,
            Storage storage = Storage::kStrict);

  // Appends lines to snmpd's configuration; before start_snmpd.
  void add_snmpd_config(const std::string &lines);
  // Each start returns "" once the process is ready, else what went wrong.
  std::string start_vzd();
  std::string start_snmpd();
  // program and its arguments; the AgentX socket and the daemon socket are
  // added (--agentx-socket, --socket, -f, --log).
  std::string start_subagent(const std::string &program, const std::vector<std::string> &extra,
                             const std::string &daemon_socket = "");
  std::string start_vzsnmp(const std::vector<std::string> &extra = {}) {
    return start_subagent(binary_dir_ + "/vzsnmp", extra);
  }

  Child &vzd() { return vzd_; }
  Child &snmpd() { return snmpd_; }
  Child &subagent() { return subagent_; }

  // Runs "tool -v2c -c public -t 2 -r 1 -m '' -On -Oq -Ox 127.0.0.1:PORT
  // args" with no MIB module loaded, so every OID and value prints
  // numerically (strings as quoted hex).
  ToolRun tool(const std::string &name, const std::string &args) const;
  // The same with the project's MIB module loaded, printing names.
  ToolRun named_tool(const std::string &name, const std::string &args) const;

  const std::string &dir() const { return dir_; }
  const std::string &vzd_socket() const { return vzd_socket_; }
  std::string subagent_log() const;
  int port() const { return port_; }

 private:
  ToolRun run_tool(const std::string &options, const std::string &name,
                   const std::string &args) const;

  std::string binary_dir_;
  std::string source_dir_;
  std::string dir_;
  std::string vzd_socket_;
  std::string agentx_socket_;
  std::string strict_;  // the VZ_PLATFORM_STRICT entry of the scene's programs
  int port_ = 0;
  Child vzd_;
  Child snmpd_;
  Child subagent_;
};

}  // namespace vz::test

#endif  // VZ_TESTS_SUPPORT_SNMP_SCENE_H_
