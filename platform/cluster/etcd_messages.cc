// etcd_messages.cc: the calls of the etcd client (etcd_client.h) as etcd's
// gRPC API has them: each call's request message, the service method it
// goes to, and the checked reading of its reply into the client's own
// types. A lease keepalive is one request and one reply on the method's
// stream.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "etcd_rpc.h"

namespace vzplat::etcd {

namespace {

namespace pb = etcdserverpb;

// Copies every field out of the protobuf message, so the result stays valid after the reply that
// held it is destroyed.
KeyValue key_value_of(const mvccpb::KeyValue &kv) {
  KeyValue out;
  out.key = kv.key();
  out.value = kv.value();
  out.create_revision = kv.create_revision();
  out.mod_revision = kv.mod_revision();
  out.version = kv.version();
  out.lease = kv.lease();
  return out;
}

// Shared by plain range calls and by the range replies inside a txn, so both give entries in the
// order the member sent them.
std::vector<KeyValue> entries_of(const pb::RangeResponse &r) {
  std::vector<KeyValue> out;
  out.reserve(static_cast<size_t>(r.kvs_size()));
  for (const mvccpb::KeyValue &kv : r.kvs()) out.push_back(key_value_of(kv));
  return out;
}

void fill_range(pb::RangeRequest *r, const std::string &key, const std::string &range_end,
                int64_t revision, int64_t limit, bool serializable) {
  r->set_key(key);
  r->set_range_end(range_end);
  // Zero means the newest revision, and for the limit below no limit, so a negative argument is
  // sent as zero: revision -5 reads the newest state.
  r->set_revision(revision > 0 ? revision : 0);
  r->set_limit(limit > 0 ? limit : 0);
  r->set_serializable(serializable);
}

void fill_op(pb::RequestOp *out, const Op &op) {
  // Each mutable_request_ call also selects which member of the message's oneof is set, and that
  // tells the cluster the kind of the op. Fields of op that its kind does not use are ignored,
  // such as lease on a delete.
  switch (op.kind) {
    case Op::kPut: {
      pb::PutRequest *p = out->mutable_request_put();
      p->set_key(op.key);
      p->set_value(op.value);
      p->set_lease(op.lease);
      return;
    }
    case Op::kDelete: {
      pb::DeleteRangeRequest *d = out->mutable_request_delete_range();
      d->set_key(op.key);
      d->set_range_end(op.range_end);
      return;
    }
    case Op::kRange:
      // A range inside a txn takes no revision of its own: it is sent with revision 0 and as not
      // serializable.
      fill_range(out->mutable_request_range(), op.key, op.range_end, 0, op.limit, false);
      return;
  }
}

void fill_compare(pb::Compare *out, const Compare &c) {
  // Both tables are indexed by the enum values of Compare, so their order must match the
  // declarations in etcd_client.h: kVersion is 2 and picks VERSION, the third entry. Reordering or
  // inserting an enumerator there without changing the table sends a different comparison.
  static const pb::Compare::CompareTarget kTargets[] = {pb::Compare::CREATE, pb::Compare::MOD,
                                                        pb::Compare::VERSION, pb::Compare::VALUE,
                                                        pb::Compare::LEASE};
  static const pb::Compare::CompareResult kOps[] = {pb::Compare::EQUAL, pb::Compare::GREATER,
                                                    pb::Compare::LESS, pb::Compare::NOT_EQUAL};
  out->set_key(c.key);
  out->set_target(kTargets[c.target]);
  out->set_result(kOps[c.op]);
  // The operand goes in the field that belongs to the target. Only kValue reads c.value; the other
  // targets read c.number.
  switch (c.target) {
    case Compare::kCreate:
      out->set_create_revision(c.number);
      break;
    case Compare::kMod:
      out->set_mod_revision(c.number);
      break;
    case Compare::kVersion:
      out->set_version(c.number);
      break;
    case Compare::kValue:
      out->set_value(c.value);
      break;
    case Compare::kLease:
      out->set_lease(c.number);
      break;
  }
}

// The op replies of a txn, in order; false for a reply of another kind.
bool read_txn_responses(const pb::TxnResponse &reply, TxnReply *out) {
  // Results are grouped by kind, not by op position. For the ops put, range, delete, range, out
  // ends with two entries in ranges, two in more and one in deleted, and the second range is
  // ranges[1] although it was the fourth op. ranges and more grow together, so one index serves
  // both.
  for (const pb::ResponseOp &r : reply.responses()) {
    switch (r.response_case()) {
      case pb::ResponseOp::kResponseRange:
        out->ranges.push_back(entries_of(r.response_range()));
        out->more.push_back(r.response_range().more());
        break;
      case pb::ResponseOp::kResponseDeleteRange:
        out->deleted.push_back(r.response_delete_range().deleted());
        break;
      case pb::ResponseOp::kResponsePut:
        break;
      // fill_op builds only puts, deletes and ranges, so a nested txn's reply or one with no kind
      // set matches nothing that was asked.
      default:
        return false;
    }
  }
  return true;
}

// Returns the result as well as setting the message, so a caller can report and leave in one
// statement.
Result bad_reply(const char *what) {
  detail::set_last_error(std::string("unexpected reply: ") + what);
  return Result::kBadReply;
}

}  // namespace

Result Client::range(const std::string &key, const std::string &range_end, int64_t revision,
                     int64_t limit, std::vector<KeyValue> *out, int64_t *revision_out, bool *more,
                     bool serializable) {
  pb::RangeRequest req;
  fill_range(&req, key, range_end, revision, limit, serializable);
  pb::RangeResponse reply;
  // As a read, this may run the lambda again on another endpoint, so the request is built once
  // outside it and not changed by an attempt.
  const Result r = call(
      false, [&](Stubs &s, grpc::ClientContext *ctx) { return s.kv->Range(ctx, req, &reply); });
  if (r != Result::kOk) return r;
  *out = entries_of(reply);
  if (revision_out != nullptr) *revision_out = reply.header().revision();
  if (more != nullptr) *more = reply.more();
  return Result::kOk;
}

Result Client::put(const std::string &key, const std::string &value, int64_t lease,
                   int64_t *revision) {
  pb::PutRequest req;
  req.set_key(key);
  req.set_value(value);
  // Lease 0 attaches the key to no lease.
  req.set_lease(lease);
  pb::PutResponse reply;
  const Result r =
      call(true, [&](Stubs &s, grpc::ClientContext *ctx) { return s.kv->Put(ctx, req, &reply); });
  if (r != Result::kOk) return r;
  if (revision != nullptr) *revision = reply.header().revision();
  return Result::kOk;
}

Result Client::remove(const std::string &key, const std::string &range_end, int64_t *deleted) {
  pb::DeleteRangeRequest req;
  req.set_key(key);
  req.set_range_end(range_end);
  pb::DeleteRangeResponse reply;
  const Result r = call(true, [&](Stubs &s, grpc::ClientContext *ctx) {
    return s.kv->DeleteRange(ctx, req, &reply);
  });
  if (r != Result::kOk) return r;
  // A delete that matched no key is still kOk, with a count of 0.
  if (deleted != nullptr) *deleted = reply.deleted();
  return Result::kOk;
}

Result Client::txn(const std::vector<Compare> &when, const std::vector<Op> &then,
                   const std::vector<Op> &otherwise, TxnReply *reply) {
  pb::TxnRequest req;
  // With no compares the condition holds, so the ops of then run. The order in which ops are added
  // here is the order of their replies, which read_txn_responses relies on.
  for (const Compare &c : when) fill_compare(req.add_compare(), c);
  for (const Op &op : then) fill_op(req.add_success(), op);
  for (const Op &op : otherwise) fill_op(req.add_failure(), op);
  pb::TxnResponse got;
  const Result r =
      call(true, [&](Stubs &s, grpc::ClientContext *ctx) { return s.kv->Txn(ctx, req, &got); });
  if (r != Result::kOk) return r;
  // Filled apart from the caller's object, so a reply rejected halfway leaves *reply as it was.
  // The member had already answered the call with success by then, so kBadReply at this point does
  // not mean that the txn was not run.
  TxnReply out;
  out.succeeded = got.succeeded();
  out.revision = got.header().revision();
  if (!read_txn_responses(got, &out)) return bad_reply("txn");
  if (reply != nullptr) *reply = std::move(out);
  return Result::kOk;
}

Result Client::lease_grant(int64_t ttl_s, int64_t *id, int64_t *ttl_granted) {
  pb::LeaseGrantRequest req;
  // The request's ID is left at 0, which asks the cluster to choose one.
  req.set_ttl(ttl_s);
  pb::LeaseGrantResponse reply;
  const Result r = call(true, [&](Stubs &s, grpc::ClientContext *ctx) {
    return s.lease->LeaseGrant(ctx, req, &reply);
  });
  if (r != Result::kOk) return r;
  // A refusal can also arrive in the body of a reply whose gRPC status is OK, so the status alone
  // does not prove a grant.
  if (!reply.error().empty()) {
    detail::set_last_error("lease grant refused: " + reply.error());
    return Result::kFailed;
  }
  // An ID of 0 means no lease elsewhere in the API; a put given it would attach its key to
  // nothing.
  if (reply.id() == 0) return bad_reply("lease grant");
  if (id != nullptr) *id = reply.id();
  if (ttl_granted != nullptr) *ttl_granted = reply.ttl();
  return Result::kOk;
}

// One request and its reply on the keepalive stream, which the client then
// closes: the member ends the stream when the client's side is done.
Result Client::lease_keepalive(int64_t id, int64_t *ttl_left) {
  pb::LeaseKeepAliveRequest req;
  req.set_id(id);
  pb::LeaseKeepAliveResponse reply;
  bool answered = false;
  // Passed as a read although it extends the lease: renewing twice only renews again, so a lost
  // reply may be retried on the next endpoint.
  const Result r = call(false, [&](Stubs &s, grpc::ClientContext *ctx) {
    auto stream = s.lease->LeaseKeepAlive(ctx);
    // Assigned anew on each attempt, so a failed one leaves nothing behind for the next. Read is
    // tried only if the request was written.
    answered = stream->Write(req) && stream->Read(&reply);
    stream->WritesDone();
    grpc::Status status = stream->Finish();
    // Once the reply is in hand the renewal has been answered, and an error in closing the stream
    // must not turn it into a failure or a retry.
    if (answered && !status.ok()) return grpc::Status::OK;  // the answer came first
    return status;
  });
  if (r != Result::kOk) return r;
  // The stream can also end with an OK status and no message; reply would then hold only defaults,
  // and its TTL of 0 would pass for an expired lease.
  if (!answered) return bad_reply("lease keepalive");
  // A negative TTL is reported as 0, the value that means expired: -1 gives 0, while 7 stays 7.
  if (ttl_left != nullptr) *ttl_left = reply.ttl() < 0 ? 0 : reply.ttl();
  return Result::kOk;
}

Result Client::lease_revoke(int64_t id) {
  pb::LeaseRevokeRequest req;
  req.set_id(id);
  pb::LeaseRevokeResponse reply;
  // Sent as a write because revoking a lease also deletes the keys attached to it. Nothing in the
  // reply is needed, so the call's result is returned as it is.
  return call(true, [&](Stubs &s, grpc::ClientContext *ctx) {
    return s.lease->LeaseRevoke(ctx, req, &reply);
  });
}

}  // namespace vzplat::etcd
