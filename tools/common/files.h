// files.h: writing to descriptors and opening log files, the same way in
// vzd, vzcfg and vzsnmp.
#ifndef VZ_TOOLS_COMMON_FILES_H_
#define VZ_TOOLS_COMMON_FILES_H_

#include <stdint.h>

#include <string_view>

namespace vztools {

// Writes all of text to fd, retrying after a signal; false when a write
// fails or writes nothing (errno tells).
bool write_all(int fd, std::string_view text);

// Opens path for appending as a log (created 0640): a regular file only,
// never through a symlink, and never blocking on a FIFO someone planted
// there. Sets *size to the file's size. Returns the descriptor (close on
// exec), or -1 with errno set: ELOOP for a symlink, ENXIO for a FIFO
// nobody reads, EINVAL for any other file that is not a regular one.
int open_log_file(const char *path, uint64_t *size);

}  // namespace vztools

#endif  // VZ_TOOLS_COMMON_FILES_H_
