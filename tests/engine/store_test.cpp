#include "engine/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "platform/platform.h"
#include "testutil/index_fixture.h"
#include "testutil/testutil.h"

using kivtest::read_file;
using kivtest::temp_dir;
using kivtest::write_file;

namespace {

struct parse_case {
  const char* line;
  int rc;
  long id;
  const char* time;
  const char* keys;
  const char* value;
};

TEST(StoreParse, Table) {
  const parse_case cases[] = {
      {"5|rome|x\n", 0, 5, "", "rome", "x"},
      {"5|2024-05-06|x\n", 0, 5, "2024-05-06", "x", ""},
      {"7|2025-03-01T09:30:00Z|a b|v|with|bars\n", 0, 7, "2025-03-01T09:30:00Z", "a b", "v|with|bars"},
      {"7|2025-03-01T09:30|k|v\r\n", 0, 7, "2025-03-01T09:30", "k", "v"},
      {"8|2025-03-01T09:30:00Z\n", 0, 8, "2025-03-01T09:30:00Z", "", ""},
      {"9|2025-03-01 x|v\n", 0, 9, "", "2025-03-01 x", "v"},
      {"9|keysonly\n", 0, 9, "", "keysonly", ""},
      {"0|k|v\n", -1, 0, "", "", ""},
      {"-3|k|v\n", -1, 0, "", "", ""},
      {"abc|k|v\n", -1, 0, "", "", ""},
      {"no bar at all\n", -1, 0, "", "", ""},
      {"99999999999|k|v\n", -1, 0, "", "", ""},
  };
  for (const auto& c : cases) {
    store_line l;
    SCOPED_TRACE(c.line);
    ASSERT_EQ(store_parse(c.line, l), c.rc);
    if (c.rc != 0) continue;
    EXPECT_EQ(l.id, c.id);
    EXPECT_EQ(l.time, c.time);
    EXPECT_EQ(l.keys, c.keys);
    EXPECT_EQ(l.value, c.value);
  }
}

TEST(StoreTime, TestAndNextSecond) {
  const std::pair<const char*, int> ts[] = {
      {"2025-03-01", 1},
      {"2025-03-01T09:30", 1},
      {"2025-03-01T09:30:00", 1},
      {"2025-03-01T09:30:00Z", 1},
      {"2025-03-01|x", 1},
      {"2025-03-01 ", 0},
      {"2025-03-0", 0},
      {"2025-03-01T9:30", 0},
      {"2025-03-01T09:30:00Zx", 0},
  };
  for (auto [t, want] : ts) EXPECT_EQ(store_looks_like_ts(t), want) << t;
  const std::pair<const char*, const char*> next[] = {
      {"2024-02-28T23:59:59Z", "2024-02-29T00:00:00Z"}, {"2023-02-28T23:59:59Z", "2023-03-01T00:00:00Z"},
      {"2023-12-31T23:59:59Z", "2024-01-01T00:00:00Z"}, {"2000-02-28T23:59:59Z", "2000-02-29T00:00:00Z"},
      {"1900-02-28T23:59:59Z", "1900-03-01T00:00:00Z"}, {"2025-01-01T00:00:05Z", "2025-01-01T00:00:06Z"},
  };
  for (auto [in, out] : next) {
    std::string o;
    ASSERT_EQ(store_ts_next_second(in, o), 0) << in;
    EXPECT_EQ(o, out);
  }
  std::string o;
  EXPECT_EQ(store_ts_next_second("2024-02-28T23:59:59", o), -1);
  EXPECT_EQ(store_ts_next_second("2024-13-28T23:59:59Z", o), -1);
  EXPECT_EQ(store_ts_next_second("2024-02-00T23:59:59Z", o), -1);
  // 20 characters that pass the time test only because a '|' ends it early
  // are not a stamp: no second is read out of the bar and what follows.
  EXPECT_EQ(store_ts_next_second("2025-03-01T09:30|00Z", o), -1);
  EXPECT_EQ(store_ts_next_second("2025-03-01|09:30:00Z", o), -1);
}

TEST(StoreTime, StampIsTheWholeForm) {
  EXPECT_TRUE(store_is_stamp("2025-03-01T09:30:00Z"));
  EXPECT_FALSE(store_is_stamp("2025-03-01T09:30|00Z"));
  EXPECT_FALSE(store_is_stamp("2025-13-01T09:30:00Z"));
  EXPECT_FALSE(store_is_stamp("2025-03-01T09:30:00"));
  EXPECT_TRUE(store_time_ok(""));
  EXPECT_TRUE(store_time_ok("2025-03-01"));
  EXPECT_FALSE(store_time_ok("2025-03-01|x"));
  EXPECT_FALSE(store_time_ok("2025-03-01T09:30:00Z\n"));
}

TEST(StoreHash, KnownValues) {
  EXPECT_EQ(content_hash(""), "14650fb0739d0383");
  EXPECT_EQ(content_hash("a").size(), 16u);
  EXPECT_NE(content_hash("a"), content_hash("b"));
}

class Index : public kivtest::index_test {
 protected:
};

TEST_F(Index, FreshOpenAndFirstSave) {
  EXPECT_EQ(read_file(dir + "/version"), "4\n");
  EXPECT_TRUE(kivtest::file_exists(dir + "/lock"));
  EXPECT_FALSE(kivtest::file_exists(dir + "/store"));
  EXPECT_EQ(kiv_put(&ix, "rome", "x|#y"), 1);
  EXPECT_EQ(read_file(dir + "/next_id"), "2\n");
  EXPECT_EQ(read_file(dir + "/off"), "00000000001\n");
  std::string line = read_file(dir + "/store");
  store_line l;
  ASSERT_EQ(store_parse(line, l), 0);
  EXPECT_EQ(l.value, "x|#y");
  EXPECT_EQ(l.time.size(), 20u);
}

// A handle that was never opened, or whose open failed, closes nothing:
// standard input (descriptor 0) stays open across kiv_close.
TEST(Handle, CloseOfAHandleNeverOpenedLeavesStandardInputOpen) {
  temp_dir d;
  const std::string file = d / "a-file";
  write_file(file, "not a directory\n");
  // Descriptor 0 is made a known open file for the test (CI may run with
  // none), and put back after.
  const int saved = dup(0);
  const int held = open(file.c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(dup2(held, 0), 0);
  close(held);
  struct row {
    const char* what;
    const char* open_dir;  // null: never opened
  } rows[] = {{"never opened", nullptr}, {"open failed", file.c_str()}};
  for (const row& r : rows) {
    kiv_index ix{};
    if (r.open_dir) {
      EXPECT_EQ(kiv_open(&ix, r.open_dir), -1) << r.what;
    }
    kiv_close(&ix);
    kiv_close(&ix);
    EXPECT_NE(fcntl(0, F_GETFD), -1) << r.what;
  }
  if (saved >= 0) {
    dup2(saved, 0);
    close(saved);
  } else {
    close(0);
  }
}

TEST(Version, OlderRaisedNewerRefused) {
  temp_dir d;
  std::string dir = d / "ix";
  ASSERT_EQ(fs_mkdir(dir), 0);
  write_file(dir + "/version", "2\n");
  kiv_index ix{};
  ASSERT_EQ(kiv_open(&ix, dir.c_str()), 0);
  kiv_close(&ix);
  EXPECT_EQ(read_file(dir + "/version"), "4\n");
  write_file(dir + "/version", "5\n");
  EXPECT_EQ(kiv_open(&ix, dir.c_str()), -1);
  EXPECT_EQ(read_file(dir + "/version"), "5\n");
  EXPECT_FALSE(kivtest::file_exists(dir + "/store"));
}

TEST_F(Index, NextIdRules) {
  write_file(dir + "/store", "1|k|a\n7|k|b\n");
  write_file(dir + "/next_id", "3\n");
  ASSERT_EQ(store_load_next_id(&ix), 0);
  EXPECT_EQ(ix.next_id, 8);  // stale file: the store's largest id + 1
  write_file(dir + "/next_id", "12\n");
  ASSERT_EQ(store_load_next_id(&ix), 0);
  EXPECT_EQ(ix.next_id, 12);
  // A number without its line feed may be torn ("1" of "12"): rebuilt.
  write_file(dir + "/next_id", "12");
  ASSERT_EQ(store_load_next_id(&ix), 0);
  EXPECT_EQ(ix.next_id, 8);
  fs_remove(dir + "/next_id");
  ASSERT_EQ(store_load_next_id(&ix), 0);
  EXPECT_EQ(ix.next_id, 8);
  // A torn last line names no record: the store is judged by its last
  // whole line, so a next_id that a power cut left behind it is stale even
  // when the torn line's digits ("1" of "13|...") read as a smaller id.
  write_file(dir + "/store", "1|k|a\n12|k|b\n1");
  write_file(dir + "/next_id", "12\n");
  ASSERT_EQ(store_load_next_id(&ix), 0);
  EXPECT_EQ(ix.next_id, 13);
  write_file(dir + "/next_id", "14\n");
  ASSERT_EQ(store_load_next_id(&ix), 0);
  EXPECT_EQ(ix.next_id, 14);
}

TEST_F(Index, TornStoreTailIsClosedByNextSave) {
  ASSERT_EQ(kiv_put(&ix, "k", "first"), 1);
  std::string s = read_file(dir + "/store");
  write_file(dir + "/store", s + "2|2025-01-01T00:00:00Z|k|torn");  // crash mid-append, no LF
  write_file(dir + "/next_id", "3\n");
  long id = kiv_put(&ix, "k", "second");
  ASSERT_EQ(id, 3);
  std::string after = read_file(dir + "/store");
  EXPECT_NE(after.find("|torn\n3|"), std::string::npos);
}

TEST_F(Index, LimitsAndMultiLine) {
  std::string v(KIV_VALUE_MAX, 'v');
  EXPECT_GT(kiv_put(&ix, "", v), 0);
  EXPECT_EQ(kiv_put(&ix, "", v + "v"), -1);
  EXPECT_EQ(kiv_put(&ix, "k", "two\nlines"), -1);
  // Refused saves spend no id.
  EXPECT_EQ(kiv_put(&ix, "k", "next"), 2);
}

TEST_F(Index, OverlongLineSkippedAndCopiedByRewrite) {
  std::string big = "2|k|" + std::string(70000, 'x') + "\n";
  write_file(dir + "/store",
             "1|2025-01-01T00:00:00Z|k|a\n" + big + "garbage line\n3|2025-01-01T00:00:00Z|k|c\n");
  int n = 0;
  ASSERT_EQ(store_each(dir.c_str(), [&](const store_line&, int64_t) { return ++n, 0; }), 0);
  EXPECT_EQ(n, 2);
  {
    kiv_write_lock lk(&ix);
    ASSERT_TRUE(lk.ok());
    std::string keys = "k j";
    ASSERT_EQ(store_rewrite_line_locked(&ix, 3, &keys, nullptr), 0);
  }
  std::string s = read_file(dir + "/store");
  EXPECT_NE(s.find(big), std::string::npos);               // over-long line kept byte for byte
  EXPECT_NE(s.find("garbage line\n"), std::string::npos);  // unparseable line kept
  EXPECT_NE(s.find("3|2025-01-01T00:00:00Z|k j|c\n"), std::string::npos);
  EXPECT_FALSE(kivtest::file_exists(dir + "/store.new"));
}

TEST_F(Index, RewriteOfLegacyLineWhoseKeysLookLikeATime) {
  write_file(dir + "/store", "5|rome|x\n");
  kiv_write_lock lk(&ix);
  ASSERT_TRUE(lk.ok());
  std::string keys = "2024-05-06";
  ASSERT_EQ(store_rewrite_line_locked(&ix, 5, &keys, nullptr), 0);
  store_line l;
  std::string s = read_file(dir + "/store");
  ASSERT_EQ(store_parse(s, l), 0);
  EXPECT_EQ(l.time.size(), 20u);
  EXPECT_EQ(l.keys, "2024-05-06");
  EXPECT_EQ(l.value, "x");
}

TEST_F(Index, StaleOffNeverReadsAnotherRecord) {
  ASSERT_EQ(kiv_put(&ix, "k", "aaaa"), 1);
  ASSERT_EQ(kiv_put(&ix, "k", "bbbb"), 2);
  // An entry pointing into the middle of a line (as after an edit that a
  // stale off survived) must not be followed.
  int64_t off = 0;
  ASSERT_EQ(off_get(dir.c_str(), 2, &off), 1);
  std::string bad = off_format(off + 2);
  std::string o = read_file(dir + "/off");
  o.replace(12, 12, bad);
  write_file(dir + "/off", o);
  std::string got;
  ASSERT_EQ(kiv_record(
                &ix, 2,
                [](long, std::string_view v, void* u) {
                  *static_cast<std::string*>(u) += std::string(v) + ";";
                  return 0;
                },
                &got),
            0);
  EXPECT_EQ(got, "bbbb;");
}

TEST_F(Index, OffShift) {
  for (int i = 0; i < 6; ++i) ASSERT_GT(kiv_put(&ix, "k", "v" + std::to_string(i)), 0);
  std::string before = read_file(dir + "/off");
  int64_t off5 = 0, off6 = 0, off4 = 0;
  ASSERT_EQ(off_get(dir.c_str(), 5, &off5), 1);
  ASSERT_EQ(off_get(dir.c_str(), 6, &off6), 1);
  ASSERT_EQ(off_get(dir.c_str(), 4, &off4), 1);
  kiv_write_lock lk(&ix);
  ASSERT_TRUE(lk.ok());
  ASSERT_EQ(off_shift_locked(&ix, off5, 0), 0);
  EXPECT_EQ(read_file(dir + "/off"), before);
  ASSERT_EQ(off_shift_locked(&ix, off5, 3), 0);
  int64_t n5 = 0, n6 = 0, n4 = 0;
  ASSERT_EQ(off_get(dir.c_str(), 5, &n5), 1);
  ASSERT_EQ(off_get(dir.c_str(), 6, &n6), 1);
  ASSERT_EQ(off_get(dir.c_str(), 4, &n4), 1);
  EXPECT_EQ(n5, off5);
  EXPECT_EQ(n4, off4);
  EXPECT_EQ(n6, off6 + 3);
}

TEST_F(Index, OffConsistencyAndLargeOffsets) {
  EXPECT_EQ(off_consistent(&ix), 1);
  ASSERT_EQ(kiv_put(&ix, "k", "a"), 1);
  EXPECT_EQ(off_consistent(&ix), 1);
  EXPECT_EQ(off_format(int64_t{5} << 32), "21474836481\n");  // offsets past 4 GiB fit the entry
  // The largest offset the 11 digits hold, and the first that does not: it
  // is written as "no line" (readers walk) instead of a 13-byte entry that
  // would shift every entry after it.
  EXPECT_EQ(off_format(99999999998), "99999999999\n");
  EXPECT_EQ(off_format(99999999999), "00000000000\n");
  EXPECT_EQ(off_format(int64_t{1} << 40).size(), 12u);
}

// A lost next_id is rebuilt from the store, but never below an id that the
// rest of the index shows was handed out: a record that compaction removed
// from the store keeps its tomb line (and its key history), and a new record
// given its id would be born deleted.
TEST_F(Index, RebuiltNextIdNeverReusesAGoneRecordsId) {
  struct row {
    const char* what;
    const char* file;
    std::string content;
    long want;
  };
  const row rows[] = {
      {"tomb", "tomb", "9|2025-01-01T00:00:00Z|0123456789abcdef\n", 10},
      {"ktomb", "ktomb", "11|2025-01-01T00:00:00Z|0123456789abcdef|k\n", 12},
      {"katt", "katt", "6|2025-01-01T00:00:00Z|0123456789abcdef|k\n", 7},
      {"off", "off", std::string(size_t{12} * 8, '0'), 9},
      {"mts", "mts", std::string(size_t{21} * 13, ' '), 14},
      {"nothing else", "unrelated", "x\n", 4},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    for (const char* f : {"tomb", "ktomb", "katt", "off", "mts", "next_id"}) (void)fs_remove(dir + "/" + f);
    write_file(dir + "/store", "1|k|a\n3|k|c\n");
    write_file(dir + "/" + r.file, r.content);
    ASSERT_EQ(store_load_next_id(&ix), 0);
    EXPECT_EQ(ix.next_id, r.want);
  }
  // Through a save: record 9 was deleted and compacted away; next_id is lost.
  for (const char* f : {"ktomb", "katt", "off", "mts", "unrelated"}) (void)fs_remove(dir + "/" + f);
  write_file(dir + "/tomb", "9|2025-01-01T00:00:00Z|0123456789abcdef\n");
  long id = kiv_put(&ix, "k", "fresh");
  EXPECT_EQ(id, 10);
  std::vector<std::string_view> keys{"k"};
  std::vector<long> got;
  ASSERT_EQ(kiv_get(
                &ix, keys.data(), 1, 0,
                [](long i, void* u) {
                  static_cast<std::vector<long>*>(u)->push_back(i);
                  return 0;
                },
                &got),
            0);
  // 10 is found: not hidden by record 9's tomb line. 3, the store's last
  // line written here without its posting, is filed by the save's writer.
  EXPECT_EQ(got, (std::vector<long>{3, 10}));
}

// next_id that exists but cannot be read (here a directory in its place) is
// an error: the index is not opened on a guess.
TEST(Version, UnreadableNextIdFailsTheOpen) {
  temp_dir d;
  std::string dir = d / "ix";
  ASSERT_EQ(fs_mkdir(dir), 0);
  write_file(dir + "/store", "1|k|a\n");
  ASSERT_EQ(fs_mkdir(dir + "/next_id"), 0);
  kiv_index ix{};
  EXPECT_EQ(kiv_open(&ix, dir.c_str()), -1);
}

}  // namespace

namespace {

class OffKept : public kivtest::index_test {};

// A store rewrite (a key added to an old record) writes a fresh `off` in the
// same pass, so reads by id stay one look-up afterwards.
TEST_F(OffKept, StoreRewriteRebuildsOff) {
  for (int i = 1; i <= 5; ++i) ASSERT_EQ(kiv_put(&ix, "k", "v" + std::to_string(i)), i);
  {
    kiv_write_lock lk(&ix);
    ASSERT_TRUE(lk.ok());
    ASSERT_EQ(multi_append_locked(&ix, 2), 0);
    ASSERT_EQ(store_append_locked(&ix, 2, "2025-01-01T00:00:00Z", "k", "v2-link", nullptr), 0);
    std::string keys = "k a-much-longer-new-key";
    ASSERT_EQ(store_rewrite_line_locked(&ix, 2, &keys, nullptr), 0);
  }
  EXPECT_EQ(off_consistent(&ix), 1);
  EXPECT_FALSE(kivtest::file_exists(dir + "/off.tmp"));
  for (long id = 1; id <= 5; ++id) {
    int64_t off = -1;
    ASSERT_EQ(off_get(dir.c_str(), id, &off), 1);
    std::string buf;
    store_line l;
    ASSERT_EQ(store_line_at(dir.c_str(), id, off, buf, l), 1) << id;
    EXPECT_EQ(l.value, "v" + std::to_string(id));  // the first line, never the later link
  }
}

// A crash between advancing next_id and appending the `off` entry leaves
// `off` short; the next open (or save) completes it from the store's tail.
TEST_F(OffKept, ShortOffIsCompleted) {
  for (int i = 1; i <= 4; ++i) ASSERT_EQ(kiv_put(&ix, "k", "v" + std::to_string(i)), i);
  std::string o = read_file(dir + "/off");
  write_file(dir + "/off", o.substr(0, o.size() - size_t{2} * OFF_ENTRY));
  kiv_close(&ix);
  ASSERT_EQ(kiv_open(&ix, dir.c_str()), 0);
  EXPECT_EQ(off_consistent(&ix), 1);
  EXPECT_EQ(read_file(dir + "/off"), o);
  write_file(dir + "/off", o.substr(0, o.size() - OFF_ENTRY));
  ASSERT_EQ(kiv_put(&ix, "k", "v5"), 5);
  EXPECT_EQ(off_consistent(&ix), 1);
  int64_t off = -1;
  ASSERT_EQ(off_get(dir.c_str(), 4, &off), 1);
  std::string buf;
  store_line l;
  ASSERT_EQ(store_line_at(dir.c_str(), 4, off, buf, l), 1);
  EXPECT_EQ(l.value, "v4");
}

}  // namespace
