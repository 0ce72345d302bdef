// rsa_keygen.cc: the RSA key-pair table (key kind 2, at most 16 entries,
// indexes 1-16), on the shared label-keyed frame of label_table.h.
//
// What sets it apart from the trustpoint table: every successful SET ends
// with the key-file step (a set-aside key file of the label is restored),
// any entry may be deleted, and an empty label is accepted. Everything else
// is the shared frame with this table's constants and messages.
#include <cstddef>

#include "format/store_format.h"
#include "snmp/label_walk.h"
#include "tables/key_file.h"
#include "tables/label_lookups.h"
#include "tables/label_table.h"

// Exported for the daemon; no operation of the library touches it.
VZ_EXPORT uint32_t cert_en_rsa_key_usage_t = 0;

namespace {

// Compile-time description of the RSA key-pair table: constants, message texts and small hooks,
// all static, so no object is created and no state is kept between calls. vz::LabelTable takes it
// as its template argument, and both entry points at the end of the file go through that one
// instantiation. The lookup and the configuration operation therefore work from the same key kind,
// limits and codes.
struct RsaKeygenTableTraits {
  using Record = cert_en_rsa_keygen_conf_t;

  // The not-found code given here is repeated in kCodes. Change the two together, or a lookup and
  // a table operation could report the same absent label with different codes.
  static constexpr vz::LabelScheme kScheme = {
      .kind = vz::kKindRsaKey,
      .max_entries = vz::kMaxKeyPairs,
      .count_off = vz::kNumRsaKeyOff,
      .not_found = CERT_EN_RSA_KEYGEN_NOT_FOUND,
  };
  // Several texts in kMessages spell out the names of these codes (set_duplicate,
  // set_index_invalid, set_max), so choosing another constant here also means changing the
  // matching text.
  static constexpr vz::LabelTableCodes kCodes = {
      .not_found = CERT_EN_RSA_KEYGEN_NOT_FOUND,
      .no_more = CERT_EN_RSA_KEYGEN_NO_MORE,
      .max_configured = CERT_EN_MAX_RSA_KEYGEN_CONFIGURED,
      .duplicate = CERT_EN_DUPLICATE_RSA_KEYGEN_LABEL,
      .index_invalid = CERT_EN_RSA_KEYGEN_INDEX_INVALID,
  };
  // index and key_param; set_time only on the way out; key_opts never.
  static constexpr size_t kNetWords[] = {offsetof(Record, index), offsetof(Record, key_param)};
  // Kept apart from kNetWords because a byte swap undoes itself: on a little-endian host
  // 0x01020304 becomes 0x04030201, and a second swap gives 0x01020304 again. Listing set_time
  // there as well would add a conversion on entry and cancel the one on the way out.
  static constexpr size_t kSetTimeOff = offsetof(Record, set_time);

  // The order of the conversions is part of each entry's contract and differs between entries: got
  // takes the index and then the label, got_next the label and then the index. Swapping %d and %s
  // in a text would make the formatter read a number as a pointer. The precision in %.64s stops
  // the read after 64 bytes, so a label without a terminator can still be printed.
  static constexpr vz::LabelTableMessages kMessages = {
      .label_too_long = "cert_en_rsa_keygen_config: label %.64s is longer than 64 characters",
      .entering = "cert_en_rsa_keygen_config: entering for rsakey %s, index %d",
      .open_error = "cert_en_rsa_keygen_config: cert_en_conf_open error %d for rsakey %s",
      .global_fetch_error =
          "cert_en_rsa_keygen_config: fetching global conf pss2_fetch error %d for rsakey %s",
      .result = "cert_en_rsa_keygen_config: got back the return value of rsakey %s operation: %s",
      .returning = "cert_en_rsa_keygen_config: returning retval %d for rsakey:%s",
      .get_request = "cert_en_rsa_keygen_config: GET request for rsakey index:%d label:%s",
      .get_no_label = "cert_en_rsa_keygen_config: no rsakey conf with label:%s",
      .get_no_index = "cert_en_rsa_keygen_config: no rsakey conf with index:%d",
      .got = "cert_en_rsa_keygen_config: Got for rsakey index:%d label:%s",
      .getnext_request = "cert_en_rsa_keygen_config: GETNEXT request for rsakey index:%d label:%s",
      .getnext_move2key_error =
          "cert_en_rsa_keygen_config: cert_en_pss2_move2key error %d for rsakey index:%d",
      .getnext_move2location_error =
          "cert_en_rsa_keygen_config: cert_en_pss2_move2location error %d for rsakey index:%d",
      .got_next = "cert_en_rsa_keygen_config: Got next entry %s rsakey index:%d",
      .set_request = "cert_en_rsa_keygen_config: SET request for rsakey index:%d label:%s",
      .set_duplicate =
          "cert_en_rsa_keygen_config: SET_REQ: CERT_EN_DUPLICATE_RSA_KEYGEN_LABEL for rsakey:%s",
      .set_index_invalid =
          "cert_en_rsa_keygen_config: SET_REQ: CERT_EN_RSA_KEYGEN_INDEX_INVALID for rsakey:%s",
      .set_find_error =
          "cert_en_rsa_keygen_config: SET_REQ: find_cert_en_rsakey error %d for rsakey:%s",
      .set_max =
          "cert_en_rsa_keygen_config: SET_REQ: CERT_EN_MAX_RSA_KEYGEN_CONFIGURED for rsakey:%s",
      .set_unique_index =
          "cert_en_rsa_keygen_config: SET_REQ: get the unique index failed with "
          "error %d for rsakey:%s",
      .set_fetch_error = "cert_en_rsa_keygen_config: SET_REQ: pss2_fetch error %d for rsakey:%s",
      .set_remove_map_error =
          "cert_en_rsa_keygen_config: SET_REQ: remove label - index mapping "
          "error %dfor rsakey:%s",
      .set_store_error = "cert_en_rsa_keygen_config: SET_REQ: pss2_store  error %dfor rsakey:%s",
      .set_add_map_error =
          "cert_en_rsa_keygen_config: SET_REQ: add new label - index mapping "
          "error %dfor rsakey:%s",
      .set_done = "cert_en_rsa_keygen_config: SET done rsakey index:%d label:%s",
      .delete_request = "cert_en_rsa_keygen_config: DELETE_REQ for rsakey index:%d label:%s",
      .delete_find_error =
          "cert_en_rsa_keygen_config: DELETE_REQ: find_cert_en_rsakey error %d for rsakey:%s",
      .delete_fetch_error =
          "cert_en_rsa_keygen_config: DELETE_REQ: pss2_fetch error %d for rsakey:%s",
      .delete_remove_map_error =
          "cert_en_rsa_keygen_config: DELETE_REQ: remove the label - index "
          "mapping error %d for rsakey:%s",
      .delete_done = "cert_en_rsa_keygen_config: DELETE_REQ done for rsakey index:%d label:%s",
  };
  // Here the label comes before the status, the reverse of set_find_error and delete_find_error in
  // kMessages, so texts can't be moved between the two sets unchanged.
  static constexpr vz::LookupMessages kLookup = {
      .entering = "find_cert_en_rsakey: entering for rsa key %s",
      .not_found = "find_cert_en_rsakey: rsa key %s does not exist in PSS",
      .move2key_error = "find_cert_en_rsakey: rsa key %s PSS cert_en_pss2_move2key error %d",
      .getvalue_error = "find_cert_en_rsakey: rsa key %s PSS pss2_getvalue error %d",
      .exiting = "find_cert_en_rsakey: exiting for rsa key %s index is %d",
  };

  // Zero means no objection: this table adds no condition of its own to a SET, and the duplicate,
  // index and maximum codes in kCodes are separate from this hook.
  static vz::Status refuse_set(const Record &) { return 0; }
  // Receives the label alone, not the record, so a rule that depends on other fields would have to
  // look the entry up first.
  static vz::Status refuse_delete(const char *) { return 0; }

  // A key file set aside for this label comes back with its key pair.
  static void after_set(const Record &rec) { vz::restore_key_file(rec.label); }

  // Label order is independent of index order: with "b" at index 1 and "a" at index 2, a walk by
  // label meets "a" first, a walk by index "b". The walk's result is passed back unchanged.
  static int32_t label_order_next(const char *uri, Record *rec) {
    return cert_en_rsa_keygen_getnext_snmp(uri, rec);
  }
};

using RsaKeygenTable = vz::LabelTable<RsaKeygenTableTraits>;

}  // namespace

// Works on a handle the caller has already opened, and neither opens nor closes a database here.
// The return value is the status; the index travels through the pointer.
uint32_t find_cert_en_rsakey(cert_en_pss_hdl_t db, const char *label, uint32_t *index) {
  return RsaKeygenTable::find(db, label, index);
}

// C linkage keeps the symbol name unmangled, so a changed parameter list would still link with old
// callers and fail only at run time. The arguments are forwarded as they come, a null record
// included; checking them is left to the shared frame.
extern "C" VZ_EXPORT int32_t cert_en_rsa_keygen_config(const char *uri, int op,
                                                       cert_en_rsa_keygen_conf_t *rec) {
  return RsaKeygenTable::config(uri, op, rec);
}
