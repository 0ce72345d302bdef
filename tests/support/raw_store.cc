// raw_store.cc: direct entries of a store, for damage in tests
// (raw_store.h).
#include "support/raw_store.h"

#include <algorithm>
#include <cstring>

#include "vzplat/msg_wire.h"
#include "vzplat/pss2.h"

namespace vz::test {
namespace {

// Each raw operation opens the database, runs one call on it and closes it again, so no handle
// outlives a call. Keys and values are byte vectors built here from big-endian words, handed to
// the service as pointer-and-length descriptors. An error from the call wins over one from the
// close.
template <typename Body>
uint32_t with_db(const std::string &uri, Body body) {
  uint32_t status = 0;
  pss2_hdl_t db = pss2_open(uri.c_str(), PSS2_OPEN_EXISTING, 0, 0, 0, &status);
  if (db == nullptr) return status;
  status = body(db);
  const int32_t committed = pss2_close(db);  // the close commits a write
  return status != 0 ? status : static_cast<uint32_t>(committed);
}

// Points into b without copying, so b must outlive the descriptor and keep its size.
pss2_desc_t desc(Bytes &b) { return pss2_desc_t{b.data(), static_cast<uint32_t>(b.size())}; }

}  // namespace

Bytes label_key(uint32_t kind, uint32_t subkind, uint32_t index, const std::string &label) {
  Bytes key(77, 0);
  vz_wire_put32(key.data(), 0, kind);
  vz_wire_put32(key.data(), 4, subkind);
  vz_wire_put32(key.data(), 8, index);
  // 77 - 12 leaves 65 bytes: a longer label is cut there, and one that fills them has no zero
  // after it.
  std::memcpy(key.data() + 12, label.data(), std::min<size_t>(label.size(), 65));
  return key;
}

Bytes be_word(uint32_t v) {
  Bytes w(4);
  vz_wire_put32(w.data(), 0, v);
  return w;
}

Bytes counts_value(uint32_t keypairs, uint32_t trustpoints) {
  Bytes v(8);
  vz_wire_put32(v.data(), 0, keypairs);
  vz_wire_put32(v.data(), 4, trustpoints);
  return v;
}

uint32_t raw_store(const std::string &uri, const Bytes &key, const Bytes &value) {
  return with_db(uri, [&](pss2_hdl_t db) {
    Bytes k = key, v = value;
    pss2_desc_t kd = desc(k), vd = desc(v);
    return pss2_store(db, &kd, &vd);
  });
}

uint32_t raw_delete(const std::string &uri, const Bytes &key) {
  return with_db(uri, [&](pss2_hdl_t db) {
    Bytes k = key;
    pss2_desc_t kd = desc(k);
    return pss2_delete(db, &kd, 0);
  });
}

Bytes raw_fetch(const std::string &uri, const Bytes &key) {
  Bytes out;
  with_db(uri, [&](pss2_hdl_t db) {
    Bytes k = key;
    pss2_desc_t kd = desc(k);
    uint32_t status = 0;
    if (const pss2_desc_t *v = pss2_fetch(db, &kd, &status)) {
      const auto *p = static_cast<const uint8_t *>(v->ptr);
      // Copied while the database is still open. A failed open leaves out empty too, since the
      // status is dropped.
      out.assign(p, p + v->len);
    }
    return status;
  });
  return out;
}

}  // namespace vz::test
