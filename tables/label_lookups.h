// label_lookups.h: the label lookups of the two label-keyed tables
// (trustpoints in trustpoint.cc, RSA key pairs in rsa_keygen.cc), the file
// check they share, and the rules both tables keep. Their exported
// operations cert_en_trustpoint_config and cert_en_rsa_keygen_config are
// declared in include/vererarevoziz.h; their shared frame is label_table.h.
//
// Rules both tables keep where the interface leaves a choice:
//  - A request whose label has no terminator within its 65-byte field (more
//    than 64 characters) is refused with CERT_EN_LABEL_TOO_LONG, for every
//    operation code but 175: before the entry trace, before anything is
//    opened or written, with the record untouched. The refusal is traced at
//    error level with the label cut to 64 characters.
//  - A stored value shorter than its record is copied only as far as it
//    reaches (GET, GETNEXT); the rest of the record is zero.
//    A stored label without terminator is traced cut to 64 characters.
//  - GET and GETNEXT return the index of the record's key and the stored
//    label, whatever the caller passed.
//  - The search for the lowest free index stops at the first probe that does
//    not find a record. When that probe failed with any status other than the
//    not-found status, the SET ends with that status and writes nothing.
//  - A SET never writes on a state it could not read: a failed label lookup
//    on a SET that names its index (the label might belong to another index)
//    and a failed read of the record at the index (its label's map entry could
//    not be removed) end the SET with that status and write nothing.
//  - A count already at (or, in a damaged database, above) the table's
//    maximum refuses a new entry; a count of 0 is never lowered below 0.
//  - Trustpoints refuse a SET with an empty label (CERT_EN_ITEM_UNKNOWN); key
//    pairs accept one, as they always have: it is stored and found like any
//    other label.
//
// Thread safety: none; calls on one database must not overlap.
#ifndef VZ_TABLES_LABEL_LOOKUPS_H_
#define VZ_TABLES_LABEL_LOOKUPS_H_

#include <cstdint>

#include "vererarevoziz.h"

// The index of a trustpoint label. db: an open configuration database.
// REQUIRES: label is NUL-terminated within 65 bytes.
// Returns 0 with *index the index as stored (network order);
// CERT_EN_TRUSTPOINT_NOT_FOUND when the label has no map entry; or the
// storage status of a failed positioning or read (*index untouched).
uint32_t find_cert_en_trustpoint(cert_en_pss_hdl_t db, const char *label, uint32_t *index);

// The same for an RSA key-pair label; CERT_EN_RSA_KEYGEN_NOT_FOUND when the
// label has no map entry.
uint32_t find_cert_en_rsakey(cert_en_pss_hdl_t db, const char *label, uint32_t *index);

// 1 when path exists (access with F_OK succeeds), else 0 (a null path
// included).
int cert_en_file_exists(const char *path);

#endif  // VZ_TABLES_LABEL_LOOKUPS_H_
