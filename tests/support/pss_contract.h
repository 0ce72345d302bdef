// pss_contract.h: the storage service's contract on one database, as
// test cases that run on every backend (instantiated per backend by
// INSTANTIATE_TEST_SUITE_P(Name, PssContract, ::testing::Values(&backend))):
// keys walk in unsigned byte order, the cursor rests on a key, the
// following one or none, stores replace and deletes report missing keys,
// what a call hands out stays the handle's own until its next call, a
// plain handle reads one snapshot with its pending writes over it and its
// close applies them all in one commit or none, a handle opened after a
// close starts afresh, and an injected fault fails only the call it names.
// The creating open's handle (create()) commits each write at once. Include it in one test program
// only once.
#ifndef VZ_TESTS_SUPPORT_PSS_CONTRACT_H_
#define VZ_TESTS_SUPPORT_PSS_CONTRACT_H_

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/pss_fixture.h"
#include "vzplat/faults.h"
#include "vzplat/pss2.h"
#include "vzplat/settings.h"

namespace vz::test {

// A storage backend the contract runs on.
class PssBackend {
 public:
  virtual ~PssBackend() = default;
  // After the fixture's reset: makes later opens use the backend, and sets
  // *path to the URI of a database no earlier test used.
  virtual void enter(std::string *path) = 0;
  // After the test's handles are closed.
  virtual void leave() {}
};

class PssContract : public PssTest, public ::testing::WithParamInterface<PssBackend *> {
 protected:
  void SetUp() override {
    PssTest::SetUp();
    GetParam()->enter(&path_);
  }
  void TearDown() override {
    PssTest::TearDown();
    GetParam()->leave();
  }
};

// The LMDB backend: the fixture's own directory.
class LmdbBackend : public PssBackend {
 public:
  void enter(std::string *) override {}
};

namespace contract {

using vz::test::desc;
using vz::test::PssContract;
using vz::test::text;

TEST_P(PssContract, KeysWalkInUnsignedByteOrderShorterPrefixFirst) {
  pss2_hdl_t h = create();
  const std::vector<std::string> sorted = {std::string("\x00\x01", 2),
                                           std::string("\x00\x01\x00", 3),
                                           "\x01",
                                           "\x7f\xff",
                                           "\x80",
                                           std::string("\x80\x00", 2),
                                           "\xff"};
  for (size_t i = sorted.size(); i-- > 0;) ASSERT_EQ(0u, put(h, sorted[i], "v" + sorted[i]));

  uint32_t st = 1;
  ASSERT_EQ(0u, move2key(&h, sorted[0]));
  std::vector<std::string> walked;
  for (std::string k = key_under_cursor(h, &st); st == 0; k = key_under_cursor(h, &st)) {
    walked.push_back(k);
    EXPECT_EQ("v" + k, text(pss2_getvalue(h, &st)));
    EXPECT_EQ(pss2_move2location(&h, 1, PSS2_LOC_NEXT, &st), st);
    if (st != 0) {
      EXPECT_EQ(PSS2_ERR_NOT_FOUND, st);
      break;
    }
  }
  EXPECT_EQ(sorted, walked);
  EXPECT_EQ("<null>", key_under_cursor(h, &st));
  EXPECT_EQ(PSS2_ERR_NO_CURSOR, st);
  // With no key under the cursor, stepping stays at the end.
  EXPECT_EQ(PSS2_ERR_NOT_FOUND, pss2_move2location(&h, 1, PSS2_LOC_NEXT, &st));
  EXPECT_EQ(nullptr, pss2_getvalue(h, &st));
  EXPECT_EQ(PSS2_ERR_NO_CURSOR, st);
}

TEST_P(PssContract, Move2KeyRestsOnTheKeyOrTheFollowingOneOrNone) {
  pss2_hdl_t h = create();
  ASSERT_EQ(0u, put(h, "b", "1"));
  ASSERT_EQ(0u, put(h, "d", "2"));
  uint32_t st = 1;
  struct Case {
    const char *sought;
    uint32_t status;
    const char *under_cursor;
  } cases[] = {{"b", 0, "b"},
               {"a", PSS2_ERR_NOT_FOUND, "b"},
               {"bb", PSS2_ERR_NOT_FOUND, "d"},
               {"c", PSS2_ERR_NOT_FOUND, "d"},
               {"d", 0, "d"},
               {"e", PSS2_ERR_NOT_FOUND, "<null>"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sought);
    EXPECT_EQ(c.status, move2key(&h, c.sought));
    EXPECT_EQ(c.under_cursor, key_under_cursor(h, &st));
  }
  // Stepping from a key that was deleted meanwhile lands on the one after it.
  ASSERT_EQ(0u, move2key(&h, "b"));
  pss2_desc_t b = desc("b");
  ASSERT_EQ(0u, pss2_delete(h, &b, 1));
  EXPECT_EQ(nullptr, pss2_getvalue(h, &st));
  EXPECT_EQ(PSS2_ERR_NOT_FOUND, st);
  EXPECT_EQ(0u, pss2_move2location(&h, 1, PSS2_LOC_NEXT, &st));
  EXPECT_EQ("d", key_under_cursor(h, &st));
  EXPECT_EQ(PSS2_ERR_INVALID, pss2_move2location(&h, 1, 4, &st));
}

TEST_P(PssContract, StoreReplacesDeleteReportsMissingKeys) {
  pss2_hdl_t h = create();
  uint32_t st = 1;
  ASSERT_EQ(0u, put(h, "k", "first"));
  ASSERT_EQ(0u, put(h, "k", "second, longer"));
  EXPECT_EQ("second, longer", get(h, "k", &st));
  EXPECT_EQ(0u, st);
  ASSERT_EQ(0u, put(h, "empty", ""));
  EXPECT_EQ("", get(h, "empty", &st));
  EXPECT_EQ(0u, st);

  pss2_desc_t k = desc("k");
  EXPECT_EQ(0u, pss2_delete(h, &k, 1));
  EXPECT_EQ(PSS2_ERR_NOT_FOUND, pss2_delete(h, &k, 1));
  EXPECT_EQ("<null>", get(h, "k", &st));
  EXPECT_EQ(PSS2_ERR_NOT_FOUND, st);

  const std::string too_long(PSS2_KEY_MAX + 1, 'x');
  EXPECT_EQ(PSS2_ERR_INVALID, put(h, too_long, "v"));
  EXPECT_EQ(0u, put(h, std::string(PSS2_KEY_MAX, 'x'), "v"));
  EXPECT_EQ(PSS2_ERR_INVALID, put(h, "", "v"));
  EXPECT_EQ(PSS2_ERR_INVALID, pss2_store(nullptr, &k, &k));
}

// What a handle hands out is its own until its next call: writes through
// another handle, committed meanwhile, leave it as it was.
TEST_P(PssContract, ReturnedMemoryOutlivesOtherHandlesWrites) {
  pss2_hdl_t h = create();
  uint32_t st = 1;
  const auto by_other = [&](const std::function<void(pss2_hdl_t)> &writes) {
    pss2_hdl_t other = open(path_, PSS2_OPEN_EXISTING, &st);
    ASSERT_NE(nullptr, other);
    writes(other);
    close(other);
  };
  pss2_desc_t k = desc("k");
  ASSERT_EQ(0u, put(h, "k", "original"));
  pss2_desc_t *v = pss2_fetch(h, &k, &st);
  ASSERT_EQ(0u, st);
  by_other([&](pss2_hdl_t o) {
    ASSERT_EQ(0u, put(o, "k", "replaced by another handle"));
    ASSERT_EQ(0u, pss2_delete(o, &k, 1));
  });
  EXPECT_EQ("original", text(v));
  ASSERT_EQ(0u, put(h, "k", "original"));
  ASSERT_EQ(0u, move2key(&h, "k"));
  pss2_desc_t *key = pss2_getkey(h, &st);
  by_other([&](pss2_hdl_t o) {
    ASSERT_EQ(0u, put(o, "j", "a key before it"));
    ASSERT_EQ(0u, pss2_delete(o, &k, 1));
  });
  EXPECT_EQ("k", text(key));
}

TEST_P(PssContract, InjectedFaultFailsOnlyTheNthCall) {
  pss2_hdl_t h = create();
  ASSERT_EQ(0, plat_fault_inject("pss2_store", 2, PSS2_ERR_IO));
  EXPECT_EQ(0u, put(h, "a", "1"));
  EXPECT_EQ(PSS2_ERR_IO, put(h, "b", "2"));
  EXPECT_EQ(0u, put(h, "c", "3"));
  EXPECT_EQ(3u, plat_call_count("pss2_store"));
  uint32_t st = 1;
  EXPECT_EQ("<null>", get(h, "b", &st));  // the failed call stored nothing
  EXPECT_EQ(PSS2_ERR_NOT_FOUND, st);

  ASSERT_EQ(0, plat_fault_inject("pss2_fetch", 1, PSS2_ERR_NOMEM));
  EXPECT_EQ("<null>", get(h, "a", &st));
  EXPECT_EQ(PSS2_ERR_NOMEM, st);
  EXPECT_EQ("1", get(h, "a", &st));

  ASSERT_EQ(0, plat_fault_inject("pss2_open", 1, PSS2_ERR_ACCESS));
  EXPECT_EQ(nullptr, open(path_, PSS2_OPEN_CREATE, &st));
  EXPECT_EQ(PSS2_ERR_ACCESS, st);

  ASSERT_EQ(0, plat_fault_inject("pss2_close", 1, PSS2_ERR_IO));
  EXPECT_EQ(static_cast<int32_t>(PSS2_ERR_IO), pss2_close(h));
  EXPECT_EQ(-1, plat_fault_inject("pss2_unknown", 1, 1));
  plat_fault_clear();
  EXPECT_EQ(0u, plat_call_count("pss2_store"));
}

// A handle reads one snapshot from its first read on: what others commit
// meanwhile stays unseen by it, and shows to a handle opened afterwards.
TEST_P(PssContract, HandleKeepsItsSnapshotWhileOthersCommit) {
  pss2_hdl_t w = create();
  for (const char *k : {"a", "b"}) ASSERT_EQ(0u, put(w, k, std::string("v") + k));
  uint32_t st = 1;
  pss2_hdl_t h = open(path_, PSS2_OPEN_EXISTING, &st);
  pss2_hdl_t other = open(path_, PSS2_OPEN_EXISTING, &st);
  ASSERT_NE(nullptr, h);
  ASSERT_NE(nullptr, other);
  ASSERT_EQ(0u, move2key(&h, "a"));
  ASSERT_EQ(0u, put(other, "b", "by other"));
  ASSERT_EQ(0u, put(other, "c", "new"));
  close(other);
  EXPECT_EQ("vb", get(h, "b", &st));
  EXPECT_EQ("<null>", get(h, "c", &st));
  EXPECT_EQ(0u, pss2_move2location(&h, 1, PSS2_LOC_NEXT, &st));
  EXPECT_EQ("vb", text(pss2_getvalue(h, &st)));
  EXPECT_EQ(PSS2_ERR_NOT_FOUND, pss2_move2location(&h, 1, PSS2_LOC_NEXT, &st));
  close(h);
  h = open(path_, PSS2_OPEN_EXISTING, &st);
  ASSERT_NE(nullptr, h);
  EXPECT_EQ("by other", get(h, "b", &st));
  EXPECT_EQ("new", get(h, "c", &st));
}

// A plain handle's reads see its own pending writes over its snapshot:
// fetch and the cursor see its stores, not the entries it deleted, in key
// order; other handles see none of them until its close commits them, all
// in one commit.
TEST_P(PssContract, HandleReadsItsPendingWritesOverItsSnapshot) {
  pss2_hdl_t w = create();
  for (const char *k : {"a", "b", "c", "d"}) ASSERT_EQ(0u, put(w, k, std::string("v") + k));
  uint32_t st = 1;
  pss2_hdl_t h = open(path_, PSS2_OPEN_EXISTING, &st);
  ASSERT_NE(nullptr, h);
  ASSERT_EQ(0u, move2key(&h, "a"));
  ASSERT_EQ(0u, put(h, "a", "mine"));
  ASSERT_EQ(0u, put(h, "bb", "new"));
  ASSERT_EQ(0u, put(h, "e", "last"));
  pss2_desc_t kc = desc("c"), kd = desc("d"), absent = desc("zz");
  ASSERT_EQ(0u, pss2_delete(h, &kc, 1));
  EXPECT_EQ(PSS2_ERR_NOT_FOUND, pss2_delete(h, &kc, 1));
  EXPECT_EQ(PSS2_ERR_NOT_FOUND, pss2_delete(h, &absent, 1));
  EXPECT_EQ("mine", get(h, "a", &st));
  EXPECT_EQ("vb", get(h, "b", &st)) << "its own writes keep its snapshot";
  EXPECT_EQ("<null>", get(h, "c", &st));
  EXPECT_EQ(PSS2_ERR_NOT_FOUND, st);

  const auto next = [](pss2_hdl_t *ref) {
    uint32_t status = 1;
    pss2_move2location(ref, 1, PSS2_LOC_NEXT, &status);
    return status;
  };
  std::vector<std::string> walked;
  EXPECT_EQ(0u, move2key(&h, "a"));
  do {
    walked.push_back(key_under_cursor(h, &st) + "=" + text(pss2_getvalue(h, &st)));
  } while (next(&h) == 0);
  EXPECT_EQ((std::vector<std::string>{"a=mine", "b=vb", "bb=new", "d=vd", "e=last"}), walked);
  EXPECT_EQ(PSS2_ERR_NOT_FOUND, move2key(&h, "c"));
  EXPECT_EQ("d", key_under_cursor(h, &st)) << "a pending delete hides the key";
  ASSERT_EQ(0u, pss2_delete(h, &kd, 1));
  EXPECT_EQ(nullptr, pss2_getvalue(h, &st));
  EXPECT_EQ(PSS2_ERR_NOT_FOUND, st);
  ASSERT_EQ(0u, next(&h));
  EXPECT_EQ("e", key_under_cursor(h, &st));
  EXPECT_EQ(PSS2_ERR_NOT_FOUND, next(&h));
  EXPECT_EQ(nullptr, pss2_getkey(h, &st));

  EXPECT_EQ("va", get(w, "a", &st)) << "nothing shows before the close";
  EXPECT_EQ("<null>", get(w, "bb", &st));
  const unsigned commits = plat_write_count();
  close(h);
  EXPECT_EQ(commits + 1, plat_write_count()) << "one commit";
  pss2_hdl_t after = open(path_, PSS2_OPEN_EXISTING, &st);
  ASSERT_NE(nullptr, after);
  for (const auto &[k, v] : {std::pair<const char *, const char *>{"a", "mine"},
                             {"b", "vb"},
                             {"bb", "new"},
                             {"c", "<null>"},
                             {"d", "<null>"},
                             {"e", "last"}}) {
    EXPECT_EQ(v, get(after, k, &st)) << k;
  }
}

// A close applies all of a plain handle's writes or none: none once any
// store or delete on it failed (its close says so), none when it wrote
// nothing or only missed a delete. Two writing handles open at once in one
// thread never wait on each other; the later close wins a key both wrote.
TEST_P(PssContract, CloseAppliesAllOfAHandlesWritesOrNone) {
  pss2_hdl_t w = create();
  ASSERT_EQ(0u, put(w, "kept", "1"));
  uint32_t st = 1;
  const std::string too_long(PSS2_KEY_MAX + 1, 'x');
  struct Case {
    const char *name;
    const char *fault;  // the call whose next one fails with PSS2_ERR_IO, or null
    bool bad_key;       // a store with a key too long
    int32_t closed;
    bool applied;
  } cases[] = {{"all succeed", nullptr, false, 0, true},
               {"a store failed", "pss2_store", false, static_cast<int32_t>(PSS2_ERR_IO), false},
               {"a delete failed", "pss2_delete", false, static_cast<int32_t>(PSS2_ERR_IO), false},
               {"a key was refused", nullptr, true, static_cast<int32_t>(PSS2_ERR_INVALID), false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0u, put(w, "old", "1"));
    pss2_desc_t old = desc("old");
    pss2_hdl_t h = open(path_, PSS2_OPEN_EXISTING, &st);
    ASSERT_NE(nullptr, h);
    ASSERT_EQ(0u, put(h, "new", "2"));
    if (c.fault != nullptr) {
      ASSERT_EQ(0, plat_fault_inject(c.fault, 1, PSS2_ERR_IO));
    }
    if (c.bad_key) {
      EXPECT_EQ(PSS2_ERR_INVALID, put(h, too_long, "v"));
    }
    const uint32_t deleted = pss2_delete(h, &old, 1);
    const uint32_t stored = put(h, "other", "3");
    EXPECT_EQ(c.fault == nullptr, deleted == 0 && stored == 0);
    plat_fault_clear();
    std::erase(open_, h);
    EXPECT_EQ(c.closed, pss2_close(h));
    EXPECT_EQ(c.applied ? "2" : "<null>", get(w, "new", &st));
    EXPECT_EQ(c.applied ? "<null>" : "1", get(w, "old", &st));
    pss2_desc_t added = desc("new"), other = desc("other");
    pss2_delete(w, &added, 1);
    pss2_delete(w, &other, 1);
  }

  const unsigned commits = plat_write_count();
  pss2_hdl_t idle = open(path_, PSS2_OPEN_EXISTING, &st);
  pss2_hdl_t missed = open(path_, PSS2_OPEN_EXISTING, &st);
  ASSERT_NE(nullptr, idle);
  ASSERT_NE(nullptr, missed);
  EXPECT_EQ("1", get(idle, "kept", &st));
  pss2_desc_t absent = desc("absent");
  EXPECT_EQ(PSS2_ERR_NOT_FOUND, pss2_delete(missed, &absent, 1));
  close(idle);
  close(missed);
  EXPECT_EQ(commits, plat_write_count()) << "nothing to commit";

  pss2_hdl_t first = open(path_, PSS2_OPEN_EXISTING, &st);
  pss2_hdl_t second = open(path_, PSS2_OPEN_EXISTING, &st);
  ASSERT_NE(nullptr, first);
  ASSERT_NE(nullptr, second);
  ASSERT_EQ(0u, put(first, "both", "first"));
  ASSERT_EQ(0u, put(first, "one", "1"));
  ASSERT_EQ(0u, put(second, "both", "second"));
  ASSERT_EQ(0u, put(second, "two", "2"));
  close(second);
  close(first);
  EXPECT_EQ("first", get(w, "both", &st));
  EXPECT_EQ("1", get(w, "one", &st));
  EXPECT_EQ("2", get(w, "two", &st));
  EXPECT_EQ(commits + 2, plat_write_count());
}

// A handle opened after another's close starts afresh, whatever the closed
// one held: no cursor, a new snapshot, room for a large value.
TEST_P(PssContract, HandleOpenedAfterACloseStartsAfresh) {
  pss2_hdl_t w = create();
  ASSERT_EQ(0u, put(w, "a", std::string(4000, 'a')));
  ASSERT_EQ(0u, put(w, "b", "vb"));
  uint32_t st = 1;
  pss2_hdl_t h = open(path_, PSS2_OPEN_EXISTING, &st);
  ASSERT_NE(nullptr, h);
  ASSERT_EQ(0u, move2key(&h, "b"));
  EXPECT_EQ(std::string(4000, 'a'), get(h, "a", &st));
  close(h);
  ASSERT_EQ(0u, put(w, "b", "changed"));
  for (int i = 0; i < 2; ++i) {
    h = open(path_, PSS2_OPEN_EXISTING, &st);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(nullptr, pss2_getkey(h, &st));
    EXPECT_EQ(PSS2_ERR_NO_CURSOR, st);
    EXPECT_EQ(nullptr, pss2_getvalue(h, &st));
    EXPECT_EQ(PSS2_ERR_NO_CURSOR, st);
    EXPECT_EQ("changed", get(h, "b", &st));
    EXPECT_EQ(std::string(4000, 'a'), get(h, "a", &st));
    close(h);
  }
}

}  // namespace contract
}  // namespace vz::test

#endif  // VZ_TESTS_SUPPORT_PSS_CONTRACT_H_
