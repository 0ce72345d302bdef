// changes.cc: the daemon's change records (changes.h).
#include "changes.h"

#include <time.h>

#include <cerrno>
#include <cstring>

#include "common/daemon_requests.h"
#include "db_watch.h"
#include "log.h"
#include "notify.h"
#include "vererarevoziz.h"
#include "vzplat/msg_wire.h"
#include "vzplat/pss2.h"

namespace vzd {
namespace {

// Wraps the dispatch of requests so that a write leaves a record of its entry before and after.
// carry_out_recorded picks out writes with as_write, reserves room in the trail, reads the old
// entry, runs the write, then appends the record and passes it to the journal. The trail, the sync
// deadline and the reason for refusing are file-wide state without a lock, so calls must come one
// at a time. open_changes comes before the first write, and sync_changes has to be called
// repeatedly to flush what was appended.
vztools::AuditTrail g_trail;
int64_t g_sync_due = -1;
std::string g_refusing;  // why writes are refused now; "" when they are not

// Wall-clock time for the records; the sync deadline uses vz_msg_now_ms() instead. 5 s and
// 250000000 ns give 5250.
int64_t utc_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Where the record of a write lies in its payload.
struct WriteView {
  uint32_t kind = 0;
  const char *operation = "set";
  // Stays 0 for a plain set or delete, whose payload is the record itself.
  uint32_t rec_off = 0;
};

bool as_write(uint32_t opcode, uint32_t op, const uint8_t *payload, uint32_t len, WriteView *w) {
  if (opcode == vztools::kPartialSetOpcode) {
    uint32_t count = 0;
    if (op != CERT_EN_SET_REQ || !vztools::decode_partial_set_head(payload, len, &w->kind, &count))
      return false;
    const uint32_t size = vztools::recorded_size(w->kind);
    // The count is bounded before the record's offset is worked out from it.
    if (count == 0 || count > vztools::kPartialSetMaxSpans || size == 0) return false;
    w->operation = "partial set";
    w->rec_off = vztools::partial_set_record_off(count);
    return len == w->rec_off + size;
  }
  if (op != CERT_EN_SET_REQ && op != CERT_EN_DELETE_REQ) return false;
  w->kind = opcode_kind(opcode);
  const uint32_t size = vztools::recorded_size(w->kind);
  w->operation = op == CERT_EN_SET_REQ ? "set" : "delete";
  // Size 0 marks a kind that is not recorded; without that test an empty payload would match it.
  return size != 0 && len == size;
}

// Said once per reason, and once when it is over.
void refusing(const std::string &why) {
  // g_refusing starts empty, so the refusing("") of each write that finds room is silent unless a
  // refusal came before it.
  if (why == g_refusing) return;
  if (why.empty()) {
    log_now("the audit trail takes records again: writes are served");
  } else {
    log_now("%s: writes are refused until it takes records", why.c_str());
  }
  g_refusing = why;
}

}  // namespace

void open_changes(const vztools::TrailOptions &options) {
  if (!g_trail.open(options)) {
    refusing(g_trail.error());
    return;
  }
  log_line("audit trail %s: the next change is %llu", options.path.c_str(),
           static_cast<unsigned long long>(g_trail.next_seq()));
  if (g_trail.unrecorded() > 0) {
    log_now(
        "audit trail %s: change %llu has no record: the last writer ended between a write and "
        "its record, and the write may have committed (see the entry with vzcfg show or export)",
        options.path.c_str(), static_cast<unsigned long long>(g_trail.unrecorded()));
  }
  if (g_trail.torn_at_open() > 0) {
    log_now(
        "audit trail %s: %llu torn or unreadable line(s) skipped; a write may have committed "
        "without its record (compare with vzcfg export)",
        options.path.c_str(), static_cast<unsigned long long>(g_trail.torn_at_open()));
  }
}

void begin_term_sequence(int64_t term_revision) {
  if (term_revision <= 0) return;
  const uint64_t before = g_trail.next_seq();
  // Revision 5 starts at 5 << 24 = 83886080 and revision 6 at 100663296, which leaves 16777216
  // numbers for a term.
  g_trail.raise_next_seq(static_cast<uint64_t>(term_revision) << kTermSeqShift);
  if (g_trail.next_seq() != before) {
    log_line("audit trail: this writer's term numbers its changes from %llu",
             static_cast<unsigned long long>(g_trail.next_seq()));
  }
}

const vztools::AuditTrail &change_trail() { return g_trail; }

bool is_recorded_write(uint32_t opcode, uint32_t op, const uint8_t *payload, uint32_t len) {
  WriteView w;
  return as_write(opcode, op, payload, len, &w);
}

Outcome carry_out_recorded(uint32_t opcode, uint32_t op, uint8_t *payload, uint32_t len,
                           const vztools::ChangePeer &peer, std::string *line) {
  WriteView w;
  // *line is not touched here or on the refusal below, so the caller must pass it in empty.
  if (!as_write(opcode, op, payload, len, &w)) return dispatch_watched(opcode, op, payload, len);
  if (!g_trail.reserve()) {
    refusing(g_trail.error());
    return {static_cast<int32_t>(PSS2_ERR_IO), w.kind, 0};
  }
  refusing("");
  const uint32_t size = vztools::recorded_size(w.kind);
  uint8_t request[VZ_MSG_MAX_PAYLOAD];
  uint8_t before[VZ_MSG_MAX_PAYLOAD];
  // The request is copied because the dispatch writes its answer over payload. before starts as
  // the same record, since the GET needs the key in it.
  std::memcpy(request, payload + w.rec_off, size);
  std::memcpy(before, request, size);
  // Through the watch like any request, so the GET never opens a file the
  // daemon holds no lock of.
  const int32_t got = dispatch_watched(kind_opcode(w.kind), CERT_EN_GET_REQ, before, size).status;
  // A GET that fails for whatever reason, not just a missing entry, leaves the record without a
  // before.
  const bool had = got == 0;
  // The request that finds a database replaced is refused, the write as any
  // other: the GET found it on the write's behalf.
  const Outcome o = got == static_cast<int32_t>(CERT_EN_DB_REPLACED)
                        ? Outcome{got, w.kind, 0}
                        : dispatch_watched(opcode, op, payload, len);
  vztools::ChangeInput in;
  in.kind = w.kind;
  in.operation = w.operation;
  in.status = o.status;
  in.request = request;
  in.before = had ? before : nullptr;
  // Only a SET that returned 0 has left the written entry in payload; a delete or a failed write
  // is recorded with a null after.
  const bool wrote = o.status == 0 && op == CERT_EN_SET_REQ;
  in.after = wrote ? payload + w.rec_off : nullptr;
  vztools::RecordJson record = vztools::describe_change("vzd", peer, in);
  // Read ahead of the append, so that the journal and a lost record carry the number this change
  // was due to get.
  const uint64_t seq = g_trail.next_seq();
  *line = g_trail.append(record, utc_ms());
  journal_change(record, seq);
  // The write has already run, so a failed append does not alter the answer in o.
  if (line->empty()) {
    record["seq"] = seq;
    record["lost"] = true;
    log_now("%s; change record lost: %s", g_trail.error().c_str(),
            vztools::record_text(record).c_str());
  } else if (g_sync_due < 0) {
    // The first unsynced record sets the deadline and later ones do not move it: appends at 1000
    // and 1050 are both due at 1100.
    g_sync_due = vz_msg_now_ms() + kSyncMs;
  }
  return o;
}

int64_t sync_due() { return g_sync_due; }

void sync_changes(bool force) {
  if (g_sync_due < 0 || (!force && vz_msg_now_ms() < g_sync_due)) return;
  g_sync_due = -1;
  if (!g_trail.sync()) log_now("cannot sync the audit trail: %s", strerror(errno));
}

}  // namespace vzd
