// daemon_link.h: the subagent's one way to the daemon, the library's client
// operations, and its record of whether the daemon answers.
//
// Every request goes out through a cmi_cert_en_* operation, bounded in time
// by the message service, whose calls the subagent limits to its own bound
// (set_daemon_timeout_ms, well within the master agent's AgentX time-out),
// so no request the master agent relays waits on the daemon longer. A
// result of -1 means the service failed (the daemon is down or does not
// answer): the first such result after a success is logged, and so is the
// first success after failures, so a daemon that stays down costs one log
// line, not one per request.
//
// A daemon that let a call run out its bound (it hangs, or is stopped) is
// not asked again for kRestMs: meanwhile every call fails at once, so one
// request of the master agent spends at most one bound on it however many
// tables and scalars it reads, and the subagent goes on answering the
// master agent and its pings.
//
// It also keeps what the manager reads of the subagent's view of the
// daemon: the calls sent and their failures, and per table when it was
// last read from the daemon.
#ifndef VZSNMP_DAEMON_LINK_H_
#define VZSNMP_DAEMON_LINK_H_

#include <cerrno>
#include <cstdint>
#include <string>

namespace vzsnmp {

// The outcome of one request, as the tables need it.
enum class Reply {
  kAnswer,   // the daemon answered 0
  kRefused,  // the daemon answered with a status (no such entry, end of table)
  kDown,     // the message service failed: the daemon is down or silent
};

// How long the subagent leaves a daemon alone that ran out a call's bound.
inline constexpr int64_t kRestMs = 1000;

// Records the result of one client operation and classifies it.
Reply daemon_reply(int32_t result);

// Whether the daemon is being left alone after a call ran out its bound.
bool daemon_resting();

// Counts one call that was sent, and a failure when result is -1; keeps
// errno.
void count_call(int32_t result);

// The result of call() (a client operation), or -1 with errno EAGAIN
// without calling while the daemon rests.
template <typename Call>
int32_t call_daemon(Call &&call) {
  if (daemon_resting()) {
    errno = EAGAIN;
    return -1;
  }
  const int32_t result = call();
  count_call(result);
  return result;
}

// The calls sent to the daemon since the start, and how many of them the
// daemon did not answer (the message service failed), modulo 2^32.
uint32_t daemon_calls();
uint32_t daemon_call_failures();

// What one call found out about the daemon.
enum class DaemonState {
  kAnswering = 1,      // it answered
  kDown = 2,           // it could not be reached
  kNotResponding = 3,  // it ran out the bound, now or less than kRestMs ago
};
// REQUIRES: result and errno are those of a call_daemon.
DaemonState daemon_state_of(int32_t result, int err);

// The tables whose reads are timed: the values of VzrTableId from 1 to
// kTimedTables.
inline constexpr int kTimedTables = 6;
// Notes that table (1..kTimedTables) was just read from the daemon.
void note_table_read(int table);
// Hundredths of a second since table was last read from the daemon, or
// since the start when it never was.
uint32_t table_age_ticks(int table);

// The daemon socket, for log lines; set once at start.
void set_daemon_socket_name(const std::string &path);
// The bound of each call to the daemon, in milliseconds (1 or more): set
// once at start, as the message service's limit for this process.
void set_daemon_timeout_ms(uint32_t ms);

}  // namespace vzsnmp

#endif  // VZSNMP_DAEMON_LINK_H_
