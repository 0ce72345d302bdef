// changes.cc: the daemon's change records (changes.h).
#include "changes.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/change_capture.h"
#include "common/daemon_requests.h"
#include "db_watch.h"
#include "log.h"
#include "notify.h"
#include "subscribers.h"
#include "vererarevoziz.h"
#include "vzplat/msg_wire.h"
#include "vzplat/pss2.h"

namespace vzd {
namespace {

std::string g_refusing;  // why writes are refused now; "" when they are not
Subscribers *g_stream = nullptr;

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

// The daemon's words for its records, in its log, and their ways out: the
// journal (every record) and the change stream (those the trail holds).
class DaemonSink : public vztools::ChangeSink {
 public:
  void refused(const std::string &why) override { refusing(why); }
  void room() override { refusing(""); }
  void publish(const vztools::RecordJson &record, uint64_t seq, const std::string &line) override {
    journal_change(record, seq);
    if (g_stream != nullptr) g_stream->publish(line);
  }
  void lost(const std::string &why, vztools::RecordJson record, uint64_t seq) override {
    journal_change(record, seq);
    record["seq"] = seq;
    record["lost"] = true;
    log_now("%s; change record lost: %s", why.c_str(), vztools::record_text(record).c_str());
    if (g_stream != nullptr) g_stream->publish_lost(seq, seq, why);
  }
};

DaemonSink g_sink;
vztools::ChangeCapture g_capture{"vzd", &g_sink};
vztools::AuditTrail &g_trail = g_capture.trail();

// Where the record of a write lies in its payload.
struct WriteView {
  uint32_t kind = 0;
  bool partial = false;
  // Stays 0 for a plain set or delete, whose payload is the record itself.
  uint32_t rec_off = 0;
};

bool as_write(uint32_t opcode, uint32_t op, const uint8_t *payload, uint32_t len, WriteView *w) {
  if (opcode == vztools::kPartialSetOpcode) {
    uint32_t count = 0;
    if (op != CERT_EN_SET_REQ || !vztools::decode_partial_set_head(payload, len, &w->kind, &count))
      return false;
    const uint32_t size = vztools::recorded_size(w->kind);
    if (count == 0 || count > vztools::kPartialSetMaxSpans || size == 0) return false;
    w->partial = true;
    w->rec_off = vztools::partial_set_record_off(count);
    return len == w->rec_off + size;
  }
  if (op != CERT_EN_SET_REQ && op != CERT_EN_DELETE_REQ) return false;
  w->kind = opcode_kind(opcode);
  const uint32_t size = vztools::recorded_size(w->kind);
  return size != 0 && len == size;
}

// What open found missing: the write in hand, records the trail no longer
// holds, numbers skipped past an unclean stop.
void log_missing(const std::string &path) {
  const uint64_t newest = g_trail.newest_at_open();
  const uint64_t in_hand = g_trail.unrecorded();
  if (in_hand == newest + 1) {
    log_now(
        "audit trail %s: change %llu has no record: the last writer ended between a write and "
        "its record, and the write may have committed (see the entry with vzcfg show or export)",
        path.c_str(), static_cast<unsigned long long>(in_hand));
  } else if (in_hand > newest + 1) {
    log_now(
        "audit trail %s: trail holds records up to %llu but numbers up to %llu were used: %llu "
        "records are missing",
        path.c_str(), static_cast<unsigned long long>(newest),
        static_cast<unsigned long long>(in_hand),
        static_cast<unsigned long long>(in_hand - newest));
  }
  const vztools::SeqRange skipped = g_trail.skipped_at_open();
  if (!skipped.empty() && skipped.last > std::max(newest, in_hand)) {
    log_now(
        "audit trail %s: changes %llu..%llu were numbers reserved before an unclean stop (a "
        "crash or a power loss): their records, if any, are lost",
        path.c_str(), static_cast<unsigned long long>(std::max(newest, in_hand) + 1),
        static_cast<unsigned long long>(skipped.last));
  }
}

}  // namespace

void open_changes(const vztools::TrailOptions &options) {
  if (!g_trail.open(options)) {
    refusing(g_trail.error());
    return;
  }
  log_line("audit trail %s: the next change is %llu", options.path.c_str(),
           static_cast<unsigned long long>(g_trail.next_seq()));
  log_line("audit trail %s: epoch %s", options.path.c_str(),
           vztools::epoch_text(g_trail.epoch()).c_str());
  log_missing(options.path);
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

void stream_changes_to(Subscribers *subscribers) { g_stream = subscribers; }

bool is_recorded_write(uint32_t opcode, uint32_t op, const uint8_t *payload, uint32_t len) {
  WriteView w;
  return as_write(opcode, op, payload, len, &w);
}

Outcome carry_out_and_record(uint32_t opcode, uint32_t op, uint8_t *payload, uint32_t len,
                             const vztools::ChangePeer &peer) {
  WriteView w;
  if (!as_write(opcode, op, payload, len, &w)) {
    return dispatch_on_held_files(opcode, op, payload, len);
  }
  const uint32_t size = vztools::recorded_size(w.kind);
  bool ran = false;
  Outcome o{};
  // Through the watch like any request, so the GET never opens a file the
  // daemon holds no lock of.
  const auto read = [&](uint8_t *rec) {
    return dispatch_on_held_files(kind_opcode(w.kind), CERT_EN_GET_REQ, rec, size).status;
  };
  const auto write = [&](const uint8_t **written) {
    ran = true;
    o = dispatch_on_held_files(opcode, op, payload, len);
    *written = payload + w.rec_off;
    return o.status;
  };
  const vztools::CapturedWrite captured{w.kind, op == CERT_EN_DELETE_REQ, w.partial,
                                        payload + w.rec_off, peer};
  const int32_t status = g_capture.carry_out(captured, read, write);
  // Refused before the write ran: for want of room in the trail, or the
  // database found replaced by the GET on the write's behalf.
  return ran ? o : Outcome{status, w.kind, 0};
}

int64_t sync_due() { return g_capture.sync_due(); }

void sync_changes(bool force) {
  if (!g_capture.sync(force)) log_now("cannot sync the audit trail: %s", strerror(errno));
}

void close_changes() { g_trail.close(); }

}  // namespace vzd
