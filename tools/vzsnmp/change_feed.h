// change_feed.h: the subagent's subscription to the daemon's change stream
// (common/change_stream.h), polled from net-snmp's own loop.
//
// The subscription's socket is one of the loop's read descriptors
// (register_readfd), so records are taken as they arrive and the loop goes
// on answering the master agent and its pings; the only wait is the
// subscribe itself, bounded by the daemon time-out. Each record that
// reports a write carried out (status 0; a refused write changed nothing)
// is counted (change_objects.h), drops the copy of its table and goes to
// the coalescer, whose notifications go to the master agent; the pending
// one is sent when its token comes, by an alarm of the loop.
//
// Where it starts: after the last change notified (the state file, when
// there is one: seq_state.h), else from now; a repeat of a record already
// taken (delivery is at least once) is passed over by its sequence number.
// When the stream ends (the daemon stopped, or it dropped a subscriber
// that fell behind) the subagent logs it once and subscribes again from
// the change after the last it took, waiting 1 s, then twice as long
// after each failed try, up to 30 s; it logs once when it is subscribed
// again. A history that no longer reaches back that far is logged with the
// numbers that are lost.
#ifndef VZSNMP_CHANGE_FEED_H_
#define VZSNMP_CHANGE_FEED_H_

#include <string>

namespace vzsnmp {

struct FeedOptions {
  std::string socket;      // the daemon's socket
  std::string state_file;  // "" for none: every start is from now
  int timeout_ms = 250;    // the subscribe's bound
};

// After init_snmp: reads the state file and subscribes (or schedules the
// first retry).
void start_change_feed(const FeedOptions &options);
// At shutdown: sends the pending notification, records it and closes the
// subscription; logs how many notifications stood for how many changes.
void stop_change_feed();

}  // namespace vzsnmp

#endif  // VZSNMP_CHANGE_FEED_H_
