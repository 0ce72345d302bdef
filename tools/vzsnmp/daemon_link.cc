// daemon_link.cc: whether the daemon answers, logged on each change, the
// rest after a call that ran out its bound, the counts of calls and the
// time of each table's last read (see daemon_link.h).
#include "daemon_link.h"

#include <time.h>

#include <cstring>

#include "net_snmp.h"
#include "vzplat/settings.h"

namespace vzsnmp {
namespace {

std::string g_socket;
uint32_t g_timeout_ms = 0;
bool g_answering = true;
int64_t g_rest_until_ms = 0;  // monotonic; 0: not resting
uint32_t g_calls = 0;
uint32_t g_failures = 0;

int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// When the subagent started, and each timed table's last read (index 0
// unused), in monotonic ms.
const int64_t g_start_ms = now_ms();
int64_t g_read_ms[kTimedTables + 1] = {};

void log_down(int err) {
  if (err == ETIMEDOUT) {
    snmp_log(LOG_WARNING,
             "the daemon at %s does not answer within %u ms; its tables read as empty until it "
             "does, and it is asked again every %lld ms\n",
             g_socket.c_str(), static_cast<unsigned>(g_timeout_ms),
             static_cast<long long>(kRestMs));
  } else {
    snmp_log(LOG_WARNING,
             "the daemon at %s does not answer (%s); its tables read as empty until it does\n",
             g_socket.c_str(), std::strerror(err));
  }
}

}  // namespace

void set_daemon_socket_name(const std::string &path) { g_socket = path; }

void set_daemon_timeout_ms(uint32_t ms) {
  g_timeout_ms = ms;
  plat_set_msg_call_limit_ms(ms);
}

bool daemon_resting() {
  if (g_rest_until_ms == 0) return false;
  if (now_ms() < g_rest_until_ms) return true;
  g_rest_until_ms = 0;
  return false;
}

void count_call(int32_t result) {
  ++g_calls;  // wraps, as a Counter32 does
  if (result == -1) ++g_failures;
}

uint32_t daemon_calls() { return g_calls; }
uint32_t daemon_call_failures() { return g_failures; }

DaemonState daemon_state_of(int32_t result, int err) {
  if (result != -1) return DaemonState::kAnswering;
  // EAGAIN: not asked, since it ran out the bound a moment ago.
  return err == ETIMEDOUT || err == EAGAIN ? DaemonState::kNotResponding : DaemonState::kDown;
}

void note_table_read(int table) {
  if (table >= 1 && table <= kTimedTables) g_read_ms[table] = now_ms();
}

uint32_t table_age_ticks(int table) {
  if (table < 1 || table > kTimedTables) return 0;
  const int64_t since = g_read_ms[table] != 0 ? g_read_ms[table] : g_start_ms;
  const int64_t ticks = (now_ms() - since) / 10;
  return ticks > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ticks);
}

Reply daemon_reply(int32_t result) {
  if (result == -1) {
    const int err = errno;
    // A call that ran out its bound starts a rest; a call skipped during
    // one (EAGAIN) does not lengthen it.
    if (err == ETIMEDOUT) g_rest_until_ms = now_ms() + kRestMs;
    if (g_answering) {
      log_down(err);
      g_answering = false;
    }
    return Reply::kDown;
  }
  if (!g_answering) {
    snmp_log(LOG_NOTICE, "the daemon at %s answers again\n", g_socket.c_str());
    g_answering = true;
  }
  return result == 0 ? Reply::kAnswer : Reply::kRefused;
}

}  // namespace vzsnmp
