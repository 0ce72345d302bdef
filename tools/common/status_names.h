// status_names.h: statuses of the configuration library as people read them.
//
// The library exports no status-name table, so the tool keeps its own: every
// status declared in vererarevoziz.h, shown as its name followed by its
// hexadecimal value.
#ifndef VZCFG_STATUS_NAMES_H_
#define VZCFG_STATUS_NAMES_H_

#include <cstdint>
#include <string>

namespace vzcfg {

// Name of a status, or null when the table has none ("-1" and storage
// statuses other than not-found have none).
const char *status_name(int32_t status);

// "CERT_EN_TRUSTPOINT_NOT_FOUND (0x40db0002)"; a status without a name is
// "status 0x40480009", and -1 is "status -1".
std::string status_text(int32_t status);

}  // namespace vzcfg

#endif  // VZCFG_STATUS_NAMES_H_
