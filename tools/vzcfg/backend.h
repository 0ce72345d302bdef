// backend.h: the two ways the tool reaches a configuration.
//
// The daemon backend sends every request through the library's client
// operations (cmi_cert_en_*); the direct backend calls the configuration
// operations on database files. Both hand records back with every integer
// in host order: the direct backend undoes the network order that some
// operations leave behind (the certificate-store type, an issuer map's
// iss_param, a remote record's remote_id and crl_timer).
//
// Every call returns the operation's status. op is a configuration
// operation code; CERT_EN_SNMP_GETNEXT_REQ asks for the label-order step
// (the _snmp client operations through the daemon). A daemon that cannot be
// reached raises ToolError with kExitUnreachable naming the socket.
#ifndef VZCFG_BACKEND_H_
#define VZCFG_BACKEND_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vererarevoziz.h"

namespace vzcfg {

// Bytes [off, off + len) of a record: one or more fields.
struct FieldSpan {
  uint32_t off;
  uint32_t len;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // True when the backend works on database files (--db).
  virtual bool direct() const = 0;
  virtual int32_t trustpoint(int op, cert_en_trustpoint_conf_t *rec) = 0;
  virtual int32_t keypair(int op, cert_en_rsa_keygen_conf_t *rec) = 0;
  virtual int32_t filter_map(int op, cert_en_filter_map_conf_t *rec) = 0;
  virtual int32_t issuer_map(int op, cert_en_ssh_auth_conf_t *rec) = 0;
  virtual int32_t remote(int op, cert_en_remote_conf_t *rec) = 0;
  virtual int32_t op_params(int op, cert_en_common_op_param_t *rec) = 0;
  virtual int32_t enable_item(int op, uint32_t item, uint32_t *value) = 0;
  virtual int32_t store_type(int op, uint32_t *value) = 0;
  // The global record's counts: counts[0] key pairs, counts[1] trustpoints.
  // Direct backend only; the daemon offers no request for them.
  virtual int32_t counts(uint32_t counts[2]) = 0;
  // Labels of every stored op-params block, in key order. Direct backend
  // only (the daemon offers no walk of that table). On a damaged file the
  // labels found so far come with PSS2_ERR_CORRUPT.
  virtual int32_t op_param_labels(std::vector<std::string> *labels) = 0;
  // The names that the keys of every stored entry of name table kind
  // (filter maps, issuer maps) hold, in key order; a name that fills its
  // field without a terminator as all its bytes. Direct backend only:
  // false through the daemon, whose answers pass over an entry whose
  // record names another key than its own, so that only the keys show it.
  virtual bool stored_names(uint32_t kind, std::vector<std::string> *names, int32_t *status) = 0;
  // The debug items to export: on the files every stored one (item 0 only
  // with a debug database), in item order after 0; through the daemon,
  // which answers only for a given number, the items of the enable table.
  virtual int32_t enable_items(std::vector<uint32_t> *items) = 0;
  // Sets the spans of rec over the entry rec names as one step (rec holds
  // a whole record of request kind kind, in host order; on status 0 it is
  // the record as written). False when the backend offers no such request
  // (the files: then the caller reads, merges and writes).
  virtual bool partial_set(uint32_t kind, const std::vector<FieldSpan> &spans, uint8_t *rec,
                           size_t size, int32_t *status) = 0;
  // Whether the debug database is reachable (direct backend: --debug-db).
  virtual bool has_debug() const = 0;
};

// The result of a request to the daemon at socket: rc itself, unless it is
// -1, a failure of the message service, which throws the ToolError that
// says why: the listener refused by its credentials, or the daemon not
// reached (kExitUnreachable); or the request sent and no answer back
// (kExitUnknown), which the caller words as a read or a write.
int32_t daemon_result(const std::string &socket, int32_t rc);

// REQUIRES: socket is the path of the daemon's socket (already checked).
std::unique_ptr<Backend> make_daemon_backend(const std::string &socket);
// REQUIRES: conf fits cert_en_pss_uri; debug may be empty (no debug database).
std::unique_ptr<Backend> make_direct_backend(const std::string &conf, const std::string &debug);

}  // namespace vzcfg

#endif  // VZCFG_BACKEND_H_
