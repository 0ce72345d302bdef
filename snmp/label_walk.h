// label_walk.h: the label-order walks of the SNMP agent.
//
// Operation 175 of the trustpoint, key-pair, filter-map and issuer-map
// tables is handed whole to these functions: each finds the entry whose
// label follows the record's label in label order (shorter labels first,
// labels of equal length in byte order) and fetches it through the table's
// own GET. On a non-zero result the caller's record is unchanged.
// REQUIRES: rec is not null; walks do not overlap anywhere in the process.
#ifndef VZ_SNMP_LABEL_WALK_H_
#define VZ_SNMP_LABEL_WALK_H_

#include <cstdint>

#include "vererarevoziz.h"

int32_t cert_en_trustpoint_getnext_snmp(const char *uri, cert_en_trustpoint_conf_t *rec);
int32_t cert_en_rsa_keygen_getnext_snmp(const char *uri, cert_en_rsa_keygen_conf_t *rec);
int32_t cert_en_map_name_getnext_snmp(const char *uri, cert_en_filter_map_conf_t *rec);
int32_t cert_en_iss_name_getnext_snmp(const char *uri, cert_en_ssh_auth_conf_t *rec);

#endif  // VZ_SNMP_LABEL_WALK_H_
