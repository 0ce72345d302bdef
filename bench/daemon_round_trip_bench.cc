// daemon_round_trip_bench.cc: what the daemon (vzd) adds to a request's
// round trip over its socket, against a bare Unix-socket echo of frames of
// the same sizes, and how many requests a second it serves to many client
// processes of one user.
//
// Both servers run as child processes of the benchmark. Pinned to one CPU
// (taskset -c N) the client and the server share that core; given two
// (taskset -c N,M) the client runs on the first and the server on the
// second, so the same binary measures both placements:
//   taskset -c 11 ./daemon_round_trip_bench --benchmark_repetitions=5
//   taskset -c 11,12 ./daemon_round_trip_bench --benchmark_repetitions=5
// BM_RoundTrip: one filter-map GET (found) on a kept connection an
// iteration, to vzd (server 0) or to the echo (server 1).
// BM_ManyClients: N client processes, each with its own connection, send
// GETs for the benchmark's time; the counters give the requests a second
// and the connections the daemon refused. Run it unpinned or on a few
// cores (taskset -c 11-14).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "vererarevoziz.h"
#include "vzplat/msg_wire.h"

#ifndef VZ_BINARY_DIR
#error "VZ_BINARY_DIR names the build directory"
#endif

namespace {

constexpr uint32_t kRecLen = sizeof(cert_en_filter_map_conf_t);
constexpr size_t kReqLen = VZ_MSG_REQ_HDR_SIZE + kRecLen;
constexpr size_t kReplyLen = VZ_MSG_REPLY_HDR_SIZE + kRecLen;

// The CPUs this process may run on: the client takes the first, the
// servers the last (the same one when there is only one).
std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  }
  return cpus;
}

void pin_to(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

bool send_all(int fd, const uint8_t *p, size_t n) {
  while (n > 0) {
    const ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool recv_all(int fd, uint8_t *p, size_t n) {
  while (n > 0) {
    const ssize_t k = recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

sockaddr_un address(const std::string &path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  return a;
}

int connect_to(const std::string &path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un a = address(path);
  if (connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A filter-map request frame for map 0 (op: GET or SET).
void frame(uint32_t op, uint8_t *out) {
  vz_wire_put32(out, VZ_MSG_REQ_VERSION, VZ_MSG_VERSION);
  vz_wire_put32(out, VZ_MSG_REQ_OPCODE, CERT_EN_MSG_FILTER_MAP_CONFIG);
  vz_wire_put32(out, VZ_MSG_REQ_OP, op);
  vz_wire_put32(out, VZ_MSG_REQ_LENGTH, kRecLen);
  cert_en_filter_map_conf_t r = vz::bench::map_record(0);
  std::memcpy(out + VZ_MSG_REQ_HDR_SIZE, &r, kRecLen);
  cert_en_conf_cmi_byteorder_convert(CERT_EN_CMI_FILTER_MAP_CONFIG, out + VZ_MSG_REQ_HDR_SIZE);
}

// One request and its reply; the reply's status, or -1 when the
// connection failed.
int64_t round_trip(int fd, const uint8_t *req) {
  uint8_t reply[kReplyLen];
  if (!send_all(fd, req, kReqLen) || !recv_all(fd, reply, kReplyLen)) return -1;
  return vz_wire_get32(reply, VZ_MSG_REPLY_STATUS);
}

// Echoes one connection's frames, as replies of status 0, until its peer
// closes.
void echo_connection(int fd) {
  uint8_t in[kReqLen];
  uint8_t out[kReplyLen] = {};
  vz_wire_put32(out, VZ_MSG_REPLY_LENGTH, kRecLen);
  while (recv_all(fd, in, kReqLen)) {
    std::memcpy(out + VZ_MSG_REPLY_HDR_SIZE, in + VZ_MSG_REQ_HDR_SIZE, kRecLen);
    if (!send_all(fd, out, kReplyLen)) break;
  }
  close(fd);
}

// Answers the connections one after the other.
[[noreturn]] void echo_serve(int listener) {
  for (;;) echo_connection(accept(listener, nullptr, nullptr));
}

// The servers, started once, stopped (by pid) at exit.
struct Servers {
  vz::bench::ScratchDir scratch{"vz-round-trip-bench"};
  std::string vzd_sock = scratch.dir + "/vzd.sock";
  std::string echo_sock = scratch.dir + "/echo.sock";
  pid_t vzd = -1;
  pid_t echo = -1;
  int server_cpu = 0;

  Servers() {
    const std::vector<int> cpus = allowed_cpus();
    server_cpu = cpus.back();
    start_vzd();
    start_echo();
    pin_to(cpus.front());
    wait_for_socket(vzd_sock);
    uint8_t req[kReqLen];
    frame(CERT_EN_SET_REQ, req);
    const int fd = connect_to(vzd_sock);
    if (fd < 0 || round_trip(fd, req) != 0) std::abort();
    close(fd);
  }
  ~Servers() {
    for (const pid_t p : {vzd, echo}) {
      if (p > 0) kill(p, SIGTERM);
      if (p > 0) waitpid(p, nullptr, 0);
    }
  }

  void start_vzd() {
    vzd = fork();
    if (vzd != 0) return;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    pin_to(server_cpu);
    setenv("VZ_PLATFORM_DATA_DIR", scratch.dir.c_str(), 1);
    if (chdir(scratch.dir.c_str()) != 0) _exit(126);
    const std::string path = std::string(VZ_BINARY_DIR) + "/vzd";
    const std::string log = scratch.dir + "/vzd.log";
    execl(path.c_str(), "vzd", "--socket", vzd_sock.c_str(), "--log", log.c_str(), nullptr);
    _exit(127);
  }

  void start_echo() {
    const int l = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un a = address(echo_sock);
    if (bind(l, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 || listen(l, 8) != 0) {
      std::abort();
    }
    echo = fork();
    if (echo == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      pin_to(server_cpu);
      echo_serve(l);
    }
    close(l);
  }

  static void wait_for_socket(const std::string &path) {
    for (int i = 0; i < 1000; ++i) {
      const int fd = connect_to(path);
      if (fd >= 0) {
        close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::abort();
  }
};

std::unique_ptr<Servers> g_servers;

Servers &servers() {
  if (!g_servers) g_servers = std::make_unique<Servers>();
  return *g_servers;
}

void BM_RoundTrip(benchmark::State &state) {
  Servers &s = servers();
  const bool echo = state.range(0) == 1;
  const int fd = connect_to(echo ? s.echo_sock : s.vzd_sock);
  uint8_t req[kReqLen];
  frame(CERT_EN_GET_REQ, req);
  for (auto _ : state) {
    if (round_trip(fd, req) != 0) {
      state.SkipWithError("GET");
      break;
    }
  }
  close(fd);
}
BENCHMARK(BM_RoundTrip)
    ->ArgName("echo")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// In a client process: GETs on one connection until the deadline; writes
// the count served and whether the connection was refused to out.
[[noreturn]] void client(const std::string &sock, int64_t until_ms, int out) {
  uint8_t req[kReqLen];
  frame(CERT_EN_GET_REQ, req);
  int64_t counts[2] = {0, 0};  // served, refused
  const int fd = connect_to(sock);
  while (fd >= 0 && vz_msg_now_ms() < until_ms) {
    if (round_trip(fd, req) != 0) {
      counts[1] = 1;
      break;
    }
    ++counts[0];
  }
  if (fd < 0) counts[1] = 1;
  if (write(out, counts, sizeof counts) != sizeof counts) _exit(1);
  _exit(0);
}

void BM_ManyClients(benchmark::State &state) {
  Servers &s = servers();
  const int n = static_cast<int>(state.range(0));
  int64_t served = 0, refused = 0;
  double seconds = 0;
  for (auto _ : state) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) std::abort();
    const auto t0 = std::chrono::steady_clock::now();
    const int64_t until = vz_msg_now_ms() + 1000;
    std::vector<pid_t> kids;
    for (int i = 0; i < n; ++i) {
      const pid_t p = fork();
      if (p == 0) client(s.vzd_sock, until, pipe_fds[1]);
      kids.push_back(p);
    }
    close(pipe_fds[1]);
    for (const pid_t p : kids) waitpid(p, nullptr, 0);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    int64_t counts[2];
    while (read(pipe_fds[0], counts, sizeof counts) == sizeof counts) {
      served += counts[0];
      refused += counts[1];
    }
    close(pipe_fds[0]);
  }
  state.counters["req_per_s"] = static_cast<double>(served) / seconds;
  state.counters["refused"] =
      static_cast<double>(refused) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ManyClients)->ArgName("clients")->Arg(1)->Arg(8)->Arg(64)->Iterations(3);

}  // namespace

// The benchmarks run in a private store root, in a child that ends without
// exit handlers: the servers are stopped and their directory removed here.
int main(int argc, char **argv) {
  return vz::test::run_in_private_store_root([&] {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_servers.reset();
    return 0;
  });
}
