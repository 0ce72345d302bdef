// change_capture.cc: the change capture every writer shares
// (change_capture.h).
#include "common/change_capture.h"

#include <algorithm>
#include <cstring>

#include "vererarevoziz.h"
#include "vzplat/msg_wire.h"
#include "vzplat/pss2.h"

namespace vztools {
namespace {

// Surrounds a write with a read of the old entry and an append of its change record. carry_out
// works on its own copies of the request, so the record can still be built after the write has
// reused the buffer. It passes both sides and the status to record, which appends and then
// publishes or reports the loss. sync and sync_due share synced_ms_ to batch the trail's syncs.
const char *operation_name(const CapturedWrite &w) {
  if (w.partial) return "partial set";
  return w.deletes ? "delete" : "set";
}

}  // namespace

int32_t ChangeCapture::carry_out(const CapturedWrite &w, const ReadEntry &read,
                                 const CarryOut &write) {
  if (!trail_.reserve()) {
    sink_->refused(trail_.error());
    return static_cast<int32_t>(PSS2_ERR_IO);
  }
  sink_->room();
  const uint32_t size = recorded_size(w.kind);
  // Copies: the write may answer in the request's own buffer.
  uint8_t request[VZ_MSG_MAX_PAYLOAD];
  uint8_t before[VZ_MSG_MAX_PAYLOAD];
  std::memcpy(request, w.request, size);
  std::memcpy(before, w.request, size);
  const int32_t got = read(before);
  const uint8_t *written = nullptr;
  // Other GET failures do not stop the write; before is then null in the record.
  const int32_t status = got == static_cast<int32_t>(CERT_EN_DB_REPLACED) ? got : write(&written);
  ChangeInput in;
  in.kind = w.kind;
  in.operation = operation_name(w);
  in.status = status;
  in.request = request;
  in.before = got == 0 ? before : nullptr;
  in.after = status == 0 && !w.deletes ? written : nullptr;
  record(w, in);
  return status;
}

void ChangeCapture::record(const CapturedWrite &w, const ChangeInput &in) {
  RecordJson described = describe_change(source_, w.peer, in);
  // Taken before append, which uses the number up.
  const uint64_t seq = trail_.next_seq();
  const std::string line = trail_.append(described, utc_now_ms());
  if (line.empty()) {
    sink_->lost(trail_.error(), std::move(described), seq);
    return;
  }
  sink_->publish(described, seq, line);
}

int64_t ChangeCapture::sync_due() const {
  if (!trail_.unsynced()) return -1;
  // May lie in the past, which means due at once.
  return std::max<int64_t>(0, synced_ms_ + kSyncMs);
}

bool ChangeCapture::sync(bool force) {
  if (!trail_.unsynced()) return true;
  const int64_t now = vz_msg_now_ms();
  if (!force && now < synced_ms_ + kSyncMs) return true;
  // Set before the outcome is known, so after a failure too the next unforced sync waits kSyncMs.
  synced_ms_ = now;
  return trail_.sync();
}

}  // namespace vztools
