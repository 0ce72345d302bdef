// server.cc: the daemon's peer check and its poll loop: requests, the
// change records of writes (changes.h) and the change stream's
// subscribers (subscribers.h).
#include "server.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "changes.h"
#include "common/change_stream.h"
#include "common/files.h"
#include "db_watch.h"
#include "dispatch.h"
#include "log.h"
#include "notify.h"
#include "subscribers.h"
#include "vererarevoziz.h"
#include "vzplat/election.h"
#include "vzplat/msg_wire.h"
#include "vzplat/pss2.h"
#include "writer_role.h"

namespace vzd {
namespace {

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_dump = 0;
volatile sig_atomic_t g_reopen = 0;

void on_stop(int) { g_stop = 1; }
void on_dump(int) { g_dump = 1; }
void on_reopen(int) { g_reopen = 1; }

constexpr int kAcceptPerWake = 8;
constexpr int64_t kWaitingLookMs = 20;
constexpr int64_t kIdleCloseMs = VZ_MSG_IDLE_CLOSE_MS;

// A connection without a slot yet, unread (server.h).
struct Waiting {
  int fd;
  ucred cred;
  int64_t since_ms;
};

struct Conn {
  int fd = -1;
  uid_t uid = 0;
  pid_t pid = 0;
  std::string claimed;  // the peer's /proc/PID/comm, read at its first write
  bool named = false;
  uint8_t in[VZ_MSG_REQ_HDR_SIZE + VZ_MSG_MAX_PAYLOAD];
  size_t in_len = 0;
  bool header_checked = false;  // the frame in hand's header passed header_ok
  uint8_t out[VZ_MSG_REPLY_HDR_SIZE + VZ_MSG_MAX_PAYLOAD];
  size_t out_len = 0;
  size_t out_off = 0;
  int64_t deadline = 0;      // closed then unless the request or reply in hand is done
  bool close_after = false;  // the framing is lost: close once the reply is out
  bool dead = false;

  bool writing() const { return out_off < out_len; }
  // The length of the frame in hand. REQUIRES: its header is in.
  size_t frame_len() const { return VZ_MSG_REQ_HDR_SIZE + vz_wire_get32(in, VZ_MSG_REQ_LENGTH); }
  // Bytes read past the last frame wait for the next turn (a client that
  // sent its next request before its answer came): a header to check or a
  // whole frame to carry out, which no wait would report.
  bool pending() const {
    if (dead || writing() || in_len < VZ_MSG_REQ_HDR_SIZE) return false;
    return !header_checked || in_len >= frame_len();
  }
};

void install_signals(sigset_t *wait_mask) {
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = on_stop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = on_dump;
  sigaction(SIGUSR1, &sa, nullptr);
  sa.sa_handler = on_reopen;
  sigaction(SIGHUP, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  sigset_t block;
  sigemptyset(&block);
  for (int sig : {SIGTERM, SIGINT, SIGUSR1, SIGHUP}) sigaddset(&block, sig);
  sigprocmask(SIG_BLOCK, &block, wait_mask);
  for (int sig : {SIGTERM, SIGINT, SIGUSR1, SIGHUP}) sigdelset(wait_mask, sig);
}

// A refused request or a failing store is written to the log at once; a
// request served as asked, whatever its status, waits for the next flush.
// A status of the storage service (PSS2_*), passed through the library.
bool is_storage_status(int32_t status) {
  return (static_cast<uint32_t>(status) & 0xffff0000u) == 0x40480000u;
}

bool is_failure(int32_t status) {
  const uint32_t s = static_cast<uint32_t>(status);
  if (status == -1 || s == CERT_EN_BAD_REQUEST) return true;
  return is_storage_status(status) && s != PSS2_ERR_NOT_FOUND && s != PSS2_ERR_NO_CURSOR;
}

class Server {
 public:
  Server(const ServerOptions &options, int listen_fd) : options_(options), listen_fd_(listen_fd) {
    stream_changes_to(&subs_);
  }
  ~Server() {
    stream_changes_to(nullptr);
    for (auto &c : conns_) {
      if (c->fd >= 0) close(c->fd);
    }
    for (const Waiting &w : waiting_) close(w.fd);
  }

  // Returns the exit status: 0 after a signal, or the writer role's.
  int serve(const sigset_t &wait_mask) {
    int rc = 0;
    while (g_stop == 0 && (rc = role_turn()) == 0) {
      if (g_dump != 0) {
        g_dump = 0;
        log_history();
      }
      if (g_reopen != 0) {
        g_reopen = 0;
        reopen_log();
      }
      wait_once(wait_mask);
    }
    for (auto &c : conns_) flush(*c);  // replies already carried out still go
    reads_.settle(vz_msg_now_ms(), true);
    sync_changes(true);
    return rc;
  }

 private:
  void reopen_log() {
    if (log_reopen()) {
      log_now("log reopened");
    } else {
      log_now("cannot reopen the log file: %s; writing to standard error",
              vztools::log_open_error(errno));
    }
  }

  void wait_once(const sigset_t &wait_mask) {
    std::vector<pollfd> &fds = fds_;  // kept: no allocation per wake-up
    fds.clear();
    const int64_t now = vz_msg_now_ms();
    if (paused_ && now >= retry_at_) paused_ = false;
    // A negative descriptor is left out of the wait and keeps the indexes.
    fds.push_back({paused_ ? -1 : listen_fd_, POLLIN, 0});
    int64_t next_deadline = now + kIdleCloseMs;
    for (auto &c : conns_) {
      fds.push_back({c->fd, static_cast<short>(c->writing() ? POLLOUT : POLLIN), 0});
      next_deadline = std::min(next_deadline, c->deadline);
    }
    const size_t first_sub = fds.size();
    subs_.add_pollfds(&fds);
    // Last: a change to a database path made before a polled request was
    // sent is then reported by this same wait (db_watch.h).
    const size_t watch_at = fds.size();
    fds.push_back({database_watch_fd(), POLLIN, 0});
    for (const int64_t due : {log_flush_due(), untrusted_.due(), no_slot_.due(), reads_.due(),
                              sync_due(), subs_.due(), paused_ ? retry_at_ : int64_t{-1}}) {
      if (due >= 0) next_deadline = std::min(next_deadline, due);
    }
    // A history replay with room to go on does not wait; waiting
    // connections are looked at every kWaitingLookMs.
    if (history_pending_) next_deadline = now;
    const bool pending = std::any_of(conns_.begin(), conns_.end(),
                                     [](const std::unique_ptr<Conn> &c) { return c->pending(); });
    if (pending) next_deadline = now;
    if (!waiting_.empty()) next_deadline = std::min(next_deadline, now + kWaitingLookMs);
    if (const int64_t cap = role_wait_cap_ms(); cap >= 0) {
      next_deadline = std::min(next_deadline, now + cap);
    }
    const int64_t wait = std::max<int64_t>(0, next_deadline - vz_msg_now_ms());
    const timespec ts{static_cast<time_t>(wait / 1000), static_cast<long>((wait % 1000) * 1000000)};
    const int n = ppoll(fds.data(), fds.size(), &ts, &wait_mask);
    if (n > 0 || pending) {
      // Connections are served in the order they were polled; accepting
      // comes last so the indexes of fds still match conns_.
      if (fds[watch_at].revents != 0) notice_database_changes();
      subs_.serve(fds.data() + first_sub, watch_at - first_sub);
      for (size_t i = 1; i < first_sub; ++i) {
        if (fds[i].revents != 0 || conns_[i - 1]->pending()) {
          serve_conn(*conns_[i - 1], fds[i].revents);
        }
      }
      if (fds[0].revents & POLLIN) accept_some();
    }
    // After a stop for descriptors, until the backlog has drained.
    if (out_of_fds_ && !paused_ && (fds[0].revents & POLLIN) == 0) accept_some();
    history_pending_ = subs_.step_history();
    expire_and_sweep();
    admit_waiting();
    subs_.sweep();
    sync_changes(false);
    const int64_t after = vz_msg_now_ms();
    untrusted_.settle(after);
    no_slot_.settle(after);
    reads_.settle(after);
    if (const int64_t due = log_flush_due(); due >= 0 && due <= after) log_flush();
  }

  bool trusted(uid_t uid) const {
    if (uid == 0 || uid == getuid()) return true;
    return std::find(options_.trusted_uids.begin(), options_.trusted_uids.end(), uid) !=
           options_.trusted_uids.end();
  }

  // The connections that hold a slot: not those ended in this turn and not
  // yet swept (a subscription's, whose descriptor the subscribers took,
  // and the peer may already be connecting again).
  template <class Pred>
  size_t live_conns(Pred pred) const {
    return static_cast<size_t>(
        std::count_if(conns_.begin(), conns_.end(),
                      [&](const std::unique_ptr<Conn> &c) { return !c->dead && pred(*c); }));
  }
  size_t open_conns() const {
    return live_conns([](const Conn &) { return true; });
  }
  size_t conns_of(uid_t uid) const {
    return live_conns([uid](const Conn &c) { return c.uid == uid; });
  }
  size_t conns_of_pid(pid_t pid) const {
    return live_conns([pid](const Conn &c) { return c.pid == pid; });
  }

  // Why a trusted peer cannot have a slot now; null when it can. A pid of
  // 0 is one the kernel could not show us (another pid namespace): such
  // peers share no process budget, only their user's.
  const char *no_slot_for(uid_t uid, pid_t pid) const {
    if (open_conns() >= kMaxClients) return "every connection slot is taken";
    if (conns_of(uid) >= kMaxClientsPerUid) return "its user holds its share of the slots";
    if (pid != 0 && conns_of_pid(pid) >= kMaxClientsPerPid) return kProcessShare;
    return nullptr;
  }
  static constexpr const char *kProcessShare = "its process holds its share of the slots";

  // Out of descriptors (or kernel memory) the listener stays readable
  // while every accept fails: it is left out of the wait until one of our
  // connections closes or kAcceptRetryMs have passed. Said once, and once
  // more when the backlog has drained: connections taken between stops
  // that follow each other belong to the same shortage.
  void pause_accepting(int err) {
    if (!out_of_fds_) {
      log_now(
          "cannot accept connections: %s (%zu connections open); not listening until one "
          "closes",
          strerror(err), conns_.size());
      out_of_fds_ = true;
    }
    paused_ = true;
    retry_at_ = vz_msg_now_ms() + kAcceptRetryMs;
  }

  // Takes a few connections per wake-up, so peers that were answered are
  // swept before a stream of new ones can fill the table.
  void accept_some() {
    for (int taken = 0; taken < kAcceptPerWake; ++taken) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          pause_accepting(errno);
        } else if (errno == EAGAIN && out_of_fds_) {
          out_of_fds_ = false;
          log_now("accepting connections again (%zu connections open)", conns_.size());
        }
        return;
      }
      ucred cred{};
      socklen_t len = sizeof cred;
      if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        close(fd);
        continue;
      }
      admit(fd, cred);
    }
  }

  // Keeps the connection fd of peer cred, or closes it (refusals are
  // logged within their budgets).
  void admit(int fd, const ucred &cred) {
    const unsigned uid = static_cast<unsigned>(cred.uid);
    const int pid = static_cast<int>(cred.pid);
    if (!trusted(cred.uid)) {
      if (untrusted_.take(vz_msg_now_ms()))
        log_now("refused untrusted peer uid %u pid %d", uid, pid);
      close(fd);
      return;
    }
    const char *why = no_slot_for(cred.uid, cred.pid);
    // Behind those of its user already waiting, in the order they came.
    if (why == nullptr && waits(cred.uid)) why = "its user's connections wait for slots";
    if (why != nullptr) {
      if (why != kProcessShare && waiting_.size() < kMaxWaiting) {
        waiting_.push_back({fd, cred, vz_msg_now_ms()});
        return;
      }
      return refuse(fd, cred, why);
    }
    take(fd, cred);
  }

  void refuse(int fd, const ucred &cred, const char *why) {
    if (no_slot_.take(vz_msg_now_ms())) {
      log_now(
          "refused peer uid %u pid %d: %s (%zu connections open, %zu of this user, %zu of this "
          "process)",
          static_cast<unsigned>(cred.uid), static_cast<int>(cred.pid), why, open_conns(),
          conns_of(cred.uid), conns_of_pid(cred.pid));
    }
    close(fd);
  }

  bool waits(uid_t uid) const {
    return std::any_of(waiting_.begin(), waiting_.end(),
                       [uid](const Waiting &w) { return w.cred.uid == uid; });
  }

  // Whether the whole request is in fd's socket, unread.
  static bool whole_request_in(int fd) {
    uint8_t hdr[VZ_MSG_REQ_HDR_SIZE];
    int queued = 0;
    if (recv(fd, hdr, sizeof hdr, MSG_PEEK | MSG_DONTWAIT) != static_cast<ssize_t>(sizeof hdr) ||
        ioctl(fd, FIONREAD, &queued) != 0) {
      return false;
    }
    return static_cast<uint64_t>(queued) >=
           uint64_t{VZ_MSG_REQ_HDR_SIZE} + vz_wire_get32(hdr, VZ_MSG_REQ_LENGTH);
  }

  // Gives the waiting connections the slots that freed, in the order they
  // came, and closes those that waited too long or trickle.
  void admit_waiting() {
    const int64_t now = vz_msg_now_ms();
    size_t kept = 0;
    for (const Waiting &w : waiting_) {
      const int64_t waited = now - w.since_ms;
      const char *why = no_slot_for(w.cred.uid, w.cred.pid);
      if (why == nullptr) {
        take(w.fd, w.cred);
      } else if (waited >= kMaxWaitMs || (waited >= kWaitForRequestMs && !whole_request_in(w.fd))) {
        refuse(w.fd, w.cred, why);
      } else {
        waiting_[kept++] = w;
      }
    }
    waiting_.resize(kept);
  }

  // A slot for the connection fd of peer cred; its request, already in
  // when it waited, is read at once.
  void take(int fd, const ucred &cred) {
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->uid = cred.uid;
    c->pid = cred.pid;
    c->deadline = vz_msg_now_ms() + kIdleCloseMs;
    conns_.push_back(std::move(c));
    // The request usually follows the connect at once; no wait saw it.
    read_some(*conns_.back(), false);
  }

  void serve_conn(Conn &c, short revents) {
    if (c.writing()) {
      if (revents & (POLLOUT | POLLERR | POLLHUP)) flush(c);
      return;
    }
    if (frame_step(c, true)) return;  // read in an earlier turn, before this wait
    if (revents & (POLLIN | POLLHUP | POLLERR)) read_some(c);
  }

  // Checks the header of the frame in hand once it is in, and carries the
  // frame out once it is whole. True when the connection's turn is over.
  // A request no wait reported (polled false) may have been sent after
  // the wait: the database watch is read again before it is carried out.
  bool frame_step(Conn &c, bool polled) {
    if (c.in_len < VZ_MSG_REQ_HDR_SIZE) return false;
    if (!c.header_checked) {
      if (!header_ok(c)) return true;
      c.header_checked = true;
    }
    if (c.in_len < c.frame_len()) return false;
    if (!polled) notice_database_changes();
    carry_out(c);
    return true;  // one request per wake-up keeps the clients' turns fair
  }

  // Drops the frame carried out; what was read past it starts the next
  // request's time.
  void consume_frame(Conn &c) {
    const size_t used = c.frame_len();
    c.header_checked = false;
    c.in_len = c.in_len > used ? c.in_len - used : 0;
    if (c.in_len == 0) return;
    std::memmove(c.in, c.in + used, c.in_len);
    c.deadline = vz_msg_now_ms() + kRequestMs;
  }

  // Reads what has arrived, as much as the buffer takes (usually the whole
  // request in one call), and carries out the frame once it is whole. The
  // first byte of a request starts its time; later bytes do not extend it,
  // so trickling buys no time.
  void read_some(Conn &c, bool polled = true) {
    while (!c.dead && !c.writing()) {
      const ssize_t n = recv(c.fd, c.in + c.in_len, sizeof c.in - c.in_len, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (n <= 0) {
        if (c.in_len > 0) {
          log_line("peer uid %u pid %d left with %zu bytes of a request",
                   static_cast<unsigned>(c.uid), static_cast<int>(c.pid), c.in_len);
        }
        c.dead = true;
        return;
      }
      if (c.in_len == 0) c.deadline = vz_msg_now_ms() + kRequestMs;
      c.in_len += static_cast<size_t>(n);
      if (frame_step(c, polled)) return;
    }
  }

  // A wrong version or an oversized length loses the framing: the peer
  // gets CERT_EN_BAD_REQUEST and the connection is closed.
  bool header_ok(Conn &c) {
    const uint32_t version = vz_wire_get32(c.in, VZ_MSG_REQ_VERSION);
    const uint32_t length = vz_wire_get32(c.in, VZ_MSG_REQ_LENGTH);
    if (version == VZ_MSG_VERSION && length <= VZ_MSG_MAX_PAYLOAD) return true;
    log_now("peer uid %u pid %d: bad frame (version 0x%x, length %u)", static_cast<unsigned>(c.uid),
            static_cast<int>(c.pid), version, length);
    c.close_after = true;
    reply(c, static_cast<int32_t>(CERT_EN_BAD_REQUEST), 0);
    return false;
  }

  // A subscription leaves the connection slots for the subscribers' own,
  // or is refused with an ordinary reply.
  void subscribe(Conn &c, const uint8_t *payload, uint32_t len) {
    vztools::SubscribeRequest req;
    c.in_len = 0;
    c.close_after = true;
    if (!vztools::decode_subscribe_request(payload, len, &req)) {
      log_now("peer uid %u pid %d: malformed subscription (%u bytes)", static_cast<unsigned>(c.uid),
              static_cast<int>(c.pid), len);
      return reply(c, static_cast<int32_t>(CERT_EN_BAD_REQUEST), 0);
    }
    if (const char *why = subs_.no_slot_for(c.uid)) {
      if (no_slot_.take(vz_msg_now_ms())) {
        if (subs_.full()) {
          log_now("refused subscriber uid %u pid %d: %zu subscribers already",
                  static_cast<unsigned>(c.uid), static_cast<int>(c.pid), subs_.size());
        } else {
          log_now("refused subscriber uid %u pid %d: %s", static_cast<unsigned>(c.uid),
                  static_cast<int>(c.pid), why);
        }
      }
      return reply(c, static_cast<int32_t>(PSS2_ERR_NOMEM), 0);
    }
    // A history that cannot be read is refused, not sent empty: the
    // subscriber would take the holes for a history without changes. (A v1
    // subscriber is answered as it always was.)
    if (req.v2 && req.mode == vztools::SubscribeMode::kFromSeq) {
      const std::string problem = vztools::trail_read_problem(change_trail().options());
      if (!problem.empty()) {
        log_now("refused subscriber uid %u pid %d: cannot read the audit trail: %s",
                static_cast<unsigned>(c.uid), static_cast<int>(c.pid), problem.c_str());
        return reply(c, static_cast<int32_t>(PSS2_ERR_IO), put_text(c, problem));
      }
    }
    subs_.add(c.fd, c.uid, c.pid, req, change_trail());
    c.fd = -1;  // the subscribers' now
    c.dead = true;
  }

  void carry_out(Conn &c) {
    const uint32_t opcode = vz_wire_get32(c.in, VZ_MSG_REQ_OPCODE);
    const uint32_t op = vz_wire_get32(c.in, VZ_MSG_REQ_OP);
    const uint32_t len = vz_wire_get32(c.in, VZ_MSG_REQ_LENGTH);
    uint8_t *payload = c.in + VZ_MSG_REQ_HDR_SIZE;
    if (opcode == vztools::kSubscribeOpcode) return subscribe(c, payload, len);
    // Read once per connection, for its first write only: reads never pay.
    if (!c.named && is_recorded_write(opcode, op, payload, len)) {
      c.claimed = vztools::claimed_name(c.pid);
      c.named = true;
    }
    bool unanswered = false;
    const Outcome o = dispatch_in_role(
        opcode, op,
        [&] {
          return carry_out_and_record(opcode, op, payload, len,
                                      {static_cast<uint32_t>(c.uid), c.pid, c.claimed});
        },
        &unanswered);
    if (unanswered) {
      // The store went out and timed out: it may have committed. No answer
      // is better than a wrong one; the client reports the unknown outcome.
      // Its record, if it has one, is in the trail and published already.
      log_now(
          "request uid %u pid %d opcode %u op %u: a store timed out after it went out to the "
          "cluster; left unanswered (outcome unknown), connection closed",
          static_cast<unsigned>(c.uid), static_cast<int>(c.pid), opcode, op);
      c.dead = true;
      c.in_len = 0;
      return;
    }
    log_request(c, opcode, op, len, o);
    std::memcpy(c.out + VZ_MSG_REPLY_HDR_SIZE, payload, o.answer_len);
    reply(c, o.status, o.answer_len);
    consume_frame(c);
  }

  // A failure is written at once; a write, and with log_every_request any
  // request, waits for the next flush; other reads are only counted.
  void log_request(const Conn &c, uint32_t opcode, uint32_t op, uint32_t len, const Outcome &o) {
    const bool failed = is_failure(o.status);
    if (!failed && !options_.log_every_request && vz_msg_is_read_request(opcode, op)) {
      return reads_.add(vz_msg_now_ms());
    }
    auto write_line = failed ? log_now : log_line;
    // A storage failure on the cluster says what the cluster said (the
    // client gets the status alone): TLS refused, no quorum, the fence
    // gone, a database that no longer exists.
    const std::string why =
        failed && is_storage_status(o.status) ? vzplat::cluster_last_error() : std::string();
    write_line("request uid %u pid %d opcode %u kind %u op %u len %u status 0x%x%s%s",
               static_cast<unsigned>(c.uid), static_cast<int>(c.pid), opcode, o.kind, op, len,
               static_cast<unsigned>(o.status), why.empty() ? "" : ": ", why.c_str());
  }

  // The answer bytes are already in place after the reply header. The
  // peer has kRequestMs to take the whole reply.
  // Text in place of an answer, cut to what a v2 refusal carries; its
  // length.
  static uint32_t put_text(Conn &c, const std::string &text) {
    const std::string_view cut = vztools::utf8_head(text, vztools::kMaxLostReasonBytes);
    std::memcpy(c.out + VZ_MSG_REPLY_HDR_SIZE, cut.data(), cut.size());
    return static_cast<uint32_t>(cut.size());
  }

  void reply(Conn &c, int32_t status, uint32_t answer_len) {
    vz_wire_put32(c.out, VZ_MSG_REPLY_STATUS, static_cast<uint32_t>(status));
    vz_wire_put32(c.out, VZ_MSG_REPLY_LENGTH, answer_len);
    c.out_len = VZ_MSG_REPLY_HDR_SIZE + answer_len;
    c.out_off = 0;
    c.deadline = vz_msg_now_ms() + kRequestMs;
    flush(c);
  }

  void flush(Conn &c) {
    while (c.writing() && !c.dead) {
      const ssize_t n =
          send(c.fd, c.out + c.out_off, c.out_len - c.out_off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        c.out_off += static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
      } else {
        c.dead = true;
      }
    }
    if (!c.writing()) {
      c.out_len = c.out_off = 0;
      if (c.close_after) c.dead = true;
      c.deadline = vz_msg_now_ms() + kIdleCloseMs;
    }
  }

  void expire_and_sweep() {
    const int64_t now = vz_msg_now_ms();
    for (auto &c : conns_) {
      if (c->dead || now < c->deadline) continue;
      const unsigned uid = static_cast<unsigned>(c->uid);
      const int pid = static_cast<int>(c->pid);
      if (c->writing()) {
        log_now("peer uid %u pid %d took no reply within %lld ms: connection closed", uid, pid,
                static_cast<long long>(kRequestMs));
      } else if (c->in_len > 0) {
        log_now(
            "peer uid %u pid %d sent %zu bytes, no whole request, within %lld ms: "
            "connection closed",
            uid, pid, c->in_len, static_cast<long long>(kRequestMs));
      } else {
        log_line("peer uid %u pid %d idle: connection closed", uid, pid);
      }
      c->dead = true;
    }
    auto gone = std::remove_if(conns_.begin(), conns_.end(), [](const std::unique_ptr<Conn> &c) {
      if (c->dead && c->fd >= 0) close(c->fd);
      return c->dead;
    });
    if (gone != conns_.end()) paused_ = false;  // a descriptor is free again
    conns_.erase(gone, conns_.end());
  }

  const ServerOptions &options_;
  int listen_fd_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::vector<pollfd> fds_;
  std::vector<Waiting> waiting_;
  Subscribers subs_{options_.stream_queue_bytes};
  bool history_pending_ = false;
  bool paused_ = false;      // the listener is left out of the wait
  bool out_of_fds_ = false;  // since a stop, until the backlog drained
  int64_t retry_at_ = 0;
  LogBudget untrusted_{"refused connections of untrusted peers"};
  LogBudget no_slot_{"refused connections of trusted peers"};
  ReadTally reads_;
};

}  // namespace

int run_server(const ServerOptions &options, Listener *listener) {
  sigset_t wait_mask;
  install_signals(&wait_mask);
  log_flush();  // what start-up wrote is in the log before anyone is served
  fprintf(stderr, "vzd: listening on %s\n", options.socket_path.c_str());
  fflush(stderr);
  notify_ready(options.socket_path.c_str());
  int rc = 0;
  {
    Server server(options, listener->fd);
    rc = server.serve(wait_mask);
  }
  notify_stopping();
  close_listener(options.socket_path, listener);
  log_now("stopped");
  return rc;
}

}  // namespace vzd
