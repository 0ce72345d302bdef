// store_site_files.cc: the store site of the LMDB backend (store_site.h):
// each database is a file, and one writer at a time holds its writer
// locks (writer_lock.h): the configuration database's and, when the debug
// database is a file of its own, that one's too. Taken, they are held
// until the exclusion goes; nothing ever takes them away, so a daemon that
// holds them writes from its start to its end.
#include <sys/stat.h>

#include <memory>
#include <string>
#include <utility>

#include "common/store_check.h"
#include "common/store_check_findings.h"
#include "common/store_site.h"
#include "common/writer_lock.h"
#include "vererarevoziz.h"

namespace vztools {
namespace {

class FileLocks final : public WriterExclusion {
 public:
  explicit FileLocks(std::string identity) : identity_(std::move(identity)) {}

  bool take_for_command(const WriterWords &words, std::string *refusal) override {
    return take_both(words, refusal);
  }
  void fence_here() override {}

  Start start_for_daemon(const WriterWords &words, std::string *refusal) override {
    return take_both(words, refusal) ? Start::kWriting : Start::kRefused;
  }
  vzplat::Election::Change next_change() override { return {}; }
  bool held() const override { return locks_[0].held(); }
  void progress() override {}
  std::unique_ptr<vzplat::Election::CallGuard> call(int64_t) override { return nullptr; }
  int64_t wait_cap_ms() const override { return -1; }
  std::string holder() const override { return ""; }
  std::string campaign_failure() const override { return ""; }
  bool last_write_unknown() const override { return false; }
  bool resign() override { return false; }
  WriterLock *file_lock(int index) override {
    return index == 0 || separate_ ? &locks_[index] : nullptr;
  }

 private:
  // Takes the lock of one database's file, waiting out the operator's tool.
  bool take_one(const char *uri, WriterLock *lock, const WriterWords &words, std::string *refusal) {
    const std::string path = db_file_path(uri);
    LockHolder holder;
    const auto result = lock->take_or_wait(
        path, identity_, [&](const LockHolder &h) { words.waiting(h, path); }, &holder, refusal);
    switch (result) {
      case WriterLock::Result::kTaken:
      case WriterLock::Result::kNoDirectory:  // its first open reports it
        return true;
      case WriterLock::Result::kError:
        return false;
      case WriterLock::Result::kBusy:
        break;
    }
    *refusal = words.held(holder, path);
    return false;
  }

  bool take_both(const WriterWords &words, std::string *refusal) {
    separate_ = debug_db_is_separate();
    if (!take_one(cert_en_pss_uri, &locks_[0], words, refusal)) return false;
    return !separate_ || take_one(cert_en_debug_pss_uri, &locks_[1], words, refusal);
  }

  std::string identity_;
  WriterLock locks_[2];
  bool separate_ = false;
};

class FilesSite final : public StoreSite {
 public:
  std::string place_of(const std::string &uri) const override { return db_file_path(uri); }
  std::string name_of(const std::string &uri) const override { return db_file_path(uri); }
  bool database_exists(const std::string &uri) const override {
    struct stat st;
    return stat(db_file_path(uri).c_str(), &st) == 0;
  }
  std::string no_database(const std::string &uri) const override {
    return "no database at " + db_file_path(uri);
  }
  Finding unreadable(uint32_t status) const override { return finding::unreadable(status); }
  std::string restore_refusal() const override {
    return "on LMDB a backup is a copy of the database file: stop the daemon and copy it back in "
           "place";
  }
  std::unique_ptr<WriterExclusion> writer_exclusion(const WriterIdentity &identity) const override {
    return std::make_unique<FileLocks>(identity.in_files);
  }
};

}  // namespace

const StoreSite &files_site() {
  static const FilesSite site;
  return site;
}

}  // namespace vztools
