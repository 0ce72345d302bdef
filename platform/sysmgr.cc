// sysmgr.cc: the system manager of the stand-in platform: the VDC number of
// the calling process is the platform setting (1 unless set).
#include "vzplat/sysmgr.h"

#include "platform_internal.h"

extern "C" uint32_t sysmgr_vdc_get(void) { return vzplat::vdc(); }
