// platform_internal.h: what the parts of the stand-in platform share.
//
// The settings (settings.cc) are read by the trace facility, the storage
// service and the system manager; the storage service asks the fault
// injector before each call and lets plat_reset drop its idle
// environments. Nothing here is exported from the platform library.
#ifndef VZPLAT_PLATFORM_INTERNAL_H_
#define VZPLAT_PLATFORM_INTERNAL_H_

#include <cstdint>
#include <string>

namespace vzplat {

// The storage functions that count calls and accept injected faults.
enum class Fn : unsigned {
  kOpen,
  kClose,
  kStore,
  kFetch,
  kDelete,
  kMove2Key,
  kMove2Location,
  kGetKey,
  kGetValue,
  kCount
};

// Counts one call of fn. Returns true (with *status the injected status)
// when this call is the armed faulty one; the caller then does nothing
// else. Thread safe. A build without fault injection (VZ_FAULT_INJECTION
// off: the installed one) neither counts nor fails a call, at no cost.
#if VZ_FAULT_INJECTION
bool fault_hit(Fn fn, uint32_t *status);
#else
inline bool fault_hit(Fn, uint32_t *) { return false; }
#endif

// Counts one commit (a plain handle's close that applied its writes, or a
// creating open's handle's store or delete); the armed crash point ends
// the process (SIGKILL) right after the commit it names.
void durable_write_done();
// Inside a commit, its work done and not yet committed: the armed crash
// point inside a commit ends the process (SIGKILL) there.
void commit_about_to_end();

// The data directory of relative URIs (never null). Settings are meant to
// be set before use; the reads take no lock.
std::string data_dir();
uint32_t vdc();
bool hist_level_on(uint32_t level);
bool print_level_on(uint32_t level);
// VZ_PLATFORM_STRICT=1: the storage service's strict mode (pss2_strict.h).
// Read once; the same for the whole life of the process.
bool strict_storage();

// The storage backend of later opens (VZ_PLATFORM_STORE): kRefused for a
// name of no backend, or etcd in a build without it.
enum class StoreKind { kLmdb, kEtcd, kRefused };
StoreKind store_kind();
// The etcd backend's cluster (VZ_PLATFORM_ETCD_*), and a number that
// changes whenever it may have (a setter or a reset). The sign-in's
// password is read from its file at each call of etcd_settings(); refusal
// says why the sign-in settings are refused (a user without a password
// file, a file group or others may read), and then every call fails.
struct EtcdSettings {
  std::string endpoints, ca, cert, key;
  std::string user, password, refusal;
  uint64_t generation = 0;
};
EtcdSettings etcd_settings();
uint64_t etcd_settings_generation();

// Trace ring: clears every recorded event (settings.cc calls it on reset).
void hist_clear_all();

// Storage service: closes the environments of this process that no handle
// uses any more (plat_reset).
void drop_idle_environments();

}  // namespace vzplat

#endif  // VZPLAT_PLATFORM_INTERNAL_H_
