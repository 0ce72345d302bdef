// variables.cc: the exported variables that no table or store operation
// owns, the ones the library's users fill in.
//
// All are zero when the library is loaded. Only cert_en_pss_uri is read by
// the library (the label snapshot readers open the configuration database
// by it); the others are kept for callers. The other exported variables
// live beside the code that owns them: cert_en_enable_info_str_table and
// its size in tables/enable_info.cc, cert_en_rsa_key_usage_t in
// tables/rsa_keygen.cc, remote_cert_lookup and the two store roots in
// store/store_paths.cc.
#include "vererarevoziz.h"

extern "C" {

VZ_EXPORT char cert_en_pss_uri[256] = {};
VZ_EXPORT char cert_en_debug_pss_uri[256] = {};
VZ_EXPORT uint32_t running_config_uri = 0;
VZ_EXPORT uint32_t cert_en_enroll_type_t = 0;
VZ_EXPORT char accounting_log_str[500] = {};

}  // extern "C"
