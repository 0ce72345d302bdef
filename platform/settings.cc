// settings.cc: the stand-in platform's settings, fault injection and reset.
//
// Settings start from the VZ_PLATFORM_* environment variables, read once at
// first use; the setters override them and plat_reset returns to the
// built-in defaults without looking at the environment again. Strict
// storage (VZ_PLATFORM_STRICT) is read once and kept for the process's life:
// plat_reset leaves it, since handles of both modes must never meet. The
// etcd sign-in's password is never a setting itself: it is read from its
// file (a regular file that neither group nor others may read) each time
// the backend's client is made from the settings, and the read buffer is
// wiped. The fault injector counts every call of each storage function and
// fails the armed one; it is guarded by a lock.
#include "vzplat/settings.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "cluster_module.h"
#include "platform_internal.h"
#include "vzplat/faults.h"
#include "vzplat/pss2.h"

namespace vzplat {
namespace {

constexpr size_t kPathMax = 4095;
constexpr const char *kDefaultDataDir = ".";
constexpr const char *kDefaultSocket = "/run/vererarevoziz/vzd.sock";
constexpr uint32_t kDefaultVdc = 1;
// The longest password file taken: a password, not a document.
constexpr size_t kPasswordMax = 1024;

// Which levels are on: a default for every level and per-level exceptions.
struct LevelSet {
  bool all = false;
  std::vector<std::pair<uint32_t, bool>> except;

  bool on(uint32_t level) const {
    for (const auto &e : except) {
      if (e.first == level) return e.second;
    }
    return all;
  }
  void set(uint32_t level, bool value) {
    if (level == 0) {
      all = value;
      except.clear();
      return;
    }
    for (auto &e : except) {
      if (e.first == level) {
        e.second = value;
        return;
      }
    }
    except.emplace_back(level, value);
  }
};

struct Settings {
  std::string data_dir = kDefaultDataDir;
  std::string socket = kDefaultSocket;
  uint32_t vdc = kDefaultVdc;
  uint32_t daemon_uid = PLAT_NO_UID;
  uint32_t msg_call_limit_ms = 0;  // none
  LevelSet hist{true, {}};
  LevelSet print{false, {}};
  std::string store = "lmdb";
  std::string etcd_endpoints, etcd_ca, etcd_cert, etcd_key;
  std::string etcd_user, etcd_password_file;
};

// Changes whenever the etcd settings may have: the backend's client is
// made afresh from them at its next use.
std::atomic<uint64_t> g_etcd_generation{1};

#ifdef VZ_ETCD
constexpr bool kHaveEtcd = true;
#else
constexpr bool kHaveEtcd = false;
#endif

Settings &settings() {
  static Settings *s = new Settings();  // never destroyed: used until exit
  return *s;
}

// One level number of a list: decimal digits only, 1 to UINT32_MAX. On
// success *end is just past it.
bool parse_level(const char *p, const char **end, uint32_t *level) {
  if (*p < '0' || *p > '9') return false;
  errno = 0;
  char *stop = nullptr;
  const unsigned long long v = std::strtoull(p, &stop, 10);
  if (errno != 0 || v == 0 || v > UINT32_MAX) return false;
  *end = stop;
  *level = static_cast<uint32_t>(v);
  return true;
}

// "all", "none" or a comma list of level numbers such as "102,103" (every
// level in it on, all others off). Returns false, leaving *out alone, for
// anything else.
bool parse_levels(const char *text, LevelSet *out) {
  if (text == nullptr) return false;
  if (std::strcmp(text, "all") == 0 || std::strcmp(text, "none") == 0) {
    *out = LevelSet{std::strcmp(text, "all") == 0, {}};
    return true;
  }
  LevelSet parsed{false, {}};
  const char *p = text;
  for (;;) {
    uint32_t level = 0;
    if (!parse_level(p, &p, &level)) return false;
    parsed.set(level, true);
    if (*p == '\0') break;
    if (*p++ != ',') return false;
  }
  *out = parsed;
  return true;
}

// Committed writes since the last clear, and the one that ends the process.
std::atomic<unsigned> g_writes{0};
std::atomic<unsigned> g_crash_at{0};  // 0: nothing armed
std::atomic<unsigned> g_crash_in{0};  // the commit to end the process inside; 0: none

bool parse_count(const char *text, unsigned *out) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char *end = nullptr;
  const unsigned long n = std::strtoul(text, &end, 10);
  if (*end != '\0' || n > UINT32_MAX) return false;
  *out = static_cast<unsigned>(n);
  return true;
}

std::once_flag g_env_once;
std::atomic<bool> g_env_read{false};
std::atomic<bool> g_strict{false};  // set once, by read_environment

void read_environment() {
  Settings &s = settings();
  if (const char *d = std::getenv("VZ_PLATFORM_DATA_DIR"); d != nullptr && *d != '\0') {
    if (strnlen(d, kPathMax + 1) <= kPathMax) s.data_dir = d;
  }
  if (const char *v = std::getenv("VZ_PLATFORM_VDC"); v != nullptr && *v != '\0') {
    char *end = nullptr;
    const unsigned long n = std::strtoul(v, &end, 10);
    if (*end == '\0' && n <= UINT32_MAX) s.vdc = static_cast<uint32_t>(n);
  }
  parse_levels(std::getenv("VZ_PLATFORM_HIST"), &s.hist);
  parse_levels(std::getenv("VZ_PLATFORM_DEBUG"), &s.print);
  if (const char *p = std::getenv("VZ_PLATFORM_SOCKET"); p != nullptr && *p != '\0') {
    if (strnlen(p, kPathMax + 1) <= kPathMax) s.socket = p;
  }
  if (unsigned uid = 0;
      parse_count(std::getenv("VZ_PLATFORM_DAEMON_UID"), &uid) && uid != PLAT_NO_UID) {
    s.daemon_uid = uid;
  }
  unsigned crash_at = 0;
  if (parse_count(std::getenv("VZ_PLATFORM_CRASH_AFTER_WRITE"), &crash_at)) {
    g_crash_at.store(crash_at);
  }
  if (parse_count(std::getenv("VZ_PLATFORM_CRASH_IN_COMMIT"), &crash_at)) {
    g_crash_in.store(crash_at);
  }
  const std::pair<const char *, std::string *> strings[] = {
      {"VZ_PLATFORM_STORE", &s.store},
      {"VZ_PLATFORM_ETCD_ENDPOINTS", &s.etcd_endpoints},
      {"VZ_PLATFORM_ETCD_CA", &s.etcd_ca},
      {"VZ_PLATFORM_ETCD_CERT", &s.etcd_cert},
      {"VZ_PLATFORM_ETCD_KEY", &s.etcd_key},
      {"VZ_PLATFORM_ETCD_USER", &s.etcd_user},
      {"VZ_PLATFORM_ETCD_PASSWORD_FILE", &s.etcd_password_file},
  };
  for (const auto &[name, slot] : strings) {
    const char *v = std::getenv(name);
    if (v != nullptr && *v != '\0' && strnlen(v, kPathMax + 1) <= kPathMax) *slot = v;
  }
  const char *strict = std::getenv("VZ_PLATFORM_STRICT");
  g_strict.store(strict != nullptr && std::strcmp(strict, "1") == 0);
}

// The flag spares every later call the cost of std::call_once.
Settings &current() {
  if (!g_env_read.load(std::memory_order_acquire)) {
    std::call_once(g_env_once, read_environment);
    g_env_read.store(true, std::memory_order_release);
  }
  return settings();
}

// Lock-free, because every storage call counts itself here. Arming
// and clearing take the lock so that they do not interleave.
struct Fault {
  std::atomic<unsigned> calls{0};
  std::atomic<unsigned> fail_at{0};  // 0: nothing armed
  std::atomic<uint32_t> status{0};
};

constexpr const char *kFnNames[] = {"pss2_open",          "pss2_close",  "pss2_store",
                                    "pss2_fetch",         "pss2_delete", "pss2_move2key",
                                    "pss2_move2location", "pss2_getkey", "pss2_getvalue"};
static_assert(sizeof kFnNames / sizeof kFnNames[0] == static_cast<size_t>(Fn::kCount));

std::mutex g_fault_mu;
Fault g_faults[static_cast<size_t>(Fn::kCount)];

int fn_index(const char *name) {
  if (name == nullptr) return -1;
  for (size_t i = 0; i < static_cast<size_t>(Fn::kCount); ++i) {
    if (std::strcmp(name, kFnNames[i]) == 0) return static_cast<int>(i);
  }
  return -1;
}

// Why the file open on fd cannot hold the sign-in's password ("" when
// it can).
std::string password_file_refusal(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return std::error_code(errno, std::generic_category()).message();
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    return std::string("group or others may read it (mode ") + mode +
           "): make it 0600, readable by the daemon's user only";
  }
  // Whoever may write the file chooses the password this process signs in
  // with, and so the cluster user it acts as.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::string("group or others may write it (mode ") + mode +
           "): make it 0600, writable by the daemon's user only";
  }
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    return "it belongs to user " + std::to_string(st.st_uid) + ", not to this process's user (" +
           std::to_string(geteuid()) + ") or root: chown it to the daemon's user";
  }
  if (st.st_size > static_cast<off_t>(kPasswordMax)) {
    return "larger than " + std::to_string(kPasswordMax) + " bytes";
  }
  return "";
}

// Reads the password from fd, less one trailing newline: "" or why not.
std::string read_password(int fd, std::string *password) {
  char buf[kPasswordMax + 1];
  size_t n = 0;
  std::string why;
  while (n < sizeof buf) {
    const ssize_t got = read(fd, buf + n, sizeof buf - n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) why = std::error_code(errno, std::generic_category()).message();
    if (got <= 0) break;
    n += static_cast<size_t>(got);
  }
  // The file may have grown since it was looked at.
  if (why.empty() && n > kPasswordMax)
    why = "larger than " + std::to_string(kPasswordMax) + " bytes";
  if (why.empty() && n > 0 && buf[n - 1] == '\n') --n;
  if (why.empty() && n == 0) why = "empty";
  if (why.empty()) password->assign(buf, n);
  explicit_bzero(buf, sizeof buf);
  return why;
}

// The sign-in's password from VZ_PLATFORM_ETCD_PASSWORD_FILE, less one
// trailing newline; returns "" or the sentence saying why the sign-in
// settings are refused. Neither set: no sign-in, nothing to refuse.
std::string etcd_password(const Settings &s, std::string *password) {
  password->clear();
  if (s.etcd_user.empty() && s.etcd_password_file.empty()) return "";
  if (s.etcd_password_file.empty()) {
    return "VZ_PLATFORM_ETCD_USER is set without VZ_PLATFORM_ETCD_PASSWORD_FILE: the etcd "
           "sign-in needs both";
  }
  if (s.etcd_user.empty()) {
    return "VZ_PLATFORM_ETCD_PASSWORD_FILE is set without VZ_PLATFORM_ETCD_USER: the etcd "
           "sign-in needs both";
  }
  const std::string what = "VZ_PLATFORM_ETCD_PASSWORD_FILE " + s.etcd_password_file + ": ";
  // O_NONBLOCK: a FIFO in its place must not hold the caller.
  const int fd =
      open(s.etcd_password_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ELOOP) return what + "a symbolic link, refused: name the file itself";
    return what + std::error_code(errno, std::generic_category()).message();
  }
  std::string why = password_file_refusal(fd);
  if (why.empty()) why = read_password(fd, password);
  close(fd);
  return why.empty() ? "" : what + why;
}

int set_path(std::string *slot, const char *path) {
  if (path == nullptr || strnlen(path, kPathMax + 1) > kPathMax) return -1;
  current();  // the environment must not override this later
  *slot = path;
  return 0;
}

}  // namespace

#if VZ_FAULT_INJECTION
bool fault_hit(Fn fn, uint32_t *status) {
  Fault &f = g_faults[static_cast<size_t>(fn)];
  unsigned n = f.calls.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (f.fail_at.load(std::memory_order_acquire) != n) return false;
  if (!f.fail_at.compare_exchange_strong(n, 0, std::memory_order_acq_rel)) return false;
  *status = f.status.load(std::memory_order_acquire);
  return true;
}
#endif

void durable_write_done() {
  current();  // the environment may arm the crash point
  const unsigned n = g_writes.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (g_crash_at.load(std::memory_order_acquire) == n) kill(getpid(), SIGKILL);
}

void commit_about_to_end() {
  current();  // the environment may arm the crash point
  const unsigned n = g_writes.load(std::memory_order_acquire) + 1;
  if (g_crash_in.load(std::memory_order_acquire) == n) kill(getpid(), SIGKILL);
}

std::string data_dir() { return current().data_dir; }
uint32_t vdc() { return current().vdc; }
bool hist_level_on(uint32_t level) { return current().hist.on(level); }
bool print_level_on(uint32_t level) { return current().print.on(level); }
bool strict_storage() {
  current();
  return g_strict.load(std::memory_order_relaxed);
}

StoreKind store_kind() {
  const std::string &name = current().store;
  if (name == "lmdb") return StoreKind::kLmdb;
  if (name == "etcd" && kHaveEtcd) return StoreKind::kEtcd;
  return StoreKind::kRefused;
}

EtcdSettings etcd_settings() {
  const Settings &s = current();
  EtcdSettings e{s.etcd_endpoints, s.etcd_ca, s.etcd_cert, s.etcd_key,
                 s.etcd_user,      "",        "",          g_etcd_generation.load()};
  e.refusal = etcd_password(s, &e.password);
  return e;
}

uint64_t etcd_settings_generation() {
  current();
  return g_etcd_generation.load();
}

}  // namespace vzplat

using vzplat::current;
using vzplat::Settings;

extern "C" {

int plat_set_data_dir(const char *path) { return vzplat::set_path(&current().data_dir, path); }
const char *plat_data_dir(void) { return current().data_dir.c_str(); }
void plat_set_vdc(uint32_t vdc) { current().vdc = vdc; }
void plat_set_hist_level(uint32_t level, int on) { current().hist.set(level, on != 0); }
void plat_set_print_level(uint32_t level, int on) { current().print.set(level, on != 0); }
int plat_set_hist_levels(const char *text) {
  return vzplat::parse_levels(text, &current().hist) ? 0 : -1;
}
int plat_set_print_levels(const char *text) {
  return vzplat::parse_levels(text, &current().print) ? 0 : -1;
}
int plat_set_socket_path(const char *path) { return vzplat::set_path(&current().socket, path); }
const char *plat_socket_path(void) { return current().socket.c_str(); }
void plat_set_daemon_uid(uint32_t uid) { current().daemon_uid = uid; }
uint32_t plat_daemon_uid(void) { return current().daemon_uid; }
void plat_set_msg_call_limit_ms(uint32_t ms) { current().msg_call_limit_ms = ms; }
uint32_t plat_msg_call_limit_ms(void) { return current().msg_call_limit_ms; }
int plat_strict(void) { return vzplat::strict_storage() ? 1 : 0; }

int plat_set_store(const char *name) {
  if (name == nullptr) return -1;
  if (std::strcmp(name, "lmdb") != 0 && (std::strcmp(name, "etcd") != 0 || !vzplat::kHaveEtcd)) {
    return -1;
  }
  current().store = name;
  return 0;
}

const char *plat_store(void) { return current().store.c_str(); }

const char *plat_store_refusal(void) {
  static thread_local std::string text;
  const vzplat::StoreKind kind = vzplat::store_kind();
  if (kind == vzplat::StoreKind::kLmdb) return "";
  const std::string &name = current().store;
  if (kind == vzplat::StoreKind::kEtcd) {
    std::string why;
    if (vzplat::cluster_module(&why) != nullptr) return "";
    text = "VZ_PLATFORM_STORE=etcd: " + why;
    return text.c_str();
  }
  text = name == "etcd" ? "VZ_PLATFORM_STORE=etcd: this build has no etcd backend (it builds "
                          "natively with gRPC)"
                        : "VZ_PLATFORM_STORE=" + name.substr(0, 64) +
                              ": no such storage backend (lmdb or etcd)";
  return text.c_str();
}

namespace {

// Sets each etcd setting given (null: left as it is), all or none: -1 when
// one is too long. The backend's client is made anew at its next use.
int set_etcd_values(std::initializer_list<std::pair<const char *, std::string *>> values) {
  for (const auto &[v, slot] : values) {
    if (v != nullptr && strnlen(v, vzplat::kPathMax + 1) > vzplat::kPathMax) return -1;
  }
  for (const auto &[v, slot] : values) {
    if (v != nullptr) *slot = v;
  }
  ++vzplat::g_etcd_generation;
  return 0;
}

}  // namespace

int plat_set_etcd(const char *endpoints, const char *ca, const char *cert, const char *key) {
  Settings &s = current();
  return set_etcd_values(
      {{endpoints, &s.etcd_endpoints}, {ca, &s.etcd_ca}, {cert, &s.etcd_cert}, {key, &s.etcd_key}});
}

int plat_set_etcd_login(const char *user, const char *password_file) {
  Settings &s = current();
  return set_etcd_values({{user, &s.etcd_user}, {password_file, &s.etcd_password_file}});
}

int plat_fault_inject(const char *fn, unsigned nth, uint32_t status) {
  const int i = vzplat::fn_index(fn);
  if (i < 0 || !VZ_FAULT_INJECTION) return -1;  // without the hook nothing would fail
  std::lock_guard<std::mutex> lock(vzplat::g_fault_mu);
  vzplat::Fault &f = vzplat::g_faults[i];
  f.fail_at.store(0);
  f.status.store(status);
  f.fail_at.store(nth == 0 ? 0 : f.calls.load() + nth);
  return 0;
}

void plat_crash_after_write(unsigned nth) {
  std::lock_guard<std::mutex> lock(vzplat::g_fault_mu);
  vzplat::current();  // the environment must not override this later
  vzplat::g_crash_at.store(nth == 0 ? 0 : vzplat::g_writes.load() + nth);
}

void plat_crash_in_commit(unsigned nth) {
  std::lock_guard<std::mutex> lock(vzplat::g_fault_mu);
  vzplat::current();  // the environment must not override this later
  vzplat::g_crash_in.store(nth == 0 ? 0 : vzplat::g_writes.load() + nth);
}

unsigned plat_write_count(void) { return vzplat::g_writes.load(); }

void plat_fault_clear(void) {
  std::lock_guard<std::mutex> lock(vzplat::g_fault_mu);
  vzplat::g_crash_at.store(0);
  vzplat::g_crash_in.store(0);
  vzplat::g_writes.store(0);
  for (auto &f : vzplat::g_faults) {
    f.fail_at.store(0);
    f.calls.store(0);
    f.status.store(0);
  }
}

unsigned plat_call_count(const char *fn) {
  const int i = vzplat::fn_index(fn);
  if (i < 0) return 0;
  return vzplat::g_faults[i].calls.load();
}

void plat_reset(void) {
  current() = vzplat::Settings{};
  ++vzplat::g_etcd_generation;
  plat_fault_clear();
  vzplat::hist_clear_all();
  vzplat::drop_idle_environments();
}

}  // extern "C"
