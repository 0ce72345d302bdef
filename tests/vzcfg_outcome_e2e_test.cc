// End to end: what the operator tool says when the thing it talks to fails
// under it. A damaged database file given with --db is reported by every
// command that reads it, in the words of `vzcfg check` and with its exit
// status 2, and never kills the tool; a write the daemon took and never
// answered is reported as of unknown outcome (exit status 4), which
// `show` then tells, while a daemon never reached stays exit status 3.
//
// Everything runs inside run_in_store_namespace, so the tables' work in
// the certificate stores never reaches the machine's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/programs.h"
#include "support/test_env.h"

namespace {

using vz::test::ProgramResult;
using vz::test::read_file;
using vz::test::run_program;
using vz::test::write_file;

constexpr size_t kPage = 4096;

// The command lines that read the database file, each run with --db.
const std::vector<std::vector<std::string>> kReadingCommands = {
    {"trustpoint", "list"},
    {"trustpoint", "show", "tp3"},
    {"keypair", "list"},
    {"keypair", "show", "kp2"},
    {"filter-map", "list"},
    {"filter-map", "show", "map1"},
    {"issuer-map", "list"},
    {"issuer-map", "show", "CN=ca1"},
    {"remote", "list"},
    {"remote", "show", "7"},
    {"op-params", "show", "tp1"},
    {"store-type", "show"},
    {"debug", "show", "1"},
    {"walk", "trustpoints"},
    {"walk", "keypairs"},
    {"walk", "filter-maps"},
    {"walk", "issuer-maps"},
    {"counts"},
    {"export"},
    {"history", "trustpoint", "list"},
    // Writing commands read the old state first.
    {"trustpoint", "set", "tp3", "--param1", "9"},
    {"keypair", "delete", "kp1"},
    {"import", "doc.json"},
    {"check"},
};

std::string joined(const std::vector<std::string> &words) {
  std::string text;
  for (const auto &w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

// The last line of text, without its newline.
std::string last_line(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  const size_t nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

// A store with an entry in every table, written by the tool itself.
void populate(const std::string &dir) {
  const std::vector<std::vector<std::string>> sets = {
      {"store-type", "set", "1"},
      {"debug", "set", "1", "5"},
      {"filter-map", "set", "map1", "--subject", "CN=s"},
      {"issuer-map", "set", "CN=ca1", "--map1", "map1"},
      {"remote", "set", "7"},
  };
  for (const auto &args : sets) {
    std::vector<std::string> line{"--db", "conf.db"};
    line.insert(line.end(), args.begin(), args.end());
    ASSERT_EQ(0, run_program(dir, "vzcfg", line).exit_code) << joined(args);
  }
  for (int i = 1; i <= 12; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_EQ(0, run_program(dir, "vzcfg",
                             {"--db", "conf.db", "trustpoint", "set", "tp" + n, "--param1", n})
                     .exit_code);
    ASSERT_EQ(0, run_program(dir, "vzcfg",
                             {"--db", "conf.db", "op-params", "set", "tp" + n, "--data1-hex",
                              std::string(600, 'a')})
                     .exit_code);
    if (i <= 6) {
      ASSERT_EQ(
          0, run_program(dir, "vzcfg", {"--db", "conf.db", "keypair", "set", "kp" + n}).exit_code);
    }
  }
  ASSERT_EQ(0, run_program(dir, "vzcfg", {"--db", "conf.db", "export", "doc.json"}).exit_code);
}

// Each damaged copy of the populated store, run through every reading
// command: none dies of it, each says "database damaged" as check does,
// and each ends with exit status 2. A file cut short crashes the storage
// engine in every reader (a bus error on the missing pages): there the
// words are exactly check's for a crashed reader. Zeroed pages are found
// by the storage service, whose status is named after check's words.
TEST(VzcfgOutcomeE2e, EveryReadingCommandReportsADamagedFileAsCheckDoes) {
  vz::test::run_in_store_namespace([] {
    const std::string dir = vz::test::make_temp_dir("vzcfg-damage");
    populate(dir);
    if (::testing::Test::HasFatalFailure()) return vz::test::remove_tree(dir);
    const std::string good = read_file(dir + "/conf.db");
    ASSERT_GT(good.size(), 8 * kPage);
    std::string zeroed = good;  // every page after the two meta pages, as a bad disk leaves it
    std::fill(zeroed.begin() + 2 * kPage, zeroed.end(), '\0');
    const std::string file = dir + "/damaged.db";
    const struct {
      const char *what;
      std::string bytes;
      std::string words;  // what every command says, on either stream
    } fixtures[] = {
        {"cut short", good.substr(0, 4 * kPage),
         "database damaged: reading damaged.db crashed the reader"},
        {"zeroed pages", zeroed, "database damaged: the storage service reports PSS2_ERR_CORRUPT"},
    };
    for (const auto &f : fixtures) {
      for (const auto &command : kReadingCommands) {
        SCOPED_TRACE(std::string(f.what) + ": " + joined(command));
        write_file(file, f.bytes);
        unlink((file + "-lock").c_str());
        std::vector<std::string> line{"--db", "damaged.db"};
        line.insert(line.end(), command.begin(), command.end());
        const ProgramResult r = run_program(dir, "vzcfg", line);
        EXPECT_EQ(0, r.signal);
        EXPECT_EQ(2, r.exit_code) << r.out << r.err;
        // check prints its findings; every other command ends with one
        // error line (after what the crashing engine itself printed).
        const std::string &said = command[0] == "check" ? r.out : last_line(r.err);
        EXPECT_NE(said.find(f.words), std::string::npos) << said;
        if (command[0] != "check") {
          EXPECT_EQ(0u, said.rfind("vzcfg: ", 0)) << r.err;
        }
      }
    }
    // The tool itself is unharmed: the good file reads as before.
    write_file(file, good);
    unlink((file + "-lock").c_str());
    const ProgramResult r = run_program(dir, "vzcfg", {"--db", "damaged.db", "export"});
    EXPECT_EQ(0, r.exit_code) << r.err;
    EXPECT_EQ(r.out, read_file(dir + "/doc.json"));
    vz::test::remove_tree(dir);
  });
}

// With --json an error is one JSON object on standard error: the message,
// and the status's name and value when a status caused it.
TEST(VzcfgOutcomeE2e, JsonErrorsAreOneObject) {
  vz::test::run_in_store_namespace([] {
    const std::string dir = vz::test::make_temp_dir("vzcfg-json-error");
    ASSERT_EQ(0,
              run_program(dir, "vzcfg", {"--db", "conf.db", "trustpoint", "set", "a"}).exit_code);
    const ProgramResult missing =
        run_program(dir, "vzcfg", {"--json", "--db", "conf.db", "trustpoint", "show", "b"});
    EXPECT_EQ(1, missing.exit_code);
    EXPECT_EQ(missing.out, "");
    const auto doc = nlohmann::json::parse(missing.err, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << missing.err;
    EXPECT_EQ(doc["error"], "trustpoint show b: CERT_EN_TRUSTPOINT_NOT_FOUND (0x40db0002)");
    EXPECT_EQ(doc["status"], "CERT_EN_TRUSTPOINT_NOT_FOUND");
    EXPECT_EQ(doc["value"], 0x40db0002);
    EXPECT_EQ(1, std::count(missing.err.begin(), missing.err.end(), '\n'));

    const ProgramResult usage =
        run_program(dir, "vzcfg", {"trustpoint", "set", "x", "--json", "--index", "99"});
    EXPECT_EQ(2, usage.exit_code);
    EXPECT_EQ(nlohmann::json::parse(usage.err, nullptr, false),
              (nlohmann::json{{"error", "--index: 99 is out of range (0-26)"}}))
        << usage.err;
    vz::test::remove_tree(dir);
  });
}

// The daemon ends right after its first committed write, inside a
// trustpoint set: the request went out and no answer came, so the tool
// says the outcome is unknown and how to see it (exit status 4). After a
// restart, show tells: the record was written. A daemon that is not there
// at all stays exit status 3, and so does a read it never answered.
TEST(VzcfgOutcomeE2e, AWriteTheDaemonNeverAnsweredHasAnUnknownOutcome) {
  vz::test::run_in_store_namespace([] {
    const std::string dir = vz::test::make_temp_dir("vzcfg-unanswered");
    {
      // The store exists, so the set's own record is the first write.
      vz::test::DaemonProcess vzd(dir);
      ASSERT_TRUE(vzd.start()) << vzd.err();
      ASSERT_EQ(0, run_program(dir, "vzcfg", {"trustpoint", "set", "tp0"}).exit_code);
      vzd.stop();
    }
    {
      vz::test::DaemonProcess vzd(dir);
      ASSERT_TRUE(vzd.start({}, {{"VZ_PLATFORM_CRASH_AFTER_WRITE", "1"}})) << vzd.err();
      const ProgramResult r = run_program(dir, "vzcfg", {"trustpoint", "set", "tp 1"});
      EXPECT_EQ(4, r.exit_code) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find("the request went out to the daemon at " + dir +
                           "/vzd.sock but no answer came back"),
                std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find("whether trustpoint set was carried out is unknown; see with `vzcfg "
                           "trustpoint show 'tp 1'`"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
      vzd.stop();
    }
    const ProgramResult gone = run_program(dir, "vzcfg", {"trustpoint", "set", "tp2"});
    EXPECT_EQ(3, gone.exit_code);
    EXPECT_NE(gone.err.find("(is vzd running?)"), std::string::npos) << gone.err;
    vz::test::DaemonProcess vzd(dir);
    ASSERT_TRUE(vzd.start()) << vzd.err();
    const ProgramResult shown = run_program(dir, "vzcfg", {"--json", "trustpoint", "show", "tp 1"});
    EXPECT_EQ(0, shown.exit_code) << shown.err;
    EXPECT_EQ(nlohmann::json::parse(shown.out, nullptr, false)["label"], "tp 1");
    vzd.stop();
    vz::test::remove_tree(dir);
  });
}

}  // namespace
