// pss_fixture.h: what the storage service's test programs share: a
// fresh data directory per test (PssTest, whose database path_ is not yet
// created and whose handles TearDown closes), descriptors of strings, and
// a writer and reader of many large values.
#ifndef VZ_TESTS_SUPPORT_PSS_FIXTURE_H_
#define VZ_TESTS_SUPPORT_PSS_FIXTURE_H_

#include <dirent.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/test_env.h"
#include "vzplat/pss2.h"
#include "vzplat/settings.h"

namespace vz::test {

// The descriptor borrows the bytes of s, so s must outlive it and stay unchanged. The length is
// explicit, so keys with zero bytes pass whole: std::string("\x00\x01", 2) gives len 2.
inline pss2_desc_t desc(const std::string &s) {
  return pss2_desc_t{const_cast<char *>(s.data()), static_cast<uint32_t>(s.size())};
}
// For literals, which outlive the descriptor.
inline pss2_desc_t desc(const char *s) {
  return pss2_desc_t{const_cast<char *>(s), static_cast<uint32_t>(std::strlen(s))};
}

// Copies the bytes, so the result stays valid after the handle's next call. A null descriptor
// reads "<null>", which keeps a missing value apart from an empty one.
inline std::string text(const pss2_desc_t *d) {
  return d == nullptr ? std::string("<null>")
                      : std::string(static_cast<const char *>(d->ptr), d->len);
}

class PssTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat_reset();
    dir_ = vz::test::make_temp_dir("vz-pss");
    ASSERT_EQ(0, plat_set_data_dir(dir_.c_str()));
    path_ = dir_ + "/db";
  }
  void TearDown() override {
    // Handles are closed before their directory is removed.
    for (pss2_hdl_t h : open_) pss2_close(h);
    plat_reset();
    vz::test::remove_tree(dir_);
  }

  pss2_hdl_t open(const std::string &uri, uint32_t flags, uint32_t *status) {
    pss2_hdl_t h = pss2_open(uri.c_str(), flags, 299, 0, 0, status);
    // A failed open is not recorded, so TearDown has only real handles to close.
    if (h != nullptr) open_.push_back(h);
    return h;
  }
  pss2_hdl_t create() {
    // Starts nonzero, so an open that never sets the status fails the check below.
    uint32_t st = 1;
    pss2_hdl_t h = open(path_, PSS2_OPEN_CREATE, &st);
    EXPECT_EQ(0u, st);
    EXPECT_NE(nullptr, h);
    return h;
  }
  void close(pss2_hdl_t h) {
    // Forgotten first, or TearDown would close the same handle a second time.
    std::erase(open_, h);
    EXPECT_EQ(0, pss2_close(h));
  }

 public:
  // Public and static, so that free functions such as store_many can call it without a fixture
  // object.
  static uint32_t put(pss2_hdl_t h, const std::string &k, const std::string &v) {
    pss2_desc_t kd = desc(k), vd = desc(v);
    return pss2_store(h, &kd, &vd);
  }
  static std::string get(pss2_hdl_t h, const std::string &k, uint32_t *st) {
    pss2_desc_t kd = desc(k);
    return text(pss2_fetch(h, &kd, st));
  }
  static uint32_t move2key(pss2_hdl_t *h, const std::string &k) {
    pss2_desc_t kd = desc(k);
    uint32_t st = 1;
    // The macro takes st by reference and compares after the call, so this checks that the
    // returned status and the stored one agree.
    EXPECT_EQ(pss2_move2key(h, 1, &kd, &st), st);
    return st;
  }
  static std::string key_under_cursor(pss2_hdl_t h, uint32_t *st) {
    return text(pss2_getkey(h, st));
  }

 protected:
  // Names come in the order readdir gives, which is not sorted. A directory that can't be opened
  // gives an empty list.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    DIR *d = opendir(dir_.c_str());
    while (dirent *e = d ? readdir(d) : nullptr) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        out.emplace_back(e->d_name);
      }
    }
    if (d) closedir(d);
    return out;
  }

  std::string dir_;
  std::string path_;
  std::vector<pss2_hdl_t> open_;
};

// Stores total bytes in values of chunk bytes under keys "<prefix><i>".
inline void store_many(pss2_hdl_t h, const std::string &prefix, size_t total, size_t chunk) {
  // Rounds up to whole values: total 10 with chunk 4 stores three values, 12 bytes. chunk must be
  // above zero, or the loop would not end.
  for (size_t i = 0; i * chunk < total; ++i) {
    // The letter follows the index, so neighbouring values differ: i = 27 gives 'b', since 27 % 26
    // is 1.
    const std::string value(chunk, static_cast<char>('a' + i % 26));
    ASSERT_EQ(0u, PssTest::put(h, prefix + std::to_string(i), value)) << i;
  }
}

// Rebuilds each value from its index, so prefix, total and chunk must be those given to
// store_many. A failed ASSERT leaves only this function, and the calling test goes on.
inline void expect_many(pss2_hdl_t h, const std::string &prefix, size_t total, size_t chunk) {
  for (size_t i = 0; i * chunk < total; ++i) {
    uint32_t st = 1;
    const std::string v = PssTest::get(h, prefix + std::to_string(i), &st);
    ASSERT_EQ(0u, st) << prefix << i;
    ASSERT_EQ(std::string(chunk, static_cast<char>('a' + i % 26)), v) << prefix << i;
  }
}

}  // namespace vz::test

#endif  // VZ_TESTS_SUPPORT_PSS_FIXTURE_H_
