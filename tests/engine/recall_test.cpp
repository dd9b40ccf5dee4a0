// Saving and recall through the engine, with the file discipline checks.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>
#include <sstream>
#include <vector>

#include "engine/edit.h"
#include "engine/key.h"
#include "engine/kiv.h"
#include "engine/post.h"
#include "engine/store.h"
#include "platform/platform.h"
#include "testutil/index_fixture.h"
#include "testutil/testutil.h"

using kivtest::read_file;
using kivtest::temp_dir;
using kivtest::write_file;

namespace {

class Recall : public kivtest::index_test {};

TEST_F(Recall, CaseFoldingAndStoredKeys) {
  ASSERT_EQ(kiv_put(&ix, "Rome", "x"), 1);
  EXPECT_EQ(get({"rome"}, 0), (std::vector<long>{1}));
  EXPECT_EQ(get({"ROME"}, 0), (std::vector<long>{1}));
  EXPECT_NE(read_file(dir + "/store").find("|Rome|x\n"), std::string::npos);
  ASSERT_EQ(kiv_put(&ix, "\xc3\x84rger", "a"), 2);
  EXPECT_TRUE(get({"\xc3\xa4rger"}, 0).empty());  // non-ASCII case is not folded
}

TEST_F(Recall, SameValueGainsKeys) {
  ASSERT_EQ(kiv_put(&ix, "a", "v"), 1);
  EXPECT_EQ(ix.created, 1);
  ASSERT_EQ(kiv_put(&ix, "A b", "v"), 1);
  EXPECT_EQ(ix.created, 0);
  EXPECT_NE(read_file(dir + "/store").find("|a b|v\n"), std::string::npos);
  EXPECT_EQ(get({"b"}, 0), (std::vector<long>{1}));
  EXPECT_EQ(read_file(dir + "/next_id"), "2\n");
}

TEST_F(Recall, AllAndAnyMerge) {
  ASSERT_EQ(kiv_put(&ix, "a", "1"), 1);
  ASSERT_EQ(kiv_put(&ix, "b", "2"), 2);
  ASSERT_EQ(kiv_put(&ix, "a b", "3"), 3);
  ASSERT_EQ(kiv_put(&ix, "b a", "4"), 4);
  ASSERT_EQ(kiv_put(&ix, "a", "2"), 2);  // an older id filed into a's list in order
  EXPECT_EQ(get({"a", "b"}, 0), (std::vector<long>{2, 3, 4}));
  EXPECT_EQ(get({"a", "b"}, 1), (std::vector<long>{1, 2, 3, 4}));
  EXPECT_EQ(get({"a", "nokey"}, 0), (std::vector<long>{}));
  EXPECT_EQ(get({"a", "nokey"}, 1), (std::vector<long>{1, 2, 3, 4}));
  EXPECT_EQ(read_file(dir + "/idx/a/a"), "1\n2\n3\n4\n");
}

TEST_F(Recall, PageAndStop) {
  for (long id : {5L, 11L, 12L, 13L}) {
    kiv_write_lock lk(&ix);
    ASSERT_TRUE(lk.ok());
    ASSERT_EQ(post_insert_locked(&ix, "p", id), 0);
  }
  std::string_view k = "p";
  std::vector<long> out;
  auto cb = [](long id, void* u) {
    static_cast<std::vector<long>*>(u)->push_back(id);
    return 0;
  };
  ASSERT_EQ(kiv_get_page(&ix, &k, 1, 0, 10, 2, cb, &out), 0);
  EXPECT_EQ(out, (std::vector<long>{11, 12}));
  out.clear();
  EXPECT_EQ(kiv_get(
                &ix, &k, 1, 0,
                [](long id, void* u) {
                  static_cast<std::vector<long>*>(u)->push_back(id);
                  return 7;
                },
                &out),
            7);
  EXPECT_EQ(out, (std::vector<long>{5}));
}

TEST_F(Recall, KeyFileNames) {
  ASSERT_EQ(kiv_put(&ix, "a:b .profile a/b a\\b", "v"), 1);
  EXPECT_EQ(read_file(dir + "/idx/a\xEF/a\xEF\x80\xBA"
                            "b"),
            "1\n");
  EXPECT_EQ(read_file(dir + "/idx/_p/_profile"), "1\n");
  EXPECT_EQ(read_file(dir + "/idx/a_/a_b"), "1\n");
}

TEST_F(Recall, KeyLimits) {
  EXPECT_EQ(kiv_put(&ix, std::string(255, 'k'), "ok"), 1);
  EXPECT_EQ(kiv_put(&ix, std::string(256, 'k'), "no"), -1);
  EXPECT_EQ(kiv_put(&ix, std::string(100, ':'), "no"), -1);  // its file name would be 300 bytes
  EXPECT_FALSE(kivtest::file_exists(dir + "/idx/::"));
  EXPECT_EQ(read_file(dir + "/next_id"), "2\n");  // nothing written for the refused saves
}

// Every token of a save is checked before its line is written, detach
// tokens too: a detach token longer than 256 bytes with its '-' used to be
// found only while filing, after the record was stored (-4).
TEST_F(Recall, OverlongDetachTokenRefusedBeforeAnythingIsWritten) {
  EXPECT_EQ(kiv_put(&ix, "a -" + std::string(256, 'k'), "v"), -1);
  EXPECT_FALSE(kivtest::file_exists(dir + "/store"));
  EXPECT_FALSE(kivtest::file_exists(dir + "/next_id"));
  EXPECT_EQ(kiv_put(&ix, "a -" + std::string(255, 'k'), "v"), 1);  // 256 with its '-': a detach
}

// A save that carries a time comes from another device; a received "-x"
// must never act as a detach, so such a save is refused before anything is
// written.
TEST_F(Recall, MergedSaveNeverDetaches) {
  ASSERT_EQ(kiv_put(&ix, "a b", "v"), 1);
  std::string store = read_file(dir + "/store");
  EXPECT_EQ(kiv_put_at(&ix, "a -b", "v", "2030-01-01T00:00:00Z"), -1);
  EXPECT_EQ(kiv_put_at_k(&ix, "-b", "w", nullptr, "2030-01-01T00:00:00Z"), -1);
  EXPECT_EQ(read_file(dir + "/store"), store);
  EXPECT_EQ(get({"b"}, 0), (std::vector<long>{1}));
  EXPECT_FALSE(kivtest::file_exists(dir + "/ktomb"));
  // The key "-" alone is an ordinary key, also in a merged save.
  EXPECT_EQ(kiv_put_at(&ix, "- c", "w", "2030-01-01T00:00:00Z"), 2);
  EXPECT_EQ(get({"-"}, 0), (std::vector<long>{2}));
}

// A save refused for its length must not first forget that the value was
// deleted: the tomb line of a record compaction already removed is what
// keeps another device from bringing the value back.
TEST_F(Recall, RefusedSaveKeepsTheDeletionOfTheValue) {
  std::string tomb = "9|2025-01-01T00:00:00Z|" + content_hash("v") + "\n";
  write_file(dir + "/tomb", tomb);
  std::string keys;
  for (int i = 0; i < 256; ++i) keys += (i ? " " : "") + std::string(255, 'k');
  ASSERT_EQ(keys.size(), KIV_KEYS_TEXT_MAX);  // a keys text the save accepts, a line it cannot store
  EXPECT_EQ(kiv_put(&ix, keys, "v"), -1);
  EXPECT_EQ(read_file(dir + "/tomb"), tomb);
  EXPECT_FALSE(kivtest::file_exists(dir + "/store"));
}

TEST_F(Recall, PostingStagingNeverClobbersAnotherKey) {
  // "foo" and "foo.tmp" are both keys; rewriting foo's list must leave foo.tmp's.
  ASSERT_EQ(kiv_put(&ix, "foo.tmp", "1"), 1);
  ASSERT_EQ(kiv_put(&ix, "foo", "2"), 2);
  ASSERT_EQ(kiv_put(&ix, "foo", "1"), 1);  // insert 1 before 2: a rewrite of foo's list
  EXPECT_EQ(get({"foo"}, 0), (std::vector<long>{1, 2}));
  EXPECT_EQ(get({"foo.tmp"}, 0), (std::vector<long>{1}));
}

TEST_F(Recall, TornPostingTail) {
  ASSERT_EQ(kiv_put(&ix, "k", "a"), 1);
  write_file(dir + "/idx/k/k", "1\n12");  // a torn append of 12
  ASSERT_EQ(kiv_put(&ix, "k", "b"), 2);
  ASSERT_EQ(kiv_put(&ix, "k", "c"), 3);
  EXPECT_EQ(read_file(dir + "/idx/k/k").find("1213"), std::string::npos);
}

TEST_F(Recall, UnreadablePostingFileIsAnError) {
  ASSERT_EQ(kiv_put(&ix, "k", "a"), 1);
  fs_remove(dir + "/idx/k/k");
  ASSERT_EQ(symlink("loop", (dir + "/idx/k/k").c_str()), 0);
  ASSERT_EQ(symlink("k", (dir + "/idx/k/loop").c_str()), 0);
  std::string_view k = "k";
  EXPECT_EQ(kiv_get(
                &ix, &k, 1, 0, [](long, void*) { return 0; }, nullptr),
            -1);
}

TEST_F(Recall, OffAppendFailureStillFilesKeys) {
  ASSERT_EQ(kiv_put(&ix, "k", "a"), 1);
  // Make `off` unwritable as a file (a directory in its place).
  fs_remove(dir + "/off");
  write_file(dir + "/next_id", "2\n");
  ASSERT_EQ(fs_mkdir(dir + "/off"), 0);
  // off is inconsistent now (not a file of the right size): no append tried.
  EXPECT_EQ(kiv_put(&ix, "k", "b"), 2);
  EXPECT_EQ(get({"k"}, 0), (std::vector<long>{1, 2}));
  // A directory where off belongs is refused by readers too; without it
  // they walk the store.
  ASSERT_EQ(fs_rmdir(dir + "/off"), 0);
  EXPECT_EQ(values(2), "b;");
}

TEST_F(Recall, MultiLinkRecordPassesValuesInOrder) {
  ASSERT_EQ(kiv_put(&ix, "k", "first"), 1);
  ASSERT_EQ(kiv_put(&ix, "k", "other"), 2);
  {
    kiv_write_lock lk(&ix);
    ASSERT_TRUE(lk.ok());
    ASSERT_EQ(store_append_locked(&ix, 1, "2025-01-01T00:00:00Z", "k", "second", nullptr), 0);
    ASSERT_EQ(multi_append_locked(&ix, 1), 0);
  }
  EXPECT_EQ(values(1), "first;second;");
  EXPECT_EQ(kiv_record_values(dir.c_str(), 1), 2);
  EXPECT_EQ(kiv_record_values(dir.c_str(), 2), 1);
}

// A batch killed between its store lines and its lists leaves the marker
// `unfiled` naming its first id. Whoever takes the lock next (a fresh
// opening, or a writer on a handle opened before) files every record from
// that id on under each key no key tombstone hides, and removes the
// marker. A marker that is not one id (cut short by a power cut) refiles
// every record.
TEST(UnfiledMarker, TheNextHolderFilesEveryRecordItNames) {
  struct row {
    const char* name;
    const char* marker;
    bool by_writer;  // a writer on a handle already open, else a fresh opening
    bool detach_c;   // record 3's key c removed (a key tombstone) before the crash
  };
  const row rows[] = {
      {"opening", "2\n", false, false},
      {"writer", "2\n", true, false},
      {"torn marker", "", false, false},
      {"not an id", "2x\n", true, false},
      {"removed key stays removed", "2\n", false, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    temp_dir tmp;
    std::string dir = tmp / "ix";
    kiv_index ix{};
    ASSERT_EQ(kiv_open(&ix, dir.c_str()), 0);
    ASSERT_EQ(kiv_put(&ix, "a b", "one"), 1);
    ASSERT_EQ(kiv_put(&ix, "a", "two"), 2);
    ASSERT_EQ(kiv_put(&ix, "b c", "three"), 3);
    if (r.detach_c) {
      ASSERT_EQ(kiv_update(&ix, 3, "-c"), 0);
    }
    // The crash: records 2 and 3 stored, their lists not yet written.
    write_file(dir + "/idx/a/a", "1\n");
    write_file(dir + "/idx/b/b", "1\n");
    (void)fs_remove(dir + "/idx/c/c");
    write_file(dir + "/unfiled", r.marker);
    if (r.by_writer) {
      ASSERT_EQ(kiv_put(&ix, "d", "four"), 4);
    } else {
      kiv_close(&ix);
      ASSERT_EQ(kiv_open(&ix, dir.c_str()), 0);
    }
    EXPECT_EQ(kivtest::recall_ids(&ix, {"a"}), (std::vector<long>{1, 2}));
    EXPECT_EQ(kivtest::recall_ids(&ix, {"b"}), (std::vector<long>{1, 3}));
    EXPECT_EQ(kivtest::recall_ids(&ix, {"c"}), r.detach_c ? std::vector<long>{} : std::vector<long>{3});
    EXPECT_FALSE(kivtest::file_exists(dir + "/unfiled"));
    kiv_close(&ix);
  }
}

// Eight processes save overlapping values at once: each value ends up in one
// record, ids are unique and below next_id, and every key finds its records.
TEST(Concurrency, EightWriters) {
  temp_dir d;
  std::string dir = d / "ix";
  const int procs = 8, per = 40;
  std::vector<pid_t> kids;
  for (int p = 0; p < procs; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      kiv_index ix{};
      if (kiv_open(&ix, dir.c_str()) != 0) _exit(2);
      for (int i = 0; i < per; ++i) {
        std::string v = "value-" + std::to_string((i * 7 + p) % 60);  // overlapping values
        std::string keys = "w" + std::to_string(p) + " shared";
        if (kiv_put(&ix, keys, v) <= 0) _exit(3);
      }
      kiv_close(&ix);
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int st = 0;
    waitpid(k, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  kiv_index ix{};
  ASSERT_EQ(kiv_open(&ix, dir.c_str()), 0);
  std::set<std::string> vals;
  std::set<long> ids;
  int lines = 0;
  ASSERT_EQ(store_each(dir.c_str(),
                       [&](const store_line& l, int64_t) {
                         ++lines;
                         vals.insert(std::string(l.value));
                         ids.insert(l.id);
                         EXPECT_LT(l.id, ix.next_id);
                         return 0;
                       }),
            0);
  EXPECT_EQ(lines, static_cast<int>(vals.size()));  // every value held by exactly one record
  EXPECT_EQ(ids.size(), vals.size());
  std::string_view shared = "shared";
  std::vector<long> got;
  ASSERT_EQ(kiv_get(
                &ix, &shared, 1, 0,
                [](long id, void* u) {
                  static_cast<std::vector<long>*>(u)->push_back(id);
                  return 0;
                },
                &got),
            0);
  EXPECT_EQ(std::set<long>(got.begin(), got.end()), ids);
  for (int p = 0; p < procs; ++p) {
    std::vector<long> mine;
    std::string k = "w" + std::to_string(p);
    ASSERT_EQ(post_read_all(dir.c_str(), k, mine), 0);
    EXPECT_EQ(static_cast<int>(mine.size()) > 0, true);
    for (size_t i = 1; i < mine.size(); ++i) EXPECT_LT(mine[i - 1], mine[i]);
  }
  kiv_close(&ix);
}

}  // namespace

namespace {

class PostMany : public kivtest::index_test {};

TEST_F(PostMany, InsertManyAppendsOrMergesOnce) {
  kiv_write_lock lk(&ix);
  ASSERT_TRUE(lk.ok());
  ASSERT_EQ(post_insert_many_locked(&ix, "k", {5, 3, 3, 9}), 0);  // a new list, sorted, once each
  EXPECT_EQ(read_file(dir + "/idx/k/k"), "3\n5\n9\n");
  ASSERT_EQ(post_insert_many_locked(&ix, "k", {12, 10}), 0);  // all after the last: appended
  EXPECT_EQ(read_file(dir + "/idx/k/k"), "3\n5\n9\n10\n12\n");
  ASSERT_EQ(post_insert_many_locked(&ix, "k", {1, 5, 11}), 0);  // merged in one rewrite
  EXPECT_EQ(read_file(dir + "/idx/k/k"), "1\n3\n5\n9\n10\n11\n12\n");
  EXPECT_FALSE(kivtest::file_exists(dir + "/idx/k/.post.tmp"));
  ASSERT_EQ(post_remove_many_locked(&ix, "k", {1, 12, 99}), 0);
  EXPECT_EQ(read_file(dir + "/idx/k/k"), "3\n5\n9\n10\n11\n");
}

// Inserting one id searches the sorted list instead of reading it whole:
// every id of a long list is found where it stands (nothing written), an id
// between two is merged in, one after the last is appended, and a list the
// search cannot trust (torn tail, a line that is no id, out of order) is
// read whole and comes out sorted.
TEST_F(PostMany, OneIdIsSearchedNotRead) {
  kiv_write_lock lk(&ix);
  ASSERT_TRUE(lk.ok());
  std::string list;
  std::vector<long> ids;
  for (long v = 3; v < 30000; v += 7 + v % 5) {
    ids.push_back(v);
    list += std::to_string(v) + "\n";
  }
  ASSERT_EQ(post_insert_many_locked(&ix, "k", {ids[0]}), 0);
  write_file(dir + "/idx/k/k", list);
  for (long v : ids) {
    ASSERT_EQ(post_insert_locked(&ix, "k", v), 0) << v;
    ASSERT_EQ(read_file(dir + "/idx/k/k").size(), list.size()) << v;
  }
  EXPECT_EQ(read_file(dir + "/idx/k/k"), list);
  ASSERT_EQ(post_insert_locked(&ix, "k", ids[100] + 1), 0);
  std::vector<long> got;
  ASSERT_EQ(post_read_all(dir.c_str(), "k", got), 0);
  std::vector<long> want = ids;
  want.insert(want.begin() + 101, ids[100] + 1);
  EXPECT_EQ(got, want);
  ASSERT_EQ(post_insert_locked(&ix, "k", 40000), 0);
  EXPECT_EQ(read_file(dir + "/idx/k/k").substr(read_file(dir + "/idx/k/k").size() - 6), "40000\n");

  struct damaged {
    const char* list;
    long id;
    const char* after;
  };
  const damaged cases[] = {
      {"1\n5\n9\n12", 7, "1\n5\n7\n9\n12\n"},    // torn tail
      {"1\n5\nx\n9\n", 7, "1\n5\n7\n9\n"},       // a line that is no id
      {"1\n9\n5\n12\n", 7, "1\n5\n7\n9\n12\n"},  // out of order
      {"1\n5\n9\n", 5, "1\n5\n9\n"},             // present: untouched
      {"5\n", 5, "5\n"},
      {"5\n", 2, "2\n5\n"},
  };
  for (const damaged& c : cases) {
    write_file(dir + "/idx/k/k", c.list);
    ASSERT_EQ(post_insert_locked(&ix, "k", c.id), 0) << c.list;
    EXPECT_EQ(read_file(dir + "/idx/k/k"), c.after) << c.list;
  }
}

}  // namespace

namespace {

// The ids a posting file yields when read line by line: the leading digits
// of each line of at most 63 bytes, lines without an id skipped.
std::set<long> list_ids(const std::string& text) {
  std::set<long> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    if (line.size() >= 64) continue;
    long v = 0;
    for (char ch : line) {
      if (ch < '0' || ch > '9') break;
      v = v * 10 + (ch - '0');
    }
    if (v > 0) out.insert(v);
  }
  return out;
}

}  // namespace

// An all-keys recall reads the smallest list and looks its ids up in the
// others; whatever the sizes and whatever odd lines a list holds, it finds
// exactly the ids every list has, in order, once each.
TEST_F(Recall, AllKeysOverListsOfEverySize) {
  std::mt19937 rng(7);
  auto list = [&](int n, int every) {
    std::string s;
    long id = 0;
    for (int i = 0; i < n; ++i) {
      id += 1 + static_cast<long>(rng() % static_cast<unsigned>(every));
      s += std::to_string(id) + "\n";
    }
    return s;
  };
  std::string big = list(40000, 3), mid = list(3000, 40), rare = list(25, 4000);
  // Lines a damaged or hand-edited list may hold: no id, text after the
  // id, a line too long to be an id line, a last line without its line feed.
  std::string odd;
  {
    std::istringstream in(big);
    std::string line;
    for (int i = 0; std::getline(in, line); ++i) {
      if (i == 6000) odd += "junk\n";
      if (i == 7000) odd += std::string(5000, '7') + "\n";
      odd += line + (i == 5000 ? " tail\n" : "\n");
    }
    odd.pop_back();
  }
  for (const char* d : {"/idx", "/idx/bi", "/idx/mi", "/idx/ra", "/idx/od", "/idx/su"})
    ASSERT_EQ(fs_mkdir(dir + d), 0);
  write_file(dir + "/idx/bi/big", big);
  write_file(dir + "/idx/mi/mid", mid);
  write_file(dir + "/idx/ra/rare", rare);
  write_file(dir + "/idx/od/odd", odd);
  // A rare list whose ids all lie in the big one, and one with the last id.
  std::string sub;
  std::set<long> b = list_ids(big);
  for (auto it = b.begin(); it != b.end(); std::advance(it, std::min<long>(997, std::distance(it, b.end()))))
    sub += std::to_string(*it) + "\n";
  sub += std::to_string(*b.rbegin()) + "\n";
  write_file(dir + "/idx/su/sub", sub);
  std::map<std::string, std::set<long>> ids = {{"big", b},
                                               {"mid", list_ids(mid)},
                                               {"rare", list_ids(rare)},
                                               {"odd", list_ids(odd)},
                                               {"sub", list_ids(sub)},
                                               {"none", {}}};
  const std::vector<std::vector<std::string>> cases = {
      {"big", "rare"}, {"rare", "big"}, {"big", "mid"}, {"mid", "big", "rare"}, {"odd", "sub"},
      {"sub", "big"},  {"big", "odd"},  {"big", "big"}, {"big", "none"},        {"sub", "odd", "big"},
  };
  for (const auto& keys : cases) {
    std::vector<long> want;
    for (long id : ids[keys[0]]) {
      bool all = true;
      for (const auto& k : keys) all = all && ids[k].count(id);
      if (all) want.push_back(id);
    }
    EXPECT_EQ(get(keys, 0), want) << keys[0] << " " << keys[1];
  }
  // The page form over the probing merge: ids after a position, a limit.
  std::vector<long> all = get({"big", "sub"}, 0);
  ASSERT_GE(all.size(), 10u);
  std::vector<std::string_view> k = {"big", "sub"};
  std::vector<long> out;
  ASSERT_EQ(kiv_get_page(
                &ix, k.data(), 2, 0, all[3], 4,
                [](long id, void* u) {
                  static_cast<std::vector<long>*>(u)->push_back(id);
                  return 0;
                },
                &out),
            0);
  EXPECT_EQ(out, std::vector<long>(all.begin() + 4, all.begin() + 8));
}
