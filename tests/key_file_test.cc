// key_file_test.cc: restoring a set-aside key file with real files under a
// private /mnt/pss and /oxal: what is moved and copied, what runs, and the
// labels and lengths that run nothing.
#include "tables/key_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/test_env.h"

namespace {

using vz::test::file_exists;
using vz::test::read_file;
using vz::test::write_file;

constexpr uint32_t kTrace = 103;
constexpr uint32_t kError = 102;
const std::string kPersistent = "/mnt/pss/cert-store/";
const std::string kRuntime = "/oxal/etc/certstore/";
const std::string kExecuted = "cert_en_rsa_keygen_config: command executed :";

class KeyFile : public vz::test::DbTest {
 protected:
  // Runs body in the private store namespace with both store directories
  // present and a scratch working directory.
  void in_store(const std::function<void()> &body) {
    vz::test::run_in_store_namespace([&] {
      ASSERT_EQ(0, mkdir("/mnt/pss/cert-store", 0755));
      ASSERT_EQ(0, mkdir("/oxal/etc", 0755));
      ASSERT_EQ(0, mkdir("/oxal/etc/certstore", 0755));
      ASSERT_EQ(0, mkdir("/oxal/work", 0755));
      ASSERT_EQ(0, chdir("/oxal/work"));
      clear_history();
      body();
    });
  }

  std::vector<std::string> commands_run() const {
    std::vector<std::string> out;
    for (const std::string &t : history(kTrace)) {
      if (t.rfind("executing command:", 0) == 0) out.push_back(t);
    }
    return out;
  }

  // Refusals traced at error level; the label closes the message unless the
  // history had to cut it.
  bool error_traced_for(const std::string &label) const {
    const std::string prefix = "cert_en_rsa_keygen_config: Key File not restored";
    for (const std::string &t : history(kError)) {
      if (t.rfind(prefix, 0) != 0) continue;
      const std::string tail = t.substr(t.rfind(": ") + 2);
      if (label.rfind(tail, 0) == 0 && (tail == label || t.size() == 511)) return true;
    }
    return false;
  }
};

TEST_F(KeyFile, NoSetAsideFileRunsNothing) {
  in_store([&] {
    write_file(kPersistent + "k1.key", "OLD");
    vz::restore_key_file("k1");
    EXPECT_TRUE(commands_run().empty());
    EXPECT_TRUE(history().empty());
    EXPECT_EQ("OLD", read_file(kPersistent + "k1.key"));
  });
}

TEST_F(KeyFile, SetAsideFileReplacesTheKeyAndIsCopiedToTheRuntimeStore) {
  in_store([&] {
    write_file(kPersistent + "k1.key.del", "NEW");
    write_file(kPersistent + "k1.key", "OLDER AND LONGER");
    vz::restore_key_file("k1");
    EXPECT_FALSE(file_exists(kPersistent + "k1.key.del"));
    EXPECT_EQ("NEW", read_file(kPersistent + "k1.key"));
    EXPECT_EQ("NEW", read_file(kRuntime + "k1.key"));
    EXPECT_EQ((std::vector<std::string>{"cert_en_rsa_keygen_config: Key File Present for label: k1",
                                        kExecuted + "mv -f '/mnt/pss/cert-store/k1.key.del' "
                                                    "'/mnt/pss/cert-store/k1.key'",
                                        "executing command:mv -f '/mnt/pss/cert-store/k1.key.del' "
                                        "'/mnt/pss/cert-store/k1.key'",
                                        kExecuted + "cp -f '/mnt/pss/cert-store/k1.key' "
                                                    "'/oxal/etc/certstore/'",
                                        "executing command:cp -f '/mnt/pss/cert-store/k1.key' "
                                        "'/oxal/etc/certstore/'"}),
              history(kTrace));
  });
}

TEST_F(KeyFile, ShellCharactersInALabelStayPartOfOneFileName) {
  in_store([&] {
    const std::string label = "a b;touch x'q$(touch y)`touch z`\"&|>w";
    write_file(kPersistent + label + ".key.del", "K");
    vz::restore_key_file(label.c_str());
    EXPECT_EQ("K", read_file(kPersistent + label + ".key"));
    EXPECT_EQ("K", read_file(kRuntime + label + ".key"));
    EXPECT_EQ(2u, commands_run().size());
    for (const char *stray : {"x", "y", "z", "w", "q", "a"}) {
      EXPECT_FALSE(file_exists(std::string("/oxal/work/") + stray)) << stray;
      EXPECT_FALSE(file_exists(kPersistent + stray)) << stray;
    }
    // The trace shows the command exactly as it ran, quotes escaped.
    EXPECT_TRUE(traced(kTrace, kExecuted + "cp -f '/mnt/pss/cert-store/a b;touch x'\\''q$(touch "
                                           "y)`touch z`\"&|>w.key' '/oxal/etc/certstore/'"));
  });
}

TEST_F(KeyFile, LabelsThatAreNotPlainFileNamesRunNothing) {
  in_store([&] {
    ASSERT_EQ(0, mkdir((kPersistent + "x").c_str(), 0755));
    write_file(kPersistent + "x/y.key.del", "1");
    write_file(kPersistent + "..key.del", "2");
    write_file(kPersistent + "...key.del", "3");
    for (const char *label : {"x/y", ".", "..", "", "/etc/passwd"}) {
      vz::restore_key_file(label);
      EXPECT_TRUE(error_traced_for(label)) << label;
    }
    vz::restore_key_file(nullptr);
    EXPECT_TRUE(commands_run().empty());
    EXPECT_TRUE(file_exists(kPersistent + "x/y.key.del"));
    EXPECT_TRUE(file_exists(kPersistent + "..key.del"));
    EXPECT_TRUE(file_exists(kPersistent + "...key.del"));
  });
}

TEST_F(KeyFile, CommandThatWouldNotFitIsNotRun) {
  in_store([&] {
    // 120 quotes fit a file name and the paths, but written as '\'' each
    // they make the move line 1023 characters, one more than it may hold.
    const std::string quotes(120, '\'');
    write_file(kPersistent + quotes + ".key.del", "K");
    vz::restore_key_file(quotes.c_str());
    EXPECT_TRUE(error_traced_for(quotes));
    EXPECT_TRUE(commands_run().empty());
    EXPECT_TRUE(file_exists(kPersistent + quotes + ".key.del"));

    const std::string too_long(500, 'k');  // the paths themselves would not fit
    vz::restore_key_file(too_long.c_str());
    EXPECT_TRUE(error_traced_for(too_long));
    EXPECT_TRUE(commands_run().empty());
  });
}

}  // namespace
