// server.h: the daemon's listening socket and its single-threaded poll
// loop.
//
// The loop serves at most kMaxClients connections at once, each with its
// own request and reply buffers and an idle deadline; it accepts only peers
// whose user (SO_PEERCRED) is trusted, and carries out one request at a
// time. SIGTERM and SIGINT end it after the request in hand; SIGUSR1 writes
// the event history to the log. Signals are only taken inside the wait, so
// a request is never interrupted.
#ifndef VZD_SERVER_H_
#define VZD_SERVER_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace vzd {

constexpr size_t kMaxClients = 64;
constexpr int kIdleMs = 5000;

struct ServerOptions {
  std::string socket_path;
  std::vector<uid_t> trusted_uids;  // root and the daemon's own user are always trusted
};

// Binds the socket (mode 0660; a stale socket file is removed only when
// nothing answers on it), prints "vzd: listening on <path>" on standard
// error and serves until SIGTERM or SIGINT; then removes the socket file.
// Returns the process exit status: 0 after a signal, 1 when the socket
// cannot be set up.
int run_server(const ServerOptions &options);

}  // namespace vzd

#endif  // VZD_SERVER_H_
