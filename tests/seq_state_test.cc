// The subagent's state file: what reading makes of each kind of file, and
// that a write replaces the file whole without following a symlink planted
// at its name or at its temporary name.
#include "tools/vzsnmp/seq_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/test_env.h"

namespace {

using vzsnmp::read_last_seq;
using vzsnmp::StateRead;
using vzsnmp::write_last_seq;

std::string slurp(const std::string &path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class SeqState : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = vz::test::make_temp_dir("vzsnmp-state"); }
  void TearDown() override { vz::test::remove_tree(dir_); }
  std::string dir_;
};

TEST_F(SeqState, ReadingTellsANumberFromNoFileAndFromAnythingElse) {
  struct Case {
    const char *what;
    const char *text;  // nullptr: no file
    StateRead want;
    uint64_t seq;
  };
  const Case cases[] = {
      {"no file", nullptr, StateRead::kNone, 0},
      {"a number", "42\n", StateRead::kRead, 42},
      {"without its newline", "7", StateRead::kRead, 7},
      {"the largest", "18446744073709551615\n", StateRead::kRead, UINT64_MAX},
      {"past the largest", "18446744073709551616\n", StateRead::kBad, 0},
      {"empty", "", StateRead::kBad, 0},
      {"a word", "seq\n", StateRead::kBad, 0},
      {"trailing bytes", "42x\n", StateRead::kBad, 0},
      {"a sign", "-1\n", StateRead::kBad, 0},
  };
  for (const Case &c : cases) {
    const std::string path = dir_ + "/state";
    unlink(path.c_str());
    if (c.text != nullptr) std::ofstream(path) << c.text;
    uint64_t seq = 0;
    EXPECT_EQ(read_last_seq(path, &seq), c.want) << c.what;
    if (c.want == StateRead::kRead) {
      EXPECT_EQ(seq, c.seq) << c.what;
    }
  }
  // A symlink, even to a good file, is not followed.
  std::ofstream(dir_ + "/elsewhere") << "5\n";
  ASSERT_EQ(symlink((dir_ + "/elsewhere").c_str(), (dir_ + "/link").c_str()), 0);
  uint64_t seq = 0;
  EXPECT_EQ(read_last_seq(dir_ + "/link", &seq), StateRead::kBad);
}

TEST_F(SeqState, AWriteReplacesTheFileWholeAndFollowsNoSymlink) {
  const std::string path = dir_ + "/state";
  ASSERT_TRUE(write_last_seq(path, 1));
  ASSERT_TRUE(write_last_seq(path, 123456789012345ULL));
  EXPECT_EQ(slurp(path), "123456789012345\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Symlinks planted at the temporary name and at the name: both are
  // replaced, and what they point at stays as it was.
  const std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "keep\n";
  ASSERT_EQ(symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
  ASSERT_TRUE(write_last_seq(path, 9));
  EXPECT_EQ(slurp(victim), "keep\n");
  unlink(path.c_str());
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  ASSERT_TRUE(write_last_seq(path, 10));
  EXPECT_EQ(slurp(victim), "keep\n");
  uint64_t seq = 0;
  EXPECT_EQ(read_last_seq(path, &seq), StateRead::kRead);
  EXPECT_EQ(seq, 10u);
  EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);

  // A directory it cannot write in: false, the old file untouched.
  const std::string ro = dir_ + "/ro";
  ASSERT_EQ(mkdir(ro.c_str(), 0700), 0);
  ASSERT_TRUE(write_last_seq(ro + "/state", 3));
  ASSERT_EQ(chmod(ro.c_str(), 0500), 0);
  if (geteuid() != 0) {  // root writes anyway
    EXPECT_FALSE(write_last_seq(ro + "/state", 4));
    EXPECT_EQ(slurp(ro + "/state"), "3\n");
  }
  chmod(ro.c_str(), 0700);
}

// The epoch of the trail the number belongs to: written beside it, and a
// file from before epochs (the number alone) is read as epoch 0, never
// refused; epoch 0 is written in that form.
TEST_F(SeqState, TheEpochIsKeptBesideTheNumberAndAnOldFileReadsAsEpochZero) {
  struct Case {
    const char *what;
    const char *text;
    StateRead want;
    uint64_t seq, epoch;
  };
  const Case cases[] = {
      {"a file from before epochs", "107194\n", StateRead::kRead, 107194, 0},
      {"with its epoch", "7 epoch 00c0ffee12345678\n", StateRead::kRead, 7, 0xc0ffee12345678},
      {"the largest of both", "18446744073709551615 epoch ffffffffffffffff\n", StateRead::kRead,
       UINT64_MAX, UINT64_MAX},
      {"a short epoch", "7 epoch c0ffee\n", StateRead::kBad, 0, 0},
      {"upper-case digits", "7 epoch 00C0FFEE12345678\n", StateRead::kBad, 0, 0},
      {"another word", "7 era 00c0ffee12345678\n", StateRead::kBad, 0, 0},
      {"trailing bytes", "7 epoch 00c0ffee12345678x\n", StateRead::kBad, 0, 0},
  };
  const std::string path = dir_ + "/state";
  for (const Case &c : cases) {
    std::ofstream(path, std::ios::trunc) << c.text;
    uint64_t seq = 0, epoch = 99;
    EXPECT_EQ(read_last_seq(path, &seq, &epoch), c.want) << c.what;
    if (c.want == StateRead::kRead) {
      EXPECT_EQ(seq, c.seq) << c.what;
      EXPECT_EQ(epoch, c.epoch) << c.what;
    }
  }
  ASSERT_TRUE(write_last_seq(path, 12, 0xfedcba9876543210));
  EXPECT_EQ(slurp(path), "12 epoch fedcba9876543210\n");
  uint64_t seq = 0, epoch = 0;
  ASSERT_EQ(read_last_seq(path, &seq, &epoch), StateRead::kRead);
  EXPECT_EQ(epoch, 0xfedcba9876543210u);
  ASSERT_TRUE(write_last_seq(path, 13, 0));
  EXPECT_EQ(slurp(path), "13\n");
}

}  // namespace
