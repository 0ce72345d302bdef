// store_check_full_disk_test.cc: label-table SETs on a full disk.
//
// The configuration database sits on a small file system of the test's own
// (a tmpfs in a private mount namespace) that a filler file then fills.
// A SET writes its record, its label map entry and the count in one
// commit, made by the close of its handle: the full disk refuses that
// commit, and the SET answers the commit's status, never success. A SET
// refused so leaves the store as it was: the store check finds no damage,
// reads go on, and once there is room again its retry stores the label
// once.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "common/store_check.h"
#include "support/test_env.h"
#include "vererarevoziz.h"
#include "vzplat/pss2.h"
#include "vzplat/settings.h"

namespace {

using vztools::DbRole;

// The entries each table holds before the disk is full, and the ones then
// added: together fewer than either table may hold.
constexpr uint32_t kIndexes = 1;
constexpr int kAdded = 12;

int32_t set_trustpoint(const char *uri, const std::string &label, uint32_t index) {
  cert_en_trustpoint_conf_t tp{};
  tp.index = index;
  std::snprintf(tp.label, sizeof tp.label, "%s", label.c_str());
  return cert_en_trustpoint_config(uri, CERT_EN_SET_REQ, &tp);
}

int32_t get_trustpoint(const char *uri, const std::string &label) {
  cert_en_trustpoint_conf_t tp{};
  std::snprintf(tp.label, sizeof tp.label, "%s", label.c_str());
  return cert_en_trustpoint_config(uri, CERT_EN_GET_REQ, &tp);
}

int32_t get_keypair(const char *uri, const std::string &label) {
  cert_en_rsa_keygen_conf_t kp{};
  std::snprintf(kp.label, sizeof kp.label, "%s", label.c_str());
  return cert_en_rsa_keygen_config(uri, CERT_EN_GET_REQ, &kp);
}

int32_t set_keypair(const char *uri, const std::string &label, uint32_t index) {
  cert_en_rsa_keygen_conf_t kp{};
  kp.index = index;
  std::snprintf(kp.label, sizeof kp.label, "%s", label.c_str());
  return cert_en_rsa_keygen_config(uri, CERT_EN_SET_REQ, &kp);
}

size_t damage_found(const std::string &uri) {
  size_t n = 0;
  for (const auto &f : vztools::check_isolated(uri, DbRole::kConf).findings) n += f.damage;
  return n;
}

void fill(const std::string &path) {
  std::ofstream filler(path, std::ios::binary);
  const std::string block(4096, 'x');
  while (filler.write(block.data(), block.size())) {
  }
}

TEST(FullDisk, RefusedSetLeavesNoHalfAndItsRetryStoresTheLabelOnce) {
  if (getuid() != 0) GTEST_SKIP() << "a tmpfs of its own needs root";
  struct Case {
    const char *table;
    std::function<int32_t(const char *, const std::string &, uint32_t)> set;
    std::function<int32_t(const char *, const std::string &)> get;
  } cases[] = {{"trustpoint", set_trustpoint, get_trustpoint},
               {"key pair", set_keypair, get_keypair}};
  const std::string dir = vz::test::make_temp_dir("vz-full");
  vz::test::run_in_store_namespace([&] {
    const std::string fs = dir + "/small";
    ASSERT_EQ(mkdir(fs.c_str(), 0700), 0);
    ASSERT_EQ(mount("vz-full", fs.c_str(), "tmpfs", 0, "size=1m,mode=0700"), 0) << strerror(errno);
    plat_reset();
    ASSERT_EQ(0, plat_set_data_dir(fs.c_str()));
    for (const Case &c : cases) {
      SCOPED_TRACE(c.table);
      const std::string uri = fs + "/conf.db", filler = fs + "/filler";
      for (uint32_t index = 1; index <= kIndexes; ++index) {
        ASSERT_EQ(0, c.set(uri.c_str(), "q" + std::to_string(index), index));
      }
      fill(filler);
      // Each SET adds an entry (its record, its label map entry, the count)
      // on the full disk; each refusal gives it a page more room, so that
      // the disk fills up in the middle of some SETs.
      int stored = 0, refused = 0;
      size_t damage = 0;
      std::string refused_label;
      uint32_t refused_index = 0;
      for (int i = 1; stored < kAdded && i < 400; ++i) {
        const std::string label = "r" + std::to_string(i);
        const uint32_t index = 0;  // a new entry's index is the table's choice
        const int32_t status = c.set(uri.c_str(), label, index);
        if (status == 0) {
          ++stored;
          continue;
        }
        EXPECT_EQ(static_cast<int32_t>(PSS2_ERR_IO), status) << "the commit's status";
        ++refused;
        damage += damage_found(uri);
        EXPECT_EQ(c.get(uri.c_str(), "q1"), 0) << "reads go on";
        refused_label = label;
        refused_index = index;
        struct stat st;
        ASSERT_EQ(0, stat(filler.c_str(), &st));
        ASSERT_EQ(0, truncate(filler.c_str(), st.st_size > 4096 ? st.st_size - 4096 : 0));
      }
      ASSERT_EQ(0, unlink(filler.c_str()));
      if (refused > 0) {
        const int32_t retried = c.set(uri.c_str(), refused_label, refused_index);
        EXPECT_EQ(0, retried) << "the retry, with room: " << std::hex << retried;
      }
      std::printf("full disk, %s SETs: %d stored, %d refused, %zu damage found after them\n",
                  c.table, stored, refused, damage);
      EXPECT_GT(refused, 0) << "the disk never filled";
      EXPECT_EQ(0u, damage) << "a refused SET left half of its writes";
      const vztools::CheckOutcome after = vztools::check_isolated(uri, DbRole::kConf);
      EXPECT_EQ(vztools::Verdict::kClean, after.verdict) << "no label stored twice";
      // Its environment closes before its file goes, so that the file
      // system has its room back.
      plat_reset();
      ASSERT_EQ(0, plat_set_data_dir(fs.c_str()));
      ASSERT_EQ(0, unlink(uri.c_str()));
      unlink((uri + "-lock").c_str());
    }
    plat_reset();
    if (umount(fs.c_str()) != 0) {
      EXPECT_EQ(umount2(fs.c_str(), MNT_DETACH), 0) << strerror(errno);
    }
  });
  vz::test::remove_tree(dir);
}

}  // namespace
