// variables.cc: the exported variables that the library's users fill in.
//
// All are zero when the library is loaded. Only cert_en_pss_uri is read by
// the library (the label snapshot readers open the configuration database
// by it); the others are kept for callers.
#include "vererarevoziz.h"

extern "C" {

VZ_EXPORT char cert_en_pss_uri[256] = {};
VZ_EXPORT char cert_en_debug_pss_uri[256] = {};
VZ_EXPORT uint32_t running_config_uri = 0;
VZ_EXPORT uint32_t cert_en_enroll_type_t = 0;
VZ_EXPORT char accounting_log_str[500] = {};

}  // extern "C"
