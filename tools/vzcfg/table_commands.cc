// table_commands.cc: the commands of the six record tables (list, show,
// set, delete) and the label-order walks, written once over the traits of
// tables.h.
//
// A set changes only the fields given on the command line, so `trustpoint
// set tp1 --param1 7` keeps the rest of tp1; through the daemon that is
// one request, so sets of different fields never undo each other.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "tables.h"

namespace vzcfg {

// ---- set options of each table ---------------------------------------------

namespace {

constexpr OptionSpec kIndexOption{"--index", "N", "the entry's index (0: by label)"};

// The new value of a number option, or the old one when it is not given.
uint32_t option_u32(const Invocation &inv, const char *name, uint32_t old) {
  const std::string *v = inv.opt(name);
  return v != nullptr ? parse_u32(*v, 0, UINT32_MAX, name) : old;
}

void apply_text(const Invocation &inv, const char *name, char *field, size_t size) {
  if (const std::string *v = inv.opt(name)) {
    check_text(*v, size - 1, name, true);
    set_field_text(field, size, *v);
  }
}

void apply_hex(const Invocation &inv, const char *name, uint8_t *field, size_t size) {
  if (const std::string *v = inv.opt(name)) parse_hex(*v, field, size, name);
}

}  // namespace

std::vector<OptionSpec> TrustpointTraits::set_options() {
  return {kIndexOption,
          {"--param1", "N", "parameter word 1"},
          {"--param2", "N", "parameter word 2"},
          {"--param3", "N", "parameter word 3"},
          {"--param4", "N", "parameter word 4"},
          {"--param5", "N", "parameter word 5"},
          {"--param6", "N", "parameter word 6"},
          {"--data-hex", "HEX", "the data block (up to 1092 bytes; the rest is zero)"}};
}

void TrustpointTraits::apply(Rec *r, const Invocation &inv) {
  static const char *const kParams[] = {"--param1", "--param2", "--param3", "--param4", "--param5"};
  for (size_t i = 0; i < 5; ++i) r->tp_params[i] = option_u32(inv, kParams[i], r->tp_params[i]);
  r->tp_param6 = option_u32(inv, "--param6", r->tp_param6);
  apply_hex(inv, "--data-hex", r->tp_data, sizeof r->tp_data);
}

std::vector<OptionSpec> KeypairTraits::set_options() {
  return {kIndexOption,
          {"--key-param", "N", "the key parameter word"},
          {"--key-opts", "HEX", "the two option bytes, e.g. 0102"}};
}

void KeypairTraits::apply(Rec *r, const Invocation &inv) {
  r->key_param = option_u32(inv, "--key-param", r->key_param);
  apply_hex(inv, "--key-opts", r->key_opts, sizeof r->key_opts);
}

std::vector<OptionSpec> FilterMapTraits::set_options() {
  return {{"--subject", "TEXT", "subject name (at most 63 characters)"},
          {"--email", "TEXT", "alternative name: e-mail (at most 63)"},
          {"--upn", "TEXT", "alternative name: UPN (at most 63)"}};
}

void FilterMapTraits::apply(Rec *r, const Invocation &inv) {
  apply_text(inv, "--subject", r->subject_name, sizeof r->subject_name);
  apply_text(inv, "--email", r->altname_email, sizeof r->altname_email);
  apply_text(inv, "--upn", r->altname_upn, sizeof r->altname_upn);
}

std::vector<OptionSpec> IssuerMapTraits::set_options() {
  return {{"--map1", "NAME", "first filter map (at most 63 characters)"},
          {"--map2", "NAME", "second filter map (at most 63)"},
          {"--param", "N", "the issuer parameter word"}};
}

void IssuerMapTraits::apply(Rec *r, const Invocation &inv) {
  apply_text(inv, "--map1", r->map1, sizeof r->map1);
  apply_text(inv, "--map2", r->map2, sizeof r->map2);
  r->iss_param = option_u32(inv, "--param", r->iss_param);
}

std::vector<OptionSpec> RemoteTraits::set_options() {
  return {{"--crl-timer", "HOURS", "CRL timer in hours"},
          {"--info-hex", "HEX", "further settings (up to 64 bytes; the rest is zero)"}};
}

void RemoteTraits::apply(Rec *r, const Invocation &inv) {
  if (const std::string *v = inv.opt("--crl-timer")) r->crl_timer = parse_i32(*v, "--crl-timer");
  apply_hex(inv, "--info-hex", r->remote_info, sizeof r->remote_info);
}

std::vector<OptionSpec> OpParamsTraits::set_options() {
  return {{"--param1", "N", "parameter word 1"},
          {"--param2", "N", "parameter word 2"},
          {"--data1-hex", "HEX", "first data block (up to 643 bytes)"},
          {"--data2-hex", "HEX", "second data block (up to 513 bytes)"}};
}

void OpParamsTraits::apply(Rec *r, const Invocation &inv) {
  r->op_param1 = option_u32(inv, "--param1", r->op_param1);
  r->op_param2 = option_u32(inv, "--param2", r->op_param2);
  apply_hex(inv, "--data1-hex", r->param_data1, sizeof r->param_data1);
  apply_hex(inv, "--data2-hex", r->param_data2, sizeof r->param_data2);
}

// ---- the commands, written once over the traits ----------------------------

namespace {

std::string column_title(const char *key) {
  std::string title;
  for (const char *c = key; *c != '\0'; ++c) {
    title.push_back(*c == '_' ? '-'
                              : static_cast<char>(std::toupper(static_cast<unsigned char>(*c))));
  }
  return title;
}

// A text field kept in hex (records.h) shows as its hex digits, marked.
std::string column_cell(const Json &obj, const char *key) {
  if (obj.contains(key)) return cell_text(obj[key]);
  const std::string hex_key = std::string(key) + "_hex";
  return obj.contains(hex_key) ? cell_text(obj[hex_key]) + " (hex)" : "-";
}

template <typename T>
void print_records(Context &ctx, const std::vector<typename T::Rec> &recs) {
  if (ctx.out.json()) {
    Json list = Json::array();
    for (const auto &rec : recs) list.push_back(to_json(rec, true));
    ctx.out.document(list);
    return;
  }
  std::vector<std::string> titles;
  for (const char *key : T::columns()) titles.push_back(column_title(key));
  std::vector<std::vector<std::string>> rows;
  for (const auto &rec : recs) {
    Json obj = to_json(rec, true);
    std::vector<std::string> row;
    for (const char *key : T::columns()) row.push_back(column_cell(obj, key));
    rows.push_back(std::move(row));
  }
  ctx.out.table(titles, rows);
}

template <typename T>
void print_record(Context &ctx, const typename T::Rec &rec) {
  Json obj = to_json(rec, true);
  if (ctx.out.json()) {
    ctx.out.document(obj);
    return;
  }
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto &item : obj.items()) fields.emplace_back(item.key(), cell_text(item.value()));
  ctx.out.fields(fields);
}

// The entry a show, set or delete names: by LABEL, or by --index for the
// indexed tables (then LABEL may be left out).
template <typename T>
typename T::Rec named_entry(const Invocation &inv, const char *what) {
  typename T::Rec rec{};
  const std::string *index_text = T::kMaxIndex > 0 ? inv.opt("--index") : nullptr;
  if (index_text != nullptr) {
    T::set_index(&rec, parse_u32(*index_text, 0, T::kMaxIndex, "--index"));
  }
  if (!inv.args.empty()) {
    T::set_key(&rec, inv.args[0]);
  } else if (index_text == nullptr || T::get_index(rec) == 0) {
    fail_usage(std::string(T::kTable) + " " + what + ": give the " + T::kKeyArg +
               (T::kMaxIndex > 0 ? " or --index N" : ""));
  }
  return rec;
}

template <typename T>
void run_list(Context &ctx, const Invocation &) {
  print_records<T>(ctx, collect<T>(ctx.db()));
}

template <typename T>
void run_show(Context &ctx, const Invocation &inv) {
  typename T::Rec rec = named_entry<T>(inv, "show");
  int32_t status = T::call(ctx.db(), CERT_EN_GET_REQ, &rec);
  if (status != 0) fail_status(std::string(T::kTable) + " show " + T::key(rec), status);
  print_record<T>(ctx, rec);
}

// The fields a set gives, found without a table of them: the command
// line is applied to a record of zero bytes and to one of 0xff bytes, and
// the bytes that come out the same were written. The zero-based record is
// the one to send: it is also the new entry when none is stored.
template <typename T>
std::vector<FieldSpan> given_fields(const Invocation &inv, uint32_t index, typename T::Rec *rec) {
  typename T::Rec ones;
  std::memset(static_cast<void *>(&ones), 0xff, sizeof ones);
  *rec = typename T::Rec{};
  for (typename T::Rec *r : {rec, &ones}) {
    // An index renames the entry at it in place; without one the label
    // names the entry and the stored index stays.
    if (index != 0) T::set_index(r, index);
    T::set_key(r, inv.args[0]);
    T::apply(r, inv);
  }
  const auto *a = reinterpret_cast<const uint8_t *>(rec);
  const auto *b = reinterpret_cast<const uint8_t *>(&ones);
  std::vector<FieldSpan> spans;
  for (uint32_t i = 0; i < sizeof ones; ++i) {
    if (a[i] != b[i]) continue;
    if (!spans.empty() && spans.back().off + spans.back().len == i) {
      ++spans.back().len;
    } else {
      spans.push_back({i, 1});
    }
  }
  return spans;
}

// Through the daemon one request does it all; on the files the tool reads
// the entry, copies the given fields over it and writes it back.
template <typename T>
int32_t set_fields(Backend &b, typename T::Rec *rec, const std::vector<FieldSpan> &spans) {
  auto *bytes = reinterpret_cast<uint8_t *>(rec);
  int32_t status = 0;
  if (b.partial_set(T::kWireKind, spans, bytes, sizeof *rec, &status)) return status;
  typename T::Rec entry = *rec;
  status = T::call(b, CERT_EN_GET_REQ, &entry);
  if (status == T::kNotFound) {
    entry = *rec;
  } else if (status != 0) {
    return status;
  } else {
    auto *into = reinterpret_cast<uint8_t *>(&entry);
    for (const FieldSpan &s : spans) std::memcpy(into + s.off, bytes + s.off, s.len);
  }
  status = T::call(b, CERT_EN_SET_REQ, &entry);
  if (status == 0) *rec = entry;
  return status;
}

template <typename T>
void run_set(Context &ctx, const Invocation &inv) {
  typename T::Rec wanted = named_entry<T>(inv, "set");
  if constexpr (requires { T::check_new_key(inv.args[0]); }) T::check_new_key(inv.args[0]);
  typename T::Rec rec;
  const std::vector<FieldSpan> spans = given_fields<T>(inv, T::get_index(wanted), &rec);
  const int32_t status = set_fields<T>(ctx.db(), &rec, spans);
  if (status != 0) fail_status(std::string(T::kTable) + " set " + inv.args[0], status);
  print_record<T>(ctx, rec);
}

template <typename T>
void run_delete(Context &ctx, const Invocation &inv) {
  typename T::Rec rec = named_entry<T>(inv, "delete");
  std::string name = inv.args.empty() ? "#" + inv.opts.at("--index") : inv.args[0];
  int32_t status = T::call(ctx.db(), CERT_EN_DELETE_REQ, &rec);
  if (status != 0) fail_status(std::string(T::kTable) + " delete " + name, status);
  if (ctx.out.json()) {
    ctx.out.document(Json{{"table", T::kTable}, {"deleted", name}});
  } else {
    ctx.out.line(std::string(T::kTable) + " " + name + " deleted");
  }
}

template <typename T>
void run_walk(Context &ctx, const Invocation &) {
  print_records<T>(ctx, collect_label_order<T>(ctx.db(), "walk"));
}

template <typename T>
void add_table(std::vector<Action> &actions, const char *walk_name) {
  std::vector<OptionSpec> by_index;
  if (T::kMaxIndex > 0) by_index.push_back(kIndexOption);
  size_t key_min = T::kMaxIndex > 0 ? 0 : 1;
  if (T::kHasList) {
    actions.push_back(
        {T::kTable, "list", "", "list every entry in key order", 0, 0, {}, run_list<T>});
  }
  actions.push_back(
      {T::kTable, "show", T::kKeyArg, "show one entry", key_min, 1, by_index, run_show<T>});
  actions.push_back({T::kTable, "set", T::kKeyArg,
                     "create or change an entry (fields not given keep their values)", 1, 1,
                     T::set_options(), run_set<T>});
  actions.push_back(
      {T::kTable, "delete", T::kKeyArg, "delete an entry", key_min, 1, by_index, run_delete<T>});
  if (walk_name != nullptr) {
    actions.push_back(
        {"walk", walk_name, "", "every entry in SNMP label order", 0, 0, {}, run_walk<T>});
  }
}

}  // namespace

void add_table_actions(std::vector<Action> &actions) {
  add_table<TrustpointTraits>(actions, "trustpoints");
  add_table<KeypairTraits>(actions, "keypairs");
  add_table<FilterMapTraits>(actions, "filter-maps");
  add_table<IssuerMapTraits>(actions, "issuer-maps");
  add_table<RemoteTraits>(actions, nullptr);
  add_table<OpParamsTraits>(actions, nullptr);
}

}  // namespace vzcfg
