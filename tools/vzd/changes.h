// changes.h: the daemon's change records: each write it carries out goes
// through the change capture (common/change_capture.h): described,
// appended to the audit trail before its answer goes out, sent to the
// journal under systemd, and handed to the change stream's subscribers.
//
// A write is a SET or DELETE of a recorded kind (change_record.h) or a
// partial set, whose record has its kind's length (a request refused for
// its length changes nothing and is only logged). Before it runs, the trail
// must have room for its record (AuditTrail::reserve): else the write is
// refused with the storage service's PSS2_ERR_IO, as for a full disk, and
// the log says why (once per reason, and once when the trail takes records
// again). The entry as it was comes from a GET with the request's key; the
// entry as written is the SET's answer. A record the trail cannot take after
// its write committed is written to the log whole, marked "lost":true.
//
// The trail is made durable (fdatasync) in batches, as the capture's sync
// policy says (kSyncMs, sync_due), from the poll loop, and at stop.
#ifndef VZD_CHANGES_H_
#define VZD_CHANGES_H_

#include <cstdint>
#include <string>

#include "common/audit_trail.h"
#include "common/change_record.h"
#include "dispatch.h"

namespace vzd {

class Subscribers;  // subscribers.h

// A term's records are counted below 2^kTermSeqShift.
constexpr unsigned kTermSeqShift = 24;

// Opens the trail (see audit_trail.h) and logs the sequence it goes on
// from, and the lines it skipped. A trail that cannot be opened is logged;
// writes are then refused until it can.
void open_changes(const vztools::TrailOptions &options);
// A writer's term on the cluster begins at revision term_revision: its
// records are numbered from term_revision << 24 on (writer_role.h), so no
// sequence repeats across a switchover.
void begin_term_sequence(int64_t term_revision);
// Where new records will go, for the change stream.
const vztools::AuditTrail &change_trail();
// The subscribers each new record is published to (null: none).
void stream_changes_to(Subscribers *subscribers);

// True when the request is a write that gets a change record (above).
bool is_recorded_write(uint32_t opcode, uint32_t op, const uint8_t *payload, uint32_t len);

// dispatch_on_held_files (db_watch.h), and for a write as above its
// change record, appended to the trail and published.
Outcome carry_out_and_record(uint32_t opcode, uint32_t op, uint8_t *payload, uint32_t len,
                             const vztools::ChangePeer &peer);

// CLOCK_MONOTONIC ms by which the trail must be synced; -1: nothing to sync.
int64_t sync_due();
// Syncs the trail when due (or at once with force).
void sync_changes(bool force);
// Closes the trail cleanly (audit_trail.h: the reservation comes down to
// the last number used), while this daemon still holds the writer lock.
void close_changes();

}  // namespace vzd

#endif  // VZD_CHANGES_H_
