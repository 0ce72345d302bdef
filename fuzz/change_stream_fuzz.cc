// change_stream_fuzz.cc: the change stream's frame decoder and the
// subscribe payloads on arbitrary bytes.
//
// Input: the first byte splits the rest into pieces of 1 to 256 bytes fed
// to one decoder in turn, as a socket might deliver them. Checked: a frame
// handed out is of a known type with a payload its type allows; once the
// decoder refuses, it refuses everything after; the subscribe payload
// decoders take their own lengths only (v1's and v2's).
#include <cstdint>
#include <cstdlib>

#include "common/change_record.h"
#include "common/change_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using vztools::FrameType;
  if (size == 0) return 0;
  const size_t piece = static_cast<size_t>(data[0]) + 1;
  ++data;
  --size;
  vztools::StreamDecoder d;
  bool failed = false;
  for (size_t at = 0; at < size; at += piece) {
    const size_t n = size - at < piece ? size - at : piece;
    const bool ok = d.feed(data + at, n, [](const vztools::StreamFrame &f) {
      const bool known = f.type == FrameType::kRecord || f.type == FrameType::kHistoryLater ||
                         f.type == FrameType::kLive || f.type == FrameType::kOverrun ||
                         f.type == FrameType::kLost || f.type == FrameType::kNewEpoch;
      if (!known || f.payload.size() > vztools::kMaxRecordBytes) std::abort();
      if (f.type == FrameType::kHistoryLater && f.payload.size() != 8) std::abort();
      if (f.type == FrameType::kLost &&
          (f.payload.size() < vztools::kLostRangeSize ||
           f.reason.size() > vztools::kMaxLostReasonBytes ||
           !vztools::utf8_valid(reinterpret_cast<const uint8_t *>(f.reason.data()),
                                f.reason.size()))) {
        std::abort();
      }
      if (f.type == FrameType::kNewEpoch && f.payload.size() != vztools::kNewEpochSize) {
        std::abort();
      }
      if ((f.type == FrameType::kLive || f.type == FrameType::kOverrun) && !f.payload.empty()) {
        std::abort();
      }
    });
    if (failed && ok) std::abort();  // nothing is taken after a refusal
    failed = failed || !ok;
  }
  vztools::SubscribeRequest req;
  vztools::SubscribeAnswer ans;
  const uint32_t len = static_cast<uint32_t>(size);
  if (vztools::decode_subscribe_request(data, len, &req) && len != 12 && len != 20) std::abort();
  if (vztools::decode_subscribe_request(data, len, &req) && req.v2 != (len == 20)) std::abort();
  if (vztools::decode_subscribe_answer(data, len, &ans) && len != 16 && len != 24) std::abort();
  return 0;
}
