// answer_order.cc: turns the words of an operation's answer that the
// record catalogue says were left in one order (answer_order.h).
#include "common/answer_order.h"

#include <arpa/inet.h>

#include <cstring>

#include "format/record_catalogue.h"

namespace vztools {
namespace {

namespace cat = vz::catalogue;

// Turning a word is its own inverse (host to network is network to host),
// so one walk serves both sides: it turns the words left in order left.
void turn_words_left_in(uint32_t kind, cat::Order left, void *rec) {
  const cat::Record *r = cat::by_request_kind(kind);
  if (r == nullptr) return;
  auto *bytes = static_cast<uint8_t *>(rec);
  for (const cat::Field &f : r->fields) {
    if (!cat::is_word(f) || f.answer != left) continue;
    uint32_t v;
    std::memcpy(&v, bytes + f.off, sizeof v);
    v = htonl(v);
    std::memcpy(bytes + f.off, &v, sizeof v);
  }
}

}  // namespace

void answer_to_network(uint32_t kind, void *rec) {
  turn_words_left_in(kind, cat::Order::kHost, rec);
}

void answer_to_host(uint32_t kind, void *rec) { turn_words_left_in(kind, cat::Order::kNet, rec); }

}  // namespace vztools
