// certstore_config.cc: the certificate-store type, one 32-bit setting kept
// under the 4-byte key of kind 8 in the configuration database.
//
// It lives in frame/, beside the global record, and not in tables/: it is a
// single value with no table frame of its own, and the source layout puts
// it here. Keep it here.
//
// The library stores the value and hands it back; it gives it no meaning.
// The caller's value is converted to network order on entry and is not
// converted back: after a successful GET it holds the stored bytes (a
// stored value shorter than 4 bytes, which only damage leaves, followed by
// zeros), after any other call the caller's value converted once.
#include <cstring>

#include "format/store_keys.h"
#include "frame/byte_order.h"
#include "frame/db.h"
#include "frame/operation.h"
#include "frame/pss.h"
#include "frame/trace.h"
#include "vererarevoziz.h"

namespace {

constexpr size_t kCertstoreValueSize = vz::kWordValueSize;

uint32_t certstore_set(cert_en_pss_hdl_t db, cert_en_pss_desc_t *key, cert_en_pss_desc_t *value,
                       uint32_t host_value) {
  TRACE("cert_en_certstore_config: SET request for cert store type : %d",
        static_cast<int>(host_value));
  const uint32_t status = vz::pss_store(db, key, value);
  if (status != 0) {
    TRACE_ERR("cert_en_certstore_config: SET_REQ:  pss store error %d", static_cast<int>(status));
    return status;
  }
  TRACE("cert_en_certstore_config: SET done");
  return 0;
}

uint32_t certstore_delete(cert_en_pss_hdl_t db, cert_en_pss_desc_t *key) {
  TRACE("cert_en_certstore_config: DELETE request");
  const uint32_t status = vz::pss_delete(db, key);
  if (status == 0 || status == vz::kPssNotFound) return 0;
  TRACE_ERR("cert_en_certstore_config: DELETE_REQ:  error %d", static_cast<int>(status));
  return status;
}

uint32_t certstore_get(cert_en_pss_hdl_t db, cert_en_pss_desc_t *key, uint32_t *value) {
  TRACE("cert_en_certstore_config: GET Request");
  uint32_t status = 0;
  const cert_en_pss_desc_t *stored = vz::pss_fetch(db, key, &status);
  if (status == vz::kPssNotFound) {
    TRACE_ERR("cert_en_certstore_config: not found \n");
    return status;
  }
  if (status != 0) return status;
  vz::copy_stored_value(value, kCertstoreValueSize, stored);
  TRACE("cert_en_certstore_config: GET request for cert store type : %d",
        static_cast<int>(vz::to_host(*value)));
  return 0;
}

uint32_t certstore_run(cert_en_pss_hdl_t db, int op, uint32_t *value, uint32_t host_value) {
  auto key_bytes = vz::certstore_key();
  cert_en_pss_desc_t key = {key_bytes.data(), sizeof key_bytes};
  cert_en_pss_desc_t val = {value, kCertstoreValueSize};
  switch (op) {
    case CERT_EN_SET_REQ:
      return certstore_set(db, &key, &val, host_value);
    case CERT_EN_DELETE_REQ:
      return certstore_delete(db, &key);
    case CERT_EN_GET_REQ:
      return certstore_get(db, &key, value);
    default:
      return 0;
  }
}

// The steps of one call in the operation frame (frame/operation.h): the
// value goes to the database in network order; a GET's answer is written
// back by certstore_get.
struct CertstoreOperation : vz::OperationSteps {
  int op;
  uint32_t *value;
  uint32_t host_value;

  void open_failed(vz::Status status) {
    TRACE_ERR("cert_en_certstore_config: cert_en_conf_open error %d", static_cast<int>(status));
  }
  void convert_in() { *value = vz::to_net(host_value); }
  vz::Status step(vz::DbSession &session) {
    return certstore_run(session.handle(), op, value, host_value);
  }
  vz::Status finish(vz::DbSession &, vz::Status result) {
    TRACE_ERR("cert_en_certstore_config pss close");
    return result;
  }
};

}  // namespace

extern "C" VZ_EXPORT int32_t cert_en_certstore_config(const char *uri, int op, uint32_t *value) {
  if (value == nullptr) return -1;
  TRACE("cert_en_certstore_config ");
  CertstoreOperation operation{{}, op, value, *value};
  return vz::run_operation(uri, vz::DbSession::kConf, operation);
}
