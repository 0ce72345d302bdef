// change_coalescer.cc: the token bucket and the merging of changes into one
// pending notification (see change_coalescer.h).
#include "change_coalescer.h"

#include <utility>

namespace vzsnmp {
namespace {

// Differences stick: once table is kOther, operation kSeveral or the key empty, later changes
// cannot narrow them again. A set with seq 5 and a delete with seq 6 give first 5, last 6, count
// 2, kSeveral.
void merge(Notice *into, const Change &change) {
  into->last = change.seq;
  ++into->count;
  if (into->table != change.table) into->table = ChangeTable::kOther;
  if (into->operation != change.operation) into->operation = ChangeOperation::kSeveral;
  if (into->key != change.key || into->key_bytes != change.key_bytes) {
    into->key.clear();
    into->key_bytes.clear();
  }
}

}  // namespace

void ChangeCoalescer::refill(int64_t now_ms) {
  if (now_ms <= refilled_at_ms_) return;
  const int64_t gained = (now_ms - refilled_at_ms_) / kRefillMs;
  // A full bucket drops the leftover time, so a long idle spell never earns more than kBurst.
  if (tokens_ + gained >= kBurst) {
    tokens_ = kBurst;
    refilled_at_ms_ = now_ms;
  } else {
    // With no tokens and 250 ms passed, two are gained and the mark moves 200 ms, leaving 50.
    tokens_ += gained;
    // The part of a period not yet earned counts towards the next token.
    refilled_at_ms_ += gained * kRefillMs;
  }
}

std::optional<Notice> ChangeCoalescer::take() {
  // Testing pending_ first keeps a token from being spent on nothing.
  if (!pending_ || tokens_ == 0) return std::nullopt;
  --tokens_;
  return flush();
}

std::optional<Notice> ChangeCoalescer::flush() {
  if (!pending_) return std::nullopt;
  std::optional<Notice> out = std::move(pending_);
  // A moved-from optional still holds a value, so it must be reset.
  pending_.reset();
  ++sent_;
  // Counts every change in the notice: three merged add 3.
  if (out->count > 1) coalesced_ += out->count;
  return out;
}

// Unlike flush, this leaves the sent and coalesced counts alone.
std::optional<Notice> ChangeCoalescer::discard() {
  std::optional<Notice> out = std::move(pending_);
  pending_.reset();
  return out;
}

std::optional<Notice> ChangeCoalescer::add(const Change &change, int64_t now_ms) {
  if (pending_) {
    merge(&*pending_, change);
  } else {
    pending_ = Notice{.first = change.seq,
                      .last = change.seq,
                      .count = 1,
                      .table = change.table,
                      .operation = change.operation,
                      .key = change.key,
                      .key_bytes = change.key_bytes};
  }
  // Refilling comes before take, so a token due by now is usable at once.
  refill(now_ms);
  return take();
}

std::optional<Notice> ChangeCoalescer::poll(int64_t now_ms) {
  refill(now_ms);
  return take();
}

int64_t ChangeCoalescer::wait_ms(int64_t now_ms) const {
  if (!pending_) return -1;
  if (tokens_ > 0) return 0;
  // With no tokens, a mark at 1000 and now 1030, the wait is 70 ms.
  const int64_t due = refilled_at_ms_ + kRefillMs - now_ms;
  return due > 0 ? due : 0;
}

}  // namespace vzsnmp
