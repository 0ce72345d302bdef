// pss2_etcd_reads.cc: the etcd backend's reads (pss2_etcd.h): the
// handle's revision, its lookups and its cursor over batches of entries.
//
// The first read after a write (or the handle's first read) is
// linearizable and picks the handle's revision; later reads ask for that
// revision from the member the client talks to, without the leader (the
// entries at a committed revision never change), and go through the
// leader only if that member has not applied it yet. Without a quorum the
// picking read takes the newest revision a member has applied. The batch a
// cursor fetched at the handle's revision answers every seek, step and
// lookup that falls inside it; only a step past its end, or a key outside
// it, costs a round trip. A seek fetches two entries (the one it lands on
// and the next); the steps past them fetch 16, doubling with each step
// past the end, up to 512.
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "etcd_backend.h"
#include "etcd_client.h"
#include "pss2_etcd.h"

namespace vzplat {

namespace {

// A seek fetches the entry it lands on and the one after it: most seeks
// are lookups (a GET, a GETNEXT's step from the last key), and a reply's
// cost grows with its entries. A walk that goes on past them fetches 16,
// then twice as many at each step past a batch, up to 512.
constexpr int64_t kSeekBatch = 2;
constexpr int64_t kFirstStepBatch = 16;
constexpr int64_t kMaxBatch = 512;

std::string entries_begin(const EtcdDb &e) { return e.prefix + 'e'; }
std::string entries_end(const EtcdDb &e) { return e.prefix + 'f'; }

// The picking read of a handle opened on the hint that its database
// exists: the marker and the entries in one linearizable request. Sets
// *r to the client's result; PSS2_OK unless the reply says the marker is
// gone.
uint32_t read_checking_marker(EtcdDb *e, const std::string &from, const std::string &to,
                              int64_t limit, std::vector<etcd::KeyValue> *out, bool *more,
                              int64_t *rev, etcd::Result *r) {
  const std::vector<etcd::Op> reads = {{etcd::Op::kRange, e->prefix + 'm', "", "", 0, 1},
                                       {etcd::Op::kRange, from, to, "", 0, limit}};
  etcd::TxnReply reply;
  *r = etcd_shared_client().txn({}, reads, {}, &reply);
  if (*r != etcd::Result::kOk) return PSS2_OK;
  if (reply.ranges.size() != 2 || reply.more.size() != 2) {
    etcd::detail::set_last_error("unexpected reply: a read of two ranges");
    *r = etcd::Result::kBadReply;
    return PSS2_OK;
  }
  if (reply.ranges[0].empty()) {
    etcd_forget_database(e->prefix);
    return PSS2_ERR_IO;
  }
  e->check_marker = false;
  *out = std::move(reply.ranges[1]);
  *more = reply.more[1];
  *rev = reply.revision;
  return PSS2_OK;
}

// Reads [from, to) (to "": from alone), at most limit entries, at the
// handle's revision, picking it when the handle has none.
uint32_t read_at(EtcdDb *e, const std::string &from, const std::string &to, int64_t limit,
                 std::vector<etcd::KeyValue> *out, bool *more) {
  etcd::Client &c = etcd_shared_client();
  int64_t rev = 0;
  etcd::Result r;
  if (e->revision == 0) {
    if (e->check_marker) {
      if (const uint32_t s = read_checking_marker(e, from, to, limit, out, more, &rev, &r);
          s != PSS2_OK) {
        return s;
      }
    } else {
      r = c.range(from, to, 0, limit, out, &rev, more);
    }
    const bool quorum = r == etcd::Result::kOk;
    // No quorum: what a member has applied.
    if (r != etcd::Result::kOk && r != etcd::Result::kBadReply) {
      r = c.range(from, to, 0, limit, out, &rev, more, true);
    }
    if (r == etcd::Result::kOk) {
      e->revision = rev;
      etcd_count_read(quorum);
    }
  } else {
    r = c.range(from, to, e->revision, limit, out, &rev, more, true);
    // The member asked has not applied the revision yet.
    if (r != etcd::Result::kOk && r != etcd::Result::kBadReply) {
      r = c.range(from, to, e->revision, limit, out, &rev, more);
    }
  }
  return etcd_status(r);
}

// Strips the entry prefix off the keys of a reply, checking that every key
// has it and that they ascend.
bool strip_keys(const EtcdDb &e, std::vector<etcd::KeyValue> *kvs) {
  const std::string begin = entries_begin(e);
  const std::string *last = nullptr;
  for (etcd::KeyValue &kv : *kvs) {
    if (kv.key.size() <= begin.size() || kv.key.compare(0, begin.size(), begin) != 0) return false;
    kv.key.erase(0, begin.size());
    if (last != nullptr && !(*last < kv.key)) return false;
    last = &kv.key;
  }
  return true;
}

// Fetches the batch of the entries from entry key `from` on.
uint32_t fetch_batch(EtcdDb *e, const std::string &from, int64_t limit) {
  std::vector<etcd::KeyValue> kvs;
  bool more = false;
  e->batch_valid = false;
  e->placed = false;
  if (const uint32_t s = read_at(e, entries_begin(*e) + from, entries_end(*e), limit, &kvs, &more);
      s != PSS2_OK) {
    return s;
  }
  if (!strip_keys(*e, &kvs)) {
    etcd::detail::set_last_error("a range reply with keys out of the database or out of order");
    return PSS2_ERR_IO;
  }
  e->batch = std::move(kvs);
  e->batch_from = from;
  e->batch_more = more;
  e->batch_valid = true;
  return PSS2_OK;
}

// True when the batch holds every entry there is at key (or none is), so
// that the batch answers a seek or a lookup of key.
bool batch_answers(const EtcdDb &e, const std::string &key) {
  if (!e.batch_valid || key < e.batch_from) return false;
  return !e.batch_more || (!e.batch.empty() && key <= e.batch.back().key);
}

// The index of the first entry of the batch at or after key.
size_t first_at_or_after(const EtcdDb &e, const std::string &key) {
  auto it =
      std::lower_bound(e.batch.begin(), e.batch.end(), key,
                       [](const etcd::KeyValue &kv, const std::string &k) { return kv.key < k; });
  return static_cast<size_t>(it - e.batch.begin());
}

// Keeps what a read handed out at the handle's revision for its commit's
// compares: the entry's mod_revision, or 0 for a key found absent; and,
// while this thread holds its reads (vzplat/pss2_held_reads.h), for every
// commit of the operation, under the entry's cluster key.
void note_read(EtcdDb *e, const std::string &key, int64_t mod_revision) {
  if (!e->shared) e->read_set.emplace(key, mod_revision);
  if (std::map<std::string, int64_t> *held = held_reads()) {
    held->emplace(etcd_entry_key(*e, key.data(), key.size()), mod_revision);
  }
}

void put_cursor_on_entry(EtcdDb *e, size_t at) {
  e->at = at;
  e->placed = true;
  const std::string &k = e->batch[at].key;
  note_read(e, k, e->batch[at].mod_revision);
  e->cursor.assign(k.begin(), k.end());
  e->on_key = true;
}

void take_cursor_off_keys(EtcdDb *e) {
  e->placed = false;
  e->on_key = false;
}

// Places the cursor on the first entry at or after key: PSS2_OK, or
// PSS2_ERR_NOT_FOUND with the cursor on no key when none follows.
uint32_t seek(EtcdDb *e, const std::string &key) {
  if (!batch_answers(*e, key)) {
    if (const uint32_t s = fetch_batch(e, key, kSeekBatch); s != PSS2_OK) {
      take_cursor_off_keys(e);
      return s;
    }
    e->next_limit = kFirstStepBatch;
  }
  const size_t at = first_at_or_after(*e, key);
  if (at == e->batch.size()) {
    take_cursor_off_keys(e);
    return PSS2_ERR_NOT_FOUND;
  }
  put_cursor_on_entry(e, at);
  return PSS2_OK;
}

void keep_value_of(EtcdDb *e, const std::string &value) {
  keep_value(e, value.data(), value.size());
}

std::string key_of(const pss2_desc_t *key) {
  return std::string(static_cast<const char *>(key->ptr), key->len);
}

// Looks key up at the handle's revision.
uint32_t lookup(EtcdDb *e, const std::string &key) {
  if (batch_answers(*e, key)) {
    const size_t at = first_at_or_after(*e, key);
    if (at == e->batch.size() || e->batch[at].key != key) {
      note_read(e, key, 0);
      return PSS2_ERR_NOT_FOUND;
    }
    note_read(e, key, e->batch[at].mod_revision);
    keep_value_of(e, e->batch[at].value);
    return PSS2_OK;
  }
  std::vector<etcd::KeyValue> kvs;
  bool more = false;
  if (const uint32_t s = read_at(e, entries_begin(*e) + key, "", 1, &kvs, &more); s != PSS2_OK) {
    return s;
  }
  note_read(e, key, kvs.empty() ? 0 : kvs[0].mod_revision);
  if (kvs.empty()) return PSS2_ERR_NOT_FOUND;
  keep_value_of(e, kvs[0].value);
  return PSS2_OK;
}

}  // namespace

uint32_t etcd_fetch(EtcdDb *e, const pss2_desc_t *key) { return lookup(e, key_of(key)); }

uint32_t etcd_value_under_cursor(EtcdDb *e) {
  if (e->placed && e->batch_valid) {
    keep_value_of(e, e->batch[e->at].value);
    return PSS2_OK;
  }
  // The handle wrote since the cursor moved: the key's entry now.
  return lookup(e, std::string(e->cursor.begin(), e->cursor.end()));
}

uint32_t etcd_move_to_key(EtcdDb *e, const pss2_desc_t *key) {
  const std::string k = key_of(key);
  const uint32_t s = seek(e, k);
  if (s == PSS2_OK && e->batch[e->at].key == k) return PSS2_OK;
  if (s == PSS2_OK || s == PSS2_ERR_NOT_FOUND) note_read(e, k, 0);
  return s == PSS2_OK ? PSS2_ERR_NOT_FOUND : s;
}

namespace {

// Past the batch's end: the next, larger batch, and the cursor on its
// first entry.
uint32_t step_into_next_batch(EtcdDb *e) {
  std::string after = e->batch.back().key;
  after.push_back('\0');
  const int64_t limit = e->next_limit > 0 ? e->next_limit : kFirstStepBatch;
  if (const uint32_t s = fetch_batch(e, after, limit); s != PSS2_OK) {
    take_cursor_off_keys(e);
    return s;
  }
  e->next_limit = std::min(limit * 2, kMaxBatch);
  if (e->batch.empty()) {
    take_cursor_off_keys(e);
    return PSS2_ERR_NOT_FOUND;
  }
  put_cursor_on_entry(e, 0);
  return PSS2_OK;
}

}  // namespace

uint32_t etcd_move_next(EtcdDb *e) {
  if (!e->on_key) return PSS2_ERR_NOT_FOUND;
  if (e->placed && e->batch_valid) {
    if (e->at + 1 < e->batch.size()) {
      put_cursor_on_entry(e, e->at + 1);
      return PSS2_OK;
    }
    if (!e->batch_more) {
      take_cursor_off_keys(e);
      return PSS2_ERR_NOT_FOUND;
    }
    return step_into_next_batch(e);
  }
  // A new revision since the cursor moved: the key after the cursor's.
  std::string after(e->cursor.begin(), e->cursor.end());
  after.push_back('\0');
  return seek(e, after);
}

}  // namespace vzplat
