// End to end: the operator tool (vzcfg) against the real daemon (vzd) on a
// temporary data directory, one scripted session per table, the export and
// import round trip, and the tool's refusals.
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
#include "vererarevoziz.h"

namespace {

using Json = nlohmann::ordered_json;
using vz::test::read_file;

struct Result {
  int exit_code = -1;
  std::string out;
  std::string err;
  Json json() const { return Json::parse(out, nullptr, false); }
};

// A temporary data directory with the daemon's socket in it; runs the
// daemon and the tool there.
class Session {
 public:
  explicit Session(const std::string &dir) : dir_(dir), sock_(dir + "/vzd.sock"), daemon_(dir) {}
  ~Session() { stop(); }

  void start() { ASSERT_TRUE(daemon_.start()) << "vzd did not start: " << daemon_.err(); }
  void stop() { daemon_.stop(); }

  // Runs vzcfg with this session's data directory and socket as its
  // platform settings.
  // A run that outlasts timeout_s seconds (0: no limit) is ended by SIGALRM.
  Result vzcfg(std::vector<std::string> args, unsigned timeout_s = 0) const {
    return vzcfg_all({std::move(args)}, timeout_s)[0];
  }

  // Runs every command line at once, each vzcfg a process of its own, and
  // waits for them all.
  std::vector<Result> vzcfg_all(std::vector<std::vector<std::string>> runs,
                                unsigned timeout_s = 0) const {
    std::vector<pid_t> pids;
    for (size_t i = 0; i < runs.size(); ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        alarm(timeout_s);
        dup2(open(output(i, "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
        dup2(open(output(i, "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
        setenv("VZ_PLATFORM_DATA_DIR", dir_.c_str(), 1);
        setenv("VZ_PLATFORM_SOCKET", sock_.c_str(), 1);
        if (chdir(dir_.c_str()) != 0) _exit(126);
        std::vector<char *> argv{const_cast<char *>("vzcfg")};
        for (auto &a : runs[i]) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(VZ_BINARY_DIR "/vzcfg", argv.data());
        _exit(127);
      }
      pids.push_back(pid);
    }
    std::vector<Result> results(runs.size());
    for (size_t i = 0; i < pids.size(); ++i) {
      int status = 0;
      if (pids[i] > 0) waitpid(pids[i], &status, 0);
      results[i].exit_code = pids[i] > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      results[i].out = read_file(output(i, "out"));
      results[i].err = read_file(output(i, "err"));
    }
    return results;
  }

  // Runs vzcfg and expects success; returns its JSON output.
  Json ok(std::vector<std::string> args) const {
    args.insert(args.begin(), "--json");
    Result r = vzcfg(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    Json doc = r.json();
    EXPECT_FALSE(doc.is_discarded()) << r.out;
    return doc.is_discarded() ? Json() : doc;
  }

  const std::string &dir() const { return dir_; }

 private:
  std::string output(size_t i, const char *stream) const {
    return dir_ + "/vzcfg." + std::to_string(i) + "." + stream;
  }

  std::string dir_;
  std::string sock_;
  vz::test::DaemonProcess daemon_;
};

// Runs body with a started daemon in a fresh data directory.
void with_daemon(const std::function<void(Session &)> &body) {
  vz::test::run_in_store_namespace([&] {
    const std::string dir = vz::test::make_temp_dir("vzcfg-e2e");
    {
      Session s(dir);
      s.start();
      // An exception must not leave the namespace child, which would go on
      // running the remaining tests.
      try {
        if (!::testing::Test::HasFatalFailure()) body(s);
      } catch (const std::exception &e) {
        ADD_FAILURE() << "exception: " << e.what();
      } catch (...) {
        ADD_FAILURE() << "unknown exception";
      }
    }
    vz::test::remove_tree(dir);
  });
}

std::vector<std::string> labels(const Json &list, const char *key) {
  std::vector<std::string> out;
  for (const Json &e : list) out.push_back(e[key].get<std::string>());
  return out;
}

TEST(VzcfgE2e, TrustpointSession) {
  with_daemon([](Session &s) {
    s.ok({"trustpoint", "set", "tp1", "--param1", "7", "--data-hex", "0a0b"});
    s.ok({"trustpoint", "set", "aa", "--index", "5", "--param6", "4294967295"});
    s.ok({"trustpoint", "set", "b"});
    // A set changes only the fields it is given.
    s.ok({"trustpoint", "set", "tp1", "--param2=8"});

    Json tp1 = s.ok({"trustpoint", "show", "tp1"});
    EXPECT_EQ(tp1["index"], 1);
    EXPECT_EQ(tp1["params"], Json({7, 8, 0, 0, 0}));
    EXPECT_EQ(tp1["data_hex"], "0a0b");
    EXPECT_NE(tp1["set_time"], "-");
    EXPECT_EQ(s.ok({"trustpoint", "show", "--index", "5"})["param6"], 4294967295u);

    EXPECT_EQ(labels(s.ok({"trustpoint", "list"}), "label"),
              (std::vector<std::string>{"tp1", "b", "aa"}));
    EXPECT_EQ(labels(s.ok({"walk", "trustpoints"}), "label"),
              (std::vector<std::string>{"b", "aa", "tp1"}));
    // On the file the walk reads its labels from the database it was given.
    EXPECT_EQ(labels(s.ok({"--db", "conf.db", "walk", "trustpoints"}), "label"),
              (std::vector<std::string>{"b", "aa", "tp1"}));
    Json counts = s.ok({"--db", "conf.db", "counts"});
    EXPECT_EQ(counts["trustpoints"], 3);

    s.ok({"trustpoint", "delete", "b"});
    Result gone = s.vzcfg({"trustpoint", "show", "b"});
    EXPECT_EQ(gone.exit_code, 1);
    EXPECT_EQ(gone.err, "vzcfg: trustpoint show b: CERT_EN_TRUSTPOINT_NOT_FOUND (0x40db0002)\n");

    Json paths = s.ok({"paths", "trustpoint", "tp1"});
    EXPECT_EQ(paths["ca_cert"], "/oxal/etc/certstore/tp1.crt");
    EXPECT_EQ(paths["persistent_root"], "/mnt/pss/cert-store");
  });
}

TEST(VzcfgE2e, KeypairSession) {
  with_daemon([](Session &s) {
    s.ok({"keypair", "set", "kb", "--key-param", "2048", "--key-opts", "0102"});
    s.ok({"keypair", "set", "ka"});
    Json list = s.ok({"keypair", "list"});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["label"], "kb");
    EXPECT_EQ(list[0]["key_param"], 2048);
    EXPECT_EQ(list[0]["key_opts_hex"], "0102");
    EXPECT_EQ(labels(s.ok({"walk", "keypairs"}), "label"), (std::vector<std::string>{"ka", "kb"}));
    EXPECT_EQ(s.ok({"paths", "keypair", "ka", "--vdc", "3"})["private_key"],
              "/vdc_3/oxal/etc/certstore/ka.key");
    s.ok({"keypair", "delete", "kb"});
    EXPECT_EQ(s.vzcfg({"keypair", "show", "kb"}).exit_code, 1);
    EXPECT_EQ(s.ok({"--db", "conf.db", "counts"})["keypairs"], 1);
  });
}

// Filter maps and issuer maps: key order is by padded name bytes, the walk
// by length first.
// Sets of different fields of one entry, all at once, each through the
// daemon: every one of them survives, round after round.
TEST(VzcfgE2e, ConcurrentSetsOfDifferentFieldsAllSurvive) {
  with_daemon([](Session &s) {
    s.ok({"trustpoint", "set", "tp", "--index", "4"});
    s.ok({"op-params", "set", "tp"});
    for (uint32_t round = 1; round <= 5; ++round) {
      SCOPED_TRACE(round);
      std::vector<std::vector<std::string>> runs;
      for (int p = 1; p <= 5; ++p) {
        runs.push_back({"trustpoint", "set", "tp", "--param" + std::to_string(p),
                        std::to_string(round * 10 + p)});
      }
      runs.push_back({"trustpoint", "set", "tp", "--param6", std::to_string(round)});
      runs.push_back({"trustpoint", "set", "tp", "--data-hex", "0" + std::to_string(round)});
      runs.push_back({"op-params", "set", "tp", "--param1", std::to_string(round)});
      runs.push_back({"op-params", "set", "tp", "--param2", std::to_string(round)});
      for (const Result &r : s.vzcfg_all(runs)) EXPECT_EQ(r.exit_code, 0) << r.err;

      Json tp = s.ok({"trustpoint", "show", "tp"});
      EXPECT_EQ(tp["index"], 4);
      EXPECT_EQ(tp["params"], Json({round * 10 + 1, round * 10 + 2, round * 10 + 3, round * 10 + 4,
                                    round * 10 + 5}));
      EXPECT_EQ(tp["param6"], round);
      EXPECT_EQ(tp["data_hex"], "0" + std::to_string(round));
      Json op = s.ok({"op-params", "show", "tp"});
      EXPECT_EQ(op["param1"], round);
      EXPECT_EQ(op["param2"], round);
    }
  });
}

TEST(VzcfgE2e, NameTableSessions) {
  with_daemon([](Session &s) {
    for (const char *name : {"b", "aa", "a"}) {
      s.ok({"filter-map", "set", name, "--subject", std::string("CN=") + name});
      s.ok({"issuer-map", "set", name, "--map1", "m1", "--param", "258"});
    }
    const std::vector<std::string> key_order{"a", "aa", "b"}, label_order{"a", "b", "aa"};
    EXPECT_EQ(labels(s.ok({"filter-map", "list"}), "name"), key_order);
    EXPECT_EQ(labels(s.ok({"walk", "filter-maps"}), "name"), label_order);
    EXPECT_EQ(labels(s.ok({"issuer-map", "list"}), "issuer"), key_order);
    EXPECT_EQ(labels(s.ok({"walk", "issuer-maps"}), "issuer"), label_order);

    EXPECT_EQ(s.ok({"filter-map", "show", "aa"})["subject"], "CN=aa");
    // The parameter is shown in host order through the daemon and on the file.
    EXPECT_EQ(s.ok({"issuer-map", "show", "b"})["param"], 258);
    EXPECT_EQ(s.ok({"--db", "conf.db", "issuer-map", "show", "b"})["param"], 258);

    s.ok({"filter-map", "delete", "aa"});
    EXPECT_EQ(s.vzcfg({"filter-map", "show", "aa"}).err,
              "vzcfg: filter-map show aa: CERT_EN_PSS_ERR_NOT_FOUND (0x40480003)\n");
    s.ok({"issuer-map", "delete", "aa"});
    EXPECT_EQ(labels(s.ok({"issuer-map", "list"}), "issuer"), (std::vector<std::string>{"a", "b"}));
  });
}

TEST(VzcfgE2e, RemoteSession) {
  with_daemon([](Session &s) {
    s.ok({"remote", "set", "300", "--crl-timer", "-3", "--info-hex", "ff"});
    s.ok({"remote", "set", "0", "--crl-timer", "24"});
    for (const char *via : {"daemon", "file"}) {
      SCOPED_TRACE(via);
      std::vector<std::string> args{"remote", "list"};
      if (std::string(via) == "file") args.insert(args.begin(), {"--db", "conf.db"});
      Json list = s.ok(args);
      ASSERT_EQ(list.size(), 2u);
      EXPECT_EQ(list[0]["id"], 0);
      EXPECT_EQ(list[0]["crl_timer"], 24);
      EXPECT_EQ(list[1]["id"], 300);
      EXPECT_EQ(list[1]["crl_timer"], -3);
      EXPECT_EQ(list[1]["info_hex"], "ff");
    }
    s.ok({"remote", "delete", "0"});
    EXPECT_EQ(s.ok({"remote", "list"}).size(), 1u);
  });
}

TEST(VzcfgE2e, OpParamsDebugAndStoreTypeSessions) {
  with_daemon([](Session &s) {
    s.ok({"op-params", "set", "tp1", "--param1", "9", "--data2-hex", "01"});
    s.ok({"op-params", "set", "tp1", "--param2", "10"});
    Json op = s.ok({"op-params", "show", "tp1"});
    EXPECT_EQ(op["param1"], 9);
    EXPECT_EQ(op["param2"], 10);
    EXPECT_EQ(op["data2_hex"], "01");
    s.ok({"op-params", "delete", "tp1"});
    EXPECT_EQ(s.vzcfg({"op-params", "show", "tp1"}).exit_code, 1);

    EXPECT_EQ(s.ok({"debug", "show"})["value"], 0);
    s.ok({"debug", "set", "0", "1"});
    Json item = s.ok({"debug", "show", "0"});
    EXPECT_EQ(item["value"], 1);
    EXPECT_EQ(item["name"], "Cert-enroll Daemon debug");
    EXPECT_EQ(s.ok({"--db", "conf.db", "--debug-db", "debug.db", "debug", "show"})["value"], 1);
    EXPECT_NE(s.vzcfg({"--db", "conf.db", "debug", "show"}).err.find("--debug-db"),
              std::string::npos);

    EXPECT_EQ(s.vzcfg({"store-type", "show"}).err,
              "vzcfg: store-type show: CERT_EN_PSS_ERR_NOT_FOUND (0x40480003)\n");
    s.ok({"store-type", "set", "5"});
    EXPECT_EQ(s.ok({"store-type", "show"})["store_type"], 5);
    EXPECT_EQ(s.ok({"--db", "conf.db", "store-type", "show"})["store_type"], 5);
  });
}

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

TEST(VzcfgE2e, RefusesBadArgumentsBeforeSendingAnything) {
  with_daemon([](Session &s) {
    const std::string label65(65, 'x'), name64(64, 'n');
    struct Case {
      std::vector<std::string> args;
      int exit_code;
      std::string err;
    };
    const Case cases[] = {
        {{"trustpoint", "set", label65},
         2,
         "vzcfg: label is 65 characters long; at most 64 are allowed\n"},
        {{"keypair", "show", label65},
         2,
         "vzcfg: label is 65 characters long; at most 64 are allowed\n"},
        {{"filter-map", "set", name64},
         2,
         "vzcfg: map name is 64 characters long; at most 63 are allowed\n"},
        {{"issuer-map", "set", "i", "--map1", name64},
         2,
         "vzcfg: --map1 is 64 characters long; at most 63 are allowed\n"},
        {{"certificates", "list"}, 2, "vzcfg: unknown table 'certificates'; tables: "},
        {{"trustpoint", "rename", "a"},
         2,
         "vzcfg: trustpoint: unknown action 'rename'; actions: list, show, set, delete\n"},
        {{"op-params", "list"}, 2, "vzcfg: op-params: unknown action 'list'"},
        {{"trustpoint", "set", "a", "--index", "27"},
         2,
         "vzcfg: --index: 27 is out of range (0-26)\n"},
        {{"keypair", "set", "a", "--index", "17"},
         2,
         "vzcfg: --index: 17 is out of range (0-16)\n"},
        {{"remote", "set", "4294967296"},
         2,
         "vzcfg: remote id: 4294967296 is out of range (0-4294967295)\n"},
        {{"remote", "set", "1", "--crl-timer", "2147483648"}, 2, "vzcfg: --crl-timer: 2147483648"},
        {{"trustpoint", "set", "a", "--param1", "12x"},
         2,
         "vzcfg: --param1: '12x' is not a number\n"},
        {{"keypair", "set", "a", "--key-opts", "010203"},
         2,
         "vzcfg: --key-opts: 3 bytes; the field holds 2\n"},
        {{"counts"}, 2, "vzcfg: counts: the daemon offers no request for the global counts"},
    };
    for (const Case &c : cases) {
      std::string line;
      for (const auto &a : c.args) line += a.substr(0, 20) + " ";
      SCOPED_TRACE(line);
      Result r = s.vzcfg(c.args);
      EXPECT_EQ(r.exit_code, c.exit_code);
      EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
      EXPECT_EQ(r.out, "");
    }
    // Nothing of the refused sets was written.
    EXPECT_EQ(s.ok({"trustpoint", "list"}).size(), 0u);
    EXPECT_EQ(s.ok({"filter-map", "list"}).size(), 0u);
    EXPECT_EQ(s.ok({"remote", "list"}).size(), 0u);
  });
}

// A label with a "/" is refused by set, by paths and by import, saying
// why; one that is already stored (here through the library's own SET,
// which takes it) is shown and deleted, and a file it would name outside
// the store does not hold it.
TEST(VzcfgE2e, LabelsWithASlash) {
  with_daemon([](Session &s) {
    for (const char *table : {"trustpoint", "keypair"}) {
      Result r = s.vzcfg({table, "set", "../../../etc/ssl/certs/ca-certificates"});
      EXPECT_EQ(r.exit_code, 2) << table;
      EXPECT_NE(r.err.find("contains '/': labels name files in the certificate store"),
                std::string::npos)
          << r.err;
    }
    Result paths = s.vzcfg({"paths", "trustpoint", "a/b"});
    EXPECT_EQ(paths.exit_code, 2);
    EXPECT_NE(paths.err.find("paths: label 'a/b' contains '/'"), std::string::npos) << paths.err;

    const Json before = Json::parse(s.vzcfg({"export"}).out);
    for (const char *section : {"trustpoints", "keypairs"}) {
      Json doc = before;
      doc[section].push_back({{"label", "ok"}});
      doc[section].push_back({{"label", "../../x"}});
      vz::test::write_file(s.dir() + "/slash.json", doc.dump());
      Result r = s.vzcfg({"import", s.dir() + "/slash.json"});
      EXPECT_EQ(r.exit_code, 2) << section;
      EXPECT_NE(r.err.find(std::string("import: refused, nothing written: ") + section +
                           "[1].label '../../x' contains '/'"),
                std::string::npos)
          << r.err;
    }
    EXPECT_EQ(s.ok({"trustpoint", "list"}).size(), 0u);
    EXPECT_EQ(s.ok({"keypair", "list"}).size(), 0u);

    const std::string db = s.dir() + "/slash.db";
    cert_en_trustpoint_conf_t tp{};
    std::snprintf(tp.label, sizeof tp.label, "../../x");
    ASSERT_EQ(0, cert_en_trustpoint_config(db.c_str(), CERT_EN_SET_REQ, &tp));
    cert_en_rsa_keygen_conf_t kp{};
    std::snprintf(kp.label, sizeof kp.label, "k/1");
    ASSERT_EQ(0, cert_en_rsa_keygen_config(db.c_str(), CERT_EN_SET_REQ, &kp));
    vz::test::write_file("/oxal/x.crt", "a certificate outside the store");
    EXPECT_EQ(s.ok({"--db", db, "trustpoint", "show", "../../x"})["index"], 1);
    s.ok({"--db", db, "trustpoint", "delete", "../../x"});
    EXPECT_EQ(s.ok({"--db", db, "keypair", "show", "k/1"})["label"], "k/1");
    s.ok({"--db", db, "keypair", "delete", "k/1"});
    EXPECT_TRUE(vz::test::file_exists("/oxal/x.crt"));
  });
}

// Writes to path until the file system holding it is full.
void fill_file_system(const std::string &path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  const std::string chunk(4096, 'f');
  while (write(fd, chunk.data(), chunk.size()) > 0) {
  }
  close(fd);
}

// Storage statuses are shown by name and value, with a plain sentence for
// the common ones: a damaged file, a full disk, a missing directory.
TEST(VzcfgE2e, StorageStatusesAreNamedAndExplained) {
  with_daemon([](Session &s) {
    vz::test::write_file(s.dir() + "/damaged.db", std::string(8192, 'x'));
    ASSERT_EQ(0, mount("vz-full", "/mnt/pss", "tmpfs", 0, "size=128k"));
    s.vzcfg({"--db", "/mnt/pss/full.db", "trustpoint", "set", "tp1"});
    fill_file_system("/mnt/pss/filler");
    const struct {
      const char *file;
      int exit_code;  // 2: a damaged file, as check says
      std::string err;
    } cases[] = {
        {"damaged.db", 2,
         "database damaged: the storage service reports PSS2_ERR_CORRUPT (0x40480004): the "
         "database file is damaged or is not a database\n"},
        {"/mnt/pss/full.db", 1,
         "PSS2_ERR_IO (0x40480002): the storage could not read or write the database; the disk "
         "may be full\n"},
        {"/nonexistent/conf.db", 1,
         "PSS2_ERR_ACCESS (0x40480008): permission denied, or the database's directory does "
         "not exist\n"},
    };
    for (const auto &c : cases) {
      // The full disk shows once the pages the database had freed are used up.
      Result r;
      for (int i = 2; i < 40 && r.exit_code <= 0; ++i) {
        r = s.vzcfg({"--db", c.file, "trustpoint", "set", "tp" + std::to_string(i)});
      }
      EXPECT_EQ(r.exit_code, c.exit_code) << c.file;
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
  });
}

TEST(VzcfgE2e, NamesTheSocketWhenTheDaemonIsNotRunning) {
  with_daemon([](Session &s) {
    s.stop();
    Result r = s.vzcfg({"trustpoint", "list"});
    EXPECT_EQ(r.exit_code, 3);
    Result other = s.vzcfg({"--socket", s.dir() + "/other.sock", "keypair", "list"});
    EXPECT_EQ(other.err, "vzcfg: cannot reach the daemon at " + s.dir() +
                             "/other.sock: No such file or directory (is vzd running?)\n");
    EXPECT_NE(r.err.find("vzcfg: cannot reach the daemon at " + s.dir() + "/vzd.sock"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("is vzd running?"), std::string::npos);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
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
