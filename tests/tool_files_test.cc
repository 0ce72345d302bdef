// Opening a program's log file: what may stand at the path.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/files.h"
#include "support/test_env.h"

namespace {

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = vz::test::make_temp_dir("vz-files"); }
  void TearDown() override { vz::test::remove_tree(dir_); }
  std::string dir_;
};

TEST_F(LogFile, AppendsToARegularFileAndCreatesAMissingOne) {
  const std::string path = dir_ + "/log";
  vz::test::write_file(path, "old\n");
  uint64_t size = 0;
  int fd = vztools::open_log_file(path.c_str(), &size);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(size, 4u);
  EXPECT_TRUE(vztools::write_all(fd, "new\n"));
  close(fd);
  EXPECT_EQ(vz::test::read_file(path), "old\nnew\n");

  const std::string fresh = dir_ + "/fresh";
  fd = vztools::open_log_file(fresh.c_str(), &size);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(size, 0u);
  close(fd);
  struct stat st {};
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0640u, 0u) << std::oct << st.st_mode;  // at most 0640
}

// Planted in the log's place: each is refused at once, and nothing is
// written through it.
TEST_F(LogFile, RefusesWhatIsNotARegularFileWithoutBlocking) {
  const std::string victim = dir_ + "/victim";
  vz::test::write_file(victim, "victim");
  const std::string link = dir_ + "/link";
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  const std::string fifo = dir_ + "/fifo";  // nobody reads it
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string subdir = dir_ + "/dir";
  ASSERT_EQ(mkdir(subdir.c_str(), 0700), 0);
  const std::string second_name = dir_ + "/second-name";
  ASSERT_EQ(::link(victim.c_str(), second_name.c_str()), 0);
  const struct {
    std::string path;
    int err;
  } cases[] = {
      {link, ELOOP},
      {second_name, EMLINK},  // appending would reach the victim by its other name
      {victim, EMLINK},
      {fifo, ENXIO},  // no reader: a non-blocking open for writing fails
      {subdir, EISDIR},
      {"/dev/null", EINVAL},
  };
  for (const auto &c : cases) {
    uint64_t size = 7;
    errno = 0;
    EXPECT_EQ(vztools::open_log_file(c.path.c_str(), &size), -1) << c.path;
    EXPECT_EQ(errno, c.err) << c.path;
    EXPECT_EQ(size, 7u) << c.path;
  }
  EXPECT_EQ(vz::test::read_file(victim), "victim");
}

}  // namespace
