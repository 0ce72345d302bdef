// store_paths.cc: the runtime and persistent roots of the certificate store.
//
// Both roots depend on the calling process's virtual device context (only
// the low 16 bits of the system manager's answer count; VDC 1 has the plain
// paths, every other number a "vdc_<n>" component) and on the process-wide
// flag remote_cert_lookup, which selects the remote subtree. Each call
// recomputes its root into an exported static buffer and returns it. The
// runtime root always ends with "/", the persistent root never does.
#include <cstdint>
#include <cstdio>

#include "vererarevoziz.h"
#include "vzplat/sysmgr.h"

extern "C" {
VZ_EXPORT uint8_t remote_cert_lookup = 0;
VZ_EXPORT char tav_cert_store_path_runtime[256];
VZ_EXPORT char tav_cert_store_path_persistent[256];
}

namespace {

constexpr const char kRuntimeBase[] = "/oxal/etc/certstore/";
constexpr const char kRuntimeRemote[] = "remote/";
constexpr const char kRuntimeVdcPrefix[] = "/vdc_";
constexpr const char kPersistentVdcBase[] = "/mnt/pss/vdc_";
constexpr const char kPersistentSuffix[] = "/cert-store";
constexpr const char kPersistentRemoteSuffix[] = "/cert-store/remote";
constexpr const char kPersistentRoot[] = "/mnt/pss/cert-store";
constexpr const char kPersistentRemoteRoot[] = "/mnt/pss/cert-store/remote";

// The VDC is asked for once per root, so the test for VDC 1 and the number
// written into the path always agree.
int current_vdc() { return static_cast<int>(sysmgr_vdc_get() & 0xffffu); }

bool remote() { return remote_cert_lookup != 0; }

}  // namespace

extern "C" {

VZ_EXPORT void set_remote_cert_lookup(int on) { remote_cert_lookup = on != 0 ? 1 : 0; }

VZ_EXPORT unsigned int get_remote_cert_lookup(void) { return remote_cert_lookup; }

VZ_EXPORT char *get_cert_store_path_runtime(void) {
  const char *remote_dir = remote() ? kRuntimeRemote : "";
  const int vdc = current_vdc();
  if (vdc != 1) {
    std::snprintf(tav_cert_store_path_runtime, sizeof tav_cert_store_path_runtime, "%s%d%s%s",
                  kRuntimeVdcPrefix, vdc, kRuntimeBase, remote_dir);
  } else {
    std::snprintf(tav_cert_store_path_runtime, sizeof tav_cert_store_path_runtime, "%s%s",
                  kRuntimeBase, remote_dir);
  }
  return tav_cert_store_path_runtime;
}

VZ_EXPORT char *get_cert_store_path_persistent(void) {
  const int vdc = current_vdc();
  if (vdc != 1) {
    std::snprintf(tav_cert_store_path_persistent, sizeof tav_cert_store_path_persistent, "%s%d%s",
                  kPersistentVdcBase, vdc, remote() ? kPersistentRemoteSuffix : kPersistentSuffix);
  } else {
    std::snprintf(tav_cert_store_path_persistent, sizeof tav_cert_store_path_persistent, "%s",
                  remote() ? kPersistentRemoteRoot : kPersistentRoot);
  }
  return tav_cert_store_path_persistent;
}

}  // extern "C"
