// pss2_etcd.cc: the etcd backend's opens and writes (pss2_etcd.h), its
// shared client and its fence (etcd_backend.h).
//
// A store or a delete is one transaction: its compare says the fence key
// still has the create_revision of etcd_set_fence, its success branch does
// the write, and it also compares that the database's marker exists, so
// nothing is written into a database removed from outside. It returns 0
// only once the cluster committed it (a quorum); the fence not holding, a
// missing marker, a refusal, an unreachable cluster and a time-out are
// PSS2_ERR_IO, and a time-out or a cut connection after the request went
// out also marks this thread's last write unknown. A creating open makes
// the marker in one transaction that also compares the fence when one is
// set (without one, making a marker, which holds no entry, is allowed: a
// standby opens the databases it reads). The handles of a creating open
// are kept per URI for the life of the process; a child after fork makes
// its own.
//
// Known databases: nothing in the service removes a database, so once this
// process saw a database's marker, its later opens of it skip the round
// trip that asks for the marker. That is a hint, never trusted alone: the
// handle's first read asks for the marker in the same request as its
// entries, and every write compares it, so a database removed from outside
// fails the first call that reaches it (PSS2_ERR_IO, and the hint is
// forgotten: the next open asks again and says PSS2_ERR_NO_DB). Entries are
// never cached across handles.
#include "pss2_etcd.h"

#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "etcd_backend.h"
#include "etcd_client.h"
#include "platform_internal.h"
#include "pss2_backend.h"

namespace vzplat {

namespace {

constexpr const char *kRoot = "vz/db/";
constexpr char kEntryTag = 'e';
constexpr char kMarkerTag = 'm';
constexpr const char *kMarkerValue = "database";
// The record that a database existed, outside every database's range:
// "vz/existed/<length>:<uri>/".
constexpr const char *kExistedRoot = "vz/existed/";

thread_local bool t_write_unknown = false;

// The fence is the process's that set it: a child after fork holds none,
// since the lease behind it is its parent's.
struct Fence {
  std::mutex mu;
  std::string key;
  int64_t create_revision = 0;
  pid_t pid = 0;
};

Fence &fence() {
  static Fence *f = new Fence();  // never destroyed: writes may run during exit
  return *f;
}

// The fence's compare, or false when no fence is set.
bool fence_compare(etcd::Compare *out) {
  Fence &f = fence();
  std::lock_guard<std::mutex> lock(f.mu);
  if (f.key.empty() || f.pid != self_pid()) return false;
  *out = etcd::Compare{f.key, etcd::Compare::kCreate, etcd::Compare::kEqual, f.create_revision, ""};
  return true;
}

struct SharedClient {
  std::mutex mu;
  uint64_t generation = 0;
  etcd::Client *client = nullptr;
  // Clients of earlier settings stay alive: a caller may still hold one.
  std::vector<std::unique_ptr<etcd::Client>> all;
};

SharedClient &shared_client() {
  static SharedClient *s = new SharedClient();  // never destroyed: used until exit
  return *s;
}

etcd::Config config_of(const EtcdSettings &s) {
  etcd::Config c;
  std::stringstream list(s.endpoints);
  std::string e;
  while (std::getline(list, e, ',')) {
    if (!e.empty()) c.endpoints.push_back(e);
  }
  c.ca = s.ca;
  c.cert = s.cert;
  c.key = s.key;
  c.user = s.user;
  c.password = s.password;
  c.refusal = s.refusal;
  return c;
}

// The databases this process saw exist, under the settings of generation;
// unrecorded: those of them without the record that they existed (made
// before there was one), which their next write adds.
struct Known {
  std::mutex mu;
  std::set<std::string, std::less<>> prefixes;
  std::set<std::string, std::less<>> unrecorded;
  uint64_t generation = 0;
};

Known &known() {
  static Known *k = new Known();  // never destroyed: opens may run during exit
  return *k;
}

bool is_known(const std::string &prefix) {
  Known &k = known();
  std::lock_guard<std::mutex> lock(k.mu);
  return k.generation == etcd_settings_generation() && k.prefixes.count(prefix) != 0;
}

void remember(const std::string &prefix, bool recorded = true) {
  Known &k = known();
  const uint64_t generation = etcd_settings_generation();
  std::lock_guard<std::mutex> lock(k.mu);
  if (k.generation != generation) {
    k.prefixes.clear();
    k.unrecorded.clear();
    k.generation = generation;
  }
  k.prefixes.insert(prefix);
  if (!recorded) k.unrecorded.insert(prefix);
}

// Whether the database of prefix lacks its record that it existed, as far
// as this process knows; recorded: it has it now.
bool unrecorded(const std::string &prefix) {
  Known &k = known();
  std::lock_guard<std::mutex> lock(k.mu);
  return k.unrecorded.count(prefix) != 0;
}

void recorded(const std::string &prefix) {
  Known &k = known();
  std::lock_guard<std::mutex> lock(k.mu);
  k.unrecorded.erase(prefix);
}

// The creating opens' handles, one per URI, of this process.
struct Created {
  std::mutex mu;
  std::map<std::string, EtcdDb *, std::less<>> handles;
  pid_t pid = 0;
};

Created &created() {
  static Created *c = new Created();  // never destroyed: handles may outlive static destruction
  return *c;
}

std::string entry_key(const EtcdDb &e, const pss2_desc_t *key) {
  return etcd_entry_key(e, key->ptr, key->len);
}

std::string marker_key(const std::string &prefix) { return prefix + kMarkerTag; }
std::string existed_key(const std::string &prefix) {
  return kExistedRoot + prefix.substr(std::char_traits<char>::length(kRoot));
}

uint32_t check_uri(const char *uri, size_t *len) {
  if (uri == nullptr) return PSS2_ERR_INVALID;
  *len = strnlen(uri, PSS2_URI_MAX + 1);
  return *len == 0 || *len > PSS2_URI_MAX ? PSS2_ERR_INVALID : PSS2_OK;
}

// Says why a database of no marker may not be made anew.
void say_removed(const std::string &prefix) {
  etcd::detail::set_last_error(
      "the database " + prefix +
      " no longer exists on the cluster: its key range was removed from outside the storage "
      "service, and it is not made again empty; an operator recreates it on purpose (vzcfg "
      "--db URI repair --recreate) or restores a backup");
}

// Whether the record that the database of prefix existed is there (its
// marker being gone); a failed read says no.
bool was_removed(etcd::Client &client, const std::string &prefix) {
  std::vector<etcd::KeyValue> kvs;
  int64_t rev = 0;
  bool more = false;
  if (client.range(existed_key(prefix), "", 0, 1, &kvs, &rev, &more, true) != etcd::Result::kOk ||
      kvs.empty()) {
    return false;
  }
  say_removed(prefix);
  return true;
}

// Whether the database's marker exists: PSS2_OK, PSS2_ERR_NO_DB,
// PSS2_ERR_REMOVED (it existed and was removed from outside), or the
// status of a failed read. A read with no quorum takes what a member has.
uint32_t marker_exists(etcd::Client &client, const std::string &prefix) {
  std::vector<etcd::KeyValue> kvs;
  int64_t rev = 0;
  bool more = false;
  const std::string marker = marker_key(prefix);
  etcd::Result r = client.range(marker, "", 0, 1, &kvs, &rev, &more);
  if (r != etcd::Result::kOk && r != etcd::Result::kBadReply) {
    r = client.range(marker, "", 0, 1, &kvs, &rev, &more, true);
  }
  if (r != etcd::Result::kOk) return etcd_status(r);
  if (kvs.empty()) return was_removed(client, prefix) ? PSS2_ERR_REMOVED : PSS2_ERR_NO_DB;
  remember(prefix);
  return PSS2_OK;
}

// Makes the database's marker, and the record that it existed, unless the
// marker exists, in one transaction; a database removed from outside (no
// marker, the record there) is not made: PSS2_ERR_REMOVED.
uint32_t make_marker(etcd::Client &client, const std::string &prefix) {
  const std::string marker = marker_key(prefix), existed = existed_key(prefix);
  std::vector<etcd::Compare> when = {
      {marker, etcd::Compare::kCreate, etcd::Compare::kEqual, 0, ""}};
  when.push_back({existed, etcd::Compare::kCreate, etcd::Compare::kEqual, 0, ""});
  etcd::Compare fenced;
  const bool has_fence = fence_compare(&fenced);
  if (has_fence) when.push_back(fenced);
  const std::vector<etcd::Op> then = {{etcd::Op::kPut, marker, "", kMarkerValue, 0, 0},
                                      {etcd::Op::kPut, existed, "", kMarkerValue, 0, 0}};
  const std::vector<etcd::Op> otherwise = {{etcd::Op::kRange, marker, "", "", 0, 1},
                                           {etcd::Op::kRange, existed, "", "", 0, 1}};
  etcd::TxnReply reply;
  if (const etcd::Result r = client.txn(when, then, otherwise, &reply); r != etcd::Result::kOk) {
    return etcd_status(r);
  }
  if (reply.succeeded) {
    remember(prefix);
    return PSS2_OK;
  }
  if (reply.ranges.size() != 2) return PSS2_ERR_IO;
  if (!reply.ranges[0].empty()) {  // it existed already
    remember(prefix, !reply.ranges[1].empty());
    return PSS2_OK;
  }
  if (!reply.ranges[1].empty()) {
    say_removed(prefix);
    return PSS2_ERR_REMOVED;
  }
  return PSS2_ERR_IO;  // with a fence: the fence no longer holds
}

// Clears the record that a database removed from outside existed (while
// its marker is absent, fenced when this process has a fence), so that the
// next creating open makes it as at a first start.
uint32_t forget_removal(etcd::Client &client, const std::string &prefix) {
  std::vector<etcd::Compare> when = {
      {marker_key(prefix), etcd::Compare::kCreate, etcd::Compare::kEqual, 0, ""}};
  etcd::Compare fenced;
  if (fence_compare(&fenced)) when.push_back(fenced);
  etcd::TxnReply reply;
  const etcd::Result r =
      client.txn(when, {{etcd::Op::kDelete, existed_key(prefix), "", "", 0, 0}}, {}, &reply);
  return etcd_status(r);
}

EtcdDb *new_etcd_handle(std::string prefix, bool shared, bool check_marker) {
  auto db = std::make_unique<EtcdDb>();
  db->prefix = std::move(prefix);
  db->check_marker = check_marker;
  db->shared = shared;
  db->owner = self_pid();
  return db.release();
}

EtcdDb *created_etcd_handle(const std::string &prefix) {
  Created &c = created();
  std::lock_guard<std::mutex> lock(c.mu);
  if (c.pid != self_pid()) {
    c.handles.clear();  // the parent's: they stay with the parent
    c.pid = self_pid();
  }
  if (auto it = c.handles.find(prefix); it != c.handles.end()) return it->second;
  EtcdDb *db = new_etcd_handle(prefix, true, false);
  c.handles.emplace(prefix, db);
  return db;
}

// Says why a fenced write's compares failed, the marker's and the fence
// key's ranges of its failure branch in reply: the database is gone, the
// fence no longer holds, or (the fence holding) an entry the handle read
// changed since.
void refusal_of(EtcdDb *e, const etcd::Compare &fenced, const etcd::TxnReply &reply) {
  if (reply.ranges.size() != 2) {
    etcd::detail::set_last_error("unexpected reply: a refused write without its two reads");
  } else if (reply.ranges[0].empty()) {
    etcd_forget_database(e->prefix);
  } else if (!reply.ranges[1].empty() && reply.ranges[1][0].create_revision == fenced.number) {
    etcd::detail::set_last_error(
        "an entry the handle read changed since it read it: commit refused, nothing written; "
        "the operation may be retried");
  } else {
    etcd::detail::set_last_error("the fence key " + fenced.key + " of create revision " +
                                 std::to_string(fenced.number) + " is gone: write refused");
  }
}

}  // namespace

uint32_t etcd_fenced_write(EtcdDb *e, std::vector<etcd::Compare> held,
                           const std::vector<etcd::Op> &ops, int64_t *deleted) {
  t_write_unknown = false;
  etcd::Compare fenced;
  if (!fence_compare(&fenced)) return PSS2_ERR_IO;
  const std::string marker = marker_key(e->prefix);
  held.push_back(fenced);
  held.push_back({marker, etcd::Compare::kCreate, etcd::Compare::kGreater, 0, ""});
  const std::vector<etcd::Op> why = {{etcd::Op::kRange, marker, "", "", 0, 1},
                                     {etcd::Op::kRange, fenced.key, "", "", 0, 1}};
  // A database made before the record that it existed gets it with its
  // first write here.
  const bool record = unrecorded(e->prefix) && ops.size() < kMaxTxnOps;
  std::vector<etcd::Op> with_record;
  if (record) {
    with_record = ops;
    with_record.push_back({etcd::Op::kPut, existed_key(e->prefix), "", kMarkerValue, 0, 0});
  }
  etcd::TxnReply reply;
  const etcd::Result r = etcd_shared_client().txn(held, record ? with_record : ops, why, &reply);
  if (r == etcd::Result::kUnknown) t_write_unknown = true;
  if (r != etcd::Result::kOk) return etcd_status(r);
  if (!reply.succeeded) {
    refusal_of(e, fenced, reply);
    return PSS2_ERR_IO;
  }
  e->check_marker = false;
  if (record) recorded(e->prefix);
  if (deleted != nullptr) *deleted = reply.deleted.empty() ? 0 : reply.deleted[0];
  return PSS2_OK;
}

std::string etcd_entry_key(const EtcdDb &e, const void *key, size_t len) {
  std::string k = e.prefix;
  k += kEntryTag;
  k.append(static_cast<const char *>(key), len);
  return k;
}

void etcd_set_fence(const std::string &key, int64_t create_revision) {
  Fence &f = fence();
  std::lock_guard<std::mutex> lock(f.mu);
  f.key = key;
  f.create_revision = key.empty() ? 0 : create_revision;
  f.pid = self_pid();
}

void etcd_drop_fence(const std::string &key, int64_t create_revision) {
  Fence &f = fence();
  std::lock_guard<std::mutex> lock(f.mu);
  if (f.key != key || f.create_revision != create_revision || f.pid != self_pid()) return;
  f.key.clear();
  f.create_revision = 0;
}

etcd::Client &etcd_shared_client() {
  SharedClient &s = shared_client();
  const uint64_t generation = etcd_settings_generation();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.client == nullptr || s.generation != generation) {
    const EtcdSettings settings = etcd_settings();
    if (s.client != nullptr) s.client->drop_idle_connections();
    s.all.push_back(std::make_unique<etcd::Client>(config_of(settings)));
    s.client = s.all.back().get();
    s.generation = settings.generation;
  }
  return *s.client;
}

bool etcd_last_write_unknown() { return t_write_unknown; }

namespace {
std::atomic<uint64_t> g_reads_with_quorum{0};
std::atomic<uint64_t> g_reads_without_quorum{0};
}  // namespace

void etcd_count_read(bool with_quorum) {
  ++(with_quorum ? g_reads_with_quorum : g_reads_without_quorum);
}

ReadCounts etcd_read_counts() {
  return {g_reads_with_quorum.load(), g_reads_without_quorum.load()};
}

void etcd_forget_database(const std::string &prefix) {
  {
    Known &k = known();
    std::lock_guard<std::mutex> lock(k.mu);
    k.prefixes.erase(prefix);
  }
  etcd::detail::set_last_error("the database " + prefix + " no longer exists on the cluster");
}

const std::string &etcd_last_error() { return etcd_shared_client().last_error(); }

std::string etcd_db_prefix(std::string_view uri) {
  std::string p = kRoot;
  p += std::to_string(uri.size());
  p += ':';
  p += uri;
  p += '/';
  return p;
}

uint32_t etcd_status(etcd::Result r) { return r == etcd::Result::kOk ? PSS2_OK : PSS2_ERR_IO; }

void etcd_end_snapshot(EtcdDb *e) {
  e->revision = 0;
  e->read_set.clear();
  e->batch.clear();
  e->batch_valid = false;
  e->placed = false;
}

namespace {

// Opens uri on etcd: a plain handle, or a creating open's shared handle.
uint32_t open_database(const char *uri, uint32_t flags, pss2_db **out) {
  size_t len = 0;
  if (const uint32_t s = check_uri(uri, &len); s != PSS2_OK) return s;
  std::string prefix = etcd_db_prefix(std::string_view(uri, len));
  etcd::Client &client = etcd_shared_client();
  const bool seen = is_known(prefix);
  if (flags == PSS2_OPEN_RECREATE) {
    if (const uint32_t s = forget_removal(client, prefix); s != PSS2_OK) return s;
    flags = PSS2_OPEN_EXISTING;
  }
  if (flags == PSS2_OPEN_CREATE) {
    if (!seen) {
      if (const uint32_t s = make_marker(client, prefix); s != PSS2_OK) return s;
    }
    EtcdDb *db = created_etcd_handle(prefix);
    if (seen) db->check_marker = true;
    *out = db;
    return PSS2_OK;
  }
  if (!seen) {
    if (const uint32_t s = marker_exists(client, prefix); s != PSS2_OK) return s;
  }
  *out = new_etcd_handle(std::move(prefix), false, seen);
  return PSS2_OK;
}

uint32_t store_entry(EtcdDb *e, const pss2_desc_t *key, const pss2_desc_t *value) {
  if (const uint32_t s = check_key(key); s != PSS2_OK) return s;
  if (const uint32_t s = check_value(value); s != PSS2_OK) return s;
  etcd_end_snapshot(e);
  etcd::Op op{etcd::Op::kPut, entry_key(*e, key), "", "", 0, 0};
  op.value.assign(static_cast<const char *>(value->ptr), value->len);
  return etcd_fenced_write(e, {}, {op}, nullptr);
}

uint32_t remove_entry(EtcdDb *e, const pss2_desc_t *key) {
  if (const uint32_t s = check_key(key); s != PSS2_OK) return s;
  etcd_end_snapshot(e);
  int64_t deleted = 0;
  const uint32_t s =
      etcd_fenced_write(e, {}, {{etcd::Op::kDelete, entry_key(*e, key), "", "", 0, 0}}, &deleted);
  if (s != PSS2_OK) return s;
  return deleted == 0 ? PSS2_ERR_NOT_FOUND : PSS2_OK;
}

// The handle's etcd state, or null when the handle was inherited across
// fork (its calls then answer PSS2_ERR_IO).
EtcdDb *own(pss2_db *db) { return db->owner == self_pid() ? static_cast<EtcdDb *>(db) : nullptr; }

// Runs fn on the handle's etcd state; an inherited handle answers
// PSS2_ERR_IO.
template <typename Fn>
uint32_t on_own(pss2_db *db, Fn fn) {
  EtcdDb *e = own(db);
  return e == nullptr ? PSS2_ERR_IO : fn(e);
}

class EtcdBackend final : public Backend {
 public:
  uint32_t open(const char *uri, uint32_t flags, pss2_db **out) const override {
    return open_database(uri, flags, out);
  }

  // A shared handle keeps its database and forgets its cursor and
  // snapshot; a plain one goes.
  void close(pss2_db *db) const override {
    if (!db->shared) {
      free_any_handle(db);
      return;
    }
    db->on_key = false;
    if (EtcdDb *e = own(db); e != nullptr) etcd_end_snapshot(e);
  }

  uint32_t store(pss2_db *db, const pss2_desc_t *key, const pss2_desc_t *value) const override {
    return on_own(db, [&](EtcdDb *e) { return store_entry(e, key, value); });
  }
  uint32_t remove(pss2_db *db, const pss2_desc_t *key) const override {
    return on_own(db, [&](EtcdDb *e) { return remove_entry(e, key); });
  }
  uint32_t commit(pss2_db *db) const override {
    return on_own(db, [&](EtcdDb *e) { return etcd_commit(e); });
  }
  uint32_t fetch(pss2_db *db, const pss2_desc_t *key) const override {
    return on_own(db, [&](EtcdDb *e) { return etcd_fetch(e, key); });
  }
  uint32_t move_to_key(pss2_db *db, const pss2_desc_t *key) const override {
    return on_own(db, [&](EtcdDb *e) { return etcd_move_to_key(e, key); });
  }
  uint32_t move_next(pss2_db *db) const override {
    return on_own(db, [&](EtcdDb *e) { return etcd_move_next(e); });
  }
  uint32_t value_under_cursor(pss2_db *db) const override {
    return on_own(db, [&](EtcdDb *e) { return etcd_value_under_cursor(e); });
  }
  uint32_t copy(const char *uri, const char *dest) const override { return etcd_copy(uri, dest); }
  uint32_t foreign_keys(const char *uri, std::vector<std::string> *keys) const override {
    return etcd_foreign_keys(uri, keys);
  }
};

}  // namespace

EtcdDb::EtcdDb() : pss2_db(&etcd_backend()) {}

const Backend &etcd_backend() {
  static const EtcdBackend *b = new EtcdBackend();  // never destroyed: handles outlive exit
  return *b;
}

}  // namespace vzplat
