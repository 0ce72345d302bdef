// reply_cut_proxy.cc: the relay that can lose a write's answer
// (reply_cut_proxy.h). One thread polls the listener and every pair of
// connections; a pair ends when either side closes.
#include "support/reply_cut_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace vz::test {
namespace {

struct Pair {
  int client = -1, member = -1;
  bool cut = false;  // replies dropped
  size_t asked = 0;  // bytes from the client since the member last answered
};

int connect_member(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// Moves what from has to to; false when from closed or failed.
bool pump(int from, int to, bool drop, size_t *moved) {
  char buf[16384];
  const ssize_t n = recv(from, buf, sizeof buf, 0);
  if (n <= 0) return false;
  *moved = static_cast<size_t>(n);
  if (drop) return true;
  for (ssize_t off = 0; off < n;) {
    const ssize_t w = send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += w;
  }
  return true;
}

}  // namespace

ReplyCutProxy::~ReplyCutProxy() {
  if (wake_[1] >= 0) {
    const char b = 0;
    (void)!write(wake_[1], &b, 1);
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) close(fd);
  }
}

bool ReplyCutProxy::start(std::string *error) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0 ||
      pipe2(wake_, O_CLOEXEC) != 0) {
    *error = std::string("proxy: ") + std::strerror(errno);
    return false;
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { relay(); });
  return true;
}

void ReplyCutProxy::relay() {
  std::vector<Pair> pairs;
  for (;;) {
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const Pair &p : pairs) {
      fds.push_back({p.client, POLLIN, 0});
      fds.push_back({p.member, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) break;
    std::vector<Pair> kept;
    for (size_t i = 0; i < pairs.size(); ++i) {
      Pair p = pairs[i];
      bool open = true;
      size_t moved = 0;
      if (fds[2 + 2 * i].revents != 0) {
        open = pump(p.client, p.member, false, &moved);
        // A request is what the client sends before the member answers:
        // however TLS and the kernel cut it into chunks.
        p.asked += moved;
        const size_t at = cut_at_.load();
        if (open && at > 0 && p.asked >= at && cut_at_.exchange(0) == at) {
          p.cut = true;
          cut_.fetch_add(1);
        }
      }
      if (open && fds[3 + 2 * i].revents != 0) {
        open = pump(p.member, p.client, p.cut, &moved);
        if (moved > 0) p.asked = 0;
      }
      if (open) {
        kept.push_back(p);
      } else {
        close(p.client);
        close(p.member);
      }
    }
    pairs = std::move(kept);
    if (fds[1].revents & POLLIN) {
      const int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      const int m = c >= 0 ? connect_member(member_port_) : -1;
      if (m >= 0) {
        pairs.push_back({c, m, false, 0});
      } else if (c >= 0) {
        close(c);
      }
    }
  }
  for (const Pair &p : pairs) {
    close(p.client);
    close(p.member);
  }
}

}  // namespace vz::test
