// crashpoint_e2e_test.cc: what a crash leaves, at every kill point of a
// write.
//
// Each operation that writes runs in a child process that the platform
// ends at each of its kill points in turn: inside its Nth commit (the
// writes done in the transaction, not committed) and right after it, for
// N = 1, 2, ... until the operation completes. A configuration operation's
// writes are one commit, so each kill point leaves all of them or none.
// After each crash the parent checks that the store opens, that the
// records written before are kept, that the check finds no damage, that
// the repair (the daemon's start-up repair or vzcfg repair) leaves a clean
// store, and that retrying the interrupted command gives the state it
// gives without a crash (no label twice, right counts). Each test prints
// its figures.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "common/store_check.h"
#include "common/store_repair.h"
#include "support/programs.h"
#include "support/raw_store.h"
#include "support/test_env.h"
#include "vererarevoziz.h"
#include "vzplat/faults.h"
#include "vzplat/settings.h"

namespace {

using vztools::DbRole;
using vztools::Verdict;
using Codes = std::multiset<std::string>;

// The derived state of a store, for comparing two of them: each label
// table's records (index -> label), label maps (label -> index) and counts.
struct Summary {
  std::map<uint32_t, std::string> trustpoints, keypairs;
  std::map<std::string, uint32_t> tp_maps, kp_maps;
  uint32_t counts[2] = {0, 0};
  size_t entries = 0;
  bool operator==(const Summary &o) const {
    return trustpoints == o.trustpoints && keypairs == o.keypairs && tp_maps == o.tp_maps &&
           kp_maps == o.kp_maps && counts[0] == o.counts[0] && counts[1] == o.counts[1] &&
           entries == o.entries;
  }
};

Summary summarise(const std::string &uri) {
  const vztools::Scan s = vztools::scan_store(uri, DbRole::kConf);
  Summary out;
  for (const auto &r : s.trustpoints.records) out.trustpoints[r.index] = r.label;
  for (const auto &r : s.keypairs.records) out.keypairs[r.index] = r.label;
  for (const auto &m : s.trustpoints.maps) out.tp_maps[m.label] = m.index;
  for (const auto &m : s.keypairs.maps) out.kp_maps[m.label] = m.index;
  out.counts[0] = s.counts[0];
  out.counts[1] = s.counts[1];
  out.entries = s.entries;
  return out;
}

Codes damage_codes(const std::string &uri) {
  Codes c;
  for (const auto &f : vztools::check_isolated(uri, DbRole::kConf).findings) {
    if (f.damage) c.insert(f.code);
  }
  return c;
}

// A label stored at two indexes of one table.
size_t duplicates(const std::string &uri) { return damage_codes(uri).count("duplicate-label"); }

// The figures the crash points add up to.
struct Figures {
  int tried = 0;
  int all_kept = 0;
  int none_kept = 0;
  int damaged_before = 0;
  int damaged_after = 0;
  int acknowledged_lost = 0;
  int duplicates_after_retry = 0;
  int creation_cut = 0;  // cut between a database file's creation and its default record
  void print(const char *what) const {
    std::printf(
        "crash points of %s: %d tried (%d all of the writes, %d none, %d between a database's "
        "creation and its default record), %d damaged before repair, %d damaged after repair, "
        "%d acknowledged writes lost, %d duplicates after retry\n",
        what, tried, all_kept, none_kept, creation_cut, damaged_before, damaged_after,
        acknowledged_lost, duplicates_after_retry);
  }
};

// Where a child is ended: inside its nth commit or right after it.
struct KillPoint {
  unsigned commit;
  bool inside;
  std::string name() const {
    return std::string(inside ? "inside" : "after") + " commit " + std::to_string(commit);
  }
};

// Calls run(point) for each kill point in order (inside commit 1, after
// it, inside commit 2, ...) until run says the operation completed before
// the point. Returns the commits the operation made.
unsigned each_kill_point(const std::function<bool(const KillPoint &)> &run) {
  for (unsigned n = 1;; ++n) {
    for (bool inside : {true, false}) {
      if (!run(KillPoint{n, inside})) return n - 1;
    }
  }
}

// Runs body in a child that the platform ends at point. Returns true when
// the child was ended there, false when body completed before it.
bool crash_at(const KillPoint &point, const std::function<void()> &body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    plat_fault_clear();
    if (point.inside) {
      plat_crash_in_commit(point.commit);
    } else {
      plat_crash_after_write(point.commit);
    }
    body();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

cert_en_trustpoint_conf_t trustpoint(const char *label, uint32_t index) {
  cert_en_trustpoint_conf_t tp{};
  tp.index = index;
  std::snprintf(tp.label, sizeof tp.label, "%s", label);
  return tp;
}

cert_en_rsa_keygen_conf_t keypair(const char *label, uint32_t index) {
  cert_en_rsa_keygen_conf_t kp{};
  kp.index = index;
  std::snprintf(kp.label, sizeof kp.label, "%s", label);
  return kp;
}

class CrashPoints : public ::testing::Test {
 protected:
  void SetUp() override {
    plat_reset();
    dir_ = vz::test::make_temp_dir("vz-crash");
    ASSERT_EQ(0, plat_set_data_dir(dir_.c_str()));
  }
  void TearDown() override {
    plat_reset();
    vz::test::remove_tree(dir_);
  }

  // A fresh store at uri: trustpoints a (1) and b (2), key pair k (1).
  static void prepare(const std::string &uri) {
    unlink(uri.c_str());
    unlink((uri + "-lock").c_str());
    for (const char *label : {"a", "b"}) {
      auto tp = trustpoint(label, 0);
      ASSERT_EQ(0, cert_en_trustpoint_config(uri.c_str(), CERT_EN_SET_REQ, &tp));
    }
    auto kp = keypair("k", 0);
    ASSERT_EQ(0, cert_en_rsa_keygen_config(uri.c_str(), CERT_EN_SET_REQ, &kp));
  }

  std::string dir_;
};

// One label-table operation: the labels whose records it changes, and a
// delete's status when retried after its record went.
struct TableOp {
  const char *name;
  std::function<int32_t(const char *uri)> run;
  std::set<std::string> touched;
  int32_t gone = 0;  // a delete's retry after its record went: the table's not-found status
};

int32_t set_tp(const char *uri, const char *label, uint32_t index) {
  auto tp = trustpoint(label, index);
  return cert_en_trustpoint_config(uri, CERT_EN_SET_REQ, &tp);
}
int32_t delete_tp(const char *uri, const char *label) {
  auto tp = trustpoint(label, 0);
  return cert_en_trustpoint_config(uri, CERT_EN_DELETE_REQ, &tp);
}
int32_t set_kp(const char *uri, const char *label, uint32_t index) {
  auto kp = keypair(label, index);
  return cert_en_rsa_keygen_config(uri, CERT_EN_SET_REQ, &kp);
}
int32_t delete_kp(const char *uri, const char *label) {
  auto kp = keypair(label, 0);
  return cert_en_rsa_keygen_config(uri, CERT_EN_DELETE_REQ, &kp);
}

const Codes kNone;

// Counts the records of before that the operation does not touch and that
// are gone from after.
int lost_records(const Summary &before, const Summary &after,
                 const std::set<std::string> &touched) {
  int lost = 0;
  for (const auto &[index, label] : before.trustpoints) {
    lost += touched.count(label) == 0 && after.trustpoints.count(index) == 0;
  }
  for (const auto &[index, label] : before.keypairs) {
    lost += touched.count(label) == 0 && after.keypairs.count(index) == 0;
  }
  return lost;
}

TEST_F(CrashPoints, EveryKillPointOfEveryLabelTableOperation) {
  const std::vector<TableOp> ops = {
      {"trustpoint set new", [](const char *u) { return set_tp(u, "c", 0); }, {"c"}},
      {"trustpoint set existing", [](const char *u) { return set_tp(u, "b", 0); }, {"b"}},
      {"trustpoint set renames an index",
       [](const char *u) { return set_tp(u, "d", 2); },
       {"b", "d"}},
      {"trustpoint delete",
       [](const char *u) { return delete_tp(u, "a"); },
       {"a"},
       static_cast<int32_t>(CERT_EN_TRUSTPOINT_NOT_FOUND)},
      {"key pair set new", [](const char *u) { return set_kp(u, "m", 0); }, {"m"}},
      {"key pair set existing", [](const char *u) { return set_kp(u, "k", 0); }, {"k"}},
      {"key pair set renames an index",
       [](const char *u) { return set_kp(u, "n", 1); },
       {"k", "n"}},
      {"key pair delete",
       [](const char *u) { return delete_kp(u, "k"); },
       {"k"},
       static_cast<int32_t>(CERT_EN_RSA_KEYGEN_NOT_FOUND)},
  };
  const std::string uri = dir_ + "/conf.db", reference = dir_ + "/reference.db";
  Figures fig;
  for (const TableOp &op : ops) {
    SCOPED_TRACE(op.name);
    prepare(reference);
    ASSERT_EQ(0, op.run(reference.c_str()));
    const Summary want = summarise(reference);
    const unsigned commits = each_kill_point([&](const KillPoint &point) {
      SCOPED_TRACE(point.name());
      prepare(uri);
      const Summary before = summarise(uri);
      if (!crash_at(point, [&] { op.run(uri.c_str()); })) return false;
      ++fig.tried;
      // The store opens, keeps every record the operation does not touch,
      // and holds all of the operation's writes or none of them.
      const Summary crashed = summarise(uri);
      fig.acknowledged_lost += lost_records(before, crashed, op.touched);
      // A commit's writes show exactly once it is done.
      const bool kept = point.inside ? crashed == before : crashed == want;
      EXPECT_TRUE(kept);
      fig.all_kept += kept && !point.inside;
      fig.none_kept += kept && point.inside;
      const Codes found = damage_codes(uri);
      EXPECT_EQ(kNone, found);
      fig.damaged_before += !found.empty();
      const auto repaired = vztools::repair_store(
          uri, DbRole::kConf, {}, [](const auto &, const auto &) {}, [](const auto &) {});
      fig.damaged_after += repaired.after.verdict != Verdict::kClean;
      EXPECT_EQ(Verdict::kClean, repaired.after.verdict);
      const int32_t retried = op.run(uri.c_str());
      EXPECT_TRUE(retried == 0 || (op.gone != 0 && retried == op.gone)) << retried;
      fig.duplicates_after_retry += static_cast<int>(duplicates(uri));
      EXPECT_TRUE(summarise(uri) == want) << "the retry's state differs";
      EXPECT_EQ(kNone, damage_codes(uri));
      return true;
    });
    EXPECT_EQ(1u, commits) << "an operation's writes are one commit";
  }
  EXPECT_EQ(0, fig.acknowledged_lost);
  EXPECT_EQ(0, fig.damaged_before);
  EXPECT_EQ(0, fig.damaged_after);
  EXPECT_EQ(0, fig.duplicates_after_retry);
  EXPECT_EQ(fig.tried, fig.all_kept + fig.none_kept);
  fig.print("the label-table operations");
}

// Strips the set times: a retry stores the same configuration later.
nlohmann::json without_times(nlohmann::json j) {
  if (j.is_object()) {
    j.erase("set_time");
    for (auto &[k, v] : j.items()) v = without_times(v);
  } else if (j.is_array()) {
    for (auto &v : j) v = without_times(v);
  }
  return j;
}

class ToolCrashPoints : public CrashPoints {
 protected:
  vz::test::ProgramResult vzcfg(const std::vector<std::string> &args,
                                const vz::test::EnvList &env = {}) {
    return vz::test::run_program(dir_, "vzcfg", args, env);
  }
  nlohmann::json exported(const std::string &file) {
    const auto r = vzcfg({"--db", file, "export"});
    EXPECT_EQ(0, r.exit_code) << r.err;
    return without_times(nlohmann::json::parse(r.out, nullptr, false));
  }
  static vz::test::EnvList crash_env(const KillPoint &point) {
    return {{point.inside ? "VZ_PLATFORM_CRASH_IN_COMMIT" : "VZ_PLATFORM_CRASH_AFTER_WRITE",
             std::to_string(point.commit)}};
  }
};

// A whole import, cut at each of its kill points; the daemon's start-up check
// repairs what the crash left, then the import is run again.
TEST_F(ToolCrashPoints, ImportAtEveryWrite) {
  for (const char *label : {"t1", "t2", "t3"}) {
    ASSERT_EQ(0, vzcfg({"--db", "source.db", "trustpoint", "set", label}).exit_code);
  }
  for (const char *label : {"k1", "k2"}) {
    ASSERT_EQ(0, vzcfg({"--db", "source.db", "keypair", "set", label}).exit_code);
  }
  ASSERT_EQ(
      0, vzcfg({"--db", "source.db", "filter-map", "set", "staff", "--subject", "CN=s"}).exit_code);
  ASSERT_EQ(0, vzcfg({"--db", "source.db", "op-params", "set", "t1", "--param1", "3"}).exit_code);
  ASSERT_EQ(0, vzcfg({"--db", "source.db", "export", "doc.json"}).exit_code);
  const nlohmann::json want = exported("source.db");

  Figures fig;
  const std::string conf = dir_ + "/conf.db";
  each_kill_point([&](const KillPoint &point) {
    SCOPED_TRACE(point.name());
    unlink(conf.c_str());
    unlink((conf + "-lock").c_str());
    const auto cut = vzcfg({"--db", "conf.db", "import", "doc.json"}, crash_env(point));
    if (cut.signal != SIGKILL) {
      EXPECT_EQ(0, cut.exit_code) << cut.err;
      return false;
    }
    EXPECT_LT(point.commit, 100u);
    ++fig.tried;
    const Codes found = damage_codes(conf);
    if (point.inside && point.commit == 1) {
      // Cut inside the default record's commit: the database file was made
      // and holds nothing yet, which the check names and the start-up
      // repair fills in (a file made and its default record are two steps
      // of the storage service).
      EXPECT_EQ(Codes{"global-missing"}, found);
      ++fig.creation_cut;
    } else {
      EXPECT_EQ(kNone, found);
      fig.damaged_before += !found.empty();
    }
    {
      vz::test::DaemonProcess vzd(dir_);
      EXPECT_TRUE(vzd.start()) << vzd.err() << vzd.log();
      vzd.stop();
    }
    fig.damaged_after += !damage_codes(conf).empty();
    const auto retry = vzcfg({"--db", "conf.db", "import", "doc.json"});
    EXPECT_EQ(0, retry.exit_code) << retry.err;
    fig.duplicates_after_retry += static_cast<int>(duplicates(conf));
    EXPECT_EQ(want, exported("conf.db"));
    EXPECT_EQ(kNone, damage_codes(conf));
    return !::testing::Test::HasFatalFailure();
  });
  EXPECT_GT(fig.tried, 10);
  EXPECT_EQ(0, fig.damaged_before);
  EXPECT_EQ(0, fig.damaged_after);
  EXPECT_EQ(0, fig.duplicates_after_retry);
  fig.print("import");
}

// A repair cut at each of its kill points is finished by the next repair.
TEST_F(ToolCrashPoints, RepairAtEveryWrite) {
  const std::string conf = dir_ + "/conf.db";
  const auto damage = [&] {
    unlink(conf.c_str());
    unlink((conf + "-lock").c_str());
    prepare(conf);
    // Three maps lost and a count off: the repair writes four times.
    for (const char *label : {"a", "b"}) {
      ASSERT_EQ(0u, vz::test::raw_delete(conf, vz::test::label_key(3, 1, 0, label)));
    }
    ASSERT_EQ(0u, vz::test::raw_delete(conf, vz::test::label_key(2, 1, 0, "k")));
    ASSERT_EQ(0u, vz::test::raw_store(conf, vz::test::label_key(1, 0, 0, ""),
                                      vz::test::counts_value(1, 7)));
  };
  damage();
  const Codes original = damage_codes(conf);
  ASSERT_EQ(0, vzcfg({"--db", "conf.db", "repair"}).exit_code);
  const Summary want = summarise(conf);

  Figures fig;
  const unsigned commits = each_kill_point([&](const KillPoint &point) {
    SCOPED_TRACE(point.name());
    damage();
    const auto cut = vzcfg({"--db", "conf.db", "repair"}, crash_env(point));
    if (cut.signal != SIGKILL) return false;
    ++fig.tried;
    const Codes found = damage_codes(conf);
    fig.damaged_before += !found.empty();
    for (const auto &code : found) EXPECT_NE(0u, original.count(code)) << code;
    const auto again = vzcfg({"--db", "conf.db", "repair"});
    EXPECT_EQ(0, again.exit_code) << again.out;
    fig.damaged_after += !damage_codes(conf).empty();
    EXPECT_TRUE(summarise(conf) == want);
    return true;
  });
  EXPECT_EQ(4u, commits) << "each change of a repair is a commit of its own";
  EXPECT_EQ(0, fig.damaged_after);
  fig.print("repair");
}

}  // namespace
