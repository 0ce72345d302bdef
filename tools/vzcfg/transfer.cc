// transfer.cc: export and import of a whole configuration as one JSON
// document.
//
// Import checks the whole document first (its form, every field, the table
// limits, and whether its trustpoints and key pairs fit beside the ones
// already stored) and writes nothing from a document it refuses. Only then
// does it write, through the same operations as the table commands, in a
// fixed order: store type, trustpoints and key pairs (entries with an index
// before those without, as the table would choose the lowest free index),
// filter maps, issuer maps, remote records, op-params blocks, debug items.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "common/files.h"
#include "common/status_names.h"
#include "tables.h"

namespace vzcfg {
namespace {

constexpr const char *kFormat = "vererarevoziz-config";
constexpr uint32_t kVersion = 1;
constexpr size_t kMaxDocumentBytes = 16u << 20;

// The two sections that are no table of records: the certificate-store
// type, a number, and the enable items, each an item and its value.
constexpr const cat::Record &kStoreType = *cat::by_request_kind(CERT_EN_CMI_CONFIG);
constexpr const cat::Record &kDebug = *cat::by_request_kind(CERT_EN_CMI_ENABLE_INFO);
constexpr const cat::Field &kDebugItem = *vztools::named_key(kDebug);
constexpr const cat::Field &kDebugValue = kDebug.fields[&kDebugItem == &kDebug.fields[0] ? 1 : 0];

template <typename T>
Json records_json(const std::vector<typename T::Rec> &recs) {
  Json list = Json::array();
  for (const auto &rec : recs) list.push_back(to_json(T::kRow, &rec, false));
  return list;
}

// The op-params blocks: the daemon offers no walk of that table, so through
// the daemon only the blocks of stored trustpoints are found.
std::vector<cert_en_common_op_param_t> collect_op_params(
    Backend &b, const std::vector<cert_en_trustpoint_conf_t> &trustpoints,
    std::vector<Damaged> *damaged) {
  std::vector<std::string> labels;
  if (b.direct()) {
    int32_t status = b.op_param_labels(&labels);
    if (status != 0) fail_status("export: op-params", status);
  } else {
    for (const auto &tp : trustpoints) labels.push_back(TrustpointTraits::key(tp));
  }
  std::vector<cert_en_common_op_param_t> out;
  for (const std::string &label : labels) {
    // Any stored label is asked for, the empty one included; one without a
    // terminator in its field cannot be asked for at all.
    if (label.size() > kLabelMax) {
      damaged->push_back({"op-params block '" + label.substr(0, kLabelMax) + "...'",
                          "its key label has no terminator within its 65 bytes"});
      continue;
    }
    cert_en_common_op_param_t rec{};
    set_field_text(rec.label, sizeof rec.label, label);
    int32_t status = b.op_params(CERT_EN_GET_REQ, &rec);
    if (status == OpParamsTraits::kNotFound) continue;
    if (status != 0) fail_status("export: op-params " + label, status);
    out.push_back(rec);
  }
  return out;
}

Json collect_debug(Backend &b) {
  std::vector<uint32_t> items;
  int32_t listed = b.enable_items(&items);
  if (listed != 0) fail_status("export: debug items", listed);
  Json list = Json::array();
  for (uint32_t item : items) {
    uint32_t value = 0;
    int32_t status = b.enable_item(CERT_EN_GET_REQ, item, &value);
    if (status == static_cast<int32_t>(CERT_EN_ITEM_UNKNOWN)) continue;
    if (status != 0) fail_status("export: debug item " + std::to_string(item), status);
    list.push_back(Json{{kDebugItem.json, item}, {kDebugValue.json, value}});
  }
  return list;
}

// The entries of a table, those left out as damaged added to *damaged.
template <typename T>
std::vector<typename T::Rec> collect_sound(Backend &b, std::vector<Damaged> *damaged) {
  Listing<typename T::Rec> listing = collect<T>(b);
  damaged->insert(damaged->end(), listing.damaged.begin(), listing.damaged.end());
  return std::move(listing.entries);
}

template <typename T>
void add_section(Json *doc, Backend &b, std::vector<Damaged> *damaged) {
  (*doc)[T::kRow.section] = records_json<T>(collect_sound<T>(b, damaged));
}

// The document of every table; entries that cannot be read back by their
// key are left out and added to *damaged.
Json export_document(Backend &b, std::vector<Damaged> *damaged) {
  Json doc;
  doc["format"] = kFormat;
  doc["version"] = kVersion;
  uint32_t store_type = 0;
  int32_t status = b.store_type(CERT_EN_GET_REQ, &store_type);
  if (status == 0) {
    doc[kStoreType.section] = store_type;
  } else if (status == static_cast<int32_t>(CERT_EN_PSS_ERR_NOT_FOUND)) {
    doc[kStoreType.section] = nullptr;
  } else {
    fail_status("export: store-type", status);
  }
  auto trustpoints = collect_sound<TrustpointTraits>(b, damaged);
  doc[TrustpointTraits::kRow.section] = records_json<TrustpointTraits>(trustpoints);
  add_section<KeypairTraits>(&doc, b, damaged);
  add_section<FilterMapTraits>(&doc, b, damaged);
  add_section<IssuerMapTraits>(&doc, b, damaged);
  add_section<RemoteTraits>(&doc, b, damaged);
  doc[OpParamsTraits::kRow.section] =
      records_json<OpParamsTraits>(collect_op_params(b, trustpoints, damaged));
  doc[kDebug.section] = collect_debug(b);
  return doc;
}

[[noreturn]] void fail_write(const std::string &file, const std::string &temp, int err) {
  if (!temp.empty()) unlink(temp.c_str());
  fail_usage("export: cannot write " + file + ": " + std::strerror(err));
}

// Writes text as a new file (mode 0600) beside file and renames it into
// place, so file is either the old document or the whole new one. What
// stands at file must be a regular file or nothing: a symlink planted
// there is refused, never followed.
void replace_file(const std::string &file, const std::string &text) {
  struct stat st;
  if (lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    fail_usage("export: " + file + (S_ISLNK(st.st_mode) ? " is a symlink" : " is not a file") +
               "; refusing to write through it");
  }
  std::string temp = file + ".XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) fail_write(file, "", errno);
  const bool written = vztools::write_all(fd, text) && fsync(fd) == 0;
  const int err = errno;
  if (close(fd) != 0 || !written) fail_write(file, temp, written ? errno : err);
  if (rename(temp.c_str(), file.c_str()) != 0) fail_write(file, temp, errno);
  std::string dir = file.find('/') == std::string::npos ? "." : file.substr(0, file.rfind('/') + 1);
  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    fsync(dir_fd);  // the rename lasts; a failure here loses nothing written
    close(dir_fd);
  }
}

void run_export(Context &ctx, const Invocation &inv) {
  std::vector<Damaged> damaged;
  std::string text =
      export_document(ctx.db(), &damaged).dump(2, ' ', false, Json::error_handler_t::strict);
  text += '\n';
  if (inv.args.empty()) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    finish_listing("export", damaged);
    return;
  }
  const std::string &file = inv.args[0];
  replace_file(file, text);
  if (ctx.out.json()) {
    ctx.out.document(Json{{"exported", file}});
  } else {
    ctx.out.line("exported to " + file);
  }
  finish_listing("export", damaged);
}

// ---- import -------------------------------------------------------------

struct Document {
  bool has_store_type = false;
  uint32_t store_type = 0;
  std::vector<cert_en_trustpoint_conf_t> trustpoints;
  std::vector<cert_en_rsa_keygen_conf_t> keypairs;
  std::vector<cert_en_filter_map_conf_t> filter_maps;
  std::vector<cert_en_ssh_auth_conf_t> issuer_maps;
  std::vector<cert_en_remote_conf_t> remotes;
  std::vector<cert_en_common_op_param_t> op_params;
  std::vector<std::pair<uint32_t, uint32_t>> debug;  // item, value
};

// Reads one section: an array of at most max entries with distinct keys.
template <typename T>
std::vector<typename T::Rec> read_section(const Json &doc, size_t max) {
  const char *section = T::kRow.section;
  std::vector<typename T::Rec> out;
  if (!doc.contains(section)) return out;
  const Json &list = doc[section];
  if (!list.is_array()) fail_usage(std::string(section) + ": must be an array");
  if (list.size() > max) {
    fail_usage(std::string(section) + ": " + std::to_string(list.size()) + " entries; at most " +
               std::to_string(max) + " are allowed");
  }
  std::set<std::string> keys;
  std::set<uint32_t> indexes;
  for (size_t i = 0; i < list.size(); ++i) {
    std::string where = std::string(section) + "[" + std::to_string(i) + "]";
    typename T::Rec rec{};
    from_json(T::kRow, T::kImport, list[i], where, &rec);
    if constexpr (requires { T::check_new_key(T::key(rec), where); }) {
      T::check_new_key(T::key(rec), where + "." + T::kKey.json);
    }
    if (!keys.insert(T::key(rec)).second) {
      fail_usage(where + ": " + T::key(rec) + " appears twice");
    }
    if (uint32_t index = T::get_index(rec); index != 0) {
      if (!indexes.insert(index).second) {
        fail_usage(where + ": index " + std::to_string(index) + " appears twice");
      }
    }
    out.push_back(rec);
  }
  return out;
}

// The document's keys: its form and every section.
std::vector<std::string> document_keys() {
  std::vector<std::string> keys = {"format", "version"};
  for (const cat::Record &r : cat::kRecords) {
    if (r.section != nullptr) keys.emplace_back(r.section);
  }
  return keys;
}

std::vector<std::pair<uint32_t, uint32_t>> read_debug(const Json &list, bool has_debug) {
  const std::string section = kDebug.section;
  if (!list.is_array()) fail_usage(section + ": must be an array");
  std::vector<std::pair<uint32_t, uint32_t>> out;
  std::set<uint32_t> items;
  for (size_t i = 0; i < list.size(); ++i) {
    JsonReader entry(list[i], section + "[" + std::to_string(i) + "]",
                     {kDebugItem.json, kDebugValue.json});
    const std::string item_at = entry.where(kDebugItem.json);
    if (!entry.has(kDebugItem.json)) fail_usage(item_at + ": missing");
    uint32_t item = entry.u32(kDebugItem.json, 0, UINT32_MAX, 0);
    uint32_t value = entry.u32(kDebugValue.json, 0, UINT32_MAX, 0);
    if (!items.insert(item).second) fail_usage(item_at + ": appears twice");
    if (item == 0 && !has_debug) {
      fail_usage(item_at + ": item 0 lives in the debug database; give --debug-db");
    }
    out.emplace_back(item, value);
  }
  return out;
}

Document read_document(const Json &doc, bool has_debug) {
  JsonReader top(doc, "document", document_keys());
  if (!doc.contains("format") || doc["format"] != kFormat) {
    fail_usage(std::string("document: \"format\" must be \"") + kFormat + "\"");
  }
  if (top.u32("version", 0, UINT32_MAX, 0) != kVersion) {
    fail_usage("document: \"version\" must be " + std::to_string(kVersion));
  }
  Document out;
  if (doc.contains(kStoreType.section) && !doc[kStoreType.section].is_null()) {
    out.has_store_type = true;
    out.store_type = top.u32(kStoreType.section, 0, UINT32_MAX, 0);
  }
  out.trustpoints = read_section<TrustpointTraits>(doc, TrustpointTraits::kMaxIndex);
  out.keypairs = read_section<KeypairTraits>(doc, KeypairTraits::kMaxIndex);
  out.filter_maps = read_section<FilterMapTraits>(doc, kWalkLimit);
  out.issuer_maps = read_section<IssuerMapTraits>(doc, kWalkLimit);
  out.remotes = read_section<RemoteTraits>(doc, kWalkLimit);
  out.op_params = read_section<OpParamsTraits>(doc, kWalkLimit);
  if (doc.contains(kDebug.section)) out.debug = read_debug(doc[kDebug.section], has_debug);
  return out;
}

// Entries with an index first: they claim their index before the table
// chooses free ones for the rest.
template <typename T>
std::vector<typename T::Rec> write_order(std::vector<typename T::Rec> recs) {
  std::stable_partition(recs.begin(), recs.end(),
                        [](const typename T::Rec &r) { return T::get_index(r) != 0; });
  return recs;
}

// Plays the document's entries against the stored ones as the table would
// take them, and refuses what the table would refuse part-way: a label the
// table keeps at another index, or more entries than the table holds.
template <typename T>
void check_fits(Backend &b, const std::vector<typename T::Rec> &recs) {
  const char *section = T::kRow.section;
  std::map<uint32_t, std::string> by_index;
  std::map<std::string, uint32_t> by_label;
  const Listing<typename T::Rec> stored = collect<T>(b);
  for (const auto &rec : stored.entries) {
    by_index[T::get_index(rec)] = T::key(rec);
    by_label[T::key(rec)] = T::get_index(rec);
  }
  // A damaged entry still takes up its index.
  for (const Damaged &d : stored.damaged) by_index.emplace(d.index, std::string());
  for (auto rec : write_order<T>(recs)) {
    std::string label = T::key(rec);
    uint32_t index = T::get_index(rec);
    auto stored = by_label.find(label);
    if (index == 0) {
      if (stored != by_label.end()) continue;
      for (uint32_t i = 1; i <= T::kMaxIndex && index == 0; ++i) {
        if (by_index.count(i) == 0) index = i;
      }
      if (index == 0) {
        fail_usage(std::string(section) + ": " + label + " does not fit; the table holds " +
                   std::to_string(T::kMaxIndex) + " entries with those already stored");
      }
    } else if (stored != by_label.end() && stored->second != index) {
      fail_usage(std::string(section) + ": " + label + " is stored at index " +
                 std::to_string(stored->second) + ", the document puts it at " +
                 std::to_string(index));
    }
    auto old = by_index.find(index);
    if (old != by_index.end()) by_label.erase(old->second);
    by_index[index] = label;
    by_label[label] = index;
  }
}

template <typename T>
void write_section(Backend &b, std::vector<typename T::Rec> recs, size_t *written) {
  const char *section = T::kRow.section;
  for (auto &rec : recs) {
    int32_t status = T::call(b, CERT_EN_SET_REQ, &rec);
    if (status != 0) {
      throw ToolError{kExitFailed,
                      std::string("import: ") + section + " " + T::key(rec) + ": " +
                          status_text(status) + "; " + std::to_string(*written) +
                          " entries before it were written",
                      true, status};
    }
    ++*written;
  }
}

std::string read_file(const std::string &file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) fail_usage("import: cannot read " + file + ": " + std::strerror(errno));
  std::string text;
  char chunk[65536];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.append(chunk, static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxDocumentBytes) fail_usage("import: " + file + " is too large");
  }
  return text;
}

// Watches the parser for a key that appears twice in one object, which
// the parser would take silently (the last one winning), and names the
// first such key with where it is.
class DuplicateKeys {
 public:
  bool operator()(int, nlohmann::json::parse_event_t event, Json &parsed) {
    using Event = nlohmann::json::parse_event_t;
    switch (event) {
      case Event::object_start:
      case Event::array_start:
        frames_.push_back(Frame{event == Event::array_start, 0, {}, {}});
        break;
      case Event::key:
        add_key(parsed.get<std::string>());
        break;
      case Event::object_end:
      case Event::array_end:
        frames_.pop_back();
        next_element();
        break;
      case Event::value:
        next_element();
        break;
    }
    return true;
  }

  // "trustpoints[0]: the key \"label\" appears twice", or empty.
  const std::string &found() const { return found_; }

  // The path of the value being read: "trustpoints[0].param1".
  std::string value_path() const { return path_of(frames_.size()); }

 private:
  struct Frame {
    bool array;
    size_t index;     // arrays: the element being read
    std::string key;  // objects: the key being read
    std::set<std::string> keys;
  };

  void add_key(const std::string &key) {
    Frame &f = frames_.back();
    f.key = key;
    if (f.keys.insert(key).second || !found_.empty()) return;
    found_ = path_of(frames_.size() - 1) + ": the key \"" + key + "\" appears twice";
  }

  void next_element() {
    if (!frames_.empty() && frames_.back().array) ++frames_.back().index;
  }

  // The path through the first depth containers.
  std::string path_of(size_t depth) const {
    std::string path;
    for (size_t i = 0; i < depth; ++i) {
      path += frames_[i].array ? "[" + std::to_string(frames_[i].index) + "]"
                               : (path.empty() ? "" : ".") + frames_[i].key;
    }
    return path.empty() ? "document" : path;
  }

  std::vector<Frame> frames_;
  std::string found_;
};

// The text between the first "'" and the last of the parser's message: the
// token it could not take.
std::string quoted_token(const char *what) {
  const std::string text = what;
  const size_t first = text.find('\''), last = text.rfind('\'');
  return first == std::string::npos || last <= first ? ""
                                                     : text.substr(first + 1, last - first - 1);
}

// Parses the document, watching for keys given twice. A number beyond
// what a double holds (1e400) is named with where it stands; any other
// parse failure says what the parser found and where.
Json parse_document(const std::string &file, DuplicateKeys *duplicates) {
  try {
    return Json::parse(
        read_file(file),
        [duplicates](int depth, nlohmann::json::parse_event_t event, Json &parsed) {
          return (*duplicates)(depth, event, parsed);
        },
        true);
  } catch (const nlohmann::json::out_of_range &e) {
    fail_usage("import: refused, nothing written: " + duplicates->value_path() + ": the number " +
               quoted_token(e.what()) + " is out of range");
  } catch (const nlohmann::json::parse_error &e) {
    fail_usage("import: " + file + " is not a JSON document (at byte " + std::to_string(e.byte) +
               ")");
  } catch (const nlohmann::json::exception &) {
    fail_usage("import: " + file + " is not a JSON document");
  }
}

void run_import(Context &ctx, const Invocation &inv) {
  DuplicateKeys duplicates;
  Json doc = parse_document(inv.args[0], &duplicates);
  if (!duplicates.found().empty()) {
    fail_usage("import: refused, nothing written: " + duplicates.found());
  }
  Document d;
  try {
    d = read_document(doc, ctx.db().has_debug());
  } catch (const ToolError &e) {
    throw ToolError{e.exit_code, "import: refused, nothing written: " + e.message, e.has_status,
                    e.status};
  }
  Backend &b = ctx.db();
  try {
    check_fits<TrustpointTraits>(b, d.trustpoints);
    check_fits<KeypairTraits>(b, d.keypairs);
  } catch (const ToolError &e) {
    throw ToolError{e.exit_code, "import: refused, nothing written: " + e.message, e.has_status,
                    e.status};
  }
  size_t written = 0;
  if (d.has_store_type) {
    uint32_t value = d.store_type;
    int32_t status = b.store_type(CERT_EN_SET_REQ, &value);
    if (status != 0) fail_status(std::string("import: ") + kStoreType.section, status);
    ++written;
  }
  write_section<TrustpointTraits>(b, write_order<TrustpointTraits>(d.trustpoints), &written);
  write_section<KeypairTraits>(b, write_order<KeypairTraits>(d.keypairs), &written);
  write_section<FilterMapTraits>(b, d.filter_maps, &written);
  write_section<IssuerMapTraits>(b, d.issuer_maps, &written);
  write_section<RemoteTraits>(b, d.remotes, &written);
  write_section<OpParamsTraits>(b, d.op_params, &written);
  for (auto [item, value] : d.debug) {
    int32_t status = b.enable_item(CERT_EN_SET_REQ, item, &value);
    if (status != 0) {
      throw ToolError{kExitFailed,
                      "import: debug item " + std::to_string(item) + ": " + status_text(status) +
                          "; " + std::to_string(written) + " entries before it were written",
                      true, status};
    }
    ++written;
  }
  if (ctx.out.json()) {
    ctx.out.document(Json{{"imported", written}});
  } else {
    ctx.out.line("imported " + std::to_string(written) + " entries from " + inv.args[0]);
  }
}

}  // namespace

void add_transfer_actions(std::vector<Action> &actions) {
  actions.push_back({"export",
                     "",
                     "[FILE]",
                     "write every table as one JSON document (to FILE or standard output)",
                     0,
                     1,
                     {},
                     run_export});
  actions.push_back({"import",
                     "",
                     "FILE",
                     "load a document written by export; a refused document writes nothing",
                     1,
                     1,
                     {},
                     run_import});
}

}  // namespace vzcfg
