// status_names.cc: the tool's table of status names.
#include "common/status_names.h"

#include <cstdio>

#include "vererarevoziz.h"

namespace vzcfg {
namespace {

struct StatusName {
  uint32_t status;
  const char *name;
};

#define VZCFG_STATUS(s) \
  { static_cast<uint32_t>(s), #s }
constexpr StatusName kStatusNames[] = {
    VZCFG_STATUS(CERT_EN_OK),
    VZCFG_STATUS(CERT_EN_PSS_ERR_NOT_FOUND),
    VZCFG_STATUS(CERT_EN_TRUSTPOINT_NOT_FOUND),
    VZCFG_STATUS(CERT_EN_TRUSTPOINT_NO_MORE),
    VZCFG_STATUS(CERT_EN_MAX_TRUSTPOINT_CONFIGURED),
    VZCFG_STATUS(CERT_EN_DUPLICATE_TRUSTPOINT_LABEL),
    VZCFG_STATUS(CERT_EN_TRUSTPOINT_INDEX_INVALID),
    VZCFG_STATUS(CERT_EN_RSA_KEYGEN_NOT_FOUND),
    VZCFG_STATUS(CERT_EN_RSA_KEYGEN_NO_MORE),
    VZCFG_STATUS(CERT_EN_MAX_RSA_KEYGEN_CONFIGURED),
    VZCFG_STATUS(CERT_EN_DUPLICATE_RSA_KEYGEN_LABEL),
    VZCFG_STATUS(CERT_EN_RSA_KEYGEN_INDEX_INVALID),
    VZCFG_STATUS(CERT_EN_CA_AUTHENTICATED),
    VZCFG_STATUS(CERT_EN_ITEM_UNKNOWN),
    VZCFG_STATUS(CERT_EN_NO_MORE_ENTRIES),
    VZCFG_STATUS(CERT_EN_LABEL_TOO_LONG),
    VZCFG_STATUS(CERT_EN_NOT_SUPPORTED),
    VZCFG_STATUS(CERT_EN_BAD_REQUEST),
};
#undef VZCFG_STATUS

}  // namespace

const char *status_name(int32_t status) {
  for (const StatusName &row : kStatusNames) {
    if (row.status == static_cast<uint32_t>(status)) return row.name;
  }
  return nullptr;
}

std::string status_text(int32_t status) {
  char text[96];
  const char *name = status_name(status);
  if (name != nullptr) {
    std::snprintf(text, sizeof text, "%s (0x%x)", name, static_cast<unsigned>(status));
  } else if (status == -1) {
    std::snprintf(text, sizeof text, "status -1");
  } else {
    std::snprintf(text, sizeof text, "status 0x%x", static_cast<unsigned>(status));
  }
  return text;
}

}  // namespace vzcfg
