// ssh_auth.cc: the SSH-authentication issuer maps, one entry of key kind
// 16 per issuer, keyed by issuer_name (record offset 4), on the name-keyed
// frame of name_table.h. iss_param is converted to network order on entry
// and left so on return; set_time comes back converted once to host order.
#include "snmp/label_walk.h"
#include "tables/name_table.h"

namespace vz {
namespace {

// Describes one record type to the name-keyed table frame through static constants, message texts
// and small hooks, and holds no state. The exported entry point hands its three arguments to
// name_table_config, instantiated with this struct, and returns the status unchanged. Fields are
// given as byte offsets taken with offsetof, so they follow a changed record layout without edits
// here. The trace hooks only read the record, while the label walk may write to it.
struct IssuerMapTable {
  using Record = cert_en_ssh_auth_conf_t;
  static constexpr uint32_t kKind = kKindIssuer;
  static constexpr size_t kKeySize = kNameKeySize;
  static constexpr KeyFrom kKeyFrom = KeyFrom::kName;
  static constexpr size_t kNameOff = offsetof(Record, issuer_name);
  static constexpr size_t kSetTimeOff = offsetof(Record, set_time);
  // set_time stays out of this list: it is converted on the way out only, so it has its own offset
  // above.
  static constexpr std::array<size_t, 1> kEntryWords = {offsetof(Record, iss_param)};
  static constexpr bool kHasLabelWalk = true;
  static int32_t label_walk(const char *uri, Record *rec) {
    return cert_en_iss_name_getnext_snmp(uri, rec);
  }

  // The texts with %d take exactly one int and the others take no argument, so a changed
  // conversion needs a matching change where the text is used.
  static constexpr NameTableMessages kMsg = {
      .entry = "cert_en_ssh_auth_config ",
      .name_refused = "cert_en_ssh_auth_config: issuer name without terminator in its 64 bytes",
      .open_error = "cert_en_ssh_auth_config: cert_en_conf_open error %d",
      .get_req = "cert_en_ssh_auth_config: GET Req ",
      .not_found = "cert_en_ssh_auth_config: not found \n",
      .getnext_req = "cert_en_ssh_auth_config: GETNEXT request",
      .move2key_error = "cert_en_ssh_auth_config: cert_en_pss2_move2key error %d ",
      .move2location_error = "cert_en_ssh_auth_config: cert_en_pss2_move2location error %d ",
      .store_error = "cert_en_ssh_auth_config: SET_REQ:  pss store error %d",
      .delete_error = "cert_en_ssh_auth_config: DELETE_REQ:  error %d",
      .pss_close = "cert_en_ssh_auth_config pss close",
  };

  // The names are fixed-size fields that may lack a terminator, hence FieldText. Each temporary
  // lives to the end of the full expression, which keeps its c_str() valid while the trace is
  // formatted.
  static void trace_names(const Record &r) {
    TRACE("cert_en_ssh_auth_config: issuer name: %s, map1: %s, map2: %s",
          FieldText(r.issuer_name).c_str(), FieldText(r.map1).c_str(), FieldText(r.map2).c_str());
  }
  static void trace_found(const Record &r) { trace_names(r); }
  static void trace_set(const Record &r) { trace_names(r); }
  static void trace_got_next(const Record &r) {
    TRACE("cert_en_ssh_auth_config: Got next entry: Issuer name %s ",
          FieldText(r.issuer_name).c_str());
  }
  static void trace_set_done(const Record &) { TRACE("cert_en_ssh_auth_config: SET done"); }
  static void trace_delete(const Record &r) {
    TRACE("cert_en_ssh_auth_config: DELETE request for issuer name :%s ",
          FieldText(r.issuer_name).c_str());
  }
};

}  // namespace
}  // namespace vz

extern "C" VZ_EXPORT int32_t cert_en_ssh_auth_config(const char *uri, int op,
                                                     cert_en_ssh_auth_conf_t *rec) {
  return vz::name_table_config<vz::IssuerMapTable>(uri, op, rec);
}
