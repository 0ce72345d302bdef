// election_keeper.cc: the writer's election in the cluster module
// (cluster_module.h): the campaign, the keeper thread and its lease rule,
// and the term's changes as the owner sees them (vzplat/election.h), over
// the backend's client, as the election's forwarder (election.cc in the
// platform) asks for them.
//
// The keeper has a client of its own (a connection is not shared between
// threads), with a time-out short enough that one renewal that hangs
// cannot use up the lease. Every call to the cluster happens outside the
// state's lock; the owner's calls (progress, CallGuard) touch atomics only.
//
// The owners fork (the store check's child, vzcfg's reading child) while a
// keeper runs. A child gets only the forking thread, and with it every lock
// the keeper held at that moment (the allocator's, the TLS library's): the
// keeper does its work holding the fork gate and lets go of it only to
// sleep, and fork takes the gate first (pthread_atfork), so a child is
// always born while every keeper sleeps.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cluster_module.h"
#include "etcd_backend.h"
#include "etcd_client.h"
#include "vzplat/election.h"
#include "vzplat/settings.h"

namespace vzplat {
namespace {

// How many leases a key without a lease may stand before a campaign
// clears it.
constexpr int64_t kStrayBoundLeases = 5;

std::mutex g_fork_gate;

void install_fork_gate() {
  static std::once_flag once;
  std::call_once(once, [] {
    // gRPC's first: the gate's handler then runs before gRPC's.
    etcd::detail::install_fork_handlers();
    pthread_atfork([] { g_fork_gate.lock(); }, [] { g_fork_gate.unlock(); },
                   [] { g_fork_gate.unlock(); });
  });
}

int64_t mono_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

struct KeeperState {
  ElectionOptions o;
  std::unique_ptr<etcd::Client> client;
  std::mutex mu;
  std::condition_variable cv;
  std::thread thread;
  bool started = false;
  bool stop = false;
  // kStandby: campaigning; kTerm: won, renewing; kEnded: the term is over,
  // the owner has not heard yet.
  enum Phase { kStandby, kTerm, kEnded } phase = kStandby;
  bool won_told = false;  // the owner heard of this term (the fence is set)
  int64_t lease = 0;
  int64_t create_revision = 0;
  int64_t last_renewed_ms = 0;
  std::string holder;
  std::string why;
  std::string campaign_failure;
  // A key without a lease, found by the campaigns: its create revision and
  // when it was first seen (it never expires by itself).
  int64_t stray_revision = 0;
  int64_t stray_since_ms = 0;
  std::atomic<bool> leading{false};
  std::atomic<int64_t> progress_ms{0};
  std::atomic<int64_t> call_start_ms{0};  // 0: no call in progress
  std::atomic<int64_t> call_bound_ms{0};

  int64_t renew_every_ms() const { return o.ttl_s * 1000 / 4; }
  int64_t progress_window_ms() const { return o.ttl_s * 1000 / 2; }
  int64_t stray_bound_ms() const {
    return o.stray_bound_ms > 0 ? o.stray_bound_ms : o.ttl_s * 1000 * kStrayBoundLeases;
  }

  // A key that no lease holds: reported, and cleared once it has stood
  // unchanged for the bound (a key put by hand would else keep every
  // candidate standby for good). False while the bound runs (*fail says
  // so); true once it is gone.
  bool clear_stray(const etcd::KeyValue &kv, std::string *fail) {
    const int64_t now = mono_ms();
    if (kv.create_revision != stray_revision) {
      stray_revision = kv.create_revision;
      stray_since_ms = now;
    }
    const std::string what = "the election key " + o.key + " has no lease (put by hand?)";
    if (now - stray_since_ms < stray_bound_ms()) {
      *fail = what + "; it is cleared once it has stood unchanged for " +
              std::to_string(stray_bound_ms()) + " ms";
      return false;
    }
    etcd::Compare same{o.key, etcd::Compare::kCreate, etcd::Compare::kEqual, kv.create_revision,
                       ""};
    etcd::Op del{etcd::Op::kDelete, o.key, "", "", 0};
    etcd::TxnReply reply;
    if (client->txn({same}, {del}, {}, &reply) != etcd::Result::kOk) {
      *fail = what + "; clearing it failed: " + client->last_error();
      return false;
    }
    *fail = what + ": cleared after " + std::to_string(now - stray_since_ms) + " ms";
    stray_revision = 0;
    return reply.succeeded;
  }

  // One campaign: a look at the key, and when it is absent a lease and the
  // transaction that creates the key only if it is still absent. *seen, the
  // holder found, goes to logs and stderr: escaped, since anyone who may
  // write the key chose its bytes.
  bool campaign(std::string *seen, std::string *fail) {
    std::vector<etcd::KeyValue> kvs;
    int64_t rev = 0;
    bool more = false;
    if (client->range(o.key, "", 0, 1, &kvs, &rev, &more) != etcd::Result::kOk) {
      *fail = client->last_error();
      return false;
    }
    if (!kvs.empty() && kvs[0].lease == 0 && clear_stray(kvs[0], fail)) kvs.clear();
    if (!kvs.empty()) {
      *seen = etcd::printable(kvs[0].value);
      return false;
    }
    stray_revision = 0;
    int64_t id = 0, granted = 0;
    if (client->lease_grant(o.ttl_s, &id, &granted) != etcd::Result::kOk) {
      *fail = client->last_error();
      return false;
    }
    const int64_t granted_at = mono_ms();
    etcd::Compare absent{o.key, etcd::Compare::kCreate, etcd::Compare::kEqual, 0, ""};
    etcd::Op put{etcd::Op::kPut, o.key, "", o.identity, id};
    etcd::Op look{etcd::Op::kRange, o.key, "", "", 0};
    etcd::TxnReply reply;
    const etcd::Result r = client->txn({absent}, {put}, {look}, &reply);
    if (r != etcd::Result::kOk || !reply.succeeded) {
      if (r != etcd::Result::kOk) *fail = client->last_error();
      if (r == etcd::Result::kOk && !reply.ranges.empty() && !reply.ranges[0].empty()) {
        *seen = etcd::printable(reply.ranges[0][0].value);
      }
      client->lease_revoke(id);
      return false;
    }
    std::lock_guard<std::mutex> lock(mu);
    lease = id;
    create_revision = reply.revision;  // the key was created in this revision
    last_renewed_ms = granted_at;
    holder = o.identity;
    why.clear();
    won_told = false;
    phase = kTerm;
    leading = true;
    return true;
  }

  void end_term(const std::string &reason) {
    int64_t id = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (phase != kTerm) return;
      phase = kEnded;
      leading = false;
      why = reason;
      id = lease;
      lease = 0;
      // Whether or not the revoke below reaches the cluster.
      etcd_drop_fence(o.key, create_revision);
    }
    // The key goes now rather than at the lease's end; the term is over
    // either way, and a failed revoke changes nothing.
    client->lease_revoke(id);
  }

  // Why the election key is no longer this term's: deleted, or replaced
  // (another create revision or lease) from outside; "" while it is, or
  // when the cluster did not answer (the lease rule handles that).
  std::string key_lost(int64_t id) {
    std::vector<etcd::KeyValue> kvs;
    int64_t rev = 0;
    bool more = false;
    if (client->range(o.key, "", 0, 1, &kvs, &rev, &more) != etcd::Result::kOk) return "";
    int64_t created = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      created = create_revision;
    }
    if (kvs.empty()) {
      return "the election key " + o.key +
             " was deleted from outside the election (etcdctl del?) while this term held it";
    }
    if (kvs[0].create_revision != created || kvs[0].lease != id) {
      return "the election key " + o.key +
             " was replaced from outside the election while this term held it";
    }
    return "";
  }

  // Renewals the cluster did not answer for longer than the lease, kept
  // for the campaign failure text the owner logs.
  void say_unanswered(const std::string &why) {
    std::lock_guard<std::mutex> lock(mu);
    campaign_failure = "no renewal of the writer's lease was answered for longer than the lease (" +
                       why + "); the term goes on until the cluster answers";
  }

  // The lease rule (vzplat/election.h).
  void renew() {
    const int64_t now = mono_ms();
    int64_t renewed = 0, id = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (phase != kTerm) return;
      renewed = last_renewed_ms;
      id = lease;
    }
    const int64_t ttl_ms = o.ttl_s * 1000;
    const int64_t start = call_start_ms.load();
    const bool in_call = start != 0 && now - start < call_bound_ms.load();
    const int64_t quiet = now - progress_ms.load();
    if (!in_call && quiet >= progress_window_ms()) {
      end_term(start != 0
                   ? "a call ran past its bound of " + std::to_string(call_bound_ms.load()) + " ms"
                   : "the loop made no progress for " + std::to_string(quiet) + " ms");
      return;
    }
    int64_t left = 0;
    const etcd::Result r = client->lease_keepalive(id, &left);
    if (r == etcd::Result::kOk && left > 0) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (phase == kTerm && lease == id) last_renewed_ms = now;
        campaign_failure.clear();
      }
      if (const std::string lost = key_lost(id); !lost.empty()) end_term(lost);
    } else if (r == etcd::Result::kOk) {
      end_term(
          "the cluster says the lease has expired (the process was stopped, or cut off, "
          "for longer than the lease)");
    } else if (mono_ms() - renewed >= ttl_ms) {
      // The cluster did not answer within the lease: its leader may have
      // changed, and a new leader extends every lease, so only its answer
      // ends the term. Meanwhile every write still carries the fence.
      say_unanswered(client->last_error());
    }
  }

  void keep() {
    std::unique_lock<std::mutex> lock(mu);
    while (!stop) {
      const Phase p = phase;
      lock.unlock();
      std::unique_lock<std::mutex> gate(g_fork_gate);
      int64_t wait_ms = o.campaign_ms;
      if (p == kStandby) {
        std::string seen, fail;
        const bool won = campaign(&seen, &fail);
        std::lock_guard<std::mutex> l(mu);
        campaign_failure = fail;
        if (!won && !seen.empty()) holder = seen;
        if (!won && !fail.empty()) holder.clear();
      } else if (p == kTerm) {
        renew();
        wait_ms = renew_every_ms();
      }
      gate.unlock();
      lock.lock();
      if (phase == kTerm && p != kTerm) wait_ms = renew_every_ms();
      cv.wait_for(lock, std::chrono::milliseconds(wait_ms), [&] { return stop; });
    }
  }
};

class KeeperElection final : public ElectionWork {
 public:
  explicit KeeperElection(const ElectionOptions &options);
  ~KeeperElection() override;
  void start() override;
  bool campaign_once(std::string *holder, std::string *why) override;
  Election::Change next_change() override;
  bool leading() const override;
  void fence_again() override;
  std::string holder() const override;
  std::string campaign_failure() const override;
  void progress() override;
  void call_started(int64_t bound_ms) override;
  void call_ended() override;
  void resign() override;

 private:
  std::shared_ptr<KeeperState> s_;
};

}  // namespace

KeeperElection::KeeperElection(const ElectionOptions &options)
    : s_(std::make_shared<KeeperState>()) {
  s_->o = options;
  etcd::Config config = etcd_shared_client().config();
  // One renewal that hangs must leave time for the next within the lease.
  config.timeout_ms = static_cast<int>(s_->o.ttl_s * 1000 / 4);
  s_->client = std::make_unique<etcd::Client>(config);
  s_->progress_ms = mono_ms();
}

// The keeper stops first: a campaign it has in flight may still win, and
// that term is resigned too.
KeeperElection::~KeeperElection() {
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->stop = true;
  }
  s_->cv.notify_all();
  if (s_->thread.joinable()) s_->thread.join();
  resign();
}

void KeeperElection::start() {
  std::lock_guard<std::mutex> lock(s_->mu);
  if (s_->started) return;
  s_->started = true;
  install_fork_gate();
  s_->thread = std::thread([s = s_] { s->keep(); });
}

bool KeeperElection::campaign_once(std::string *holder, std::string *why) {
  progress();
  if (!s_->campaign(holder, why)) return false;
  const Election::Change c = next_change();
  start();
  return c.kind == Election::Change::kWon;
}

Election::Change KeeperElection::next_change() {
  std::lock_guard<std::mutex> lock(s_->mu);
  Election::Change c;
  if (s_->phase == KeeperState::kTerm && !s_->won_told) {
    s_->won_told = true;
    etcd_set_fence(s_->o.key, s_->create_revision);
    c.kind = Election::Change::kWon;
    c.create_revision = s_->create_revision;
  } else if (s_->phase == KeeperState::kEnded) {
    // A term the owner never heard of set no fence: nothing to step down from.
    if (s_->won_told) {
      c.kind = Election::Change::kLost;
      c.why = s_->why;
    }
    s_->phase = KeeperState::kStandby;
    s_->won_told = false;
    s_->cv.notify_all();
  }
  return c;
}

bool KeeperElection::leading() const { return s_->leading.load(); }

void KeeperElection::fence_again() {
  std::lock_guard<std::mutex> lock(s_->mu);
  if (s_->phase == KeeperState::kTerm && s_->won_told)
    etcd_set_fence(s_->o.key, s_->create_revision);
}

std::string KeeperElection::holder() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->holder;
}

std::string KeeperElection::campaign_failure() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->campaign_failure;
}

void KeeperElection::progress() { s_->progress_ms = mono_ms(); }

void KeeperElection::call_started(int64_t bound_ms) {
  s_->call_bound_ms = bound_ms;
  s_->call_start_ms = mono_ms();
}

void KeeperElection::call_ended() {
  s_->call_start_ms = 0;
  progress();
}

void KeeperElection::resign() { s_->end_term("resigned"); }

std::unique_ptr<ElectionWork> make_keeper_election(const ElectionOptions &options) {
  return std::make_unique<KeeperElection>(options);
}

}  // namespace vzplat
