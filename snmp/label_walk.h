// label_walk.h: the label-order walks of the SNMP agent.
//
// Operation 175 of the trustpoint, key-pair, filter-map and issuer-map
// tables is handed whole to these functions: each finds the entry whose
// label follows the record's label in label order (shorter labels first,
// labels of equal length in byte order) and fetches it through the table's
// own GET. On a non-zero result the caller's record is unchanged.
//
// A step has two layers, each written once for the four tables:
//   label-order GETNEXT  (cert_en_*_getnext_snmp)   the record in, the next
//                        entry out, through the table's GET on the caller's URI
//   next label           (cert_en_getnext_*)         the least label of the
//                        table after a given one, read from the database
//                        named by cert_en_pss_uri in one pass; a step keeps
//                        one label, never a snapshot
// Beside them, the fills (fill_cert_en_*) read every label of a table into
// the table's label snapshot; the steps do not use them.
//
// Label snapshots are process-wide and unlocked (trustpoints and key pairs
// share one). They hold every label of their table, however many there are.
//
// Thread safety: none. Walks and fills do not overlap anywhere in the
// process.
#ifndef VZ_SNMP_LABEL_WALK_H_
#define VZ_SNMP_LABEL_WALK_H_

#include <cstdint>

#include "vererarevoziz.h"

// ---- Label-order GETNEXT ---------------------------------------------------
// Finds the label that follows rec's label (label, label, map_name,
// issuer_name) and fetches its entry with the table's GET on uri, with the
// rest of rec as the caller gave it (a trustpoint or key-pair record with a
// non-zero index is therefore fetched by that index). On 0 the whole record
// is overwritten with the GET's result (host order as the GET leaves it).
// Returns 0; the table's end-of-table status (CERT_EN_TRUSTPOINT_NO_MORE,
// CERT_EN_RSA_KEYGEN_NO_MORE, CERT_EN_NO_MORE_ENTRIES) when no label
// follows; CERT_EN_LABEL_TOO_LONG when rec's label has no terminator within
// its field; -1 for a null rec; the status of a failed fill or of the GET.
// REQUIRES: walks do not overlap anywhere in the process.
int32_t cert_en_trustpoint_getnext_snmp(const char *uri, cert_en_trustpoint_conf_t *rec);
int32_t cert_en_rsa_keygen_getnext_snmp(const char *uri, cert_en_rsa_keygen_conf_t *rec);
int32_t cert_en_map_name_getnext_snmp(const char *uri, cert_en_filter_map_conf_t *rec);
int32_t cert_en_iss_name_getnext_snmp(const char *uri, cert_en_ssh_auth_conf_t *rec);

// ---- Next label ------------------------------------------------------------
// label holds the current label (the empty string asks for the first) in a
// buffer of at least one slot of the table's snapshot: 65 bytes for
// trustpoints and key pairs, 64 for filter and issuer maps. Reads every
// label of the table from the database named by cert_en_pss_uri in one
// pass, with the traces of the table's fill, and, on 0, writes the least
// label that follows the given one (which need not exist) into label,
// terminated.
// Returns 0; the table's end-of-table status when none follows;
// CERT_EN_LABEL_TOO_LONG (label untouched) when label has no terminator
// within one slot; the status that ended the reading. A cert_en_pss_uri without
// terminator within its 256 bytes fails the open with PSS2_ERR_INVALID.
uint32_t cert_en_getnext_trustpoint_label(char *label);
uint32_t cert_en_getnext_rsa_keypair_label(char *label);
uint32_t cert_en_getnext_map_name(char *label);
uint32_t cert_en_getnext_iss_name(char *label);

// ---- Fills -----------------------------------------------------------------
// Empties the table's snapshot and reads into it the label or name of every
// entry of the table in the database named by uri: trustpoint and key-pair
// record keys (the label at value offset 4), every filter-map key (the name
// at offset 0), every issuer-map key (the name at offset 4). An entry whose
// stored value ends before the label, or holds no terminator within the
// label's slot (65 or 64 bytes) or its own end, is skipped with an
// error-level trace: nothing past a value or a slot is read or written.
// *count receives the number of labels taken, also after a failure.
// Returns 0 when the walk reached the end of the table; otherwise the status
// of the failed open, positioning or value read, or PSS2_ERR_NOMEM when the
// snapshot could not grow. REQUIRES: count is not null.
uint32_t fill_cert_en_trustpoint_labels(const char *uri, int *count);
uint32_t fill_cert_en_rsa_keygen_labels(const char *uri, int *count);
uint32_t fill_cert_en_map_names(const char *uri, int *count);
uint32_t fill_cert_en_iss_names(const char *uri, int *count);

// ---- Label order -----------------------------------------------------------
// The comparator of the snapshots, for qsort: a shorter string first (-1
// when a is shorter, +1 when longer); strings of equal length as strcmp
// compares them, its result returned unchanged. So "a" < "b" < "aa" < "ab".
// REQUIRES: a and b are NUL-terminated strings.
int cert_en_label_compare(const void *a, const void *b);

#endif  // VZ_SNMP_LABEL_WALK_H_
