// backend.cc: the daemon backend (client operations) and the direct
// backend (configuration operations on database files).
#include "backend.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli.h"
#include "common/answer_order.h"
#include "common/audit_trail.h"
#include "common/change_capture.h"
#include "common/change_record.h"
#include "common/daemon_requests.h"
#include "common/requests.h"
#include "format/store_keys.h"
#include "vzplat/msg.h"
#include "vzplat/msg_wire.h"
#include "vzplat/pss2.h"
#include "vzplat/settings.h"

namespace vzcfg {
namespace {

using vztools::ClientOp;
using vztools::kNoPrint;
using vztools::kSvcCtx;

class DaemonBackend : public Backend {
 public:
  explicit DaemonBackend(std::string socket) : socket_(std::move(socket)) {}

  bool direct() const override { return false; }
  bool has_debug() const override { return true; }

  int32_t trustpoint(int op, cert_en_trustpoint_conf_t *rec) override {
    return send_walkable(op, rec, cmi_cert_en_trustpoint_config,
                         cmi_cert_en_trustpoint_config_snmp);
  }
  int32_t keypair(int op, cert_en_rsa_keygen_conf_t *rec) override {
    return send_walkable(op, rec, cmi_cert_en_rsa_keygen_config,
                         cmi_cert_en_rsa_keygen_config_snmp);
  }
  int32_t filter_map(int op, cert_en_filter_map_conf_t *rec) override {
    return send_walkable(op, rec, cmi_cert_en_filter_map_config, cmi_cert_en_map_name_config_snmp);
  }
  // A few operations leave some words of their answer in network order
  // (common/answer_order.h); the tool shows them in host order. A failed
  // operation answers nothing, so its record is left as it is.
  static int32_t in_host_order(uint32_t kind, int32_t status, void *rec) {
    if (status == 0) vztools::answer_to_host(kind, rec);
    return status;
  }
  int32_t issuer_map(int op, cert_en_ssh_auth_conf_t *rec) override {
    return send_walkable(op, rec, cmi_cert_en_ssh_auth_config, cmi_cert_en_iss_name_config_snmp);
  }
  int32_t remote(int op, cert_en_remote_conf_t *rec) override {
    return sent(cmi_cert_en_remote_config(kSvcCtx, op, rec, kNoPrint, 0, 0));
  }
  int32_t op_params(int op, cert_en_common_op_param_t *rec) override {
    return sent(cmi_cert_en_common_op_param_config(kSvcCtx, op, rec, kNoPrint, 0, 0));
  }
  int32_t enable_item(int op, uint32_t item, uint32_t *value) override {
    return sent(cmi_cert_en_enable_info_config(kSvcCtx, op, item, value, kNoPrint, 0, 0));
  }
  int32_t store_type(int op, uint32_t *value) override {
    return sent(cmi_cert_en_config(kSvcCtx, op, value, kNoPrint, 0, 0));
  }
  int32_t counts(uint32_t *) override {
    fail_usage(
        "counts: the daemon offers no request for the global counts; read the database file "
        "with --db FILE");
  }
  int32_t op_param_labels(std::vector<std::string> *) override {
    fail_usage("op-params: the daemon offers no walk of this table; use --db FILE");
  }
  bool partial_set(uint32_t kind, const std::vector<FieldSpan> &spans, uint8_t *rec, size_t size,
                   int32_t *status) override;
  bool stored_names(uint32_t, std::vector<std::string> *, int32_t *) override { return false; }
  // The daemon can only be asked for an item by its number.
  int32_t enable_items(std::vector<uint32_t> *items) override {
    for (int32_t i = 0; i < cert_en_enable_info_str_table_size; ++i) {
      items->push_back(cert_en_enable_info_str_table[i].item);
    }
    return 0;
  }

 private:
  // Operation 175 (a label-order step) goes out through the _snmp form of
  // the client operation, which sends it in place of GETNEXT.
  template <typename Rec>
  int32_t send_walkable(int op, Rec *rec, ClientOp<Rec> plain, ClientOp<Rec> snmp) {
    if (op == CERT_EN_SNMP_GETNEXT_REQ) {
      return sent(snmp(kSvcCtx, CERT_EN_GETNEXT_REQ, rec, kNoPrint, 0, 0));
    }
    return sent(plain(kSvcCtx, static_cast<uint32_t>(op), rec, kNoPrint, 0, 0));
  }

  int32_t sent(int32_t result) const { return daemon_result(socket_, result); }

  std::string socket_;
};

// The partial set request (common/daemon_requests.h): kind, spans, then
// the record in network order; the answer carries the record as written.
bool DaemonBackend::partial_set(uint32_t kind, const std::vector<FieldSpan> &spans, uint8_t *rec,
                                size_t size, int32_t *status) {
  if (spans.empty() || spans.size() > vztools::kPartialSetMaxSpans) {
    fail_usage("set: too many separate fields in one command");
  }
  const uint32_t count = static_cast<uint32_t>(spans.size());
  const size_t rec_off = vztools::partial_set_record_off(count);
  std::vector<uint8_t> payload(rec_off + size);
  vztools::encode_partial_set_head(payload.data(), kind, count);
  for (uint32_t i = 0; i < count; ++i) {
    vztools::encode_partial_set_span(payload.data(), i, {spans[i].off, spans[i].len});
  }
  std::memcpy(payload.data() + rec_off, rec, size);
  cert_en_conf_cmi_byteorder_convert(kind, payload.data() + rec_off);
  void *answer = nullptr;
  uint32_t len = static_cast<uint32_t>(payload.size());
  *status = sent(cmi_req_resp(vztools::kPartialSetOpcode, CERT_EN_SET_REQ, payload.data(), &answer,
                              &len, 0, 0, 0, kSvcCtx, 0));
  if (*status == 0 && answer != nullptr) {
    std::memcpy(rec, static_cast<const uint8_t *>(answer) + rec_off, size);
    cert_en_conf_cmi_byteorder_convert(kind, rec);
  }
  std::free(answer);
  return true;
}

// The change records of the direct backend's writes, in the trail beside
// the configuration database (common/audit_trail.h, with its default
// size and number of files), through the change capture
// (common/change_capture.h): the tool holds the writer lock while it
// writes, so it is the trail's one writer then. A write the trail has no
// room for is refused before it runs (PSS2_ERR_IO), as the daemon does.
// Records are synced as the capture's policy says after each write, not at
// exit: a record is written before the write's answer, and survives the
// tool's end.
class DirectTrail : public vztools::ChangeSink {
 public:
  explicit DirectTrail(std::string conf) : conf_(std::move(conf)) {}
  // Runs write(op, rec) (rec: a record of kind's size in host order),
  // recording it when op writes.
  template <typename Rec, typename Write>
  int32_t recorded(uint32_t kind, int op, Rec *rec, Write write);

 private:
  bool opened();
  void refused(const std::string &why) override;
  void publish(const vztools::RecordJson &, uint64_t, const std::string &) override {}
  void lost(const std::string &why, vztools::RecordJson record, uint64_t seq) override;
  std::string conf_;
  vztools::ChangeCapture capture_{"vzcfg --db", this};
  bool open_tried_ = false;
};

// The writer the records name: this process.
const vztools::ChangePeer &this_tool() {
  static const vztools::ChangePeer me{static_cast<uint32_t>(getuid()),
                                      static_cast<int32_t>(getpid()),
                                      vztools::claimed_name(getpid())};
  return me;
}

// Opened at the first write; one that fails is said once, and every write
// after it is refused as one the trail has no room for.
bool DirectTrail::opened() {
  if (open_tried_) return true;
  open_tried_ = true;
  vztools::AuditTrail &trail = capture_.trail();
  vztools::TrailOptions o;
  o.path = vztools::trail_path_for(conf_);
  if (!trail.open(o)) {
    std::fprintf(stderr, "vzcfg: %s\n", trail.error().c_str());
    return false;
  }
  if (trail.unrecorded() > 0) {
    std::fprintf(stderr,
                 "vzcfg: change %llu has no record in %s: its writer ended between the write "
                 "and its record\n",
                 static_cast<unsigned long long>(trail.unrecorded()), o.path.c_str());
  }
  return true;
}

void DirectTrail::refused(const std::string &why) {
  std::fprintf(stderr, "vzcfg: %s; nothing was written\n", why.c_str());
}

void DirectTrail::lost(const std::string &why, vztools::RecordJson record, uint64_t) {
  record["lost"] = true;
  std::fprintf(stderr, "vzcfg: %s; change record lost: %s\n", why.c_str(),
               vztools::record_text(record).c_str());
}

// The records are described in network order, as the daemon sees them;
// the operations take them in host order.
template <typename Rec, typename Write>
int32_t DirectTrail::recorded(uint32_t kind, int op, Rec *rec, Write write) {
  if (op != CERT_EN_SET_REQ && op != CERT_EN_DELETE_REQ) return write(op, rec);
  if (!opened()) return static_cast<int32_t>(PSS2_ERR_IO);
  const auto to_network = [kind](Rec r) {
    cert_en_conf_cmi_byteorder_convert(kind, reinterpret_cast<uint8_t *>(&r));
    return r;
  };
  const Rec request = to_network(*rec);
  Rec after{};
  const auto read = [&](uint8_t *entry) {
    Rec before = *rec;
    const int32_t status = write(CERT_EN_GET_REQ, &before);
    before = to_network(before);
    std::memcpy(entry, &before, sizeof before);
    return status;
  };
  const auto carry_out = [&](const uint8_t **written) {
    const int32_t status = write(op, rec);
    after = to_network(*rec);
    *written = reinterpret_cast<const uint8_t *>(&after);
    return status;
  };
  const vztools::CapturedWrite w{kind, op == CERT_EN_DELETE_REQ, false,
                                 reinterpret_cast<const uint8_t *>(&request), this_tool()};
  const int32_t status = capture_.carry_out(w, read, carry_out);
  capture_.sync(false);
  return status;
}

class DirectBackend : public Backend {
 public:
  DirectBackend(std::string conf, std::string debug)
      : conf_(std::move(conf)), debug_(std::move(debug)), trail_(conf_) {}

  bool direct() const override { return true; }
  bool has_debug() const override { return !debug_.empty(); }

  int32_t trustpoint(int op, cert_en_trustpoint_conf_t *rec) override {
    return trail_.recorded(CERT_EN_CMI_TRUSTPOINT_CONFIG, op, rec, [this](int o, auto *r) {
      return cert_en_trustpoint_config(conf_.c_str(), o, r);
    });
  }
  int32_t keypair(int op, cert_en_rsa_keygen_conf_t *rec) override {
    return trail_.recorded(CERT_EN_CMI_RSA_KEYGEN_CONFIG, op, rec, [this](int o, auto *r) {
      return cert_en_rsa_keygen_config(conf_.c_str(), o, r);
    });
  }
  int32_t filter_map(int op, cert_en_filter_map_conf_t *rec) override {
    return trail_.recorded(CERT_EN_CMI_FILTER_MAP_CONFIG, op, rec, [this](int o, auto *r) {
      return cert_en_filter_map_config(conf_.c_str(), o, r);
    });
  }
  // A few operations leave some words of their answer in network order
  // (common/answer_order.h); the tool shows them in host order. A failed
  // operation answers nothing, so its record is left as it is.
  static int32_t in_host_order(uint32_t kind, int32_t status, void *rec) {
    if (status == 0) vztools::answer_to_host(kind, rec);
    return status;
  }
  int32_t issuer_map(int op, cert_en_ssh_auth_conf_t *rec) override {
    return trail_.recorded(CERT_EN_CMI_SSH_AUTH_CONFIG, op, rec, [this](int o, auto *r) {
      return in_host_order(CERT_EN_CMI_SSH_AUTH_CONFIG,
                           cert_en_ssh_auth_config(conf_.c_str(), o, r), r);
    });
  }
  int32_t remote(int op, cert_en_remote_conf_t *rec) override {
    return trail_.recorded(CERT_EN_CMI_REMOTE_CONFIG, op, rec, [this](int o, auto *r) {
      return in_host_order(CERT_EN_CMI_REMOTE_CONFIG,
                           cert_en_remote_certstore_config(conf_.c_str(), o, r), r);
    });
  }
  int32_t op_params(int op, cert_en_common_op_param_t *rec) override {
    return trail_.recorded(CERT_EN_CMI_COMMON_OP_PARAM_CONFIG, op, rec, [this](int o, auto *r) {
      return cert_en_common_op_param_config(conf_.c_str(), o, r);
    });
  }
  int32_t enable_item(int op, uint32_t item, uint32_t *value) override {
    // Item 0 lives in the debug database, every other item in the
    // configuration database, which is then the only one opened.
    const std::string &debug = debug_.empty() ? conf_ : debug_;
    cert_en_enable_info_req_t req{item, *value};
    const int32_t status = trail_.recorded(
        CERT_EN_CMI_ENABLE_INFO, op, &req, [&](int o, cert_en_enable_info_req_t *r) {
          uint32_t v = r->value;
          const int32_t rc =
              cert_en_enable_info_config(conf_.c_str(), debug.c_str(), o, r->item, &v);
          r->value = v;
          return rc;
        });
    *value = req.value;
    return status;
  }
  int32_t store_type(int op, uint32_t *value) override {
    return trail_.recorded(CERT_EN_CMI_CONFIG, op, value, [this](int o, uint32_t *v) {
      return in_host_order(CERT_EN_CMI_CONFIG, cert_en_certstore_config(conf_.c_str(), o, v), v);
    });
  }
  int32_t counts(uint32_t counts[2]) override {
    return cert_en_global_config(conf_.c_str(), CERT_EN_GET_REQ, counts);
  }
  int32_t op_param_labels(std::vector<std::string> *labels) override;
  bool stored_names(uint32_t kind, std::vector<std::string> *names, int32_t *status) override;
  int32_t enable_items(std::vector<uint32_t> *items) override;
  bool partial_set(uint32_t, const std::vector<FieldSpan> &, uint8_t *, size_t,
                   int32_t *) override {
    return false;
  }

 private:
  std::string conf_;
  std::string debug_;
  DirectTrail trail_;
};

using Key = std::vector<uint8_t>;

// Every key of one kind in the configuration database at uri, in key order,
// found by positioning alone: the key that follows K is the first at or
// after K with one zero byte appended. Each key found must come after the
// one before it; one that does not can only come from a damaged file, and
// the walk stops there with PSS2_ERR_CORRUPT. Since every key found is
// greater than the last, the walk ends on any file.
int32_t keys_of_kind(const std::string &uri, uint32_t kind, std::vector<Key> *keys) {
  cert_en_pss_hdl_t db = nullptr;
  uint32_t status = cert_en_conf_open(uri.c_str(), &db);
  if (status != 0) {
    if (db != nullptr) cert_en_conf_close(db);
    return static_cast<int32_t>(status);
  }
  const vz::KindKeyBytes first = vz::kind_key(kind);
  Key probe(first.begin(), first.end());
  int32_t result = 0;
  for (;;) {
    cert_en_pss_desc_t desc{probe.data(), static_cast<uint32_t>(probe.size())};
    cert_en_pss_desc_t *found = cert_en_pss2_move2key(&db, &desc, &status);
    if (status != 0 && status != CERT_EN_PSS_ERR_NOT_FOUND) {
      result = static_cast<int32_t>(status);
      break;
    }
    if (found == nullptr || found->ptr == nullptr || found->len < first.size()) break;
    const uint8_t *bytes = static_cast<const uint8_t *>(found->ptr);
    Key key(bytes, bytes + found->len);
    if (key < probe) {
      result = static_cast<int32_t>(PSS2_ERR_CORRUPT);
      break;
    }
    if (!vz::key_is_kind(bytes, found->len, kind)) break;
    keys->push_back(key);
    probe = key;
    probe.push_back(0);
  }
  cert_en_conf_close(db);
  return result;
}

int32_t DirectBackend::op_param_labels(std::vector<std::string> *labels) {
  std::vector<Key> keys;
  const int32_t status = keys_of_kind(conf_, vz::kKindOpParam, &keys);
  for (const Key &key : keys) {
    vz::LabelKeyFields fields{};
    if (!vz::decode_label_key(key.data(), key.size(), &fields)) continue;
    labels->push_back(field_text(fields.label, vz::kKeyLabelSize));
  }
  return status;
}

bool DirectBackend::stored_names(uint32_t kind, std::vector<std::string> *names, int32_t *status) {
  std::vector<Key> keys;
  *status = keys_of_kind(conf_, kind, &keys);
  for (const Key &key : keys) {
    if (key.size() != vz::kNameKeySize) continue;  // no name key: check reports it
    const char *name = reinterpret_cast<const char *>(key.data()) + vz::kNameKeyNameOff;
    names->emplace_back(name, strnlen(name, vz::kKeyNameSize));
  }
  return true;
}

// Item 0 is looked up in the debug database; an item 0 key in the
// configuration database is not one the table reads.
int32_t DirectBackend::enable_items(std::vector<uint32_t> *items) {
  std::vector<Key> keys;
  const int32_t status = keys_of_kind(conf_, vz::kKindEnable, &keys);
  if (has_debug()) items->push_back(0);
  for (const Key &key : keys) {
    if (key.size() != vz::kEnableKeySize) continue;
    const uint32_t item = vz::enable_key_item(key.data());
    if (item != 0) items->push_back(item);
  }
  return status;
}

}  // namespace

int32_t daemon_result(const std::string &socket, int32_t rc) {
  if (rc != -1) return rc;  // a daemon status
  const int err = errno;
  if (err == EPERM) {
    throw ToolError{kExitUnreachable,
                    std::string("refused to talk to the daemon: ") + plat_msg_last_failure()};
  }
  if (plat_msg_last_unanswered() != 0) {
    throw ToolError{kExitUnknown, "the request went out to the daemon at " + socket +
                                      " but no answer came back (" + std::strerror(err) + ")"};
  }
  throw ToolError{kExitUnreachable, "cannot reach the daemon at " + socket + ": " +
                                        std::strerror(err) + " (is vzd running?)"};
}

std::unique_ptr<Backend> make_daemon_backend(const std::string &socket) {
  if (plat_set_socket_path(socket.c_str()) != 0) fail_usage("--socket: path too long");
  return std::make_unique<DaemonBackend>(socket);
}

std::unique_ptr<Backend> make_direct_backend(const std::string &conf, const std::string &debug) {
  std::snprintf(cert_en_pss_uri, sizeof cert_en_pss_uri, "%s", conf.c_str());
  std::snprintf(cert_en_debug_pss_uri, sizeof cert_en_debug_pss_uri, "%s", debug.c_str());
  return std::make_unique<DirectBackend>(conf, debug);
}

}  // namespace vzcfg
