// store_root.cc: the private store root of tests and benchmarks.
#include "support/store_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace vz::test {

namespace {

[[noreturn]] void die(const char *what) {
  std::fprintf(stderr, "store namespace: %s: %s\n", what, std::strerror(errno));
  std::fflush(stderr);
  _exit(3);
}

void write_proc(const char *path, const std::string &text) {
  int fd = open(path, O_WRONLY);
  if (fd < 0) die(path);
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) die(path);
  close(fd);
}

bool same_dir(const char *a, const char *b) {
  struct stat sa, sb;
  if (stat(a, &sa) != 0 || stat(b, &sb) != 0) die("stat");
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Makes every mount of the new namespace private, so that nothing mounted
// here reaches the namespace it was copied from. The kernel does that only
// for a mount's own root: where "/" is a folder of a larger mount (a plain
// chroot, as package builders use), asking it for "/" gives EINVAL. A bind
// mount of "/" onto itself does not help there: lookups still start below
// it, in the mount that holds the chroot, so new mounts would still reach
// the outer namespace. So the process, root in its own namespace, leaves
// the chroot for the namespace's real root (a chroot into a folder below
// the current directory leaves that directory outside the root, and ".."
// climbs from there), makes the whole tree private from there, and returns
// to the chroot and to its current directory.
void make_mounts_private(const char *below) {
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) return;
  if (errno != EINVAL) die("make private");
  const int chroot_fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int cwd_fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (chroot_fd < 0 || cwd_fd < 0) die("open the chroot");
  if (chdir("/") != 0 || chroot(below) != 0) die("chroot below the chroot");
  for (int up = 0; up < 4096 && !same_dir(".", ".."); ++up) {
    if (chdir("..") != 0) die("climb to the namespace root");
  }
  if (chroot(".") != 0) die("chroot to the namespace root");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    die("make private from the namespace root");
  }
  if (fchdir(chroot_fd) != 0 || chroot(".") != 0) die("return to the chroot");
  if (fchdir(cwd_fd) != 0) die("return to the current directory");
  close(chroot_fd);
  close(cwd_fd);
}

void enter_namespace(const char *root) {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (uid == 0) {
    if (unshare(CLONE_NEWNS) != 0) die("unshare");
  } else {
    if (unshare(CLONE_NEWNS | CLONE_NEWUSER) != 0) die("unshare");
    write_proc("/proc/self/setgroups", "deny");
    write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
  make_mounts_private(root);
}

// Mirrors directory from (an entry of the real tree) into to: symlinks are
// copied, directories bound, files bound onto empty files.
void mirror_entry(const std::string &from, const std::string &to) {
  struct stat st;
  if (lstat(from.c_str(), &st) != 0) return;
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    ssize_t n = readlink(from.c_str(), target, sizeof target - 1);
    if (n < 0) return;
    target[n] = '\0';
    if (symlink(target, to.c_str()) != 0) die("symlink");
  } else if (S_ISDIR(st.st_mode)) {
    if (mkdir(to.c_str(), 0755) != 0) die("mkdir");
    if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) die("bind");
  } else {
    int fd = open(to.c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd < 0) die("create");
    close(fd);
    if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) die("bind file");
  }
}

void mirror_dir_except(const std::string &from, const std::string &to, const char *skip) {
  DIR *d = opendir(from.c_str());
  if (d == nullptr) die("opendir");
  while (dirent *e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (std::strcmp(e->d_name, skip) == 0) continue;
    if (from == "/" && std::strcmp(e->d_name, "mnt") == 0) continue;
    mirror_entry((from == "/" ? "/" : from + "/") + e->d_name, to + "/" + e->d_name);
  }
  closedir(d);
}

// Builds a new root on a tmpfs that mirrors the real one except for /oxal
// and /mnt/pss, which are fresh directories of the tmpfs, and enters it.
void enter_store_root(const char *root) {
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) die("getcwd");
  if (mount("vz-root", root, "tmpfs", 0, "mode=0755") != 0) die("tmpfs");
  const std::string r = root;
  mirror_dir_except("/", r, "oxal");
  if (mkdir((r + "/mnt").c_str(), 0755) != 0) die("mkdir mnt");
  mirror_dir_except("/mnt", r + "/mnt", "pss");
  if (mkdir((r + "/oxal").c_str(), 0755) != 0) die("mkdir oxal");
  if (mkdir((r + "/mnt/pss").c_str(), 0755) != 0) die("mkdir pss");
  if (chroot(root) != 0) die("chroot");
  if (chdir(cwd) != 0 && chdir("/") != 0) die("chdir");
}

}  // namespace

int run_in_private_store_root(const std::function<int()> &body) {
  char root[] = "/tmp/vz-root.XXXXXX";
  if (mkdtemp(root) == nullptr) {
    std::fprintf(stderr, "store namespace: mkdtemp: %s\n", std::strerror(errno));
    return 3;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    enter_namespace(root);
    enter_store_root(root);
    const int rc = body();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(rc);
  }
  int status = 0;
  if (pid > 0) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  rmdir(root);
  if (pid < 0) return 3;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace vz::test
