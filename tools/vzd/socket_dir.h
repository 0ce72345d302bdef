// socket_dir.h: whether the daemon's socket may live where it is asked to.
//
// Whoever could write the socket's directory could put a socket of their
// own in place of ours, and whoever could write a directory above it could
// move that directory aside and put another in its place (clients would
// then refuse the listener, rightly, while the daemon went on unreachable).
// So the socket's directory (made 0755 when missing) must belong to root
// or the daemon's user and be writable by no one else; every directory
// above it, up to "/", must belong to root or the daemon's user and be
// writable by no one else unless it has the sticky bit, as /tmp has: there
// others may add entries of their own but cannot rename or remove ours. A
// symbolic link on the way must belong to root or the daemon's user too,
// and the directories it leads to are checked in the same way. A refusal
// names the directory at fault on standard error.
#ifndef VZD_SOCKET_DIR_H_
#define VZD_SOCKET_DIR_H_

#include <string>

namespace vzd {

// Creates the directory of socket_path when missing and checks it and the
// path to it; false (said on standard error) when the socket may not live
// there.
bool socket_dir_ok(const std::string &socket_path);

}  // namespace vzd

#endif  // VZD_SOCKET_DIR_H_
