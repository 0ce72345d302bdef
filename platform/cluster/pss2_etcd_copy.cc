// pss2_etcd_copy.cc: plat_store_copy (vzplat/pss2_copy.h) on the etcd
// backend: the database's entries at one revision of the cluster, written
// into a new local LMDB file of the form the LMDB backend's copy has (the
// entry keys without the backend's prefix, the values as they are), synced
// before it returns. A failed copy leaves nothing at the destination.
// Beside it, the database's foreign keys (vzplat/pss2_foreign.h): what
// else its prefix's range holds, read around the entries.
#include <fcntl.h>
#include <lmdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "etcd_backend.h"
#include "etcd_client.h"
#include "pss2_backend.h"
#include "pss2_etcd.h"

namespace vzplat {

namespace {

constexpr int64_t kCopyBatch = 512;
constexpr size_t kPerEntry = 64;  // LMDB's overhead of one entry, roughly

// Every entry of the database at one revision (the first batch's).
uint32_t read_all(const std::string &prefix, std::vector<etcd::KeyValue> *out) {
  etcd::Client &c = etcd_shared_client();
  const std::string begin = prefix + 'e', end = prefix + 'f';
  std::vector<etcd::KeyValue> marker;
  int64_t revision = 0;
  bool more = false;
  if (const etcd::Result r = c.range(prefix + 'm', "", 0, 1, &marker, &revision, &more);
      r != etcd::Result::kOk) {
    return etcd_status(r);
  }
  if (marker.empty()) return PSS2_ERR_NO_DB;
  std::string from = begin;
  do {
    std::vector<etcd::KeyValue> batch;
    int64_t rev = 0;
    if (const etcd::Result r = c.range(from, end, revision, kCopyBatch, &batch, &rev, &more);
        r != etcd::Result::kOk) {
      return etcd_status(r);
    }
    for (etcd::KeyValue &kv : batch) {
      if (kv.key.size() <= begin.size() || kv.key.compare(0, begin.size(), begin) != 0) {
        return PSS2_ERR_IO;
      }
      out->push_back(std::move(kv));
    }
    if (batch.empty()) break;
    from = out->back().key + '\0';
  } while (more);
  return PSS2_OK;
}

int write_lmdb(const char *dest, const std::vector<etcd::KeyValue> &kvs, size_t strip) {
  size_t bytes = size_t{1} << 20;
  for (const etcd::KeyValue &kv : kvs) bytes += 2 * (kv.key.size() + kv.value.size() + kPerEntry);
  MDB_env *env = nullptr;
  int rc = mdb_env_create(&env);
  if (rc != 0) return rc;
  MDB_txn *txn = nullptr;
  MDB_dbi dbi = 0;
  if ((rc = mdb_env_set_mapsize(env, bytes)) == 0 &&
      (rc = mdb_env_open(env, dest, MDB_NOSUBDIR | MDB_NOTLS, 0600)) == 0 &&
      (rc = mdb_txn_begin(env, nullptr, 0, &txn)) == 0) {
    rc = mdb_dbi_open(txn, nullptr, 0, &dbi);
    for (size_t i = 0; rc == 0 && i < kvs.size(); ++i) {
      MDB_val k{kvs[i].key.size() - strip, const_cast<char *>(kvs[i].key.data() + strip)};
      MDB_val v{kvs[i].value.size(), const_cast<char *>(kvs[i].value.data())};
      rc = mdb_put(txn, dbi, &k, &v, MDB_APPEND);
    }
    if (rc == 0) {
      rc = mdb_txn_commit(txn);  // synced: the environment is opened without MDB_NOSYNC
    } else {
      mdb_txn_abort(txn);
    }
  }
  mdb_env_close(env);
  return rc;
}

// The keys in [from, to) at revision (0: the first read picks it), each
// handed to take.
template <typename Take>
uint32_t read_keys(const std::string &from_key, const std::string &to, int64_t *revision,
                   Take take) {
  etcd::Client &c = etcd_shared_client();
  std::string from = from_key;
  bool more = false;
  do {
    std::vector<etcd::KeyValue> batch;
    int64_t rev = 0;
    if (const etcd::Result r = c.range(from, to, *revision, kCopyBatch, &batch, &rev, &more);
        r != etcd::Result::kOk) {
      return etcd_status(r);
    }
    if (*revision == 0) *revision = rev;
    for (const etcd::KeyValue &kv : batch) take(kv.key);
    if (batch.empty()) break;
    from = batch.back().key + '\0';
  } while (more);
  return PSS2_OK;
}

}  // namespace

// Everything of the prefix's range before its entries (the prefix alone,
// its "e" alone, lower tags) and after them but the marker: the entries
// themselves, "e" and at least one byte, lie in [prefix "e\0", prefix "f").
uint32_t etcd_foreign_keys(const char *uri, std::vector<std::string> *keys) {
  const size_t len = strnlen(uri, PSS2_URI_MAX + 1);
  if (len == 0 || len > PSS2_URI_MAX) return PSS2_ERR_INVALID;
  const std::string prefix = etcd_db_prefix(std::string_view(uri, len));
  const std::string marker = prefix + 'm';
  const auto take = [&](const std::string &key) {
    if (key != marker) keys->push_back(key.substr(prefix.size()));
  };
  int64_t revision = 0;
  const uint32_t status = read_keys(prefix, prefix + std::string("e\0", 2), &revision, take);
  if (status != PSS2_OK) return status;
  return read_keys(prefix + 'f', etcd::prefix_end(prefix), &revision, take);
}

uint32_t etcd_copy(const char *uri, const char *dest) {
  if (uri == nullptr || dest == nullptr) return PSS2_ERR_INVALID;
  const size_t len = strnlen(uri, PSS2_URI_MAX + 1);
  if (len == 0 || len > PSS2_URI_MAX) return PSS2_ERR_INVALID;
  const std::string prefix = etcd_db_prefix(std::string_view(uri, len));
  std::vector<etcd::KeyValue> kvs;
  if (const uint32_t s = read_all(prefix, &kvs); s != PSS2_OK) return s;
  const int fd = ::open(dest, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST ? PSS2_ERR_ACCESS : map_errno(errno);
  ::close(fd);
  const std::string lock = std::string(dest) + kLockSuffix;
  const int rc = write_lmdb(dest, kvs, prefix.size() + 1);
  unlink(lock.c_str());
  if (rc != 0) {
    unlink(dest);
    return map_rc(rc);
  }
  return PSS2_OK;
}

}  // namespace vzplat
