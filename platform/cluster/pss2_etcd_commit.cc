// pss2_etcd_commit.cc: the etcd backend's commit of a plain handle's
// pending writes (pss2_pending.h): one transaction at the close.
//
// The transaction holds every pending store and delete, and compares,
// besides the fence and the database's marker (etcd_fenced_write), every
// entry the handle read at the revision it read it: an entry still has the
// mod_revision it had, a key found absent is still absent. So a writer that
// changed any of them since makes the commit fail (PSS2_ERR_IO, nothing
// written, the reason as this thread's last error) instead of being
// overwritten by a write based on what it replaced. While the thread holds
// its reads across handles (vzplat/pss2_held_reads.h), those are compared
// too: a key the operation read at one revision and the handle at another
// changed in between, and fails the commit before anything is sent. One
// transaction must stay within the cluster's limits (etcd's defaults: 128
// operations in a transaction, 1.5 MiB in a request): a commit that would
// pass them is refused with PSS2_ERR_NOMEM before anything is sent; bulk
// writers (a restore) commit in batches.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "etcd_backend.h"
#include "etcd_client.h"
#include "pss2_backend.h"
#include "pss2_etcd.h"

namespace vzplat {

namespace {

// The request limit less room for the request's framing and base64's
// growth of keys and values (4 bytes for every 3).
constexpr size_t kMaxTxnBytes = (3 * (1536 * 1024 - 64 * 1024)) / 4;
// The fence and the marker.
constexpr size_t kOwnCompares = 2;

// The compare that an entry still has mod_revision mod (0: is still absent).
etcd::Compare unchanged(std::string key, int64_t mod) {
  if (mod == 0) return {std::move(key), etcd::Compare::kVersion, etcd::Compare::kEqual, 0, ""};
  return {std::move(key), etcd::Compare::kMod, etcd::Compare::kEqual, mod, ""};
}

// The handle's reads, and those this thread's operation holds
// (vzplat/pss2_held_reads.h) that the handle did not read at the same
// revision. False when one key was read at two revisions: it changed in
// between, and the commit must fail.
bool read_compares(const EtcdDb &e, std::vector<etcd::Compare> *held) {
  std::map<std::string, int64_t> keys;
  for (const auto &[key, mod] : e.read_set) {
    keys.emplace(etcd_entry_key(e, key.data(), key.size()), mod);
  }
  if (const std::map<std::string, int64_t> *op = held_reads()) {
    for (const auto &[key, mod] : *op) {
      auto [it, added] = keys.emplace(key, mod);
      if (!added && it->second != mod) return false;
    }
  }
  held->reserve(keys.size());
  for (auto &[key, mod] : keys) held->push_back(unchanged(key, mod));
  return true;
}

std::vector<etcd::Op> write_ops(const EtcdDb &e, size_t *bytes) {
  std::vector<etcd::Op> ops;
  ops.reserve(e.pending.writes.size());
  for (const auto &[key, value] : e.pending.writes) {
    etcd::Op op{value ? etcd::Op::kPut : etcd::Op::kDelete,
                etcd_entry_key(e, key.data(), key.size()),
                "",
                "",
                0,
                0};
    if (value) op.value.assign(value->begin(), value->end());
    *bytes += op.key.size() + op.value.size();
    ops.push_back(std::move(op));
  }
  return ops;
}

}  // namespace

uint32_t etcd_commit(EtcdDb *e) {
  std::vector<etcd::Compare> held;
  if (!read_compares(*e, &held)) {
    etcd::detail::set_last_error(
        "an entry this operation read changed since it read it: commit refused, nothing "
        "written; the operation may be retried");
    etcd_end_snapshot(e);
    return PSS2_ERR_IO;
  }
  size_t bytes = 0;
  for (const etcd::Compare &c : held) bytes += c.key.size();
  const std::vector<etcd::Op> ops = write_ops(*e, &bytes);
  if (ops.size() > kMaxTxnOps || held.size() + kOwnCompares > kMaxTxnOps || bytes > kMaxTxnBytes) {
    etcd::detail::set_last_error("the handle's " + std::to_string(ops.size()) + " writes and " +
                                 std::to_string(held.size()) +
                                 " reads pass the cluster's limits of one transaction: "
                                 "nothing written");
    etcd_end_snapshot(e);
    return PSS2_ERR_NOMEM;
  }
  const uint32_t s = etcd_fenced_write(e, std::move(held), ops, nullptr);
  etcd_end_snapshot(e);
  return s;
}

}  // namespace vzplat
