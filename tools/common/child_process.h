// child_process.h: running a job that may crash in a child process.
//
// Reading a damaged database file can crash the storage engine (an abort,
// a bus error on a truncated map, a stray pointer). A program that must
// not die of a file it reads runs the reading in a forked child: the child
// writes what it has to say to a pipe, and the parent learns how the child
// ended, so a crash becomes a report about the file. The child shares the
// parent's open descriptors, locks held on them included, and the parent
// outlives it: whatever the parent holds is held for the child's whole
// run.
#ifndef VZ_TOOLS_COMMON_CHILD_PROCESS_H_
#define VZ_TOOLS_COMMON_CHILD_PROCESS_H_

#include <functional>
#include <string>

namespace vztools {

// How a child ended.
struct ChildEnd {
  bool started = false;  // false: no pipe or no fork (errno told then)
  bool exited = false;   // true: it returned an exit status (code)
  int code = 0;          // the exit status, when exited
  int signal = 0;        // the signal that ended it, when !exited
};

// Runs job in a forked child and collects everything it writes to the
// descriptor it is given into *output. The child ends with _exit(0) when
// job returns; job may _exit with a status of its own. Standard streams
// are flushed before the fork, so nothing buffered is written twice.
ChildEnd run_in_child(const std::function<void(int fd)> &job, std::string *output);

}  // namespace vztools

#endif  // VZ_TOOLS_COMMON_CHILD_PROCESS_H_
