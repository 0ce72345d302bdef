// pss2_backend_choice.cc: which backend (pss2_backend.h) the storage
// service's opens go to: the one VZ_PLATFORM_STORE names (settings.cc),
// LMDB by default, or one named by the caller (vzplat/pss2_named.h). The
// etcd backend is the cluster module's (cluster_module.h), loaded at the
// first open or copy that needs it; when it cannot be loaded, opens on it
// fail with PSS2_ERR_IO and the first says why on standard error.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "cluster_module.h"
#include "platform_internal.h"
#include "pss2_backend.h"
#include "vzplat/settings.h"

namespace vzplat {

namespace {

const Backend *cluster_backend(std::string *why) {
  const ClusterModule *m = cluster_module(why);
  return m != nullptr ? m->backend : nullptr;
}

}  // namespace

const Backend *backend_named(const char *name) {
  if (name == nullptr) return nullptr;
  if (std::strcmp(name, "lmdb") == 0) return &lmdb_backend();
  if (std::strcmp(name, "etcd") == 0) return cluster_backend(nullptr);
  return nullptr;
}

const Backend *chosen_backend() {
  switch (store_kind()) {
    case StoreKind::kLmdb:
      return &lmdb_backend();
    case StoreKind::kEtcd:
      return cluster_backend(nullptr);
    case StoreKind::kRefused:
      break;
  }
  return nullptr;
}

const Backend *backend_in_use() {
  if (const Backend *b = chosen_backend(); b != nullptr) return b;
  static std::once_flag said;
  std::call_once(said, [] { std::fprintf(stderr, "storage: %s\n", plat_store_refusal()); });
  return nullptr;
}

}  // namespace vzplat
