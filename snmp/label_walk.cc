// label_walk.cc: placeholder until the label-order walks land; every walk
// reports the end of its table.
#include "snmp/label_walk.h"

int32_t cert_en_trustpoint_getnext_snmp(const char *, cert_en_trustpoint_conf_t *) {
  return static_cast<int32_t>(CERT_EN_TRUSTPOINT_NO_MORE);
}
int32_t cert_en_rsa_keygen_getnext_snmp(const char *, cert_en_rsa_keygen_conf_t *) {
  return static_cast<int32_t>(CERT_EN_RSA_KEYGEN_NO_MORE);
}
int32_t cert_en_map_name_getnext_snmp(const char *, cert_en_filter_map_conf_t *) {
  return static_cast<int32_t>(CERT_EN_NO_MORE_ENTRIES);
}
int32_t cert_en_iss_name_getnext_snmp(const char *, cert_en_ssh_auth_conf_t *) {
  return static_cast<int32_t>(CERT_EN_NO_MORE_ENTRIES);
}
