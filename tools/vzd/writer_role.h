// writer_role.h: whether this daemon writes, and what it does when that
// changes.
//
// On LMDB the daemon is always the writer: its file writer locks, taken at
// start, keep any other writer off its files (startup.h), and the role's
// calls below change nothing. On the cluster
// (VZ_PLATFORM_STORE=etcd) two or more daemons share one configuration and
// only the holder of the writer's election writes (vzplat/election.h):
// - a daemon starts as standby and serves at once: reads are answered from
//   the cluster (what a majority has committed), writes (SET, DELETE, the
//   partial set) are refused with kStatusStandby, before anything is read
//   or written;
// - when it wins, it runs the start-up check and repair (startup.h) before
//   it takes its first write, so what a deposed writer left half done (a
//   record without its label map entry, a count behind) is mended before a
//   retry of the interrupted command can store the label a second time; a
//   cluster it cannot read stops it with kExitStoreUnreadable, as at start;
// - the loop marks its progress at every turn and runs each request as a
//   call with its own bound (a key-pair SET: the key-file step's 150 s and
//   the request bound; any other: the request bound), which is what keeps
//   the lease alive;
// - when the term ends (lease lost, expired or revoked), it logs why, says
//   it steps down, refuses writes from then on, and is standby again;
// - a store that timed out after going out to the cluster may have
//   committed: that request is left unanswered (the connection is closed),
//   so the client reports an unknown outcome, never a failure.
// The loop calls these from its one thread.
#ifndef VZD_WRITER_ROLE_H_
#define VZD_WRITER_ROLE_H_

#include <cstdint>
#include <functional>
#include <string>

#include "common/store_site.h"
#include "dispatch.h"

namespace vzd {

// Takes this daemon's writer exclusion, as the backend in use gives it
// (store_site.h): on LMDB the writer locks of its database files, for its
// life, then the start-up check (startup.h); on the cluster it starts the
// election, standby until it wins. identity says who this daemon is in
// the other writers' refusals; repair: whether a check repairs. Returns 0
// to serve, or the exit status (a lock refused, a database unreadable).
int role_start(const vztools::WriterIdentity &identity, bool repair);

// One turn of the loop: progress, and a won or ended term. Returns 0 to go
// on, or the exit status to stop with.
int role_turn();

// The longest the loop may wait before its next turn (-1: no bound).
int64_t role_wait_cap_ms();

// The request in the role: a write of a standby is refused, else run
// carries it out (with its change record) as a call with its bound.
// *unanswered: leave it without answer (its outcome is unknown).
Outcome dispatch_in_role(uint32_t opcode, uint32_t op, const std::function<Outcome()> &run,
                         bool *unanswered);

// At the end of serving: a writer resigns, so a standby takes over at once.
void role_stop();

// The revision of the writer's term (the revision that created its
// election key), 0 on LMDB and while standby. Every write of an earlier
// term landed at a lower revision, and no write of it lands later, so a
// sequence of this daemon's change records that starts each term above
// term_revision() << 24 (a term's records counted below 2^24) never repeats
// nor goes back across a switchover. This is the hook for the audit trail:
// on the cluster its sequence is (term_revision() << 24) + the term's count
// (changes.h: begin_term_sequence).
int64_t role_term_revision();

}  // namespace vzd

#endif  // VZD_WRITER_ROLE_H_
