#include "engine/list.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "engine/edit.h"
#include "engine/key.h"
#include "engine/kiv.h"
#include "engine/store.h"
#include "history/del.h"
#include "history/history.h"
#include "platform/platform.h"
#include "testutil/index_fixture.h"
#include "testutil/testutil.h"

using kivtest::temp_dir;
using kivtest::write_file;

namespace {

using tags_t = std::vector<std::pair<std::string, long>>;

class List : public kivtest::index_test {
 protected:
  static int tag_cb(std::string_view k, long n, void* u) {
    static_cast<tags_t*>(u)->emplace_back(std::string(k), n);
    return 0;
  }
  tags_t tags() {
    tags_t t;
    EXPECT_EQ(kiv_tags(dir.c_str(), tag_cb, &t), 0);
    return t;
  }
  std::vector<std::string> keys() {
    std::vector<std::string> k;
    EXPECT_EQ(kiv_keys(
                  dir.c_str(),
                  [](std::string_view s, void* u) {
                    static_cast<std::vector<std::string>*>(u)->emplace_back(s);
                    return 0;
                  },
                  &k),
              0);
    return k;
  }
  void del(long id) {
    kiv_write_lock lk(&ix);
    ASSERT_TRUE(lk.ok());
    std::string t, h;
    del_stamp(&ix, id, t, h);
    ASSERT_EQ(tomb_append(lk.token(), id, t, h), 0);
  }
  std::vector<long> timeline(long before, int count, const std::string& from = {},
                             const std::string& to = {}) {
    std::vector<long> ids;
    EXPECT_EQ(kiv_timeline(
                  &ix, before, count, from, to,
                  [](long id, std::string_view, std::string_view, std::string_view, void* u) {
                    static_cast<std::vector<long>*>(u)->push_back(id);
                    return 0;
                  },
                  &ids),
              0);
    return ids;
  }
};

TEST_F(List, TagsOrderPagingAndDeletion) {
  ASSERT_EQ(kiv_put(&ix, "b a", "1"), 1);
  ASSERT_EQ(kiv_put(&ix, "b c", "2"), 2);
  ASSERT_EQ(kiv_put(&ix, "b a c d", "3"), 3);
  EXPECT_EQ(tags(), (tags_t{{"b", 3}, {"a", 2}, {"c", 2}, {"d", 1}}));
  tags_t page;
  std::string_view after = "a";
  ASSERT_EQ(kiv_tags_page(dir.c_str(), 2, &after, 0, tag_cb, &page), 0);
  EXPECT_EQ(page, (tags_t{{"c", 2}, {"d", 1}}));
  page.clear();
  ASSERT_EQ(kiv_tags_page(dir.c_str(), 0, nullptr, 2, tag_cb, &page), 0);
  EXPECT_EQ(page.size(), 2u);
  del(3);
  EXPECT_EQ(tags(), (tags_t{{"b", 2}, {"a", 1}, {"c", 1}}));
  EXPECT_EQ(keys(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(List, KeysOnceAndDotFilesSkipped) {
  ASSERT_EQ(kiv_put(&ix, "Rome", "1"), 1);
  ASSERT_EQ(kiv_put(&ix, "rome", "2"), 2);
  write_file(dir + "/idx/ro/.post.tmp", "1\n");
  EXPECT_EQ(keys(), (std::vector<std::string>{"rome"}));
}

TEST_F(List, PrefixAcrossShardsAndCase) {
  ASSERT_EQ(kiv_put(&ix,
                    "rome rust r \xc3\xbc"
                    "ber \xc3\x9c"
                    "bel",
                    "1"),
            1);  // über, Übel
  ASSERT_EQ(kiv_put(&ix, "rome", "2"), 2);
  tags_t t;
  ASSERT_EQ(kiv_tags_prefix(dir.c_str(), "r", 32, tag_cb, &t), 0);
  EXPECT_EQ(t, (tags_t{{"rome", 2}, {"r", 1}, {"rust", 1}}));
  t.clear();
  ASSERT_EQ(kiv_tags_prefix(dir.c_str(), "\xc3\x9c", 32, tag_cb, &t), 0);  // Ü
  EXPECT_EQ(t.size(), 2u);
  t.clear();
  ASSERT_EQ(kiv_tags_prefix(dir.c_str(), "R", 1, tag_cb, &t), 0);
  EXPECT_EQ(t, (tags_t{{"rome", 2}}));
  EXPECT_EQ(kiv_tags_prefix(dir.c_str(), "r", 33, tag_cb, &t), -1);
  EXPECT_EQ(kiv_tags_prefix(dir.c_str(), "", 5, tag_cb, &t), -1);
}

TEST_F(List, FoldingTable) {
  const std::pair<uint32_t, uint32_t> cases[] = {{'A', 'a'}, {215, 215},   {192, 224}, {930, 930},
                                                 {913, 945}, {1024, 1104}, {256, 257}, {313, 314}};
  for (auto [up, low] : cases) {
    EXPECT_EQ(key_fold_cp(up), low) << up;
    if (up != low) {
      EXPECT_EQ(key_upper_cp(low), up) << low;
    }
  }
}

TEST_F(List, TimelineNewestFirstWithAndWithoutOff) {
  for (int i = 1; i <= 12; ++i) ASSERT_EQ(kiv_put(&ix, "k", "v" + std::to_string(i)), i);
  del(11);
  EXPECT_EQ(timeline(10, 3), (std::vector<long>{9, 8, 7}));
  EXPECT_EQ(timeline(0, 2), (std::vector<long>{12, 10}));
  fs_remove(dir + "/off");  // the walk path gives the same rows
  EXPECT_EQ(timeline(10, 3), (std::vector<long>{9, 8, 7}));
  EXPECT_EQ(timeline(0, 2), (std::vector<long>{12, 10}));
  EXPECT_EQ(timeline(0, 0).size(), 11u);
}

TEST_F(List, TimelineRangeAndUntimedRecords) {
  write_file(
      dir + "/store",
      "1|2024-01-05T00:00:00Z|k|a\n2|k|legacy\n3|2024-02-01T00:00:00Z|k|b\n4|2024-03-01T00:00:00Z|k|c\n");
  write_file(dir + "/next_id", "5\n");
  EXPECT_EQ(timeline(0, 10), (std::vector<long>{4, 3, 2, 1}));
  EXPECT_EQ(timeline(0, 10, "2024-01-01", "2024-02-01"), (std::vector<long>{3, 1}));
  std::vector<long> ids;
  ASSERT_EQ(kiv_timeline_key(
                &ix, "k", 0, 2, "", "",
                [](long id, std::string_view, std::string_view, std::string_view, void* u) {
                  static_cast<std::vector<long>*>(u)->push_back(id);
                  return 0;
                },
                &ids),
            0);
  EXPECT_TRUE(ids.empty());  // no posting files were written for this hand-made store
}

TEST_F(List, TimelineOfKeyPagesThroughRange) {
  for (int i = 1; i <= 30; ++i) ASSERT_EQ(kiv_put(&ix, i % 2 ? "odd" : "even", "v" + std::to_string(i)), i);
  std::vector<long> ids;
  ASSERT_EQ(kiv_timeline_key(
                &ix, "odd", 20, 3, "", "",
                [](long id, std::string_view, std::string_view, std::string_view, void* u) {
                  static_cast<std::vector<long>*>(u)->push_back(id);
                  return 0;
                },
                &ids),
            0);
  EXPECT_EQ(ids, (std::vector<long>{19, 17, 15}));
}

// The dump writes every live line in store order in the save grammar: the
// visible keys, then -v and the value; one line per link; deleted records
// and removed keys left out.
TEST_F(List, DumpHidesDeletedRecordsAndRemovedKeys) {
  ASSERT_EQ(kiv_put(&ix, "a b c", "first"), 1);
  ASSERT_EQ(kiv_put(&ix, "", "keyless"), 2);
  ASSERT_EQ(kiv_put(&ix, "gone", "deleted"), 3);
  ASSERT_EQ(kiv_put(&ix, "only", "lost its key"), 4);
  ASSERT_EQ(kiv_add(&ix, 1, "second link"), 0);
  ASSERT_EQ(kiv_update(&ix, 1, "-c"), 0);
  ASSERT_EQ(kiv_update(&ix, 4, "-only"), 0);
  ASSERT_EQ(kiv_del(&ix, 3), 0);
  std::string dump = kivtest::dump_text(dir);
  EXPECT_EQ(dump,
            "a b -v first\n"
            "-v keyless\n"
            "-v lost its key\n"
            "a b -v second link\n");
}

TEST_F(List, KeysOfIds) {
  ASSERT_EQ(kiv_put(&ix, "a b", "1"), 1);
  ASSERT_EQ(kiv_put(&ix, "b", "2"), 2);
  ASSERT_EQ(kiv_put(&ix, "c", "3"), 3);
  long ids[] = {1, 3};
  std::vector<std::string> got;
  ASSERT_EQ(kiv_keys_of_ids(dir.c_str(), ids, 2,
                            [&got](long id, std::string_view k, long pos) {
                              got.push_back(std::to_string(id) + std::string(k) + std::to_string(pos));
                              return 0;
                            }),
            0);
  EXPECT_EQ(got, (std::vector<std::string>{"1b0", "1a0", "3c1"}));
}

// A posting file that exists but cannot be read (a symlink loop in its
// place) fails the counted listings instead of silently leaving its key
// out; one that is simply gone is not there.
TEST_F(List, UnreadablePostingFileFailsTheListing) {
  ASSERT_EQ(kiv_put(&ix, "rome", "a"), 1);
  ASSERT_EQ(kiv_put(&ix, "rose", "b"), 2);
  ASSERT_EQ(kiv_del(&ix, 2), 0);  // tombstones exist: kiv_keys counts too
  ASSERT_EQ(fs_remove(dir + "/idx/ro/rome"), 0);
  ASSERT_EQ(symlink("loop", (dir + "/idx/ro/rome").c_str()), 0);
  ASSERT_EQ(symlink("rome", (dir + "/idx/ro/loop").c_str()), 0);
  tags_t t;
  EXPECT_EQ(kiv_tags(dir.c_str(), tag_cb, &t), -1);
  EXPECT_EQ(kiv_tags_prefix(dir.c_str(), "ro", 5, tag_cb, &t), -1);
  EXPECT_EQ(kiv_tags_prefix(dir.c_str(), "r", 5, tag_cb, &t), -1);
  EXPECT_EQ(kiv_keys(
                dir.c_str(), [](std::string_view, void*) { return 0; }, nullptr),
            -1);
  long ids[] = {1};
  EXPECT_EQ(kiv_keys_of_ids(dir.c_str(), ids, 1, [](long, std::string_view, long) { return 0; }), -1);
}

// Lists reached through a link are never read: a list inside a shard that
// is a link to a file outside the index fails the counted listings (as any
// list that exists but cannot be read does), and a shard that is a link to
// a directory outside is passed over, its files neither listed nor read.
TEST_F(List, LinkedListsAndShardsAreNotFollowed) {
  temp_dir outside;
  ASSERT_EQ(kiv_put(&ix, "rome", "a"), 1);
  write_file(outside / "secret", "1\n2\n3\n");
  ASSERT_EQ(fs_mkdir(outside / "zz"), 0);
  write_file(outside / "zz/zzz", "1\n");
  ASSERT_EQ(symlink((outside / "zz").c_str(), (dir + "/idx/zz").c_str()), 0);
  EXPECT_EQ(tags(), (tags_t{{"rome", 1}}));
  EXPECT_EQ(keys(), (std::vector<std::string>{"rome"}));
  tags_t t;
  ASSERT_EQ(kiv_tags_prefix(dir.c_str(), "z", 5, tag_cb, &t), 0);
  EXPECT_TRUE(t.empty());
  ASSERT_EQ(symlink((outside / "secret").c_str(), (dir + "/idx/ro/rose").c_str()), 0);
  EXPECT_EQ(kiv_tags(dir.c_str(), tag_cb, &t), -1);
  EXPECT_EQ(kiv_tags_prefix(dir.c_str(), "ro", 5, tag_cb, &t), -1);
  EXPECT_TRUE(t.empty());
}

// A tree of many lists in shards of every size (one with more lists than
// the counting hands on at once, many with one list each) lists every key
// once, with its live count, in counted order.
TEST_F(List, ManyListsInManyShardsCountInOrder) {
  ASSERT_EQ(kiv_put(&ix, "seed", "s"), 1);
  {
    kiv_write_lock lk(&ix);
    ASSERT_TRUE(lk.ok());
    for (long dead : {7L, 70L}) ASSERT_EQ(tomb_append(lk.token(), dead, "", ""), 0);
  }
  tags_t want{{"seed", 1}};
  auto add = [&](const std::string& key, long lines) {
    std::string path, shard, text;
    ASSERT_EQ(key_post_path(dir.c_str(), key, path, &shard), 1);
    ASSERT_EQ(fs_mkdir(shard), 0);
    long live = 0;
    for (long id = 1; id <= lines; ++id) {
      text += std::to_string(id * 7) + "\n";
      live += id * 7 != 7 && id * 7 != 70;
    }
    write_file(path, text);
    if (live > 0) want.emplace_back(key, live);
  };
  for (int i = 0; i < 12000; ++i) add("w" + std::to_string(i), 1 + i % 13);
  for (int i = 0; i < 300; ++i)  // a shard of its own for each
    add({static_cast<char>('a' + i % 26), static_cast<char>('a' + i / 26), 'k'}, 1 + i % 5);
  std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  EXPECT_EQ(tags(), want);
}

// Counting reads a posting file in blocks and stops at the first short one:
// files just below, at and above the block size, a number cut by a block
// boundary, and deleted ids among them all count as their lines say.
TEST_F(List, CountsAcrossBlockBoundaries) {
  constexpr long DEAD_SHORT = 1000003, DEAD_LONG = 123456789;
  {
    kiv_write_lock lk(&ix);
    ASSERT_TRUE(lk.ok());
    ASSERT_EQ(tomb_append(lk.token(), DEAD_SHORT, "", ""), 0);
    ASSERT_EQ(tomb_append(lk.token(), DEAD_LONG, "", ""), 0);
  }
  struct row {
    const char* key;
    int lines;         // 8-byte lines "10000NN\n" from 1000000 up
    const char* tail;  // appended after them
    long live;
  } rows[] = {
      {"one", 1, "", 1},
      {"below", 1023, "", 1022},
      {"exact", 1024, "", 1023},           // 8,192 bytes: one full block, then an empty read
      {"above", 1024, "5\n", 1024},        // 8,194 bytes
      {"cut", 1023, "123456789\n", 1022},  // the dead id's digits span both blocks
      {"cutlive", 1023, "123456788\n", 1023},
      {"three", 3000, "", 2999},
  };
  for (const row& r : rows) {
    std::string path, shard, text;
    ASSERT_EQ(key_post_path(dir.c_str(), r.key, path, &shard), 1);
    ASSERT_EQ(fs_mkdir(dir + "/idx"), 0);
    ASSERT_EQ(fs_mkdir(shard), 0);
    for (int i = 0; i < r.lines; ++i) text += std::to_string(1000000 + i) + "\n";
    text += r.tail;
    write_file(path, text);
  }
  tags_t got = tags();
  for (const row& r : rows) {
    auto it = std::find_if(got.begin(), got.end(), [&](const auto& t) { return t.first == r.key; });
    ASSERT_NE(it, got.end()) << r.key;
    EXPECT_EQ(it->second, r.live) << r.key;
  }
}

}  // namespace

namespace {

// Rows of a timeline as "id:keys", newest first.
std::vector<std::string> rows_of(const std::function<int(kiv_row_cb, void*)>& run) {
  std::vector<std::string> out;
  EXPECT_EQ(run(
                [](long id, std::string_view, std::string_view keys, std::string_view, void* u) {
                  static_cast<std::vector<std::string>*>(u)->push_back(std::to_string(id) + ":" +
                                                                       std::string(keys));
                  return 0;
                },
                &out),
            0);
  return out;
}

}  // namespace

// Timelines hide the keys removed from the records they show, whether the
// removal is the only line of `ktomb`, one among lines of other records,
// or a key removed twice; records outside the page keep their own keys.
TEST_F(List, TimelinesShowOnlyVisibleKeysOfThePage) {
  for (int i = 1; i <= 6; ++i)
    ASSERT_EQ(kiv_put(&ix, "k Other x" + std::to_string(i), "v" + std::to_string(i)), i);
  ASSERT_EQ(kiv_update(&ix, 2, "-other"), 0);  // outside the page below
  ASSERT_EQ(kiv_update(&ix, 5, "-OTHER"), 0);
  ASSERT_EQ(kiv_update(&ix, 6, "-x6"), 0);
  ASSERT_EQ(kiv_update(&ix, 6, "x6"), 0);  // attached again: visible
  ASSERT_EQ(kiv_update(&ix, 4, "-k -x4"), 0);
  const std::vector<std::string> want = {"6:k Other x6", "5:k x5", "4:Other"};
  auto whole = [&](kiv_row_cb cb, void* u) { return kiv_timeline(&ix, 0, 3, {}, {}, cb, u); };
  EXPECT_EQ(rows_of(whole), want);
  EXPECT_EQ(rows_of([&](kiv_row_cb cb, void* u) { return kiv_timeline_key(&ix, "x5", 0, 3, {}, {}, cb, u); }),
            std::vector<std::string>{"5:k x5"});
  EXPECT_EQ(rows_of([&](kiv_row_cb cb, void* u) {
              return kiv_timeline_ids(&ix, {6, 4, 2}, cb, u);
            }),
            (std::vector<std::string>{"6:k Other x6", "4:Other", "2:k x2"}));
  fs_remove(dir + "/off");  // the walk path gives the same rows
  EXPECT_EQ(rows_of(whole), want);
  EXPECT_EQ(rows_of([&](kiv_row_cb cb, void* u) { return kiv_timeline(&ix, 3, 5, {}, {}, cb, u); }),
            (std::vector<std::string>{"2:k x2", "1:k Other x1"}));
}

// Counted listings over many keys (counted by several threads at once, in
// batches) give every key its live count, exactly as one reader would.
TEST_F(List, TagsOverManyKeysCountEveryList) {
  ASSERT_EQ(fs_mkdir(dir + "/idx"), 0);
  tags_t want;
  for (int k = 0; k < 700; ++k) {
    std::string key = "k" + std::to_string(k);
    std::string shard = dir + "/idx/" + key.substr(0, 2);
    ASSERT_EQ(fs_mkdir(shard), 0);
    std::string list;
    long live = 0;
    for (int id = 1; id <= k % 37; ++id) {
      list += std::to_string(id * 3) + "\n";
      if ((id * 3) % 9 != 0) ++live;  // ids divisible by 9 are deleted below
    }
    write_file(std::string(shard).append("/").append(key), list);
    if (live > 0) want.emplace_back(key, live);
  }
  std::string tomb;
  for (int id = 9; id <= 200; id += 9)
    tomb += std::to_string(id) + "|2025-01-01T00:00:00Z|0123456789abcdef\n";
  write_file(dir + "/tomb", tomb);
  std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  EXPECT_EQ(tags(), want);
}
