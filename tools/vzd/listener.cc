// listener.cc: the daemon's listening socket: bound where socket_dir.h
// allows, replacing only a stale socket, and removed at the end only when
// it is still the one bound (server.h).
#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "server.h"
#include "socket_dir.h"

namespace vzd {
namespace {

bool fill_addr(const std::string &path, sockaddr_un *addr) {
  *addr = {};
  addr->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

// A socket nobody answers on is stale and removed; anything else at the
// path (a file, a symlink, a live daemon's socket) is left alone and stops
// the daemon.
bool clear_stale_socket(const std::string &path, const sockaddr_un &addr) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISSOCK(st.st_mode)) {
    fprintf(stderr, "vzd: %s exists and is not a socket\n", path.c_str());
    return false;
  }
  const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  const bool answered = connect(probe, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0;
  close(probe);
  if (answered) {
    fprintf(stderr, "vzd: another daemon answers on %s\n", path.c_str());
    return false;
  }
  return unlink(path.c_str()) == 0 || errno == ENOENT;
}

}  // namespace

Listener open_listener(const std::string &path) {
  sockaddr_un addr;
  if (!fill_addr(path, &addr)) {
    fprintf(stderr, "vzd: socket path too long or empty: %s\n", path.c_str());
    return {};
  }
  if (!socket_dir_ok(path) || !clear_stale_socket(path, addr)) return {};
  Listener b;
  b.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (b.fd < 0) return {};
  const mode_t old_mask = umask(0117);  // the file is born 0660, never wider
  const int rc = bind(b.fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
  umask(old_mask);
  struct stat st {};
  if (rc != 0 || lstat(path.c_str(), &st) != 0 || chmod(path.c_str(), 0660) != 0 ||
      listen(b.fd, 128) != 0) {
    fprintf(stderr, "vzd: cannot listen on %s: %s\n", path.c_str(), strerror(errno));
    close(b.fd);
    return {};
  }
  b.dev = st.st_dev;
  b.ino = st.st_ino;
  return b;
}

// Another daemon may have replaced a socket it found stale (ours, while we
// hung): its socket stays.
void close_listener(const std::string &path, Listener *l) {
  if (l->fd < 0) return;
  close(l->fd);
  l->fd = -1;
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == l->dev &&
      st.st_ino == l->ino) {
    unlink(path.c_str());
  }
}

}  // namespace vzd
