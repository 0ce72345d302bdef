// common_op_param.cc: the common operation parameter blocks, one entry of
// key kind 6 per trustpoint label (77-byte key: kind, 1, 0, the 65-byte
// label), read with a single fetch. op_param1 and op_param2 are in network
// order only while the database is open: the caller always sees host
// order. It keeps its own steps rather than the name-keyed frame of
// name_table.h: its key is label-shaped and, unlike the frame's tables
// (filter maps, issuer maps, remote records), a DELETE of a missing block
// is reported (CERT_EN_PSS_ERR_NOT_FOUND).
#include "format/store_keys.h"
#include "frame/byte_order.h"
#include "frame/db.h"
#include "frame/label.h"
#include "frame/operation.h"
#include "frame/pss.h"
#include "frame/status.h"
#include "frame/trace.h"
#include "vererarevoziz.h"

namespace vz {
namespace {

constexpr const char kName[] = "cert_en_common_op_param_config";
constexpr size_t kParamWords[] = {offsetof(cert_en_common_op_param_t, op_param1),
                                  offsetof(cert_en_common_op_param_t, op_param2)};

void convert_params(cert_en_common_op_param_t *rec) {
  for (size_t off : kParamWords) convert_word_at(rec, off);
}

Status set(cert_en_pss_hdl_t db, cert_en_pss_desc_t *key, cert_en_common_op_param_t *rec) {
  TRACE("%s: SET request for trustpoint label:%s", kName, rec->label);
  cert_en_pss_desc_t value{rec, static_cast<uint32_t>(sizeof *rec)};
  const uint32_t status = pss_store(db, key, &value);
  if (status != 0) {
    TRACE_ERR("%s: SET_REQ: pss2_store  error %dfor trustpoint:%s", kName,
              static_cast<int32_t>(status), rec->label);
  }
  return status;
}

Status remove(cert_en_pss_hdl_t db, cert_en_pss_desc_t *key, const cert_en_common_op_param_t *rec) {
  TRACE("%s: DELETE_REQ for trustpoint label:%s", kName, rec->label);
  return pss_delete(db, key);
}

Status get(cert_en_pss_hdl_t db, cert_en_pss_desc_t *key, cert_en_common_op_param_t *rec) {
  TRACE("%s: GET request for common op of trustpoint label:%s", kName, rec->label);
  uint32_t status = 0;
  const cert_en_pss_desc_t *value = pss_fetch(db, key, &status);
  if (status != 0) {
    TRACE_ERR("%s: no common op param conf with label:%s", kName, rec->label);
    return status;
  }
  copy_stored_value(rec, sizeof *rec, value);
  return 0;
}

Status run(cert_en_pss_hdl_t db, int op, cert_en_pss_desc_t *key, cert_en_common_op_param_t *rec) {
  switch (op) {
    case CERT_EN_SET_REQ:
      return set(db, key, rec);
    case CERT_EN_DELETE_REQ:
      return remove(db, key, rec);
    case CERT_EN_GET_REQ:
      return get(db, key, rec);
    default:
      return 0;
  }
}

// The steps of one call in the operation frame (frame/operation.h). The
// traces print the caller's label, kept aside before a GET copies the
// stored block over the record.
struct OpParamOperation : OperationSteps {
  int op;
  cert_en_common_op_param_t *rec;
  const FieldText<CERT_EN_LABEL_SIZE> &label;

  void open_failed(Status status) {
    TRACE_ERR("%s: cert_en_conf_open error %d for trustpoint %s", kName,
              static_cast<int32_t>(status), label.c_str());
  }
  void convert_in() { convert_params(rec); }
  Status step(DbSession &db) {
    const auto key = op_param_key(rec->label);
    cert_en_pss_desc_t desc{const_cast<uint8_t *>(key.data()), static_cast<uint32_t>(key.size())};
    return run(db.handle(), op, &desc, rec);
  }
  Status finish(DbSession &, Status result) {
    TRACE("%s: got back the return value of trustpoint %s operation: %s", kName, label.c_str(),
          cert_en_err_to_str(result));
    convert_params(rec);
    return result;
  }
  void closed(Status result) {
    TRACE("%s: returning retval %d for trustpoint:%s", kName, to_result(result), label.c_str());
  }
};

}  // namespace
}  // namespace vz

extern "C" VZ_EXPORT int32_t cert_en_common_op_param_config(const char *uri, int op,
                                                            cert_en_common_op_param_t *rec) {
  using namespace vz;
  if (rec == nullptr) return -1;
  if (!has_terminator(rec->label, CERT_EN_LABEL_SIZE)) {
    TRACE_ERR("%s: label without terminator in its 65 bytes", kName);
    return to_result(CERT_EN_LABEL_TOO_LONG);
  }
  const FieldText label(rec->label);
  TRACE("%s: entering for trustpoint %s", kName, label.c_str());
  OpParamOperation operation{{}, op, rec, label};
  return run_operation(uri, DbSession::kConf, operation);
}
