// pss2_no_etcd.cc: the etcd backend's calls (pss2_etcd.h) in a build
// without it (cmake/etcd.cmake). There no open reaches etcd
// (VZ_PLATFORM_STORE=etcd is refused), so no handle is on etcd and none of
// these is ever called; they exist so that the nine calls dispatch alike
// in every build.
#ifndef VZ_ETCD

#include "pss2_etcd.h"

namespace vzplat {

uint32_t etcd_open(const char *, uint32_t, pss2_db **) { return PSS2_ERR_IO; }
void etcd_release(pss2_db *) {}
uint32_t etcd_store(pss2_db *, const pss2_desc_t *, const pss2_desc_t *) { return PSS2_ERR_IO; }
uint32_t etcd_remove(pss2_db *, const pss2_desc_t *) { return PSS2_ERR_IO; }
uint32_t etcd_fetch(pss2_db *, const pss2_desc_t *) { return PSS2_ERR_IO; }
uint32_t etcd_value_under_cursor(pss2_db *) { return PSS2_ERR_IO; }
uint32_t etcd_move_to_key(pss2_db *, const pss2_desc_t *) { return PSS2_ERR_IO; }
uint32_t etcd_move_next(pss2_db *) { return PSS2_ERR_IO; }
uint32_t etcd_copy(const char *, const char *) { return PSS2_ERR_IO; }

}  // namespace vzplat

#endif  // VZ_ETCD
