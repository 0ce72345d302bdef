// etcd_start_floor.cc: the least a program on the cluster does, for timing
// vzcfg's start against it: linked as vzcfg is (the platform library,
// which opens the cluster module at the first open), it opens one
// database on the storage service set by the environment
// (VZ_PLATFORM_STORE=etcd and the VZ_PLATFORM_ETCD_* settings, a sign-in
// among them when they name a user), reads one key and exits. Built with
// the benchmarks; run as
//
//   etcd_start_floor DB KEY     # exit status 0: the key was read (or is absent)
#include <cstdio>
#include <cstring>

#include "vzplat/pss2.h"

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DB KEY\n", argv[0]);
    return 2;
  }
  uint32_t st = 0;
  pss2_hdl_t h = pss2_open(argv[1], PSS2_OPEN_EXISTING, 0, 0, 0, &st);
  if (h == nullptr) {
    std::fprintf(stderr, "open %s: status 0x%x\n", argv[1], st);
    return 1;
  }
  pss2_desc_t key{argv[2], static_cast<uint32_t>(std::strlen(argv[2]))};
  const bool read = pss2_fetch(h, &key, &st) != nullptr || st == PSS2_ERR_NOT_FOUND;
  pss2_close(h);
  return read ? 0 : 1;
}
