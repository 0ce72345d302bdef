// pss2_backend_choice.cc: which backend (pss2_backend.h) the storage
// service's opens go to: the one VZ_PLATFORM_STORE names (settings.cc),
// LMDB by default. The etcd backend is there only in a build with it
// (cmake/etcd.cmake); elsewhere its name is refused by the settings.
#include <cstring>

#include "platform_internal.h"
#include "pss2_backend.h"
#if VZ_ETCD
#include "pss2_etcd.h"
#endif

namespace vzplat {

const Backend *backend_named(const char *name) {
  if (name == nullptr) return nullptr;
  if (std::strcmp(name, "lmdb") == 0) return &lmdb_backend();
#if VZ_ETCD
  if (std::strcmp(name, "etcd") == 0) return &etcd_backend();
#endif
  return nullptr;
}

const Backend *chosen_backend() {
  switch (store_kind()) {
    case StoreKind::kLmdb:
      return &lmdb_backend();
    case StoreKind::kEtcd:
#if VZ_ETCD
      return &etcd_backend();
#else
      break;
#endif
    case StoreKind::kRefused:
      break;
  }
  return nullptr;
}

}  // namespace vzplat
