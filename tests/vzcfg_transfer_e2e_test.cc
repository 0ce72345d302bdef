// End to end: vzcfg's export and import against the real daemon (vzd) and
// on the database files: the round trip, entries only another client could
// have written, a damaged file, the export file's own safety, and the
// documents import refuses without writing anything.
//
// Every session runs inside run_in_store_namespace, so what the daemon's
// tables do in the certificate stores never reaches the machine's own.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/programs.h"
#include "support/test_env.h"
#include "support/vzcfg_session.h"
#include "vererarevoziz.h"

namespace {

using vz::test::Json;
using vz::test::labels;
using vz::test::read_file;
using vz::test::Result;
using vz::test::Session;
using vz::test::with_daemon;

// A configuration with an entry in every table.
void fill_every_table(const Session &s) {
  s.ok({"store-type", "set", "2"});
  s.ok({"trustpoint", "set", "tp1", "--param3", "3", "--data-hex", "00ff"});
  s.ok({"trustpoint", "set", "tp2", "--index", "7"});
  s.ok({"trustpoint", "set", "tp\xff\xc3(", "--param1", "5"});  // not UTF-8
  s.ok({"keypair", "set", "k1", "--key-param", "1024", "--key-opts", "ab00"});
  s.ok({"filter-map", "set", "m1", "--email", "a@b", "--upn", "u"});
  s.ok({"issuer-map", "set", "i1", "--map2", "m1", "--param", "70000"});
  s.ok({"remote", "set", "4", "--crl-timer", "12"});
  s.ok({"op-params", "set", "tp1", "--param1", "1", "--data1-hex", "99"});
  s.ok({"debug", "set", "0", "3"});
}

TEST(VzcfgE2e, ExportWipeImportGivesTheSameDocument) {
  with_daemon([](Session &s) {
    fill_every_table(s);
    const std::string first = s.dir() + "/first.json";
    s.ok({"export", first});
    Json doc = Json::parse(read_file(first));
    EXPECT_EQ(doc["trustpoints"].size(), 3u);
    EXPECT_EQ(doc["trustpoints"][1]["label_hex"], "7470ffc328");
    EXPECT_EQ(doc["trustpoints"][2]["index"], 7);
    EXPECT_EQ(doc["op_params"][0]["data1_hex"], "99");

    s.stop();
    for (const char *f : {"conf.db", "conf.db-lock", "debug.db", "debug.db-lock"}) {
      unlink((s.dir() + "/" + f).c_str());
    }
    s.start();
    EXPECT_EQ(s.ok({"trustpoint", "list"}).size(), 0u);

    s.ok({"import", first});
    Result second = s.vzcfg({"export"});
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(second.out, read_file(first));
    // The file form of the same database is the same document.
    EXPECT_EQ(s.vzcfg({"--db", "conf.db", "--debug-db", "debug.db", "export"}).out,
              read_file(first));
  });
}

// Entries that only another client or an older store could have written
// survive export, wipe and import on the files byte for byte: an op-params
// block with the empty label, a filter map with bytes after a terminator,
// a debug item outside the enable table.
TEST(VzcfgE2e, OddEntriesSurviveExportWipeImportOnTheFiles) {
  with_daemon([](Session &s) {
    s.stop();
    const std::string conf = s.dir() + "/conf.db";
    cert_en_common_op_param_t op{};
    op.op_param1 = 77;
    ASSERT_EQ(0, cert_en_common_op_param_config(conf.c_str(), CERT_EN_SET_REQ, &op));
    cert_en_filter_map_conf_t map{};
    std::memcpy(map.map_name, "m\0tail", 6);
    std::memcpy(map.subject_name, "CN=\xe9t\xe9", 7);
    std::memset(map.altname_upn, 'u', sizeof map.altname_upn);  // no terminator
    ASSERT_EQ(0, cert_en_filter_map_config(conf.c_str(), CERT_EN_SET_REQ, &map));
    const std::vector<std::string> db{"--db", "conf.db", "--debug-db", "debug.db"};
    auto with_db = [&](std::vector<std::string> args) {
      args.insert(args.begin(), db.begin(), db.end());
      return args;
    };
    s.ok(with_db({"debug", "set", "999", "4000000000"}));
    s.ok(with_db({"debug", "set", "0", "2"}));
    s.ok(with_db({"trustpoint", "set", "\xc0\xaf", "--param2", "9"}));

    const std::string first = s.dir() + "/first.json";
    s.ok(with_db({"export", first}));
    const Json doc = Json::parse(read_file(first));
    EXPECT_EQ(doc["op_params"], Json::parse(R"([{"label": "", "param1": 77, "param2": 0,
        "data1_hex": "", "data2_hex": ""}])"));
    EXPECT_EQ(doc["filter_maps"][0]["name_hex"], "6d007461696c");
    EXPECT_EQ(doc["filter_maps"][0]["subject_hex"], "434e3de974e9");
    std::string upn_hex;
    for (size_t i = 0; i < sizeof map.altname_upn; ++i) upn_hex += "75";
    EXPECT_EQ(doc["filter_maps"][0]["upn_hex"], upn_hex);
    EXPECT_EQ(doc["trustpoints"][0]["label_hex"], "c0af");
    EXPECT_EQ(doc["debug"], Json::parse(R"([{"item": 0, "value": 2},
        {"item": 999, "value": 4000000000}])"));

    for (const char *f : {"conf.db", "conf.db-lock", "debug.db", "debug.db-lock"}) {
      unlink((s.dir() + "/" + f).c_str());
    }
    s.ok(with_db({"import", first}));
    Result second = s.vzcfg(with_db({"export"}));
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(second.out, read_file(first));
    // The stored bytes themselves came back, not only their JSON form.
    cert_en_filter_map_conf_t back{};
    std::memcpy(back.map_name, "m", 1);
    ASSERT_EQ(0, cert_en_filter_map_config(conf.c_str(), CERT_EN_GET_REQ, &back));
    EXPECT_EQ(0, std::memcmp(back.map_name, map.map_name, sizeof map.map_name));
    EXPECT_EQ(0, std::memcmp(back.subject_name, map.subject_name, sizeof map.subject_name));
    EXPECT_EQ(0, std::memcmp(back.altname_upn, map.altname_upn, sizeof map.altname_upn));
  });
}

// Every offset at which what occurs in text.
std::vector<size_t> find_all(const std::string &text, const std::string &what) {
  std::vector<size_t> at;
  for (size_t i = text.find(what); i != std::string::npos; i = text.find(what, i + 1)) {
    at.push_back(i);
  }
  return at;
}

// A file whose keys are out of order, as damage to its pages leaves them,
// ends the export with the damage named, in bounded time. Each stored key
// is followed by its value, whose label field repeats the key's label 65
// bytes on; any other copy of a label is a separator of the tree's upper
// pages.
TEST(VzcfgE2e, ExportOfADamagedFileEndsAndSaysWhy) {
  const std::string corrupt =
      ": database damaged: the storage service reports PSS2_ERR_CORRUPT (0x40480004): the "
      "database file is damaged or is not a database\n";
  const struct {
    const char *what;
    bool leaf_keys;    // rewrite the stored keys, else the separators
    const char *into;  // the label they get
    std::string err;   // the end of the message
  } cases[] = {
      // Keys of later pages sort before those of earlier ones: whichever
      // walk meets them first reports it.
      {"leaf keys", true, "op-01", corrupt},
      // Positioning lands before the key asked for; stepping does not.
      {"separators", false, "op-99", "vzcfg: export: op-params" + corrupt},
  };
  with_daemon([&](Session &s) {
    const std::string data(1200, 'a');
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      const std::string db = std::string("damaged-") + c.into + ".db";
      for (int i = 10; i < 40; ++i) {
        s.ok({"--db", db, "op-params", "set", "op-" + std::to_string(i), "--data1-hex", data});
      }
      const std::string file = s.dir() + "/" + db;
      std::string bytes = read_file(file);
      size_t damaged = 0;
      for (int i = 15; i < 40; ++i) {
        const std::string label = "op-" + std::to_string(i);
        for (size_t at : find_all(bytes, label)) {
          const bool key = bytes.compare(at + 65, label.size(), label) == 0;
          const bool value = at >= 65 && bytes.compare(at - 65, label.size(), label) == 0;
          if (c.leaf_keys ? !key : key || value) continue;
          bytes.replace(at, label.size(), c.into);
          ++damaged;
        }
      }
      ASSERT_GE(damaged, 5u);
      vz::test::write_file(file, bytes);

      Result r = s.vzcfg({"--db", db, "export"}, 30);
      EXPECT_EQ(r.exit_code, 2);
      EXPECT_TRUE(r.err.size() >= c.err.size() &&
                  r.err.compare(r.err.size() - c.err.size(), c.err.size(), c.err) == 0)
          << r.err;
      EXPECT_EQ(r.out, "");
    }
  });
}

// Export writes a new file (mode 0600) and renames it into place; a symlink
// at the path is refused and what it names is left alone.
TEST(VzcfgE2e, ExportReplacesItsFileAndRefusesASymlink) {
  with_daemon([](Session &s) {
    s.ok({"trustpoint", "set", "tp1"});
    const std::string victim = s.dir() + "/victim", link = s.dir() + "/link.json";
    vz::test::write_file(victim, "precious");
    ASSERT_EQ(0, symlink(victim.c_str(), link.c_str()));
    Result r = s.vzcfg({"export", link});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, "vzcfg: export: " + link + " is a symlink; refusing to write through it\n");
    EXPECT_EQ(read_file(victim), "precious");

    const std::string out = s.dir() + "/out.json";
    vz::test::write_file(out, "old");
    ASSERT_EQ(0, chmod(out.c_str(), 0666));
    s.ok({"export", out});
    struct stat st;
    ASSERT_EQ(0, stat(out.c_str(), &st));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(out), s.vzcfg({"export"}).out);
    std::vector<std::string> left;  // no temporary file stays behind
    DIR *d = opendir(s.dir().c_str());
    ASSERT_NE(d, nullptr);
    while (const dirent *e = readdir(d)) {
      if (std::string(e->d_name).rfind("out.json", 0) == 0) left.push_back(e->d_name);
    }
    closedir(d);
    EXPECT_EQ(left, std::vector<std::string>{"out.json"});
  });
}

TEST(VzcfgE2e, ImportRefusesABadDocumentAndWritesNothing) {
  with_daemon([](Session &s) {
    s.ok({"trustpoint", "set", "kept", "--index", "3"});
    const std::string before = s.vzcfg({"export"}).out;
    Json good = Json::parse(before);
    good["filter_maps"].push_back({{"name", "new-map"}});

    auto with = [&](const std::function<void(Json &)> &change) {
      Json doc = good;
      change(doc);
      return doc.dump();
    };
    // Duplicate keys cannot be built as a Json value: they go in as text.
    auto with_text = [&](const std::string &from, const std::string &to) {
      std::string text = good.dump();
      const size_t at = text.find(from);
      EXPECT_NE(at, std::string::npos) << from;
      return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    std::vector<Json> many_tps, many_kps;
    for (int i = 0; i < 27; ++i) many_tps.push_back({{"label", "t" + std::to_string(i)}});
    for (int i = 0; i < 17; ++i) many_kps.push_back({{"label", "k" + std::to_string(i)}});
    std::vector<Json> fill_up;  // 25 new trustpoints beside the stored one fit; 26 do not
    for (int i = 0; i < 26; ++i) fill_up.push_back({{"label", "f" + std::to_string(i)}});

    const std::pair<std::string, std::string> cases[] = {
        {"{\"format\": ", "is not a JSON document"},
        {with_text("\"label\":\"kept\"", "\"label\":\"kept\",\"param6\":1e400"),
         "refused, nothing written: trustpoints[0].param6: the number 1e400 is out of range"},
        {"{\"format\": 1, \"format\": 2}", "document: the key \"format\" appears twice"},
        {with_text("\"label\":\"kept\"", "\"label\":\"kept\",\"label\":\"new\""),
         "trustpoints[0]: the key \"label\" appears twice"},
        {with_text("\"name\":\"new-map\"", "\"name\":\"new-map\",\"name\":\"x\""),
         "filter_maps[0]: the key \"name\" appears twice"},
        {with([](Json &d) { d["trustpoints"][0]["label_hex"] = "6b"; }),
         "trustpoints[0].label: give it or label_hex, not both"},
        {with([](Json &d) {
           d["trustpoints"][0].erase("label");
           d["trustpoints"][0]["label_hex"] = std::string(130, 'a');
         }),
         "trustpoints[0].label_hex: no terminator within the field's 65 bytes"},
        {with([](Json &d) { d["colour"] = "red"; }), "document: unknown field \"colour\""},
        {with([](Json &d) { d["format"] = "other"; }), "\"format\" must be"},
        {with([](Json &d) { d["filter_maps"][0]["owner"] = 1; }),
         "filter_maps[0]: unknown field \"owner\""},
        {with([&](Json &d) { d["trustpoints"] = many_tps; }),
         "trustpoints: 27 entries; at most 26"},
        {with([&](Json &d) { d["keypairs"] = many_kps; }), "keypairs: 17 entries; at most 16"},
        {with([&](Json &d) { d["trustpoints"][0]["label"] = std::string(65, 'x'); }),
         "trustpoints[0].label is 65 characters long"},
        {with([](Json &d) {
           d["remotes"] = Json::array({{{"id", -1}}});
         }),
         "remotes[0].id"},
        {with([](Json &d) { d["trustpoints"][0]["index"] = 9; }), "kept is stored at index 3"},
        {with([&](Json &d) { d["trustpoints"] = fill_up; }), "does not fit"},
    };
    for (const auto &[text, message] : cases) {
      SCOPED_TRACE(message);
      vz::test::write_file(s.dir() + "/bad.json", text);
      Result r = s.vzcfg({"import", s.dir() + "/bad.json"});
      EXPECT_EQ(r.exit_code, 2);
      EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
      EXPECT_EQ(s.vzcfg({"export"}).out, before);
    }
  });
}

}  // namespace
