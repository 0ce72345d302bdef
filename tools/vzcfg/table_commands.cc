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
#include <iostream>
#include <string>

#include "tables.h"

namespace vzcfg {

// ---- the set options, from the catalogue's option fields -------------------

namespace {

void apply_option(const cat::Field &f, const std::string &v, void *rec) {
  switch (f.form) {
    case cat::Form::kWord:
      vztools::set_word(rec, f, parse_u32(v, 0, UINT32_MAX, f.option));
      break;
    case cat::Form::kSignedWord:
      vztools::set_signed_word(rec, f, parse_i32(v, f.option));
      break;
    case cat::Form::kLabel:
    case cat::Form::kName:
      check_text(v, f.size - 1, f.option, true);
      set_field_text(vztools::text_of(rec, f), f.size, v);
      break;
    case cat::Form::kBytes:
    case cat::Form::kBlock:
      parse_hex(v, vztools::bytes_of(rec, f), f.size, f.option);
      break;
    case cat::Form::kByte:
      break;
  }
}

// Writes the fields whose options inv gives, in the options' order; the
// key options (--index) name the entry instead (named_entry).
void apply_options(const cat::Record &row, const Invocation &inv, void *rec) {
  for (const cat::Field *f : vztools::on_path(row, &cat::Field::option_at)) {
    if (f->key) continue;
    if (const std::string *v = inv.opt(f->option)) apply_option(*f, *v, rec);
  }
}

}  // namespace

// ---- the commands, written once over the traits ----------------------------

void finish_listing(const std::string &command, const std::vector<Damaged> &damaged) {
  if (damaged.empty()) return;
  std::cout.flush();
  for (const Damaged &d : damaged) {
    print_error(command + ": damaged entry left out: " + d.where + ": " + d.what, false, 0);
  }
  throw ToolError{kExitUsage, command + ": " + std::to_string(damaged.size()) +
                                  (damaged.size() == 1 ? " damaged entry" : " damaged entries") +
                                  " left out, the rest written; `vzcfg check` tells more"};
}

namespace {

std::string column_title(const std::string &key) {
  std::string title;
  for (const char *c = key.c_str(); *c != '\0'; ++c) {
    title.push_back(*c == '_' ? '-'
                              : static_cast<char>(std::toupper(static_cast<unsigned char>(*c))));
  }
  return title;
}

// A text field kept in hex (records.h) shows as its hex digits, marked.
std::string column_cell(const Json &obj, const std::string &key) {
  if (obj.contains(key)) return cell_text(obj[key]);
  const std::string hex_key = key + "_hex";
  return obj.contains(hex_key) ? cell_text(obj[hex_key]) + " (hex)" : "-";
}

template <typename T>
void print_records(Context &ctx, const std::vector<typename T::Rec> &recs) {
  if (ctx.out.json()) {
    Json list = Json::array();
    for (const auto &rec : recs) list.push_back(to_json(T::kRow, &rec, true));
    ctx.out.document(list);
    return;
  }
  const std::vector<std::string> columns = T::columns();
  std::vector<std::string> titles;
  for (const std::string &key : columns) titles.push_back(column_title(key));
  std::vector<std::vector<std::string>> rows;
  for (const auto &rec : recs) {
    Json obj = to_json(T::kRow, &rec, true);
    std::vector<std::string> row;
    for (const std::string &key : columns) row.push_back(column_cell(obj, key));
    rows.push_back(std::move(row));
  }
  ctx.out.table(titles, rows);
}

template <typename T>
void print_record(Context &ctx, const typename T::Rec &rec) {
  Json obj = to_json(T::kRow, &rec, true);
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
  const std::string *index_text = T::kMaxIndex > 0 ? inv.opt(T::kIndex->option) : nullptr;
  if (index_text != nullptr) {
    T::set_index(&rec, parse_u32(*index_text, 0, T::kMaxIndex, T::kIndex->option));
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
  const auto listing = collect<T>(ctx.db());
  print_records<T>(ctx, listing.entries);
  finish_listing(std::string(T::kTable) + " list", listing.damaged);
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
    apply_options(T::kRow, inv, r);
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
  std::string name = inv.args.empty() ? "#" + inv.opts.at(T::kIndex->option) : inv.args[0];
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
  const auto listing = collect_label_order<T>(ctx.db());
  print_records<T>(ctx, listing.entries);
  finish_listing(std::string("walk ") + T::kTable + "s", listing.damaged);
}

template <typename T>
void add_table(std::vector<Action> &actions, const char *walk_name) {
  std::vector<OptionSpec> by_index;
  if (T::kMaxIndex > 0) by_index.push_back(option_of(*T::kIndex));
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
