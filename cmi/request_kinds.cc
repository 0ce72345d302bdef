// request_kinds.cc: the request kinds of the message service, as the
// request client needs them: each kind's message opcode, its fixed record
// size and the offsets of its 32-bit integers, derived at compile time from
// the record catalogue (format/record_catalogue.h).
//
// The request frame (cmi.cc) sends a kind under its opcode and checks an
// answer's length against its size; the byte-order conversion
// (byteorder.cc) turns its integers. Kind 8 has a row for its opcode only:
// its length is in its header and its integers follow the header's rule.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "cmi/cmi_internal.h"
#include "format/record_catalogue.h"

namespace {

namespace cat = vz::catalogue;
using vz::RequestKind;

constexpr size_t kMaxWords = sizeof(RequestKind{}.offsets) / sizeof(uint16_t);

constexpr size_t count_request_kinds() {
  return static_cast<size_t>(
      std::count_if(std::begin(cat::kRecords), std::end(cat::kRecords),
                    [](const cat::Record &r) { return r.request_kind != 0; }));
}

// A kind of variable length (kind 8) lists no words: its header decides.
constexpr RequestKind request_kind_of(const cat::Record &r) {
  RequestKind k{r.request_kind, r.opcode, static_cast<uint16_t>(r.size), 0, {}};
  if (r.size == 0) return k;
  for (const cat::Field &f : r.fields) {
    if (cat::is_word(f)) k.offsets[k.count++] = static_cast<uint16_t>(f.off);
  }
  return k;
}

constexpr auto build_kinds() {
  std::array<RequestKind, count_request_kinds()> kinds{};
  size_t n = 0;
  for (const cat::Record &r : cat::kRecords) {
    if (r.request_kind != 0) kinds[n++] = request_kind_of(r);
  }
  return kinds;
}

constexpr bool words_fit(const cat::Record &r) {
  return std::count_if(r.fields.begin(), r.fields.end(), cat::is_word) <=
         static_cast<std::ptrdiff_t>(kMaxWords);
}
static_assert(std::all_of(std::begin(cat::kRecords), std::end(cat::kRecords), words_fit),
              "a request kind has more integers than RequestKind holds");

constexpr auto kKinds = build_kinds();

}  // namespace

namespace vz {

const RequestKind *find_request_kind(uint32_t kind) {
  for (const RequestKind &k : kKinds) {
    if (k.kind == kind) return &k;
  }
  return nullptr;
}

size_t cmi_record_size(uint32_t kind) {
  const RequestKind *k = find_request_kind(kind);
  return k != nullptr ? k->size : 0;
}

}  // namespace vz

extern "C" uint32_t cert_en_cmi_opcode(uint32_t kind) {
  const RequestKind *k = vz::find_request_kind(kind);
  return k != nullptr ? k->opcode : 0;
}
