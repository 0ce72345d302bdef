// test_env.cc: the shared test fixture and the private store namespace.
#include "support/test_env.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "vererarevoziz.h"
#include "vzplat/settings.h"

namespace vz::test {

std::string make_temp_dir(const char *prefix) {
  std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return "/tmp";
  }
  return tmpl;
}

void remove_tree(const std::string &path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

void write_file(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool file_exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

void DbTest::SetUp() {
  plat_reset();
  dir_ = make_temp_dir();
  ASSERT_EQ(0, plat_set_data_dir(dir_.c_str()));
  conf_uri_ = dir_ + "/conf.db";
  debug_uri_ = dir_ + "/debug.db";
  std::snprintf(cert_en_pss_uri, sizeof cert_en_pss_uri, "%s", conf_uri_.c_str());
  std::snprintf(cert_en_debug_pss_uri, sizeof cert_en_debug_pss_uri, "%s",
                debug_uri_.c_str());
}

void DbTest::TearDown() {
  plat_reset();
  remove_tree(dir_);
  std::memset(cert_en_pss_uri, 0, sizeof cert_en_pss_uri);
  std::memset(cert_en_debug_pss_uri, 0, sizeof cert_en_debug_pss_uri);
}

std::vector<std::string> DbTest::history(uint32_t level) const {
  std::vector<std::string> out;
  const size_t n = plat_hist_count();
  for (size_t i = 0; i < n; ++i) {
    uint32_t lv = 0;
    char text[600];
    if (plat_hist_get(i, &lv, text, sizeof text) == 0 && (level == 0 || lv == level)) {
      out.emplace_back(text);
    }
  }
  return out;
}

bool DbTest::traced(uint32_t level, const std::string &text) const {
  for (const auto &t : history(level)) {
    if (t == text) return true;
  }
  return false;
}

void DbTest::clear_history() const { plat_hist_clear(); }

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

void enter_namespace() {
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
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("make private");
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
void enter_store_root() {
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) die("getcwd");
  char root[] = "/tmp/vz-root.XXXXXX";
  if (mkdtemp(root) == nullptr) die("mkdtemp");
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

void run_in_store_namespace(const std::function<void()> &body) {
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0) << "fork: " << std::strerror(errno);
  if (pid == 0) {
    enter_namespace();
    enter_store_root();
    body();
    const bool failed = ::testing::Test::HasFailure();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(failed ? 1 : 0);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status)) << "store namespace child ended on a signal";
  ASSERT_NE(3, WEXITSTATUS(status)) << "store namespace could not be set up";
  EXPECT_EQ(0, WEXITSTATUS(status)) << "the test body failed inside the store namespace";
}

}  // namespace vz::test
