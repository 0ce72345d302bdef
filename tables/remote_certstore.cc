// remote_certstore.cc: the remote certificate-store records, one entry of
// key kind 7 per record, keyed by the 32-bit remote_id, on the name-keyed
// frame of name_table.h. remote_id and crl_timer are converted to network
// order on entry and left so on return; set_time comes back converted once
// to host order. The traces print the CRL timer in hours (host order).
// Operation 175 is no different from any other unknown code here.
#include "tables/name_table.h"

namespace vz {
namespace {

struct RemoteStoreTable {
  using Record = cert_en_remote_conf_t;
  static constexpr uint32_t kKind = kKindRemote;
  static constexpr size_t kKeySize = kIdKeySize;
  static constexpr KeyFrom kKeyFrom = KeyFrom::kId;
  static constexpr size_t kSetTimeOff = offsetof(Record, set_time);
  static constexpr std::array<size_t, 2> kEntryWords = {offsetof(Record, remote_id),
                                                        offsetof(Record, crl_timer)};
  static constexpr bool kHasLabelWalk = false;  // 175 is an unknown code here

  static constexpr NameTableMessages kMsg = {
      .entry = "cert_en_remote_certstore_config ",
      .name_refused = nullptr,  // the key is a number: no name to refuse
      .open_error = "cert_en_remote_certstore_config: cert_en_conf_open error %d",
      .get_req = "cert_en_remote_certstore_config: GET Req ",
      .not_found = "cert_en_remote_certstore_config: not found \n",
      .getnext_req = "cert_en_remote_certstore_config: GETNEXT request",
      .move2key_error = "cert_en_remote_certstore_config: cert_en_pss2_move2key error %d ",
      .move2location_error =
          "cert_en_remote_certstore_config: cert_en_pss2_move2location error %d ",
      .store_error = "cert_en_remote_certstore_config: SET_REQ:  pss store error %d",
      .delete_error = "cert_en_remote_certstore_config: DELETE_REQ:  error %d",
      .pss_close = "cert_en_remote_certstore_config pss close",
  };

  // crl_timer is in network order inside the frame.
  static int hours(const Record &r) {
    return static_cast<int32_t>(load_be32(&r, offsetof(Record, crl_timer)));
  }
  static void trace_found(const Record &r) {
    TRACE("cert_en_remote_certstore_config: crl timer value: %d hours", hours(r));
  }
  static void trace_got_next(const Record &r) {
    TRACE("cert_en_remote_certstore_config:  Got next entry, crl timer value: %d hours", hours(r));
  }
  static void trace_set(const Record &r) {
    TRACE("cert_en_remote_certstore_config: SET request for crl timer :%d hours", hours(r));
  }
  static void trace_set_done(const Record &r) {
    TRACE("cert_en_remote_certstore_config: SET done, crl timer %d hours", hours(r));
  }
  static void trace_delete(const Record &r) {
    TRACE("cert_en_remote_certstore_config: DELETE request for crl timer :%d hours", hours(r));
  }
};

}  // namespace
}  // namespace vz

extern "C" VZ_EXPORT int32_t cert_en_remote_certstore_config(const char *uri, int op,
                                                             cert_en_remote_conf_t *rec) {
  return vz::name_table_config<vz::RemoteStoreTable>(uri, op, rec);
}
