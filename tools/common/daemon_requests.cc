// daemon_requests.cc: the answer pages of the store check request
// (daemon_requests.h), written by the daemon and read by the operator's
// tool. Reading bounds every length by the answer's own before it is used.
#include "common/daemon_requests.h"

#include <cstring>
#include <string>

namespace vztools {

// Findings are written from first on, while off runs ahead of the last one; the header goes in
// last because here is known only after the loop. A first at or past total yields the 12-byte
// header alone, with here 0.
uint32_t encode_check_page(const CheckOutcome &all, uint32_t first, uint8_t *buf, uint32_t cap) {
  const uint32_t total = static_cast<uint32_t>(all.findings.size());
  uint32_t off = kCheckAnswerHdrSize, here = 0;
  for (uint32_t i = first; i < total; ++i) {
    const Finding &f = all.findings[i];
    const uint32_t size = kCheckFindingHdrSize + static_cast<uint32_t>(f.code.size()) +
                          static_cast<uint32_t>(f.text.size());
    // The page ends at the first finding that does not fit, even if a later one would. Its
    // findings are therefore consecutive, and the next request can start at first + here.
    if (off + size > cap) break;
    vz::store_be32(buf, off, f.damage ? 1 : 0);
    vz::store_be32(buf, off + 4, static_cast<uint32_t>(f.code.size()));
    vz::store_be32(buf, off + 8, static_cast<uint32_t>(f.text.size()));
    std::memcpy(buf + off + kCheckFindingHdrSize, f.code.data(), f.code.size());
    std::memcpy(buf + off + kCheckFindingHdrSize + f.code.size(), f.text.data(), f.text.size());
    off += size;
    ++here;
  }
  vz::store_be32(buf, 0, static_cast<uint32_t>(all.verdict));
  vz::store_be32(buf, 4, total);
  vz::store_be32(buf, 8, here);
  return off;
}

// On false, page may already hold the verdict, the total and the findings read before the bad one.
bool decode_check_page(const uint8_t *answer, uint32_t len, CheckPage *page) {
  if (len < kCheckAnswerHdrSize) return false;
  const uint32_t verdict = vz::load_be32(answer, 0);
  if (verdict > static_cast<uint32_t>(Verdict::kUnreadable)) return false;
  page->verdict = static_cast<Verdict>(verdict);
  page->total = vz::load_be32(answer, 4);
  const uint32_t here = vz::load_be32(answer, 8);
  page->findings.clear();
  uint32_t off = kCheckAnswerHdrSize;
  for (uint32_t i = 0; i < here; ++i) {
    // off never passes len, so this subtraction cannot wrap.
    if (len - off < kCheckFindingHdrSize) return false;
    const uint32_t code_len = vz::load_be32(answer, off + 4);
    const uint32_t text_len = vz::load_be32(answer, off + 8);
    const uint32_t left = len - off - kCheckFindingHdrSize;
    // Subtracting avoids a 32-bit sum that wraps: with left 10, code_len 4 and text_len
    // 0xffffffff, the sum would be 3 and pass, while 0xffffffff > 6 is refused.
    if (code_len > left || text_len > left - code_len) return false;
    const char *p = reinterpret_cast<const char *>(answer + off + kCheckFindingHdrSize);
    page->findings.push_back(Finding{vz::load_be32(answer, off) != 0, std::string(p, code_len),
                                     std::string(p + code_len, text_len)});
    off += kCheckFindingHdrSize + code_len + text_len;
  }
  return true;
}

}  // namespace vztools
