// Cost of a request through the daemon. One run measures:
//  - a trustpoint GET through cmi_cert_en_trustpoint_config and the
//    running daemon (vzd, found beside this program);
//  - the same request and reply bytes over a bare Unix-socket ping-pong
//    with an echoing thread, on a new connection per round trip (/0) and
//    on one kept connection (/1);
//  - the same GET called in process on a database of its own;
//  - 8 client threads sending filter-map SETs to the daemon for 10 s, after
//    which every SET that returned 0 is read back, and the daemon's VmRSS
//    after a warm-up second and at the end;
//  - the daemon's memory (VmRSS and its peak VmHWM) after 10,000
//    filter-map SETs and a full label-order walk (operation 175) of them.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "vererarevoziz.h"
#include "vzplat/msg_wire.h"
#include "vzplat/settings.h"

namespace {

// Set by start_daemon before any benchmark runs. The daemon's socket, log and data, the echo
// socket and the in-process database all live under it, so the one removal in stop_daemon clears
// them together.
std::string g_dir;
pid_t g_daemon = -1;

// The daemon is looked for beside the executable, not in the working directory, so the benchmark
// can be started from anywhere. If the link cannot be read, the current directory is used instead.
std::string own_dir() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink does not terminate the buffer; the string is built from the returned length.
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/'));
}

// A "VmRSS:" or "VmHWM:" figure of the process, in KiB.
long vm_kb(pid_t pid, const char *field) {
  // The field is passed with its colon and must match at the start of a line. strtol then skips
  // the padding and stops at the unit, so "VmRSS:   5120 kB" gives 5120. A process that is gone or
  // a field that is absent gives -1, which goes into the counters as it stands.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0) return std::strtol(line.c_str() + n, nullptr, 10);
  }
  return -1;
}
long vm_rss_kb(pid_t pid) { return vm_kb(pid, "VmRSS:"); }

// The SET and the GETs both start from this record, so each GET asks for the label that was
// stored.
cert_en_trustpoint_conf_t bench_trustpoint() {
  cert_en_trustpoint_conf_t tp{};
  std::snprintf(tp.label, sizeof tp.label, "%s", "bench-tp");
  tp.tp_params[0] = 1;
  return tp;
}

void start_daemon() {
  // A writable array, because mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/vz-cmi-bench.XXXXXX";
  g_dir = mkdtemp(tmpl);
  const std::string sock = g_dir + "/vzd.sock";
  const std::string vzd = own_dir() + "/vzd";
  const std::string log = g_dir + "/vzd.log";
  // Must come before the first cmi_ call, so that the calls of this process reach the private
  // daemon.
  plat_set_socket_path(sock.c_str());
  g_daemon = fork();
  if (g_daemon == 0) {
    // Survives the exec: if the benchmark dies before stop_daemon, the kernel kills the daemon
    // with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    setenv("VZ_PLATFORM_DATA_DIR", g_dir.c_str(), 1);
    execl(vzd.c_str(), "vzd", "--socket", sock.c_str(), "--log", log.c_str(), nullptr);
    // Reached only when execl fails. _exit keeps the forked child from running the parent's exit
    // handlers or flushing its copied stdio buffers.
    _exit(127);
  }
  // Waits at most 500 x 10 ms = 5 s for the socket file. Its presence does not prove that the
  // daemon answers, and a timeout is not reported here; the SET below settles both cases.
  for (int i = 0; i < 500 && access(sock.c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  cert_en_trustpoint_conf_t tp = bench_trustpoint();
  // Serves twice: it proves the daemon answers, and it stores the trustpoint that
  // BM_DaemonTrustpointGet reads.
  if (cmi_cert_en_trustpoint_config(0, CERT_EN_SET_REQ, &tp, 0, 0, 0) != 0) {
    std::fprintf(stderr, "cmi_bench: the daemon at %s does not answer\n", vzd.c_str());
    std::exit(1);
  }
}

void stop_daemon() {
  kill(g_daemon, SIGTERM);
  // The daemon is reaped before its directory is removed, so it cannot write there during the
  // removal.
  waitpid(g_daemon, nullptr, 0);
  std::string cmd = "rm -rf '" + g_dir + "'";
  if (std::system(cmd.c_str()) != 0)
    std::fprintf(stderr, "cmi_bench: cannot remove %s\n", g_dir.c_str());
}

void BM_DaemonTrustpointGet(benchmark::State &state) {
  for (auto _ : state) {
    // Rebuilt for each GET because the call writes its reply into the record; this small cost is
    // part of the measured time.
    cert_en_trustpoint_conf_t tp = bench_trustpoint();
    if (const int32_t rc = cmi_cert_en_trustpoint_config(0, CERT_EN_GET_REQ, &tp, 0, 0, 0);
        rc != 0) {
      std::fprintf(stderr, "cmi_bench: GET through the daemon: 0x%x (errno %d)\n",
                   static_cast<unsigned>(rc), errno);
      state.SkipWithError("GET through the daemon failed");
      break;
    }
    benchmark::DoNotOptimize(tp);
  }
}
BENCHMARK(BM_DaemonTrustpointGet);

// Echoes a reply of the daemon's size to each request, as many as a
// connection brings.
void echo_server(int listen_fd, std::atomic<bool> *stop) {
  std::vector<uint8_t> req(VZ_MSG_REQ_HDR_SIZE + sizeof(cert_en_trustpoint_conf_t));
  std::vector<uint8_t> reply(VZ_MSG_REPLY_HDR_SIZE + sizeof(cert_en_trustpoint_conf_t));
  // The flag is read only between connections. A thread blocked in accept is woken by the shutdown
  // of the listening socket, after which accept fails and the loop ends.
  while (!stop->load()) {
    const int c = accept(listen_fd, nullptr, nullptr);
    if (c < 0) break;
    // MSG_WAITALL gathers a whole request even if it arrives in pieces; a short count, such as 0
    // when the client closes, ends this connection.
    while (recv(c, req.data(), req.size(), MSG_WAITALL) == static_cast<ssize_t>(req.size())) {
      std::memcpy(reply.data() + VZ_MSG_REPLY_HDR_SIZE, req.data() + VZ_MSG_REQ_HDR_SIZE,
                  sizeof(cert_en_trustpoint_conf_t));
      // With MSG_NOSIGNAL a client that has gone away causes an error return, not a SIGPIPE that
      // would end the whole benchmark.
      send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    close(c);
  }
}

// The caller owns the returned descriptor; -1 means there is nothing to close.
int connect_echo(const sockaddr_un &addr) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0) return fd;
  close(fd);
  return -1;
}

void BM_RawSocketPingPong(benchmark::State &state) {
  const std::string path = g_dir + "/echo.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  const int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The library may call this function several times, and a socket file outlasts its descriptor;
  // bind would fail on the one left by the previous call.
  unlink(path.c_str());
  if (bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(lfd, 16) != 0) {
    state.SkipWithError("cannot listen");
    return;
  }
  std::atomic<bool> stop{false};
  // The thread holds a pointer to the local stop flag, so from here on failures must break out to
  // the join below and not return.
  std::thread server(echo_server, lfd, &stop);
  std::vector<uint8_t> req(VZ_MSG_REQ_HDR_SIZE + sizeof(cert_en_trustpoint_conf_t));
  std::vector<uint8_t> reply(VZ_MSG_REPLY_HDR_SIZE + sizeof(cert_en_trustpoint_conf_t));
  cert_en_trustpoint_conf_t tp = bench_trustpoint();
  // Done before the copy into the request, so the bytes sent are in network order.
  cert_en_conf_cmi_byteorder_convert(CERT_EN_CMI_TRUSTPOINT_CONFIG, &tp);
  vz_wire_put32(req.data(), VZ_MSG_REQ_VERSION, VZ_MSG_VERSION);
  vz_wire_put32(req.data(), VZ_MSG_REQ_OPCODE, CERT_EN_MSG_TRUSTPOINT_CONFIG);
  vz_wire_put32(req.data(), VZ_MSG_REQ_OP, CERT_EN_GET_REQ);
  vz_wire_put32(req.data(), VZ_MSG_REQ_LENGTH, sizeof tp);
  std::memcpy(req.data() + VZ_MSG_REQ_HDR_SIZE, &tp, sizeof tp);
  // Argument 1: one kept connection, as the message service keeps it;
  // 0: a connection per round trip.
  const bool kept = state.range(0) == 1;
  // The kept connection is made outside the loop and its cost is not timed; otherwise every
  // iteration pays for connect and close too.
  int fd = kept ? connect_echo(addr) : -1;
  for (auto _ : state) {
    if (!kept) fd = connect_echo(addr);
    if (fd < 0 ||
        send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()) ||
        recv(fd, reply.data(), reply.size(), MSG_WAITALL) != static_cast<ssize_t>(reply.size())) {
      state.SkipWithError("ping-pong failed");
      break;
    }
    if (!kept) {
      close(fd);
      // Marks the descriptor as closed, so the close after the loop acts only on a kept connection
      // or one left open by a failed round trip.
      fd = -1;
    }
  }
  // Must precede the join: on an open connection the server would stay blocked in recv.
  if (fd >= 0) close(fd);
  stop = true;
  // Closing the descriptor would not reliably wake a thread blocked in accept; shutdown does. The
  // close waits until after the join, so the number cannot be reused while the server still uses
  // it.
  shutdown(lfd, SHUT_RDWR);
  server.join();
  close(lfd);
}
BENCHMARK(BM_RawSocketPingPong)->Arg(0)->Arg(1);

void BM_InProcessTrustpointGet(benchmark::State &state) {
  const std::string uri = g_dir + "/local.db";
  cert_en_trustpoint_conf_t tp = bench_trustpoint();
  // Stores the record once, untimed, so that the loop measures only GETs that find it.
  if (cert_en_trustpoint_config(uri.c_str(), CERT_EN_SET_REQ, &tp) != 0) {
    state.SkipWithError("local SET failed");
    return;
  }
  for (auto _ : state) {
    cert_en_trustpoint_conf_t get = bench_trustpoint();
    if (cert_en_trustpoint_config(uri.c_str(), CERT_EN_GET_REQ, &get) != 0) {
      state.SkipWithError("local GET failed");
      break;
    }
    benchmark::DoNotOptimize(get);
  }
}
BENCHMARK(BM_InProcessTrustpointGet);

constexpr int kClients = 8;
constexpr int kNamesPerClient = 8;  // 64 maps: within the walk's snapshot

// What one client last stored under each of its names.
struct ClientLog {
  // Each client thread writes only its own log, and the logs are read after the join, so no lock
  // is needed. An empty subject means no SET of that name has succeeded.
  long sets_ok = 0;
  long sets_failed = 0;
  std::vector<std::string> last_subject = std::vector<std::string>(kNamesPerClient);
};

void client_loop(int id, std::chrono::steady_clock::time_point until, ClientLog *log) {
  for (long n = 0; std::chrono::steady_clock::now() < until; ++n) {
    // Client 3 at n = 10 uses slot 2 and stores "CN=3-10" under "bench-3-2". The id keeps clients
    // off each other's names, and the growing n makes each subject new, so a stale value shows in
    // the read-back.
    const int slot = static_cast<int>(n % kNamesPerClient);
    cert_en_filter_map_conf_t m{};
    std::snprintf(m.map_name, sizeof m.map_name, "bench-%d-%d", id, slot);
    std::snprintf(m.subject_name, sizeof m.subject_name, "CN=%d-%ld", id, n);
    if (cmi_cert_en_filter_map_config(0, CERT_EN_SET_REQ, &m, 0, 0, 0) == 0) {
      ++log->sets_ok;
      log->last_subject[static_cast<size_t>(slot)] = m.subject_name;
    } else {
      ++log->sets_failed;
    }
  }
}

void BM_EightClientsSetFor10s(benchmark::State &state) {
  for (auto _ : state) {
    // Sized in full before the threads start, since each one keeps a pointer to its element.
    std::vector<ClientLog> logs(kClients);
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::seconds(10);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) clients.emplace_back(client_loop, i, until, &logs[i]);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long rss_warm = vm_rss_kb(g_daemon);
    for (auto &t : clients) t.join();
    // Measured after the joins, because a SET begun just before the deadline finishes after it.
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long rss_end = vm_rss_kb(g_daemon);
    // unreadable counts names, not SETs: only the last stored subject of each name can be checked,
    // at most 8 x 8 = 64.
    long ok = 0, failed = 0, unreadable = 0;
    for (int i = 0; i < kClients; ++i) {
      ok += logs[i].sets_ok;
      failed += logs[i].sets_failed;
      for (int s = 0; s < kNamesPerClient; ++s) {
        const std::string &want = logs[i].last_subject[static_cast<size_t>(s)];
        if (want.empty()) continue;
        cert_en_filter_map_conf_t m{};
        std::snprintf(m.map_name, sizeof m.map_name, "bench-%d-%d", i, s);
        if (cmi_cert_en_filter_map_config(0, CERT_EN_GET_REQ, &m, 0, 0, 0) != 0 ||
            want != m.subject_name) {
          ++unreadable;
        }
      }
    }
    state.counters["sets_per_s"] = static_cast<double>(ok) / secs;
    state.counters["sets_ok"] = static_cast<double>(ok);
    state.counters["sets_failed"] = static_cast<double>(failed);
    state.counters["unreadable"] = static_cast<double>(unreadable);
    state.counters["rss_kb_warm"] = static_cast<double>(rss_warm);
    state.counters["rss_kb_end"] = static_cast<double>(rss_end);
  }
}
// One iteration already lasts 10 s. Real time is used because this thread mostly sleeps or waits
// in join.
BENCHMARK(BM_EightClientsSetFor10s)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

constexpr int kManyMaps = 10000;

void BM_DaemonMemoryAfter10kSetsAndWalk(benchmark::State &state) {
  for (auto _ : state) {
    const long rss_before = vm_rss_kb(g_daemon);
    for (int i = 0; i < kManyMaps; ++i) {
      cert_en_filter_map_conf_t m{};
      std::snprintf(m.map_name, sizeof m.map_name, "many-%05d", i);
      std::snprintf(m.subject_name, sizeof m.subject_name, "CN=host-%05d", i);
      if (cmi_cert_en_filter_map_config(0, CERT_EN_SET_REQ, &m, 0, 0, 0) != 0) {
        state.SkipWithError("SET through the daemon failed");
        return;
      }
    }
    const long rss_sets = vm_rss_kb(g_daemon);
    // The empty name starts the walk, and each reply left in m is the key for the next step. Any
    // nonzero status ends it, an error as well as the end; walk_steps tells how far it got, and
    // also counts maps left by the eight-client benchmark.
    cert_en_filter_map_conf_t m{};
    long steps = 0;
    const auto start = std::chrono::steady_clock::now();
    while (cmi_cert_en_filter_map_config(0, CERT_EN_SNMP_GETNEXT_REQ, &m, 0, 0, 0) == 0) ++steps;
    const double walk_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["rss_kb_before"] = static_cast<double>(rss_before);
    state.counters["rss_kb_after_sets"] = static_cast<double>(rss_sets);
    state.counters["rss_kb_after_walk"] = static_cast<double>(vm_rss_kb(g_daemon));
    // The peak covers the daemon's whole life, including the benchmarks that ran before this one.
    state.counters["hwm_kb"] = static_cast<double>(vm_kb(g_daemon, "VmHWM:"));
    state.counters["walk_steps"] = static_cast<double>(steps);
    state.counters["walk_s"] = walk_s;
  }
}
BENCHMARK(BM_DaemonMemoryAfter10kSetsAndWalk)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  // Every daemon benchmark relies on this having run, and the others use its directory;
  // stop_daemon therefore comes only after the last of them.
  start_daemon();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stop_daemon();
  return 0;
}
