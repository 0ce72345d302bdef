// store_tables.cc: the remote certificate-store and operation-parameter
// tables (see store_tables.h).
#include "store_tables.h"

#include "format/store_format.h"

namespace vzsnmp {

// Reads two tables that need more than one kind of request to find their rows. The remote-store
// table steps by number and reads identifier 0 apart from the rest; the operation-parameter table
// steps through TrustpointTable and asks for each label's parameters. Both rely on daemon_reply to
// tell a refusal, which means there is no such row, from a daemon that is down, which ends the
// read as failed.
int32_t RemoteStoreTable::plain(uint32_t op, Record *r) {
  return call_daemon([&] { return cmi_cert_en_remote_config(kSvcCtx, op, r, kNoPrint, 0, 0); });
}

Reply RemoteStoreTable::get(uint32_t id, Record *r) {
  *r = {};
  r->remote_id = id;
  return daemon_reply(plain(CERT_EN_GET_REQ, r));
}

Step RemoteStoreTable::step_after(uint32_t id, Record *r) {
  *r = {};
  r->remote_id = id;
  const int32_t rc = plain(CERT_EN_GETNEXT_REQ, r);
  const Reply reply = daemon_reply(rc);
  // An answer that does not advance counts as the end, so a walk cannot loop: asked for the row
  // after 7, a reply of 7 gives kEnd.
  if (reply == Reply::kAnswer) return r->remote_id > id ? Step::kRow : Step::kEnd;
  return reply == Reply::kRefused && rc == kEnd ? Step::kEnd : Step::kFailed;
}

Step RemoteStoreTable::first(Record *r) {
  const Reply reply = get(0, r);
  if (reply == Reply::kAnswer) return Step::kRow;
  // A refusal only means there is no row 0, so the search goes on above it.
  return reply == Reply::kDown ? Step::kFailed : step_after(0, r);
}

bool RemoteStoreTable::walk(const RowSink<Record> &add) {
  Record zero;
  const Reply reply = get(0, &zero);
  if (reply == Reply::kDown || (reply == Reply::kAnswer && !add(zero))) return false;
  // This walk starts from a zeroed record and asks for what follows identifier 0, so the row added
  // above does not come twice.
  return key_order_walk<RemoteStoreTable>(add);
}

Cell RemoteStoreTable::cell(const Record &r, unsigned column) {
  switch (column) {
    case 2:
      return integer_cell(r.crl_timer);
    case 3:
      return bytes_cell(r.remote_info, sizeof r.remote_info);
    default:
      return date_and_time_cell(r.set_time);
  }
}

namespace {

std::string label_of(const cert_en_trustpoint_conf_t &tp) {
  return std::string(tp.label, label_length(tp.label, sizeof tp.label));
}

// The parameters of trustpoint label, under that label whatever the
// daemon's answer holds there.
Reply params_of(const std::string &label, OpParamsTable::Record *r) {
  const Reply reply = OpParamsKeyed::get(label, r);
  if (reply == Reply::kAnswer) {
    // Cleared first because put_label writes no terminator; a longer label in the answer would
    // leave its tail behind.
    std::memset(r->label, 0, sizeof r->label);
    put_label(r->label, sizeof r->label, label);
  }
  return reply;
}

}  // namespace

Step OpParamsTable::step_after(const std::string &label, Record *r) {
  std::string from = label;
  // Each step passes one trustpoint; there are at most kMaxTrustpoints.
  for (uint32_t n = 0; n <= vz::kMaxTrustpoints; ++n) {
    cert_en_trustpoint_conf_t tp;
    const Step step = TrustpointTable::step_after(from, &tp);
    if (step != Step::kRow) return step;
    // Moves on before the parameters are asked for, so a refusal continues from this trustpoint
    // and not from the old label.
    from = label_of(tp);
    const Reply reply = params_of(from, r);
    if (reply == Reply::kAnswer) return Step::kRow;
    if (reply == Reply::kDown) return Step::kFailed;
  }
  return Step::kEnd;
}

Reply OpParamsTable::get(const std::string &label, Record *r) {
  cert_en_trustpoint_conf_t tp;
  const Reply reply = TrustpointTable::get(label, &tp);
  return reply == Reply::kAnswer ? params_of(label, r) : reply;
}

bool OpParamsTable::walk(const RowSink<Record> &add) {
  // Rows come in the trustpoints' index order, not in the label order of step_after.
  return read_rows<TrustpointTable>([&](const cert_en_trustpoint_conf_t &tp) {
    Record r;
    const Reply reply = params_of(label_of(tp), &r);
    if (reply == Reply::kDown) return false;
    // A trustpoint without parameters is skipped and the walk goes on; add returning false stops
    // it.
    return reply == Reply::kRefused || add(r);
  });
}

Cell OpParamsTable::cell(const Record &r, unsigned column) {
  return unsigned_cell(column == 2 ? r.op_param1 : r.op_param2);
}

}  // namespace vzsnmp
