// msg_client.cc: the client end of the message service and the command
// shell's error printer.
//
// cmi_req_resp sends one request frame (vzplat/msg_wire.h) over a fresh
// Unix-socket connection to the daemon and waits for its reply. The whole
// call is bounded by its time-out argument, so a daemon that is absent,
// silent or dies mid-answer always ends the call with -1 and an errno:
//   ENOENT / ECONNREFUSED  nobody listens on the socket path
//   EACCES                 the socket file refuses this user
//   ETIMEDOUT              no complete reply within the bound
//   ECONNRESET             the connection closed before any reply byte
//   EPROTO                 a cut or malformed reply, or an answer shorter
//                          than the request
//   EMSGSIZE, ENAMETOOLONG, EINVAL  the request cannot be sent at all
//   EREMOTEIO              the daemon replied with status -1
// Sockets are close-on-exec and writes never raise SIGPIPE.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

#include "vzplat/msg.h"
#include "vzplat/msg_wire.h"
#include "vzplat/settings.h"

namespace {

// Closes the socket on every path out of a call.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Waits until fd is ready for events or the deadline passes. Returns 0 when
// ready, -1 with errno set (ETIMEDOUT when the deadline passed).
int wait_ready(int fd, short events, int64_t deadline) {
  for (;;) {
    const int64_t left = deadline - vz_msg_now_ms();
    if (left <= 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, static_cast<int>(left));
    if (n > 0) return 0;
    if (n < 0 && errno != EINTR) return -1;
  }
}

int connect_daemon(int fd, int64_t deadline) {
  const char *path = plat_socket_path();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t n = strnlen(path, sizeof addr.sun_path);
  if (n == 0 || n >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(addr.sun_path, path, n);
  for (;;) {
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EINPROGRESS) break;
    if (errno != EAGAIN) return -1;
    // The daemon's backlog is full: retry until the bound.
    if (vz_msg_now_ms() >= deadline) {
      errno = ETIMEDOUT;
      return -1;
    }
    const timespec pause{0, 2 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  if (wait_ready(fd, POLLOUT, deadline) != 0) return -1;
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
  if (err != 0) {
    errno = err;
    return -1;
  }
  return 0;
}

int send_all(int fd, const uint8_t *buf, size_t size, int64_t deadline) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = send(fd, buf + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait_ready(fd, POLLOUT, deadline) != 0) return -1;
    } else if (n < 0 && errno != EINTR) {
      return -1;
    }
  }
  return 0;
}

// Receives at least min and at most max bytes; returns how many, or -1
// with errno set. *seen counts every byte received during the call, so a
// close before any reply byte can be told from a cut reply.
ssize_t recv_at_least(int fd, uint8_t *buf, size_t min, size_t max, int64_t deadline,
                      size_t *seen) {
  size_t done = 0;
  while (done < min) {
    const ssize_t n = recv(fd, buf + done, max - done, MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      *seen += static_cast<size_t>(n);
    } else if (n == 0) {
      errno = *seen == 0 ? ECONNRESET : EPROTO;
      return -1;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (wait_ready(fd, POLLIN, deadline) != 0) return -1;
    } else if (errno != EINTR) {
      return -1;
    }
  }
  return static_cast<ssize_t>(done);
}

int fail(int err) {
  errno = err;
  return -1;
}

}  // namespace

extern "C" int cmi_req_resp(uint32_t opcode, uint32_t op, void *req, void **resp, uint32_t *len,
                            uint32_t /*svc_arg1*/, uint32_t /*svc_arg2*/, uint32_t /*flags*/,
                            uint32_t /*svc_ctx*/, uint32_t timeout) {
  if (len == nullptr || (*len > 0 && req == nullptr)) return fail(EINVAL);
  const uint32_t req_len = *len;
  if (req_len > VZ_MSG_MAX_PAYLOAD) return fail(EMSGSIZE);
  const uint32_t bound_s = timeout != 0 ? timeout : VZ_MSG_DEFAULT_TIMEOUT_S;
  const int64_t deadline = vz_msg_now_ms() + static_cast<int64_t>(bound_s) * 1000;

  Fd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.get() < 0) return -1;
  if (connect_daemon(sock.get(), deadline) != 0) return -1;

  uint8_t frame[VZ_MSG_REQ_HDR_SIZE + VZ_MSG_MAX_PAYLOAD];
  vz_wire_put32(frame, VZ_MSG_REQ_VERSION, VZ_MSG_VERSION);
  vz_wire_put32(frame, VZ_MSG_REQ_OPCODE, opcode);
  vz_wire_put32(frame, VZ_MSG_REQ_OP, op);
  vz_wire_put32(frame, VZ_MSG_REQ_LENGTH, req_len);
  if (req_len > 0) memcpy(frame + VZ_MSG_REQ_HDR_SIZE, req, req_len);
  if (send_all(sock.get(), frame, VZ_MSG_REQ_HDR_SIZE + req_len, deadline) != 0) return -1;

  // One receive usually brings the header and the whole answer.
  uint8_t reply[VZ_MSG_REPLY_HDR_SIZE + VZ_MSG_MAX_PAYLOAD];
  size_t seen = 0;
  const ssize_t got =
      recv_at_least(sock.get(), reply, VZ_MSG_REPLY_HDR_SIZE, sizeof reply, deadline, &seen);
  if (got < 0) return -1;
  const int32_t status = static_cast<int32_t>(vz_wire_get32(reply, VZ_MSG_REPLY_STATUS));
  const uint32_t answer_len = vz_wire_get32(reply, VZ_MSG_REPLY_LENGTH);
  if (status == -1) return fail(EREMOTEIO);
  if (status != 0) return status;  // the daemon's status; no answer is kept
  if (answer_len > VZ_MSG_MAX_PAYLOAD || answer_len < req_len) return fail(EPROTO);
  const size_t total = VZ_MSG_REPLY_HDR_SIZE + answer_len;
  if (static_cast<size_t>(got) < total &&
      recv_at_least(sock.get(), reply + got, total - static_cast<size_t>(got),
                    total - static_cast<size_t>(got), deadline, &seen) < 0) {
    return -1;
  }
  void *answer = malloc(answer_len > 0 ? answer_len : 1);
  if (answer == nullptr) return fail(ENOMEM);
  memcpy(answer, reply + VZ_MSG_REPLY_HDR_SIZE, answer_len);
  *len = answer_len;
  if (resp != nullptr) {
    *resp = answer;
  } else {
    free(answer);
  }
  return 0;
}

extern "C" int vsh_print_mts_error_message(int32_t print_handle, int err) {
  if (print_handle <= 0) return 0;
  const char *name = strerrorname_np(err);
  const char *text = strerrordesc_np(err);
  fprintf(stderr, "request to the certificate-enrolment daemon failed: %s (%s, errno %d)\n",
          text != nullptr ? text : "unknown error", name != nullptr ? name : "?", err);
  return 0;
}
