// global_config.cc: reading the two counts of the global configuration
// record (num_rsakey, num_trustpoint) kept under the 77-byte key of kind 1.
//
// Only the SET and DELETE operations of the label-keyed tables change the
// record; this operation reads it. The caller's two words are converted
// from network to host order after every call that opened the database, so
// after a failure or another operation code they come back byte-swapped
// once.
#include <cstring>

#include "format/store_keys.h"
#include "frame/byte_order.h"
#include "frame/db.h"
#include "frame/operation.h"
#include "frame/pss.h"
#include "frame/trace.h"
#include "vererarevoziz.h"

namespace {

constexpr const char *kFn = "cert_en_global_config";

// Copies the stored record over counts, a short record as far as it goes
// with zero after it, so nothing is read past the stored bytes.
void copy_counts(const cert_en_pss_desc_t *stored, uint32_t counts[2]) {
  uint8_t bytes[vz::kGlobalValueSize];
  vz::copy_stored_value(bytes, sizeof bytes, stored);
  std::memcpy(&counts[0], bytes + vz::kNumRsaKeyOff, sizeof counts[0]);
  std::memcpy(&counts[1], bytes + vz::kNumTrustpointOff, sizeof counts[1]);
}

int32_t global_get(cert_en_pss_hdl_t db, uint32_t counts[2]) {
  auto key_bytes = vz::global_key();
  cert_en_pss_desc_t key = {key_bytes.data(), sizeof key_bytes};
  uint32_t status = 0;
  const cert_en_pss_desc_t *stored = vz::pss_fetch(db, &key, &status);
  if (status != 0) {
    TRACE_ERR("%s: pss2_fetch error %d ", kFn, static_cast<int>(status));
    return static_cast<int32_t>(status);
  }
  copy_counts(stored, counts);
  return 0;
}

// The steps of one call in the operation frame (frame/operation.h): only a
// GET reads; any other operation code is -1. The counts leave in host
// order.
struct GlobalOperation : vz::OperationSteps {
  int op;
  uint32_t *counts;

  void open_failed(vz::Status status) {
    TRACE_ERR("%s: cert_en_conf_open error %d", kFn, static_cast<int>(status));
  }
  vz::Status step(vz::DbSession &session) {
    return static_cast<vz::Status>(op == CERT_EN_GET_REQ ? global_get(session.handle(), counts)
                                                         : -1);
  }
  vz::Status finish(vz::DbSession &, vz::Status result) {
    counts[0] = vz::to_host(counts[0]);
    counts[1] = vz::to_host(counts[1]);
    if (result == 0) {
      TRACE("%s: num_rsakey %d, num_trustpoint %d", kFn, static_cast<int>(counts[0]),
            static_cast<int>(counts[1]));
    }
    return result;
  }
};

}  // namespace

extern "C" VZ_EXPORT int32_t cert_en_global_config(const char *uri, int op, uint32_t counts[2]) {
  if (counts == nullptr) return -1;
  GlobalOperation operation{{}, op, counts};
  return vz::run_operation(uri, vz::DbSession::kConf, operation);
}
