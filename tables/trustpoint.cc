// trustpoint.cc: the trustpoint table (key kind 3, at most 26 entries,
// indexes 1-26), on the shared label-keyed frame of label_table.h.
//
// What sets it apart from the RSA key-pair table: a SET with an empty label
// is refused, and a trustpoint whose CA certificate file is present in the
// runtime certificate store cannot be deleted (it can still be updated).
// Everything else is the shared frame with this table's constants and
// messages.
#include <unistd.h>

#include <cstddef>

#include "format/store_format.h"
#include "frame/byte_order.h"
#include "frame/trace.h"
#include "snmp/label_walk.h"
#include "tables/label_lookups.h"
#include "tables/label_table.h"

namespace {

// Binds trustpoint records to the label-keyed frame: constants say where the entries and their
// words lie, and hooks decide what this table refuses. Configuration calls and the label lookup go
// through the same LabelTable instantiation, so both use one scheme. A refusal hook returns 0 to
// let the operation go on, or the status to refuse it with. Nothing is cached here; whether a
// certificate exists is asked of the file system at each check.
struct TrustpointTableTraits {
  using Record = cert_en_trustpoint_conf_t;

  // Designated initialisers must follow the declaration order of the struct, so a new field goes
  // in at its declared place, not simply at the end.
  static constexpr vz::LabelScheme kScheme = {
      .kind = vz::kKindTrustpoint,
      .max_entries = vz::kMaxTrustpoints,
      .count_off = vz::kNumTrustpointOff,
      .not_found = CERT_EN_TRUSTPOINT_NOT_FOUND,
  };
  // The not-found status stands both here and in kScheme; change the two together, or one table
  // could report a missing trustpoint in two ways.
  static constexpr vz::LabelTableCodes kCodes = {
      .not_found = CERT_EN_TRUSTPOINT_NOT_FOUND,
      .no_more = CERT_EN_TRUSTPOINT_NO_MORE,
      .max_configured = CERT_EN_MAX_TRUSTPOINT_CONFIGURED,
      .duplicate = CERT_EN_DUPLICATE_TRUSTPOINT_LABEL,
      .index_invalid = CERT_EN_TRUSTPOINT_INDEX_INVALID,
  };
  // index, the five tp_params and tp_param6; set_time only on the way out.
  static constexpr size_t kParams = offsetof(Record, tp_params);
  // Seven words in all. The parameters are consecutive 4-byte words, so the fifth lies at kParams
  // + 16; if tp_params grew to six words, kParams + 20 would have to be added, or the new word
  // would be left out of the conversion.
  static constexpr size_t kNetWords[] = {
      offsetof(Record, index),    kParams, kParams + 4, kParams + 8, kParams + 12, kParams + 16,
      offsetof(Record, tp_param6)};
  static constexpr size_t kSetTimeOff = offsetof(Record, set_time);

  // The order of the arguments differs between texts: the request texts take index then label,
  // entering and got_next take the string first, and the SET and DELETE errors take the error
  // first. Both GETNEXT errors take two integers, error then index. In label_too_long, %.64s stops
  // after 64 characters, so a label of 70 is shown without its last 6.
  static constexpr vz::LabelTableMessages kMessages = {
      .label_too_long = "cert_en_trustpoint_config: label %.64s is longer than 64 characters",
      .entering = "cert_en_trustpoint_config: entering for trustpoint %s, index %d",
      .open_error = "cert_en_trustpoint_config: cert_en_conf_open error %d for trustpoint %s",
      .global_fetch_error =
          "cert_en_trustpoint_config: fetching global conf pss2_fetch error %d for trustpoint %s",
      .result =
          "cert_en_trustpoint_config: got back the return value of trustpoint %s "
          "operation: %s",
      .returning = "cert_en_trustpoint_config: returning retval %d for trustpoint:%s",
      .get_request = "cert_en_trustpoint_config: GET request for trustpoint index:%d label:%s",
      .get_no_label = "cert_en_trustpoint_config: no trustpoint conf with label:%s",
      .get_no_index = "cert_en_trustpoint_config: no trustpoint conf with index:%d",
      .got = "cert_en_trustpoint_config: Got for trustpoint index:%d label:%s",
      .getnext_request =
          "cert_en_trustpoint_config: GETNEXT request for trustpoint index:%d label:%s",
      .getnext_move2key_error =
          "cert_en_trustpoint_config: cert_en_pss2_move2key error %d for trustpoint index:%d",
      .getnext_move2location_error =
          "cert_en_trustpoint_config: cert_en_pss2_move2location error %d for trustpoint index:%d",
      .got_next = "cert_en_trustpoint_config: Got next entry %s trustpoint index:%d",
      .set_request = "cert_en_trustpoint_config: SET request for trustpoint index:%d label:%s",
      .set_duplicate =
          "cert_en_trustpoint_config: SET_REQ: CERT_EN_DUPLICATE_TRUSTPOINT_LABEL for "
          "trustpoint:%s",
      .set_index_invalid =
          "cert_en_trustpoint_config: SET_REQ: CERT_EN_TRUSTPOINT_INDEX_INVALID for trustpoint:%s",
      .set_find_error =
          "cert_en_trustpoint_config: SET_REQ: find_cert_en_trustpoint error %d for trustpoint:%s",
      .set_max =
          "cert_en_trustpoint_config: SET_REQ: CERT_EN_MAX_TRUSTPOINT_CONFIGURED for trustpoint:%s",
      .set_unique_index =
          "cert_en_trustpoint_config: SET_REQ: get the unique index failed with "
          "error %d for trustpoint:%s",
      .set_fetch_error =
          "cert_en_trustpoint_config: SET_REQ: pss2_fetch error %d for trustpoint:%s",
      .set_remove_map_error =
          "cert_en_trustpoint_config: SET_REQ: remove label - index mapping "
          "error %dfor trustpoint:%s",
      .set_store_error =
          "cert_en_trustpoint_config: SET_REQ: pss2_store  error %dfor trustpoint:%s",
      .set_add_map_error =
          "cert_en_trustpoint_config: SET_REQ: add new label - index mapping "
          "error %dfor trustpoint:%s",
      .set_done = "cert_en_trustpoint_config: SET done trustpoint index:%d label:%s",
      .delete_request = "cert_en_trustpoint_config: DELETE_REQ for trustpoint index:%d label:%s",
      .delete_find_error =
          "cert_en_trustpoint_config: DELETE_REQ: find_cert_en_trustpoint error "
          "%d for trustpoint:%s",
      .delete_fetch_error =
          "cert_en_trustpoint_config: DELETE_REQ: pss2_fetch error %d for trustpoint:%s",
      .delete_remove_map_error =
          "cert_en_trustpoint_config: DELETE_REQ: remove the label - index "
          "mapping error %d for trustpoint:%s",
      .delete_done = "cert_en_trustpoint_config: DELETE_REQ done for trustpoint index:%d label:%s",
  };
  // Here the label comes before the error number, the reverse of the SET and DELETE error texts in
  // kMessages.
  static constexpr vz::LookupMessages kLookup = {
      .entering = "find_cert_en_trustpoint: entering for trustpoint %s",
      .not_found = "find_cert_en_trustpoint: trustpoint %s does not exist in PSS",
      .move2key_error = "find_cert_en_trustpoint: trustpoint %s PSS cert_en_pss2_move2key error %d",
      .getvalue_error = "find_cert_en_trustpoint: trustpoint %s PSS pss2_getvalue error %d",
      .exiting = "find_cert_en_trustpoint: exiting for trustpoint %s index is %d",
  };

  // A trustpoint needs a label.
  static vz::Status refuse_set(const Record &rec) {
    // Only the first byte is tested, so a zeroed record with just its index filled in is refused,
    // while a label of a single space passes.
    if (rec.label[0] != '\0') return 0;
    // The index is in network order at this point. Printed without to_host on a little-endian
    // machine, index 3 would show as 50331648.
    TRACE_ERR("cert_en_trustpoint_config: SET request for trustpoint index:%d; label is empty",
              static_cast<int>(vz::to_host(rec.index)));
    return CERT_EN_ITEM_UNKNOWN;
  }

  // A trustpoint whose CA certificate has been authenticated stays.
  static vz::Status refuse_delete(const char *stored_label) {
    // Presence alone decides: an empty file at that path blocks the delete as well. A null path
    // counts as no file, and the delete goes on.
    if (!cert_en_file_exists(cert_en_get_ca_cert_path_for_trustpoint(stored_label))) return 0;
    TRACE_ERR("cert_en_trustpoint_config: DELETE_REQ: CERT_EN_CA_AUTHENTICATED");
    return CERT_EN_CA_AUTHENTICATED;
  }

  // Nothing has to follow a stored trustpoint, so this hook is empty.
  static void after_set(const Record &) {}

  // Stepping in label order is left to the SNMP walk, whose status and record go back as they are.
  static int32_t label_order_next(const char *uri, Record *rec) {
    return cert_en_trustpoint_getnext_snmp(uri, rec);
  }
};

using TrustpointTable = vz::LabelTable<TrustpointTableTraits>;

}  // namespace

// Works on the database handle the caller passes in and does not open one itself. The return value
// is the status; the index comes back through the pointer.
uint32_t find_cert_en_trustpoint(cert_en_pss_hdl_t db, const char *label, uint32_t *index) {
  return TrustpointTable::find(db, label, index);
}

int cert_en_file_exists(const char *path) {
  // The null test must come first, since access needs a real path. F_OK asks for existence only,
  // not for read permission, and a directory counts too. Links are followed, so one whose target
  // is gone gives 0, as does any other failure of access.
  return path != nullptr && access(path, F_OK) == 0 ? 1 : 0;
}

// C linkage keeps the exported symbol unmangled, so it can be found by its plain name.
extern "C" VZ_EXPORT int32_t cert_en_trustpoint_config(const char *uri, int op,
                                                       cert_en_trustpoint_conf_t *rec) {
  return TrustpointTable::config(uri, op, rec);
}
