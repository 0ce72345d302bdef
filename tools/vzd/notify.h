// notify.h: tells the service manager when the daemon is ready and when it
// is stopping (systemd's notify protocol; Type=notify in vzd.service).
// Without a service manager, or in a build without libsystemd, both are
// no-ops.
//
// Under systemd (booted with it, and standard error a journal stream) each
// change record also goes to the journal, with structured fields
// VZ_SEQ, VZ_TABLE, VZ_KEY (the key as JSON), VZ_OPERATION, VZ_STATUS,
// VZ_UID and VZ_PID, and never a field's value: the journal is read by a
// wider group than the trail.
#ifndef VZD_NOTIFY_H_
#define VZD_NOTIFY_H_

#include <cstdint>

#include "common/change_record.h"

namespace vzd {

// The socket accepts requests from now on.
void notify_ready(const char *socket_path);

// The daemon has stopped accepting and is shutting down.
void notify_stopping();

// Sends the change record of sequence seq to the journal, as above.
void journal_change(const vztools::RecordJson &record, uint64_t seq);

}  // namespace vzd

#endif  // VZD_NOTIFY_H_
