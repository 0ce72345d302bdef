// election.h: one writer across machines on the replicated storage
// backend: an election on the cluster, its lease kept alive by a rule that
// a hung writer cannot cheat, and the fence that every store and delete of
// the winner carries.
//
// Only the tools use this header (the daemon and the operator's tool); the
// library's rooms cannot include it (cmake/rooms.cmake). It has a meaning
// only when the storage service runs on the cluster (VZ_PLATFORM_STORE=etcd);
// on LMDB the file writer locks of the tools keep one writer per file. It
// is declared and links in every build: the election's work is the
// cluster module's (libvzplatform_cluster.so, loaded at the first use of
// the cluster), and a build without it, or a process that cannot load it,
// has an election that never wins; its campaign says why ("this build has
// no cluster backend", or why the module could not be loaded).
//
// Campaign. A candidate is standby until it wins: it looks at the election
// key (a range read every campaign_ms), and when the key is absent it is
// granted a lease of ttl_s seconds and creates the key under it in one
// transaction that succeeds only if the key is still absent (its create
// revision is 0). The key's value says who holds it (the identity), so a
// refusal can name the writer. Winning gives a term: the key and the
// create revision the transaction gave it. The owner then calls
// next_change(), which sets the storage service's fence to that term
// (etcd_set_fence): from then on each store and delete of this process
// commits only in a transaction whose compare says the key still has that
// create revision. The key lives only as long as its lease, so once the
// lease is gone no store of this process can commit, however long it was
// paused, partitioned or slow, and a later winner's key (another create
// revision) does not let it in either.
//
// The lease rule. A keeper thread renews the lease every ttl_s/4 seconds,
// but only while the owner is alive by this rule:
//   - the owner's loop made progress (progress()) within the last
//     ttl_s/2 seconds, or
//   - a call is in progress (CallGuard) and has run for less than its own
//     bound: a key-pair SET may hold the daemon's loop for up to 150 s in
//     its key-file step, so the daemon gives that call a bound of 150 s
//     plus the request bound, every other call the request bound
//     (kRequestMs of the daemon's server).
// When neither holds, the keeper stops renewing for good: the term is
// over, the lease runs out on the cluster at most ttl_s seconds after its
// last renewal, and the key goes with it. So the lease outlives the
// owner's last sign of life by at most ttl_s/2 + ttl_s/4 + ttl_s seconds
// (3.5 s with the default 2 s), or a call by its bound plus as much: a
// hung daemon never keeps the lease.
// The term is also over when the cluster says the lease has expired (a
// renewal answers TTL 0: the whole process was stopped, or cut off, for
// longer than the lease). Renewals the cluster does not answer do not end
// it by themselves: when the cluster's leader is lost, no renewal is
// answered until a new leader is elected, and the new leader extends
// every lease by its election time-out, so the lease outlives the
// election; ending the term then would give up a term the cluster still
// holds. The cluster's answer decides: a renewal answered with a TTL keeps
// the term, one answered TTL 0 ends it, and meanwhile every store still
// carries the fence, so none lands once the lease has in fact run out
// (campaign_failure() says that renewals go unanswered). A campaign or
// renewal that must sign in first (with the cluster's authentication on)
// may take up to the sign-in's own bound, which is longer than the lease:
// a standby on a busy machine still gets in.
//
// An operation that outlives the lease: its stores and deletes after the
// lease ran out fail at the fence, and the storage service returns its
// I/O status (PSS2_ERR_IO) to the library, which returns its own I/O
// status to the caller; nothing of it lands after the end of the term.
// The owner learns of the end at its next turn (next_change() gives
// kLost with the reason), steps down (the daemon logs why and refuses
// writes from then on) and becomes standby again: the keeper campaigns
// anew with a new lease. A store that timed out after going out may still
// have committed before the lease ran out; the storage service says so
// (etcd_last_write_unknown) and the daemon leaves that request unanswered.
//
// The key changed from outside. A writer looks at its key after each
// renewal: when it is gone (deleted by hand, the natural fix of an
// election that seems stuck) or replaced (another create revision or
// lease), the term is over at once, as above, and the reason names the
// key, so no old writer goes on believing it writes while its fence
// refuses every store. A key without a lease never expires: a campaign
// that finds one reports it (campaign_failure()) and clears it once it has
// stood unchanged for stray_bound_ms (five leases by default; a delete
// compared on its create revision, so a key put anew meanwhile stays),
// then campaigns as for an absent key. A key under a lease is trusted for
// as long as its lease lives.
//
// Resigning (resign(), or the destructor of a leading Election) revokes
// the lease, so the key goes at once and a standby takes over within its
// campaign period.
//
// Thread safety: progress(), CallGuard and leading() may be used from any
// thread; next_change(), campaign_once() and resign() from the owner's
// thread only (the fence is set there).
#ifndef VZPLAT_ELECTION_H_
#define VZPLAT_ELECTION_H_

#include <cstdint>
#include <memory>
#include <string>

namespace vzplat {

class ElectionWork;  // the cluster module's

// The lease's length by default: a standby takes over within about this
// much after the writer's member and daemon die together, plus one
// election of the cluster's leader when that member led the cluster.
constexpr int64_t kElectionTtlS = 2;

struct ElectionOptions {
  std::string key;       // the election key, outside every database's entry range
  std::string identity;  // stored as the key's value: who holds it
  int64_t ttl_s = kElectionTtlS;
  int64_t campaign_ms = 200;  // a standby's look at the key
  // How long a key without a lease may stand unchanged before a campaign
  // clears it (0: five leases).
  int64_t stray_bound_ms = 0;
};

// Whether this process's storage service runs on the cluster
// (VZ_PLATFORM_STORE=etcd).
bool store_on_cluster();
// True when this thread's last store or delete timed out after it went out
// to the cluster: it may or may not have committed.
bool last_write_unknown();
// For messages: what went wrong in this thread's last call on the cluster
// (the endpoint and the member's answer, a refused sign-in, a database gone).
std::string cluster_last_error();

// The reads of this process on the cluster that picked a revision: with a
// quorum (linearizable: the newest commit), and without one, when no
// quorum answered and a member gave what it had applied, which may be
// older than the newest commit. Both 0 on LMDB.
struct ReadCounts {
  uint64_t with_quorum = 0;
  uint64_t without_quorum = 0;
};
ReadCounts cluster_read_counts();

// The key of the election that one writer of the database uri takes
// ("vz/writer/<uri>": under the configuration's prefix "vz/", outside every
// database's range "vz/db/"): the daemon and the operator's tool name the
// same one.
std::string election_key(const std::string &uri);

class Election {
 public:
  explicit Election(ElectionOptions options);
  ~Election();  // stops the keeper; a leading Election resigns first
  Election(const Election &) = delete;
  Election &operator=(const Election &) = delete;

  // Starts the keeper thread: it campaigns while standby and renews by the
  // rule while leading.
  void start();

  // One campaign in the caller's thread, for a writer that does not wait
  // (the operator's tool). True: won, the fence is set and the keeper
  // renews (start() is implied). False: *holder says who holds the key
  // ("" when the cluster could not be asked; *why says why).
  bool campaign_once(std::string *holder, std::string *why);

  struct Change {
    enum Kind { kNone, kWon, kLost } kind = kNone;
    std::string why;              // kLost: why the term ended
    int64_t create_revision = 0;  // kWon: the term's revision
  };
  // The owner's turn: what changed since the last call. kWon sets the
  // fence before it returns (the owner checks and repairs, then writes);
  // kLost means stores already fail at the fence, the keeper campaigns
  // again.
  Change next_change();

  bool leading() const;

  // A child after fork holds no fence (the storage service drops it): a
  // child that writes for its parent's term (vzcfg's reader runs the whole
  // command) sets it again here. Nothing while not leading.
  void fence_again();
  // Who held the key when the keeper last looked ("" unknown).
  std::string holder() const;
  // Why the keeper's last campaign could not ask the cluster (unreachable,
  // a sign-in refused, no permission), "" when it could.
  std::string campaign_failure() const;

  // The owner's loop made progress now.
  void progress();

  // A call in progress counts as progress up to its own bound.
  class CallGuard {
   public:
    CallGuard(Election *e, int64_t bound_ms);
    ~CallGuard();
    CallGuard(const CallGuard &) = delete;
    CallGuard &operator=(const CallGuard &) = delete;

   private:
    Election *e_;
  };

  // Ends a term at once: revokes the lease (the key goes with it).
  void resign();

 private:
  std::unique_ptr<ElectionWork> work_;  // null: no cluster module
  std::string no_cluster_;              // then: why
};

}  // namespace vzplat

#endif  // VZPLAT_ELECTION_H_
