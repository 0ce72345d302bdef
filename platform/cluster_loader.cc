// cluster_loader.cc: finding and opening the cluster module
// (cluster_module.h) at its first use, once per process.
//
// The module lies next to the platform library (found by dladdr on this
// file's code), in the build tree as in the install; the setting
// VZ_PLATFORM_CLUSTER_MODULE, when not empty, names its path instead. It
// is opened RTLD_NOW, so a missing library of its own is said at once, and
// never closed: the handles and threads it makes live until exit.
#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "cluster_module.h"

namespace vzplat {
namespace {

// A build without the cluster (cmake/etcd.cmake) has no module to look for.
#ifdef VZ_ETCD
constexpr bool kBuiltWithModule = true;
constexpr const char *kModuleFile = VZ_CLUSTER_MODULE_FILE;  // its SONAME
#else
constexpr bool kBuiltWithModule = false;
constexpr const char *kModuleFile = "";
#endif

std::string module_path() {
  if (const char *p = std::getenv("VZ_PLATFORM_CLUSTER_MODULE"); p != nullptr && *p != '\0') {
    return p;
  }
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(&cluster_module), &info) != 0 && info.dli_fname != nullptr) {
    const std::string self = info.dli_fname;
    if (const size_t slash = self.rfind('/'); slash != std::string::npos) {
      return self.substr(0, slash + 1) + kModuleFile;
    }
  }
  return kModuleFile;
}

struct Loaded {
  const ClusterModule *module = nullptr;
  std::string why;  // when module is null
};

Loaded load() {
  Loaded l;
  if (!kBuiltWithModule) {
    l.why = "this build has no cluster backend";
    return l;
  }
  const std::string path = module_path();
  void *so = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (so == nullptr) {
    const char *err = dlerror();
    l.why = "the cluster backend cannot be loaded: " + std::string(err != nullptr ? err : path);
    return l;
  }
  using Entry = const ClusterModule *(*)();
  auto entry = reinterpret_cast<Entry>(dlsym(so, "vz_cluster_module"));
  if (entry == nullptr) {
    l.why = "the cluster backend cannot be loaded: " + path + " has no vz_cluster_module";
    return l;
  }
  l.module = entry();
  return l;
}

}  // namespace

const ClusterModule *cluster_module(std::string *why) {
  static const Loaded loaded = load();
  if (loaded.module == nullptr && why != nullptr) *why = loaded.why;
  return loaded.module;
}

}  // namespace vzplat
