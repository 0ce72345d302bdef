// seq_state.h: the subagent's one piece of state between runs, the
// sequence number of the last change it has notified and the epoch of the
// daemon's trail it belongs to, in a small file of its own (--state-file):
// the number in decimal, " epoch " and the epoch in 16 lowercase hex
// digits, and a newline. Epoch 0 (a trail from before epochs existed) is
// written as the number alone, the file's form before epochs, and such a
// file is read as epoch 0, never refused.
//
// It is written whole or not at all: into "<path>.tmp" beside it (a
// symlink or other file there is replaced, never followed), synced, then
// renamed over the file, so a crash or power loss leaves the old number
// or the new one. A restarted subagent subscribes from the number after
// it, so no change goes unnotified; one it had sent but not yet recorded
// is sent again with its own sequence number.
#ifndef VZSNMP_SEQ_STATE_H_
#define VZSNMP_SEQ_STATE_H_

#include <cstdint>
#include <string>

namespace vzsnmp {

enum class StateRead {
  kNone,  // no file: the subagent starts from now
  kRead,  // *seq holds the number, *epoch its epoch
  kBad,   // the file is there but holds no number (or cannot be read)
};

StateRead read_last_seq(const std::string &path, uint64_t *seq, uint64_t *epoch = nullptr);
// False (errno tells) when the file could not be replaced.
bool write_last_seq(const std::string &path, uint64_t seq, uint64_t epoch = 0);

}  // namespace vzsnmp

#endif  // VZSNMP_SEQ_STATE_H_
