// The value hint never changes what saving finds: it is checked against the
// store on every use and rebuilt whenever the store changed behind it.
#include "engine/vhint.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "engine/edit.h"
#include "engine/kiv.h"
#include "engine/result.h"
#include "engine/store.h"
#include "history/compact.h"
#include "history/del.h"
#include "platform/platform.h"
#include "testutil/index_fixture.h"
#include "testutil/testutil.h"

using kivtest::read_file;
using kivtest::temp_dir;
using kivtest::write_file;

namespace {

class Hint : public kivtest::index_test {
 protected:
};

TEST_F(Hint, KeptCompleteBySaves) {
  for (int i = 1; i <= 5; ++i) ASSERT_EQ(kiv_put(&ix, "k", "v" + std::to_string(i)), i);
  kiv_write_lock lk(&ix);
  ASSERT_TRUE(lk.ok());
  EXPECT_TRUE(vhint_valid_locked(&ix));
  long id = 0;
  EXPECT_EQ(vhint_find_locked(&ix, "v3", &id), 1);
  EXPECT_EQ(id, 3);
  EXPECT_EQ(vhint_find_locked(&ix, "nope", &id), 0);
}

TEST_F(Hint, StoreWrittenBehindItsBackIsNoticed) {
  ASSERT_EQ(kiv_put(&ix, "k", "a"), 1);
  // Another program appends a record without the hint.
  std::string s = read_file(dir + "/store");
  write_file(dir + "/store", s + "2|2025-01-01T00:00:00Z|k|foreign\n");
  EXPECT_EQ(kiv_put(&ix, "j", "foreign"), 2);  // found in the store, not saved twice
  EXPECT_EQ(ix.created, 0);
}

TEST_F(Hint, WrongEntriesAreRejectedByVerification) {
  ASSERT_EQ(kiv_put(&ix, "k", "a"), 1);
  ASSERT_EQ(kiv_put(&ix, "k", "b"), 2);
  {
    kiv_write_lock lk(&ix);
    ASSERT_TRUE(lk.ok());
    vhint_add_locked(&ix, vhint_hash("c"), 1);  // claims record 1 holds "c"
    vhint_seal_locked(&ix);
  }
  EXPECT_EQ(kiv_put(&ix, "k", "c"), 3);
  EXPECT_EQ(ix.created, 1);
}

TEST_F(Hint, FollowsValueEditsAndLinks) {
  ASSERT_EQ(kiv_put(&ix, "k", "old"), 1);
  ASSERT_EQ(kiv_set_value(&ix, 1, "old", "new"), 0);
  ASSERT_EQ(kiv_add(&ix, 1, "linked"), 0);
  EXPECT_EQ(kiv_put(&ix, "k", "new"), 1);
  EXPECT_EQ(kiv_put(&ix, "k", "linked"), 1);
  EXPECT_EQ(kiv_put(&ix, "k", "old"), 2);  // the replaced value is free again
  EXPECT_EQ(ix.created, 1);
}

// The shard file of a value (vhint/XX, XX the first two hex digits of its
// hint hash).
std::string shard_of(const std::string& dir, std::string_view value) {
  char b[3];
  EXPECT_EQ(std::snprintf(b, sizeof b, "%02x", static_cast<unsigned>(vhint_hash(value) >> 56)), 2);
  return dir + "/vhint/" + b;
}

// One shard removed while the stamp still matches the store: its absence
// proves nothing, so the value is looked for in the store, never saved twice.
TEST_F(Hint, MissingShardIsNoProofOfAbsence) {
  ASSERT_EQ(kiv_put(&ix, "k", "a"), 1);
  ASSERT_EQ(fs_remove(shard_of(dir, "a")), 0);
  EXPECT_EQ(kiv_put(&ix, "j", "a"), 1);
  EXPECT_EQ(ix.created, 0);
}

// Linking a value whose shard is gone must not create the shard with that
// entry alone and then vouch for every other value of that shard.
TEST_F(Hint, AnEntryNeverRecreatesAMissingShard) {
  ASSERT_EQ(kiv_put(&ix, "k", "a"), 1);
  // A second value that falls into the same shard as "a".
  std::string same;
  for (int i = 0; same.empty(); ++i) {
    std::string v = "v" + std::to_string(i);
    if (vhint_hash(v) >> 56 == vhint_hash("a") >> 56) same = v;
  }
  ASSERT_EQ(kiv_put(&ix, "k", "b"), 2);
  ASSERT_EQ(fs_remove(shard_of(dir, "a")), 0);
  ASSERT_EQ(kiv_add(&ix, 2, same), 0);
  EXPECT_EQ(kiv_put(&ix, "k", "a"), 1);  // still found in the store
  EXPECT_EQ(ix.created, 0);
  EXPECT_EQ(kiv_put(&ix, "k", same), 2);
  EXPECT_EQ(ix.created, 0);
}

TEST_F(Hint, MissingHintIsRebuilt) {
  ASSERT_EQ(kiv_put(&ix, "k", "a"), 1);
  ASSERT_EQ(fs_remove_tree(dir + "/vhint"), 0);
  EXPECT_EQ(kiv_put(&ix, "k", "a"), 1);
  EXPECT_TRUE(kivtest::file_exists(dir + "/vhint/stamp"));
}

// Compaction writes a new store and the hint for it beside it: the first
// save after it is answered by the hint, never by a walk of the store.
TEST_F(Hint, CompactionSealsAFreshHint) {
  for (int i = 1; i <= 5; ++i) ASSERT_EQ(kiv_put(&ix, "k", "v" + std::to_string(i)), i);
  ASSERT_EQ(kiv_del(&ix, 2), 0);
  ASSERT_EQ(kiv_compact(&ix), 0);
  kiv_write_lock lk(&ix);
  ASSERT_TRUE(lk.ok());
  EXPECT_TRUE(vhint_valid_locked(&ix));
  long id = 0;
  EXPECT_EQ(vhint_find_locked(&ix, "v3", &id), 1);
  EXPECT_EQ(id, 3);
  EXPECT_EQ(vhint_find_locked(&ix, "v2", &id), 0);  // dropped with its record
  EXPECT_EQ(vhint_find_locked(&ix, "nope", &id), 0);
}

// Lines appended behind the hint's back (a crash between a line and the
// stamp, a writer that does not keep the hint) are hashed from the stamped
// size on: the hint answers again without a rebuild.
TEST_F(Hint, StoreThatOnlyGrewIsCaughtUp) {
  ASSERT_EQ(kiv_put(&ix, "k", "a"), 1);
  std::string s = read_file(dir + "/store");
  write_file(dir + "/store", s + "2|2025-01-01T00:00:00Z|k|grown\n");
  write_file(dir + "/next_id", "3\n");
  kiv_write_lock lk(&ix);
  ASSERT_TRUE(lk.ok());
  long id = 0;
  EXPECT_EQ(vhint_find_locked(&ix, "grown", &id), 1);
  EXPECT_EQ(id, 2);
  EXPECT_EQ(vhint_find_locked(&ix, "a", &id), 1);
  EXPECT_TRUE(vhint_valid_locked(&ix));
}

// Within one hold of the lock the hint is vouched for from memory and its
// stamp written once, at release. A store changed meanwhile by another
// program is still noticed, and the stamp that hold leaves never vouches
// for the line it did not see.
TEST_F(Hint, OneHoldNoticesAWriteItDidNotMake) {
  ASSERT_EQ(kiv_put(&ix, "k", "a"), 1);
  {
    kiv_write_lock lk(&ix);
    ASSERT_TRUE(lk.ok());
    ASSERT_EQ(kiv_put_at_k_resolved_locked(&ix, "k", "b", nullptr, nullptr, -1), 2);
    EXPECT_TRUE(vhint_valid_locked(&ix));
    std::string s = read_file(dir + "/store");
    write_file(dir + "/store", s + "3|2025-01-01T00:00:00Z|k|foreign\n");
    write_file(dir + "/next_id", "4\n");
    EXPECT_FALSE(vhint_valid_locked(&ix));
  }
  EXPECT_EQ(kiv_put(&ix, "j", "foreign"), 3);  // found in the store, not saved twice
  EXPECT_EQ(ix.created, 0);
  EXPECT_EQ(kiv_put(&ix, "j", "b"), 2);
  EXPECT_EQ(ix.created, 0);
  EXPECT_EQ(kiv_put(&ix, "j", "c"), 4);
  EXPECT_EQ(ix.created, 1);
}

// A store rewritten in place (same file, larger) did not only grow: the
// bytes before the stamped size changed, so the hint is rebuilt, and a
// value now on an early line is found, never saved a second time.
TEST_F(Hint, StoreRewrittenInPlaceIsNotTakenForGrowth) {
  ASSERT_EQ(kiv_put(&ix, "k", "a"), 1);
  ASSERT_EQ(kiv_put(&ix, "k", "b"), 2);
  std::string s = read_file(dir + "/store");
  size_t at = s.find("|a\n");
  ASSERT_NE(at, std::string::npos);
  s.replace(at, 3, "|a changed in place\n");
  write_file(dir + "/store", s);
  EXPECT_EQ(kiv_put(&ix, "j", "a changed in place"), 1);
  EXPECT_EQ(ix.created, 0);
}

// The first store line whose value has the hash, as a walk finds it: what
// the hint's answer to a received hash must equal.
long walk_first_of_hash(const std::string& dir, uint64_t h, std::string* value) {
  long id = 0;
  EXPECT_GE(store_each(dir.c_str(),
                       [&](const store_line& l, int64_t) {
                         if (content_hash64(l.value) != h) return 0;
                         id = l.id;
                         if (value) value->assign(l.value);
                         return 1;
                       }),
            0);
  return id;
}

// A received value hash finds its record through the hint exactly as a
// walk of the store would: a first line, a further link, a deleted record
// still stored, an entry that names a record wrongly, and no line at all.
TEST_F(Hint, AHashFindsTheLineAWalkFinds) {
  ASSERT_EQ(kiv_put(&ix, "k", "a"), 1);
  ASSERT_EQ(kiv_put(&ix, "k", "c"), 2);
  ASSERT_EQ(kiv_add(&ix, 1, "b"), 0);
  ASSERT_EQ(kiv_put(&ix, "k", "d"), 3);
  ASSERT_EQ(kiv_del(&ix, 3), 0);
  kiv_write_lock lk(&ix);
  ASSERT_TRUE(lk.ok());
  vhint_add_locked(&ix, vhint_hash("claimed"), 2);  // record 2 never held it
  vhint_seal_locked(&ix);
  struct row {
    const char* value;
    long id;
  } rows[] = {{"a", 1}, {"b", 1}, {"c", 2}, {"d", 3}, {"claimed", 0}, {"nope", 0}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.value);
    uint64_t h = content_hash64(r.value);
    std::string walked;
    ASSERT_EQ(walk_first_of_hash(dir, h, &walked), r.id);
    long id = -1;
    std::string buf;
    store_line line;
    EXPECT_EQ(vhint_find_hash_locked(&ix, h, &id, buf, line), r.id ? 1 : 0);
    EXPECT_EQ(id, r.id);
    if (r.id) {
      EXPECT_EQ(line.id, r.id);
      EXPECT_EQ(line.value, walked);
    }
  }
  // A hint that cannot vouch for itself leaves the question to the walk.
  ASSERT_EQ(fs_remove(dir + "/vhint/stamp"), 0);
  vhint_forget(&ix);
  long id = 0;
  std::string buf;
  store_line line;
  EXPECT_EQ(vhint_find_hash_locked(&ix, content_hash64("a"), &id, buf, line), KIV_VHINT_NO_ANSWER);
}

// What one hold learnt of a record's further lines is kept for the next
// hold only while the store is still what it was learnt from: another
// program's link appended, its edit renaming a shifted store over this
// one, and a line written into the store in place are each seen, so a link
// is never taken for absent (and stored twice).
TEST_F(Hint, LinksLearntInOneHoldFollowOtherWriters) {
  ASSERT_EQ(kiv_put(&ix, "k", "a"), 1);
  ASSERT_EQ(kiv_add(&ix, 1, "b"), 0);
  ASSERT_EQ(kiv_put(&ix, "k", "c"), 2);
  temp_dir home;
  kivtest::run_opts o;
  o.env["HOME"] = home.path();
  o.stdin_null = true;
  auto finds = [&](const char* value, long want) {
    SCOPED_TRACE(value);
    kiv_write_lock lk(&ix);
    ASSERT_TRUE(lk.ok());
    long id = 0;
    int f = vhint_find_locked(&ix, value, &id);
    if (f == KIV_VHINT_NO_ANSWER) f = vhint_rebuild_find_locked(&ix, value, &id);
    EXPECT_EQ(f, want ? 1 : 0);
    EXPECT_EQ(id, want);
  };
  finds("b", 1);
  ASSERT_EQ(kivtest::run_kiv({"-f", dir, "--add", "2", "-v", "x"}, o).status, 0);
  finds("x", 2);
  finds("b", 1);
  ASSERT_EQ(kivtest::run_kiv({"-f", dir, "--set", "1", "-v", "a", "-v", "aa"}, o).status, 0);
  finds("b", 1);
  finds("x", 2);
  // In place: record 2 gains a link on a line before record 1's link.
  std::string s = read_file(dir + "/store");
  size_t at = s.find("|aa\n");
  ASSERT_NE(at, std::string::npos);
  s.insert(at + 4, "2|2025-01-01T00:00:00Z|k|y\n");
  write_file(dir + "/store", s);
  finds("y", 2);
  finds("b", 1);
  finds("x", 2);
}

// A batch of received hashes gets the same records whether the hint answers
// them or the walk does (the hint gone stale half way through).
TEST_F(Hint, ABatchOfHashesFindsWhatAWalkFinds) {
  ASSERT_EQ(kiv_put(&ix, "k", "a"), 1);
  ASSERT_EQ(kiv_put(&ix, "k", "c"), 2);
  ASSERT_EQ(kiv_add(&ix, 2, "b"), 0);
  const char* values[] = {"a", "b", "c", "nope", "a"};
  const long ids[] = {1, 2, 2, 0, 1};
  std::vector<uint64_t> want;
  for (const char* v : values) want.push_back(content_hash64(v));
  std::vector<char> active{1, 1, 1, 1, 0};
  for (bool stale : {false, true}) {
    SCOPED_TRACE(stale ? "walked" : "hinted");
    kiv_write_lock lk(&ix);
    ASSERT_TRUE(lk.ok());
    if (stale) {
      ASSERT_EQ(fs_remove(dir + "/vhint/stamp"), 0);
      vhint_forget(&ix);
    }
    std::vector<long> got(want.size(), 0);
    std::vector<std::string> seen(want.size());
    ASSERT_EQ(vhint_first_lines_locked(&ix, want.size(), want.data(), active.data(),
                                       [&](size_t i, const store_line& l) {
                                         got[i] = l.id;
                                         seen[i].assign(l.value);
                                       }),
              0);
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i], active[i] ? ids[i] : 0) << values[i];
      if (got[i]) {
        EXPECT_EQ(seen[i], values[i]);
      }
    }
  }
}

// A process that asks the hint many questions keeps in memory which hashes
// it holds, so that a new value costs no read of its shard. What it keeps
// must follow every write: its own saves, and another program's save
// between two holds of the lock, are found, never taken for absent.
TEST_F(Hint, ManyQuestionsStillSeeEveryWrite) {
  const int n = 300;  // past the questions after which the bits are kept
  for (int i = 1; i <= n; ++i) ASSERT_EQ(kiv_put(&ix, "k", "v" + std::to_string(i)), i);
  temp_dir home;
  kivtest::run_opts o;
  o.env["HOME"] = home.path();
  o.stdin_null = true;
  ASSERT_EQ(kivtest::run_kiv({"-f", dir, "j", "-v", "foreign"}, o).status, 0);
  for (int round = 0; round < 2; ++round) {
    kiv_write_lock lk(&ix);
    ASSERT_TRUE(lk.ok());
    long id = 0;
    for (int i = 1; i <= n; i += 37) {
      EXPECT_EQ(vhint_find_locked(&ix, "v" + std::to_string(i), &id), 1);
      EXPECT_EQ(id, i);
    }
    EXPECT_EQ(vhint_find_locked(&ix, "foreign", &id), 1);
    EXPECT_EQ(id, n + 1);
    EXPECT_EQ(vhint_find_locked(&ix, "never saved", &id), 0);
    // A save in this hold is found by the next question of the same hold.
    std::string mine = "mine" + std::to_string(round);
    ASSERT_EQ(kiv_put_at_k_resolved_locked(&ix, "k", mine, nullptr, nullptr, -1), n + 2 + round);
    EXPECT_EQ(vhint_find_locked(&ix, mine, &id), 1);
    EXPECT_EQ(id, n + 2 + round);
  }
  ASSERT_EQ(kivtest::run_kiv({"-f", dir, "j", "-v", "foreign two"}, o).status, 0);
  EXPECT_EQ(kiv_put(&ix, "k", "foreign two"), n + 4);
  EXPECT_EQ(ix.created, 0);
}

}  // namespace
