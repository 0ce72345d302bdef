// cluster.cc: the programs' side of the replicated backend (cluster.h).
#include "common/cluster.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "common/files.h"
#include "common/store_check.h"
#include "common/writer_lock.h"
#include "vzplat/pss2.h"

#if VZ_WITH_ETCD
#include "vzplat/election.h"
#endif

namespace vztools {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char kMagic[] = "vz-entries 1";
// A line of the file holds a key of at most PSS2_KEY_MAX bytes and a value:
// no value of the stored format comes near this.
constexpr size_t kMaxLine = 64 * 1024;

std::string hex(const uint8_t *p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

bool unhex(const std::string &text, Bytes *out) {
  if (text.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int v = 0;
    for (size_t j = i; j < i + 2; ++j) {
      const char c = text[j];
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

// Every entry of an open handle, in key order.
uint32_t read_all(pss2_hdl_t db, std::map<Bytes, Bytes> *entries) {
  uint8_t first = 0;
  pss2_desc_t start{&first, 1};
  uint32_t status = 0;
  pss2_move2key(&db, 1, &start, &status);
  if (status != 0 && status != PSS2_ERR_NOT_FOUND) return status;
  for (bool first_key = true;; first_key = false) {
    if (!first_key) {
      pss2_move2location(&db, 1, PSS2_LOC_NEXT, &status);
      if (status == PSS2_ERR_NOT_FOUND) return 0;
      if (status != 0) return status;
    }
    const pss2_desc_t *k = pss2_getkey(db, &status);
    if (k == nullptr) return status == PSS2_ERR_NO_CURSOR ? 0 : status;
    const auto *kp = static_cast<const uint8_t *>(k->ptr);
    Bytes key(kp, kp + k->len);
    if (!entries->empty() && !(entries->rbegin()->first < key)) return PSS2_ERR_CORRUPT;
    const pss2_desc_t *v = pss2_getvalue(db, &status);
    if (v == nullptr) return status;
    const auto *vp = static_cast<const uint8_t *>(v->ptr);
    (*entries)[std::move(key)] = Bytes(vp, vp + v->len);
  }
}

// The file's entries, checked whole: magic, the URI it was taken of, the
// entries in key order, and the end line with their number.
bool read_file(const std::string &path, std::map<Bytes, Bytes> *entries, std::string *uri,
               std::string *error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  std::string line;
  if (!std::getline(in, line) || line != kMagic) {
    *error = path + " is not an entries backup (no \"" + kMagic + "\" line)";
    return false;
  }
  Bytes uri_bytes;
  if (!std::getline(in, line) || line.rfind("uri ", 0) != 0 || !unhex(line.substr(4), &uri_bytes)) {
    *error = path + ": no uri line";
    return false;
  }
  uri->assign(uri_bytes.begin(), uri_bytes.end());
  while (std::getline(in, line)) {
    if (line.size() > kMaxLine) break;
    if (line.rfind("end ", 0) == 0) {
      if (line.substr(4) == std::to_string(entries->size())) return true;
      break;
    }
    std::istringstream words(line);
    std::string tag, key_hex, value_hex;
    Bytes key, value;
    if (!(words >> tag >> key_hex) || tag != "entry" || !unhex(key_hex, &key) || key.empty() ||
        key.size() > PSS2_KEY_MAX) {
      break;
    }
    words >> value_hex;  // an empty value has no word
    if (!unhex(value_hex, &value)) break;
    if (!entries->empty() && !(entries->rbegin()->first < key)) break;
    (*entries)[std::move(key)] = std::move(value);
  }
  *error = path + " is cut short or damaged (no matching end line): nothing restored";
  return false;
}

}  // namespace

bool store_on_cluster() {
#if VZ_WITH_ETCD
  return vzplat::store_on_cluster();
#else
  return false;
#endif
}

bool database_exists(const std::string &uri) {
  if (!store_on_cluster()) {
    struct stat st;
    return stat(db_file_path(uri).c_str(), &st) == 0;
  }
  uint32_t status = 0;
  pss2_hdl_t db = pss2_open(uri.c_str(), PSS2_OPEN_EXISTING, 0, 0, 0, &status);
  if (db != nullptr) pss2_close(db);
  return db != nullptr || status != PSS2_ERR_NO_DB;
}

bool last_write_unknown() {
#if VZ_WITH_ETCD
  return vzplat::last_write_unknown();
#else
  return false;
#endif
}

struct ClusterWriter::Held {
#if VZ_WITH_ETCD
  std::unique_ptr<vzplat::Election> election;
  std::unique_ptr<vzplat::Election::CallGuard> call;
#endif
};

ClusterWriter::ClusterWriter() = default;
ClusterWriter::~ClusterWriter() {
#if VZ_WITH_ETCD
  if (held_) held_->call.reset();
#endif
}

bool ClusterWriter::take(const std::string &uri, std::string *refusal) {
#if VZ_WITH_ETCD
  auto h = std::make_unique<Held>();
  vzplat::ElectionOptions o;
  o.key = vzplat::election_key(uri);
  o.identity = "vzcfg pid " + std::to_string(getpid());
  h->election = std::make_unique<vzplat::Election>(o);
  std::string holder, why;
  if (!h->election->campaign_once(&holder, &why)) {
    *refusal =
        holder.empty()
            ? "the cluster could not be asked for the writer's election of " + uri + ": " + why
            : "the writer's election of " + uri + " on the cluster is held by " + holder;
    return false;
  }
  // The command is one call: its bound is that of a key-pair SET, whose
  // key-file step may take 150 s; a command that runs longer loses the
  // lease and its later writes fail at the fence.
  h->call = std::make_unique<vzplat::Election::CallGuard>(h->election.get(), 152000);
  held_ = std::move(h);
  return true;
#else
  *refusal = "this build has no replicated storage backend (" + uri + ")";
  return false;
#endif
}

long back_up_entries(const std::string &uri, const std::string &path, std::string *error) {
  uint32_t status = 0;
  pss2_hdl_t db = pss2_open(uri.c_str(), PSS2_OPEN_EXISTING, 0, 0, 0, &status);
  if (db == nullptr) {
    *error = "cannot open " + uri + ": " + status_text(status);
    return -1;
  }
  std::map<Bytes, Bytes> entries;
  status = read_all(db, &entries);
  pss2_close(db);
  if (status != 0) {
    *error = "cannot read " + uri + ": " + status_text(status);
    return -1;
  }
  std::string text = std::string(kMagic) + "\nuri " +
                     hex(reinterpret_cast<const uint8_t *>(uri.data()), uri.size()) + "\n";
  for (const auto &[key, value] : entries) {
    text += "entry " + hex(key.data(), key.size()) + " " + hex(value.data(), value.size()) + "\n";
  }
  text += "end " + std::to_string(entries.size()) + "\n";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot create " + path;
    return -1;
  }
  const bool ok = write_all(fd, text) && fsync(fd) == 0;
  if (close(fd) != 0 || !ok) {
    unlink(path.c_str());
    *error = "cannot write " + path;
    return -1;
  }
  return static_cast<long>(entries.size());
}

long restore_entries(const std::string &uri, const std::string &path, std::string *error) {
  std::map<Bytes, Bytes> wanted;
  std::string taken_of;
  if (!read_file(path, &wanted, &taken_of, error)) return -1;
  uint32_t status = 0;
  pss2_hdl_t db = pss2_open(uri.c_str(), PSS2_OPEN_CREATE, 0600, 0, 0, &status);
  if (db == nullptr) {
    *error = "cannot open " + uri + ": " + status_text(status);
    return -1;
  }
  std::map<Bytes, Bytes> now;
  status = read_all(db, &now);
  long stored = 0;
  for (const auto &[key, value] : now) {
    if (status != 0) break;
    if (wanted.count(key) != 0) continue;
    pss2_desc_t k{const_cast<uint8_t *>(key.data()), static_cast<uint32_t>(key.size())};
    status = pss2_delete(db, &k, 0);
    if (status == PSS2_ERR_NOT_FOUND) status = 0;
  }
  for (const auto &[key, value] : wanted) {
    if (status != 0) break;
    auto it = now.find(key);
    if (it != now.end() && it->second == value) {
      ++stored;
      continue;
    }
    pss2_desc_t k{const_cast<uint8_t *>(key.data()), static_cast<uint32_t>(key.size())};
    pss2_desc_t v{const_cast<uint8_t *>(value.data()), static_cast<uint32_t>(value.size())};
    status = pss2_store(db, &k, &v);
    if (status == 0) ++stored;
  }
  pss2_close(db);
  if (status != 0) {
    *error = "restoring " + uri + " from " + path + " stopped after " + std::to_string(stored) +
             " entries: " + status_text(status);
    return -1;
  }
  (void)taken_of;  // a backup may be restored under another URI on purpose
  return stored;
}

}  // namespace vztools
