// platform_trace_test.cc: the stand-in platform's event history, debug
// print, status texts, level switches, settings from the environment and
// the VDC number.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/hist_check.h"
#include "support/test_env.h"
#include "vzplat/history.h"
#include "vzplat/pss2.h"
#include "vzplat/settings.h"
#include "vzplat/sysmgr.h"
#include "vzplat/trace.h"

namespace {

struct Record {
  uint32_t level;
  char text[600];
};

void record(uint32_t level, const std::string &text) {
  Record r{level, {}};
  std::snprintf(r.text, sizeof r.text, "%s", text.c_str());
  sdwrap_hist_event(0x730000, static_cast<uint32_t>(4 + strnlen(r.text, sizeof r.text) + 1), &r);
}

std::string event(size_t i, uint32_t *level) {
  char text[1024];
  if (plat_hist_get(i, level, text, sizeof text) != 0) return "<none>";
  return text;
}

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override { plat_reset(); }
  void TearDown() override { plat_reset(); }
};

TEST_F(TraceTest, HistoryKeepsTheLatestEventsOldestFirst) {
  constexpr size_t kExtra = 10;
  for (size_t i = 0; i < PLAT_HIST_CAPACITY + kExtra; ++i) {
    record(static_cast<uint32_t>(100 + i % 4), "event " + std::to_string(i));
  }
  ASSERT_EQ(static_cast<size_t>(PLAT_HIST_CAPACITY), plat_hist_count());
  uint32_t level = 0;
  EXPECT_EQ("event " + std::to_string(kExtra), event(0, &level));
  EXPECT_EQ(100u + kExtra % 4, level);
  EXPECT_EQ("event " + std::to_string(PLAT_HIST_CAPACITY + kExtra - 1),
            event(PLAT_HIST_CAPACITY - 1, &level));
  EXPECT_EQ(-1, plat_hist_get(PLAT_HIST_CAPACITY, &level, nullptr, 0));
  plat_hist_clear();
  EXPECT_EQ(0u, plat_hist_count());
  EXPECT_EQ("<none>", event(0, &level));
}

// Events recorded by several threads at once keep the history's promise:
// every event it counts reads back whole, each thread's in order, and held
// plus dropped events account for the ring's window.
TEST_F(TraceTest, ConcurrentEventsAreRecordedWhole) {
  constexpr int kThreads = 4;
  constexpr int kEach = 3000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      vz::test::HistRecord r{};
      for (int i = 0; i < kEach; ++i) {
        vz::test::writer_event(t, i, &r);
        vz::test::record_event(r);
      }
    });
  }
  for (auto &w : writers) w.join();
  EXPECT_TRUE(vz::test::history_keeps_promise(kThreads, kThreads * kEach));
}

// A writer parked in a signal handler, wherever it was in recording an
// event, while a whole ring of newer events goes by.
std::atomic<bool> g_parked{false};
std::atomic<bool> g_released{false};

void park(int) {
  g_parked.store(true);
  const timespec pause{0, 100 * 1000};
  while (!g_released.load()) nanosleep(&pause, nullptr);
}

// The fault of a writer descheduled across a wrap: when it was mid-event,
// the newer event whose slot it still held is counted as dropped, and no
// event the history counts reads back as none or torn. The writer is
// parked at a random point of its loop, so the test parks it afresh until
// once it was caught mid-event.
TEST_F(TraceTest, WriterDescheduledAcrossAWrapDropsInsteadOfSharingItsSlot) {
  struct sigaction sa {};
  struct sigaction saved {};
  sa.sa_handler = park;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(0, sigaction(SIGUSR2, &sa, &saved));
  constexpr int kMaxAttempts = 2000;
  int attempt = 0;
  size_t dropped = 0;
  for (; attempt < kMaxAttempts && dropped == 0; ++attempt) {
    plat_hist_clear();
    g_parked.store(false);
    g_released.store(false);
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::thread writer([&] {
      vz::test::HistRecord r{};
      for (int n = 0; !stop.load(); ++n) {
        vz::test::writer_event(0, n, &r);
        vz::test::record_event(r);
        written.store(n + 1);
      }
    });
    while (written.load() < 100) std::this_thread::yield();
    pthread_kill(writer.native_handle(), SIGUSR2);
    while (!g_parked.load()) std::this_thread::yield();
    vz::test::HistRecord r{};
    for (int n = 0; n < PLAT_HIST_CAPACITY; ++n) {
      vz::test::writer_event(1, n, &r);
      vz::test::record_event(r);
    }
    stop.store(true);
    g_released.store(true);
    writer.join();
    ASSERT_TRUE(vz::test::history_keeps_promise(2, written.load() + PLAT_HIST_CAPACITY))
        << "attempt " << attempt;
    dropped = plat_hist_dropped();
  }
  sigaction(SIGUSR2, &saved, nullptr);
  ASSERT_EQ(1u, dropped) << "the writer was never parked mid-event in " << attempt << " attempts";
  // Only the newer event that met the parked one is missing from the ring.
  EXPECT_EQ(PLAT_HIST_CAPACITY - 1u, plat_hist_count());
  std::printf("parked mid-event after %d attempts\n", attempt);
  plat_hist_clear();
  EXPECT_EQ(0u, plat_hist_dropped());
}

TEST_F(TraceTest, EventTextIsBoundedByTheRecordAndCut) {
  // Text without a terminator within len: only len - 4 bytes are read.
  Record r{102, {}};
  std::memcpy(r.text, "hello world", 11);
  sdwrap_hist_event(0x730000, 4 + 5, &r);
  // A text longer than the facility keeps is cut to 511 characters.
  record(103, std::string(550, 'x'));
  sdwrap_hist_event(0x730000, 3, &r);  // shorter than a level: ignored
  sdwrap_hist_event(0x730000, 8, nullptr);

  ASSERT_EQ(2u, plat_hist_count());
  uint32_t level = 0;
  EXPECT_EQ("hello", event(0, &level));
  EXPECT_EQ(102u, level);
  EXPECT_EQ(std::string(511, 'x'), event(1, &level));
  char small[4];
  ASSERT_EQ(0, plat_hist_get(0, &level, small, sizeof small));
  EXPECT_STREQ("hel", small);
}

TEST_F(TraceTest, StatusTextsNameEveryStorageStatus) {
  const std::vector<std::pair<uint32_t, std::string>> names = {
      {PSS2_OK, "success"},
      {PSS2_ERR_INVALID, "invalid argument"},
      {PSS2_ERR_IO, "input/output error"},
      {PSS2_ERR_NOT_FOUND, "key not found"},
      {PSS2_ERR_CORRUPT, "not a database"},
      {PSS2_ERR_NO_DB, "no such database"},
      {PSS2_ERR_NO_CURSOR, "no entry under the cursor"},
      {PSS2_ERR_NOMEM, "out of memory"},
      {PSS2_ERR_ACCESS, "access denied"},
      {PSS2_ERR_LINKED, "a symlink or a file of several names"},
      {0x4048000au, "unknown status 0x4048000a"},
      {0xffffffffu, "unknown status 0xffffffff"}};
  for (const auto &[status, name] : names) EXPECT_EQ(name, syserr2str(status));
}

TEST_F(TraceTest, LevelSwitchesForHistoryAndPrint) {
  // Defaults: every level recorded, none printed.
  EXPECT_EQ(0, sdwrap_hist_event_subtype_check(0x730000, 102));
  EXPECT_EQ(0, sdwrap_hist_event_subtype_check(0x730000, 103));
  EXPECT_EQ(0, sdwrap_chk_int(103, 0, 0, 1));

  plat_set_hist_level(103, 0);
  EXPECT_EQ(0, sdwrap_hist_event_subtype_check(0x730000, 102));
  EXPECT_NE(0, sdwrap_hist_event_subtype_check(0x730000, 103));
  plat_set_hist_level(0, 0);
  EXPECT_NE(0, sdwrap_hist_event_subtype_check(0x730000, 102));
  plat_set_hist_level(102, 1);
  EXPECT_EQ(0, sdwrap_hist_event_subtype_check(0x730000, 102));
  EXPECT_NE(0, sdwrap_hist_event_subtype_check(0x730000, 103));

  plat_set_print_level(102, 1);
  EXPECT_NE(0, sdwrap_chk_int(102, 0, 0, 1));
  EXPECT_EQ(0, sdwrap_chk_int(103, 0, 0, 1));
  plat_set_print_level(0, 1);
  EXPECT_NE(0, sdwrap_chk_int(103, 0, 0, 1));

  plat_reset();
  EXPECT_EQ(0, sdwrap_hist_event_subtype_check(0x730000, 103));
  EXPECT_EQ(0, sdwrap_chk_int(102, 0, 0, 1));
}

// The text form of a switch, as the environment and the daemon's options
// give it: a refused text leaves the switch as it was (here: only 102 on).
TEST_F(TraceTest, LevelListsInTextForm) {
  const struct {
    const char *text;
    int rc;
    bool on_102, on_103, on_7;
  } cases[] = {
      {"all", 0, true, true, true},           {"none", 0, false, false, false},
      {"103", 0, false, true, false},         {"7,103", 0, false, true, true},
      {"4294967295", 0, false, false, false}, {"", -1, true, false, false},
      {"0", -1, true, false, false},          {"103,", -1, true, false, false},
      {",103", -1, true, false, false},       {" 103", -1, true, false, false},
      {"+103", -1, true, false, false},       {"103x", -1, true, false, false},
      {"4294967296", -1, true, false, false}, {"All", -1, true, false, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(0, plat_set_hist_levels("102"));
    EXPECT_EQ(c.rc, plat_set_hist_levels(c.text));
    EXPECT_EQ(c.on_102, sdwrap_hist_event_subtype_check(0x730000, 102) == 0);
    EXPECT_EQ(c.on_103, sdwrap_hist_event_subtype_check(0x730000, 103) == 0);
    EXPECT_EQ(c.on_7, sdwrap_hist_event_subtype_check(0x730000, 7) == 0);
  }
  EXPECT_EQ(-1, plat_set_print_levels(nullptr));
  ASSERT_EQ(0, plat_set_print_levels("102"));
  EXPECT_NE(0, sdwrap_chk_int(102, 0, 0, 1));
  EXPECT_EQ(0, sdwrap_chk_int(103, 0, 0, 1));
}

// What buginf writes on standard error while print runs.
template <typename Print>
std::string captured_stderr(Print print) {
  std::fflush(stderr);
  const std::string path = vz::test::make_temp_dir("vz-trace") + "/err";
  const int saved = dup(2);
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  dup2(fd, 2);
  close(fd);
  print();
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string out = vz::test::read_file(path);
  vz::test::remove_tree(path.substr(0, path.rfind('/')));
  return out;
}

TEST_F(TraceTest, BuginfPrintsOneLinePrefixedWithTheModule) {
  EXPECT_STREQ("cert_enroll", sdwrap_dbg_modname);
  const std::string out = captured_stderr([] {
    buginf(1, &sdwrap_dbg_modname, 0, "pss2_move2location returned: %s with errcode: %s\n",
           "success", "key not found");
    buginf(1, &sdwrap_dbg_modname, 0, "count %d", 3);
  });
  EXPECT_EQ(
      "cert_enroll: pss2_move2location returned: success with errcode: key not found\n"
      "cert_enroll: count 3\n",
      out);
}

TEST_F(TraceTest, SettingsHaveDefaultsAndSetters) {
  EXPECT_STREQ(".", plat_data_dir());
  EXPECT_STREQ("/run/vererarevoziz/vzd.sock", plat_socket_path());
  EXPECT_EQ(PLAT_NO_UID, plat_daemon_uid());
  EXPECT_EQ(1u, sysmgr_vdc_get());
  plat_set_vdc(4);
  EXPECT_EQ(4u, sysmgr_vdc_get());
  EXPECT_EQ(0, plat_set_data_dir("/var/lib/x"));
  EXPECT_STREQ("/var/lib/x", plat_data_dir());
  EXPECT_EQ(-1, plat_set_data_dir(nullptr));
  EXPECT_EQ(-1, plat_set_data_dir(std::string(4096, 'd').c_str()));
  EXPECT_EQ(0, plat_set_data_dir(std::string(4095, 'd').c_str()));
  EXPECT_EQ(0, plat_set_socket_path("/run/s"));
  EXPECT_STREQ("/run/s", plat_socket_path());
  plat_reset();
  EXPECT_STREQ(".", plat_data_dir());
  EXPECT_EQ(1u, sysmgr_vdc_get());
}

// What a process started with VZ_PLATFORM_* variables sees: settings from
// the environment at first use; setters override; reset ignores it.
void check_settings_from_environment() {
  EXPECT_STREQ("/srv/pss", plat_data_dir());
  EXPECT_STREQ("/run/vz.sock", plat_socket_path());
  EXPECT_EQ(998u, plat_daemon_uid());
  EXPECT_EQ(7u, sysmgr_vdc_get());
  EXPECT_EQ(0, sdwrap_hist_event_subtype_check(0x730000, 102));
  EXPECT_NE(0, sdwrap_hist_event_subtype_check(0x730000, 103));
  EXPECT_NE(0, sdwrap_chk_int(103, 0, 0, 1));
  plat_set_vdc(2);
  EXPECT_EQ(2u, sysmgr_vdc_get());
  plat_reset();
  EXPECT_STREQ(".", plat_data_dir());
  EXPECT_EQ(1u, sysmgr_vdc_get());
  EXPECT_EQ(0, sdwrap_hist_event_subtype_check(0x730000, 103));
  EXPECT_EQ(0, sdwrap_chk_int(103, 0, 0, 1));
}

// The test runs itself again in a fresh process with the variables set.
TEST(PlatformEnvironment, SettingsStartFromTheEnvironment) {
  if (std::getenv("VZ_TEST_ENV_CHILD") != nullptr) {
    check_settings_from_environment();
    return;
  }
  std::fflush(stdout);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("VZ_TEST_ENV_CHILD", "1", 1);
    setenv("VZ_PLATFORM_DATA_DIR", "/srv/pss", 1);
    setenv("VZ_PLATFORM_SOCKET", "/run/vz.sock", 1);
    setenv("VZ_PLATFORM_DAEMON_UID", "998", 1);
    setenv("VZ_PLATFORM_VDC", "7", 1);
    setenv("VZ_PLATFORM_HIST", "102", 1);
    setenv("VZ_PLATFORM_DEBUG", "all", 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execl("/proc/self/exe", "platform_trace_test",
          "--gtest_filter=PlatformEnvironment.SettingsStartFromTheEnvironment",
          static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "the settings did not come from the environment";
}

}  // namespace
