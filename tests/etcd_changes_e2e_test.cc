// The change records, the change stream and the SNMP subagent on the
// cluster, end to end, with two supervisors (support/supervisors.h):
// - a `vzcfg watch` subscriber of the active daemon is given the history
//   and then each SET as it commits, and `vzcfg audit` lists the SET with
//   its old and new values;
// - across switchovers (the writer's daemon and member killed, the standby
//   taking over; later the other way round, by a resigning writer) every
//   sequence a new writer gives is greater than every one given before it,
//   and none is given twice;
// - vzsnmp on the active daemon answers a walk of the trustpoint table,
//   and a `vzcfg trustpoint set` reaches a private snmptrapd as
//   vzrConfigChange with its label and its sequence number.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/supervisors.h"
#include "support/test_env.h"
#if VZ_HAVE_SNMP
#include "support/snmp_e2e.h"
#include "support/snmp_trapsink.h"
#endif

extern char **environ;

namespace vz::test {
namespace {

using Json = nlohmann::ordered_json;

// A term's sequences start at its election revision << 24.
constexpr uint64_t kTermStep = uint64_t{1} << 24;

std::vector<Json> json_lines(const std::string &text) {
  std::vector<Json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(Json::parse(line, nullptr, false));
  }
  return out;
}

// The records' sequence numbers (audit's notices of numbers without a
// record, lines without "seq", are not records).
std::vector<uint64_t> seqs(const std::vector<Json> &records) {
  std::vector<uint64_t> out;
  for (const Json &r : records) {
    if (!r.is_object() || r.contains("seq")) out.push_back(r.value("seq", uint64_t{0}));
  }
  return out;
}

// The change of field in a record, or null.
Json change_of(const Json &record, const std::string &field) {
  if (!record.contains("changes")) return nullptr;
  for (const Json &c : record["changes"]) {
    if (c["field"] == field) return c;
  }
  return nullptr;
}

// Every record of supervisor i's trail, through its daemon.
std::vector<Json> audit_of(const Supervisors &s, int i) {
  const ProgramResult r = s.vzcfg(i, {"audit", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return json_lines(r.out);
}

// vzcfg watch --json against a daemon's socket, running until stopped by
// its pid, its output in a file.
class Watch {
 public:
  Watch(const std::string &dir, const std::string &socket, const std::vector<std::string> &args)
      : out_(dir + "/watch.out") {
    std::vector<std::string> argv{std::string(VZ_BINARY_DIR) + "/vzcfg", "--socket", socket,
                                  "watch", "--json"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> ptrs;
    for (std::string &a : argv) ptrs.push_back(a.data());
    ptrs.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (out_ + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    if (posix_spawn(&pid_, ptrs[0], &fa, nullptr, ptrs.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Watch() { stop(); }
  Watch(const Watch &) = delete;
  Watch &operator=(const Watch &) = delete;

  bool running() const { return pid_ > 0; }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::vector<Json> records() const { return json_lines(read_file(out_)); }
  std::string err() const { return read_file(out_ + ".err"); }
  // Waits up to timeout_ms until n records are out.
  bool wait_records(size_t n, int timeout_ms) const {
    const auto start = Clock::now();
    while (records().size() < n) {
      if (ms_since(start) > timeout_ms) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  std::string out_;
  pid_t pid_ = -1;
};

class ClusterChangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(s_.start_writer(&error)) << error;
  }

  std::vector<Json> audit(int i) const { return audit_of(s_, i); }

  // n filter map writes through supervisor i, named prefix0...
  void write_maps(int i, const std::string &prefix, int n) {
    for (int k = 0; k < n; ++k) {
      const std::string name = prefix + std::to_string(k);
      const ProgramResult r = s_.vzcfg(i, {"filter-map", "set", name, "--subject", "CN=" + name});
      ASSERT_EQ(r.exit_code, 0) << name << ": " << r.err;
    }
  }

  // Retries a write on supervisor i until it is the writer (its standby
  // refuses it meanwhile); true once accepted.
  bool write_once_active(int i, const std::string &name) {
    const auto start = Clock::now();
    while (ms_since(start) < 15000) {
      const ProgramResult r = s_.vzcfg(i, {"filter-map", "set", name});
      if (r.exit_code == 0) return true;
      EXPECT_NE(r.err.find("VZD_STANDBY"), std::string::npos) << r.err;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  Supervisors s_;
};

TEST_F(ClusterChangesTest, WatchSeesASetAndAuditListsItsOldAndNewValues) {
  ASSERT_EQ(s_.vzcfg(0, {"filter-map", "set", "staff", "--subject", "CN=a"}).exit_code, 0);
  const std::vector<Json> before = audit(0);
  ASSERT_EQ(before.size(), 1u);
  const uint64_t first = before[0].value("seq", uint64_t{0});
  EXPECT_GE(first, kTermStep) << "a term numbers its changes from its revision";

  // From the first change on: its history, then the next SET live.
  Watch watch(s_.dir(0), s_.vzd(0).socket(), {"--since", std::to_string(first)});
  ASSERT_TRUE(watch.running());
  ASSERT_TRUE(watch.wait_records(1, 5000)) << watch.err();
  ASSERT_EQ(s_.vzcfg(0, {"filter-map", "set", "staff", "--subject", "CN=b"}).exit_code, 0);
  ASSERT_TRUE(watch.wait_records(2, 5000)) << watch.err() << s_.vzd(0).log();
  watch.stop();
  const std::vector<Json> watched = watch.records();
  ASSERT_EQ(watched.size(), 2u) << watch.err();
  EXPECT_EQ(watched[0], before[0]);
  EXPECT_EQ(watched[1]["key"], Json({{"name", "staff"}}));
  EXPECT_EQ(change_of(watched[1], "subject"),
            Json({{"field", "subject"}, {"old", "CN=a"}, {"new", "CN=b"}}));
  EXPECT_EQ(watched[1].value("seq", uint64_t{0}), first + 1);

  const std::vector<Json> all = audit(0);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1], watched[1]);
  EXPECT_EQ(all[1]["source"], "vzd");
  EXPECT_EQ(all[1]["status"], "CERT_EN_OK");
  const ProgramResult since =
      s_.vzcfg(0, {"audit", "--json", "--since", std::to_string(first + 1)});
  EXPECT_EQ(seqs(json_lines(since.out)), std::vector<uint64_t>{first + 1}) << since.err;
  // A cluster's sequences outgrow 32 bits once its revision passes 255.
  const ProgramResult later = s_.vzcfg(0, {"audit", "--since", std::to_string(first << 8)});
  EXPECT_EQ(later.exit_code, 0) << later.err;
  EXPECT_EQ(later.out, "");
  const ProgramResult plain = s_.vzcfg(0, {"audit"});
  EXPECT_NE(plain.out.find("subject \"CN=a\" -> \"CN=b\""), std::string::npos) << plain.out;
}

TEST_F(ClusterChangesTest, SequencesGrowAcrossSwitchoversAndNeverRepeat) {
  ASSERT_TRUE(s_.start_vzd(1)) << s_.vzd(1).err();
  write_maps(0, "a", 4);
  std::vector<uint64_t> a = seqs(audit(0));
  ASSERT_EQ(a.size(), 4u);

  // The writer's daemon and member die; the standby takes over.
  s_.kill_supervisor(0);
  ASSERT_TRUE(write_once_active(1, "b-first")) << s_.vzd(1).log();
  write_maps(1, "b", 3);
  std::vector<uint64_t> b = seqs(audit(1));
  ASSERT_EQ(b.size(), 4u) << "the standby's refusals are no changes";

  // Back again: member and daemon 0 return, the writer resigns.
  std::string error;
  ASSERT_TRUE(s_.cluster().restart_member(0, &error)) << error;
  ASSERT_TRUE(s_.start_vzd(0)) << s_.vzd(0).err();
  const int terms = s_.active_count(0);
  s_.vzd(1).stop();
  ASSERT_TRUE(s_.wait_active(0, 10000, terms + 1)) << s_.vzd(0).log();
  write_maps(0, "c", 2);
  std::vector<uint64_t> c = seqs(audit(0));
  ASSERT_EQ(c.size(), 6u) << "daemon 0's trail holds both of its terms";
  EXPECT_TRUE(std::equal(a.begin(), a.end(), c.begin()));
  c.erase(c.begin(), c.begin() + 4);

  std::set<uint64_t> given;
  uint64_t last = 0;
  for (const std::vector<uint64_t> *term : {&a, &b, &c}) {
    EXPECT_GT(term->front(), last) << "a term numbers below its predecessor's";
    for (size_t k = 1; k < term->size(); ++k) EXPECT_EQ((*term)[k], (*term)[k - 1] + 1);
    last = term->back();
    given.insert(term->begin(), term->end());
  }
  EXPECT_EQ(given.size(), a.size() + b.size() + c.size()) << "a sequence given twice";
  // Every change is there once, whoever wrote it.
  const ProgramResult maps = s_.vzcfg(0, {"--json", "filter-map", "list"});
  EXPECT_EQ(Json::parse(maps.out, nullptr, false).size(), 10u) << maps.out;
}

#if VZ_HAVE_SNMP
using namespace snmp_e2e;  // NOLINT: the SNMP tests' shared vocabulary

TEST(ClusterSnmpTest, TheSubagentOnTheWriterWalksAndNotifiesAChange) {
  const std::string dir = make_temp_dir("vz-cluster-snmp");
  run_in_store_namespace([&] {
    Supervisors s;
    std::string error;
    ASSERT_TRUE(s.start_writer(&error)) << error;
    ASSERT_EQ(s.vzcfg(0, {"trustpoint", "set", "corp-ca", "--param1", "7"}).exit_code, 0);

    SnmpScene scene(VZ_BINARY_DIR, VZ_SOURCE_DIR, dir);
    TrapSink sink(dir);
    ASSERT_EQ(sink.start(), "");
    scene.add_snmpd_config(sink.snmpd_lines());
    ASSERT_EQ(scene.start_snmpd(), "");
    ASSERT_EQ(scene.start_subagent(std::string(VZ_BINARY_DIR) + "/vzsnmp", {}, s.vzd(0).socket()),
              "");
    ASSERT_TRUE(
        log_says(scene, "subscribed to the daemon's change stream", std::chrono::seconds(5)))
        << scene.subagent_log();

    const auto walked = bindings(scene.tool("snmpwalk", oid_text(column_oid(kTrustpoints, 3))).out);
    ASSERT_EQ(walked.size(), 1u) << scene.subagent_log();
    EXPECT_EQ(walked[0].oid, instance(kTrustpoints, 3, "corp-ca"));
    EXPECT_EQ(walked[0].value, "7");

    ASSERT_EQ(s.vzcfg(0, {"trustpoint", "set", "lab", "--param1", "3"}).exit_code, 0);
    const std::vector<Json> trail = audit_of(s, 0);
    ASSERT_EQ(trail.size(), 2u);
    const uint64_t seq = trail[1].value("seq", uint64_t{0});
    ASSERT_TRUE(sink.wait_for([](const auto &all) { return all.size() >= 2; },
                              std::chrono::milliseconds(10000)))
        << sink.log() << scene.subagent_log();
    sleep_ms(300);  // nothing more comes: the set before the subagent is no news
    const std::vector<ChangeNotice> got = sink.changes();
    ASSERT_EQ(got.size(), 2u) << sink.log();
    EXPECT_NE(got[0].inform, got[1].inform) << "one trap and one inform";
    for (const ChangeNotice &n : got) {
      EXPECT_EQ(n.table, 1u);  // the trustpoints
      EXPECT_EQ(n.key, "lab");
      EXPECT_EQ(n.first, seq);
      EXPECT_EQ(n.last, seq);
    }
    EXPECT_EQ(bindings(scene.tool("snmpwalk", oid_text(column_oid(kTrustpoints, 3))).out).size(),
              2u);
  });
  remove_tree(dir);
}
#endif

}  // namespace
}  // namespace vz::test
