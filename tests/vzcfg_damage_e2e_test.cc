// End to end: vzcfg's list, export and walk on a damaged database (a label
// or a name that fills its field, a record that names another key),
// through the daemon and on the files, and the walk read in key order against the
// label-order steps (operation 175) it replaces.
//
// A damaged entry is left out, named on standard error with what is wrong
// with it, and the command writes the rest and ends with exit status 2, so
// one bad entry never blocks a backup. The walk's document is the one the
// per-step walk gives: the same entries in the same order, byte for byte.
//
// Every session runs inside run_in_store_namespace, so what the daemon's
// tables do in the certificate stores never reaches the machine's own.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "format/store_keys.h"
#include "support/raw_store.h"
#include "support/test_env.h"
#include "support/vzcfg_session.h"
#include "vererarevoziz.h"

namespace {

using vz::test::Bytes;
using vz::test::Json;
using vz::test::labels;
using vz::test::read_file;
using vz::test::Result;
using vz::test::Session;
using vz::test::with_daemon;

template <size_t N>
Bytes key_of(const std::array<uint8_t, N> &key) {
  return Bytes(key.begin(), key.end());
}

std::string conf_of(const Session &s) { return s.dir() + "/conf.db"; }

// The record at index of a label-keyed table of kind, its label replaced
// by 65 bytes without a terminator.
void unterminate_label(const Session &s, uint32_t kind, uint32_t index) {
  const Bytes key = key_of(vz::record_key(kind, index));
  Bytes value = vz::test::raw_fetch(conf_of(s), key);
  ASSERT_GT(value.size(), 4u + CERT_EN_LABEL_SIZE);
  std::memset(value.data() + 4, 'x', CERT_EN_LABEL_SIZE);
  ASSERT_EQ(vz::test::raw_store(conf_of(s), key, value), 0u);
}

// The filter map name, its record naming another map instead.
void rename_record_of(const Session &s, const char *name, const char *other) {
  const Bytes key = key_of(vz::name_key(vz::kKindFilterMap, name));
  Bytes value = vz::test::raw_fetch(conf_of(s), key);
  ASSERT_GE(value.size(), size_t{CERT_EN_NAME_SIZE});
  std::memset(value.data(), 0, CERT_EN_NAME_SIZE);
  std::memcpy(value.data(), other, std::strlen(other));
  ASSERT_EQ(vz::test::raw_store(conf_of(s), key, value), 0u);
}

std::vector<std::string> with_db(std::vector<std::string> args) {
  args.insert(args.begin(), {"--db", "conf.db"});
  return args;
}

// The labels under key of a JSON list on standard output; none when the
// output is no list (a command that failed).
std::vector<std::string> shown(const Result &r, const char *key) {
  const Json doc = r.json();
  return doc.is_array() ? labels(doc, key) : std::vector<std::string>{};
}

bool has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

TEST(VzcfgDamage, AnUnterminatedLabelIsNamedAndTheRestListedExportedAndWalked) {
  with_daemon([](Session &s) {
    s.ok({"trustpoint", "set", "corp", "--index", "1"});
    s.ok({"trustpoint", "set", "lab", "--index", "2"});
    s.ok({"trustpoint", "set", "zed", "--index", "3"});
    s.ok({"filter-map", "set", "staff"});
    s.stop();
    unterminate_label(s, vz::kKindTrustpoint, 2);
    // A filter map before staff in key order whose name fills its field.
    const std::string full(CERT_EN_NAME_SIZE, 'q');
    Bytes map(sizeof(cert_en_filter_map_conf_t), 0);
    std::memcpy(map.data(), full.data(), full.size());
    ASSERT_EQ(vz::test::raw_store(conf_of(s),
                                  key_of(vz::name_key(vz::kKindFilterMap, full.c_str())), map),
              0u);
    s.start();
    const std::string named = "trustpoint at index 2: its label has no terminator within its 65";
    const std::string map_named = "filter-map '" + full + "': its name has no terminator";
    for (bool direct : {false, true}) {
      SCOPED_TRACE(direct ? "--db" : "daemon");
      auto args = [&](std::vector<std::string> a) { return direct ? with_db(a) : a; };
      struct Case {
        std::vector<std::string> command;
        std::vector<std::string> shown;  // the trustpoints' labels in its output
      };
      for (const Case &c : {Case{{"trustpoint", "list"}, {"corp", "zed"}},
                            Case{{"walk", "trustpoints"}, {"zed", "corp"}}}) {
        std::vector<std::string> command = c.command;
        command.insert(command.begin(), "--json");
        const Result r = s.vzcfg(args(command));
        EXPECT_EQ(r.exit_code, 2) << c.command[0] << ": " << r.err;
        EXPECT_TRUE(has(r.err, named)) << r.err;
        EXPECT_EQ(shown(r, "label"), c.shown) << r.out;
      }
      // The backup holds the rest and is taken back whole.
      const std::string doc = s.dir() + (direct ? "/files.json" : "/daemon.json");
      const Result exported = s.vzcfg(args({"export", doc}));
      EXPECT_EQ(exported.exit_code, 2) << exported.err;
      EXPECT_TRUE(has(exported.err, "export: damaged entry left out: " + named)) << exported.err;
      EXPECT_TRUE(has(exported.err, "export: damaged entry left out: " + map_named))
          << exported.err;
      EXPECT_EQ(exported.err.find(map_named), exported.err.rfind(map_named)) << "said twice";
      const Json backup = Json::parse(read_file(doc));
      EXPECT_EQ(labels(backup["trustpoints"], "label"), (std::vector<std::string>{"corp", "zed"}));
      EXPECT_EQ(labels(backup["filter_maps"], "name"), std::vector<std::string>{"staff"});
      const std::string fresh = direct ? "fresh-files" : "fresh-daemon";
      const Result imported =
          s.vzcfg({"--db", fresh + ".db", "--debug-db", fresh + "-debug.db", "import", doc});
      EXPECT_EQ(imported.exit_code, 0) << imported.err;
    }
  });
}

// A filter map whose record names another map: the key-order answers pass
// over it, the walk no longer stops at it, and on the files, where the
// keys show it, it is named.
TEST(VzcfgDamage, AFilterMapNamingAnotherMapNoLongerStopsTheWalk) {
  with_daemon([](Session &s) {
    for (const char *name : {"a", "b", "c"}) s.ok({"filter-map", "set", name});
    s.stop();
    rename_record_of(s, "b", "other");
    s.start();
    for (bool direct : {false, true}) {
      SCOPED_TRACE(direct ? "--db" : "daemon");
      for (const std::vector<std::string> &args :
           {std::vector<std::string>{"--json", "filter-map", "list"},
            std::vector<std::string>{"--json", "walk", "filter-maps"}}) {
        const Result r = s.vzcfg(direct ? with_db(args) : args);
        EXPECT_EQ(shown(r, "name"), (std::vector<std::string>{"a", "c"})) << r.out << r.err;
        if (direct) {
          EXPECT_EQ(r.exit_code, 2) << r.err;
          EXPECT_TRUE(
              has(r.err, "filter-map 'b': its record holds the name 'other', not its key's"))
              << r.err;
        } else {
          EXPECT_EQ(r.exit_code, 0) << r.err;
        }
      }
    }
  });
}

// ---- the walk against the label-order steps -------------------------------

// The keys the label-order steps (operation 175) of the library give on
// the file, as the arguments of vzcfg's show of each.
template <typename Rec, typename Key>
std::vector<std::vector<std::string>> stepped(const std::string &uri,
                                              int32_t (*config)(const char *, int, Rec *),
                                              Key show_args) {
  std::snprintf(cert_en_pss_uri, sizeof cert_en_pss_uri, "%s", uri.c_str());
  std::vector<std::vector<std::string>> out;
  Rec rec{};
  for (int n = 0; n < 100; ++n) {
    Rec next = rec;
    if constexpr (requires { next.index; }) next.index = 0;
    if (config(uri.c_str(), CERT_EN_SNMP_GETNEXT_REQ, &next) != 0) break;
    out.push_back(show_args(next));
    rec = next;
  }
  return out;
}

// What the per-step walk shows: the document of each entry it stepped to,
// in its order, as one list.
std::string per_step_document(const Session &s, const std::vector<std::vector<std::string>> &shows,
                              bool direct) {
  Json list = Json::array();
  for (std::vector<std::string> show : shows) {
    show.insert(show.begin(), "--json");
    const Result r = s.vzcfg(direct ? with_db(show) : show);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    list.push_back(r.json());
  }
  return list.dump(2) + "\n";
}

TEST(VzcfgDamage, TheWalkGivesWhatTheLabelOrderStepsGive) {
  with_daemon([](Session &s) {
    // Labels out of key order, of equal lengths, and a label at two
    // indexes (the second record without its label map entry).
    const char *trustpoints[] = {"zz", "b", "ab", "aa", "c", "lab"};
    for (uint32_t i = 0; i < 6; ++i) {
      s.ok({"trustpoint", "set", trustpoints[i], "--index", std::to_string(i + 1)});
    }
    for (const char *name : {"m10", "m9", "b", "ab", "aa"}) {
      s.ok({"filter-map", "set", name, "--subject", std::string("CN=") + name});
    }
    s.stop();
    cert_en_filter_map_conf_t unnamed{};  // only the library's own SET takes it
    ASSERT_EQ(cert_en_filter_map_config(conf_of(s).c_str(), CERT_EN_SET_REQ, &unnamed), 0);
    const Bytes lab = vz::test::raw_fetch(conf_of(s), key_of(vz::record_key(3, 6)));
    Bytes twin = lab;
    twin[3] = 9;  // the record's own index word
    ASSERT_EQ(vz::test::raw_store(conf_of(s), key_of(vz::record_key(3, 9)), twin), 0u);
    s.start();

    const auto tp_steps =
        stepped<cert_en_trustpoint_conf_t>(conf_of(s), cert_en_trustpoint_config, [](auto &r) {
          return std::vector<std::string>{"trustpoint", "show", "--index", std::to_string(r.index)};
        });
    const auto map_steps =
        stepped<cert_en_filter_map_conf_t>(conf_of(s), cert_en_filter_map_config, [](auto &r) {
          return std::vector<std::string>{"filter-map", "show", "--", std::string(r.map_name)};
        });
    ASSERT_EQ(tp_steps.size(), 6u);
    ASSERT_EQ(map_steps.size(), 5u);  // the empty name is no step's answer
    for (bool direct : {false, true}) {
      SCOPED_TRACE(direct ? "--db" : "daemon");
      auto walk = [&](const char *table) {
        std::vector<std::string> args{"--json", "walk", table};
        return s.vzcfg(direct ? with_db(args) : args);
      };
      const Result tps = walk("trustpoints");
      EXPECT_EQ(tps.out, per_step_document(s, tp_steps, direct));
      EXPECT_EQ(tps.exit_code, 2) << "the twin at index 9 is damage";
      EXPECT_TRUE(has(tps.err, "trustpoint at index 9: its label 'lab' is stored at index 6 too"))
          << tps.err;
      const Result maps = walk("filter-maps");
      EXPECT_EQ(maps.exit_code, 0) << maps.err;
      EXPECT_EQ(maps.out, per_step_document(s, map_steps, direct));
      const Result none = walk("issuer-maps");
      EXPECT_EQ(none.exit_code, 0) << none.err;
      EXPECT_EQ(none.out, "[]\n");
    }
  });
}

}  // namespace
