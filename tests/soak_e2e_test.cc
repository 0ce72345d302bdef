// soak_e2e_test.cc: the real daemon over a long stream of requests.
//
// One test kills vzd with SIGKILL at random moments while a client sends
// trustpoint and key-pair SETs and DELETEs, restarts it after each kill and
// checks that the store is clean after its start-up repair, that every
// acknowledged write is kept and that retrying the interrupted request
// stores no label twice. The other drives vzd through creations, removals
// and replacements of its database files and checks that its descriptors
// and resident memory come back to their level after warm-up.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/store_check.h"
#include "support/programs.h"
#include "support/test_env.h"
#include "vererarevoziz.h"
#include "vzplat/settings.h"

namespace {

using vz::test::DaemonProcess;

int32_t send_trustpoint(uint32_t op, const std::string &label) {
  cert_en_trustpoint_conf_t tp{};
  std::snprintf(tp.label, sizeof tp.label, "%s", label.c_str());
  return cmi_cert_en_trustpoint_config(0, op, &tp, 0, 0, 0);
}

int32_t send_keypair(uint32_t op, const std::string &label) {
  cert_en_rsa_keygen_conf_t kp{};
  std::snprintf(kp.label, sizeof kp.label, "%s", label.c_str());
  return cmi_cert_en_rsa_keygen_config(0, op, &kp, 0, 0, 0);
}

// One request of the stream.
struct Request {
  bool trustpoint;
  uint32_t op;  // SET or DELETE
  std::string label;
  int32_t send() const { return trustpoint ? send_trustpoint(op, label) : send_keypair(op, label); }
  std::string key() const { return (trustpoint ? "tp:" : "kp:") + label; }
};

bool present(const std::string &key) {
  const bool tp = key.rfind("tp:", 0) == 0;
  const std::string label = key.substr(3);
  return (tp ? send_trustpoint(CERT_EN_GET_REQ, label) : send_keypair(CERT_EN_GET_REQ, label)) == 0;
}

class Soak : public ::testing::Test {
 protected:
  void SetUp() override {
    plat_reset();
    dir_ = vz::test::make_temp_dir("vz-soak");
    ASSERT_EQ(0, plat_set_socket_path((dir_ + "/vzd.sock").c_str()));
  }
  void TearDown() override {
    plat_reset();
    vz::test::remove_tree(dir_);
  }
  std::string dir_;
};

TEST_F(Soak, DaemonKilledAtRandomMomentsLosesNoAcknowledgedWrite) {
  std::mt19937 rng(12345);
  std::map<std::string, bool> acknowledged;  // key -> present
  int kills = 0, damaged_before = 0, damaged_after = 0, lost = 0, duplicated = 0;
  DaemonProcess vzd(dir_);
  ASSERT_TRUE(vzd.start()) << vzd.err();
  for (int round = 0; round < 30; ++round) {
    const pid_t pid = vzd.pid();
    std::thread killer([pid, delay = std::uniform_int_distribution<int>(5, 80)(rng)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      kill(pid, SIGKILL);
    });
    Request in_flight{};
    bool cut = false;
    for (;;) {
      const bool tp = rng() % 3 != 0;
      Request r{tp, static_cast<uint32_t>(rng() % 3 == 0 ? CERT_EN_DELETE_REQ : CERT_EN_SET_REQ),
                (tp ? "t" : "k") + std::to_string(rng() % (tp ? 20 : 12))};
      const int32_t status = r.send();
      if (status == -1) {
        in_flight = r;
        cut = true;
        break;
      }
      if (status == 0) acknowledged[r.key()] = r.op == CERT_EN_SET_REQ;
    }
    killer.join();
    ASSERT_TRUE(cut);
    vzd.stop(SIGKILL);
    ++kills;
    vz::test::write_file(dir_ + "/vzd.log", "");
    ASSERT_TRUE(vzd.start()) << vzd.err() << vzd.log();
    damaged_before += vzd.log().find("error: start-up check") != std::string::npos;
    const auto after = vztools::check_here(dir_ + "/conf.db", vztools::DbRole::kConf);
    damaged_after += after.verdict != vztools::Verdict::kClean;
    for (const auto &f : after.findings) ADD_FAILURE() << f.text << "\n" << vzd.log();
    for (const auto &[key, is_present] : acknowledged) {
      if (key != in_flight.key() && present(key) != is_present) ++lost;
    }
    // The interrupted request, retried as anyone would.
    const int32_t retried = in_flight.send();
    if (retried == 0) acknowledged[in_flight.key()] = in_flight.op == CERT_EN_SET_REQ;
    if (retried != 0) acknowledged.erase(in_flight.key());  // a delete of what is gone
    const auto retried_check = vztools::check_here(dir_ + "/conf.db", vztools::DbRole::kConf);
    for (const auto &f : retried_check.findings) duplicated += f.code == "duplicate-label";
    EXPECT_EQ(vztools::Verdict::kClean, retried_check.verdict);
  }
  std::printf(
      "soak kills: %d tried, %d damaged before repair, %d damaged after repair, %d "
      "acknowledged writes lost, %d duplicates after retry\n",
      kills, damaged_before, damaged_after, lost, duplicated);
  EXPECT_EQ(0, damaged_after);
  EXPECT_EQ(0, lost);
  EXPECT_EQ(0, duplicated);
}

// Descriptors and resident memory of a running process.
struct Usage {
  int fds = 0;
  long rss_kib = 0;
};

Usage usage_of(pid_t pid) {
  Usage u;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR *d = opendir(fd_dir.c_str())) {
    while (dirent *e = readdir(d)) u.fds += e->d_name[0] != '.';
    closedir(d);
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) u.rss_kib = std::atol(line.c_str() + 6);
  }
  return u;
}

// The usage once the daemon has caught up: a client's close may still be on
// its way when the last answer arrives, so the fewest descriptors seen over a
// short while count, not the first sample.
Usage settled_usage_of(pid_t pid) {
  Usage u = usage_of(pid);
  for (int i = 0; i < 20; ++i) {
    usleep(10 * 1000);
    const Usage next = usage_of(pid);
    u.fds = std::min(u.fds, next.fds);
    u.rss_kib = next.rss_kib;
  }
  return u;
}

TEST_F(Soak, DaemonDoesNotGrowUnderCreationsRemovalsAndReplacements) {
  DaemonProcess vzd(dir_);
  ASSERT_TRUE(vzd.start()) << vzd.err();
  const std::string conf = dir_ + "/conf.db", debug = dir_ + "/debug.db";
  // A spare database to put in place of the daemon's. Each removal or
  // replacement costs one refused request (CERT_EN_DB_REPLACED) and a
  // take-over of the new file.
  ASSERT_EQ(0, send_trustpoint(CERT_EN_SET_REQ, "spare"));
  const std::string spare = vz::test::read_file(conf);
  const auto cycle = [&](int i) {
    EXPECT_EQ(0, send_trustpoint(CERT_EN_SET_REQ, "t" + std::to_string(i % 20)));
    uint32_t value = static_cast<uint32_t>(i & 1);
    EXPECT_EQ(0, cmi_cert_en_enable_info_config(0, CERT_EN_SET_REQ, 0, &value, 0, 0, 0));
    switch (i % 4) {
      case 0:  // removed
        unlink(conf.c_str());
        unlink((conf + "-lock").c_str());
        break;
      case 1: {  // replaced
        vz::test::write_file(dir_ + "/next.db", spare);
        rename((dir_ + "/next.db").c_str(), conf.c_str());
        break;
      }
      case 2:  // the debug database removed
        unlink(debug.c_str());
        unlink((debug + "-lock").c_str());
        break;
      default:
        return;
    }
    // The daemon notices, refuses the request that found it, and takes
    // over what the path names now.
    EXPECT_EQ(static_cast<int32_t>(CERT_EN_DB_REPLACED), send_trustpoint(CERT_EN_SET_REQ, "x"));
  };
  for (int i = 0; i < 400; ++i) cycle(i);
  const Usage before = settled_usage_of(vzd.pid());
  for (int i = 0; i < 4000; ++i) cycle(i);
  const Usage after = settled_usage_of(vzd.pid());
  std::printf("vzd over 4000 cycles: descriptors %d -> %d, resident memory %ld -> %ld KiB\n",
              before.fds, after.fds, before.rss_kib, after.rss_kib);
  EXPECT_LE(after.fds, before.fds);
  // What leaked was about 37 KiB per removal: 1000 removals, 37 MB.
  EXPECT_LE(after.rss_kib, before.rss_kib + 1024);
  EXPECT_EQ(0, vzd.stop());
}

}  // namespace
