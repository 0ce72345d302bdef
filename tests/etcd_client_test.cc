// The etcd client against a real three-member cluster: reads, writes,
// transactions and leases as the cluster answers them, byte keys and
// values, the refusals of its TLS setup (a client key file others may
// read among them), failover between endpoints, and the escaping of bytes
// read from the cluster before they are shown.
#include "platform/cluster/etcd_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/etcd_cluster.h"
#include "support/test_env.h"

namespace {

using vzplat::etcd::Client;
using vzplat::etcd::Compare;
using vzplat::etcd::Config;
using vzplat::etcd::KeyValue;
using vzplat::etcd::Op;
using vzplat::etcd::Result;
using vzplat::etcd::TxnReply;

// Runs the client's calls against one three-member cluster that the whole suite shares. The
// cluster starts once before the first test and goes down after the last, while each test gets a
// client of its own. What a test writes stays in the cluster for the next one, so each test keeps
// to its own key prefix (t1/ to t6/); a new test needs an unused one. A test that disturbs a
// member has to bring it back before it ends.
class EtcdClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = new vz::test::EtcdCluster(3);
    std::string error;
    // A failed start is only recorded here; SetUp then fails each test with the reason, before a
    // client is made.
    if (!cluster_->start(&error)) start_error_ = new std::string(error);
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(start_error_, nullptr) << *start_error_;
    client_ = std::make_unique<Client>(cluster_->client_config());
  }

  static vz::test::EtcdCluster *cluster_;
  // Null as long as the cluster started; otherwise the text of the failure.
  static std::string *start_error_;
  std::unique_ptr<Client> client_;
};

vz::test::EtcdCluster *EtcdClientTest::cluster_ = nullptr;
std::string *EtcdClientTest::start_error_ = nullptr;

// Reads the keys from `from` up to but not including `to`, or the single key `from` when `to` is
// empty. Revision 0 reads the current state and limit 0 sets no limit. A failed read is recorded
// as a non-fatal failure and the caller still gets a vector, so callers check its size before
// indexing.
std::vector<KeyValue> read_range(Client &c, const std::string &from, const std::string &to,
                                 int64_t revision = 0, int64_t limit = 0, bool *more = nullptr) {
  std::vector<KeyValue> out;
  int64_t rev = 0;
  bool m = false;
  EXPECT_EQ(c.range(from, to, revision, limit, &out, &rev, &m), Result::kOk) << c.last_error();
  if (more != nullptr) *more = m;
  return out;
}

TEST_F(EtcdClientTest, PutRangeAndRemoveKeepEveryByte) {
  // The length is given because a literal would otherwise end at its zero byte. The prefix ends in
  // 0xff, which cannot be counted up, so the end of its range has to come from the byte before it:
  // t1/ followed by 0x01.
  const std::string prefix("t1/\x00\xff", 5);
  // Listed in ascending byte order, the order a range returns, because the loop below compares by
  // index. Between them the entries cover an empty value, a zero byte at a key's end, bytes that
  // are not valid UTF-8, and a value of 3000 bytes.
  const std::vector<std::pair<std::string, std::string>> entries = {
      {prefix + "a", ""},
      {prefix + std::string("b\x00", 2), std::string("\x00\x01\xfe\xff", 4)},
      {prefix + "c", std::string(3000, 'v')},
  };
  int64_t first_rev = 0;
  for (const auto &[k, v] : entries) {
    int64_t rev = 0;
    ASSERT_EQ(client_->put(k, v, 0, &rev), Result::kOk) << client_->last_error();
    // Compares with 0 for the first put and with the first put's revision for the later ones.
    EXPECT_GT(rev, first_rev);
    if (first_rev == 0) first_rev = rev;
  }
  const auto all = read_range(*client_, prefix, vzplat::etcd::prefix_end(prefix));
  ASSERT_EQ(all.size(), entries.size());
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].key, entries[i].first);
    EXPECT_EQ(all[i].value, entries[i].second);
    EXPECT_GT(all[i].create_revision, 0);
    // A key's version counts its writes since it was created, and each key was put once.
    EXPECT_EQ(all[i].version, 1);
  }
  // A limited read says more remain; an old revision sees the old state.
  bool more = false;
  EXPECT_EQ(read_range(*client_, prefix, vzplat::etcd::prefix_end(prefix), 0, 2, &more).size(), 2u);
  EXPECT_TRUE(more);
  // At the first put's revision only the key ending in "a" existed, hence one of the three.
  EXPECT_EQ(read_range(*client_, prefix, vzplat::etcd::prefix_end(prefix), first_rev).size(), 1u);
  int64_t deleted = 0;
  ASSERT_EQ(client_->remove(prefix, vzplat::etcd::prefix_end(prefix), &deleted), Result::kOk);
  EXPECT_EQ(deleted, 3);
  EXPECT_TRUE(read_range(*client_, prefix, vzplat::etcd::prefix_end(prefix)).empty());
}

TEST_F(EtcdClientTest, TxnRunsOneBranchByItsCompares) {
  ASSERT_EQ(client_->put("t2/guard", "g", 0, nullptr), Result::kOk);
  std::vector<KeyValue> guard = read_range(*client_, "t2/guard", "");
  ASSERT_EQ(guard.size(), 1u);
  struct Case {
    const char *name;
    Compare when;
    bool succeeds;
  };
  // The order of the rows matters: a row that succeeds leaves t2/out in place and a row that fails
  // deletes it, expecting to find it. Each failing row therefore has to follow a succeeding one;
  // two in a row would delete 0 keys the second time.
  const Case cases[] = {
      {"create revision equal",
       {"t2/guard", Compare::kCreate, Compare::kEqual, guard[0].create_revision, ""},
       true},
      {"create revision other",
       {"t2/guard", Compare::kCreate, Compare::kEqual, guard[0].create_revision + 1, ""},
       false},
      {"absent key created at 0", {"t2/none", Compare::kCreate, Compare::kEqual, 0, ""}, true},
      {"value equal", {"t2/guard", Compare::kValue, Compare::kEqual, 0, "g"}, true},
      {"value not equal", {"t2/guard", Compare::kValue, Compare::kNotEqual, 0, "g"}, false},
      {"version greater", {"t2/guard", Compare::kVersion, Compare::kGreater, 0, ""}, true},
      {"mod revision less",
       {"t2/guard", Compare::kMod, Compare::kLess, guard[0].mod_revision, ""},
       false},
      {"lease equal 0", {"t2/guard", Compare::kLease, Compare::kEqual, 0, ""}, true},
  };
  for (const Case &c : cases) {
    TxnReply reply;
    // The range runs after the put in the same transaction and so sees its value. The reply lists
    // results by kind, which is why two operations give only one entry in ranges.
    const std::vector<Op> then = {{Op::kPut, "t2/out", "", "then", 0, 0},
                                  {Op::kRange, "t2/out", "", "", 0, 0}};
    const std::vector<Op> otherwise = {{Op::kDelete, "t2/out", "", "", 0, 0}};
    ASSERT_EQ(client_->txn({c.when}, then, otherwise, &reply), Result::kOk)
        << c.name << ": " << client_->last_error();
    EXPECT_EQ(reply.succeeded, c.succeeds) << c.name;
    EXPECT_GT(reply.revision, 0) << c.name;
    if (c.succeeds) {
      ASSERT_EQ(reply.ranges.size(), 1u) << c.name;
      ASSERT_EQ(reply.ranges[0].size(), 1u) << c.name;
      EXPECT_EQ(reply.ranges[0][0].value, "then") << c.name;
    } else {
      ASSERT_EQ(reply.deleted.size(), 1u) << c.name;
      EXPECT_EQ(reply.deleted[0], 1) << c.name;  // the success before put it there
    }
  }
}

TEST_F(EtcdClientTest, LeaseKeepsItsKeysUntilRevoked) {
  int64_t id = 0, ttl = 0;
  ASSERT_EQ(client_->lease_grant(5, &id, &ttl), Result::kOk) << client_->last_error();
  EXPECT_NE(id, 0);
  EXPECT_EQ(ttl, 5);
  ASSERT_EQ(client_->put("t3/leased", "x", id, nullptr), Result::kOk);
  auto kvs = read_range(*client_, "t3/leased", "");
  ASSERT_EQ(kvs.size(), 1u);
  EXPECT_EQ(kvs[0].lease, id);
  int64_t left = 0;
  ASSERT_EQ(client_->lease_keepalive(id, &left), Result::kOk) << client_->last_error();
  EXPECT_GT(left, 0);
  ASSERT_EQ(client_->lease_revoke(id), Result::kOk) << client_->last_error();
  // Revoking the lease deletes the keys attached to it, with no wait for the 5 seconds to run out.
  EXPECT_TRUE(read_range(*client_, "t3/leased", "").empty());
  // Renewing a lease that is gone is still answered kOk; only the remaining time of 0 tells it
  // from a live one. A caller that looks at the result alone would take the lease for held.
  ASSERT_EQ(client_->lease_keepalive(id, &left), Result::kOk) << client_->last_error();
  EXPECT_EQ(left, 0);
}

TEST_F(EtcdClientTest, RefusesWhatTheTlsSetupForbids) {
  struct Case {
    const char *name;
    Config config;
    Result want;
  };
  Config http = cluster_->client_config();
  // Only one of the three endpoints is plain http, yet the whole configuration is refused: the
  // call gives kFailed and does not go on to the https ones.
  http.endpoints[1] = "http://127.0.0.1:1";
  Config stranger = cluster_->client_config();
  stranger.cert = cluster_->stranger_cert();
  stranger.key = cluster_->stranger_key();
  Config no_cert = cluster_->client_config();
  no_cert.cert.clear();
  no_cert.key.clear();
  Config no_ca = cluster_->client_config();
  no_ca.ca.clear();  // the system's authorities do not vouch for the members
  const Case cases[] = {
      {"an http:// endpoint", http, Result::kFailed},
      {"a certificate of another authority", stranger, Result::kUnreachable},
      {"no client certificate", no_cert, Result::kUnreachable},
      {"members not checked against the cluster's CA", no_ca, Result::kUnreachable},
  };
  for (const Case &c : cases) {
    Client client(c.config);
    EXPECT_EQ(client.put("t4/x", "x", 0, nullptr), c.want) << c.name << ": " << client.last_error();
    EXPECT_FALSE(client.last_error().empty()) << c.name;
  }
  // Read with the fixture's own client, to show that none of the refused puts reached the cluster.
  EXPECT_TRUE(read_range(*client_, "t4/x", "").empty());
}

// A copy of the client's key with an owner, a group and a mode: the key is
// taken only where no one but its owner may read it, or root shares it with
// the process's own group alone; a refusal says what to chmod and sends
// nothing.
TEST_F(EtcdClientTest, TakesAKeyFileOnlyWhereOthersCannotReadIt) {
  const std::string dir = vz::test::make_temp_dir("vz-etcd-key");
  std::stringstream pem;
  pem << std::ifstream(cluster_->client_key()).rdbuf();
  // Picks a group that differs from the process's own: 65534, or 65533 when the process already
  // runs as 65534.
  const gid_t own = getegid(), other = own == 65534 ? 65533 : 65534;
  struct Case {
    const char *name;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    // The part of the error expected for a refusal. The last two rows are both mode 0640 and
    // differ in the reason: in one the group is not the process's, in the other it is, but the
    // owner is not root.
    const char *says;  // nullptr: taken
  } const cases[] = {
      {"the owner's alone", 0, own, 0600, nullptr},
      {"root's, shared with the process's group", 0, own, 0640, nullptr},
      {"readable by others", 0, own, 0644, "others may read it (mode 0644): chmod 0600"},
      {"shared with another group", 0, other, 0640, "its group may read it (mode 0640)"},
      {"another user's, shared with the group", 65534, own, 0640, "its group may read it"},
  };
  int n = 0;
  for (const Case &k : cases) {
    const std::string path = dir + "/key" + std::to_string(n++) + ".pem";
    // The temporary stream is closed at the end of this statement, so the key is fully written
    // before its owner and mode are set and the client reads it.
    std::ofstream(path) << pem.str();
    // Giving a file to another user takes root, so the test has to run as root.
    ASSERT_EQ(chown(path.c_str(), k.uid, k.gid), 0) << k.name;
    ASSERT_EQ(chmod(path.c_str(), k.mode), 0) << k.name;
    Config c = cluster_->client_config();
    c.key = path;
    Client client(c);
    std::vector<KeyValue> out;
    int64_t rev = 0;
    bool more = false;
    const uint64_t before = client.requests();
    // Nothing writes t6/x, so an accepted key file gives kOk with an empty result.
    const Result r = client.range("t6/x", "", 0, 0, &out, &rev, &more);
    if (k.says == nullptr) {
      EXPECT_EQ(r, Result::kOk) << k.name << ": " << client.last_error();
      continue;
    }
    EXPECT_EQ(r, Result::kFailed) << k.name;
    // An unchanged request count shows that the file was refused before anything was sent.
    EXPECT_EQ(client.requests(), before) << k.name;
    EXPECT_NE(client.last_error().find(k.says), std::string::npos)
        << k.name << ": " << client.last_error();
    EXPECT_NE(client.last_error().find(path), std::string::npos) << client.last_error();
  }
  vz::test::remove_tree(dir);
}

// Each byte outside printable ASCII becomes four characters, so 0x1b turns into a backslash, x, 1
// and b. The backslash is escaped too, although it is printable, which keeps the output
// unambiguous. The last row is built with its length so that its zero byte is kept.
TEST(Printable, KeepsPrintableAsciiAndEscapesEveryOtherByte) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"vzd pid 12 on a (socket /run/vzd.sock)", "vzd pid 12 on a (socket /run/vzd.sock)"},
      {"x\nvzd: active: this daemon is the writer", "x\\x0avzd: active: this daemon is the writer"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {"a\\x41", "a\\x5cx41"},  // a backslash cannot forge an escape
      {std::string("\0\x7f\xff", 3), "\\x00\\x7f\\xff"},
  };
  for (const auto &c : cases) EXPECT_EQ(vzplat::etcd::printable(c.in), c.want) << c.in;
}

TEST_F(EtcdClientTest, FailsOverToTheNextEndpoint) {
  Config c = cluster_->client_config(0, 1500);
  c.endpoints.insert(c.endpoints.begin(), "https://127.0.0.1:1");  // nobody listens
  Client client(c);
  ASSERT_EQ(client.put("t5/x", "y", 0, nullptr), Result::kOk) << client.last_error();
  EXPECT_EQ(read_range(client, "t5/x", "").at(0).value, "y");
  // A stopped member accepts connections but never answers: a new
  // connection to it times out unsent and the call goes on to the next,
  // within the call's bound.
  // (Should it have led, the others elect a leader first: a write sent
  // meanwhile may time out, its outcome unknown.)
  cluster_->pause_member(0);
  ASSERT_TRUE(cluster_->wait_quorum(10000));
  // A new client, because the one above already holds a connection and would not have to open one.
  Client fresh(cluster_->client_config(0, 4000));
  EXPECT_EQ(fresh.put("t5/y", "z", 0, nullptr), Result::kOk) << fresh.last_error();
  cluster_->resume_member(0);
  Config none = cluster_->client_config(0, 500);
  none.endpoints = {"https://127.0.0.1:1", "https://127.0.0.1:2"};
  Client nowhere(none);
  EXPECT_EQ(nowhere.put("t5/z", "z", 0, nullptr), Result::kUnreachable);
  // Naming the second endpoint shows that the call went past the first before it gave up.
  EXPECT_NE(nowhere.last_error().find("127.0.0.1:2"), std::string::npos) << nowhere.last_error();
}

}  // namespace
