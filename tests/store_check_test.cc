// store_check_test.cc: the whole-database check and the repair of what is
// derived. Each case damages a small store the way a crash, a second
// writer or a bad disk could, then asks what the check names, whether the
// repair mends it (a repaired store passes the check) and what it leaves.
#include "common/store_check.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/store_check_lines.h"
#include "common/store_repair.h"
#include "support/raw_store.h"
#include "support/test_env.h"
#include "vererarevoziz.h"
#include "vzplat/msg_wire.h"

namespace {

using vztools::DbRole;
using vztools::Verdict;

using vz::test::be_word;
using vz::test::Bytes;
using vz::test::label_key;

class StoreCheckTest : public vz::test::DbTest {
 protected:
  // Two trustpoints, a key pair, a filter map and an op-params block of
  // one trustpoint, written through the library.
  void SetUp() override {
    DbTest::SetUp();
    for (const char *label : {"alpha", "beta"}) set_trustpoint(label, 0);
    cert_en_rsa_keygen_conf_t kp{};
    std::snprintf(kp.label, sizeof kp.label, "key");
    ASSERT_EQ(0, cert_en_rsa_keygen_config(conf(), CERT_EN_SET_REQ, &kp));
    cert_en_filter_map_conf_t fm{};
    std::snprintf(fm.map_name, sizeof fm.map_name, "staff");
    ASSERT_EQ(0, cert_en_filter_map_config(conf(), CERT_EN_SET_REQ, &fm));
    cert_en_common_op_param_t op{};
    std::snprintf(op.label, sizeof op.label, "alpha");
    ASSERT_EQ(0, cert_en_common_op_param_config(conf(), CERT_EN_SET_REQ, &op));
  }

  void set_trustpoint(const char *label, uint32_t index) {
    cert_en_trustpoint_conf_t tp{};
    tp.index = index;
    std::snprintf(tp.label, sizeof tp.label, "%s", label);
    ASSERT_EQ(0, cert_en_trustpoint_config(conf(), CERT_EN_SET_REQ, &tp)) << label;
  }

 public:  // for the damage of the case tables
  void raw_store(const Bytes &key, const Bytes &value) {
    EXPECT_EQ(0u, vz::test::raw_store(conf(), key, value));
  }
  void raw_delete(const Bytes &key) { EXPECT_EQ(0u, vz::test::raw_delete(conf(), key)); }
  Bytes raw_fetch(const Bytes &key) { return vz::test::raw_fetch(conf(), key); }
  void set_counts(uint32_t keypairs, uint32_t trustpoints) {
    raw_store(label_key(1, 0, 0, ""), vz::test::counts_value(keypairs, trustpoints));
  }

 protected:
  std::multiset<std::string> codes(const vztools::CheckOutcome &out, bool damage = true) {
    std::multiset<std::string> c;
    for (const auto &f : out.findings) {
      if (f.damage == damage) c.insert(f.code);
    }
    return c;
  }

  vztools::RepairReport repair(std::set<uint32_t> keep = {}, bool dry_run = false) {
    vztools::RepairOptions options;
    options.keep = std::move(keep);
    options.dry_run = dry_run;
    said_.clear();
    return vztools::repair_store(
        conf(), DbRole::kConf, options, [](const auto &, const auto &) {},
        [&](const std::string &line) { said_.push_back(line); });
  }

  std::vector<std::string> said_;
};

TEST_F(StoreCheckTest, CleanStoreGivesOnlyTheNotesThatAreAllowed) {
  set_trustpoint("gamma", 0);
  cert_en_common_op_param_t op{};
  std::snprintf(op.label, sizeof op.label, "nobody");
  ASSERT_EQ(0, cert_en_common_op_param_config(conf(), CERT_EN_SET_REQ, &op));
  const auto out = vztools::check_isolated(conf(), DbRole::kConf);
  EXPECT_EQ(Verdict::kClean, out.verdict);
  EXPECT_EQ(std::multiset<std::string>{}, codes(out));
  EXPECT_EQ(std::multiset<std::string>{"op-params-orphan"}, codes(out, false));
  const auto r = repair();
  EXPECT_TRUE(r.plan.changes.empty());
  EXPECT_TRUE(r.backup.empty());  // nothing to change, nothing copied
}

// Damage of what is derived: the check names it, the repair rebuilds it
// from the records and the store comes out clean.
TEST_F(StoreCheckTest, DerivedDamageIsNamedAndRepaired) {
  const struct Case {
    const char *name;
    std::function<void(StoreCheckTest &)> damage;
    std::multiset<std::string> found;
  } cases[] = {
      {"record without map entry, count low",
       [](StoreCheckTest &t) {
         std::vector<uint8_t> rec(sizeof(cert_en_trustpoint_conf_t), 0);
         vz_wire_put32(rec.data(), 0, 3);
         std::memcpy(rec.data() + 4, "gamma", 5);
         t.raw_store(label_key(3, 0, 3, ""), rec);
       },
       {"map-missing", "count"}},
      {"map entry to no record",
       [](StoreCheckTest &t) { t.raw_store(label_key(3, 1, 0, "ghost"), be_word(9)); },
       {"map-dangling"}},
      {"map entry to a record of another label",
       [](StoreCheckTest &t) {
         t.raw_delete(label_key(3, 1, 0, "beta"));
         t.raw_store(label_key(3, 1, 0, "beta"), be_word(1));
       },
       {"map-mismatch", "map-missing"}},
      {"map entry out of range",
       [](StoreCheckTest &t) { t.raw_store(label_key(2, 1, 0, "far"), be_word(40)); },
       {"map-range"}},
      {"map entry with a short value",
       [](StoreCheckTest &t) {
         t.raw_store(label_key(3, 1, 0, "alpha"), {0, 1});
       },
       {"map-malformed", "map-missing"}},
      {"counts above the records", [](StoreCheckTest &t) { t.set_counts(5, 2); }, {"count"}},
      {"global record missing",
       [](StoreCheckTest &t) { t.raw_delete(label_key(1, 0, 0, "")); },
       {"global-missing"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.damage(*this);
    const auto before = vztools::check_isolated(conf(), DbRole::kConf);
    EXPECT_EQ(Verdict::kDamaged, before.verdict);
    EXPECT_EQ(c.found, codes(before));
    const auto dry = repair({}, true);
    EXPECT_FALSE(dry.plan.changes.empty());
    EXPECT_EQ(c.found, codes(vztools::check_isolated(conf(), DbRole::kConf)));  // untouched
    const auto r = repair();
    EXPECT_FALSE(r.backup.empty());
    EXPECT_EQ(r.plan.changes.size(), r.changes_made);
    EXPECT_EQ(said_.size(), r.changes_made + 1);  // the copy, then each change
    EXPECT_EQ(Verdict::kClean, r.after.verdict);
    EXPECT_EQ(std::multiset<std::string>{}, codes(vztools::check_isolated(conf(), DbRole::kConf)));
    // The records are as they were: the library finds them by label.
    for (const char *label : {"alpha", "beta"}) {
      cert_en_trustpoint_conf_t tp{};
      std::snprintf(tp.label, sizeof tp.label, "%s", label);
      EXPECT_EQ(0, cert_en_trustpoint_config(conf(), CERT_EN_GET_REQ, &tp)) << label;
    }
  }
}

// Damage to records themselves: named, never rewritten by the repair.
TEST_F(StoreCheckTest, DamagedRecordsAreNamedAndLeftAsTheyAre) {
  const struct Case {
    const char *name;
    std::function<void(StoreCheckTest &)> damage;
    std::multiset<std::string> found;
  } cases[] = {
      {"record value of the wrong size",
       [](StoreCheckTest &t) {
         auto rec = t.raw_fetch(label_key(2, 0, 1, ""));
         rec.resize(20);
         t.raw_store(label_key(2, 0, 1, ""), rec);
       },
       {"value-size"}},
      {"label without terminator",
       [](StoreCheckTest &t) {
         auto rec = t.raw_fetch(label_key(3, 0, 2, ""));
         std::memset(rec.data() + 4, 'x', 65);
         t.raw_store(label_key(3, 0, 2, ""), rec);
       },
       {"unterminated", "map-mismatch"}},
      {"record at an index out of range",
       [](StoreCheckTest &t) {
         t.raw_store(label_key(3, 0, 27, ""), std::vector<uint8_t>(1189, 0));
       },
       {"index-range"}},
      {"filter map whose value names another map",
       [](StoreCheckTest &t) {
         std::vector<uint8_t> key(68, 0);
         vz_wire_put32(key.data(), 0, 9);
         std::memcpy(key.data() + 4, "staff", 5);
         auto value = t.raw_fetch(key);
         std::memcpy(value.data(), "other", 5);
         t.raw_store(key, value);
       },
       {"name-mismatch"}},
      {"key of an unknown kind",
       [](StoreCheckTest &t) { t.raw_store(be_word(99), {1}); },
       {"unknown-key"}},
      {"keys that are a table's kind alone, and one byte past it",
       [](StoreCheckTest &t) {
         for (uint32_t kind : {1u, 2u, 3u, 6u, 7u, 9u, 10u, 16u}) {
           t.raw_store(be_word(kind), {1});
           Bytes edge = be_word(kind);
           edge.push_back(0);
           t.raw_store(edge, {1});
         }
       },
       [] {
         std::multiset<std::string> each;
         for (int i = 0; i < 16; ++i) each.insert("unknown-key");
         return each;
       }()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.damage(*this);
    EXPECT_EQ(c.found, codes(vztools::check_isolated(conf(), DbRole::kConf)));
    const auto r = repair();
    EXPECT_EQ(Verdict::kDamaged, r.after.verdict);
    for (const auto &change : r.plan.changes) {
      // Only label maps and the global record are ever written.
      EXPECT_TRUE(change.key.size() == 77 && (vz_wire_get32(change.key.data(), 4) == 1 ||
                                              vz_wire_get32(change.key.data(), 0) == 1))
          << change.text;
    }
  }
}

TEST_F(StoreCheckTest, LabelStoredTwiceWaitsForTheIndexToKeep) {
  // A second writer took index 3 for a label that already lives at 1.
  auto rec = raw_fetch(label_key(3, 0, 1, ""));
  vz_wire_put32(rec.data(), 0, 3);
  raw_store(label_key(3, 0, 3, ""), rec);
  set_counts(1, 3);
  const auto before = vztools::check_isolated(conf(), DbRole::kConf);
  EXPECT_EQ(std::multiset<std::string>{"duplicate-label"}, codes(before));

  auto r = repair();
  EXPECT_EQ(Verdict::kDamaged, r.after.verdict);
  EXPECT_EQ(2u, r.plan.shown.size());  // both records, for the choice
  EXPECT_EQ(std::multiset<std::string>{"duplicate-label"},
            codes(vztools::check_isolated(conf(), DbRole::kConf)));

  r = repair({7});  // picks nothing
  EXPECT_EQ(Verdict::kDamaged, r.after.verdict);

  r = repair({3});
  EXPECT_EQ(Verdict::kClean, r.after.verdict);
  cert_en_trustpoint_conf_t tp{};
  std::snprintf(tp.label, sizeof tp.label, "alpha");
  ASSERT_EQ(0, cert_en_trustpoint_config(conf(), CERT_EN_GET_REQ, &tp));
  EXPECT_EQ(3u, tp.index);
  EXPECT_TRUE(raw_fetch(label_key(3, 0, 1, "")).empty());
}

// A label map key holds its label up to the terminator within 65 bytes.
// The longest label the library takes (64 characters) gets back an entry
// the library finds it by; a stored label that fills all 65 bytes has no
// terminator: its record is damage left alone, and an entry of its 65
// bytes is malformed and deleted, never replaced by one cut to 64.
TEST_F(StoreCheckTest, LabelsThatReachTheEndOfTheirField) {
  const std::string longest(CERT_EN_LABEL_SIZE - 1, 'l');
  set_trustpoint(longest.c_str(), 0);
  raw_delete(label_key(3, 1, 0, longest));
  EXPECT_EQ(std::multiset<std::string>{"map-missing"},
            codes(vztools::check_isolated(conf(), DbRole::kConf)));
  EXPECT_EQ(Verdict::kClean, repair().after.verdict);
  cert_en_trustpoint_conf_t tp{};
  std::memcpy(tp.label, longest.data(), longest.size());
  EXPECT_EQ(0, cert_en_trustpoint_config(conf(), CERT_EN_GET_REQ, &tp));
  EXPECT_EQ(3u, tp.index);

  const std::string full(CERT_EN_LABEL_SIZE, 'x');
  auto rec = raw_fetch(label_key(3, 0, 2, ""));
  std::memcpy(rec.data() + 4, full.data(), full.size());
  raw_store(label_key(3, 0, 2, ""), rec);
  raw_store(label_key(3, 1, 0, full), be_word(2));
  EXPECT_EQ((std::multiset<std::string>{"unterminated", "map-mismatch", "map-malformed"}),
            codes(vztools::check_isolated(conf(), DbRole::kConf)));
  const auto r = repair();
  EXPECT_EQ(std::multiset<std::string>{"unterminated"}, codes(r.after));
  EXPECT_TRUE(raw_fetch(label_key(3, 1, 0, full)).empty());
  EXPECT_TRUE(raw_fetch(label_key(3, 1, 0, full.substr(0, CERT_EN_LABEL_SIZE - 1))).empty());
  EXPECT_EQ(rec, raw_fetch(label_key(3, 0, 2, "")));  // the record as it was
}

TEST_F(StoreCheckTest, UnreadableFilesAreReportedNotDiedOf) {
  vz::test::write_file(dir() + "/garbage.db", std::string(8192, 'x'));
  const std::string uri = dir() + "/garbage.db";
  EXPECT_EQ(Verdict::kUnreadable, vztools::check_isolated(uri, DbRole::kConf).verdict);
  vztools::RepairOptions options;
  const auto r = vztools::repair_store(
      uri, DbRole::kConf, options, [](const auto &, const auto &) {}, [](const auto &) {});
  EXPECT_EQ(Verdict::kUnreadable, r.before.verdict);
  EXPECT_EQ(std::string(8192, 'x'), vz::test::read_file(uri));  // never written

  // A reader that crashes is the file's damage, not the caller's end.
  bool crashed = false;
  vztools::run_isolated([](int) { raise(SIGSEGV); }, &crashed);
  EXPECT_TRUE(crashed);
}

// Pruning removes only the copies repair wrote, by their exact name: an
// operator's own files beside the database, named like backups, stay.
TEST_F(StoreCheckTest, BackupsAreConsistentCopiesAndOnlyTheNewestAreKept) {
  const std::string operators[] = {"conf.db.bak-2025-06-01-before-upgrade",
                                   "conf.db.bak-20250601T000000Z.orig",
                                   "conf.db.bak-20250601T000000Z.10", "conf.db.bak-"};
  for (const std::string &name : operators) vz::test::write_file(dir() + "/" + name, name);
  const std::string oldest = dir() + "/conf.db.bak-20000101T000000Z";  // repair's, long ago
  vz::test::write_file(oldest, "old copy");
  for (int i = 0; i < 5; ++i) {
    std::string error;
    EXPECT_NE("", vztools::back_up(conf(), &error)) << error;
  }
  std::vector<std::string> copies;
  DIR *d = opendir(dir().c_str());
  while (dirent *e = d ? readdir(d) : nullptr) {
    const std::string name = e->d_name;
    if (name.rfind("conf.db.bak-", 0) == 0 &&
        std::find(std::begin(operators), std::end(operators), name) == std::end(operators)) {
      copies.push_back(name);
    }
  }
  if (d) closedir(d);
  for (const std::string &name : operators) {
    EXPECT_EQ(name, vz::test::read_file(dir() + "/" + name)) << "pruned an operator's file";
  }
  EXPECT_FALSE(vz::test::file_exists(oldest));
  ASSERT_EQ(vztools::kKeptBackups, copies.size());
  std::sort(copies.begin(), copies.end());
  const std::string copy = dir() + "/" + copies.back();
  struct stat st;
  ASSERT_EQ(0, stat(copy.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  const auto out = vztools::check_isolated(copy, DbRole::kConf);
  EXPECT_EQ(Verdict::kClean, out.verdict);
}

}  // namespace

namespace {

// A text of any bytes, a database path with a tab or a newline among them,
// travels from the child whole and cannot end its line or forge one: the
// plan read below ends only at its own last line.
TEST(StoreCheckLines, TextsWithTabsNewlinesAndBackslashesTravelWhole) {
  const std::string odd = "/tmp/a\tb\nE\nU\\x\\";
  const std::vector<vztools::Finding> findings{{true, "unreadable", "no database at " + odd}};
  vztools::RepairPlan plan;
  vztools::Change change;
  change.kind = vztools::Change::kDelete;
  change.key = {0, 1};
  change.text = "delete " + odd;
  plan.changes.push_back(change);
  plan.left.push_back({false, "duplicate", odd});
  plan.shown.push_back(odd);

  const std::string text = vztools::encode_plan(findings, plan);
  std::vector<std::string> lines;
  for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  ASSERT_EQ(5u, lines.size()) << text;
  const vztools::PlanLines back = vztools::decode_plan(lines);
  EXPECT_TRUE(back.ended);
  EXPECT_FALSE(back.unreadable);
  ASSERT_EQ(1u, back.findings.size());
  EXPECT_EQ(findings[0].text, back.findings[0].text);
  ASSERT_EQ(1u, back.plan.changes.size());
  EXPECT_EQ(change.text, back.plan.changes[0].text);
  ASSERT_EQ(1u, back.plan.left.size());
  EXPECT_EQ(odd, back.plan.left[0].text);
  ASSERT_EQ(1u, back.plan.shown.size());
  EXPECT_EQ(odd, back.plan.shown[0]);
}

}  // namespace
