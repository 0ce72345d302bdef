// store_root.h: a private view of the machine in which /oxal and /mnt/pss
// are fresh, empty directories, for the tests and benchmarks of code that
// uses those fixed store paths. Nothing on the real machine is touched.
#ifndef VZ_TESTS_SUPPORT_STORE_ROOT_H_
#define VZ_TESTS_SUPPORT_STORE_ROOT_H_

#include <functional>

namespace vz::test {

// Runs body in a child process that lives in a private mount namespace
// (and, when not root, a user namespace mapping it to root) whose root is a
// tmpfs mirroring the machine's root by bind mounts, except for /oxal and
// /mnt/pss, which are empty directories of that tmpfs. The working
// directory is kept where it still exists. Returns the child's exit status
// (body's result), 3 when the private root could not be set up (the reason
// is printed on standard error), or 128 plus the signal that ended the
// child. The temporary mount point is removed once the child has ended.
// REQUIRES: root, or unprivileged user namespaces.
int run_in_private_store_root(const std::function<int()> &body);

}  // namespace vz::test

#endif  // VZ_TESTS_SUPPORT_STORE_ROOT_H_
