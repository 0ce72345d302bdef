// server.h: the daemon's listening socket and its single-threaded poll
// loop.
//
// The socket lives in a directory only root or the daemon's user can write
// (made 0755 when missing). The loop serves at most kMaxClients
// connections at once, at most kMaxClientsPerUid of one user, each with
// its own request and reply buffers; it accepts only peers whose user
// (SO_PEERCRED) is trusted, carries out one request at a time and serves
// any number of requests per connection. A request must arrive whole, and
// its reply be taken, within VZ_MSG_REQUEST_MS; a connection idle for
// VZ_MSG_IDLE_CLOSE_MS is closed (vzplat/msg_wire.h). SIGTERM and SIGINT
// end the loop after the request in hand; SIGUSR1 writes the event history
// to the log; SIGHUP reopens the log file. Signals are only taken inside
// the wait, so a request is never interrupted.
#ifndef VZD_SERVER_H_
#define VZD_SERVER_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include "vzplat/msg_wire.h"

namespace vzd {

constexpr size_t kMaxClients = VZ_MSG_MAX_CONNS;
constexpr size_t kMaxClientsPerUid = VZ_MSG_MAX_CONNS_PER_UID;

struct ServerOptions {
  std::string socket_path;
  std::vector<uid_t> trusted_uids;  // root and the daemon's own user are always trusted
};

// Checks the socket's directory, binds the socket (mode 0660; a stale
// socket is replaced only when it is a socket nobody answers on, never a
// file or a symlink), prints "vzd: listening on <path>" on standard error
// and serves until SIGTERM or SIGINT; then removes the socket file if it is
// still the one it bound. Returns the process exit status: 0 after a
// signal, 1 when the socket cannot be set up.
int run_server(const ServerOptions &options);

}  // namespace vzd

#endif  // VZD_SERVER_H_
