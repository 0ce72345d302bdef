// socket_dir.cc: the checks of the socket's directory and of the path to
// it (socket_dir.h).
#include "socket_dir.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace vzd {
namespace {

std::string parent_dir(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool owned_by_us(const struct stat &st) { return st.st_uid == 0 || st.st_uid == geteuid(); }

// One entry on the way to the socket's directory (lstat of path).
bool on_the_way_ok(const std::string &sock, const std::string &path, const struct stat &st) {
  const char *kind = S_ISLNK(st.st_mode) ? "symbolic link" : "directory";
  if (!owned_by_us(st)) {
    fprintf(stderr, "vzd: refusing socket %s: the %s %s on its path belongs to uid %u\n",
            sock.c_str(), kind, path.c_str(), static_cast<unsigned>(st.st_uid));
    return false;
  }
  const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (S_ISDIR(st.st_mode) && others_write && (st.st_mode & S_ISVTX) == 0) {
    fprintf(stderr,
            "vzd: refusing socket %s: the directory %s on its path can be written by others "
            "(mode %o)\n",
            sock.c_str(), path.c_str(), static_cast<unsigned>(st.st_mode & 07777));
    return false;
  }
  return true;
}

// Checks every directory above the absolute path dir, "/" first, as the
// path names them (a symbolic link itself, not what it leads to).
bool above_ok(const std::string &sock, const std::string &dir) {
  for (size_t slash = dir.find('/'); slash != std::string::npos; slash = dir.find('/', slash + 1)) {
    const std::string path = slash == 0 ? "/" : dir.substr(0, slash);
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
      fprintf(stderr, "vzd: refusing socket %s: cannot examine %s on its path: %s\n", sock.c_str(),
              path.c_str(), strerror(errno));
      return false;
    }
    if (!on_the_way_ok(sock, path, st)) return false;
  }
  return true;
}

// dir made absolute ("" when the working directory cannot be known).
std::string absolute(const std::string &dir) {
  if (dir.front() == '/') return dir;
  char cwd[PATH_MAX];
  return getcwd(cwd, sizeof cwd) == nullptr ? std::string() : std::string(cwd) + "/" + dir;
}

// path itself and every directory above it, as the links on the way
// resolve.
bool resolved_ok(const std::string &sock, const std::string &path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) {
    fprintf(stderr, "vzd: refusing socket %s: cannot resolve %s on its path: %s\n", sock.c_str(),
            path.c_str(), strerror(errno));
    return false;
  }
  return above_ok(sock, std::string(resolved) + "/");
}

}  // namespace

bool socket_dir_ok(const std::string &path) {
  const std::string dir = parent_dir(path);
  const std::string given = absolute(dir);
  if (given.empty()) {
    fprintf(stderr, "vzd: refusing socket %s: the working directory is unknown: %s\n", path.c_str(),
            strerror(errno));
    return false;
  }
  // Nothing is created below a directory others could swap.
  if (!above_ok(path, given) || !resolved_ok(path, parent_dir(given))) return false;
  if (mkdir(dir.c_str(), 0755) == 0) {
    chmod(dir.c_str(), 0755);  // whatever the umask: trusted users must reach the socket
  } else if (errno != EEXIST) {
    fprintf(stderr, "vzd: cannot create the socket directory %s: %s\n", dir.c_str(),
            strerror(errno));
    return false;
  }
  struct stat st {};
  if (lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && !on_the_way_ok(path, dir, st)) {
    return false;
  }
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    fprintf(stderr, "vzd: the socket directory %s is not a directory\n", dir.c_str());
    return false;
  }
  if (!owned_by_us(st)) {
    fprintf(stderr, "vzd: refusing socket %s: its directory %s belongs to uid %u\n", path.c_str(),
            dir.c_str(), static_cast<unsigned>(st.st_uid));
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    fprintf(stderr,
            "vzd: refusing socket %s: its directory %s can be written by others (mode %o)\n",
            path.c_str(), dir.c_str(), static_cast<unsigned>(st.st_mode & 07777));
    return false;
  }
  // Where a link among the socket's directory and those above leads.
  return resolved_ok(path, dir);
}

}  // namespace vzd
