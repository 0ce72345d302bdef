// The operator's tool on the cluster, end to end: check and export through
// the active daemon, the same paths shown on the standby, a writing --db
// command refused while a daemon writes and taking the election once none
// does (import, then the same export), repair's local backup of a
// damaged database as its entries, which --restore puts back, and damage
// that list, export and walk pass over and check names.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/raw_store.h"
#include "support/supervisors.h"
#include "support/test_env.h"

namespace vz::test {
namespace {

// The repair backups of conf.db in dir.
std::vector<std::string> backups(const std::string &dir) {
  std::vector<std::string> out;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.rfind("conf.db.bak-", 0) == 0) out.push_back(dir + "/" + name);
  }
  closedir(d);
  return out;
}

class ClusterToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(s_.start_writer(&error)) << error;
    for (const std::vector<std::string> &w : std::vector<std::vector<std::string>>{
             {"trustpoint", "set", "corp-ca", "--param1", "7"},
             {"trustpoint", "set", "lab", "--index", "4"},
             {"filter-map", "set", "staff", "--subject", "CN=staff"},
             {"store-type", "set", "2"},
             {"debug", "set", "0", "1"}}) {
      const ProgramResult r = s_.vzcfg(0, w);
      ASSERT_EQ(r.exit_code, 0) << w[0] << ": " << r.err;
    }
  }

  Supervisors s_;
};

TEST_F(ClusterToolsTest, ExportImportAndCheckGoThroughTheClusterAndTheElection) {
  ASSERT_TRUE(s_.start_vzd(1)) << s_.vzd(1).err();
  const ProgramResult check = s_.vzcfg(0, {"check"});
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  const ProgramResult paths_a = s_.vzcfg(0, {"paths", "trustpoint", "corp-ca"});
  const ProgramResult paths_b = s_.vzcfg(1, {"paths", "trustpoint", "corp-ca"});
  EXPECT_EQ(paths_a.exit_code, 0) << paths_a.err;
  EXPECT_EQ(paths_a.out, paths_b.out) << "the standby shows the paths the writer does";

  const std::string doc = s_.dir(0) + "/config.json";
  ASSERT_EQ(s_.vzcfg(0, {"export", doc}).exit_code, 0);
  const ProgramResult refused = s_.vzcfg_db(0, {"import", doc});
  EXPECT_EQ(refused.exit_code, 1) << refused.err;
  EXPECT_NE(refused.err.find("is held by vzd pid"), std::string::npos) << refused.err;

  s_.vzd(0).stop();  // resigns
  s_.vzd(1).stop();
  const ProgramResult imported = s_.vzcfg_db(0, {"import", doc});
  EXPECT_EQ(imported.exit_code, 0) << imported.err;
  const std::string again = s_.dir(0) + "/again.json";
  ASSERT_EQ(s_.vzcfg_db(0, {"export", again}).exit_code, 0);
  EXPECT_EQ(read_file(again), read_file(doc));
  const ProgramResult db_check = s_.vzcfg_db(0, {"check"});
  EXPECT_EQ(db_check.exit_code, 0) << db_check.out << db_check.err;
}

TEST_F(ClusterToolsTest, RepairBacksUpTheEntriesLocallyAndRestoreTakesThemBack) {
  s_.vzd(0).stop();
  // A trustpoint's label map entry lost, as a database written before a
  // SET's writes were one commit could be left: made in a local database,
  // damaged there and restored onto the cluster.
  const std::string local = s_.dir(0) + "/local.db";
  const ProgramResult made =
      run_program(s_.dir(0), "vzcfg", {"--db", local, "trustpoint", "set", "half"},
                  {{"VZ_PLATFORM_STORE", "lmdb"}});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  ASSERT_EQ(raw_delete(local, label_key(3, 1, 0, "half")), 0u);
  const ProgramResult cut = s_.vzcfg_db(0, {"repair", "--restore", local});
  ASSERT_NE(cut.out.find("restored "), std::string::npos) << cut.out << cut.err;
  const ProgramResult damaged = s_.vzcfg_db(0, {"check"});
  ASSERT_EQ(damaged.exit_code, 1) << damaged.out << damaged.err;

  // The restore's election ends as it exits (or with its lease).
  ProgramResult repaired;
  const auto restored_at = Clock::now();
  do {
    repaired = s_.vzcfg_db(0, {"repair"});
  } while (repaired.err.find("is held by vzcfg") != std::string::npos &&
           ms_since(restored_at) < 6000);
  EXPECT_EQ(repaired.exit_code, 0) << repaired.out << repaired.err;
  const std::vector<std::string> files = backups(s_.dir(0));
  ASSERT_EQ(files.size(), 1u) << repaired.out;
  // The backup is a local LMDB database, as damaged as the store was.
  const ProgramResult backup =
      run_program(s_.dir(0), "vzcfg", {"--db", files[0], "check"}, {{"VZ_PLATFORM_STORE", "lmdb"}});
  EXPECT_EQ(backup.exit_code, 1) << backup.out << backup.err;
  EXPECT_EQ(s_.vzcfg_db(0, {"check"}).exit_code, 0);

  // The backup is the store as it was before the repair: damaged.
  const ProgramResult restored = s_.vzcfg_db(0, {"repair", "--restore", files[0]});
  EXPECT_EQ(restored.exit_code, 1) << restored.out << restored.err;
  EXPECT_NE(restored.out.find("restored "), std::string::npos) << restored.out;
  EXPECT_EQ(s_.vzcfg_db(0, {"check"}).out, damaged.out);

  // A daemon that wins mends it before its first write.
  const int terms = s_.active_count(0);
  ASSERT_TRUE(s_.start_vzd(0)) << s_.vzd(0).err();
  ASSERT_TRUE(s_.wait_active(0, 10000, terms + 1)) << s_.vzd(0).log();
  EXPECT_NE(s_.vzd(0).log().find("start-up repair"), std::string::npos) << s_.vzd(0).log();
  EXPECT_EQ(s_.vzcfg(0, {"check"}).exit_code, 0);
}

// A restore writes its backup in batches, each one commit within the
// cluster's limits of one transaction, under a mark of its own: cut short
// after its first batch, it leaves part of the backup and the mark, which
// the check reports until the same restore runs again to its end.
TEST_F(ClusterToolsTest, ARestoreCutShortIsReportedUntilItRunsAgainToItsEnd) {
  s_.vzd(0).stop();
  constexpr int kMaps = 300;  // more writes than one transaction takes
  std::string doc = "{\"format\": \"vererarevoziz-config\", \"version\": 1, \"filter_maps\": [";
  for (int i = 0; i < kMaps; ++i) {
    doc += std::string(i == 0 ? "" : ",") + "{\"name\": \"m" + std::to_string(i) +
           "\", \"subject\": \"CN=h" + std::to_string(i) + "\", \"email\": \"\", \"upn\": \"\"}";
  }
  doc += "]}";
  const std::string doc_file = s_.dir(0) + "/maps.json", local = s_.dir(0) + "/local.db";
  write_file(doc_file, doc);
  const EnvList lmdb = {{"VZ_PLATFORM_STORE", "lmdb"}};
  const ProgramResult made =
      run_program(s_.dir(0), "vzcfg", {"--db", local, "import", doc_file}, lmdb);
  ASSERT_EQ(made.exit_code, 0) << made.err;

  EnvList cut = s_.env(0);
  cut.push_back({"VZ_PLATFORM_CRASH_AFTER_WRITE", "2"});  // the mark, then one batch
  const ProgramResult killed =
      run_program(s_.dir(0), "vzcfg", {"--db", "conf.db", "repair", "--restore", local}, cut);
  ASSERT_EQ(killed.signal, SIGKILL) << killed.out << killed.err;
  const ProgramResult reported = s_.vzcfg_db(0, {"check"});
  EXPECT_EQ(reported.exit_code, 1) << reported.out << reported.err;
  EXPECT_NE(reported.out.find("did not finish"), std::string::npos) << reported.out;
  EXPECT_NE(reported.out.find(local), std::string::npos) << reported.out;

  ProgramResult again;
  const auto cut_at = Clock::now();
  do {  // the killed restore's election ends with its lease
    again = s_.vzcfg_db(0, {"repair", "--restore", local});
  } while (again.err.find("is held by vzcfg") != std::string::npos && ms_since(cut_at) < 10000);
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  const ProgramResult clean = s_.vzcfg_db(0, {"check"});
  EXPECT_EQ(clean.exit_code, 0) << clean.out << clean.err;
  const std::string exported = s_.dir(0) + "/after.json";
  ASSERT_EQ(s_.vzcfg_db(0, {"export", exported}).exit_code, 0);
  EXPECT_NE(read_file(exported).find("\"m" + std::to_string(kMaps - 1) + "\""), std::string::npos);
}

// A database whose key range is removed from outside the storage service
// is configuration lost, not a first start: it is never made again empty
// by a write, the check reports it, and only the operator's recreate makes
// it anew.
TEST_F(ClusterToolsTest, ADatabaseRemovedFromOutsideIsNotMadeAgainEmpty) {
  std::string out;
  ASSERT_TRUE(s_.cluster().etcdctl("del --prefix vz/db/7:conf.db/", &out)) << out;
  for (int i = 0; i < 2; ++i) {
    const ProgramResult set = s_.vzcfg(0, {"trustpoint", "set", "after-" + std::to_string(i)});
    EXPECT_NE(set.exit_code, 0) << "a write into a removed database: " << set.out;
  }
  const ProgramResult list = s_.vzcfg(0, {"trustpoint", "list"});
  EXPECT_NE(list.exit_code, 0) << "an empty list would hide the loss: " << list.out;
  EXPECT_NE(list.err.find("PSS2_ERR_REMOVED"), std::string::npos) << list.err;
  const ProgramResult check = s_.vzcfg(0, {"check"});
  EXPECT_NE(check.exit_code, 0) << check.out;
  EXPECT_NE(check.out.find("no longer exists"), std::string::npos) << check.out << check.err;

  s_.vzd(0).stop();
  const ProgramResult refused = s_.vzcfg_db(0, {"trustpoint", "set", "after"});
  EXPECT_NE(refused.exit_code, 0) << refused.out;
  const ProgramResult recreated = s_.vzcfg_db(0, {"repair", "--recreate"});
  EXPECT_EQ(recreated.exit_code, 0) << recreated.out << recreated.err;
  EXPECT_EQ(s_.vzcfg_db(0, {"trustpoint", "set", "after"}).exit_code, 0);
  EXPECT_EQ(s_.vzcfg_db(0, {"check"}).exit_code, 0);
}

// Without a quorum the daemon still serves reads, from what its member has
// applied, and says so: once in its log for the episode, and in a check's
// note; the episode's end is logged at the first read with a quorum.
TEST_F(ClusterToolsTest, ReadsWithoutAQuorumAreServedAndSaid) {
  s_.cluster().pause_member(1);
  s_.cluster().pause_member(2);
  const ProgramResult shown = s_.vzcfg(0, {"filter-map", "show", "staff"});
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  const ProgramResult check = s_.vzcfg(0, {"check"});
  EXPECT_NE(check.out.find("no quorum of the cluster answered"), std::string::npos)
      << check.out << check.err;
  s_.cluster().resume_member(1);
  s_.cluster().resume_member(2);
  ASSERT_TRUE(s_.cluster().wait_quorum(10000));
  EXPECT_EQ(s_.vzcfg(0, {"filter-map", "show", "staff"}).exit_code, 0);
  EXPECT_EQ(s_.vzcfg(0, {"filter-map", "show", "staff"}).exit_code, 0);
  const std::string log = s_.vzd(0).log();
  const size_t started = log.find("reads without a quorum");
  const size_t ended = log.find("reads have a quorum again");
  ASSERT_NE(started, std::string::npos) << log;
  ASSERT_NE(ended, std::string::npos) << log;
  // (A cluster settling after the resume may start another episode later.)
  EXPECT_GT(log.find("reads without a quorum", started + 1), ended) << "once per episode: " << log;
}

// Damage on the cluster: a trustpoint label without its terminator (made
// in a local database and restored onto the cluster) and keys under the
// database's prefix that are no entry, at the edges of the entry range.
// list, export and walk name the damaged entry and write the rest, through
// the daemon and on the cluster directly; check names every foreign key.
TEST_F(ClusterToolsTest, DamageIsNamedAndTheRestServedOnTheCluster) {
  s_.vzd(0).stop();
  const std::string local = s_.dir(0) + "/local.db";
  for (const char *label : {"good", "bad"}) {
    const ProgramResult made =
        run_program(s_.dir(0), "vzcfg", {"--db", local, "trustpoint", "set", label},
                    {{"VZ_PLATFORM_STORE", "lmdb"}});
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }
  Bytes bad = raw_fetch(local, label_key(3, 0, 2, ""));
  ASSERT_GT(bad.size(), 69u);
  std::memset(bad.data() + 4, 'x', 65);
  ASSERT_EQ(raw_store(local, label_key(3, 0, 2, ""), bad), 0u);
  const ProgramResult restored = s_.vzcfg_db(0, {"repair", "--restore", local});
  ASSERT_NE(restored.out.find("restored "), std::string::npos) << restored.out << restored.err;
  std::string out;
  for (const char *tag : {"e", "x"}) {
    ASSERT_TRUE(s_.cluster().etcdctl(std::string("put vz/db/7:conf.db/") + tag + " foreign", &out))
        << out;
  }

  auto expect_named = [](const ProgramResult &r, const char *what) {
    EXPECT_EQ(r.exit_code, 2) << what << ": " << r.err;
    EXPECT_NE(r.err.find("trustpoint at index 2: its label has no terminator"), std::string::npos)
        << what << ": " << r.err;
    EXPECT_NE(r.out.find("\"good\""), std::string::npos) << what << ": " << r.out;
  };
  const ProgramResult damaged = s_.vzcfg_db(0, {"check"});
  EXPECT_EQ(damaged.exit_code, 1) << damaged.out << damaged.err;
  EXPECT_NE(damaged.out.find("the prefix, then 'e'"), std::string::npos)
      << damaged.out << damaged.err;
  EXPECT_NE(damaged.out.find("the prefix, then 'x'"), std::string::npos) << damaged.out;
  ASSERT_TRUE(s_.start_vzd(0)) << s_.vzd(0).err();
  ASSERT_TRUE(s_.wait_active(0, 10000, s_.active_count(0) + 1)) << s_.vzd(0).log();
  for (const bool direct : {false, true}) {
    auto run = [&](const std::vector<std::string> &args) {
      return direct ? s_.vzcfg_db(0, args) : s_.vzcfg(0, args);
    };
    expect_named(run({"--json", "trustpoint", "list"}), "list");
    expect_named(run({"--json", "walk", "trustpoints"}), "walk");
    expect_named(run({"export"}), "export");
  }
  const ProgramResult checked = s_.vzcfg(0, {"check"});
  EXPECT_EQ(checked.exit_code, 1) << checked.out << checked.err;
  EXPECT_NE(checked.out.find("the prefix, then 'x'"), std::string::npos) << checked.out;
}

}  // namespace
}  // namespace vz::test
