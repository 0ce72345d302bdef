// pss2_strict.cc: the strict mode's copy buffers and the closed handles it
// keeps aside (pss2_strict.h).
#include "pss2_strict.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "vzplat/settings.h"

namespace vzplat {

pss2_desc_t *StrictBuffers::hand_out(const void *p, size_t n) {
  Slot &slot = slots_[next_];
  next_ = (next_ + 1) % slots_.size();
  slot.bytes.resize(n == 0 ? 1 : n);
  if (n > 0) std::memcpy(slot.bytes.data(), p, n);
  slot.desc.ptr = slot.bytes.data();
  slot.desc.len = static_cast<uint32_t>(n);
  last_ = &slot;
  live_ = true;
  return &slot.desc;
}

void StrictBuffers::poison() {
  if (!live_) return;
  std::memset(last_->bytes.data(), PLAT_STRICT_PATTERN, last_->bytes.size());
  live_ = false;
}

void StrictBuffers::retire() {
  poison();
  for (Slot &slot : slots_) {
    if (&slot != last_) std::vector<unsigned char>().swap(slot.bytes);
  }
}

void closed_handle_call(const char *fn) {
  std::fprintf(stderr, "%s: call on a closed storage handle\n", fn);
  std::abort();
}

namespace {

struct Quarantine {
  std::mutex mu;
  std::deque<pss2_db *> handles;
};

Quarantine &quarantine() {
  static Quarantine *q = new Quarantine();  // never destroyed: handles may close late
  return *q;
}

// Nobody holds the lock across fork, so that a child can close handles.
void lock_quarantine() { quarantine().mu.lock(); }
void unlock_quarantine() { quarantine().mu.unlock(); }
const int g_atfork = pthread_atfork(lock_quarantine, unlock_quarantine, unlock_quarantine);

}  // namespace

void retire_closed_handle(pss2_db *db, void (*destroy)(pss2_db *)) noexcept {
  pss2_db *leaving = db;  // freed at once when it cannot be kept
  try {
    Quarantine &q = quarantine();
    std::lock_guard<std::mutex> lock(q.mu);
    q.handles.push_back(db);
    if (q.handles.size() <= kQuarantine) return;
    leaving = q.handles.front();
    q.handles.pop_front();
  } catch (...) {
  }
  destroy(leaving);
}

}  // namespace vzplat
