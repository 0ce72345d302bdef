// The record catalogue against what stands outside it: the request kinds,
// opcodes and record sizes the exported header documents, the integer
// offsets of each record, the byte-order conversion of the library, the
// words left in network order by the operations, and the names each tool
// shows today (its list columns, set options, change-record fields, MIB
// columns), which the tools derive from the catalogue.
#include "format/record_catalogue.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "vererarevoziz.h"

namespace {

namespace cat = vz::catalogue;

// One expected row. words holds the byte offsets of the record's 4-byte integers, so kind 3 with
// its last word at 76 fills its 80 bytes exactly.
struct KindCase {
  uint32_t kind;
  uint32_t opcode;
  uint32_t size;  // 0: length in the header
  std::vector<uint32_t> words;
};

// As vererarevoziz.h documents the records.
const std::vector<KindCase> kHeaderKinds = {
    {1, 8436, 8, {0, 4}},         {2, 8433, 79, {0, 69, 75}},
    {3, 8432, 80, {1, 70, 76}},   {4, 8431, 1189, {0, 1161, 1165, 1169, 1173, 1177, 1181, 1185}},
    {7, 8434, 1613, {1609}},      {8, 8439, 0, {0, 4, 8, 12, 16}},
    {10, 8457, 1229, {708, 712}}, {11, 7945, 76, {0, 4, 72}},
    {12, 7947, 4, {0}},           {13, 7948, 260, {256}},
    {14, 7949, 200, {0, 196}},
};

// Offsets come out in the order the record lists its fields, so comparing the result with
// KindCase::words checks that order as well as the values.
std::vector<uint32_t> word_offsets(const cat::Record &r) {
  std::vector<uint32_t> out;
  for (const cat::Field &f : r.fields) {
    if (cat::is_word(f)) out.push_back(f.off);
  }
  return out;
}

TEST(RecordCatalogue, EveryRequestKindHasOneRowWithItsOpcodeSizeAndIntegers) {
  size_t rows_with_kind = 0;
  // A request_kind of 0 marks a row that belongs to no request kind. The count catches rows beyond
  // the expected ones: each listed kind has a different opcode, so the lookups below must land on
  // as many different rows, and an equal total leaves room for no extra row.
  for (const cat::Record &r : cat::kRecords) rows_with_kind += r.request_kind != 0;
  EXPECT_EQ(rows_with_kind, kHeaderKinds.size());
  for (const KindCase &c : kHeaderKinds) {
    SCOPED_TRACE("kind " + std::to_string(c.kind));
    const cat::Record *r = cat::by_request_kind(c.kind);
    // Fatal, because the checks below dereference r.
    ASSERT_NE(r, nullptr);
    // Compares pointers: both lookups must reach the same row, not merely rows with equal
    // contents.
    EXPECT_EQ(cat::by_opcode(c.opcode), r);
    EXPECT_EQ(r->opcode, c.opcode);
    EXPECT_EQ(r->size, c.size);
    EXPECT_EQ(word_offsets(*r), c.words);
  }
  // Zero means "none" in a row, so looking it up must not return a row that has no kind or opcode.
  EXPECT_EQ(cat::by_request_kind(0), nullptr);
  EXPECT_EQ(cat::by_opcode(0), nullptr);
}

// The conversion the request client derives from the catalogue turns the
// words named above and no other byte.
TEST(RecordCatalogue, ConversionTurnsExactlyTheIntegersOfFixedSizeKinds) {
  // True on a little-endian host, where network order differs from host order. On a big-endian
  // host the conversion must leave the record as it was.
  const bool little = htonl(1) != 1;
  for (const KindCase &c : kHeaderKinds) {
    // Without a fixed size there is no buffer length to build here; this leaves out kind 8.
    if (c.size == 0) continue;
    SCOPED_TRACE("kind " + std::to_string(c.kind));
    std::vector<uint8_t> rec(c.size);
    // Neighbouring bytes differ by 7, so the four bytes of a word are all different and a missed
    // reversal shows. The word at offset 0 is 1, 8, 15, 22 and must become 22, 15, 8, 1.
    for (size_t i = 0; i < rec.size(); ++i) rec[i] = static_cast<uint8_t>(i * 7 + 1);
    std::vector<uint8_t> want = rec;
    if (little) {
      for (uint32_t off : c.words) std::reverse(want.begin() + off, want.begin() + off + 4);
    }
    cert_en_conf_cmi_byteorder_convert(c.kind, rec.data());
    // Compares the whole record, so a byte changed outside the listed words fails too.
    EXPECT_EQ(rec, want);
  }
}

TEST(RecordCatalogue, OnlyTheDocumentedWordsComeBackInNetworkOrder) {
  const std::set<std::pair<uint32_t, std::string>> net = {
      {CERT_EN_CMI_REMOTE_CONFIG, "remote_id"},
      {CERT_EN_CMI_REMOTE_CONFIG, "crl_timer"},
      {CERT_EN_CMI_SSH_AUTH_CONFIG, "iss_param"},
      {CERT_EN_CMI_CONFIG, "value"},
  };
  for (const cat::Record &r : cat::kRecords) {
    // Only rows with both a table and a request kind are held to the answer order below.
    if (r.table == nullptr || r.request_kind == 0) continue;
    for (const cat::Field &f : r.fields) {
      SCOPED_TRACE(std::string(r.table) + "." + f.c_name);
      // Looked up by kind and field name together, so a field called "value" in another record is
      // still expected in host order.
      const bool want_net = net.count({r.request_kind, f.c_name}) != 0;
      // Three cases: a field that is not an integer has no order, a listed integer stays in
      // network order, and the other integers come back in host order.
      EXPECT_EQ(f.answer, !cat::is_word(f) ? cat::Order::kNone
                          : want_net       ? cat::Order::kNet
                                           : cat::Order::kHost);
    }
  }
}

// Names taken from one path in its order (position at, name of).
template <typename At, typename Name>
std::vector<std::string> in_order(const cat::Record &r, At at, Name name) {
  // A multimap keeps entries with equal keys in insertion order, so fields sharing a position stay
  // in record order.
  std::multimap<int, std::string> ordered;
  for (const cat::Field &f : r.fields) {
    // Position 0 means the field is absent from this path. The name is read only after that test,
    // since it may be null there and a std::string can't be built from null.
    if (at(f) != 0) ordered.emplace(at(f), name(f));
  }
  std::vector<std::string> out;
  for (const auto &[pos, n] : ordered) {
    // Array elements share one name and collapse into one entry: trustpoint lists a single
    // "params" column, while its change record names params[0] to params[4]. Only neighbours
    // collapse; a name returning later would appear twice.
    if (out.empty() || out.back() != n) out.push_back(n);
  }
  return out;
}

// Expected names for one table, each list in display order. An empty list means the path shows
// nothing of that table, as with the columns of "debug".
struct ToolNames {
  const char *table;
  std::vector<std::string> columns, options, changes, mib;
};

// As the operator tool, the change record and the MIB spell them.
const std::vector<ToolNames> kToolNames = {
    {"trustpoint",
     {"index", "label", "params", "param6", "set_time"},
     {"--index", "--param1", "--param2", "--param3", "--param4", "--param5", "--param6",
      "--data-hex"},
     {"label", "index", "data", "params[0]", "params[1]", "params[2]", "params[3]", "params[4]",
      "param6", "set_time"},
     {"vzrTrustpointLabel", "vzrTrustpointIndex", "vzrTrustpointParam1", "vzrTrustpointParam2",
      "vzrTrustpointParam3", "vzrTrustpointParam4", "vzrTrustpointParam5", "vzrTrustpointParam6",
      "vzrTrustpointSetTime", "vzrTrustpointDataLength"}},
    {"keypair",
     {"index", "label", "key_param", "key_opts_hex", "set_time"},
     {"--index", "--key-param", "--key-opts"},
     {"label", "index", "key_param", "key_opts", "set_time"},
     {"vzrKeyPairLabel", "vzrKeyPairIndex", "vzrKeyPairKeyParam", "vzrKeyPairKeyOptions",
      "vzrKeyPairSetTime"}},
    {"filter-map",
     {"name", "subject", "email", "upn", "set_time"},
     {"--subject", "--email", "--upn"},
     {"name", "subject", "email", "upn", "set_time"},
     {"vzrFilterMapName", "vzrFilterMapSubjectName", "vzrFilterMapAltNameEmail",
      "vzrFilterMapAltNameUpn", "vzrFilterMapSetTime"}},
    {"issuer-map",
     {"issuer", "map1", "map2", "param", "set_time"},
     {"--map1", "--map2", "--param"},
     {"issuer", "map1", "map2", "param", "set_time"},
     {"vzrIssuerMapIssuerName", "vzrIssuerMapParam", "vzrIssuerMapMap1", "vzrIssuerMapMap2",
      "vzrIssuerMapSetTime"}},
    {"remote",
     {"id", "crl_timer", "info_hex", "set_time"},
     {"--crl-timer", "--info-hex"},
     {"id", "crl_timer", "info", "set_time"},
     {"vzrRemoteStoreId", "vzrRemoteStoreCrlTimer", "vzrRemoteStoreInfo", "vzrRemoteStoreSetTime"}},
    {"op-params",
     {"label", "param1", "param2"},
     {"--param1", "--param2", "--data1-hex", "--data2-hex"},
     {"label", "data1", "param1", "param2", "data2"},
     {"vzrOpParamsLabel", "vzrOpParamsParam1", "vzrOpParamsParam2"}},
    {"debug", {}, {}, {"item", "value"}, {}},
    {"store-type", {}, {}, {"value"}, {}},
};

// Each path has its own position and name members, so one field can stand at different places:
// keypair lists index before label, but its change record puts label first.
TEST(RecordCatalogue, EachPathGetsTheNamesItShowsTodayInItsOrder) {
  for (const ToolNames &t : kToolNames) {
    SCOPED_TRACE(t.table);
    const cat::Record *r = cat::by_table(t.table);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(in_order(
                  *r, [](const cat::Field &f) { return f.column_at; },
                  [](const cat::Field &f) { return f.json; }),
              t.columns);
    EXPECT_EQ(in_order(
                  *r, [](const cat::Field &f) { return f.option_at; },
                  [](const cat::Field &f) { return f.option; }),
              t.options);
    EXPECT_EQ(in_order(
                  *r, [](const cat::Field &f) { return f.change_at; },
                  [](const cat::Field &f) { return f.change; }),
              t.changes);
    EXPECT_EQ(in_order(
                  *r, [](const cat::Field &f) { return f.mib_column; },
                  [](const cat::Field &f) { return f.mib; }),
              t.mib);
  }
  EXPECT_EQ(cat::by_table("no-such-table"), nullptr);
}

// Adds value to seen when present, failing when it was there already.
template <typename T>
void expect_new(std::set<T> *seen, bool present, const T &value) {
  if (present) {
    // insert reports false in second for a value already held. The failure is not fatal, so one
    // run reports every clash.
    EXPECT_TRUE(seen->insert(value).second) << value;
  }
}

// Every position used once (the elements of one JSON array share theirs,
// numbered from 0), and names unique on each path and across tables.
TEST(RecordCatalogue, NamesAndPositionsAreUnique) {
  // These sets outlive the loop and so check across the whole catalogue; those declared inside it
  // start empty for each record, so two tables may both have an "index".
  std::set<std::string> tables, sections, objects;
  std::set<int> ids;
  for (const cat::Record &r : cat::kRecords) {
    SCOPED_TRACE(r.what);
    // The value argument is built even when present is false, so a null name is replaced by ""
    // first.
    expect_new<std::string>(&tables, r.table != nullptr, r.table ? r.table : "");
    expect_new<std::string>(&sections, r.section != nullptr, r.section ? r.section : "");
    expect_new<std::string>(&objects, r.mib_object != nullptr, r.mib_object ? r.mib_object : "");
    expect_new<int>(&ids, r.table_id != 0, r.table_id);
    std::set<std::string> c_names, options, changes, mibs;
    std::set<int> json_at, option_at, change_at, mib_at;
    std::map<std::string, int> json_slots;
    for (const cat::Field &f : r.fields) {
      SCOPED_TRACE(f.c_name);
      expect_new<std::string>(&c_names, true, f.c_name);
      expect_new<std::string>(&options, f.option != nullptr, f.option ? f.option : "");
      // Presence follows the name, not the position, so two named options both left at position 0
      // would clash.
      expect_new<int>(&option_at, f.option != nullptr, f.option_at);
      expect_new<std::string>(&changes, f.change != nullptr, f.change ? f.change : "");
      expect_new<int>(&change_at, f.change != nullptr, f.change_at);
      expect_new<std::string>(&mibs, f.mib != nullptr, f.mib ? f.mib : "");
      expect_new<int>(&mib_at, f.mib != nullptr, f.mib_column);
      if (f.json == nullptr) continue;
      const bool seen = json_slots.count(f.json) != 0;
      // Counts the uses of a JSON name within the record: the first gets 0, the next 1, and so on.
      const int slot = seen ? json_slots[f.json] + 1 : 0;
      // A name seen before is only the next element of its array.
      expect_new<int>(&json_at, !seen, f.json_at);
      // A negative json_slot counts as slot 0, which suits a name used once. A second field with
      // that name must carry slot 1, so a negative value there fails.
      EXPECT_EQ(f.json_slot < 0 ? 0 : f.json_slot, slot);
      json_slots[f.json] = slot;
    }
  }
}

}  // namespace
