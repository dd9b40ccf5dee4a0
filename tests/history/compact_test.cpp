// Compaction: what it keeps and drops, the ids it never gives again, the
// repair of every state an interrupted pass can leave, crashes at every
// write point, and readers that recall while it runs.
#include "history/compact.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/edit.h"
#include "engine/kiv.h"
#include "engine/post.h"
#include "engine/store.h"
#include "history/check.h"
#include "history/del.h"
#include "history/history.h"
#include "platform/platform.h"
#include "testutil/testutil.h"

using kivtest::file_exists;
using kivtest::read_file;
using kivtest::temp_dir;
using kivtest::write_file;

namespace {

constexpr const char* T = "2025-03-01T10:00:00Z";

std::vector<std::string> check_problems(kiv_index* index) {
  std::vector<std::string> out;
  long n = kiv_check(
      index,
      [](const kiv_check_problem& p, void* u) {
        static_cast<std::vector<std::string>*>(u)->push_back(std::string(kiv_check_kind_name(p.kind)) + ": " +
                                                             std::string(p.text));
        return 0;
      },
      &out);
  if (n < 0) out.push_back("check failed");
  return out;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x + "\n";
  return s;
}

std::vector<long> recall(kiv_index* index, const std::string& key, int* rc = nullptr) {
  std::vector<long> ids;
  std::string_view k(key);
  int r = kiv_get(
      index, &k, 1, 0,
      [](long id, void* u) {
        static_cast<std::vector<long>*>(u)->push_back(id);
        return 0;
      },
      &ids);
  if (rc) *rc = r;
  return ids;
}

struct stored {
  long id;
  std::string keys, value;
  bool operator==(const stored& o) const { return id == o.id && keys == o.keys && value == o.value; }
};

void PrintTo(const stored& s, std::ostream* os) { *os << s.id << "|" << s.keys << "|" << s.value; }

std::vector<stored> store_lines(const char* dir) {
  std::vector<stored> v;
  (void)store_each(dir, [&](const store_line& l, int64_t) {
    v.push_back({l.id, std::string(l.keys), std::string(l.value)});
    return 0;
  });
  return v;
}

std::vector<long> posting(const char* dir, const std::string& key) {
  std::vector<long> ids;
  EXPECT_EQ(post_read_all(dir, key, ids), 0);
  return ids;
}

// The index the tests compact: every kind of thing the pass keeps or drops.
struct fixture_ids {
  long one, two, doc, multi, untagged, gone_multi, hashless, live_doc;
};

struct discards {
  std::vector<std::string> values;
};

void discard_recorder(const char* value, void* u) { static_cast<discards*>(u)->values.emplace_back(value); }

fixture_ids build_fixture(kiv_index* index) {
  const char* dir = index->dir;
  fixture_ids f{};
  f.one = kiv_put(index, "a b", "one");
  f.two = kiv_put(index, "b Rome rome", "two");
  EXPECT_EQ(fs_mkdir(std::string(dir) + "/blobs"), 0);
  write_file(std::string(dir) + "/blobs/doc.txt", "a document body\n");
  f.doc = kiv_put(index, "c", "blobs/doc.txt");
  write_file(std::string(dir) + "/blobs/live.txt", "a document that stays\n");
  f.live_doc = kiv_put(index, "live", "blobs/live.txt");
  f.multi = kiv_put(index, "d", "four");
  EXPECT_EQ(kiv_add(index, f.multi, "four, second link"), 0);
  f.untagged = kiv_put(index, "e f", "five");
  f.gone_multi = kiv_put(index, "g", "six");
  EXPECT_EQ(kiv_add(index, f.gone_multi, "six, second link"), 0);
  f.hashless = kiv_put(index, "x", "seven");
  EXPECT_EQ(kiv_update(index, f.one, "h"), 0);         // a key attachment that stays
  EXPECT_EQ(kiv_update(index, f.gone_multi, "i"), 0);  // one of a deleted record
  EXPECT_EQ(kiv_update(index, f.untagged, "-f"), 0);   // a removed key
  EXPECT_EQ(kiv_set_value(index, f.two, "two", "two, edited"), 0);
  EXPECT_EQ(kiv_del(index, f.doc), 0);
  EXPECT_EQ(kiv_del(index, f.gone_multi), 0);
  {
    kiv_write_lock lock(index);
    EXPECT_TRUE(lock.ok());
    // An older-form tomb line without a hash, and an attachment of a key
    // since removed.
    EXPECT_EQ(tomb_append(lock.token(), f.hashless, T, ""), 0);
    EXPECT_EQ(kfile_append(lock.token(), "katt", f.untagged, T, content_hash("five"), "f"), 0);
  }
  for (const char* key : {"a", "b", "c", "d", "e", "f", "g", "h", "i", "x", "rome"})
    EXPECT_GE(posting(dir, key).size(), 0u);
  return f;
}

struct CompactTest : ::testing::Test {
  temp_dir tmp;
  kiv_index index{};
  discards seen;
  void SetUp() override { ASSERT_EQ(kiv_open(&index, tmp.path().c_str()), 0); }
  void TearDown() override { kiv_close(&index); }
  const char* dir() const { return index.dir; }
};

// ---------------------------------------------------------------- keeping and dropping

TEST_F(CompactTest, KeepsAndDropsWhatItShould) {
  fixture_ids f = build_fixture(&index);
  write_file(tmp / "blobs/.incoming-7", "half a transfer");
  kiv_on_discard(&index, discard_recorder, &seen);
  ASSERT_EQ(kiv_compact(&index), 0);
  EXPECT_EQ(index.kept, 5);
  EXPECT_EQ(index.dropped, 3);

  std::vector<stored> want = {
      {f.one, "a b h", "one"}, {f.two, "b Rome rome", "two, edited"}, {f.live_doc, "live", "blobs/live.txt"},
      {f.multi, "d", "four"},  {f.multi, "d", "four, second link"},   {f.untagged, "e", "five"}};
  EXPECT_EQ(store_lines(dir()), want);
  EXPECT_EQ(read_file(tmp / "multi"), std::to_string(f.multi) + "\n");
  EXPECT_EQ(posting(dir(), "b"), (std::vector<long>{f.one, f.two}));
  EXPECT_EQ(posting(dir(), "rome"), std::vector<long>{f.two}) << "one posting however the key's case varies";
  EXPECT_TRUE(posting(dir(), "f").empty());
  EXPECT_TRUE(posting(dir(), "c").empty());
  EXPECT_TRUE(posting(dir(), "g").empty());
  EXPECT_TRUE(posting(dir(), "x").empty());
  EXPECT_EQ(posting(dir(), "e"), std::vector<long>{f.untagged});

  // Side files: hashed tombstones stay, the hashless one goes; the removed
  // key's tombstone stays; attachments of deleted records or removed keys go.
  std::string tomb = read_file(tmp / "tomb");
  EXPECT_NE(tomb.find(std::to_string(f.doc) + "|"), std::string::npos);
  EXPECT_NE(tomb.find(std::to_string(f.gone_multi) + "|"), std::string::npos);
  EXPECT_EQ(tomb.find(std::to_string(f.hashless) + "|"), std::string::npos);
  EXPECT_NE(read_file(tmp / "ktomb").find(std::to_string(f.untagged) + "|"), std::string::npos);
  std::string katt = read_file(tmp / "katt");
  EXPECT_NE(katt.find(std::to_string(f.one) + "|"), std::string::npos);
  EXPECT_EQ(katt.find(std::to_string(f.gone_multi) + "|"), std::string::npos);
  EXPECT_EQ(katt.find(std::to_string(f.untagged) + "|"), std::string::npos);
  EXPECT_TRUE(file_exists(tmp / "edits"));
  EXPECT_FALSE(file_exists(tmp / "blobs/.incoming-7"));
  EXPECT_TRUE(file_exists(tmp / "blobs/live.txt"));

  // The document of the dropped record went to the discard callback, once;
  // values that name no file are not handed over.
  EXPECT_EQ(seen.values, std::vector<std::string>{"blobs/doc.txt"});
  EXPECT_EQ(joined(check_problems(&index)), "");

  // Ids and recall are unchanged; a second pass changes nothing visible.
  EXPECT_EQ(recall(&index, "b"), (std::vector<long>{f.one, f.two}));
  std::string store = read_file(tmp / "store");
  ASSERT_EQ(kiv_compact(&index), 0);
  EXPECT_EQ(index.kept, 5);
  EXPECT_EQ(index.dropped, 0);
  EXPECT_EQ(read_file(tmp / "store"), store);
}

TEST_F(CompactTest, ForgetDeletedForgetsHashesAndEdits) {
  fixture_ids f = build_fixture(&index);
  ASSERT_EQ(kiv_compact_purge(&index), 0);
  EXPECT_EQ(index.forget_deleted, 0);
  std::string tomb = read_file(tmp / "tomb");
  for (long id : {f.doc, f.gone_multi}) {
    std::string prefix = std::to_string(id) + "|";
    size_t at = tomb.find(prefix);
    ASSERT_NE(at, std::string::npos);
    std::string line = tomb.substr(at, tomb.find('\n', at) - at);
    EXPECT_EQ(line.size(), prefix.size() + 21) << line;  // ID|TIME|
    EXPECT_EQ(line.back(), '|');
  }
  std::string ktomb = read_file(tmp / "ktomb");
  EXPECT_NE(ktomb.find("||f\n"), std::string::npos) << ktomb;
  EXPECT_EQ(tomb_contains(dir(), f.doc), 1) << "a forgotten line still marks the record deleted";
  EXPECT_EQ(joined(check_problems(&index)), "");
  // Lines without a hash go at the next pass.
  ASSERT_EQ(kiv_compact(&index), 0);
  EXPECT_EQ(read_file(tmp / "tomb"), "");
  EXPECT_EQ(read_file(tmp / "ktomb"), "");
}

TEST_F(CompactTest, NothingDeletedRewritesNothingVisible) {
  long a = kiv_put(&index, "k1 k2", "alpha");
  long b = kiv_put(&index, "k2", "beta");
  ASSERT_GT(b, a);
  std::string store = read_file(tmp / "store");
  ASSERT_EQ(kiv_compact(&index), 0);
  EXPECT_EQ(index.kept, 2);
  EXPECT_EQ(index.dropped, 0);
  EXPECT_EQ(read_file(tmp / "store"), store);
  EXPECT_EQ(posting(dir(), "k2"), (std::vector<long>{a, b}));
  EXPECT_EQ(joined(check_problems(&index)), "");
}

// A rebuilt list equal to the old file stays that file (the same inode); a
// list that changed is a new file, renamed over the old one in idx/, and a
// list no record has any more goes. When no list changed, the tree stays as
// it is. The replaced files stay at idx.gone until the pass's caller has
// released the lock, and are gone once kiv_compact returns. A tree that
// holds anything but posting files is replaced whole, the equal lists
// hard-linked into the new one.
TEST_F(CompactTest, UnchangedListsAreLinkedAndTheOldTreeGoesAfterTheLock) {
  long a = kiv_put(&index, "same gone", "alpha");
  long b = kiv_put(&index, "same gone", "beta");
  long c = kiv_put(&index, "same", "gamma");
  ASSERT_EQ(kiv_del(&index, b), 0);
  auto ino = [&](const std::string& rel) {
    fs_info i;
    EXPECT_EQ(fs_lstat(tmp / rel, i), 1) << rel;
    return i.ino;
  };
  ASSERT_EQ(kiv_compact(&index), 0);  // drops b: both lists change
  EXPECT_FALSE(fs_exists(tmp / "idx.gone"));
  EXPECT_EQ(posting(dir(), "same"), (std::vector<long>{a, c}));
  EXPECT_EQ(posting(dir(), "gone"), (std::vector<long>{a}));
  uint64_t tree = ino("idx"), same = ino("idx/sa/same"), gone = ino("idx/go/gone");

  ASSERT_EQ(kiv_compact(&index), 0);  // nothing dropped: the tree stays as it is
  EXPECT_EQ(ino("idx"), tree);
  EXPECT_EQ(ino("idx/sa/same"), same);
  EXPECT_FALSE(fs_exists(tmp / "idx.gone"));

  ASSERT_EQ(kiv_del(&index, c), 0);   // "same" changes, "gone" does not
  release_bin::allow_detached(true);  // as the command line does
  kivtest::end_watch old_same(tmp / "idx/sa/same");
  {
    kiv_write_lock lock(&index);
    ASSERT_TRUE(lock.ok());
    ASSERT_EQ(compact_locked(&index), 0);
    EXPECT_TRUE(fs_is_dir(tmp / "idx.gone"));
    // The replaced list is held and freed by a detached holder where the
    // system allows, else linked away to go after the lock.
    if (release_bin::can_hold()) {
      EXPECT_FALSE(fs_exists(tmp / "idx.gone/sa/same"));
    } else {
      EXPECT_EQ(read_file(tmp / "idx.gone/sa/same"), std::to_string(a) + "\n" + std::to_string(c) + "\n");
    }
  }
  compact_drop_old_tree(index.dir);
  if (old_same.watching()) {
    EXPECT_TRUE(old_same.freed_in_the_end()) << "the replaced list was never freed";
  }
  EXPECT_FALSE(fs_exists(tmp / "idx.gone"));
  EXPECT_EQ(ino("idx"), tree) << "only the changed list is replaced";
  EXPECT_FALSE(fs_exists(tmp / "idx.new"));
  EXPECT_EQ(posting(dir(), "same"), (std::vector<long>{a}));
  EXPECT_NE(ino("idx/sa/same"), same);
  EXPECT_EQ(ino("idx/go/gone"), gone);
  EXPECT_EQ(joined(check_problems(&index)), "");

  // A list whose last record goes is dropped from the tree.
  long d = kiv_put(&index, "lonely", "delta");
  ASSERT_TRUE(fs_exists(tmp / "idx/lo/lonely"));
  ASSERT_EQ(kiv_del(&index, d), 0);
  ASSERT_EQ(kiv_compact(&index), 0);
  EXPECT_FALSE(fs_exists(tmp / "idx/lo")) << "its emptied shard too";
  EXPECT_EQ(ino("idx"), tree);
  EXPECT_EQ(ino("idx/go/gone"), gone);
  EXPECT_EQ(joined(check_problems(&index)), "");

  // A stray name in the old tree means it is not the new one: it is replaced.
  write_file(tmp / "idx/sa/.post.tmp", "9\n");
  tree = ino("idx");
  ASSERT_EQ(kiv_compact(&index), 0);
  EXPECT_NE(ino("idx"), tree);
  EXPECT_FALSE(fs_exists(tmp / "idx/sa/.post.tmp"));
  EXPECT_EQ(ino("idx/go/gone"), gone);
}

// Enough lists that the tree is compared, written and linked on several
// threads: every list still comes out whole and right, the unchanged ones
// linked and the changed ones new.
TEST_F(CompactTest, ManyListsAtOnceComeOutWholeLinkedOrNew) {
  constexpr int kRecords = 900;
  std::map<std::string, std::vector<long>> want;
  std::vector<long> ids;
  std::string store;
  for (int i = 0; i < kRecords; ++i) {
    // A key of its own per record, and one shared by every ninth.
    std::string own = "own" + std::to_string(i), shared = "group" + std::to_string(i / 9);
    long id = i + 1;
    store.append(std::to_string(id)).append("|").append(T).append("|").append(own).append(" ").append(shared);
    store.append("|value ").append(std::to_string(i)).append("\n");
    ids.push_back(id);
    want[own].push_back(id);
    want[shared].push_back(id);
  }
  // Written whole, then filed by a first compaction (a save at a time would
  // wait for the disk at every record).
  write_file(tmp / "store", store);
  write_file(tmp / "next_id", std::to_string(kRecords + 1) + "\n");
  kiv_close(&index);
  ASSERT_EQ(kiv_open(&index, tmp.path().c_str()), 0);
  ASSERT_EQ(kiv_compact(&index), 0);
  auto ino = [&](const std::string& key) {
    std::string rel;
    EXPECT_EQ(compact_key_rel(key, rel), 1);
    fs_info i;
    EXPECT_EQ(fs_lstat(tmp / ("idx/" + rel), i), 1) << key;
    return i.ino;
  };
  std::map<std::string, uint64_t> before;
  for (const auto& [key, list] : want) before[key] = ino(key);
  // Every 30th record goes: its own list empties, its group's list changes.
  std::set<std::string> changed;
  for (int i = 0; i < kRecords; i += 30) {
    ASSERT_EQ(kiv_del(&index, ids[static_cast<size_t>(i)]), 0);
    std::string own = "own" + std::to_string(i), shared = "group" + std::to_string(i / 9);
    want.erase(own);
    auto& g = want[shared];
    g.erase(std::find(g.begin(), g.end(), ids[static_cast<size_t>(i)]));
    changed.insert(shared);
  }
  ASSERT_EQ(kiv_compact(&index), 0);
  EXPECT_FALSE(fs_exists(tmp / "idx.gone"));
  for (const auto& [key, list] : want) {
    SCOPED_TRACE(key);
    EXPECT_EQ(posting(dir(), key), list);
    if (changed.count(key))
      EXPECT_NE(ino(key), before[key]);
    else
      EXPECT_EQ(ino(key), before[key]);
  }
  EXPECT_EQ(posting(dir(), "own0"), std::vector<long>{});
  EXPECT_EQ(joined(check_problems(&index)), "");
}

TEST_F(CompactTest, OffCoversEveryIdHandedOut) {
  for (int i = 1; i <= 9; ++i) ASSERT_EQ(kiv_put(&index, "k", "v" + std::to_string(i)), i);
  ASSERT_EQ(kiv_del(&index, 8), 0);
  ASSERT_EQ(kiv_del(&index, 9), 0);
  ASSERT_EQ(kiv_compact(&index), 0);
  EXPECT_EQ(read_file(tmp / "off").size(), 9u * OFF_ENTRY);
  EXPECT_EQ(read_file(tmp / "next_id"), "10\n");
  EXPECT_EQ(joined(check_problems(&index)), "");
  EXPECT_EQ(kiv_put(&index, "k", "ten"), 10) << "the ids of dropped records are never given again";
}

// A long-lived handle (a server's) that compacts after another process
// saved and deleted the newest records must not hand out their ids again.
TEST_F(CompactTest, StaleHandleNeverReusesIds) {
  ASSERT_EQ(kiv_put(&index, "k", "first"), 1);
  kiv_index other{};
  ASSERT_EQ(kiv_open(&other, dir()), 0);
  ASSERT_EQ(kiv_put(&other, "k", "second"), 2);
  ASSERT_EQ(kiv_put(&other, "k", "third"), 3);
  ASSERT_EQ(kiv_del(&other, 2), 0);
  ASSERT_EQ(kiv_del(&other, 3), 0);
  kiv_close(&other);
  EXPECT_EQ(index.next_id, 2) << "the handle has not looked since";
  ASSERT_EQ(kiv_compact(&index), 0);
  long id = kiv_put(&index, "k", "fourth");
  EXPECT_EQ(id, 4);
  EXPECT_EQ(recall(&index, "k"), (std::vector<long>{1, 4})) << "a new record must not be born deleted";
}

TEST_F(CompactTest, OverlongStoredKeyIsWarnedAndLeftUnfiled) {
  std::string big(300, 'q');
  write_file(tmp / "store", "1|" + std::string(T) + "|ok " + big + "|value\n");
  write_file(tmp / "next_id", "2\n");
  kiv_close(&index);
  ASSERT_EQ(kiv_open(&index, tmp.path().c_str()), 0);
  ASSERT_EQ(kiv_compact(&index), 0);
  EXPECT_EQ(posting(dir(), "ok"), std::vector<long>{1});
  EXPECT_EQ(store_lines(dir()).size(), 1u) << "the record stays";
}

TEST_F(CompactTest, LegacyLineKeepsItsValueWhenKeysThatReadAsATimeRemain) {
  write_file(tmp / "store", "1|x 2025-01-01|value\n");
  write_file(tmp / "next_id", "2\n");
  write_file(tmp / "ktomb", "1|" + std::string(T) + "|" + content_hash("value") + "|x\n");
  kiv_close(&index);
  ASSERT_EQ(kiv_open(&index, tmp.path().c_str()), 0);
  ASSERT_EQ(kiv_compact(&index), 0);
  auto lines = store_lines(dir());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].keys, "2025-01-01");
  EXPECT_EQ(lines[0].value, "value");
}

TEST_F(CompactTest, ADroppedRecordNeverTakesALiveRecordsDocument) {
  // A damaged index where a deleted record names the file a live one holds.
  ASSERT_EQ(fs_mkdir(tmp / "blobs"), 0);
  write_file(tmp / "blobs/x.txt", "body\n");
  write_file(tmp / "store",
             "1|" + std::string(T) + "|a|blobs/x.txt\n2|" + std::string(T) + "|b|blobs/x.txt\n");
  write_file(tmp / "tomb", "2|" + std::string(T) + "|" + content_hash("blobs/x.txt") + "\n");
  write_file(tmp / "next_id", "3\n");
  kiv_close(&index);
  ASSERT_EQ(kiv_open(&index, tmp.path().c_str()), 0);
  kiv_on_discard(&index, discard_recorder, &seen);
  ASSERT_EQ(kiv_compact(&index), 0);
  EXPECT_TRUE(seen.values.empty());
  EXPECT_EQ(store_lines(dir()), (std::vector<stored>{{1, "a", "blobs/x.txt"}}));
}

// Hand-made stores: the lists come out sorted, without repeats and posted
// once per key whatever its case, whether the store's first lines are in id
// order (written as they are met) or not (rebuilt in memory).
TEST_F(CompactTest, PostingListsAreSortedWhateverTheStoreOrder) {
  struct store_case {
    const char* name;
    std::string store;
    std::map<std::string, std::vector<long>> posts;
    std::string multi;
  };
  std::string t = std::string("|") + T + "|";
  store_case cases[] = {
      {"keys differing only in case",
       "1" + t + "Rome rome ROME b|x\n2" + t + "rome|y\n",
       {{"rome", {1, 2}}, {"b", {1}}},
       ""},
      {"later links after other records",
       "1" + t + "a|x\n2" + t + "a b|y\n3" + t + "b|z\n2" + t + "a b|y2\n1" + t + "a|x2\n2" + t + "a b|y3\n",
       {{"a", {1, 2}}, {"b", {2, 3}}},
       "2\n1\n"},
      {"first lines out of id order",
       "3" + t + "a Rome|z\n1" + t + "a rome ROME|x\n4" + t + "a|w\n2" + t + "b|y\n1" + t + "a|x2\n",
       {{"a", {1, 3, 4}}, {"rome", {1, 3}}, {"b", {2}}},
       "1\n"},
      {"a deleted record out of order", "2" + t + "a|y\n1" + t + "a|x\n3" + t + "a|z\n", {{"a", {1, 3}}}, ""},
  };
  for (const store_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir d;
    write_file(d / "store", c.store);
    write_file(d / "next_id", "5\n");
    if (std::string(c.name) == "a deleted record out of order")
      write_file(d / "tomb", "2|" + std::string(T) + "|" + content_hash("y") + "\n");
    kiv_index ix{};
    ASSERT_EQ(kiv_open(&ix, d.path().c_str()), 0);
    ASSERT_EQ(kiv_compact(&ix), 0);
    for (const auto& [key, ids] : c.posts) {
      EXPECT_EQ(posting(ix.dir, key), ids) << key;
      EXPECT_EQ(recall(&ix, key), ids) << key;
    }
    EXPECT_EQ(read_file(d / "multi"), c.multi);
    EXPECT_EQ(read_file(d / "off").size(), 4u * OFF_ENTRY);
    // The store keeps its order (ids never change); a disordered one stays
    // reported as such, and nothing else may be wrong.
    std::string problems;
    for (const std::string& pr : check_problems(&ix))
      if (pr.find("first appears after") == std::string::npos) problems += pr + "\n";
    EXPECT_EQ(problems, "");
    kiv_close(&ix);
  }
}

// ---------------------------------------------------------------- recovery

struct recovery_case {
  const char* name;
  // Builds a leftover state from an index before (b) and after (a) a
  // compaction; the expected result is always a sound index with every
  // record.
  void (*make)(const std::string& dir, const std::string& before, const std::string& after);
};

namespace fsx = std::filesystem;

void copy_tree(const std::string& from, const std::string& to) {
  fsx::copy(from, to, fsx::copy_options::recursive | fsx::copy_options::overwrite_existing);
}

TEST(CompactRecover, EveryLeftoverStateIsRepaired) {
  recovery_case cases[] = {
      {"legacy idx.bak without idx",
       [](const std::string& d, const std::string& b, const std::string&) {
         fsx::rename(d + "/idx", d + "/idx.bak");
         (void)b;
       }},
      {"legacy idx.bak beside a partial idx",
       [](const std::string& d, const std::string&, const std::string&) {
         fsx::rename(d + "/idx", d + "/idx.bak");
         fsx::create_directories(d + "/idx/ze");
         write_file(d + "/idx/ze/zebra", "1\n");
       }},
      {"uncommitted: store.new and a half-built idx.new",
       [](const std::string& d, const std::string&, const std::string& a) {
         write_file(d + "/store.new", read_file(a + "/store").substr(0, 5));
         write_file(d + "/off.new", "");
         fsx::create_directories(d + "/idx.new/ze");
         write_file(d + "/idx.new/ze/zebra", "1\n");
       }},
      {"committed: marked idx.new beside the old idx",
       [](const std::string& d, const std::string&, const std::string& a) {
         fsx::remove(d + "/off");
         fsx::copy_file(a + "/store", d + "/store", fsx::copy_options::overwrite_existing);
         fsx::copy_file(a + "/off", d + "/off.new");
         fsx::copy_file(a + "/multi", d + "/multi.new");
         copy_tree(a + "/idx", d + "/idx.new");
         write_file(d + "/idx.new/.compact-new", "");
       }},
      {"committed: trees exchanged, old tree still at idx.new",
       [](const std::string& d, const std::string&, const std::string& a) {
         fsx::copy_file(a + "/store", d + "/store", fsx::copy_options::overwrite_existing);
         fsx::copy_file(a + "/off", d + "/off", fsx::copy_options::overwrite_existing);
         fsx::copy_file(a + "/multi", d + "/multi", fsx::copy_options::overwrite_existing);
         fsx::rename(d + "/idx", d + "/idx.new");
         copy_tree(a + "/idx", d + "/idx");
         write_file(d + "/idx/.compact-new", "");
       }},
      {"committed: old tree partly removed at idx.gone",
       [](const std::string& d, const std::string&, const std::string& a) {
         fsx::copy_file(a + "/store", d + "/store", fsx::copy_options::overwrite_existing);
         fsx::copy_file(a + "/off", d + "/off", fsx::copy_options::overwrite_existing);
         fsx::copy_file(a + "/multi", d + "/multi", fsx::copy_options::overwrite_existing);
         fsx::rename(d + "/idx", d + "/idx.gone");
         copy_tree(a + "/idx", d + "/idx");
         fsx::remove_all(d + "/idx.gone/b");
       }},
      {"committed: a patch tree not yet applied, its drops naming paths out of the tree",
       [](const std::string& d, const std::string&, const std::string& a) {
         fsx::remove(d + "/off");
         fsx::copy_file(a + "/store", d + "/store", fsx::copy_options::overwrite_existing);
         fsx::copy_file(a + "/off", d + "/off.new");
         fsx::copy_file(a + "/multi", d + "/multi.new");
         fsx::create_directories(d + "/idx.new/b");
         fsx::copy_file(a + "/idx/b/b", d + "/idx.new/b/b");
         write_file(d + "/idx.new/.compact-drops", "../store\nb/../../store\n/store\nc/c\n");
         write_file(d + "/idx.new/.compact-patch", "");
       }},
      {"side-file copies",
       [](const std::string& d, const std::string&, const std::string&) {
         write_file(d + "/tomb.new", "1|");
         write_file(d + "/katt.new", "");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir before, after, work;
    kiv_index index{};
    ASSERT_EQ(kiv_open(&index, before.path().c_str()), 0);
    fixture_ids f = build_fixture(&index);
    kiv_close(&index);
    copy_tree(before.path(), after.path());
    ASSERT_EQ(kiv_open(&index, after.path().c_str()), 0);
    ASSERT_EQ(kiv_compact(&index), 0);
    kiv_close(&index);
    copy_tree(before.path(), work.path());
    c.make(work.path(), before.path(), after.path());

    ASSERT_EQ(kiv_open(&index, work.path().c_str()), 0);
    EXPECT_EQ(joined(check_problems(&index)), "");
    EXPECT_EQ(recall(&index, "b"), (std::vector<long>{f.one, f.two}));
    EXPECT_EQ(recall(&index, "d"), std::vector<long>{f.multi});
    EXPECT_TRUE(recall(&index, "zebra").empty());
    ASSERT_EQ(kiv_compact(&index), 0);
    EXPECT_EQ(joined(check_problems(&index)), "");
    kiv_close(&index);
  }
}

// A writer holding a long-lived handle repairs leftovers under its lock
// before it changes anything.
TEST_F(CompactTest, RecoveryUnderTheLockOfALongLivedHandle) {
  long a = kiv_put(&index, "k", "alpha");
  fsx::rename(tmp / "idx", tmp / "idx.bak");
  {
    // Taking the lock repairs first: a long-lived handle never writes over
    // the leftovers of a compaction killed elsewhere.
    kiv_write_lock lock(&index);
    ASSERT_TRUE(lock.ok());
    EXPECT_FALSE(fsx::exists(tmp / "idx.bak"));
    EXPECT_EQ(compact_recover_locked(&index), 0);
  }
  EXPECT_EQ(recall(&index, "k"), std::vector<long>{a});
}

// ---------------------------------------------------------------- crashes

struct expectation {
  std::map<std::string, std::vector<long>> keys;
  std::vector<std::string> documents;
};

expectation expected(const fixture_ids& f) {
  expectation e;
  e.keys = {{"a", {f.one}},        {"b", {f.one, f.two}}, {"rome", {f.two}}, {"d", {f.multi}},
            {"e", {f.untagged}},   {"h", {f.one}},        {"f", {}},         {"c", {}},
            {"live", {f.live_doc}}};
  return e;
}

// Recalls every key of the expectation; counts misses and errors.
int recall_misses(kiv_index* reader, const expectation& e) {
  int bad = 0;
  for (const auto& [key, ids] : e.keys) {
    int rc = 0;
    if (recall(reader, key, &rc) != ids || rc != 0) ++bad;
  }
  return bad;
}

kivtest::run_result run_helper(const std::string& dir, const char* op, long fault_at,
                               const std::string& count_file) {
  kivtest::run_opts o;
  o.binary = KIV_FAULT_HELPER;
  if (fault_at > 0) o.env["KIV_FAULT_AT"] = std::to_string(fault_at);
  if (!count_file.empty()) o.env["KIV_FAULT_COUNT"] = count_file;
  return kivtest::run_kiv({dir, op}, o);
}

TEST(CompactCrash, EveryWritePointLeavesASoundIndex) {
  temp_dir fixture;
  kiv_index index{};
  ASSERT_EQ(kiv_open(&index, fixture.path().c_str()), 0);
  fixture_ids f = build_fixture(&index);
  kiv_close(&index);
  expectation e = expected(f);

  // The same index with a stray name in its posting tree, which the pass
  // replaces whole instead of patching in place.
  temp_dir stray;
  copy_tree(fixture.path(), stray / "idx");
  write_file(stray / "idx/b/.post.tmp", "9\n");
  struct run {
    const char* op;
    std::string from;
  };
  for (const run& c : {run{"compact", fixture.path()}, run{"purge", fixture.path()},
                       run{"compact-runs", fixture.path()}, run{"compact", stray / "idx"}}) {
    const char* op = c.op;
    SCOPED_TRACE(std::string(op) + " of " + c.from);
    temp_dir counting;
    copy_tree(c.from, counting / "idx");
    std::string count_file = counting / "count";
    auto full = run_helper(counting / "idx", op, 0, count_file);
    ASSERT_EQ(full.status, 0) << full.err;
    long points = std::stol(read_file(count_file));
    ASSERT_GT(points, 10);
    if (c.from != fixture.path()) {
      EXPECT_FALSE(fs_exists(counting / "idx/idx/b/.post.tmp")) << "replaced whole";
    }
    for (long at = 1; at <= points; ++at) {
      SCOPED_TRACE("fault at " + std::to_string(at));
      temp_dir work;
      std::string d = work / "idx";
      copy_tree(c.from, d);
      // A reader that never repairs anything recalls all through the
      // crashing pass and once more after it, before any recovery.
      kiv_index reader{};
      ASSERT_EQ(kiv_open(&reader, d.c_str()), 0);
      std::atomic<bool> done{false};
      std::atomic<int> misses{0};
      std::thread t([&] {
        while (!done.load()) misses += recall_misses(&reader, e);
      });
      auto r = run_helper(d, op, at, "");
      done = true;
      t.join();
      EXPECT_EQ(r.status, 99) << r.err;
      misses += recall_misses(&reader, e);
      EXPECT_EQ(misses.load(), 0);
      kiv_close(&reader);

      ASSERT_EQ(kiv_open(&index, d.c_str()), 0);
      EXPECT_EQ(joined(check_problems(&index)), "");
      EXPECT_EQ(recall_misses(&index, e), 0);
      EXPECT_EQ(kiv_compact(&index), 0);
      EXPECT_EQ(joined(check_problems(&index)), "");
      EXPECT_EQ(recall_misses(&index, e), 0);
      kiv_close(&index);
    }
  }
}

// The same for a pass that finds every list as it was and keeps the old
// tree (an index compacted before and not changed since).
TEST(CompactCrash, KeptTreeAtEveryWritePoint) {
  temp_dir fixture;
  kiv_index index{};
  ASSERT_EQ(kiv_open(&index, fixture.path().c_str()), 0);
  fixture_ids f = build_fixture(&index);
  ASSERT_EQ(kiv_compact(&index), 0);
  kiv_close(&index);
  expectation e = expected(f);
  temp_dir counting;
  copy_tree(fixture.path(), counting / "idx");
  std::string count_file = counting / "count";
  auto full = run_helper(counting / "idx", "compact", 0, count_file);
  ASSERT_EQ(full.status, 0) << full.err;
  long points = std::stol(read_file(count_file));
  ASSERT_GT(points, 5);
  for (long at = 1; at <= points; ++at) {
    SCOPED_TRACE("fault at " + std::to_string(at));
    temp_dir work;
    std::string d = work / "idx";
    copy_tree(fixture.path(), d);
    auto r = run_helper(d, "compact", at, "");
    EXPECT_EQ(r.status, 99) << r.err;
    ASSERT_EQ(kiv_open(&index, d.c_str()), 0);
    EXPECT_EQ(joined(check_problems(&index)), "");
    EXPECT_EQ(recall_misses(&index, e), 0);
    kiv_close(&index);
  }
}

// Every posting file as name -> contents, the sort's directory included
// should one be left behind.
std::map<std::string, std::string> tree_of(const std::string& idx) {
  std::map<std::string, std::string> t;
  for (const auto& e : fsx::recursive_directory_iterator(idx))
    t[fsx::relative(e.path(), idx).string()] = e.is_regular_file() ? read_file(e.path().string()) : "(dir)";
  return t;
}

// However small the sort's buffer and fan-in, compaction writes the same
// posting tree: each list sorted, without repeats, under the same names.
TEST(CompactSort, RunsAndMergeRoundsGiveTheSameTree) {
  const std::vector<std::string> pool = {"alpha",
                                         "Beta",
                                         "beta",
                                         "gamma",
                                         "due:2026-01-02",
                                         "x/y",
                                         "Rome",
                                         "rome",
                                         "\xc3\xa9t\xc3\xa9",
                                         "k1",
                                         "k2",
                                         "k3",
                                         "k4",
                                         "k5",
                                         "k6",
                                         "k7"};
  auto build = [&](const std::string& d) {
    kiv_index ix{};
    ASSERT_EQ(kiv_open(&ix, d.c_str()), 0);
    uint32_t seed = 7;
    for (int i = 0; i < 300; ++i) {
      std::string keys;
      for (int k = 0; k < 1 + i % 4; ++k) {
        seed = seed * 1103515245u + 12345u;
        keys += pool[(seed >> 16) % pool.size()] + " ";
      }
      ASSERT_GT(kiv_put(&ix, keys, "value " + std::to_string(i)), 0);
      if (i % 17 == 0) {
        ASSERT_EQ(kiv_del(&ix, i / 2 + 1), 0);
      }
    }
    kiv_close(&ix);
  };
  temp_dir tmp;
  std::map<std::string, std::string> want;
  for (size_t bytes : {size_t{0}, size_t{1}, size_t{200}, size_t{4096}})
    for (size_t fanin : {size_t{0}, size_t{2}, size_t{3}}) {
      SCOPED_TRACE(std::to_string(bytes) + " bytes, fan-in " + std::to_string(fanin));
      std::string d = tmp / ("i" + std::to_string(bytes) + "-" + std::to_string(fanin));
      build(d);
      kiv_index ix{};
      ASSERT_EQ(kiv_open(&ix, d.c_str()), 0);
      compact_sort_bounds(bytes, fanin);
      EXPECT_EQ(kiv_compact(&ix), 0);
      compact_sort_bounds(0, 0);
      EXPECT_EQ(joined(check_problems(&ix)), "");
      kiv_close(&ix);
      auto got = tree_of(d + "/idx");
      if (want.empty()) want = got;
      EXPECT_EQ(got, want);
      EXPECT_EQ(got.count(".sort"), 0u);
    }
  EXPECT_GT(want.size(), 10u);
}

TEST(CompactConcurrency, ReadersNeverMissARecord) {
  temp_dir tmp;
  kiv_index writer{}, reader{};
  ASSERT_EQ(kiv_open(&writer, tmp.path().c_str()), 0);
  fixture_ids f = build_fixture(&writer);
  expectation e = expected(f);
  ASSERT_EQ(kiv_open(&reader, tmp.path().c_str()), 0);
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::thread t([&] {
    for (int i = 0; i < 25; ++i)
      if (kiv_compact(&writer) != 0) ++failures;
    done = true;
  });
  long rounds = 0, misses = 0;
  while (!done.load()) {
    misses += recall_misses(&reader, e);
    ++rounds;
  }
  t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(misses, 0) << "over " << rounds << " rounds";
  EXPECT_EQ(joined(check_problems(&writer)), "");
  kiv_close(&reader);
  kiv_close(&writer);
}

}  // namespace
