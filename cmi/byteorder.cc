// byteorder.cc: the in-place conversion of a request record between host
// and network order that both ends of the message service use; which bytes
// of each kind are 32-bit integers is in request_kinds.cc, and the words of
// kind 8's header are its record catalogue row's.
//
// The conversion of every kind is its own inverse: each field is turned
// with the host-to-network rule, which is the network-to-host rule too. For
// kind 8 the header decides which single payload integer is converted, and
// it decides the same way before and after the header has been turned.
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "cmi/cmi_internal.h"
#include "format/record_catalogue.h"
#include "frame/byte_order.h"

namespace {

// Kind 8: the header's words are those of its catalogue row, and the
// request offset of the payload integer of each operation type (1 to 8) is
// this rule's own.
constexpr const vz::catalogue::Record &kCommonOpRow =
    *vz::catalogue::by_request_kind(CERT_EN_CMI_COMMON_OP_REQ);
constexpr size_t kOpTypeOffset = offsetof(cert_en_common_op_req_t, op_type);
constexpr size_t kHdrWord2Offset = offsetof(cert_en_common_op_req_t, hdr_word2);
// The payloads of the operation types are the daemon's and have no record
// type here, except type 1, which carries an enrollment request. Each
// type's one integer sits at a fixed payload offset: 1609 (the enrollment
// request's enroll_param) for type 1; 578 for types 2, 4 and 8; 65 (just
// past a label) for 3 and 5; 707 for 6 and 7. The request offset adds the
// header before the payload.
constexpr size_t kPayload = offsetof(cert_en_common_op_req_t, op_payload);
constexpr size_t kEnrollParam = offsetof(cert_en_enroll_req_t, enroll_param);
constexpr size_t kPayloadIntegerAt[] = {
    0,                              // no type 0
    kPayload + kEnrollParam,        // 1
    kPayload + 578,                 // 2
    kPayload + CERT_EN_LABEL_SIZE,  // 3
    kPayload + 578,                 // 4
    kPayload + CERT_EN_LABEL_SIZE,  // 5
    kPayload + 707,                 // 6
    kPayload + 707,                 // 7
    kPayload + 578,                 // 8
};
static_assert(kPayloadIntegerAt[1] == 1629 && kPayloadIntegerAt[2] == 598 &&
              kPayloadIntegerAt[3] == 85 && kPayloadIntegerAt[6] == 727);

// The request offset of the payload integer for this op_type word, which
// may be in either byte order; 0 when the type selects none.
size_t payload_integer_offset(uint32_t op_type_word) {
  for (uint32_t n = 1; n < std::size(kPayloadIntegerAt); ++n) {
    if (op_type_word == n || vz::to_host(op_type_word) == n) return kPayloadIntegerAt[n];
  }
  return 0;
}

// The kind-8 rule over the first avail bytes of the record.
bool convert_common_op(uint8_t *rec, size_t avail) {
  if (avail < CERT_EN_COMMON_OP_HDR_SIZE) return false;
  for (const vz::catalogue::Field &f : kCommonOpRow.fields) {
    if (vz::catalogue::is_word(f)) vz::convert_word_at(rec, f.off);
  }
  uint32_t op_type = 0;
  uint32_t hdr_word2 = 0;
  std::memcpy(&op_type, rec + kOpTypeOffset, sizeof op_type);
  std::memcpy(&hdr_word2, rec + kHdrWord2Offset, sizeof hdr_word2);
  if (hdr_word2 != 0) return true;  // zero reads the same in both orders
  const size_t at = payload_integer_offset(op_type);
  if (at == 0) return true;
  if (avail < at + sizeof(uint32_t)) return false;
  vz::convert_word_at(rec, at);
  return true;
}

}  // namespace

namespace vz {

bool convert_common_op_within(void *record, size_t avail) {
  return convert_common_op(static_cast<uint8_t *>(record), avail);
}

}  // namespace vz

extern "C" VZ_EXPORT void cert_en_conf_cmi_byteorder_convert(uint32_t kind, void *record) {
  if (kind == CERT_EN_CMI_COMMON_OP_REQ) {
    convert_common_op(static_cast<uint8_t *>(record), SIZE_MAX);
    return;
  }
  const vz::RequestKind *r = vz::find_request_kind(kind);
  if (r == nullptr) return;
  for (uint8_t i = 0; i < r->count; ++i) vz::convert_word_at(record, r->offsets[i]);
}
