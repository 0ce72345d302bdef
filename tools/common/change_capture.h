// change_capture.h: the one way a write becomes a change: the entry as it
// was, the write, its change record, the audit trail, the trail's sync and
// the record's way out to the stream. Every writer goes through it: the
// daemon (its requests, whatever plane sent them) and `vzcfg --db` (on the
// database files); what differs between them is given to it, so the
// capture knows no transport and no words of its own:
//  - the GET and the write, as callables over records in network order (the
//    daemon dispatches its request; vzcfg calls the configuration
//    operations and converts byte order itself);
//  - a sink: what the writer says when the trail refuses or loses a record
//    (the daemon's log, vzcfg's standard error) and where a record goes
//    once the trail holds it (the daemon's journal and change stream).
//
// Order, for one write: the trail must have room for its record
// (AuditTrail::reserve) or the write is refused with PSS2_ERR_IO before
// anything runs; the GET with the request's key gives the entry as it was
// (a GET that finds the database replaced, CERT_EN_DB_REPLACED, refuses the
// write with that status: it found it on the write's behalf); the write
// runs; its record is described (change_record.h) and appended, after the
// write committed or failed; then it is published, or, when the trail could
// not take it, handed to the sink as lost. The sequence is used up either
// way.
//
// Sync: records are made durable (fdatasync) in batches: when records are
// unsynced, sync() syncs them once kSyncMs have passed since the last sync
// (at once after a quiet spell), and with force whatever the time. The
// writer calls it where it has time: the daemon in its poll loop (after the
// answer went out) and at stop, vzcfg after each write.
#ifndef VZ_TOOLS_COMMON_CHANGE_CAPTURE_H_
#define VZ_TOOLS_COMMON_CHANGE_CAPTURE_H_

#include <cstdint>
#include <functional>
#include <string>

#include "common/audit_trail.h"
#include "common/change_record.h"

namespace vztools {

inline constexpr int64_t kSyncMs = 100;

// Where a writer's records go besides the trail, and what it says of them.
class ChangeSink {
 public:
  virtual ~ChangeSink() = default;
  // The trail cannot take a record (why): the write was refused unrun.
  virtual void refused(const std::string &why) = 0;
  // The trail has room for the record of the write about to run.
  virtual void room() {}
  // record (as described, without "seq" and "time_ms") is in the trail as
  // line, with sequence seq.
  virtual void publish(const RecordJson &record, uint64_t seq, const std::string &line) = 0;
  // The trail could not take record (as described) after its write: why.
  virtual void lost(const std::string &why, RecordJson record, uint64_t seq) = 0;
};

// One write to capture.
struct CapturedWrite {
  uint32_t kind = 0;                 // its request kind: recorded_size(kind) != 0
  bool deletes = false;              // a DELETE; else a SET
  bool partial = false;              // a SET of some fields (daemon_protocol.h)
  const uint8_t *request = nullptr;  // the request's record, network order
  ChangePeer peer;
};

// Reads the entry rec names into rec (network order, the kind's size; it
// holds the request's record on entry, in a buffer of VZ_MSG_MAX_PAYLOAD
// bytes, as the daemon's dispatch wants) and returns the GET's status.
using ReadEntry = std::function<int32_t(uint8_t *rec)>;
// Carries out the write and returns its status; on status 0, *written
// points to the entry as written (network order), which a SET's record
// shows.
using CarryOut = std::function<int32_t(const uint8_t **written)>;

class ChangeCapture {
 public:
  // source names the writer in its records ("vzd", "vzcfg --db").
  // REQUIRES: sink outlives the capture.
  ChangeCapture(const char *source, ChangeSink *sink) : source_(source), sink_(sink) {}

  // The trail the records go to; the writer opens it (audit_trail.h).
  AuditTrail &trail() { return trail_; }
  const AuditTrail &trail() const { return trail_; }

  // Carries out w as above. Returns the write's status, the GET's when it
  // found the database replaced, or PSS2_ERR_IO when the trail had no room.
  int32_t carry_out(const CapturedWrite &w, const ReadEntry &read, const CarryOut &write);

  // CLOCK_MONOTONIC ms by which sync() should run; -1: nothing to sync.
  int64_t sync_due() const;
  // Syncs the trail when due (or at once with force). False when the sync
  // failed (errno says why).
  bool sync(bool force);

 private:
  void record(const CapturedWrite &w, const ChangeInput &in);
  const char *source_;
  ChangeSink *sink_;
  AuditTrail trail_;
  int64_t synced_ms_ = 0;  // CLOCK_MONOTONIC of the last sync
};

}  // namespace vztools

#endif  // VZ_TOOLS_COMMON_CHANGE_CAPTURE_H_
