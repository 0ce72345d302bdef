// key_file_bench.cc: the cost of the key-file step that ends a key-pair SET,
// with no set-aside key file (an existence test) and with one (a move and a
// copy through the command runner).
//
// The step works on the fixed store roots under /mnt/pss and /oxal, so the
// benchmark first enters a private mount namespace whose root mirrors the
// machine's except that /oxal and /mnt/pss are fresh directories of a
// tmpfs; nothing on the real machine is touched. Needs root (or
// unprivileged user namespaces).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tables/key_file.h"
#include "vzplat/settings.h"

namespace {

[[noreturn]] void die(const char *what) {
  std::fprintf(stderr, "key_file_bench: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

void write_text(const char *path, const char *text) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) die(path);
  const size_t n = std::strlen(text);
  if (write(fd, text, n) != static_cast<ssize_t>(n)) die(path);
  close(fd);
}

void enter_namespace() {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (uid == 0) {
    if (unshare(CLONE_NEWNS) != 0) die("unshare");
  } else {
    if (unshare(CLONE_NEWNS | CLONE_NEWUSER) != 0) die("unshare");
    write_text("/proc/self/setgroups", "deny");
    write_text("/proc/self/uid_map", ("0 " + std::to_string(uid) + " 1").c_str());
    write_text("/proc/self/gid_map", ("0 " + std::to_string(gid) + " 1").c_str());
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("make private");
}

// Binds every entry of from into to, skipping the names in skip.
void mirror(const std::string &from, const std::string &to, const char *skip) {
  DIR *d = opendir(from.c_str());
  if (d == nullptr) die("opendir");
  while (dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || name == skip) continue;
    const std::string src = (from == "/" ? "/" : from + "/") + name;
    const std::string dst = to + "/" + name;
    struct stat st;
    if (lstat(src.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t n = readlink(src.c_str(), target, sizeof target - 1);
      if (n < 0) continue;
      target[n] = '\0';
      if (symlink(target, dst.c_str()) != 0) die("symlink");
    } else if (S_ISDIR(st.st_mode)) {
      if (mkdir(dst.c_str(), 0755) != 0) die("mkdir");
      if (mount(src.c_str(), dst.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) die("bind");
    }
  }
  closedir(d);
}

void enter_store_root() {
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) die("getcwd");
  char root[] = "/tmp/vz-bench-root.XXXXXX";
  if (mkdtemp(root) == nullptr) die("mkdtemp");
  if (mount("vz-bench-root", root, "tmpfs", 0, "mode=0755") != 0) die("tmpfs");
  const std::string r = root;
  mirror("/", r, "mnt");
  for (const char *dir :
       {"/mnt", "/mnt/pss", "/mnt/pss/cert-store", "/oxal", "/oxal/etc", "/oxal/etc/certstore"}) {
    if (mkdir((r + dir).c_str(), 0755) != 0 && errno != EEXIST) die("mkdir");
  }
  if (chroot(root) != 0) die("chroot");
  if (chdir(cwd) != 0 && chdir("/") != 0) die("chdir");
}

constexpr const char kSetAside[] = "/mnt/pss/cert-store/k1.key.del";

void BM_KeyFileStepAbsent(benchmark::State &state) {
  unlink(kSetAside);
  for (auto _ : state) vz::restore_key_file("k1");
}
BENCHMARK(BM_KeyFileStepAbsent);

void BM_KeyFileStepPresent(benchmark::State &state) {
  for (auto _ : state) {
    state.PauseTiming();
    write_text(kSetAside, "key");
    state.ResumeTiming();
    vz::restore_key_file("k1");
  }
  if (access(kSetAside, F_OK) == 0) state.SkipWithError("the set-aside file was not moved");
}
BENCHMARK(BM_KeyFileStepPresent)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  enter_namespace();
  enter_store_root();
  plat_reset();
  // The history keeps recording as in the daemon; it is a bounded ring.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
