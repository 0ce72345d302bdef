// platform_pss2_names_test.cc: a database has one name. The storage
// service refuses a symlink at the path and a file (or lock file) of
// several hard links, for reads and writes alike, and creates nothing
// through a dangling symlink; and an open reaches what the path names now
// once the file was moved aside, removed or replaced, never the file it
// named before.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "support/test_env.h"
#include "vzplat/pss2.h"
#include "vzplat/settings.h"

namespace {

using vz::test::file_exists;

class PssNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat_reset();
    dir_ = vz::test::make_temp_dir("vz-pss-names");
    ASSERT_EQ(0, plat_set_data_dir(dir_.c_str()));
    path_ = dir_ + "/conf.db";
  }
  void TearDown() override {
    plat_reset();
    vz::test::remove_tree(dir_);
  }

  // Stores key=value through a plain handle of uri; the status.
  static uint32_t put(const std::string &uri, const std::string &key, const std::string &value) {
    uint32_t st = 1;
    pss2_hdl_t h = pss2_open(uri.c_str(), PSS2_OPEN_EXISTING, 0, 0, 0, &st);
    if (h == nullptr) return st;
    pss2_desc_t k{const_cast<char *>(key.data()), static_cast<uint32_t>(key.size())};
    pss2_desc_t v{const_cast<char *>(value.data()), static_cast<uint32_t>(value.size())};
    st = pss2_store(h, &k, &v);
    pss2_close(h);
    return st;
  }
  // The value of key through a plain handle of uri, or "<status>".
  static std::string get(const std::string &uri, const std::string &key) {
    uint32_t st = 1;
    pss2_hdl_t h = pss2_open(uri.c_str(), PSS2_OPEN_EXISTING, 0, 0, 0, &st);
    if (h == nullptr) return "<" + std::to_string(st) + ">";
    pss2_desc_t k{const_cast<char *>(key.data()), static_cast<uint32_t>(key.size())};
    const pss2_desc_t *v = pss2_fetch(h, &k, &st);
    std::string out = v == nullptr ? "<" + std::to_string(st) + ">"
                                   : std::string(static_cast<const char *>(v->ptr), v->len);
    pss2_close(h);
    return out;
  }
  static uint32_t open_status(const std::string &uri, uint32_t flags) {
    uint32_t st = 1;
    pss2_hdl_t h = pss2_open(uri.c_str(), flags, 0, 0, 0, &st);
    if (h != nullptr && flags == PSS2_OPEN_EXISTING) pss2_close(h);
    return h == nullptr ? st : 0;
  }
  void make_db(const std::string &path, const std::string &value) {
    ASSERT_EQ(0u, open_status(path, PSS2_OPEN_CREATE));
    ASSERT_EQ(0u, put(path, "k", value));
  }

  std::string dir_;
  std::string path_;
};

std::string link_str(uint32_t st) { return "<" + std::to_string(st) + ">"; }

// Each way of giving a database a second name: the name is refused for
// reads, writes and creation alike, nothing is created or written through
// it, and the database keeps its value under its own name once the second
// name is gone.
TEST_F(PssNamesTest, ASecondNameIsRefusedAndWritesNothing) {
  struct Case {
    const char *what;
    std::function<void(const std::string &dir, const std::string &db, std::string *other)> make;
    bool own_name_refused_too;  // a hard link gives the file itself two names
  };
  const Case cases[] = {
      {"symlink to the database",
       [](const std::string &dir, const std::string &db, std::string *other) {
         *other = dir + "/link.db";
         ASSERT_EQ(0, symlink(db.c_str(), other->c_str()));
       },
       false},
      {"relative symlink",
       [](const std::string &dir, const std::string &, std::string *other) {
         *other = dir + "/rel.db";
         ASSERT_EQ(0, symlink("conf.db", other->c_str()));
       },
       false},
      {"dangling symlink",
       [](const std::string &dir, const std::string &, std::string *other) {
         *other = dir + "/dangling.db";
         ASSERT_EQ(0, symlink((dir + "/target.db").c_str(), other->c_str()));
       },
       false},
      {"hard link",
       [](const std::string &dir, const std::string &db, std::string *other) {
         *other = dir + "/hard.db";
         ASSERT_EQ(0, link(db.c_str(), other->c_str()));
       },
       true},
      {"hard link of the lock file",
       [](const std::string &dir, const std::string &db, std::string *other) {
         *other = dir + "/copy.db";  // a copy of its own, whose lock file is the other's
         vz::test::write_file(*other, vz::test::read_file(db));
         ASSERT_EQ(0, link((db + "-lock").c_str(), (*other + "-lock").c_str()));
       },
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    make_db(path_, "mine");
    std::string other;
    c.make(dir_, path_, &other);
    plat_reset();  // as a fresh process finds it
    EXPECT_EQ(PSS2_ERR_LINKED, open_status(other, PSS2_OPEN_EXISTING));
    EXPECT_EQ(PSS2_ERR_LINKED, open_status(other, PSS2_OPEN_CREATE));
    EXPECT_EQ(PSS2_ERR_LINKED, put(other, "k", "theirs"));
    EXPECT_EQ(link_str(PSS2_ERR_LINKED), get(other, "k"));
    EXPECT_FALSE(file_exists(dir_ + "/target.db"));
    EXPECT_FALSE(file_exists(dir_ + "/target.db-lock"));
    if (c.own_name_refused_too) {
      EXPECT_EQ(link_str(PSS2_ERR_LINKED), get(path_, "k"));
    }
    ASSERT_EQ(0, unlink(other.c_str()));
    unlink((other + "-lock").c_str());
    EXPECT_EQ("mine", get(path_, "k"));
    plat_reset();
    ASSERT_EQ(0, unlink(path_.c_str()));
    ASSERT_EQ(0, unlink((path_ + "-lock").c_str()));
  }
}

// The path names another file than the one an environment of this process
// was opened on: moved aside, replaced by a file renamed onto it (one this
// process had open under another name included), removed. Each open
// reaches what the path names now, writes through the path never land in
// the old file, and the old file under its new name opens with a lock
// file of that name.
TEST_F(PssNamesTest, OpensReachWhatThePathNamesNow) {
  const std::string aside = dir_ + "/aside.db";
  const std::string fresh = dir_ + "/fresh.db";
  make_db(path_, "first");

  ASSERT_EQ(0, rename(path_.c_str(), aside.c_str()));  // moved aside
  EXPECT_EQ(PSS2_ERR_NO_DB, open_status(path_, PSS2_OPEN_EXISTING));
  EXPECT_EQ(link_str(PSS2_ERR_NO_DB), get(path_, "k"));
  EXPECT_EQ("first", get(aside, "k"));
  EXPECT_TRUE(file_exists(aside + "-lock"));

  make_db(fresh, "second");                            // open in this process under its first name
  ASSERT_EQ(0, rename(fresh.c_str(), path_.c_str()));  // renamed onto the path
  EXPECT_EQ("second", get(path_, "k"));
  ASSERT_EQ(0u, put(path_, "k", "second, written"));
  EXPECT_EQ("second, written", get(path_, "k"));
  EXPECT_EQ("first", get(aside, "k"));  // the moved file took no write

  ASSERT_EQ(0, rename(aside.c_str(), path_.c_str()));  // put back
  EXPECT_EQ("first", get(path_, "k"));

  ASSERT_EQ(0, unlink(path_.c_str()));  // removed
  EXPECT_EQ(PSS2_ERR_NO_DB, open_status(path_, PSS2_OPEN_EXISTING));
  make_db(path_, "third");
  EXPECT_EQ("third", get(path_, "k"));
}

// A handle opened before the path changed keeps reading the file it was
// opened on; the service's own handle of a creating open follows the path.
TEST_F(PssNamesTest, OpenHandlesKeepTheirFileCreatingHandleFollowsThePath) {
  const std::string aside = dir_ + "/aside.db";
  make_db(path_, "first");
  uint32_t st = 1;
  pss2_hdl_t held = pss2_open(path_.c_str(), PSS2_OPEN_EXISTING, 0, 0, 0, &st);
  ASSERT_NE(nullptr, held);
  pss2_hdl_t created = pss2_open(path_.c_str(), PSS2_OPEN_CREATE, 0, 0, 0, &st);
  ASSERT_NE(nullptr, created);
  char key[] = "k";
  pss2_desc_t k{key, 1};
  ASSERT_NE(nullptr, pss2_fetch(created, &k, &st));
  ASSERT_EQ(0, rename(path_.c_str(), aside.c_str()));
  make_db(dir_ + "/new.db", "second");
  ASSERT_EQ(0, rename((dir_ + "/new.db").c_str(), path_.c_str()));
  const pss2_desc_t *v = pss2_fetch(held, &k, &st);
  ASSERT_NE(nullptr, v);
  EXPECT_EQ("first", std::string(static_cast<const char *>(v->ptr), v->len));
  v = pss2_fetch(created, &k, &st);
  ASSERT_NE(nullptr, v);
  EXPECT_EQ("second", std::string(static_cast<const char *>(v->ptr), v->len));
  pss2_close(held);
  pss2_close(created);
}

}  // namespace
