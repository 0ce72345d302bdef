// etcd_signin_test.cc: the etcd backend signed in as a user whose role
// may read and write only the prefix vz/, on a real three-member cluster
// with authentication on (one per program; its members forget a token
// after a second unused). The backend and the writer's election work end
// to end under the role, and so do the daemon and vzcfg signed in from
// their environment; a key outside vz/, and a call without the token,
// are refused before anything is done; refused sign-in settings (a wrong
// password, an unknown user, a password file others may read, and the
// like) fail every call saying why, never showing the password; a token a
// member no longer takes (expired, or revoked by a new password) is
// renewed and the call repeated once, landing once, while a signed-in
// write whose reply was lost is never repeated; threads share one sign-in;
// failover to another member keeps working; and a sign-in slower than a
// call's bound still gets in (on a one-member cluster of its own).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/cluster/etcd_backend.h"
#include "platform/cluster/etcd_client.h"
#include "support/etcd_cluster.h"
#include "support/programs.h"
#include "support/pss_fixture.h"
#include "support/reply_cut_proxy.h"
#include "support/supervisors.h"
#include "vzplat/election.h"
#include "vzplat/pss2.h"
#include "vzplat/settings.h"

namespace {

using vz::test::EtcdCluster;
using vz::test::PssTest;
using vzplat::etcd::Client;
using vzplat::etcd::Compare;
using vzplat::etcd::KeyValue;
using vzplat::etcd::Op;
using vzplat::etcd::Result;
using vzplat::etcd::TxnReply;

constexpr int kTokenTtlS = 1;
// A member drops a token once a tick of its second-long clock finds it
// past its life.
constexpr int kPastTokenLifeMs = kTokenTtlS * 1000 + 1500;

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

class SignIn : public PssTest {
 protected:
  static void SetUpTestSuite() {
    cluster_ = new EtcdCluster(3);
    cluster_->enable_auth(kTokenTtlS);
    if (!cluster_->start(&error_)) return;
    ready_ = true;
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override {
    PssTest::SetUp();
    ASSERT_TRUE(ready_) << error_;
    vz::test::use_cluster(*cluster_);
  }
  void TearDown() override {
    vzplat::etcd_set_fence("", 0);
    PssTest::TearDown();
  }

  // The writer's election of database db, campaigning as identity.
  static vzplat::ElectionOptions election_of(const char *db, const char *identity) {
    vzplat::ElectionOptions o;
    o.key = vzplat::election_key(db);
    o.identity = identity;
    return o;
  }
  // A file of dir_ holding text, of that mode.
  std::string file(const std::string &name, const std::string &text, mode_t mode) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
    return path;
  }
  // The file made as file() makes it, then given to user uid.
  std::string file_of(uid_t uid, const std::string &name, const std::string &text) {
    const std::string path = file(name, text, 0600);
    EXPECT_EQ(chown(path.c_str(), uid, static_cast<gid_t>(-1)), 0) << path;
    return path;
  }
  // A write that lands only where key is absent: it reports whether it
  // landed, so a repeat of a write that had landed shows.
  static Result create(Client &c, const std::string &key, bool *landed) {
    TxnReply reply;
    const Result r = c.txn({{key, Compare::kCreate, Compare::kEqual, 0, ""}},
                           {{Op::kPut, key, "", "v", 0, 0}}, {}, &reply);
    *landed = reply.succeeded;
    return r;
  }
  static std::vector<KeyValue> read(Client &c, const std::string &key) {
    std::vector<KeyValue> kvs;
    int64_t rev = 0;
    bool more = false;
    EXPECT_EQ(c.range(key, "", 0, 0, &kvs, &rev, &more), Result::kOk) << c.last_error();
    return kvs;
  }

  static EtcdCluster *cluster_;
  static std::string error_;
  static bool ready_;
};

EtcdCluster *SignIn::cluster_ = nullptr;
std::string SignIn::error_;
bool SignIn::ready_ = false;

// Its own one-member cluster, whose password hash makes a sign-in slow.
class SlowSignIn : public SignIn {
 protected:
  static constexpr int kSlowBcryptCost = 13;
  static void SetUpTestSuite() {
    cluster_ = new EtcdCluster(1);
    cluster_->enable_auth(0, kSlowBcryptCost);
    ready_ = cluster_->start(&error_);
  }
};

TEST_F(SignIn, TheBackendAndTheWritersElectionWorkUnderTheRole) {
  const vzplat::ElectionOptions o = election_of("signin.db", "signed-in writer");
  {
    vzplat::Election writer(o);
    std::string holder, why;
    ASSERT_TRUE(writer.campaign_once(&holder, &why)) << why;
    uint32_t st = 1;
    pss2_hdl_t h = open("signin.db", PSS2_OPEN_CREATE, &st);
    ASSERT_EQ(st, 0u) << vzplat::etcd_last_error();
    for (const char *k : {"b", "a", "c"}) {
      ASSERT_EQ(put(h, k, std::string("value ") + k), 0u) << vzplat::etcd_last_error();
    }
    // Renewals outlive the token's life on the members: the keeper signs
    // in again as it needs.
    for (int i = 0; i < 6; ++i) {
      writer.progress();
      sleep_ms(500);
    }
    EXPECT_TRUE(writer.leading());
    EXPECT_EQ(writer.next_change().kind, vzplat::Election::Change::kNone);
    ASSERT_EQ(put(h, "d", "after the token's life"), 0u) << vzplat::etcd_last_error();

    pss2_hdl_t r = open("signin.db", PSS2_OPEN_EXISTING, &st);
    ASSERT_EQ(st, 0u) << vzplat::etcd_last_error();
    EXPECT_EQ(get(r, "b", &st), "value b");
    std::vector<std::string> keys;
    move2key(&r, "a");
    for (std::string k = key_under_cursor(r, &st); st == 0; k = key_under_cursor(r, &st)) {
      keys.push_back(k);
      pss2_move2location(&r, 1, PSS2_LOC_NEXT, &st);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c", "d"}));
    writer.resign();  // revoking a lease needs write on the keys under it
  }
  Client c(cluster_->client_config());
  EXPECT_TRUE(read(c, o.key).empty()) << "the writer's key outlived its revoked lease";
}

// The deployment's way: the daemon and vzcfg take the sign-in from the
// environment; a command that takes the writer's election, and a daemon
// that campaigns for it, say why the cluster could not be asked.
TEST_F(SignIn, TheDaemonSignsInFromItsEnvironmentAndVzcfgSaysWhyARefusedFileFails) {
  ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
  const vz::test::EnvList env = vz::test::cluster_env(*cluster_, 0);
  vz::test::DaemonProcess vzd(dir_);
  ASSERT_TRUE(vzd.start({}, env)) << vzd.err();
  for (int i = 0; i < 100 && vzd.log().find(vz::test::kActiveLine) == std::string::npos; ++i) {
    sleep_ms(100);
  }
  ASSERT_NE(vzd.log().find(vz::test::kActiveLine), std::string::npos) << vzd.log();
  auto vzcfg = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--socket", vzd.socket()});
    return vz::test::run_program(dir_, "vzcfg", args);
  };
  const vz::test::ProgramResult set = vzcfg({"trustpoint", "set", "corp-ca"});
  ASSERT_EQ(set.exit_code, 0) << set.err << vzd.log();
  const vz::test::ProgramResult list = vzcfg({"trustpoint", "list"});
  EXPECT_NE(list.out.find("corp-ca"), std::string::npos) << list.out << list.err;
  EXPECT_EQ(vzd.stop(), 0) << vzd.log();

  vz::test::EnvList refused = env;
  refused.back().second = file("group", cluster_->password() + "\n", 0640);
  const vz::test::ProgramResult take = vz::test::run_program(
      dir_, "vzcfg", {"--db", "conf.db", "--debug-db", "debug.db", "trustpoint", "set", "lab"},
      refused);
  EXPECT_NE(take.exit_code, 0) << take.out;
  EXPECT_NE(take.err.find("group or others may read it"), std::string::npos) << take.err;
  // The check says the cluster could not be read, and why: not a damaged file.
  const vz::test::ProgramResult check = vz::test::run_program(
      dir_, "vzcfg", {"--db", "conf.db", "--debug-db", "debug.db", "check"}, refused);
  EXPECT_NE(check.exit_code, 0) << check.out;
  const std::string said = check.out + check.err;
  EXPECT_NE(said.find("cannot read the database on the cluster"), std::string::npos) << said;
  EXPECT_NE(said.find("group or others may read it"), std::string::npos) << said;
  EXPECT_EQ(said.find("damaged"), std::string::npos) << said;

  // A daemon given the same file stays standby and its log says why.
  vz::test::DaemonProcess standby(dir_);
  ASSERT_TRUE(standby.start({}, refused)) << standby.err();
  const char *const kCannot = "cannot campaign for the writer's election";
  for (int i = 0; i < 100 && standby.log().find(kCannot) == std::string::npos; ++i) sleep_ms(100);
  const std::string log = standby.log();
  EXPECT_NE(log.find(kCannot), std::string::npos) << log;
  EXPECT_NE(log.find("group or others may read it"), std::string::npos) << log;
  // The log is the first daemon's too: nothing active after this one began.
  EXPECT_LT(log.rfind(vz::test::kActiveLine), log.rfind("standby: serving reads")) << log;
  EXPECT_EQ(standby.stop(), 0) << log;
}

TEST_F(SignIn, TheRoleReachesOnlyVzAndACallWithoutTheTokenIsRefused) {
  struct Case {
    const char *name;
    bool signed_in;
    const char *key;
    bool write;
    const char *says;
  } const cases[] = {
      {"a read outside vz/", true, "other/r", false, "permission denied"},
      {"a write outside vz/", true, "other/w", true, "permission denied"},
      {"a read without the token", false, "vz/t/r", false, "permission denied"},
      {"a write without the token", false, "vz/t/w", true, "permission denied"},
  };
  for (const Case &k : cases) {
    vzplat::etcd::Config config = cluster_->client_config();
    if (!k.signed_in) config.user.clear();
    Client c(config);
    bool landed = false;
    std::vector<KeyValue> kvs;
    int64_t rev = 0;
    bool more = false;
    const Result r =
        k.write ? create(c, k.key, &landed) : c.range(k.key, "", 0, 0, &kvs, &rev, &more);
    EXPECT_EQ(r, Result::kFailed) << k.name << ": " << vzplat::etcd::result_name(r);
    EXPECT_NE(c.last_error().find(k.says), std::string::npos) << k.name << ": " << c.last_error();
  }
  std::string out;
  ASSERT_TRUE(cluster_->etcdctl("get --prefix other/", &out)) << out;
  EXPECT_EQ(out, "") << "a refused write landed";
}

TEST_F(SignIn, RefusedSignInSettingsFailEveryCallSayingWhy) {
  const std::string password = cluster_->password();
  const std::string good = cluster_->password_file();
  const std::string link = dir_ + "/link";
  ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
  struct Case {
    const char *name;
    std::string user, path;
    const char *says;
  } const cases[] = {
      {"a wrong password", "vzd", file("wrong", "not-it\n", 0600),
       "sign-in as user \"vzd\" failed (the name or the password is wrong)"},
      {"an unknown user", "nobody", good,
       "sign-in as user \"nobody\" failed (the name or the password is wrong)"},
      {"a file the group may read", "vzd", file("group", password + "\n", 0640),
       "group or others may read it (mode 0640)"},
      {"a file others may read", "vzd", file("others", password + "\n", 0604),
       "group or others may read it (mode 0604)"},
      {"a file the group may write", "vzd", file("group-w", password + "\n", 0620),
       "group or others may write it (mode 0620)"},
      {"a file others may write", "vzd", file("others-w", password + "\n", 0602),
       "group or others may write it (mode 0602)"},
      {"a file of another user", "vzd", file_of(65534, "theirs", password + "\n"),
       "belongs to user 65534"},
      {"a symbolic link", "vzd", link, "a symbolic link, refused"},
      {"a directory", "vzd", dir_, "not a regular file"},
      {"a missing file", "vzd", dir_ + "/none", "No such file"},
      {"a file too large", "vzd", file("large", std::string(2000, 'p'), 0600),
       "larger than 1024 bytes"},
      {"an empty file", "vzd", file("empty", "", 0600), ": empty"},
      {"a user without a password file", "vzd", "", "needs both"},
      {"a password file without a user", "", good, "needs both"},
  };
  for (const Case &k : cases) {
    ASSERT_EQ(plat_set_etcd_login(k.user.c_str(), k.path.c_str()), 0) << k.name;
    for (int call = 0; call < 2; ++call) {
      uint32_t st = 0;
      EXPECT_EQ(open("signin-refused.db", PSS2_OPEN_CREATE, &st), nullptr) << k.name;
      EXPECT_EQ(st, PSS2_ERR_IO) << k.name;
      const std::string &why = vzplat::etcd_last_error();
      EXPECT_NE(why.find(k.says), std::string::npos) << k.name << ": " << why;
      EXPECT_EQ(why.find(password), std::string::npos) << k.name << " shows the password";
      EXPECT_EQ(why.find("not-it"), std::string::npos) << k.name << " shows the password";
    }
  }
  // The client's own verdict on a wrong password: refused, not unknown.
  vzplat::etcd::Config config = cluster_->client_config();
  config.password = "not-it";
  Client c(config);
  bool landed = false;
  EXPECT_EQ(create(c, "vz/t/wrong-password", &landed), Result::kFailed) << c.last_error();
}

// Each row makes the members refuse the token a client holds; the next
// call, a write, signs in again and is repeated once: three requests, and
// the write lands once.
TEST_F(SignIn, ATokenTheMembersNoLongerTakeIsRenewedAndTheCallRepeatedOnce) {
  struct Case {
    const char *name;
    // etcdctl arguments, before the password file; null: idle past the
    // token's life.
    const char *invalidate;
  } const cases[] = {
      {"expired", nullptr},
      {"revoked: the user's password set again", "user passwd vzd --interactive=false <"},
  };
  for (const Case &k : cases) {
    Client c(cluster_->client_config());
    const std::string key = std::string("vz/t/renewed/") + k.name;
    ASSERT_EQ(read(c, key).size(), 0u) << k.name;  // signed in
    if (k.invalidate == nullptr) {
      sleep_ms(kPastTokenLifeMs);
    } else {
      std::string out;
      ASSERT_TRUE(cluster_->etcdctl(std::string(k.invalidate) + cluster_->password_file(), &out))
          << out;
    }
    const uint64_t before = c.requests();
    bool landed = false;
    ASSERT_EQ(create(c, key, &landed), Result::kOk) << k.name << ": " << c.last_error();
    EXPECT_TRUE(landed) << k.name << ": the repeat found its own write";
    EXPECT_EQ(c.requests() - before, 3u) << k.name << ": the refused call, the sign-in, the repeat";
    const std::vector<KeyValue> kvs = read(c, key);
    ASSERT_EQ(kvs.size(), 1u) << k.name;
    EXPECT_EQ(kvs[0].version, 1) << k.name;
  }
}

TEST_F(SignIn, ASignedInWriteWhoseReplyWasLostIsUnknownAndNeverRepeated) {
  const std::string member = cluster_->client_url(0);
  vz::test::ReplyCutProxy proxy(std::stoi(member.substr(member.rfind(':') + 1)));
  std::string error;
  ASSERT_TRUE(proxy.start(&error)) << error;
  vzplat::etcd::Config config = cluster_->client_config(0, 1000);
  config.endpoints = {proxy.url()};
  Client c(config);
  const std::string key = "vz/t/lost-reply";
  ASSERT_EQ(read(c, key).size(), 0u) << "signed in through the relay";
  proxy.arm(2000);
  const uint64_t before = c.requests();
  TxnReply reply;
  const Result r = c.txn({{key, Compare::kCreate, Compare::kEqual, 0, ""}},
                         {{Op::kPut, key, "", std::string(4096, 'v'), 0, 0}}, {}, &reply);
  EXPECT_EQ(r, Result::kUnknown) << c.last_error();
  EXPECT_EQ(proxy.cut(), 1);
  EXPECT_EQ(c.requests() - before, 1u) << "a write whose reply was lost was sent again";
  Client direct(cluster_->client_config());
  const std::vector<KeyValue> kvs = read(direct, key);
  ASSERT_EQ(kvs.size(), 1u) << "the write committed behind the cut reply";
  EXPECT_EQ(kvs[0].version, 1);
}

TEST_F(SignIn, ThreadsWhoseTokenExpiredShareOneSignIn) {
  constexpr int kThreads = 8;
  Client c(cluster_->client_config());
  ASSERT_EQ(read(c, "vz/t/threads").size(), 0u);
  sleep_ms(kPastTokenLifeMs);
  const uint64_t before = c.requests();
  std::vector<Result> results(kThreads, Result::kBadReply);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      bool landed = false;
      results[i] = create(c, "vz/t/threads/" + std::to_string(i), &landed);
    });
  }
  for (std::thread &t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(results[i], Result::kOk) << i;
  // Each write at most refused and repeated, and one sign-in for all.
  EXPECT_LE(c.requests() - before, 2u * kThreads + 1);
}

TEST_F(SignIn, FailoverKeepsWorkingAndSignsInAgainOnTheMemberReached) {
  Client c(cluster_->client_config(0));
  bool landed = false;
  ASSERT_EQ(create(c, "vz/t/failover/before", &landed), Result::kOk) << c.last_error();
  cluster_->kill_member(0);
  ASSERT_TRUE(cluster_->wait_quorum(10000));
  // Once the client saw the connection end (it looks every 100 ms); a write
  // sent to the member as it died has an unknown outcome.
  sleep_ms(300);
  EXPECT_EQ(create(c, "vz/t/failover/at once", &landed), Result::kOk) << c.last_error();
  sleep_ms(kPastTokenLifeMs);  // the token expires on the member reached too
  const uint64_t before = c.requests();
  EXPECT_EQ(create(c, "vz/t/failover/later", &landed), Result::kOk) << c.last_error();
  EXPECT_TRUE(landed);
  EXPECT_EQ(c.requests() - before, 3u) << "signed in again on the member reached";
  std::string error;
  ASSERT_TRUE(cluster_->restart_member(0, &error)) << error;
}

// A sign-in slower than a call's bound: the member checks the password
// with bcrypt, here at a cost that makes one check take about half a
// second, longer than the call's bound of 250 ms and than the writer's
// election gives its calls (a quarter of the lease, 500 ms). The sign-in
// has a bound of its own, so the client and the election still get in,
// where before each call cut the sign-in short and the next began it anew.
TEST_F(SlowSignIn, ASignInSlowerThanTheCallsBoundStillGetsIn) {
  constexpr int kBoundMs = 250;
  Client c(cluster_->client_config(0, kBoundMs));
  const auto started = std::chrono::steady_clock::now();
  bool landed = false;
  ASSERT_EQ(create(c, "vz/t/slow", &landed), Result::kOk) << c.last_error();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  EXPECT_GT(took.count(), kBoundMs) << "the sign-in no longer outlasts the call's bound";
  EXPECT_EQ(c.requests(), 2u) << "one sign-in, then the call";

  vzplat::Election writer(election_of("slow.db", "slow sign-in"));
  std::string holder, why;
  EXPECT_TRUE(writer.campaign_once(&holder, &why)) << why;
}

}  // namespace
