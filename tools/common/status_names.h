// status_names.h: statuses as people read them.
//
// The library exports no status-name table, so the programs keep their own:
// every status declared in vererarevoziz.h and every status of the
// platform's storage service (vzplat/pss2.h), each shown as its name
// followed by its hexadecimal value, and for the common ones a plain
// sentence saying what happened.
#ifndef VZCFG_STATUS_NAMES_H_
#define VZCFG_STATUS_NAMES_H_

#include <cstdint>
#include <string>

namespace vzcfg {

// "CERT_EN_TRUSTPOINT_NOT_FOUND (0x40db0002)", with ": <sentence>" after it
// for the common ones ("PSS2_ERR_IO (0x40480002): the storage could not
// ..."); a status without a name is "status 0x40489999", and -1 (a null
// record pointer) is "null record (-1)".
std::string status_text(int32_t status);
// The name alone ("CERT_EN_TRUSTPOINT_NOT_FOUND", "null record"); "" for a
// status without a name.
std::string status_name(int32_t status);

}  // namespace vzcfg

#endif  // VZCFG_STATUS_NAMES_H_
