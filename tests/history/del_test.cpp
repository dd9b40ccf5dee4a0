// Deleting and untagging, locally and as received: the tie rule, documents
// handed over only after the tombstone, unreadable files, and crashes at
// every write point.
#include "history/del.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/kiv.h"
#include "engine/post.h"
#include "engine/store.h"
#include "history/history.h"
#include "testutil/index_fixture.h"
#include "testutil/testutil.h"

using kivtest::file_exists;
using kivtest::read_file;
using kivtest::temp_dir;
using kivtest::write_file;

namespace {

constexpr const char* T0 = "2025-01-01T00:00:00Z";
constexpr const char* T = "2025-03-01T10:00:00Z";
constexpr const char* EARLIER = "2025-03-01T09:59:59Z";
constexpr const char* LATER = "2025-03-01T10:00:01Z";

struct discarded {
  std::vector<std::string> values;
  bool all_after_tomb = true;
  kiv_index* index = nullptr;
};

struct DelTest : ::testing::Test {
  temp_dir tmp;
  kiv_index index{};
  discarded seen;
  void SetUp() override {
    ASSERT_EQ(kiv_open(&index, tmp.path().c_str()), 0);
    watch_discards();
  }
  void watch_discards() {
    seen = discarded{};
    seen.index = &index;
    kiv_on_discard(
        &index,
        [](const char* v, void* u) {
          auto* s = static_cast<discarded*>(u);
          s->values.emplace_back(v);
          // The record handing over its documents must already be deleted.
          long id = 0;
          if (store_find_value(s->index, v, &id) != 1 || tomb_contains(s->index->dir, id) != 1)
            s->all_after_tomb = false;
        },
        &seen);
  }
  void TearDown() override { kiv_close(&index); }
  const char* dir() const { return index.dir; }
  // The index lock, held to the end of the full expression that calls this,
  // for a history writer the test calls itself: tomb_append(locked().token(), ...).
  kiv_write_lock locked() { return kiv_write_lock(&index); }
  long put(const std::string& keys, const std::string& value, const char* time = nullptr) {
    long id = time ? kiv_put_at(&index, keys, value, time) : kiv_put(&index, keys, value);
    EXPECT_GT(id, 0) << value;
    return id;
  }
  std::vector<long> under(const std::string& key) {
    std::vector<long> ids;
    std::string_view k = key;
    int r = kiv_get(
        &index, &k, 1, 0,
        [](long id, void* u) {
          static_cast<std::vector<long>*>(u)->push_back(id);
          return 0;
        },
        &ids);
    EXPECT_EQ(r, 0);
    return ids;
  }
  int lines(const char* name) {
    std::string s = file_exists(tmp / name) ? read_file(tmp / name) : "";
    return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
  }
};

// ---------------------------------------------------------------- deleting

TEST_F(DelTest, OneRecordTwiceAndNone) {
  long a = put("k", "alpha");
  long b = put("k", "beta");
  ASSERT_EQ(kiv_del(&index, a), 0);
  EXPECT_EQ(tomb_contains(dir(), a), 1);
  EXPECT_EQ(under("k"), (std::vector<long>{b}));
  std::string t;
  long id = 0;
  EXPECT_EQ(tomb_lookup_hash(dir(), content_hash("alpha"), &t, &id), 1);
  EXPECT_EQ(id, a);
  EXPECT_EQ(kiv_del(&index, a), 0);    // already deleted: nothing more written
  EXPECT_EQ(kiv_del(&index, 999), 0);  // no such record: nothing written
  EXPECT_EQ(lines("tomb"), 1);
  EXPECT_EQ(seen.values, (std::vector<std::string>{"alpha"}));
}

// Saving a deleted value again brings the record back with only the keys
// of this save; a save that cannot be finished (its line would grow too
// long) leaves the record deleted instead of live with its old keys.
TEST_F(DelTest, SavedAgainComesBackWithOnlyItsKeysOrStaysDeleted) {
  long a = put("a b", "v");
  ASSERT_EQ(kiv_del(&index, a), 0);
  EXPECT_EQ(put("c", "v"), a);
  EXPECT_EQ(tomb_contains(dir(), a), 0);
  EXPECT_TRUE(under("a").empty());
  EXPECT_EQ(under("c"), (std::vector<long>{a}));

  ASSERT_EQ(kiv_del(&index, a), 0);
  std::string store = read_file(tmp / "store"), tomb = read_file(tmp / "tomb");
  std::string keys;
  for (int i = 0; i < 256; ++i) keys += (i ? " " : "") + std::string(255, 'k');
  EXPECT_EQ(kiv_put(&index, keys, "v"), -1);
  EXPECT_EQ(tomb_contains(dir(), a), 1);
  EXPECT_EQ(read_file(tmp / "tomb"), tomb);
  EXPECT_EQ(read_file(tmp / "store"), store);
}

TEST_F(DelTest, ClearsSlotsAndAttachments) {
  long a = put("k", "alpha");
  ASSERT_GT(kiv_put(&index, "extra", "alpha"), 0);  // a local attach writes katt and mts
  ASSERT_EQ(sts_set(locked().token(), a, T), 0);
  std::string t;
  ASSERT_EQ(katt_lookup(dir(), a, "extra", &t), 1);
  ASSERT_EQ(kiv_del(&index, a), 0);
  EXPECT_EQ(katt_lookup(dir(), a, "extra", &t), 0);
  EXPECT_EQ(mts_get(dir(), a, &t), 0);
  EXPECT_EQ(sts_get(dir(), a, &t), 0);
}

TEST_F(DelTest, MultiLinkRecordHandsOverEveryValueAfterItsTombstone) {
  long a = put("k", "blobs/one.txt");
  // A second link of the same record: one more store line and the multi list.
  std::string line = store_format(a, T, "k", "blobs/two.txt");
  write_file(tmp / "store", read_file(tmp / "store") + line);
  write_file(tmp / "multi", std::to_string(a) + "\n");
  ASSERT_EQ(kiv_del(&index, a), 0);
  EXPECT_EQ(seen.values, (std::vector<std::string>{"blobs/one.txt", "blobs/two.txt"}));
  EXPECT_TRUE(seen.all_after_tomb);
}

TEST_F(DelTest, UnderAKeyCountsNewDeletionsAndRestampsOld) {
  long a = put("k", "a");
  long b = put("k", "b");
  long c = put("k other", "c");
  ASSERT_EQ(tomb_append(locked().token(), b, T0, content_hash("b")), 0);  // deleted long ago
  ASSERT_EQ(kiv_del_key(&index, "K"), 2);
  for (long id : {a, b, c}) EXPECT_EQ(tomb_contains(dir(), id), 1) << id;
  std::string t;
  ASSERT_EQ(tomb_lookup(dir(), b, &t), 1);
  EXPECT_GT(t, T0);                                              // stamped anew
  EXPECT_EQ(lines("tomb"), 3);                                   // b's old line was replaced, not doubled
  EXPECT_EQ(seen.values, (std::vector<std::string>{"a", "c"}));  // only the newly deleted
  EXPECT_TRUE(seen.all_after_tomb);
  EXPECT_TRUE(under("other").empty());
  EXPECT_EQ(kiv_del_key(&index, "nothing-here"), 0);
}

struct temp_dirs_holder {
  std::vector<std::unique_ptr<temp_dir>> dirs;
  std::string next() {
    dirs.push_back(std::make_unique<temp_dir>());
    return dirs.back()->path();
  }
};

// A group that mixes every kind of record: live ones, already deleted ones
// (one with two old lines), a multi-link record with documents, a stale
// posting entry, slots and attachments. Once with a small store (read in one
// walk) and once with a store large enough that the records are read one by
// one through `off`.
TEST_F(DelTest, UnderAKeyMixedGroupInOnePass) {
  temp_dirs_holder fresh;  // outlives the index, which TearDown closes
  for (bool padded : {false, true}) {
    SCOPED_TRACE(padded ? "records read one by one" : "one store walk");
    kiv_close(&index);
    ASSERT_EQ(kiv_open(&index, fresh.next().c_str()), 0);
    watch_discards();
    if (padded)
      for (int i = 0; i < 8; ++i) put("pad", std::string(60000, static_cast<char>('a' + i)));
    long a = put("g", "live-a");
    long b = put("g", "dead-b");
    long c = put("g other", "dead-c");
    long d = put("g", "blobs/d1.txt");
    long e = put("g other", "live-e");
    long keep = put("other", "kept");
    std::string dir_s = index.dir;
    write_file(dir_s + "/store", read_file(dir_s + "/store") + store_format(d, T, "g", "blobs/d2.txt"));
    write_file(dir_s + "/multi", std::to_string(d) + "\n");
    ASSERT_EQ(tomb_append(locked().token(), b, T0, content_hash("dead-b")), 0);
    ASSERT_EQ(tomb_append(locked().token(), b, EARLIER, content_hash("dead-b")), 0);
    ASSERT_EQ(tomb_append(locked().token(), c, T0, content_hash("dead-c")), 0);
    ASSERT_EQ(tomb_append(locked().token(), keep + 50, T0, ""), 0);  // someone else's tombstone
    {
      kiv_write_lock lock(&index);
      ASSERT_TRUE(lock.ok());
      ASSERT_EQ(post_append_locked(&index, "g", keep + 100), 0);  // stale: no record
      for (long id : {a, e, keep}) {
        ASSERT_EQ(mts_set(lock.token(), id, T), 0);
        ASSERT_EQ(sts_set(lock.token(), id, T), 0);
        ASSERT_EQ(katt_add(lock.token(), id, T, "", "g"), 0);
      }
    }
    ASSERT_EQ(kiv_del_key(&index, "g"), 3);  // a, d, e
    for (long id : {a, b, c, d, e}) EXPECT_EQ(tomb_contains(dir(), id), 1) << id;
    EXPECT_EQ(tomb_contains(dir(), keep), 0);
    EXPECT_EQ(tomb_contains(dir(), keep + 100), 0);  // no line, no tombstone
    std::string tomb = read_file(dir_s + "/tomb");
    EXPECT_EQ(std::count(tomb.begin(), tomb.end(), '\n'), 6);  // a b c d e, and keep+50
    for (long id : {b, c}) {
      std::string t;
      ASSERT_EQ(tomb_lookup(dir(), id, &t), 1);
      EXPECT_GT(t, EARLIER) << id;  // stamped anew, the old lines gone
    }
    std::string t;
    ASSERT_EQ(tomb_lookup(dir(), keep + 50, &t), 1);
    EXPECT_EQ(t, T0);
    std::vector<std::string> got = seen.values;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"blobs/d1.txt", "blobs/d2.txt", "live-a", "live-e"}));
    EXPECT_TRUE(seen.all_after_tomb);
    for (long id : {a, e}) {
      EXPECT_EQ(mts_get(dir(), id, &t), 0) << id;
      EXPECT_EQ(sts_get(dir(), id, &t), 0) << id;
      EXPECT_EQ(katt_lookup(dir(), id, "g", &t), 0) << id;
    }
    EXPECT_EQ(mts_get(dir(), keep, &t), 1);
    EXPECT_EQ(sts_get(dir(), keep, &t), 1);
    EXPECT_EQ(katt_lookup(dir(), keep, "g", &t), 1);
    EXPECT_EQ(under("other"), (std::vector<long>{keep}));
    // Again: nothing new to delete, every tombstone once.
    seen.values.clear();
    ASSERT_EQ(kiv_del_key(&index, "g"), 0);
    tomb = read_file(dir_s + "/tomb");
    EXPECT_EQ(std::count(tomb.begin(), tomb.end(), '\n'), 6);
    EXPECT_TRUE(seen.values.empty());
  }
}

// ---------------------------------------------------------------- untag and rename

TEST_F(DelTest, UntagHidesTheKeyOnceAndRerunsCleanly) {
  long a = put("k x", "a");
  long b = put("k", "b");
  long c = put("k", "c");
  ASSERT_GT(kiv_put(&index, "late", "a"), 0);
  ASSERT_EQ(kiv_del(&index, c), 0);
  ASSERT_GT(kiv_put(&index, "k", "a"), 0);   // k on a again: no katt line for it is needed
  ASSERT_EQ(kiv_untag_key(&index, "K"), 2);  // the live ones
  EXPECT_TRUE(under("k").empty());
  EXPECT_EQ(under("x"), (std::vector<long>{a}));
  for (long id : {a, b, c}) EXPECT_EQ(ktomb_contains(dir(), id, "k"), 1) << id;
  int before = lines("ktomb");
  EXPECT_EQ(before, 3);
  EXPECT_EQ(kiv_untag_key(&index, "k"), 0);  // nothing left under k
  EXPECT_EQ(lines("ktomb"), before);
  EXPECT_EQ(kiv_untag_key(&index, ""), -1);
  EXPECT_EQ(kiv_untag_key(&index, std::string(600, 'k')), -1);  // no canonical form
}

TEST_F(DelTest, UntagManyRecordsAndTheirAttachments) {
  for (int i = 0; i < 150; ++i) {
    std::string v = "bulk " + std::to_string(i);
    put("base", v);
    ASSERT_GT(kiv_put(&index, "bulk", v), 0);  // attached later: a katt line each
  }
  ASSERT_EQ(lines("katt"), 150);
  ASSERT_EQ(kiv_untag_key(&index, "bulk"), 150);
  EXPECT_TRUE(under("bulk").empty());
  EXPECT_EQ(under("base").size(), 150u);
  EXPECT_EQ(lines("ktomb"), 150);
  EXPECT_FALSE(file_exists(tmp / "katt"));  // every attachment of the key forgotten
}

TEST_F(DelTest, RenameMovesLiveRecordsOnly) {
  long a = put("old", "a");
  long b = put("old other", "b");
  long c = put("old", "c");
  ASSERT_EQ(kiv_del(&index, c), 0);
  ASSERT_EQ(kiv_rename_key(&index, "OLD", "New"), 2);
  EXPECT_EQ(under("new"), (std::vector<long>{a, b}));
  EXPECT_TRUE(under("old").empty());
  EXPECT_EQ(under("other"), (std::vector<long>{b}));
  // The stored keys carry the new key in its encoded form (the key update a
  // rename makes is built from encoded keys); the deleted record was not
  // attached.
  std::set<long> with_new;
  ASSERT_EQ(store_each(dir(),
                       [&](const store_line& l, int64_t) {
                         EXPECT_EQ(std::string(l.keys).find("New"), std::string::npos);
                         if (std::string(l.keys).find("new") != std::string::npos) with_new.insert(l.id);
                         return 0;
                       }),
            0);
  EXPECT_EQ(with_new, (std::set<long>{a, b}));
  std::string t;
  EXPECT_EQ(katt_lookup(dir(), a, "new", &t), 1);
  EXPECT_EQ(katt_lookup(dir(), c, "new", &t), 0);
  EXPECT_EQ(ktomb_contains(dir(), c, "old"), 1);
}

TEST_F(DelTest, RenameRefusals) {
  put("old", "a");
  const std::pair<std::string, std::string> refused[] = {
      {"", "new"},
      {"old", ""},
      {"old", "-new"},
      {"old", std::string(256, 'n')},
      {"old", "a b"},
      {"old", "a\tb"},
      {"old", "a,b"},
      {"old", "a|b"},
      {"old", "a\nb"},
      {"old", "OLD"},
      {"Old", "old"},
      {"old", std::string(100, ':')},  // its posting-file name would need 300 bytes
      {std::string(600, 'o'), "new"},  // no canonical form: matches no key
  };
  std::string store = read_file(tmp / "store");
  for (const auto& [o, n] : refused) EXPECT_EQ(kiv_rename_key(&index, o, n), -1) << o << " -> " << n;
  EXPECT_EQ(read_file(tmp / "store"), store);
  EXPECT_FALSE(file_exists(tmp / "ktomb"));
  EXPECT_EQ(kiv_rename_key(&index, "old", std::string(255, 'n')), 1);
}

// ---------------------------------------------------------------- the tie rule

struct tie_row {
  const char* what;
  const char* incoming;  // the received time
  bool survives;         // the addition stands (record live / key on record)
};

TEST_F(DelTest, TieRuleReceivedDeletionAgainstTheRecord) {
  const tie_row rows[] = {
      {"deletion earlier than the record", EARLIER, true},
      {"deletion at the record's time", T, false},
      {"deletion later than the record", LATER, false},
  };
  int n = 0;
  for (const auto& r : rows) {
    std::string value = "record " + std::to_string(n++);
    long id = put("k", value, T);
    ASSERT_EQ(kiv_merge_del(&index, content_hash(value), r.incoming), 0) << r.what;
    EXPECT_EQ(tomb_contains(dir(), id), r.survives ? 0 : 1) << r.what;
  }
  EXPECT_EQ(index.survived, 0);  // the record's own time already beat the early one
}

TEST_F(DelTest, TieRuleReceivedRecordAgainstALocalDeletion) {
  const tie_row rows[] = {
      {"record earlier than the deletion", EARLIER, false},
      {"record at the deletion's time", T, false},
      {"record later than the deletion", LATER, true},
  };
  int n = 0;
  for (const auto& r : rows) {
    std::string value = "value " + std::to_string(n++);
    long id = put("k", value, T0);
    ASSERT_EQ(tomb_append(locked().token(), id, T, content_hash(value)), 0);
    EXPECT_EQ(kiv_put_at(&index, "k", value, r.incoming), id) << r.what;
    EXPECT_EQ(tomb_contains(dir(), id), r.survives ? 0 : 1) << r.what;
  }
}

TEST_F(DelTest, TieRuleReceivedKeyRemovalAgainstTheKeyAndItsAttachment) {
  // The key came with the record at T (no attachment line) ...
  const tie_row key_rows[] = {
      {"removal earlier than the record", EARLIER, true},
      {"removal at the record's time", T, false},
      {"removal later than the record", LATER, false},
  };
  int n = 0;
  for (const auto& r : key_rows) {
    std::string value = "keyed " + std::to_string(n++);
    long id = put("k tag", value, T);
    ASSERT_EQ(kiv_merge_detach(&index, content_hash(value), "tag", r.incoming), 0) << r.what;
    std::vector<long> ids = under("tag");
    EXPECT_EQ(std::count(ids.begin(), ids.end(), id), r.survives ? 1 : 0) << r.what;
    EXPECT_EQ(ktomb_contains(dir(), id, "tag"), r.survives ? 0 : 1) << r.what;
  }
  // ... or was attached later, at T, to a record from T0.
  const tie_row att_rows[] = {
      {"removal earlier than the attachment", EARLIER, true},
      {"removal at the attachment's time", T, false},
      {"removal later than the attachment", LATER, false},
  };
  for (const auto& r : att_rows) {
    std::string value = "attached " + std::to_string(n++);
    long id = put("k tag", value, T0);
    ASSERT_EQ(katt_add(locked().token(), id, T, content_hash(value), "tag"), 0);
    ASSERT_EQ(kiv_merge_detach(&index, content_hash(value), "tag", r.incoming), 0) << r.what;
    std::string t;
    EXPECT_EQ(ktomb_contains(dir(), id, "tag"), r.survives ? 0 : 1) << r.what;
    EXPECT_EQ(katt_lookup(dir(), id, "tag", &t), r.survives ? 1 : 0) << r.what;
  }
}

TEST_F(DelTest, TieRuleReceivedAttachmentAgainstALocalKeyRemoval) {
  const tie_row rows[] = {
      {"attachment earlier than the removal", EARLIER, false},
      {"attachment at the removal's time", T, false},
      {"attachment later than the removal", LATER, true},
  };
  int n = 0;
  for (const auto& r : rows) {
    std::string value = "removed " + std::to_string(n++);
    long id = put("k tag", value, T0);
    ASSERT_EQ(kiv_merge_detach(&index, content_hash(value), "tag", T), 0);
    ASSERT_EQ(kiv_put_at_k(&index, "tag", value, T0, r.incoming), id) << r.what;
    std::vector<long> ids = under("tag");
    EXPECT_EQ(std::count(ids.begin(), ids.end(), id), r.survives ? 1 : 0) << r.what;
  }
}

TEST_F(DelTest, ReceivedDeletionOfARecordChangedLaterSurvives) {
  long a = put("k", "edited", "2025-03-01T09:00:00Z");
  ASSERT_EQ(mts_set(locked().token(), a, "2025-03-01T11:00:00Z"), 0);
  ASSERT_EQ(kiv_merge_del(&index, content_hash("edited"), "2025-03-01T10:00:00Z"), 0);
  EXPECT_EQ(tomb_contains(dir(), a), 0);
  std::string t;
  ASSERT_EQ(sts_get(dir(), a, &t), 1);
  EXPECT_EQ(t, "2025-03-01T10:00:01Z");
  EXPECT_EQ(index.survived, 1);
  // Once more: the survival is already recorded, nothing new.
  ASSERT_EQ(kiv_merge_del(&index, content_hash("edited"), "2025-03-01T10:00:00Z"), 0);
  EXPECT_EQ(index.survived, 1);

  long b = put("k", "newer", "2025-03-01T12:00:00Z");
  ASSERT_EQ(kiv_merge_del(&index, content_hash("newer"), "2025-03-01T10:00:00Z"), 0);
  EXPECT_EQ(tomb_contains(dir(), b), 0);
  EXPECT_EQ(sts_get(dir(), b, &t), 0);
  EXPECT_EQ(index.survived, 1);
}

TEST_F(DelTest, ReceivedDeletionsAreCheckedAndBatched) {
  long a = put("k", "a", T0);
  std::vector<kiv_del_entry> e(257);
  EXPECT_EQ(kiv_merge_del_many(&index, e.data(), 257), -1);
  EXPECT_EQ(kiv_merge_del_many(&index, e.data(), 0), 0);
  const std::pair<std::string, std::string> bad[] = {
      {content_hash("a"), "2025-03-01T10:00:00Z|9"},
      {content_hash("a"), "2025-03-01T10:00:00Z\n"},
      {content_hash("a"), "not a time"},
      {content_hash("a"), ""},
      {"ABCDEF0123456789", T},
      {"abc", T},
  };
  std::vector<kiv_del_entry> entries;
  for (const auto& [h, t] : bad) {
    kiv_del_entry x{};
    h.copy(x.hash, 16);
    t.copy(x.time, 23);
    entries.push_back(x);
  }
  int skipped = 0;
  EXPECT_EQ(kiv_merge_del_many(&index, entries.data(), static_cast<int>(entries.size()), &skipped), 0);
  EXPECT_EQ(skipped, static_cast<int>(entries.size()));
  EXPECT_FALSE(file_exists(tmp / "tomb"));
  EXPECT_EQ(kiv_merge_del(&index, content_hash("a"), "bad|time"), -2);
  EXPECT_EQ(kiv_merge_del(&index, content_hash("a"), T), 0);
  EXPECT_EQ(tomb_contains(dir(), a), 1);
}

TEST_F(DelTest, ReceivedKeyRemovalsAreCheckedAndKeepTheLaterTime) {
  long a = put("k tag x", "a", T0);
  std::string h = content_hash("a");
  EXPECT_EQ(kiv_merge_detach(&index, h, "-tag", T), -2);  // never a detach of its own
  EXPECT_EQ(kiv_merge_detach(&index, h, "tag", "2025-03-01T10:00:00Z|x"), -2);
  EXPECT_EQ(kiv_merge_detach(&index, "nothex", "tag", T), -2);
  EXPECT_EQ(kiv_merge_detach(&index, h, "", T), -1);
  EXPECT_FALSE(file_exists(tmp / "ktomb"));
  ASSERT_EQ(kiv_merge_detach(&index, h, "TAG", EARLIER), 0);
  std::string t;
  ASSERT_EQ(ktomb_lookup(dir(), a, "tag", &t), 1);
  EXPECT_EQ(t, EARLIER);
  ASSERT_EQ(kiv_merge_detach(&index, h, "tag", LATER), 0);  // later: kept
  ASSERT_EQ(ktomb_lookup(dir(), a, "tag", &t), 1);
  EXPECT_EQ(t, LATER);
  ASSERT_EQ(kiv_merge_detach(&index, h, "tag", T), 0);  // earlier again: ignored
  ASSERT_EQ(ktomb_lookup(dir(), a, "tag", &t), 1);
  EXPECT_EQ(t, LATER);
  EXPECT_EQ(lines("ktomb"), 1);
  ASSERT_EQ(kiv_merge_detach(&index, content_hash("unknown"), "tag", T), 0);  // no record here
  EXPECT_EQ(under("x"), (std::vector<long>{a}));
}

// ---------------------------------------------------------------- files that cannot be opened

TEST_F(DelTest, UnreadableFilesFailInsteadOfDoingNothing) {
  put("k", "a");
  // The posting list of k exists but is a directory.
  std::string list = tmp / "idx/k/k";
  ASSERT_TRUE(file_exists(list));
  ASSERT_EQ(::unlink(list.c_str()), 0);
  ASSERT_EQ(::mkdir(list.c_str(), 0700), 0);
  EXPECT_EQ(kiv_del_key(&index, "k"), -1);
  EXPECT_EQ(kiv_untag_key(&index, "k"), -1);
  EXPECT_EQ(kiv_rename_key(&index, "k", "n"), -1);
  EXPECT_FALSE(file_exists(tmp / "tomb"));
  EXPECT_FALSE(file_exists(tmp / "ktomb"));

  long b = put("j", "b");
  ASSERT_EQ(::mkdir((tmp / "tomb").c_str(), 0700), 0);
  EXPECT_EQ(kiv_del(&index, b), -1);
  EXPECT_EQ(kiv_del_key(&index, "j"), -1);
  EXPECT_EQ(kiv_merge_del(&index, content_hash("b"), T), -1);
  ASSERT_EQ(::rmdir((tmp / "tomb").c_str()), 0);
  ASSERT_EQ(::mkdir((tmp / "ktomb").c_str(), 0700), 0);
  EXPECT_EQ(kiv_untag_key(&index, "j"), -1);
  EXPECT_EQ(kiv_merge_detach(&index, content_hash("b"), "j", "2099-01-01T00:00:00Z"), -1);
  ASSERT_EQ(::rmdir((tmp / "ktomb").c_str()), 0);
  ASSERT_EQ(::mkdir((tmp / "mts").c_str(), 0700), 0);
  EXPECT_EQ(kiv_merge_del(&index, content_hash("b"), T), -1);  // its latest change is unknown
  EXPECT_EQ(tomb_contains(dir(), b), 0);
}

// ---------------------------------------------------------------- crashes at every write point

struct crash_run {
  int status;
  std::string out;
};

crash_run run_helper(const std::string& dir, const std::vector<std::string>& args, int fault_at) {
  kivtest::run_opts o;
  o.binary = KIV_FAULT_HELPER;
  o.stdin_null = true;
  if (fault_at > 0) o.env["KIV_FAULT_AT"] = std::to_string(fault_at);
  std::vector<std::string> a{dir};
  a.insert(a.end(), args.begin(), args.end());
  kivtest::run_result r = kivtest::run_kiv(a, o);
  return {r.status, r.out};
}

// Runs the operation on a fresh copy of the fixture once per write point,
// crashing there, and checks the invariant after each crash; then once to
// the end. Returns the final output.
template <class Check>
std::string crash_everywhere(const std::string& fixture, const std::vector<std::string>& args, Check check) {
  for (int n = 1; n < 1000; ++n) {
    temp_dir run;
    std::string d = run / "ix";
    std::filesystem::copy(fixture, d, std::filesystem::copy_options::recursive);
    crash_run r = run_helper(d, args, n);
    if (r.status != 99) {
      EXPECT_EQ(r.status, 0) << "point " << n;
      EXPECT_GT(n, 2) << "the operation passed too few write points to test anything";
      check(d, n, true);
      return r.out;
    }
    check(d, n, false);
    if (::testing::Test::HasFailure()) return {};
  }
  ADD_FAILURE() << "never finished";
  return {};
}

TEST(DelCrash, DeletingUnderAKeyNeverLosesADocumentOrATombstone) {
  temp_dir fx;
  std::string d = fx / "ix";
  std::vector<long> ids;
  {
    kiv_index ix{};
    ASSERT_EQ(kiv_open(&ix, d.c_str()), 0);
    ASSERT_EQ(::mkdir((d + "/blobs").c_str(), 0700), 0);
    for (int i = 1; i <= 3; ++i) {
      std::string v = "blobs/doc" + std::to_string(i);
      ids.push_back(kiv_put(&ix, "k", v));
      ASSERT_GT(ids.back(), 0);
      if (i != 2) write_file(std::string(d).append("/").append(v), "document");
    }
    // Record 2 was deleted long ago (its document went then).
    ASSERT_EQ(tomb_append(kiv_write_lock(&ix).token(), ids[1], T0, content_hash("blobs/doc2")), 0);
    kiv_close(&ix);
  }
  std::string out = crash_everywhere(d, {"del-key", "k"}, [&](const std::string& run, int n, bool done) {
    for (int i = 0; i < 3; ++i) {
      bool doc = file_exists(run + "/blobs/doc" + std::to_string(i + 1));
      int dead = tomb_contains(run.c_str(), ids[static_cast<size_t>(i)]);
      ASSERT_GE(dead, 0);
      if (i == 1) {
        EXPECT_EQ(dead, 1) << "the old deletion vanished at point " << n;
      }
      if (!doc) {
        EXPECT_EQ(dead, 1) << "record " << i + 1 << " live without its document at point " << n;
      }
      if (done) {
        EXPECT_EQ(dead, 1);
      }
    }
  });
  EXPECT_EQ(out, "2\n");
}

TEST(DelCrash, RenameRewritesTheStoreOnceAndKeepsEveryRecordReachable) {
  temp_dir fx;
  std::string d = fx / "ix";
  std::vector<long> ids;
  {
    kiv_index ix{};
    ASSERT_EQ(kiv_open(&ix, d.c_str()), 0);
    for (int i = 0; i < 4; ++i) ids.push_back(kiv_put(&ix, "old", "v" + std::to_string(i)));
    kiv_close(&ix);
  }
  std::string out =
      crash_everywhere(d, {"rename", "old", "new"}, [&](const std::string& run, int n, bool done) {
        kiv_index ix{};
        ASSERT_EQ(kiv_open(&ix, run.c_str()), 0);
        // All stored lines gain the new key together, or none does: one rewrite.
        std::set<long> with_new;
        ASSERT_EQ(store_each(run.c_str(),
                             [&](const store_line& l, int64_t) {
                               if (std::string(l.keys).find("new") != std::string::npos)
                                 with_new.insert(l.id);
                               return 0;
                             }),
                  0);
        EXPECT_TRUE(with_new.empty() || with_new.size() == ids.size())
            << with_new.size() << " at point " << n;
        std::set<long> reachable;
        for (std::string_view k : {std::string_view("old"), std::string_view("new")}) {
          ASSERT_EQ(kiv_get(
                        &ix, &k, 1, 0,
                        [](long id, void* u) {
                          static_cast<std::set<long>*>(u)->insert(id);
                          return 0;
                        },
                        &reachable),
                    0);
        }
        EXPECT_EQ(reachable.size(), ids.size()) << "a record lost both keys at point " << n;
        if (done) {
          EXPECT_EQ(with_new.size(), ids.size());
        }
        kiv_close(&ix);
      });
  EXPECT_EQ(out, "4\n");
}

// Detaching a key: the stored KEYS keep it and a compaction refiles every
// stored key that no key tombstone hides, so at every crash point a record
// missing from the key's list must already carry the tombstone.
TEST(DelCrash, DetachWritesTheKeyTombstoneBeforeTheListShrinks) {
  temp_dir fx;
  std::string d = fx / "ix";
  {
    kiv_index ix{};
    ASSERT_EQ(kiv_open(&ix, d.c_str()), 0);
    ASSERT_EQ(kiv_put(&ix, "k j", "a"), 1);
    ASSERT_EQ(kiv_put(&ix, "k", "b"), 2);
    kiv_close(&ix);
  }
  std::string out = crash_everywhere(d, {"update", "1", "-k"}, [&](const std::string& run, int n, bool done) {
    std::vector<long> listed;
    ASSERT_EQ(post_read_all(run.c_str(), "k", listed), 0);
    bool filed = std::find(listed.begin(), listed.end(), 1L) != listed.end();
    int hidden = ktomb_contains(run.c_str(), 1, "k");
    ASSERT_GE(hidden, 0);
    if (!filed) {
      EXPECT_EQ(hidden, 1) << "the key left the list without a tombstone at point " << n;
    }
    if (done) {
      EXPECT_FALSE(filed);
      EXPECT_EQ(hidden, 1);
    }
  });
  EXPECT_EQ(out, "0\n");
}

}  // namespace

// Key removals received in a row are applied under one lock and one walk
// of the store, with the same outcome as one merge per removal: the same
// key tombstones and the same recall.
TEST(DelBatch, ABatchOfKeyRemovalsEqualsOneMergeEach) {
  const std::string t = "2026-06-01T00:00:00Z";
  const std::vector<kiv_detach_entry> removals = {
      {content_hash("a"), "k", t},                       // removed from record 1
      {content_hash("a"), "k", t},                       // again: nothing
      {content_hash("b"), "k", "2025-06-01T00:00:00Z"},  // before the record's time: it stays
      {content_hash("c"), "k", t},                       // a deleted record: nothing
      {content_hash("zz"), "k", t},                      // no such record here
      {"not-a-hash", "k", t},                            // refused, the others still apply
      {content_hash("a"), "j", t},
      {content_hash("b"), "j", t},
  };
  kivtest::index_pair p([](kiv_index& ix) {
    ASSERT_EQ(kiv_put_at(&ix, "k j", "a", "2026-01-01T00:00:00Z"), 1);
    ASSERT_EQ(kiv_put_at(&ix, "k j", "b", "2026-01-01T00:00:00Z"), 2);
    ASSERT_EQ(kiv_put_at(&ix, "k", "c", "2026-01-01T00:00:00Z"), 3);
    ASSERT_EQ(kiv_del(&ix, 3), 0);
  });
  ASSERT_TRUE(p.ok());
  for (const auto& e : removals) (void)kiv_merge_detach(&p.one, e.hash, e.key, e.time);
  EXPECT_EQ(kiv_merge_detach_many(&p.many, removals.data(), static_cast<int>(removals.size())), 0);
  EXPECT_EQ(read_file(p.many_dir + "/ktomb"), read_file(p.one_dir + "/ktomb"));
  EXPECT_NE(read_file(p.many_dir + "/ktomb"), "");
  for (const char* key : {"k", "j"})
    EXPECT_EQ(kivtest::recall_ids(&p.many, {key}), kivtest::recall_ids(&p.one, {key})) << key;
}
