// End to end: the operator tool (vzcfg) against the real daemon (vzd) on a
// temporary data directory: one scripted session per table, concurrent
// partial sets, and the tool's refusals and messages. The export and import
// round trip is vzcfg_transfer_e2e_test.cc.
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

// Each table's state is checked both through the daemon and, with --db, straight from conf.db, so
// a write the daemon only kept in memory would fail here.
TEST(VzcfgE2e, TrustpointSession) {
  with_daemon([](Session &s) {
    s.ok({"trustpoint", "set", "tp1", "--param1", "7", "--data-hex", "0a0b"});
    // The largest unsigned 32-bit value: read as signed anywhere on its way in or out, it would
    // come back as -1.
    s.ok({"trustpoint", "set", "aa", "--index", "5", "--param6", "4294967295"});
    s.ok({"trustpoint", "set", "b"});
    // A set changes only the fields it is given.
    s.ok({"trustpoint", "set", "tp1", "--param2=8"});

    // tp1 was written twice: param1 and the data come from the first set, param2 from the second.
    // The params array holds five values; param6 is a field of its own.
    Json tp1 = s.ok({"trustpoint", "show", "tp1"});
    EXPECT_EQ(tp1["index"], 1);
    EXPECT_EQ(tp1["params"], Json({7, 8, 0, 0, 0}));
    EXPECT_EQ(tp1["data_hex"], "0a0b");
    EXPECT_NE(tp1["set_time"], "-");
    // Looking up by index instead of label finds aa, the entry that asked for index 5.
    EXPECT_EQ(s.ok({"trustpoint", "show", "--index", "5"})["param6"], 4294967295u);

    // The expected order is neither that of creation (tp1, aa, b) nor that of the labels. It fits
    // the indexes: tp1 has 1, aa asked for 5, and b, given none, comes between them.
    EXPECT_EQ(labels(s.ok({"trustpoint", "list"}), "label"),
              (std::vector<std::string>{"tp1", "b", "aa"}));
    // The walk puts shorter labels first: b has one character, aa two, tp1 three.
    EXPECT_EQ(labels(s.ok({"walk", "trustpoints"}), "label"),
              (std::vector<std::string>{"b", "aa", "tp1"}));
    // On the file the walk reads its labels from the database it was given.
    EXPECT_EQ(labels(s.ok({"--db", "conf.db", "walk", "trustpoints"}), "label"),
              (std::vector<std::string>{"b", "aa", "tp1"}));
    // Counts need --db: asked of the daemon, the same command is refused with exit status 2.
    Json counts = s.ok({"--db", "conf.db", "counts"});
    EXPECT_EQ(counts["trustpoints"], 3);

    s.ok({"trustpoint", "delete", "b"});
    // A command expected to fail goes through vzcfg, which hands back the Result with its exit
    // code and error text to compare.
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
    // The list gives kb before ka, the order they were set in; the walk further down gives the
    // reverse.
    Json list = s.ok({"keypair", "list"});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["label"], "kb");
    EXPECT_EQ(list[0]["key_param"], 2048);
    EXPECT_EQ(list[0]["key_opts_hex"], "0102");
    // Both labels are two characters long, so length does not separate them and their bytes
    // decide: ka before kb.
    EXPECT_EQ(labels(s.ok({"walk", "keypairs"}), "label"), (std::vector<std::string>{"ka", "kb"}));
    // With --vdc 3 the store path gains the prefix /vdc_3; the trustpoint path in the session
    // above, asked for without the option, has none.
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
    // Both entries exist before the race starts, so every concurrent set is an update of a stored
    // entry and none of them has to create it.
    s.ok({"trustpoint", "set", "tp", "--index", "4"});
    s.ok({"op-params", "set", "tp"});
    // The values differ from round to round, so a field that lost its update shows the previous
    // round's number instead of passing by chance.
    for (uint32_t round = 1; round <= 5; ++round) {
      SCOPED_TRACE(round);
      std::vector<std::vector<std::string>> runs;
      for (int p = 1; p <= 5; ++p) {
        // Round and field are both readable in the value: round 3 writes 32 to param2, so a
        // mismatch tells which set was lost or landed in the wrong field.
        runs.push_back({"trustpoint", "set", "tp", "--param" + std::to_string(p),
                        std::to_string(round * 10 + p)});
      }
      runs.push_back({"trustpoint", "set", "tp", "--param6", std::to_string(round)});
      // The leading zero makes one whole byte, "03" in round 3. It relies on the round staying
      // below 10; "010" would be an odd number of hex digits.
      runs.push_back({"trustpoint", "set", "tp", "--data-hex", "0" + std::to_string(round)});
      runs.push_back({"op-params", "set", "tp", "--param1", std::to_string(round)});
      runs.push_back({"op-params", "set", "tp", "--param2", std::to_string(round)});
      // Nine runs are in flight together, seven on the trustpoint and two on its op-params. All
      // must have ended before the entries are read back.
      for (const Result &r : s.vzcfg_all(runs)) EXPECT_EQ(r.exit_code, 0) << r.err;

      Json tp = s.ok({"trustpoint", "show", "tp"});
      // None of the concurrent sets names an index, so the entry has to keep the one it was
      // created with.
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
    // Set in the order b, aa, a, which is neither of the two orders expected below, so output in
    // order of insertion cannot pass.
    for (const char *name : {"b", "aa", "a"}) {
      s.ok({"filter-map", "set", name, "--subject", std::string("CN=") + name});
      // 258 is 0x0102, whose bytes differ, so a missed byte swap changes the number. The map m1 is
      // never created here: an issuer map may name a filter map that does not exist.
      s.ok({"issuer-map", "set", name, "--map1", "m1", "--param", "258"});
    }
    // With names padded by zero bytes, "a" sorts before "aa" and both before "b". By length first,
    // the one-character names a and b come before aa.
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
    // A missing map is reported with the storage service's own status, unlike a missing
    // trustpoint, which has a CERT_EN_TRUSTPOINT status.
    EXPECT_EQ(s.vzcfg({"filter-map", "show", "aa"}).err,
              "vzcfg: filter-map show aa: CERT_EN_PSS_ERR_NOT_FOUND (0x40480003)\n");
    s.ok({"issuer-map", "delete", "aa"});
    EXPECT_EQ(labels(s.ok({"issuer-map", "list"}), "issuer"), (std::vector<std::string>{"a", "b"}));
  });
}

TEST(VzcfgE2e, RemoteSession) {
  with_daemon([](Session &s) {
    // The timer is signed and must keep its sign; "-3" also has to be taken as the option's value,
    // not as another option. Setting 300 before 0 lets the list below prove that it sorts by id.
    s.ok({"remote", "set", "300", "--crl-timer", "-3", "--info-hex", "ff"});
    s.ok({"remote", "set", "0", "--crl-timer", "24"});
    for (const char *via : {"daemon", "file"}) {
      SCOPED_TRACE(via);
      std::vector<std::string> args{"remote", "list"};
      // The database option goes in front of the command words; everything after it is the same
      // for both routes.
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
    // The second set names only param2; param1 and the data2 bytes of the first must still be
    // there afterwards.
    s.ok({"op-params", "set", "tp1", "--param2", "10"});
    Json op = s.ok({"op-params", "show", "tp1"});
    EXPECT_EQ(op["param1"], 9);
    EXPECT_EQ(op["param2"], 10);
    EXPECT_EQ(op["data2_hex"], "01");
    s.ok({"op-params", "delete", "tp1"});
    EXPECT_EQ(s.vzcfg({"op-params", "show", "tp1"}).exit_code, 1);

    // Debug needs no earlier set: an item never written shows 0. Without a number, show reports
    // item 0, as the file read below confirms once that item is 1.
    EXPECT_EQ(s.ok({"debug", "show"})["value"], 0);
    s.ok({"debug", "set", "0", "1"});
    Json item = s.ok({"debug", "show", "0"});
    EXPECT_EQ(item["value"], 1);
    EXPECT_EQ(item["name"], "Cert-enroll Daemon debug");
    // Debug values live in a database of their own, so reading them from files takes --debug-db as
    // well; with --db alone the tool names the option it lacks.
    EXPECT_EQ(s.ok({"--db", "conf.db", "--debug-db", "debug.db", "debug", "show"})["value"], 1);
    EXPECT_NE(s.vzcfg({"--db", "conf.db", "debug", "show"}).err.find("--debug-db"),
              std::string::npos);

    // The store type has no default to fall back on: until the first set, show fails with a
    // not-found status.
    EXPECT_EQ(s.vzcfg({"store-type", "show"}).err,
              "vzcfg: store-type show: CERT_EN_PSS_ERR_NOT_FOUND (0x40480003)\n");
    s.ok({"store-type", "set", "5"});
    EXPECT_EQ(s.ok({"store-type", "show"})["store_type"], 5);
    EXPECT_EQ(s.ok({"--db", "conf.db", "store-type", "show"})["store_type"], 5);
  });
}

TEST(VzcfgE2e, RefusesBadArgumentsBeforeSendingAnything) {
  with_daemon([](Session &s) {
    // Each is one character over its limit: labels may have 64, map names 63.
    const std::string label65(65, 'x'), name64(64, 'n');
    struct Case {
      std::vector<std::string> args;
      int exit_code;
      std::string err;
    };
    // Numbers sit just past their ranges where there is one: index 27 after 26, 4294967296 after
    // the largest unsigned 32-bit value, 2147483648 after the largest signed one. The key options
    // get three bytes for a field of two.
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
      // Words are cut to 20 characters so that the overlong labels do not flood the failure trace.
      for (const auto &a : c.args) line += a.substr(0, 20) + " ";
      SCOPED_TRACE(line);
      Result r = s.vzcfg(c.args);
      EXPECT_EQ(r.exit_code, c.exit_code);
      // Only as much of the message as the case spells out is compared. A text without a final
      // newline therefore leaves the rest open, such as the list of table names.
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
      // This label has 38 characters, well under the limit of 64, so only the slash can be the
      // reason for refusing it.
      Result r = s.vzcfg({table, "set", "../../../etc/ssl/certs/ca-certificates"});
      EXPECT_EQ(r.exit_code, 2) << table;
      EXPECT_NE(r.err.find("contains '/': labels name files in the certificate store"),
                std::string::npos)
          << r.err;
    }
    Result paths = s.vzcfg({"paths", "trustpoint", "a/b"});
    EXPECT_EQ(paths.exit_code, 2);
    EXPECT_NE(paths.err.find("paths: label 'a/b' contains '/'"), std::string::npos) << paths.err;

    // Nothing has been stored yet, so this export is a valid document with empty sections. Each
    // pass changes a fresh copy, which leaves one faulty section at a time.
    const Json before = Json::parse(s.vzcfg({"export"}).out);
    for (const char *section : {"trustpoints", "keypairs"}) {
      Json doc = before;
      // A good entry comes first, so the message has to point at [1], and the empty lists checked
      // afterwards prove that "ok" was not written ahead of the refusal.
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

    // A separate database file, written by the library directly, gets around the tool's own label
    // check without involving the daemon.
    const std::string db = s.dir() + "/slash.db";
    cert_en_trustpoint_conf_t tp{};
    std::snprintf(tp.label, sizeof tp.label, "../../x");
    ASSERT_EQ(0, cert_en_trustpoint_config(db.c_str(), CERT_EN_SET_REQ, &tp));
    cert_en_rsa_keygen_conf_t kp{};
    std::snprintf(kp.label, sizeof kp.label, "k/1");
    ASSERT_EQ(0, cert_en_rsa_keygen_config(db.c_str(), CERT_EN_SET_REQ, &kp));
    // From /oxal/etc/certstore, the label ../../x climbs two directories and names /oxal/x.crt,
    // the very file a delete that followed the label would remove.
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
  // A fatal assertion returns only from this helper, which must be void for that; the calling test
  // carries on.
  ASSERT_GE(fd, 0);
  const std::string chunk(4096, 'f');
  // A short write still counts as progress; the loop ends when a write returns an error or zero.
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
         "PSS2_ERR_IO (0x40480002): the storage could not read or write the database (on "
         "files: a full or failing disk; on the cluster: the daemon's log says why)\n"},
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
    // Status 3 is kept for an unreachable daemon, apart from 1 for a reported status and 2 for
    // refused arguments.
    EXPECT_EQ(r.exit_code, 3);
    // No socket was ever made at this path, so the system's reason is known and the whole message
    // can be compared; for the stopped daemon's own socket only the parts around the reason are
    // checked.
    Result other = s.vzcfg({"--socket", s.dir() + "/other.sock", "keypair", "list"});
    EXPECT_EQ(other.err, "vzcfg: cannot reach the daemon at " + s.dir() +
                             "/other.sock: No such file or directory (is vzd running?)\n");
    EXPECT_NE(r.err.find("vzcfg: cannot reach the daemon at " + s.dir() + "/vzd.sock"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("is vzd running?"), std::string::npos);
    // Exactly one newline means the whole explanation stays on a single line.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  });
}

}  // namespace
