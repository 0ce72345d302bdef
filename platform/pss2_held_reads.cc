// pss2_held_reads.cc: the reads one operation holds across its handles
// (vzplat/pss2_held_reads.h), kept per thread in the platform library so
// that holding starts before the cluster module is loaded (the operation's
// first open may load it) and the module finds them whenever it reads or
// commits.
#include "vzplat/pss2_held_reads.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "pss2_backend.h"

namespace vzplat {

namespace {
thread_local std::optional<std::map<std::string, int64_t>> t_held;
}  // namespace

std::map<std::string, int64_t> *held_reads() { return t_held ? &*t_held : nullptr; }

}  // namespace vzplat

extern "C" {

void plat_hold_reads_begin(void) { vzplat::t_held.emplace(); }

void plat_hold_reads_end(void) { vzplat::t_held.reset(); }

}  // extern "C"
