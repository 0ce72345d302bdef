// msg_client.cc: the client end of the message service and the command
// shell's error printer.
//
// cmi_req_resp sends one request frame (vzplat/msg_wire.h) to the daemon
// and waits for its reply, on the connection the process kept from its
// last call or on a new one whose listener it has checked first (the
// connection rules are in msg_wire.h). The whole call is bounded by its
// time-out argument, or by the process's shorter limit
// (plat_set_msg_call_limit_ms), so a daemon that is absent, silent or dies mid-answer
// always ends the call with -1 and an errno:
//   ENOENT / ECONNREFUSED  nobody listens on the socket path
//   EACCES                 the socket file refuses this user
//   EPERM                  the listener is not a trusted user (nothing was
//                          sent; plat_msg_last_failure says who it is)
//   ETIMEDOUT              no complete reply within the bound
//   ECONNRESET             the connection closed before any reply byte
//   EPROTO                 a cut or malformed reply, or an answer shorter
//                          than the request
//   EMSGSIZE, ENAMETOOLONG, EINVAL  the request cannot be sent at all
//   EREMOTEIO              the daemon replied with status -1
// A failure after the whole request went out (ECONNRESET, ETIMEDOUT,
// EPROTO then) leaves the daemon's part unknown: plat_msg_last_unanswered
// tells it from one where nothing reached the daemon.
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

#include <atomic>
#include <cstdint>
#include <string>

#include "vzplat/msg.h"
#include "vzplat/msg_wire.h"
#include "vzplat/settings.h"

namespace {

// Why the last call of this thread failed, when the reason needs more than
// an errno (an untrusted listener); empty otherwise.
thread_local char t_failure[256];
// Whether the last call of this thread handed its whole request to a
// connection and got no whole reply: the daemon may have carried it out.
thread_local bool t_unanswered = false;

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

int connect_daemon(int fd, const std::string &path, int64_t deadline) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(addr.sun_path, path.data(), path.size());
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

// Root, our own user and the configured daemon user may answer us: a
// listener of any other user could read our requests and forge answers.
int check_listener(int fd, const std::string &path) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
  if (cred.uid == 0 || cred.uid == geteuid() || cred.uid == plat_daemon_uid()) return 0;
  snprintf(t_failure, sizeof t_failure,
           "the listener on %s runs as uid %u, which is not root or the daemon's user",
           path.c_str(), static_cast<unsigned>(cred.uid));
  errno = EPERM;
  return -1;
}

// One connection to the daemon; closed when dropped unless kept.
struct Conn {
  int fd = -1;
  pid_t pid = 0;
  int64_t last_used = 0;
  std::string path;

  ~Conn() {
    if (fd >= 0) close(fd);
  }
};

// The idle connection of the process. A call takes it (leaving none) and
// gives it back when done; a second thread meanwhile opens its own, and of
// two given back one is closed. Lock-free, so a fork at any moment leaves
// the child a usable slot.
std::atomic<Conn *> g_kept{nullptr};

// True when the daemon has not closed c (nor sent anything unasked).
bool still_open(const Conn &c) {
  char byte;
  const ssize_t n = recv(c.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The kept connection, when it belongs to this process, leads to path and
// is still good for a request; otherwise null.
Conn *take_kept(const std::string &path) {
  Conn *c = g_kept.exchange(nullptr, std::memory_order_acq_rel);
  if (c == nullptr) return nullptr;
  const int saved = errno;
  const bool usable = c->pid == getpid() && c->path == path &&
                      vz_msg_now_ms() - c->last_used < static_cast<int64_t>(VZ_MSG_REUSE_MS) &&
                      still_open(*c);
  errno = saved;
  if (usable) return c;
  delete c;  // a child closes only its own copy of the parent's descriptor
  return nullptr;
}

void give_back(Conn *c) {
  c->last_used = vz_msg_now_ms();
  Conn *none = nullptr;
  if (!g_kept.compare_exchange_strong(none, c, std::memory_order_acq_rel)) delete c;
}

Conn *open_conn(const std::string &path, int64_t deadline) {
  Conn *c = new Conn;
  c->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  c->pid = getpid();
  c->path = path;
  if (c->fd < 0 || connect_daemon(c->fd, path, deadline) != 0 || check_listener(c->fd, path) != 0) {
    const int err = errno;
    delete c;
    errno = err;
    return nullptr;
  }
  return c;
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

struct Reply {
  uint8_t bytes[VZ_MSG_REPLY_HDR_SIZE + VZ_MSG_MAX_PAYLOAD];
  int32_t status = 0;
  uint32_t answer_len = 0;
};

enum class Exchange {
  kDone,       // a whole reply, and the connection is fit for the next request
  kDoneClose,  // a whole reply, but the connection must not carry another
  kClosed,     // the connection closed before any reply byte
  kFailed,     // errno says why
};

// Sends the frame on c and reads the whole reply.
Exchange exchange(Conn &c, const uint8_t *frame, size_t frame_len, uint32_t req_len,
                  int64_t deadline, Reply *r) {
  if (send_all(c.fd, frame, frame_len, deadline) != 0) {
    return errno == EPIPE || errno == ECONNRESET ? Exchange::kClosed : Exchange::kFailed;
  }
  t_unanswered = true;
  // The reply cannot be there yet: wait before the first receive.
  if (wait_ready(c.fd, POLLIN, deadline) != 0) return Exchange::kFailed;
  size_t seen = 0;
  const ssize_t got =
      recv_at_least(c.fd, r->bytes, VZ_MSG_REPLY_HDR_SIZE, sizeof r->bytes, deadline, &seen);
  if (got < 0) return seen == 0 && errno == ECONNRESET ? Exchange::kClosed : Exchange::kFailed;
  r->status = static_cast<int32_t>(vz_wire_get32(r->bytes, VZ_MSG_REPLY_STATUS));
  r->answer_len = vz_wire_get32(r->bytes, VZ_MSG_REPLY_LENGTH);
  if (r->status != 0) {
    // No answer follows a status; anything more would break the framing.
    const bool clean = r->answer_len == 0 && static_cast<size_t>(got) == VZ_MSG_REPLY_HDR_SIZE;
    return clean ? Exchange::kDone : Exchange::kDoneClose;
  }
  if (r->answer_len > VZ_MSG_MAX_PAYLOAD || r->answer_len < req_len) {
    errno = EPROTO;
    return Exchange::kFailed;
  }
  const size_t total = VZ_MSG_REPLY_HDR_SIZE + r->answer_len;
  if (static_cast<size_t>(got) < total &&
      recv_at_least(c.fd, r->bytes + got, total - static_cast<size_t>(got),
                    total - static_cast<size_t>(got), deadline, &seen) < 0) {
    return Exchange::kFailed;
  }
  return static_cast<size_t>(got) > total ? Exchange::kDoneClose : Exchange::kDone;
}

// Carries the frame to the daemon: on the kept connection when there is
// one, once more on a new connection when that one turns out closed and
// the request only reads. On return *r holds the reply, or -1 with errno.
int deliver(const uint8_t *frame, size_t frame_len, uint32_t req_len, bool may_resend,
            int64_t deadline, Reply *r) {
  const std::string path = plat_socket_path();
  Conn *c = take_kept(path);
  const bool reused = c != nullptr;
  if (c == nullptr && (c = open_conn(path, deadline)) == nullptr) return -1;
  Exchange e = exchange(*c, frame, frame_len, req_len, deadline, r);
  if (e == Exchange::kClosed && reused && may_resend) {
    // A read is sent again; what the first copy did changed nothing.
    t_unanswered = false;
    delete c;
    if ((c = open_conn(path, deadline)) == nullptr) return -1;
    e = exchange(*c, frame, frame_len, req_len, deadline, r);
  }
  if (e == Exchange::kDone || e == Exchange::kDoneClose) t_unanswered = false;
  if (e == Exchange::kDone) {
    give_back(c);
    return 0;
  }
  const int err = e == Exchange::kClosed ? ECONNRESET : errno;
  delete c;
  if (e == Exchange::kDoneClose) return 0;
  errno = err;
  return -1;
}

int fail(int err) {
  errno = err;
  return -1;
}

}  // namespace

extern "C" int cmi_req_resp(uint32_t opcode, uint32_t op, void *req, void **resp, uint32_t *len,
                            uint32_t /*svc_arg1*/, uint32_t /*svc_arg2*/, uint32_t /*flags*/,
                            uint32_t /*svc_ctx*/, uint32_t timeout) {
  t_failure[0] = '\0';
  t_unanswered = false;
  if (len == nullptr || (*len > 0 && req == nullptr)) return fail(EINVAL);
  const uint32_t req_len = *len;
  if (req_len > VZ_MSG_MAX_PAYLOAD) return fail(EMSGSIZE);
  const uint32_t bound_s = timeout != 0 ? timeout : VZ_MSG_DEFAULT_TIMEOUT_S;
  int64_t bound_ms = static_cast<int64_t>(bound_s) * 1000;
  if (const uint32_t limit = plat_msg_call_limit_ms(); limit != 0 && limit < bound_ms) {
    bound_ms = limit;
  }
  const int64_t deadline = vz_msg_now_ms() + bound_ms;

  uint8_t frame[VZ_MSG_REQ_HDR_SIZE + VZ_MSG_MAX_PAYLOAD];
  vz_wire_put32(frame, VZ_MSG_REQ_VERSION, VZ_MSG_VERSION);
  vz_wire_put32(frame, VZ_MSG_REQ_OPCODE, opcode);
  vz_wire_put32(frame, VZ_MSG_REQ_OP, op);
  vz_wire_put32(frame, VZ_MSG_REQ_LENGTH, req_len);
  if (req_len > 0) memcpy(frame + VZ_MSG_REQ_HDR_SIZE, req, req_len);

  Reply reply;
  if (deliver(frame, VZ_MSG_REQ_HDR_SIZE + req_len, req_len, vz_msg_is_read_request(opcode, op),
              deadline, &reply) != 0) {
    return -1;
  }
  if (reply.status == -1) return fail(EREMOTEIO);
  if (reply.status != 0) return reply.status;  // the daemon's status; no answer is kept
  void *answer = malloc(reply.answer_len > 0 ? reply.answer_len : 1);
  if (answer == nullptr) return fail(ENOMEM);
  memcpy(answer, reply.bytes + VZ_MSG_REPLY_HDR_SIZE, reply.answer_len);
  *len = reply.answer_len;
  if (resp != nullptr) {
    *resp = answer;
  } else {
    free(answer);
  }
  return 0;
}

extern "C" const char *plat_msg_last_failure(void) { return t_failure; }

extern "C" int plat_msg_last_unanswered(void) { return t_unanswered ? 1 : 0; }

extern "C" int vsh_print_mts_error_message(int32_t print_handle, int err) {
  if (print_handle <= 0) return 0;
  const char *name = strerrorname_np(err);
  const char *text = err == EPERM && t_failure[0] != '\0' ? t_failure : strerrordesc_np(err);
  fprintf(stderr, "request to the certificate-enrolment daemon failed: %s (%s, errno %d)\n",
          text != nullptr ? text : "unknown error", name != nullptr ? name : "?", err);
  return 0;
}
