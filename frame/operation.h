// operation.h: the one frame of every configuration operation.
//
// run_operation(uri, kind, op) is, in this order:
//   open       DbSession opens the configuration or debug database, with the
//              open's traces and its default check; on failure
//              op.open_failed(status) traces it and the open's status is the
//              result (the caller's record untouched)
//   prepare    op.prepare(session): a read the operation needs before it
//              touches the record (a label-keyed SET's count); a non-zero
//              status (traced by prepare) closes the database and is the
//              result, the record untouched, with no closed step
//   convert    op.convert_in(): the caller's words to network order
//   step       op.step(session): the table's own work, its status the result
//   finish     op.finish(session, result): what the step held is stored (a
//              failure may replace the result), the result traced, the words
//              converted back as the operation's contract says
//   close      exactly once, on every path; the close of a handle the
//              operation wrote through commits its writes, and when that
//              fails a result of 0 becomes the close's status (a failed
//              commit is never reported as success)
//   closed     op.closed(result): the trace after the close
// and the result leaves as the interface's int32_t (to_result).
//
// A table's operation object derives from OperationSteps, which supplies
// the steps that do nothing, and defines the ones it needs; the frame
// calls them statically (no virtual dispatch).
#ifndef VZ_FRAME_OPERATION_H_
#define VZ_FRAME_OPERATION_H_

#include <cstdint>

#include "frame/db.h"
#include "frame/status.h"

namespace vz {

struct OperationSteps {
  void open_failed(Status) {}
  Status prepare(DbSession &) { return 0; }
  void convert_in() {}
  Status finish(DbSession &, Status result) { return result; }
  void closed(Status) {}
};

template <typename Op>
int32_t run_operation(const char *uri, DbSession::Kind kind, Op &op) {
  DbSession session(uri, kind);
  if (!session.is_open()) {
    op.open_failed(session.open_status());
    return to_result(session.open_status());
  }
  if (const Status refused = op.prepare(session); refused != 0) {
    session.close();
    return to_result(refused);
  }
  op.convert_in();
  Status result = op.finish(session, op.step(session));
  const int32_t closed = session.close();
  if (result == 0 && closed != 0 && session.wrote()) result = static_cast<Status>(closed);
  op.closed(result);
  return to_result(result);
}

}  // namespace vz

#endif  // VZ_FRAME_OPERATION_H_
