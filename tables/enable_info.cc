// enable_info.cc: the numbered enable settings, one 32-bit value per item
// under an 8-byte key (kind 10, item). Item 0, the daemon's own debug
// setting, lives in the debug database; every other item in the
// configuration database. The caller's value is in host order on entry
// and on return; stored values are in network order.
#include <array>
#include <iterator>

#include "format/store_keys.h"
#include "frame/byte_order.h"
#include "frame/db.h"
#include "frame/operation.h"
#include "frame/pss.h"
#include "frame/status.h"
#include "frame/trace.h"
#include "vererarevoziz.h"

extern "C" {
VZ_EXPORT cert_en_enable_info_str_t cert_en_enable_info_str_table[] = {
    {0, "Cert-enroll Daemon debug"},
};
VZ_EXPORT int32_t cert_en_enable_info_str_table_size = 1;
}

namespace vz {
namespace {

// The name traced for an item that has no row in the name table.
constexpr const char kUnknownItem[] = "unknown item";
constexpr uint32_t kDebugItem = 0;

Status get(cert_en_pss_hdl_t db, cert_en_pss_desc_t *key, const char *name, uint32_t *value) {
  TRACE_ERR("cert_en_enable_info_config: GET_REQ for %s", name);
  uint32_t status = 0;
  const cert_en_pss_desc_t *stored = pss_fetch(db, key, &status);
  if (status == kPssNotFound) {
    TRACE_ERR("cert_en_enable_info_config: GET_REQ: CERT_EN_ITEM_UNKNOWN %s", name);
    return CERT_EN_ITEM_UNKNOWN;
  }
  if (status != 0) {
    TRACE_ERR("cert_en_enable_info_config: GET_REQ: pss2_fetch error %d for %s",
              static_cast<int32_t>(status), name);
    return status;
  }
  copy_stored_value(value, sizeof *value, stored);
  TRACE("cert_en_enable_info_config: GET_REQ done for %s", name);
  return 0;
}

Status set(cert_en_pss_hdl_t db, cert_en_pss_desc_t *key, const char *name, uint32_t *value) {
  const int32_t shown = static_cast<int32_t>(to_host(*value));
  TRACE("cert_en_enable_info_config: SET_REQ for %s with %d", name, shown);
  cert_en_pss_desc_t stored{value, static_cast<uint32_t>(sizeof *value)};
  const uint32_t status = pss_store(db, key, &stored);
  if (status != 0) {
    TRACE_ERR("cert_en_enable_info_config: SET_REQ: pss2_store error %d for %s",
              static_cast<int32_t>(status), name);
    return status;
  }
  TRACE("cert_en_enable_info_config: SET_REQ done for %s with %d", name, shown);
  return 0;
}

// The steps of one call in the operation frame (frame/operation.h): item 0
// lives in the debug database, every other item in the configuration
// database.
struct EnableOperation : OperationSteps {
  int op;
  uint32_t item;
  const char *name;
  uint32_t *value;

  bool debug() const { return item == kDebugItem; }
  DbSession::Kind kind() const { return debug() ? DbSession::kDebug : DbSession::kConf; }
  void open_failed(Status status) {
    if (debug()) {
      TRACE_ERR("cert_en_enable_info_config: cert_en_debug_conf_open error %d for %s",
                to_result(status), name);
    } else {
      TRACE_ERR("cert_en_enable_info_config: cert_en_conf_open error %d for %s", to_result(status),
                name);
    }
  }
  void convert_in() { *value = to_net(*value); }
  Status step(DbSession &db) {
    auto key_bytes = enable_key(item);
    cert_en_pss_desc_t key{key_bytes.data(), static_cast<uint32_t>(key_bytes.size())};
    if (op == CERT_EN_GET_REQ) return get(db.handle(), &key, name, value);
    if (op == CERT_EN_SET_REQ) return set(db.handle(), &key, name, value);
    return 0;
  }
  Status finish(DbSession &, Status result) {
    TRACE("cert_en_enable_info_config: got back the return value of configuration operation:%s",
          cert_en_err_to_str(result));
    *value = to_host(*value);
    return result;
  }
  void closed(Status) { TRACE("cert_en_enable_info_config: exiting for %s", name); }
};

}  // namespace
}  // namespace vz

// Searches at most the rows the table has, whatever the exported size says.
extern "C" VZ_EXPORT const char *cert_en_enable_info_to_str(uint32_t item) {
  const int32_t size = cert_en_enable_info_str_table_size;
  const size_t rows = std::size(cert_en_enable_info_str_table);
  const size_t n = size <= 0 ? 0 : (static_cast<size_t>(size) < rows ? size : rows);
  for (size_t i = 0; i < n; ++i) {
    if (cert_en_enable_info_str_table[i].item == item) return cert_en_enable_info_str_table[i].name;
  }
  return nullptr;
}

// A null value is refused with -1 like a null record of the other tables.
extern "C" VZ_EXPORT int32_t cert_en_enable_info_config(const char *conf_uri, const char *debug_uri,
                                                        int op, uint32_t item, uint32_t *value) {
  using namespace vz;
  if (value == nullptr) return -1;
  const char *found = cert_en_enable_info_to_str(item);
  const char *name = found != nullptr ? found : kUnknownItem;
  TRACE("cert_en_enable_info_config: entering for %s", name);
  EnableOperation operation{{}, op, item, name, value};
  return run_operation(operation.debug() ? debug_uri : conf_uri, operation.kind(), operation);
}
