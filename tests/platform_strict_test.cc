// platform_strict_test.cc: the storage service's strict mode, which every
// test program runs (support/strict_platform.cc): what a call hands out
// reads as the pattern once the next call on the handle began, the
// handle's own cursor and the stored bytes stay intact, a closed handle's
// pointer is not the next open's, and a call on a closed plain handle
// aborts naming the function (the creating open's handle is exempt).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/test_env.h"
#include "vzplat/faults.h"
#include "vzplat/pss2.h"
#include "vzplat/settings.h"

namespace {

pss2_desc_t desc(const char *s) {
  return pss2_desc_t{const_cast<char *>(s), static_cast<uint32_t>(std::strlen(s))};
}

std::string text(const pss2_desc_t *d) {
  return d == nullptr ? std::string("<null>")
                      : std::string(static_cast<const char *>(d->ptr), d->len);
}

bool is_pattern(const pss2_desc_t *d, size_t len) {
  if (d == nullptr || d->len != len) return false;
  const auto *p = static_cast<const unsigned char *>(d->ptr);
  for (size_t i = 0; i < len; ++i) {
    if (p[i] != PLAT_STRICT_PATTERN) return false;
  }
  return true;
}

class StrictPssTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat_reset();
    ASSERT_EQ(1, plat_strict());
    dir_ = vz::test::make_temp_dir("vz-strict");
    path_ = dir_ + "/db";
    uint32_t st = 1;
    created_ = pss2_open(path_.c_str(), PSS2_OPEN_CREATE, 299, 0, 0, &st);
    ASSERT_NE(nullptr, created_);
    for (const char *k : {"a", "b", "c"}) {
      const std::string v = std::string("value of ") + k;
      pss2_desc_t kd = desc(k), vd = desc(v.c_str());
      ASSERT_EQ(0u, pss2_store(created_, &kd, &vd));
    }
  }
  void TearDown() override {
    pss2_close(created_);
    plat_reset();
    vz::test::remove_tree(dir_);
  }
  pss2_hdl_t open_plain() {
    uint32_t st = 1;
    pss2_hdl_t h = pss2_open(path_.c_str(), PSS2_OPEN_EXISTING, 299, 0, 0, &st);
    EXPECT_NE(nullptr, h);
    return h;
  }

  std::string dir_;
  std::string path_;
  pss2_hdl_t created_ = nullptr;
};

// A call that hands something out, on a handle whose cursor rests on "a".
struct HandOut {
  const char *name;
  std::function<pss2_desc_t *(pss2_hdl_t)> call;
  std::string want;
};

// The next call on the same handle, and what it must still see.
struct NextCall {
  const char *name;
  std::function<void(pss2_hdl_t *)> call;
};

const std::vector<HandOut> &hand_outs() {
  static const std::vector<HandOut> v = {
      {"fetch",
       [](pss2_hdl_t h) {
         uint32_t st = 1;
         pss2_desc_t k = desc("b");
         return pss2_fetch(h, &k, &st);
       },
       "value of b"},
      {"getkey",
       [](pss2_hdl_t h) {
         uint32_t st = 1;
         return pss2_getkey(h, &st);
       },
       "a"},
      {"getvalue",
       [](pss2_hdl_t h) {
         uint32_t st = 1;
         return pss2_getvalue(h, &st);
       },
       "value of a"},
  };
  return v;
}

const std::vector<NextCall> &next_calls() {
  static const std::vector<NextCall> v = {
      {"fetch",
       [](pss2_hdl_t *h) {
         uint32_t st = 1;
         pss2_desc_t k = desc("c");
         EXPECT_EQ("value of c", text(pss2_fetch(*h, &k, &st)));
       }},
      {"fetch of an absent key",
       [](pss2_hdl_t *h) {
         uint32_t st = 1;
         pss2_desc_t k = desc("zz");
         EXPECT_EQ(nullptr, pss2_fetch(*h, &k, &st));
         EXPECT_EQ(PSS2_ERR_NOT_FOUND, st);
       }},
      {"getkey",
       [](pss2_hdl_t *h) {
         uint32_t st = 1;
         EXPECT_EQ("a", text(pss2_getkey(*h, &st)));
       }},
      {"getvalue",
       [](pss2_hdl_t *h) {
         uint32_t st = 1;
         EXPECT_EQ("value of a", text(pss2_getvalue(*h, &st)));
       }},
      {"move2key",
       [](pss2_hdl_t *h) {
         uint32_t st = 1;
         pss2_desc_t k = desc("c");
         pss2_move2key(h, 1, &k, &st);
         EXPECT_EQ(0u, st);
       }},
      {"move2location",
       [](pss2_hdl_t *h) {
         uint32_t st = 1;
         pss2_move2location(h, 1, PSS2_LOC_NEXT, &st);
         EXPECT_EQ(0u, st);
         EXPECT_EQ("b", text(pss2_getkey(*h, &st)));
       }},
      {"store",
       [](pss2_hdl_t *h) {
         pss2_desc_t k = desc("d"), v = desc("value of d");
         EXPECT_EQ(0u, pss2_store(*h, &k, &v));
       }},
      {"delete of an absent key",
       [](pss2_hdl_t *h) {
         pss2_desc_t k = desc("zz");
         EXPECT_EQ(PSS2_ERR_NOT_FOUND, pss2_delete(*h, &k, 1));
       }},
  };
  return v;
}

void rest_on_a(pss2_hdl_t *h) {
  uint32_t st = 1;
  pss2_desc_t k = desc("a");
  pss2_move2key(h, 1, &k, &st);
  ASSERT_EQ(0u, st);
}

// Every hand-out against every next call, on a plain handle and on the
// creating open's shared one.
TEST_F(StrictPssTest, WhatACallHandedOutIsThePatternOnceTheNextCallBegan) {
  for (bool shared : {false, true}) {
    for (const HandOut &out : hand_outs()) {
      for (const NextCall &next : next_calls()) {
        SCOPED_TRACE(std::string(shared ? "shared " : "plain ") + out.name + ", then " + next.name);
        pss2_hdl_t h = shared ? created_ : open_plain();
        ASSERT_NE(nullptr, h);
        rest_on_a(&h);
        const pss2_desc_t *got = out.call(h);
        ASSERT_EQ(out.want, text(got));
        // Another handle's calls leave this handle's hand-out alone.
        pss2_hdl_t other = open_plain();
        uint32_t st = 1;
        pss2_desc_t k = desc("c");
        EXPECT_EQ("value of c", text(pss2_fetch(other, &k, &st)));
        EXPECT_EQ(0, pss2_close(other));
        EXPECT_EQ(out.want, text(got));
        next.call(&h);
        EXPECT_TRUE(is_pattern(got, out.want.size())) << text(got);
        if (!shared) {
          EXPECT_EQ(0, pss2_close(h));
        }
        pss2_desc_t d = desc("d");
        pss2_delete(created_, &d, 1);
      }
    }
  }
}

// Closing is a call on the handle too; the stored bytes never change.
TEST_F(StrictPssTest, CloseOverwritesTheLastHandOutAndNothingStored) {
  pss2_hdl_t h = open_plain();
  uint32_t st = 1;
  pss2_desc_t k = desc("b");
  const pss2_desc_t *got = pss2_fetch(h, &k, &st);
  ASSERT_EQ("value of b", text(got));
  ASSERT_EQ(0, pss2_close(h));
  EXPECT_TRUE(is_pattern(got, std::strlen("value of b")));
  EXPECT_EQ("value of b", text(pss2_fetch(created_, &k, &st)));
}

// A closed handle is kept aside: the opens that follow get other pointers.
TEST_F(StrictPssTest, AClosedHandleIsNotTheNextOpensPointer) {
  unsigned before = 0;
  plat_storage_live(&before, nullptr);
  std::set<pss2_hdl_t> seen;
  for (int i = 0; i < 100; ++i) {
    pss2_hdl_t h = open_plain();
    ASSERT_NE(nullptr, h);
    EXPECT_TRUE(seen.insert(h).second) << "open " << i << " got a closed handle's pointer";
    ASSERT_EQ(0, pss2_close(h));
  }
  unsigned handles = 0;
  plat_storage_live(&handles, nullptr);
  EXPECT_EQ(before, handles);  // the closed ones kept aside do not count
}

// Each function called on a closed plain handle aborts and names itself.
TEST_F(StrictPssTest, ACallOnAClosedHandleAbortsNamingTheFunction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<std::pair<const char *, std::function<void(pss2_hdl_t)>>> calls = {
      {"pss2_close", [](pss2_hdl_t h) { pss2_close(h); }},
      {"pss2_store",
       [](pss2_hdl_t h) {
         pss2_desc_t k = desc("k");
         pss2_store(h, &k, &k);
       }},
      {"pss2_fetch",
       [](pss2_hdl_t h) {
         pss2_desc_t k = desc("a");
         uint32_t st = 0;
         pss2_fetch(h, &k, &st);
       }},
      {"pss2_delete",
       [](pss2_hdl_t h) {
         pss2_desc_t k = desc("a");
         pss2_delete(h, &k, 1);
       }},
      {"pss2_move2key",
       [](pss2_hdl_t h) {
         pss2_desc_t k = desc("a");
         uint32_t st = 0;
         pss2_move2key(&h, 1, &k, &st);
       }},
      {"pss2_move2location",
       [](pss2_hdl_t h) {
         uint32_t st = 0;
         pss2_move2location(&h, 1, PSS2_LOC_NEXT, &st);
       }},
      {"pss2_getkey",
       [](pss2_hdl_t h) {
         uint32_t st = 0;
         pss2_getkey(h, &st);
       }},
      {"pss2_getvalue",
       [](pss2_hdl_t h) {
         uint32_t st = 0;
         pss2_getvalue(h, &st);
       }},
  };
  for (const auto &[name, call] : calls) {
    SCOPED_TRACE(name);
    pss2_hdl_t h = open_plain();
    ASSERT_NE(nullptr, h);
    ASSERT_EQ(0, pss2_close(h));
    EXPECT_DEATH(call(h), std::string("^") + name + ": call on a closed storage handle");
  }
  // The creating open's handle, which its holders may close and use again,
  // is exempt.
  ASSERT_EQ(0, pss2_close(created_));
  ASSERT_EQ(0, pss2_close(created_));
  uint32_t st = 1;
  pss2_desc_t k = desc("a");
  EXPECT_EQ("value of a", text(pss2_fetch(created_, &k, &st)));
}

}  // namespace
