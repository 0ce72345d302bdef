/*
 * vererarevoziz.h: the whole exported interface of libvererarevoziz.
 *
 * The library keeps the certificate-enrolment daemon's PKI configuration in
 * two databases of the platform's persistent storage service (PSS, reached
 * through its pss2_* calls: the configuration database and the debug
 * database), walks four of its tables in SNMP label order,
 * carries requests from client processes to the daemon, and computes the
 * certificate-store file layout.
 *
 * Conventions that hold for every function below:
 *  - Statuses are 32-bit. 0 is success, -1 a null record pointer, the
 *    storage not-found status CERT_EN_PSS_ERR_NOT_FOUND (0x40480003) means a
 *    key is absent, any other storage status is passed through unchanged, and
 *    the library's own codes have the form 0x40db00nn.
 *  - Every configuration operation opens its database, works on the caller's
 *    record in place and closes the database before it returns. Which fields
 *    of the record are in host and which in network (big-endian) order on
 *    return is stated at each operation; "net" means network order.
 *  - Labels (trustpoints, key pairs, common operation parameters) are
 *    NUL-terminated within a 65-byte field, at most 64 characters; map and
 *    issuer names within a 64-byte field, at most 63 characters. A record
 *    whose label or name has no terminator within its field is refused with
 *    CERT_EN_LABEL_TOO_LONG before anything is written.
 *  - Thread safety: none. The file-creation mask, the label snapshots, the
 *    static path buffers and remote_cert_lookup are process-wide and
 *    unlocked. Callers serialise configuration calls on one database, and
 *    label-order walks must not overlap anywhere in the process.
 *  - No C++ exception crosses this interface.
 */
#ifndef VERERAREVOZIZ_H_
#define VERERAREVOZIZ_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VZ_BUILDING_LIBRARY)
#define VZ_EXPORT __attribute__((visibility("default")))
#else
#define VZ_EXPORT
#endif

/* ------------------------------------------------------------------------ */
/* Operation codes of the configuration operations.                         */

#define CERT_EN_GET_REQ 1
#define CERT_EN_GETNEXT_REQ 2 /* next entry in key order */
#define CERT_EN_SET_REQ 3     /* create or replace */
#define CERT_EN_DELETE_REQ 4
#define CERT_EN_SNMP_GETNEXT_REQ 175 /* next entry in label order */

/* ------------------------------------------------------------------------ */
/* Status codes.                                                            */

#define CERT_EN_OK 0
#define CERT_EN_PSS_ERR_NOT_FOUND 0x40480003u /* storage: key absent */

#define CERT_EN_TRUSTPOINT_NOT_FOUND 0x40db0002u
#define CERT_EN_TRUSTPOINT_NO_MORE 0x40db0003u
#define CERT_EN_MAX_TRUSTPOINT_CONFIGURED 0x40db0004u
#define CERT_EN_DUPLICATE_TRUSTPOINT_LABEL 0x40db0005u
#define CERT_EN_TRUSTPOINT_INDEX_INVALID 0x40db0006u
#define CERT_EN_RSA_KEYGEN_NOT_FOUND 0x40db0007u
#define CERT_EN_RSA_KEYGEN_NO_MORE 0x40db0008u
#define CERT_EN_MAX_RSA_KEYGEN_CONFIGURED 0x40db0009u
#define CERT_EN_DUPLICATE_RSA_KEYGEN_LABEL 0x40db000au
#define CERT_EN_RSA_KEYGEN_INDEX_INVALID 0x40db000bu
#define CERT_EN_CA_AUTHENTICATED 0x40db0010u
#define CERT_EN_ITEM_UNKNOWN 0x40db0026u
#define CERT_EN_NO_MORE_ENTRIES 0x40db0036u

/* A label or name in a request has no terminator within its field (a label
 * of more than 64 characters, a map or issuer name of more than 63). Every
 * table refuses such a request with this status before it writes anything
 * and without reading past the field. */
#define CERT_EN_LABEL_TOO_LONG 0x40db0040u
/* The daemon received a request it does not carry out itself (key
 * generation, enrollment, common operations). */
#define CERT_EN_NOT_SUPPORTED 0x40db0041u
/* The daemon received a malformed request (unknown message opcode, wrong
 * record length for its kind, a common-operation length out of bounds). */
#define CERT_EN_BAD_REQUEST 0x40db0042u
/* The daemon's database path no longer names the file whose writer lock it
 * holds (the file was moved aside, removed or replaced): it refuses the
 * request, reads and writes alike, until it has taken the writer lock of
 * what the path names now and checked that file as at start; then it
 * serves it (a removed file is created at its first open). Nothing was
 * read or written. */
#define CERT_EN_DB_REPLACED 0x40db0043u

/* ------------------------------------------------------------------------ */
/* Storage handle and descriptor, as the platform storage service defines   */
/* them.                                                                    */

typedef void *cert_en_pss_hdl_t;

typedef struct cert_en_pss_desc {
  void *ptr;    /* bytes of the key or value */
  uint32_t len; /* their number */
} cert_en_pss_desc_t;

/* ------------------------------------------------------------------------ */
/* Records. Packed; their bytes are the stored value and the request         */
/* payload at once, so every offset is part of the stored and wire format.  */

#define CERT_EN_LABEL_SIZE 65 /* label field: 64 characters and a NUL */
#define CERT_EN_NAME_SIZE 64  /* map and issuer names: 63 and a NUL */

#pragma pack(push, 1)

/* Trustpoint, 1189 bytes. Key kind 3. */
typedef struct cert_en_trustpoint_conf {
  uint32_t index;                 /* 0: 1-26; 0 in a request: by label */
  char label[CERT_EN_LABEL_SIZE]; /* 4 */
  uint8_t tp_data[1092];          /* 69: carried unchanged */
  uint32_t tp_params[5];          /* 1161 */
  uint32_t tp_param6;             /* 1181 */
  uint32_t set_time;              /* 1185: time of the last SET */
} cert_en_trustpoint_conf_t;

/* RSA key pair, 79 bytes. Key kind 2. */
typedef struct cert_en_rsa_keygen_conf {
  uint32_t index;                 /* 0: 1-16; 0 in a request: by label */
  char label[CERT_EN_LABEL_SIZE]; /* 4 */
  uint32_t key_param;             /* 69 */
  uint8_t key_opts[2];            /* 73: never byte-swapped */
  uint32_t set_time;              /* 75 */
} cert_en_rsa_keygen_conf_t;

/* Certificate filter map, 260 bytes. Key kind 9, keyed by map_name. */
typedef struct cert_en_filter_map_conf {
  char map_name[CERT_EN_NAME_SIZE];      /* 0 */
  char subject_name[CERT_EN_NAME_SIZE];  /* 64 */
  char altname_email[CERT_EN_NAME_SIZE]; /* 128 */
  char altname_upn[CERT_EN_NAME_SIZE];   /* 192 */
  uint32_t set_time;                     /* 256 */
} cert_en_filter_map_conf_t;

/* SSH-authentication issuer map, 200 bytes. Key kind 16, keyed by
 * issuer_name. */
typedef struct cert_en_ssh_auth_conf {
  uint32_t iss_param;                  /* 0 */
  char issuer_name[CERT_EN_NAME_SIZE]; /* 4 */
  char map1[CERT_EN_NAME_SIZE];        /* 68 */
  char map2[CERT_EN_NAME_SIZE];        /* 132 */
  uint32_t set_time;                   /* 196 */
} cert_en_ssh_auth_conf_t;

/* Remote certificate-store record, 76 bytes. Key kind 7, keyed by
 * remote_id. */
typedef struct cert_en_remote_conf {
  uint32_t remote_id;      /* 0 */
  int32_t crl_timer;       /* 4: hours */
  uint8_t remote_info[64]; /* 8: carried unchanged */
  uint32_t set_time;       /* 72 */
} cert_en_remote_conf_t;

/* Common operation parameters of a trustpoint, 1229 bytes. Key kind 6,
 * keyed by label. */
typedef struct cert_en_common_op_param {
  char label[CERT_EN_LABEL_SIZE]; /* 0 */
  uint8_t param_data1[643];       /* 65: carried unchanged */
  uint32_t op_param1;             /* 708 */
  uint32_t op_param2;             /* 712 */
  uint8_t param_data2[513];       /* 716: carried unchanged */
} cert_en_common_op_param_t;

/* Request records that no table keeps. */

/* Enable-info request, 8 bytes (request kind 1). */
typedef struct cert_en_enable_info_req {
  uint32_t item;  /* 0 */
  uint32_t value; /* 4 */
} cert_en_enable_info_req_t;

/* Key-generation request, 80 bytes (request kind 3). */
typedef struct cert_en_rsa_keygen_req {
  uint8_t keygen_opt;                /* 0: never byte-swapped */
  cert_en_rsa_keygen_conf_t keypair; /* 1 */
} cert_en_rsa_keygen_req_t;

/* Enrollment request, 1613 bytes (request kind 7). */
typedef struct cert_en_enroll_req {
  uint8_t enroll_data[1609]; /* 0: carried unchanged */
  uint32_t enroll_param;     /* 1609 */
} cert_en_enroll_req_t;

/* Common operation request (request kind 8): a 20-byte header followed by
 * req_len - 20 bytes of payload. The payload integer that op_type selects
 * lies at most at payload offset 1609, so a request is at most
 * CERT_EN_COMMON_OP_REQ_MAX bytes. */
typedef struct cert_en_common_op_req {
  uint32_t hdr_word0;   /* 0 */
  uint32_t op_type;     /* 4: 1-8, selects the payload integer */
  uint32_t hdr_word2;   /* 8: the payload integer is swapped only while 0 */
  uint32_t hdr_word3;   /* 12 */
  uint32_t req_len;     /* 16: bytes of the whole request */
  uint8_t op_payload[]; /* 20 */
} cert_en_common_op_req_t;

#pragma pack(pop)

/* The layouts above are a stored and a wire format: they must not move. */
#ifdef __cplusplus
#define VZ_LAYOUT_ASSERT(c, m) static_assert(c, m)
#else
#define VZ_LAYOUT_ASSERT(c, m) _Static_assert(c, m)
#endif
#define VZ_AT(t, f, o) VZ_LAYOUT_ASSERT(offsetof(t, f) == (o), #t "." #f)
#define VZ_SIZE(t, s) VZ_LAYOUT_ASSERT(sizeof(t) == (s), "sizeof " #t)
VZ_SIZE(cert_en_trustpoint_conf_t, 1189);
VZ_AT(cert_en_trustpoint_conf_t, label, 4);
VZ_AT(cert_en_trustpoint_conf_t, tp_data, 69);
VZ_AT(cert_en_trustpoint_conf_t, tp_params, 1161);
VZ_AT(cert_en_trustpoint_conf_t, tp_param6, 1181);
VZ_AT(cert_en_trustpoint_conf_t, set_time, 1185);
VZ_SIZE(cert_en_rsa_keygen_conf_t, 79);
VZ_AT(cert_en_rsa_keygen_conf_t, label, 4);
VZ_AT(cert_en_rsa_keygen_conf_t, key_param, 69);
VZ_AT(cert_en_rsa_keygen_conf_t, key_opts, 73);
VZ_AT(cert_en_rsa_keygen_conf_t, set_time, 75);
VZ_SIZE(cert_en_filter_map_conf_t, 260);
VZ_AT(cert_en_filter_map_conf_t, subject_name, 64);
VZ_AT(cert_en_filter_map_conf_t, altname_email, 128);
VZ_AT(cert_en_filter_map_conf_t, altname_upn, 192);
VZ_AT(cert_en_filter_map_conf_t, set_time, 256);
VZ_SIZE(cert_en_ssh_auth_conf_t, 200);
VZ_AT(cert_en_ssh_auth_conf_t, issuer_name, 4);
VZ_AT(cert_en_ssh_auth_conf_t, map1, 68);
VZ_AT(cert_en_ssh_auth_conf_t, map2, 132);
VZ_AT(cert_en_ssh_auth_conf_t, set_time, 196);
VZ_SIZE(cert_en_remote_conf_t, 76);
VZ_AT(cert_en_remote_conf_t, crl_timer, 4);
VZ_AT(cert_en_remote_conf_t, remote_info, 8);
VZ_AT(cert_en_remote_conf_t, set_time, 72);
VZ_SIZE(cert_en_common_op_param_t, 1229);
VZ_AT(cert_en_common_op_param_t, param_data1, 65);
VZ_AT(cert_en_common_op_param_t, op_param1, 708);
VZ_AT(cert_en_common_op_param_t, op_param2, 712);
VZ_AT(cert_en_common_op_param_t, param_data2, 716);
VZ_SIZE(cert_en_enable_info_req_t, 8);
VZ_AT(cert_en_enable_info_req_t, value, 4);
VZ_SIZE(cert_en_rsa_keygen_req_t, 80);
VZ_AT(cert_en_rsa_keygen_req_t, keypair, 1);
VZ_SIZE(cert_en_enroll_req_t, 1613);
VZ_AT(cert_en_enroll_req_t, enroll_param, 1609);
VZ_SIZE(cert_en_common_op_req_t, 20);
VZ_AT(cert_en_common_op_req_t, op_type, 4);
VZ_AT(cert_en_common_op_req_t, hdr_word2, 8);
VZ_AT(cert_en_common_op_req_t, hdr_word3, 12);
VZ_AT(cert_en_common_op_req_t, req_len, 16);
VZ_AT(cert_en_common_op_req_t, op_payload, 20);
#undef VZ_AT
#undef VZ_SIZE

#define CERT_EN_COMMON_OP_HDR_SIZE 20u
#define CERT_EN_COMMON_OP_REQ_MAX 1633u

/* Row of the enable item name table. */
typedef struct cert_en_enable_info_str {
  uint32_t item;
  const char *name;
} cert_en_enable_info_str_t;

/* ------------------------------------------------------------------------ */
/* Request kinds and their message opcodes. CMI, the client message        */
/* interface: a client process's request to the daemon (cert_en_cmi).      */

#define CERT_EN_CMI_ENABLE_INFO 1
#define CERT_EN_CMI_RSA_KEYGEN_CONFIG 2
#define CERT_EN_CMI_RSA_KEYGEN_REQ 3
#define CERT_EN_CMI_TRUSTPOINT_CONFIG 4
#define CERT_EN_CMI_ENROLL_REQ 7
#define CERT_EN_CMI_COMMON_OP_REQ 8
#define CERT_EN_CMI_COMMON_OP_PARAM_CONFIG 10
#define CERT_EN_CMI_REMOTE_CONFIG 11
#define CERT_EN_CMI_CONFIG 12
#define CERT_EN_CMI_FILTER_MAP_CONFIG 13
#define CERT_EN_CMI_SSH_AUTH_CONFIG 14

#define CERT_EN_MSG_ENABLE_INFO 8436            /* kind 1 */
#define CERT_EN_MSG_RSA_KEYGEN_CONFIG 8433      /* kind 2 */
#define CERT_EN_MSG_RSA_KEYGEN_REQ 8432         /* kind 3 */
#define CERT_EN_MSG_TRUSTPOINT_CONFIG 8431      /* kind 4 */
#define CERT_EN_MSG_ENROLL_REQ 8434             /* kind 7 */
#define CERT_EN_MSG_COMMON_OP_REQ 8439          /* kind 8 */
#define CERT_EN_MSG_COMMON_OP_PARAM_CONFIG 8457 /* kind 10 */
#define CERT_EN_MSG_REMOTE_CONFIG 7945          /* kind 11 */
#define CERT_EN_MSG_CONFIG 7947                 /* kind 12 */
#define CERT_EN_MSG_FILTER_MAP_CONFIG 7948      /* kind 13 */
#define CERT_EN_MSG_SSH_AUTH_CONFIG 7949        /* kind 14 */

/* ======================================================================== */
/* Exported variables.                                                      */

/* URI of the configuration database. The label-order walks read their
 * label snapshots from the database it names; every other operation takes
 * its URI as an argument. Zero at load; set by the library's users. */
extern VZ_EXPORT char cert_en_pss_uri[256];
/* URI of the debug database, for callers; the library does not read it. */
extern VZ_EXPORT char cert_en_debug_pss_uri[256];
/* For callers; the library does not read it. */
extern VZ_EXPORT uint32_t running_config_uri;
/* 1 selects the remote subtree of both certificate stores. */
extern VZ_EXPORT uint8_t remote_cert_lookup;
/* The store roots, rewritten by get_cert_store_path_runtime and
 * get_cert_store_path_persistent. */
extern VZ_EXPORT char tav_cert_store_path_runtime[256];
extern VZ_EXPORT char tav_cert_store_path_persistent[256];
/* Enable item names: cert_en_enable_info_str_table_size rows. */
extern VZ_EXPORT cert_en_enable_info_str_t cert_en_enable_info_str_table[];
extern VZ_EXPORT int32_t cert_en_enable_info_str_table_size;
/* Zero at load; no operation of the library touches them. */
extern VZ_EXPORT uint32_t cert_en_rsa_key_usage_t;
extern VZ_EXPORT uint32_t cert_en_enroll_type_t;
extern VZ_EXPORT char accounting_log_str[500];

/* ======================================================================== */
/* Database access.                                                         */

/* Opens the configuration database named by uri; creates it when missing
 * (unless uri contains "startup") and writes its default global record
 * (both counts 0). While a database is open the process file-creation mask
 * is 0; cert_en_conf_close restores it.
 * Returns 0 with *out the handle; otherwise the storage status of the open
 * that failed last with *out null and the mask restored, or the status of
 * the default check after a creation with *out still an open handle, which
 * the caller closes. */
VZ_EXPORT uint32_t cert_en_conf_open(const char *uri, cert_en_pss_hdl_t *out);
/* Closes the handle and restores the mask saved by the last
 * cert_en_conf_open. Returns the storage close status. */
VZ_EXPORT int32_t cert_en_conf_close(cert_en_pss_hdl_t db);
/* Writes the global record (both counts 0) if it is absent; an existing
 * record is never changed. Returns 0 or the status of the failed store. */
VZ_EXPORT uint32_t cert_en_conf_default_check(cert_en_pss_hdl_t db);

/* The same for the debug database: any URI is created when missing, and
 * its default record is enable item 0 with the value 0. */
VZ_EXPORT uint32_t cert_en_debug_conf_open(const char *uri, cert_en_pss_hdl_t *out);
VZ_EXPORT int32_t cert_en_debug_conf_close(cert_en_pss_hdl_t db);
VZ_EXPORT uint32_t cert_en_debug_conf_default_check(cert_en_pss_hdl_t db);

/* Positions the cursor of *ref on key. *status 0: returns the key now under
 * the cursor. *status CERT_EN_PSS_ERR_NOT_FOUND: returns the first key that
 * follows it, or null when none follows. Any other status: null. The
 * returned descriptor belongs to the storage service and is valid until
 * the next call on the same handle. */
VZ_EXPORT cert_en_pss_desc_t *cert_en_pss2_move2key(cert_en_pss_hdl_t *ref, cert_en_pss_desc_t *key,
                                                    uint32_t *status);

/* ======================================================================== */
/* Configuration operations. REQUIRES: calls on one database do not        */
/* overlap.                                                                 */

/* Certificate-store type (key kind 8). op 1, 3 or 4; others change nothing
 * and return 0. value: host order on entry. On return *value is in net
 * order: after a successful GET the stored value, otherwise the caller's
 * value converted once.
 * Returns 0; -1 for a null value; CERT_EN_PSS_ERR_NOT_FOUND for a GET with
 * nothing stored (DELETE of nothing is 0); an open or storage status. */
VZ_EXPORT int32_t cert_en_certstore_config(const char *uri, int op, uint32_t *value);

/* Reads the two counts of the global record. op must be CERT_EN_GET_REQ;
 * any other code returns -1 after opening and closing the database. On
 * return counts[0] = num_rsakey and counts[1] = num_trustpoint in host
 * order (after a failure, the caller's words byte-swapped once).
 * A null counts returns -1 without opening anything. */
VZ_EXPORT int32_t cert_en_global_config(const char *uri, int op, uint32_t counts[2]);

/* Trustpoints (at most 26, indexes 1-26). op 1, 2, 3, 4 or 175; others
 * open and close the database and return 0.
 * On return index, tp_params and tp_param6 are in host order; set_time is
 * in host order after a successful GET, GETNEXT or SET and byte-swapped
 * once otherwise (not touched at all when the open or the global fetch
 * failed).
 * Returns 0, -1 (null rec), CERT_EN_TRUSTPOINT_NOT_FOUND,
 * CERT_EN_TRUSTPOINT_NO_MORE, CERT_EN_MAX_TRUSTPOINT_CONFIGURED,
 * CERT_EN_DUPLICATE_TRUSTPOINT_LABEL, CERT_EN_TRUSTPOINT_INDEX_INVALID,
 * CERT_EN_CA_AUTHENTICATED (DELETE while the CA certificate file exists),
 * CERT_EN_ITEM_UNKNOWN (SET with an empty label), CERT_EN_LABEL_TOO_LONG,
 * or an open or storage status. */
VZ_EXPORT int32_t cert_en_trustpoint_config(const char *uri, int op,
                                            cert_en_trustpoint_conf_t *rec);

/* RSA key pairs (at most 16, indexes 1-16). op 1, 2, 3, 4 or 175. After a
 * successful SET a set-aside key file "<persistent root>/<label>.key.del"
 * is moved to "<label>.key" and copied into the runtime root.
 * On return index, key_param and set_time are in host order (set_time as
 * for trustpoints).
 * Returns 0, -1, CERT_EN_RSA_KEYGEN_NOT_FOUND, CERT_EN_RSA_KEYGEN_NO_MORE,
 * CERT_EN_MAX_RSA_KEYGEN_CONFIGURED, CERT_EN_DUPLICATE_RSA_KEYGEN_LABEL,
 * CERT_EN_RSA_KEYGEN_INDEX_INVALID, CERT_EN_LABEL_TOO_LONG, or an open or
 * storage status. */
VZ_EXPORT int32_t cert_en_rsa_keygen_config(const char *uri, int op,
                                            cert_en_rsa_keygen_conf_t *rec);

/* Filter maps, keyed by map_name. op 1, 2, 3, 4 or 175.
 * On return set_time is converted once to host order (the stored time after
 * GET/GETNEXT, the time of the SET after a SET).
 * Returns 0 (DELETE of a missing map included), -1,
 * CERT_EN_PSS_ERR_NOT_FOUND (GET), CERT_EN_NO_MORE_ENTRIES (GETNEXT),
 * CERT_EN_LABEL_TOO_LONG, or an open or storage status. */
VZ_EXPORT int32_t cert_en_filter_map_config(const char *uri, int op,
                                            cert_en_filter_map_conf_t *rec);

/* Issuer maps, keyed by issuer_name. As filter maps; in addition iss_param
 * is left in net order on return once the database was opened. */
VZ_EXPORT int32_t cert_en_ssh_auth_config(const char *uri, int op, cert_en_ssh_auth_conf_t *rec);

/* Remote store records, keyed by remote_id. op 1, 2, 3 or 4 (175 is not
 * special). On return remote_id and crl_timer are in net order and
 * set_time converted once to host order, once the database was opened.
 * Returns as filter maps, without CERT_EN_LABEL_TOO_LONG. */
VZ_EXPORT int32_t cert_en_remote_certstore_config(const char *uri, int op,
                                                  cert_en_remote_conf_t *rec);

/* Common operation parameters, keyed by label. op 1, 3 or 4; others return
 * 0. op_param1 and op_param2 are in host order on return.
 * Returns 0, -1, CERT_EN_PSS_ERR_NOT_FOUND (GET or DELETE of a missing
 * block), CERT_EN_LABEL_TOO_LONG, or an open or storage status. */
VZ_EXPORT int32_t cert_en_common_op_param_config(const char *uri, int op,
                                                 cert_en_common_op_param_t *rec);

/* Enable items. Item 0 lives in the debug database (debug_uri), every
 * other item in the configuration database (conf_uri). op 1 or 3; others
 * return 0. *value is in host order on entry and on return.
 * Returns 0, -1 for a null value (nothing opened), CERT_EN_ITEM_UNKNOWN
 * (GET of an item never set), or an open or storage status. An item
 * without a row in the name table is traced as "unknown item". */
VZ_EXPORT int32_t cert_en_enable_info_config(const char *conf_uri, const char *debug_uri, int op,
                                             uint32_t item, uint32_t *value);
/* Name of an enable item, or null when the table has no row for it. */
VZ_EXPORT const char *cert_en_enable_info_to_str(uint32_t item);

/* ======================================================================== */
/* Daemon requests (client side).                                           */

/* Swaps, in place, the 32-bit integer fields of a record of request kind
 * kind between host and network order. Its own inverse. Kinds without
 * integer fields (0, 5, 6, 9, above 14) change nothing.
 * REQUIRES: record holds the whole record of its kind (kind 8: at least up
 * to the payload integer that op_type selects). */
VZ_EXPORT void cert_en_conf_cmi_byteorder_convert(uint32_t kind, void *record);

/* Sends one request of kind kind to the daemon: converts req in place to
 * net order (it stays so), calls the message service and, on 0 with an
 * answer, converts the answer to host order. When print_handle > 0 a
 * failure of the service is reported to the shell user.
 * Returns 0 when the daemon answered, -1 when the service failed (errno
 * tells why), or any other result of the service unchanged. *resp, when
 * non-null afterwards, is released by the caller with free(). */
VZ_EXPORT int32_t cert_en_cmi(uint32_t kind, uint32_t op, void *req, void **resp, uint32_t *len,
                              uint32_t svc_ctx, int32_t print_handle, uint32_t svc_arg1,
                              uint32_t svc_arg2);

/* Client operations. Each copies the caller's record (host order), sends it
 * with cert_en_cmi and on 0 copies the answer back in host order; on any
 * other result the caller's record is unchanged. The _snmp forms send
 * CERT_EN_SNMP_GETNEXT_REQ in place of CERT_EN_GETNEXT_REQ. Returns as
 * cert_en_cmi. */
VZ_EXPORT int32_t cmi_cert_en_trustpoint_config(uint32_t svc_ctx, uint32_t op,
                                                cert_en_trustpoint_conf_t *rec,
                                                int32_t print_handle, uint32_t svc_arg1,
                                                uint32_t svc_arg2);
VZ_EXPORT int32_t cmi_cert_en_trustpoint_config_snmp(uint32_t svc_ctx, uint32_t op,
                                                     cert_en_trustpoint_conf_t *rec,
                                                     int32_t print_handle, uint32_t svc_arg1,
                                                     uint32_t svc_arg2);
VZ_EXPORT int32_t cmi_cert_en_rsa_keygen_config(uint32_t svc_ctx, uint32_t op,
                                                cert_en_rsa_keygen_conf_t *rec,
                                                int32_t print_handle, uint32_t svc_arg1,
                                                uint32_t svc_arg2);
VZ_EXPORT int32_t cmi_cert_en_rsa_keygen_config_snmp(uint32_t svc_ctx, uint32_t op,
                                                     cert_en_rsa_keygen_conf_t *rec,
                                                     int32_t print_handle, uint32_t svc_arg1,
                                                     uint32_t svc_arg2);
VZ_EXPORT int32_t cmi_cert_en_rsa_keygen_req(uint32_t svc_ctx, uint32_t op,
                                             cert_en_rsa_keygen_req_t *rec, int32_t print_handle,
                                             uint32_t svc_arg1, uint32_t svc_arg2);
VZ_EXPORT int32_t cmi_cert_en_enroll_req(uint32_t svc_ctx, uint32_t op, cert_en_enroll_req_t *rec,
                                         int32_t print_handle, uint32_t svc_arg1,
                                         uint32_t svc_arg2);
VZ_EXPORT int32_t cmi_cert_en_common_op_param_config(uint32_t svc_ctx, uint32_t op,
                                                     cert_en_common_op_param_t *rec,
                                                     int32_t print_handle, uint32_t svc_arg1,
                                                     uint32_t svc_arg2);
VZ_EXPORT int32_t cmi_cert_en_remote_config(uint32_t svc_ctx, uint32_t op,
                                            cert_en_remote_conf_t *rec, int32_t print_handle,
                                            uint32_t svc_arg1, uint32_t svc_arg2);
VZ_EXPORT int32_t cmi_cert_en_filter_map_config(uint32_t svc_ctx, uint32_t op,
                                                cert_en_filter_map_conf_t *rec,
                                                int32_t print_handle, uint32_t svc_arg1,
                                                uint32_t svc_arg2);
VZ_EXPORT int32_t cmi_cert_en_map_name_config_snmp(uint32_t svc_ctx, uint32_t op,
                                                   cert_en_filter_map_conf_t *rec,
                                                   int32_t print_handle, uint32_t svc_arg1,
                                                   uint32_t svc_arg2);
VZ_EXPORT int32_t cmi_cert_en_ssh_auth_config(uint32_t svc_ctx, uint32_t op,
                                              cert_en_ssh_auth_conf_t *rec, int32_t print_handle,
                                              uint32_t svc_arg1, uint32_t svc_arg2);
VZ_EXPORT int32_t cmi_cert_en_iss_name_config_snmp(uint32_t svc_ctx, uint32_t op,
                                                   cert_en_ssh_auth_conf_t *rec,
                                                   int32_t print_handle, uint32_t svc_arg1,
                                                   uint32_t svc_arg2);
/* The certificate-store type (kind 12): *value host order in and out.
 * REQUIRES: value is not null. */
VZ_EXPORT int32_t cmi_cert_en_config(uint32_t svc_ctx, uint32_t op, uint32_t *value,
                                     int32_t print_handle, uint32_t svc_arg1, uint32_t svc_arg2);
/* An enable item (kind 1): sends item and *value; on 0 only the answer's
 * value is written to *value (host order). REQUIRES: value is not null. */
VZ_EXPORT int32_t cmi_cert_en_enable_info_config(uint32_t svc_ctx, uint32_t op, uint32_t item,
                                                 uint32_t *value, int32_t print_handle,
                                                 uint32_t svc_arg1, uint32_t svc_arg2);
/* A common operation (kind 8): sends the caller's own request (left in net
 * order on return, whatever the result) with req_len as its length; on 0
 * *resp is the answer in host order, which the caller frees. REQUIRES:
 * *resp is null on entry. */
VZ_EXPORT int32_t cmi_cert_en_common_op_req_resp(uint32_t svc_ctx, uint32_t op,
                                                 cert_en_common_op_req_t *req, void **resp,
                                                 int32_t print_handle, uint32_t svc_arg1,
                                                 uint32_t svc_arg2);

/* ======================================================================== */
/* Certificate-store layout. Every result is a process-wide static buffer   */
/* that the next call of the same operation rewrites. None fails.           */

/* Sets remote_cert_lookup to 1 when on is non-zero, to 0 otherwise. While
 * it is 1 both store roots, and so every path below, name the remote
 * subtree of the stores. */
VZ_EXPORT void set_remote_cert_lookup(int on);
/* The current remote_cert_lookup: 0 or 1 (or whatever a caller wrote into
 * the variable itself). */
VZ_EXPORT unsigned int get_remote_cert_lookup(void);
/* "/oxal/etc/certstore/" (VDC 1) or "/vdc_<n>/oxal/etc/certstore/",
 * with "remote/" appended when remote_cert_lookup is set. Ends in "/". */
VZ_EXPORT char *get_cert_store_path_runtime(void);
/* "/mnt/pss/cert-store" (VDC 1) or "/mnt/pss/vdc_<n>/cert-store", with
 * "/remote" appended when remote_cert_lookup is set. Never ends in "/". */
VZ_EXPORT char *get_cert_store_path_persistent(void);

/* File names and paths. A result that would not fit its buffer (255, 511
 * or 1023 characters) is the empty string: never a cut path that could
 * name another file. Full paths put a "/" between directory and name only
 * when the directory lacks one. A null argument, an empty directory, a
 * label or name holding a "/", or a chain number n whose character ("0"
 * plus n, modulo 256) would be NUL or "/" also gives the empty string.
 * Below, RT is the runtime root (get_cert_store_path_runtime) and DIR the
 * dir argument, each followed by "/" unless it ends with one. */
/* "<label>.key", at most 255 characters. */
VZ_EXPORT const char *cert_en_get_rsa_pvt_key_rel_filename(const char *label);
/* "<name1>_TRCKY_<name2>.crt", at most 511 characters. */
VZ_EXPORT const char *cert_en_get_cert_rel_filename(const char *name1, const char *name2);
/* "<name1>_TRCKY_<name2>.csr", at most 511 characters. */
VZ_EXPORT const char *cert_en_get_cert_req_rel_filename(const char *name1, const char *name2);
/* "<trustpoint>.crt", at most 255 characters. */
VZ_EXPORT const char *cert_en_get_ca_cert_rel_filename_for_trustpoint(const char *trustpoint);
/* "<trustpoint>.crl", at most 255 characters. */
VZ_EXPORT const char *cert_en_get_crl_rel_filename_for_trustpoint(const char *trustpoint);
/* "<trustpoint>.crt" for n <= 0; "<trustpoint>.crt_<c>" for n > 0, c the
 * one character "0" plus n (n 1 gives "_1", n 10 gives "_:"). At most 1023
 * characters. */
VZ_EXPORT const char *cert_en_get_ca_cert_chain_rel_filename_for_trustpoint(const char *trustpoint,
                                                                            int n);
/* RT "<label>.key" and DIR "<label>.key". */
VZ_EXPORT const char *cert_en_get_rsa_pvt_key_path(const char *label);
VZ_EXPORT const char *cert_en_get_rsa_pvt_key_path_wrt_dir(const char *label, const char *dir);
/* RT "<name1>_TRCKY_<name2>.crt" and DIR "<name1>_TRCKY_<name2>.crt". */
VZ_EXPORT const char *cert_en_get_cert_path(const char *name1, const char *name2);
VZ_EXPORT const char *cert_en_get_cert_path_wrt_dir(const char *name1, const char *name2,
                                                    const char *dir);
/* RT "<name1>_TRCKY_<name2>.csr". */
VZ_EXPORT const char *cert_en_get_cert_req_path(const char *name1, const char *name2);
/* RT "<trustpoint>.crt" and DIR "<trustpoint>.crt". */
VZ_EXPORT const char *cert_en_get_ca_cert_path_for_trustpoint(const char *trustpoint);
VZ_EXPORT const char *cert_en_get_ca_cert_path_for_trustpoint_wrt_dir(const char *trustpoint,
                                                                      const char *dir);
/* RT and DIR followed by the chain file name of
 * cert_en_get_ca_cert_chain_rel_filename_for_trustpoint. */
VZ_EXPORT const char *cert_en_get_ca_cert_chain_path_for_trustpoint(const char *trustpoint, int n);
VZ_EXPORT const char *cert_en_get_ca_cert_chain_path_for_trustpoint_wrt_dir(const char *trustpoint,
                                                                            int n, const char *dir);
/* RT "<trustpoint>.crl" and DIR "<trustpoint>.crl". */
VZ_EXPORT const char *cert_en_get_crl_path_for_trustpoint(const char *trustpoint);
VZ_EXPORT const char *cert_en_get_crl_path_for_trustpoint_wrt_dir(const char *trustpoint,
                                                                  const char *dir);
/* RT "tmp_ca_<trustpoint>" (no extension). */
VZ_EXPORT const char *cert_en_get_ca_auth_cert_path_for_trustpoint(const char *trustpoint);
/* RT "tmp_import_<trustpoint>" (no extension). */
VZ_EXPORT const char *cert_en_get_import_cert_path_for_trustpoint(const char *trustpoint);

/* Runs command with "/bin/sh -c" and the one-entry environment
 * "PATH=/oxal/bin:/oxalboot/bin:/bin:/sbin:/usr/bin:/usr/sbin", standard
 * output and error sent to out and err when they are not null, and waits
 * for it at most 6000 polls of 25 ms (150 s).
 * Returns the exit status (0-255); 127 when the shell cannot start; 0 when
 * the wait fails or the child ends on a signal; -1 for a null command, a
 * failed fork, or a time-out (errno ETIME; the child keeps running). */
VZ_EXPORT int my_system_conf(const char *command, const char *out, const char *err);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VERERAREVOZIZ_H_ */
