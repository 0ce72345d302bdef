// server.h: the daemon's listening socket and its single-threaded poll
// loop.
//
// The socket lives in a directory only root or the daemon's user can
// write, on a path no one else can change (socket_dir.h). It is bound
// before the daemon touches its databases, so a socket it must refuse
// stops the start before any repair; a client that connects before the
// start-up check is done waits in the backlog. The loop serves at most
// kMaxClients connections at once, at most kMaxClientsPerUid of one user
// and kMaxClientsPerPid of one process (vzplat/msg_wire.h says why), each
// with its own request and reply buffers; it accepts only peers whose user
// (SO_PEERCRED) is trusted, carries out one request at a time and serves
// any number of requests per connection. A request must arrive whole, and
// its reply be taken, within VZ_MSG_REQUEST_MS; a connection idle for
// VZ_MSG_IDLE_CLOSE_MS is closed. Refused connections are logged within a
// LogBudget (log.h). When no descriptor is left for a new connection, the
// loop stops waiting on the listener (which stays readable) until one of
// its connections closes or kAcceptRetryMs have passed, keeps serving the
// connections it has, and logs the stop and the recovery once each.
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

#include "vzplat/msg_wire.h"

namespace vzd {

constexpr size_t kMaxClients = VZ_MSG_MAX_CONNS;
constexpr size_t kMaxClientsPerUid = VZ_MSG_MAX_CONNS_PER_UID;
constexpr size_t kMaxClientsPerPid = VZ_MSG_MAX_CONNS_PER_PID;
// Descriptors may also free outside the loop's view (ENFILE is the whole
// system's): the listener is tried again this often.
constexpr int64_t kAcceptRetryMs = 500;

struct ServerOptions {
  std::string socket_path;
  std::vector<uid_t> trusted_uids;  // root and the daemon's own user are always trusted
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
// SIGTERM or SIGINT; then closes the listener. Returns the process exit
// status: 0 after a signal.
int run_server(const ServerOptions &options, Listener *listener);

}  // namespace vzd

#endif  // VZD_SERVER_H_
