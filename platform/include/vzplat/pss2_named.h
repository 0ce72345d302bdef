/*
 * pss2_named.h: opening a database on a backend named by the caller rather
 * than by VZ_PLATFORM_STORE (vzplat/settings.h), for a program that reads
 * an LMDB file (a repair's backup) while its own databases live on the
 * cluster. Only the tools use this header (cmake/rooms.cmake); the
 * library's opens always go to the backend of the settings.
 */
#ifndef VZPLAT_PSS2_NAMED_H_
#define VZPLAT_PSS2_NAMED_H_

#include <stdint.h>

#include "vzplat/pss2.h"

#ifdef __cplusplus
extern "C" {
#endif

/* pss2_open (vzplat/pss2.h) on the backend named by store ("lmdb" or
 * "etcd"), the process's setting left as it is: every later call on the
 * handle goes to that backend. A name of no backend this process can use
 * yields null with *status PSS2_ERR_INVALID. */
pss2_hdl_t plat_open_on_store(const char *store, const char *uri, uint32_t flags, uint32_t *status);

#ifdef __cplusplus
}
#endif

#endif /* VZPLAT_PSS2_NAMED_H_ */
