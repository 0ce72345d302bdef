// pss.h: the storage service as the library's own types see it.
//
// The exported interface names the storage handle and descriptor with its
// own types (cert_en_pss_hdl_t, cert_en_pss_desc_t); these adapters hand
// them to the platform's functions unchanged. The layouts are asserted to
// be the same.
#ifndef VZ_FRAME_PSS_H_
#define VZ_FRAME_PSS_H_

#include <cstddef>
#include <cstring>

#include "vererarevoziz.h"
#include "vzplat/pss2.h"

namespace vz {

static_assert(sizeof(cert_en_pss_desc_t) == sizeof(pss2_desc_t));
static_assert(offsetof(cert_en_pss_desc_t, ptr) == offsetof(pss2_desc_t, ptr));
static_assert(offsetof(cert_en_pss_desc_t, len) == offsetof(pss2_desc_t, len));
static_assert(CERT_EN_PSS_ERR_NOT_FOUND == PSS2_ERR_NOT_FOUND);

constexpr uint32_t kPssNotFound = CERT_EN_PSS_ERR_NOT_FOUND;

// Copies a stored value into a record of size bytes: the record is
// zero-filled first and then receives at most size bytes of the value, so
// neither a short nor a long stored value is read or written past its end.
// A null descriptor or pointer counts as an empty value.
inline void copy_stored_value(void *dst, size_t size, const cert_en_pss_desc_t *value) {
  std::memset(dst, 0, size);
  if (value == nullptr || value->ptr == nullptr) return;
  const size_t n = value->len < size ? value->len : size;
  std::memcpy(dst, value->ptr, n);
}

inline pss2_hdl_t plat(cert_en_pss_hdl_t h) { return static_cast<pss2_hdl_t>(h); }
inline pss2_hdl_t *plat(cert_en_pss_hdl_t *h) { return reinterpret_cast<pss2_hdl_t *>(h); }
inline pss2_desc_t *plat(cert_en_pss_desc_t *d) { return reinterpret_cast<pss2_desc_t *>(d); }
inline cert_en_pss_desc_t *lib(pss2_desc_t *d) { return reinterpret_cast<cert_en_pss_desc_t *>(d); }

// Defined in frame/db.cc (frame/db.h): the operation's session learns that
// its close applies writes.
void note_write(cert_en_pss_hdl_t db);

inline uint32_t pss_store(cert_en_pss_hdl_t db, cert_en_pss_desc_t *key,
                          cert_en_pss_desc_t *value) {
  note_write(db);
  return pss2_store(plat(db), plat(key), plat(value));
}
inline cert_en_pss_desc_t *pss_fetch(cert_en_pss_hdl_t db, cert_en_pss_desc_t *key,
                                     uint32_t *status) {
  return lib(pss2_fetch(plat(db), plat(key), status));
}
inline uint32_t pss_delete(cert_en_pss_hdl_t db, cert_en_pss_desc_t *key) {
  note_write(db);
  return pss2_delete(plat(db), plat(key), 1);
}
inline cert_en_pss_desc_t *pss_getvalue(cert_en_pss_hdl_t db, uint32_t *status) {
  return lib(pss2_getvalue(plat(db), status));
}
inline cert_en_pss_desc_t *pss_getkey(cert_en_pss_hdl_t db, uint32_t *status) {
  return lib(pss2_getkey(plat(db), status));
}

}  // namespace vz

#endif  // VZ_FRAME_PSS_H_
