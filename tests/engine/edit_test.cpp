// Record edits and their merge forms, through the engine.
#include "engine/edit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "engine/kiv.h"
#include "engine/list.h"
#include "engine/store.h"
#include "history/del.h"
#include "history/history.h"
#include "testutil/index_fixture.h"
#include "testutil/testutil.h"

using kivtest::read_file;
using kivtest::temp_dir;
using kivtest::write_file;

namespace {

class Edit : public kivtest::index_test {
 protected:
  std::vector<std::string> discarded;
  void SetUp() override {
    kivtest::index_test::SetUp();
    kiv_on_discard(
        &ix, [](const char* v, void* u) { static_cast<Edit*>(u)->discarded.emplace_back(v); }, this);
  }
  void remove_record(long id) {
    kiv_write_lock lk(&ix);
    ASSERT_TRUE(lk.ok());
    std::string time, hash;
    del_stamp(&ix, id, time, hash);
    ASSERT_EQ(tomb_append(lk.token(), id, time, hash), 0);
  }
};

TEST_F(Edit, LinkValues) {
  ASSERT_EQ(kiv_put(&ix, "k", "a"), 1);
  ASSERT_EQ(kiv_put(&ix, "j", "other"), 2);
  EXPECT_EQ(kiv_add(&ix, 1, "b"), 0);
  EXPECT_EQ(values(1), "a;b;");
  EXPECT_EQ(read_file(dir + "/multi"), "1\n");
  std::string before = read_file(dir + "/store");
  EXPECT_EQ(kiv_add(&ix, 1, "b"), 0);  // already a value of the record: nothing written
  EXPECT_EQ(read_file(dir + "/store"), before);
  EXPECT_EQ(kiv_add(&ix, 1, "other"), -2);
  remove_record(2);
  EXPECT_EQ(kiv_add(&ix, 2, "c"), -1);
  EXPECT_EQ(kiv_add(&ix, 99, "c"), -1);
}

TEST_F(Edit, ReplaceShiftsLaterOffsets) {
  for (int i = 1; i <= 4; ++i) ASSERT_EQ(kiv_put(&ix, "k", "v" + std::to_string(i)), i);
  int64_t o3 = 0, o2 = 0;
  ASSERT_EQ(off_get(dir.c_str(), 3, &o3), 1);
  ASSERT_EQ(off_get(dir.c_str(), 2, &o2), 1);
  ASSERT_EQ(kiv_set_value(&ix, 2, "v2", "a much longer value"), 0);
  EXPECT_EQ(off_consistent(&ix), 1);
  int64_t n3 = 0, n2 = 0;
  ASSERT_EQ(off_get(dir.c_str(), 3, &n3), 1);
  ASSERT_EQ(off_get(dir.c_str(), 2, &n2), 1);
  EXPECT_EQ(n2, o2);
  EXPECT_EQ(n3, o3 + static_cast<int64_t>(std::string("a much longer value").size() - 2));
  for (int i = 1; i <= 4; ++i) EXPECT_FALSE(values(i).empty());
  EXPECT_EQ(values(3), "v3;");
  EXPECT_EQ(values(2), "a much longer value;");
  EXPECT_EQ(discarded, (std::vector<std::string>{"v2"}));
  EXPECT_EQ(get({"k"}), (std::vector<long>{1, 2, 3, 4}));
  EXPECT_NE(read_file(dir + "/edits").find("|" + content_hash("v2") + "|a much longer value\n"),
            std::string::npos);
  EXPECT_FALSE(kivtest::file_exists(dir + "/off.tmp"));
  EXPECT_FALSE(kivtest::file_exists(dir + "/store.new"));
}

TEST_F(Edit, ReplaceResults) {
  ASSERT_EQ(kiv_put(&ix, "k", "a"), 1);
  ASSERT_EQ(kiv_put(&ix, "k", "b"), 2);
  ASSERT_EQ(kiv_put(&ix, "k", "gone"), 3);
  remove_record(3);
  EXPECT_EQ(kiv_set_value(&ix, 1, "a", "a"), 0);
  EXPECT_EQ(kiv_set_value(&ix, 1, "a", "b"), -2);
  EXPECT_EQ(kiv_set_value(&ix, 1, "a", "gone"), -3);
  EXPECT_EQ(kiv_set_value(&ix, 1, "zzz", "new"), -1);
  EXPECT_EQ(kiv_set_value(&ix, 1, "a", "two\nlines"), -1);
  EXPECT_EQ(kiv_set_value(&ix, 1, "a", std::string(KIV_VALUE_MAX + 1, 'x')), -1);  // the save limit holds
  EXPECT_EQ(kiv_set_value(&ix, 3, "gone", "new"), -1);
  EXPECT_EQ(values(1), "a;");
}

TEST_F(Edit, ReplacingFirstValueRekeysKeyHistory) {
  ASSERT_EQ(kiv_put(&ix, "k j", "first"), 1);
  ASSERT_EQ(kiv_add(&ix, 1, "second"), 0);
  ASSERT_EQ(kiv_update(&ix, 1, "-j"), 0);
  std::string old_hash = content_hash("first");
  EXPECT_NE(read_file(dir + "/ktomb").find(old_hash), std::string::npos);
  ASSERT_EQ(kiv_set_value(&ix, 1, "second", "second2"), 0);
  EXPECT_NE(read_file(dir + "/ktomb").find(old_hash), std::string::npos);  // not the first value
  ASSERT_EQ(kiv_set_value(&ix, 1, "first", "first2"), 0);
  EXPECT_EQ(read_file(dir + "/ktomb").find(old_hash), std::string::npos);
  EXPECT_NE(read_file(dir + "/ktomb").find(content_hash("first2")), std::string::npos);
  EXPECT_EQ(values(1), "first2;second2;");
}

TEST_F(Edit, UpdateAttachesAndDetaches) {
  ASSERT_EQ(kiv_put(&ix, "rome", "v"), 1);
  ASSERT_EQ(kiv_update(&ix, 1, "venice -rome"), 0);
  EXPECT_EQ(get({"venice"}), (std::vector<long>{1}));
  EXPECT_TRUE(get({"rome"}).empty());
  std::string line = read_file(dir + "/store");
  EXPECT_NE(line.find("|rome venice|v"), std::string::npos);  // detached keys stay, hidden
  EXPECT_EQ(kiv_update(&ix, 5, "x"), -1);
  std::string dump = kivtest::dump_text(dir);
  EXPECT_EQ(dump, "venice -v v\n");
  ASSERT_EQ(kiv_update(&ix, 1, "rome"), 0);
  EXPECT_EQ(get({"rome"}), (std::vector<long>{1}));
}

// Each key change of one update is dated after everything the index then
// holds for the record, counting the lines the update itself wrote or
// dropped before it, and the edit stamp reaches the last of them. A device
// ahead of this clock left the record's times in the future, so the dates
// are exact.
TEST_F(Edit, UpdateDatesEachKeyChangeAfterTheLast) {
  ASSERT_EQ(kiv_put(&ix, "a x", "v"), 1);
  {
    kiv_write_lock lk(&ix);
    ASSERT_TRUE(lk.ok());
    std::string h = content_hash("v");
    ASSERT_EQ(katt_add(lk.token(), 1, "2090-01-01T00:00:00Z", h, "a"), 0);
    ASSERT_EQ(ktomb_append(lk.token(), 1, "2090-01-01T00:00:05Z", h, "x"), 0);
  }
  struct step {
    const char* keys;
    // key, its katt time, its ktomb time ("" for none)
    std::vector<std::array<const char*, 3>> lines;
    const char* mts;
  };
  const std::vector<step> steps = {
      // -a passes the key lines (05), b passes -a, x passes b and no longer
      // its own dropped removal.
      {"-a b x",
       {{"a", "", "2090-01-01T00:00:06Z"},
        {"b", "2090-01-01T00:00:07Z", ""},
        {"x", "2090-01-01T00:00:08Z", ""}},
       "2090-01-01T00:00:08Z"},
      // -b is dropped again by b, whose attachment then ties with it.
      {"-b b",
       {{"b", "2090-01-01T00:00:09Z", ""}, {"x", "2090-01-01T00:00:08Z", ""}},
       "2090-01-01T00:00:09Z"},
  };
  for (const auto& st : steps) {
    ASSERT_EQ(kiv_update(&ix, 1, st.keys), 0) << st.keys;
    for (const auto& [key, att, rm] : st.lines) {
      std::string t;
      EXPECT_EQ(katt_lookup(dir.c_str(), 1, key, &t), att[0] ? 1 : 0) << st.keys << " " << key;
      EXPECT_EQ(t, att) << st.keys << " " << key;
      EXPECT_EQ(ktomb_lookup(dir.c_str(), 1, key, &t), rm[0] ? 1 : 0) << st.keys << " " << key;
      EXPECT_EQ(t, rm) << st.keys << " " << key;
    }
    std::string m;
    EXPECT_EQ(mts_get(dir.c_str(), 1, &m), 1);
    EXPECT_EQ(m, st.mts) << st.keys;
  }
}

// Received attachments against local key removals: later time wins, a tie
// goes to the removal.
TEST_F(Edit, ReceivedAttachTieRule) {
  struct row {
    const char* removed_at;
    const char* attached_at;
    bool attached;
  } rows[] = {
      {"2025-01-01T00:00:02Z", "2025-01-01T00:00:01Z", false},
      {"2025-01-01T00:00:02Z", "2025-01-01T00:00:02Z", false},
      {"2025-01-01T00:00:02Z", "2025-01-01T00:00:03Z", true},
  };
  long n = 0;
  for (const auto& r : rows) {
    std::string v = "value" + std::to_string(++n);
    long id = kiv_put(&ix, "base", v);
    ASSERT_GT(id, 0);
    {
      kiv_write_lock lk(&ix);
      ASSERT_TRUE(lk.ok());
      ASSERT_EQ(ktomb_append(lk.token(), id, r.removed_at, content_hash(v), "tag"), 0);
    }
    ASSERT_EQ(kiv_merge_attach(&ix, content_hash(v), "tag", r.attached_at), 0);
    std::vector<long> got = get({"tag"});
    bool has = std::find(got.begin(), got.end(), id) != got.end();
    EXPECT_EQ(has, r.attached) << r.removed_at << " vs " << r.attached_at;
  }
}

TEST_F(Edit, ReceivedAttachBatchRewritesOnce) {
  std::vector<kiv_attach_entry> es;
  for (int i = 0; i < 10; ++i) {
    std::string v = "v" + std::to_string(i);
    ASSERT_GT(kiv_put(&ix, "base", v), 0);
    es.push_back({content_hash(v), "shared", "2025-01-01T00:00:00Z"});
  }
  es.push_back({content_hash("v0"), "second", "2025-01-01T00:00:00Z"});  // two keys for one record
  es.push_back({content_hash("v0"), "-evil", "2025-01-01T00:00:00Z"});   // a detach token: refused
  es.push_back({content_hash("v0"), "k", "2025-01-01T00:00:00Z|x"});     // not a time: refused
  es.push_back({"nothex", "k", "2025-01-01T00:00:00Z"});
  EXPECT_EQ(kiv_merge_attach_many(&ix, es.data(), static_cast<int>(es.size())), -1);  // bad ones counted
  EXPECT_EQ(get({"shared"}).size(), 10u);
  EXPECT_EQ(get({"second"}), (std::vector<long>{1}));
  std::string store = read_file(dir + "/store");
  EXPECT_NE(store.find("|base shared second|v0\n"), std::string::npos) << store;
  EXPECT_TRUE(get({"evil"}).empty());
  EXPECT_EQ(read_file(dir + "/katt").find("evil"), std::string::npos);
  EXPECT_EQ(kiv_merge_attach_many(&ix, es.data(), 33), -1);
}

// A received attachment is checked as it came: a field too long for its
// width is refused, never cut down to something that passes.
TEST_F(Edit, ReceivedAttachIsCheckedWhole) {
  ASSERT_EQ(kiv_put(&ix, "base", "v"), 1);
  const std::string h = content_hash("v");
  const char* t = "2025-01-01T00:00:00Z";
  struct row {
    const char* what;
    std::string hash, key, time;
  } rows[] = {
      {"a 17-character hash", h + "0", "tag", t},
      {"a 15-character hash", h.substr(0, 15), "tag", t},
      {"a detach token", h, "-tag", t},
      {"two tokens", h, "tag other", t},
      {"a key of 256 bytes", h, std::string(256, 'k'), t},
      {"a time with a tail", h, "tag", std::string(t) + "0000"},
      {"no time", h, "tag", ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(kiv_merge_attach(&ix, r.hash, r.key, r.time.c_str()), -1) << r.what;
    EXPECT_FALSE(kivtest::file_exists(dir + "/katt")) << r.what;
  }
  EXPECT_TRUE(get({"tag"}).empty());
  ASSERT_EQ(kiv_merge_attach(&ix, h, "tag", t), 0);
  EXPECT_EQ(get({"tag"}), (std::vector<long>{1}));
}

TEST_F(Edit, ReceivedEdit) {
  ASSERT_EQ(kiv_put(&ix, "k", "old"), 1);
  std::string h = content_hash("old");
  // Older than the line's time: kept, not applied.
  EXPECT_EQ(kiv_merge_edit(&ix, h, "new", "2000-01-01T00:00:00Z"), 0);
  EXPECT_EQ(values(1), "old;");
  EXPECT_EQ(kiv_merge_edit(&ix, h, "new", "2999-01-01T00:00:00Z"), 1);
  EXPECT_EQ(values(1), "new;");
  EXPECT_EQ(kiv_merge_edit(&ix, h, "new", "2999-01-01T00:00:00Z"), 0);  // already known
  // For a record that is not here yet: recorded when well formed.
  EXPECT_EQ(kiv_merge_edit(&ix, "00000000000000aa", "x", "2025-01-01T00:00:00Z"), 0);
  EXPECT_NE(read_file(dir + "/edits").find("00000000000000aa"), std::string::npos);
  EXPECT_EQ(kiv_merge_edit(&ix, "short", "y", "2025-01-01T00:00:00Z"), 0);
  EXPECT_EQ(read_file(dir + "/edits").find("short"), std::string::npos);
}

// A received edit whose time is not a time is refused before anything is
// looked at: "zzz" sorts after every line's TIME and used to be applied,
// with no edit recorded for the other devices.
TEST_F(Edit, ReceivedEditWithABadTimeChangesNothing) {
  ASSERT_EQ(kiv_put(&ix, "k", "old"), 1);
  std::string h = content_hash("old");
  std::string store = read_file(dir + "/store");
  for (const char* t : {"zzz", "2999-01-01T00:00:00Z|x", "2999-01-01T00:00:00Z\n1|k|v", "2999-01-01 00:00"}) {
    EXPECT_EQ(kiv_merge_edit(&ix, h, "new", t), -1) << t;
  }
  EXPECT_EQ(read_file(dir + "/store"), store);
  EXPECT_FALSE(kivtest::file_exists(dir + "/edits"));
  EXPECT_FALSE(kivtest::file_exists(dir + "/sts"));
}

TEST_F(Edit, MergePutKey) {
  EXPECT_EQ(kiv_merge_put_key(&ix, "shared", "v", "2025-01-01T00:00:00Z"), 2);
  EXPECT_EQ(kiv_merge_put_key(&ix, "shared", "v", "2025-01-01T00:00:00Z"), 0);
  EXPECT_EQ(kiv_merge_put_key(&ix, "-x", "v", "2025-01-01T00:00:00Z"), -1);
  EXPECT_EQ(kiv_merge_put_key(&ix, "shared", "w", "2025-01-01T00:00:00Z|1"), -1);
  ASSERT_EQ(kiv_merge_put_key(&ix, "shared", "future", "2999-01-01T00:00:00Z"), 2);
  std::string s = read_file(dir + "/store");
  EXPECT_EQ(s.find("2999"), std::string::npos);  // capped to now
}

// `off` as a walk of the store gives it: each record's first line.
std::string off_of(const std::string& store, long next_id) {
  std::vector<int64_t> first(static_cast<size_t>(next_id), -1);
  int64_t at = 0;
  size_t pos = 0;
  while (pos < store.size()) {
    size_t nl = store.find('\n', pos);
    size_t end = nl == std::string::npos ? store.size() : nl + 1;
    long id = std::strtol(store.c_str() + pos, nullptr, 10);
    if (id > 0 && id < next_id && first[static_cast<size_t>(id)] < 0) first[static_cast<size_t>(id)] = at;
    at += static_cast<int64_t>(end - pos);
    pos = end;
  }
  std::string off;
  for (long id = 1; id < next_id; ++id) off += off_format(first[static_cast<size_t>(id)]);
  return off;
}

// Edits that change one line (keys added, a value replaced) splice the
// store when `off` places the record: the result must be byte for byte
// what the line-by-line rewrite makes, and `off` must come out shifted to
// exactly the offsets a walk finds. The fixture has a legacy line, a
// multi-link record (placed by a walk only) and records on both sides.
TEST(EditSplice, SplicedEditsEqualTheWalk) {
  const std::string store =
      "1|2025-01-01T00:00:00Z|k a|v1\n"
      "2|2025-01-01T00:00:01Z|k b|v2\n"
      "3|k c|legacy three\n"
      "4|2025-01-01T00:00:03Z|k|v4\n"
      "5|2025-01-01T00:00:04Z|k|v5\n"
      "4|2025-01-01T00:00:05Z|k|v4 linked\n"
      "6|2025-01-01T00:00:06Z|k z|v6\n";
  struct edit_case {
    const char* name;
    int (*run)(kiv_index*);
  };
  const edit_case cases[] = {
      {"update adds a key", [](kiv_index* ix) { return kiv_update(ix, 2, "fresh"); }},
      {"update of a legacy line", [](kiv_index* ix) { return kiv_update(ix, 3, "fresh"); }},
      {"update of the last record", [](kiv_index* ix) { return kiv_update(ix, 6, "fresh"); }},
      {"save with a new key", [](kiv_index* ix) { return kiv_put(ix, "new", "v2") == 2 ? 0 : -1; }},
      {"longer value", [](kiv_index* ix) { return kiv_set_value(ix, 2, "v2", "a much longer value"); }},
      {"shorter value", [](kiv_index* ix) { return kiv_set_value(ix, 1, "v1", "s"); }},
      {"multi-link record", [](kiv_index* ix) { return kiv_update(ix, 4, "fresh"); }},
      {"value of a multi-link record", [](kiv_index* ix) { return kiv_set_value(ix, 4, "v4 linked", "x"); }},
  };
  for (const edit_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string results[2];
    for (int with_off = 0; with_off < 2; ++with_off) {
      temp_dir tmp;
      std::string dir = tmp / "ix";
      kiv_index ix{};
      ASSERT_EQ(kiv_open(&ix, dir.c_str()), 0);
      write_file(dir + "/store", store);
      write_file(dir + "/next_id", "7\n");
      write_file(dir + "/multi", "4\n");
      if (with_off) write_file(dir + "/off", off_of(store, 7));
      ASSERT_EQ(c.run(&ix), 0);
      results[with_off] = read_file(dir + "/store");
      if (with_off) {
        EXPECT_EQ(read_file(dir + "/off"), off_of(results[1], 7));
        EXPECT_FALSE(kivtest::file_exists(dir + "/store.new"));
        EXPECT_FALSE(kivtest::file_exists(dir + "/off.tmp"));
      }
      kiv_close(&ix);
    }
    EXPECT_EQ(results[1], results[0]);
    EXPECT_NE(results[1], store);
  }
}

// A torn last line (a crash mid-append) is closed by a splice as by the
// walk, so the next append never joins it.
TEST(EditSplice, TornLastLineIsClosed) {
  temp_dir tmp;
  std::string dir = tmp / "ix";
  kiv_index ix{};
  ASSERT_EQ(kiv_open(&ix, dir.c_str()), 0);
  const std::string store = "1|2025-01-01T00:00:00Z|k|v1\n2|2025-01-01T00:00:01Z|k|v2\n3|2025-01-01T00:0";
  write_file(dir + "/store", store);
  write_file(dir + "/next_id", "4\n");
  write_file(dir + "/off", off_of(store, 4));
  ASSERT_EQ(kiv_update(&ix, 1, "fresh"), 0);
  EXPECT_EQ(read_file(dir + "/store"),
            "1|2025-01-01T00:00:00Z|k fresh|v1\n2|2025-01-01T00:00:01Z|k|v2\n3|2025-01-01T00:0\n");
  kiv_close(&ix);
}

}  // namespace

// Further links received in a row are applied under one lock and one walk
// of the store, with the same outcome as one merge per link: the same
// store and the same multi-link list, byte for byte.
TEST(EditLinks, ABatchOfLinksEqualsOneMergeEach) {
  const std::string t = "2026-01-02T00:00:00Z";
  const std::vector<kiv_addval_entry> links = {
      {content_hash("a"), "a2", t},   // a link to record 1
      {content_hash("a"), "a3", t},   // a second one
      {content_hash("a"), "a2", t},   // the first again: nothing
      {content_hash("b"), "a3", t},   // held by record 1 already: nothing
      {content_hash("c"), "c2", t},   // a deleted record gains nothing
      {content_hash("zz"), "z2", t},  // no such record here
      {content_hash("a2"), "a4", t},  // found by the link added above
      {"not-a-hash", "q", t},         // refused, the others still apply
      {content_hash("b"), "b2", t},
  };
  kivtest::index_pair p([](kiv_index& ix) {
    // Dated by hand: the two stores are compared byte for byte.
    ASSERT_EQ(kiv_put_at(&ix, "k", "a", "2026-01-01T00:00:00Z"), 1);
    ASSERT_EQ(kiv_put_at(&ix, "k", "b", "2026-01-01T00:00:00Z"), 2);
    ASSERT_EQ(kiv_put_at(&ix, "k", "c", "2026-01-01T00:00:00Z"), 3);
    ASSERT_EQ(kiv_del(&ix, 3), 0);
  });
  ASSERT_TRUE(p.ok());
  for (const auto& e : links) {
    int r = kiv_merge_addval(&p.one, e.first_hash, e.value, e.time.c_str());
    EXPECT_EQ(r, e.first_hash == "not-a-hash" ? -1 : 0) << e.value;
  }
  EXPECT_EQ(kiv_merge_addval_many(&p.many, links.data(), static_cast<int>(links.size())),
            -1);  // the refused one
  EXPECT_EQ(read_file(p.many_dir + "/store"), read_file(p.one_dir + "/store"));
  EXPECT_EQ(read_file(p.many_dir + "/multi"), read_file(p.one_dir + "/multi"));
  EXPECT_EQ(kivtest::record_values(&p.many, 1), "a;a2;a3;a4;");
}

// Received edits in a row are applied under one lock and one walk of the
// store, with the same outcome as one merge per edit: the same results and
// the same store, edit log and slots, byte for byte.
TEST(EditLinks, ABatchOfEditsEqualsOneMergeEach) {
  const std::string t = "2026-01-02T00:00:00Z", later = "2026-01-03T00:00:00Z";
  const std::vector<kiv_edit_entry> edits = {
      {content_hash("a"), "a1", t},                       // applied to record 1
      {content_hash("a1"), "a2", t},                      // found by the edit above
      {content_hash("a"), "ax", later},                   // a's line is gone: kept
      {content_hash("a"), "a1", t},                       // known already
      {content_hash("b"), "b1", "2025-01-01T00:00:00Z"},  // older than b's line: kept
      {content_hash("c"), "c1", t},                       // a deleted record: kept
      {content_hash("d"), "b", t},                        // the new value is held: kept
      {content_hash("zz"), "z1", t},                      // not here: kept for later
      {content_hash("z1"), "z2", t},
      {content_hash("l2"), "l3", t},     // the second line of a multi-link record
      {content_hash("e"), "e", t},       // no change
      {"not-a-hash", "q", t},            // passed over
      {content_hash("d"), "d1", "zzz"},  // refused, the others still apply
      {content_hash("d"), "two\nlines", t},
      {content_hash("d"), "d1", later},
  };
  temp_dir tmp;
  auto setup = [&](kiv_index& ix, const std::string& dir) {
    ASSERT_EQ(kiv_open(&ix, dir.c_str()), 0);
    // Dated by hand: the two indexes are compared byte for byte.
    for (const char* v : {"a", "b", "c", "d", "e", "l1"})
      ASSERT_GT(kiv_put_at(&ix, "k", v, "2026-01-01T00:00:00Z"), 0) << v;
    ASSERT_EQ(kiv_merge_addval(&ix, content_hash("l1"), "l2", "2026-01-01T00:00:00Z"), 0);
    ASSERT_GE(kiv_merge_del(&ix, content_hash("c"), "2026-01-01T00:00:01Z"), 0);
  };
  kiv_index one{}, many{};
  std::string d1 = tmp / "one", d2 = tmp / "many";
  setup(one, d1);
  setup(many, d2);
  std::vector<int> each;
  each.reserve(edits.size());
  for (const auto& e : edits) each.push_back(kiv_merge_edit(&one, e.old_hash, e.value, e.time.c_str()));
  std::vector<int> batch(edits.size(), 9);
  EXPECT_EQ(kiv_merge_edit_many(&many, edits.data(), static_cast<int>(edits.size()), batch.data()), -1);
  EXPECT_EQ(batch, each);
  EXPECT_EQ(each, (std::vector<int>{1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, -1, -1, 1}));
  for (const char* f : {"store", "edits", "sts", "tomb", "multi"})
    EXPECT_EQ(read_file(d2 + "/" + f), read_file(d1 + "/" + f)) << f;
  EXPECT_NE(read_file(d2 + "/store").find("|a2\n"), std::string::npos);
  EXPECT_NE(read_file(d2 + "/store").find("|l3\n"), std::string::npos);
  kiv_close(&one);
  kiv_close(&many);
}
