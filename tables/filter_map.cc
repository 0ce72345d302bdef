// filter_map.cc: the certificate filter maps, one entry of key kind 9 per
// map, keyed by map_name (record offset 0), on the name-keyed frame of
// name_table.h. set_time is the record's only integer: it comes back
// converted once to host order.
#include "snmp/label_walk.h"
#include "tables/name_table.h"

namespace vz {
namespace {

// Supplies the compile-time description that turns the generic name-table operation into the
// filter-map operation. It holds no state: the constants fix the key and the field offsets, kMsg
// fixes the texts, and the static functions are hooks taking the record. The exported function at
// the end passes this type as a template argument, so control enters there and reaches these
// members through name_table_config.
struct FilterMapTable {
  using Record = cert_en_filter_map_conf_t;
  static constexpr uint32_t kKind = kKindFilterMap;
  static constexpr size_t kKeySize = kNameKeySize;
  static constexpr KeyFrom kKeyFrom = KeyFrom::kName;
  static constexpr size_t kNameOff = offsetof(Record, map_name);
  static constexpr size_t kSetTimeOff = offsetof(Record, set_time);
  // Empty because set_time, named separately above, is the only integer; a loop over a zero-length
  // array runs no times.
  static constexpr std::array<size_t, 0> kEntryWords = {};
  static constexpr bool kHasLabelWalk = true;
  // Hands over the caller's record itself and returns the walk's result unchanged.
  static int32_t label_walk(const char *uri, Record *rec) {
    return cert_en_map_name_getnext_snmp(uri, rec);
  }

  // The five texts ending in an error number hold exactly one %d and the others no conversion; an
  // edit must keep this, since printf-style formatting requires matching arguments.
  static constexpr NameTableMessages kMsg = {
      .entry = "cert_en_filter_map_config ",
      .name_refused = "cert_en_filter_map_config: map name without terminator in its 64 bytes",
      .open_error = "cert_en_filter_map_config: cert_en_conf_open error %d",
      .get_req = "cert_en_filter_map_config: GET Req ",
      .not_found = "cert_en_filter_map_config: not found \n",
      .getnext_req = "cert_en_filter_map_config: GETNEXT request",
      .move2key_error = "cert_en_filter_map_config: cert_en_pss2_move2key error %d ",
      .move2location_error = "cert_en_filter_map_config: cert_en_pss2_move2location error %d ",
      .store_error = "cert_en_filter_map_config: SET_REQ:  pss store error %d",
      .delete_error = "cert_en_filter_map_config: DELETE_REQ:  error %d",
      .pss_close = "cert_en_filter_map_config pss close",
  };

  static void trace_strings(const Record &r) {
    // Each FieldText is a temporary that lasts only until its full expression ends, so its c_str()
    // must not be kept for later use.
    TRACE(
        "cert_en_filter_map_config: map name: %s, subject-name: %s, altnam-email: %s, "
        "altname-upn: %s",
        FieldText(r.map_name).c_str(), FieldText(r.subject_name).c_str(),
        FieldText(r.altname_email).c_str(), FieldText(r.altname_upn).c_str());
  }
  static void trace_found(const Record &r) { trace_strings(r); }
  static void trace_set(const Record &r) { trace_strings(r); }
  static void trace_got_next(const Record &r) {
    TRACE("cert_en_filter_map_config: Got next entry: map name %s ", FieldText(r.map_name).c_str());
  }
  static void trace_set_done(const Record &) { TRACE("cert_en_filter_map_config: SET done"); }
  static void trace_delete(const Record &r) {
    TRACE("cert_en_filter_map_config: DELETE request for map name : %s ",
          FieldText(r.map_name).c_str());
  }
};

}  // namespace
}  // namespace vz

extern "C" VZ_EXPORT int32_t cert_en_filter_map_config(const char *uri, int op,
                                                       cert_en_filter_map_conf_t *rec) {
  return vz::name_table_config<vz::FilterMapTable>(uri, op, rec);
}
