// files.h: writing to descriptors and opening log files, the same way in
// vzd, vzcfg and vzsnmp.
#ifndef VZ_TOOLS_COMMON_FILES_H_
#define VZ_TOOLS_COMMON_FILES_H_

#include <stddef.h>
#include <stdint.h>

#include <string_view>

namespace vztools {

// Writes all of text to fd, retrying after a signal; false when a write
// fails or writes nothing (errno tells). *written, when given, is set to
// the bytes that went out either way.
bool write_all(int fd, std::string_view text, size_t *written = nullptr);

// Opens path for appending as a log (created 0640): a regular file of one
// name only, never through a symlink, and never blocking on a FIFO
// someone planted there. A second hard link would let whoever made it
// have the lines appended to a file of their choosing. Sets *size to the
// file's size. Returns the descriptor (close on exec), or -1 with errno
// set: ELOOP for a symlink, ENXIO for a FIFO nobody reads, EMLINK for a
// file with more than one link, EINVAL for any other file that is not a
// regular one.
int open_log_file(const char *path, uint64_t *size);
// The same checks for a file opened for reading and writing in place
// (created 0640), as the audit trail's marker of the write in hand.
int open_private_file(const char *path, uint64_t *size);

// Why open_log_file refused, for a message: "it is a symbolic link" and
// the like, else strerror(err).
const char *log_open_error(int err);

}  // namespace vztools

#endif  // VZ_TOOLS_COMMON_FILES_H_
