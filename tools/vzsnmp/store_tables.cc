// store_tables.cc: the remote certificate-store and operation-parameter
// tables (see store_tables.h).
#include "store_tables.h"

#include "format/store_format.h"

namespace vzsnmp {

int32_t RemoteStoreTable::plain(uint32_t op, Record *r) {
  return call_daemon([&] { return cmi_cert_en_remote_config(kSvcCtx, op, r, kNoPrint, 0, 0); });
}

Reply RemoteStoreTable::get(uint32_t id, Record *r) {
  *r = {};
  vztools::set_word(r, kKey, id);
  return daemon_reply(plain(CERT_EN_GET_REQ, r));
}

Step RemoteStoreTable::step_after(uint32_t id, Record *r) {
  *r = {};
  vztools::set_word(r, kKey, id);
  const int32_t rc = plain(CERT_EN_GETNEXT_REQ, r);
  const Reply reply = daemon_reply(rc);
  // An identifier that is not above the one asked for ends the walk, so an answer that fails to
  // advance cannot make it loop.
  if (reply == Reply::kAnswer) return RemoteStoreTable::id(*r) > id ? Step::kRow : Step::kEnd;
  // Only the refusal with kEnd is the end of the table; any other is a failure, so a broken walk
  // is not taken for a complete one.
  return reply == Reply::kRefused && rc == kEnd ? Step::kEnd : Step::kFailed;
}

Step RemoteStoreTable::first(Record *r) {
  const Reply reply = get(0, r);
  if (reply == Reply::kAnswer) return Step::kRow;
  // A refusal here only means that there is no row 0, so the search goes on with the least
  // identifier above it.
  return reply == Reply::kDown ? Step::kFailed : step_after(0, r);
}

bool RemoteStoreTable::walk(const RowSink<Record> &add) {
  Record zero;
  const Reply reply = get(0, &zero);
  // A refused row 0 is passed over, while a daemon that is down or a sink that returns false stops
  // the walk before the other rows are asked for.
  if (reply == Reply::kDown || (reply == Reply::kAnswer && !add(zero))) return false;
  return key_order_walk<RemoteStoreTable>(add);
}

namespace {

std::string label_of(const cert_en_trustpoint_conf_t &tp) {
  const char *label = TrustpointTable::label(tp);
  return std::string(label, label_length(label, TrustpointTable::kLabelField));
}

// The parameters of trustpoint label, under that label whatever the
// daemon's answer holds there.
Reply params_of(const std::string &label, OpParamsTable::Record *r) {
  const Reply reply = OpParamsKeyed::get(label, r);
  if (reply == Reply::kAnswer) {
    char *field = OpParamsTable::label(*r);
    // The whole field is cleared first, so no bytes of the daemon's own label remain behind a
    // shorter one.
    std::memset(field, 0, OpParamsTable::kLabelField);
    put_label(field, OpParamsTable::kLabelField, label);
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
    // Moves on before the parameters are asked for, so a trustpoint whose parameters are refused
    // is skipped and not met again.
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
  return read_rows<TrustpointTable>([&](const cert_en_trustpoint_conf_t &tp) {
    Record r;
    const Reply reply = params_of(label_of(tp), &r);
    if (reply == Reply::kDown) return false;
    // A refusal returns true to go on with the next trustpoint; false, from a daemon that is down
    // or from add, tells read_rows to stop.
    return reply == Reply::kRefused || add(r);
  });
}

}  // namespace vzsnmp
