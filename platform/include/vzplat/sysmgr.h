/* sysmgr.h: the system manager call a port must supply. */
#ifndef VZPLAT_SYSMGR_H_
#define VZPLAT_SYSMGR_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The virtual device context of the calling process: the platform setting
 * (vzplat/settings.h), 1 by default. */
uint32_t sysmgr_vdc_get(void);

#ifdef __cplusplus
}
#endif

#endif /* VZPLAT_SYSMGR_H_ */
