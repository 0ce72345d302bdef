// server.h: the daemon's listening socket and its single-threaded poll
// loop.
//
// The socket lives in a directory only root or the daemon's user can
// write, on a path no one else can change (socket_dir.h). It is bound
// before the daemon touches its databases, so a socket it must refuse
// stops the start before any repair; a client that connects before the
// start-up check is done waits in the backlog. The loop serves at most
// kMaxClients connections at once, at most kMaxClientsPerUid of one user
// and kMaxClientsPerPid of one process (below, why), each with its own
// request and reply buffers; it accepts only peers whose user (SO_PEERCRED)
// is trusted, carries out one request at a time and serves any number of
// requests per connection. A request must arrive whole, and its reply be
// taken, within kRequestMs; a connection idle for VZ_MSG_IDLE_CLOSE_MS
// (vzplat/msg_wire.h: the client end's reuse bound depends on it) is
// closed. Refused connections are logged within a LogBudget (log.h). When
// no descriptor is left for a new connection, the loop stops waiting on
// the listener (which stays readable) until one of its connections closes
// or kAcceptRetryMs have passed, keeps serving the connections it has, and
// logs the stop and the recovery once each.
// A connection whose request subscribes to the change stream leaves these
// slots for the subscribers' own (subscribers.h), and the idle close and the
// one-answer rule no longer apply to it. Each write's change record is in
// the audit trail before its answer goes out (changes.h).
// SIGTERM and SIGINT end the loop after the request in hand; SIGUSR1
// writes the event history to the log; SIGHUP reopens the log file.
// Signals are only taken inside the wait, so a request is never
// interrupted.
#ifndef VZD_SERVER_H_
#define VZD_SERVER_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vzd {

// Fair service: a connection beyond its process's share is closed at
// once, unread. One beyond its user's share, or when every slot is taken,
// waits unread, kMaxWaiting at most, for a slot of its user: it is taken
// in the order it came once one frees, and closed unread (refused) when
// its whole request is not in after kWaitForRequestMs, or no slot freed
// within kMaxWaitMs. Many short-lived clients of one user are so served
// in turn, while a trickler's surplus is shown the door as before. The
// user's share keeps one user from locking out another; the
// process's share (the peer's pid of SO_PEERCRED; a peer whose pid the
// daemon cannot see, as from another pid namespace, counts against its
// user's share only) keeps one process from locking out the others of its
// user, since the operator's tool, the SNMP agent and scripts all run as
// root. A process of the client end holds one connection, plus one per
// thread calling at the same time; 8 leaves room for a busy threaded
// caller while one process can hold only a quarter of its user's share, so
// at least 4 processes of one user must collude to fill that share.
constexpr size_t kMaxClients = 64;
constexpr size_t kMaxClientsPerUid = kMaxClients / 2;
constexpr size_t kMaxClientsPerPid = kMaxClientsPerUid / 4;
constexpr size_t kMaxWaiting = kMaxClients;
constexpr int64_t kWaitForRequestMs = 250;
constexpr int64_t kMaxWaitMs = 5000;
// A request must arrive whole within this time of its first byte, and its
// reply be taken within the same time, or the connection is closed.
constexpr int64_t kRequestMs = 2000;
// Descriptors may also free outside the loop's view (ENFILE is the whole
// system's): the listener is tried again this often.
constexpr int64_t kAcceptRetryMs = 500;

struct ServerOptions {
  std::string socket_path;
  std::vector<uid_t> trusted_uids;       // root and the daemon's own user are always trusted
  size_t stream_queue_bytes = 1u << 20;  // a change subscriber's queue (subscribers.h)
  // Each read served as asked gets a log line too, not only its count.
  bool log_every_request = false;
};

// The socket this daemon bound, so that it removes only its own.
struct Listener {
  int fd = -1;  // -1: none
  dev_t dev = 0;
  ino_t ino = 0;
};

// Checks the socket's directory (socket_dir.h) and binds the socket (mode
// 0660; a stale socket is replaced only when it is a socket nobody answers
// on, never a file or a symlink). Returns a Listener with fd -1, said on
// standard error, when it cannot.
Listener open_listener(const std::string &path);
// Closes the listener and removes the socket file if it is still the one
// it bound.
void close_listener(const std::string &path, Listener *listener);

// Prints "vzd: listening on <path>" on standard error and serves until
// SIGTERM or SIGINT; then closes the listener. Each turn of the loop is one
// of the writer role (writer_role.h), which may end the serving. Returns
// the process exit status: 0 after a signal, else the writer role's.
int run_server(const ServerOptions &options, Listener *listener);

}  // namespace vzd

#endif  // VZD_SERVER_H_
