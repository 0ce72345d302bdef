// command_bound.h: how long the library's shell-command runner waits for
// its command (my_system_conf, tables/command_runner.cc): the step of a
// key-pair SET that writes the key file. The daemon and vzcfg bound a call
// to the cluster by it, so a key-pair SET keeps its writer's lease for as
// long as the library may take; the number has this one home.
//
// It sits in format/ because that is the one room both the library's
// tables and the programs may include, and like the rest of format/ it
// depends on nothing. It is a compile-time constant: nothing is exported.
#ifndef VZ_FORMAT_COMMAND_BOUND_H_
#define VZ_FORMAT_COMMAND_BOUND_H_

#include <cstdint>

namespace vz {

// The runner polls its child this many times, this far apart.
inline constexpr int kCommandPolls = 6000;
inline constexpr int kCommandPollMs = 25;
// The longest a command may run before the runner gives up on it (150 s).
inline constexpr int64_t kCommandBoundMs = int64_t{kCommandPolls} * kCommandPollMs;

}  // namespace vz

#endif  // VZ_FORMAT_COMMAND_BOUND_H_
