// Reminders, search and statistics over real indexes in temporary
// directories.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/edit.h"
#include "engine/kiv.h"
#include "history/del.h"
#include "history/history.h"
#include "platform/platform.h"
#include "testutil/index_fixture.h"
#include "testutil/testutil.h"
#include "views/due.h"
#include "views/find.h"
#include "views/stats.h"

using kivtest::write_file;

namespace {

// put uses EXPECT and not ASSERT because it returns a value, and a GoogleTest ASSERT needs a void
// function. After a failure the test goes on with the bad id.
struct QueryTest : kivtest::index_test {
  long put(const std::string& keys, const std::string& value) {
    long id = kiv_put(&ix, keys, value);
    EXPECT_GT(id, 0) << value;
    return id;
  }
};

// Captures what a FILE*-writing view prints.
struct captured {
  std::unique_ptr<std::FILE, file_closer> f{kiv_tmpfile()};
  // A stream must be flushed or repositioned between writing and reading. The read runs to the end
  // of the file, so a second call starts over and returns the same text.
  std::string text() {
    (void)std::fflush(f.get());
    std::rewind(f.get());
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) s.append(buf, n);
    return s;
  }
};

// Holds copies of what kiv_due passes as views, so rows can be examined after the call has
// returned.
struct due_row {
  long id;
  std::string keys, value;
};

// Collects rows through the void* argument, since a lambda that captures nothing cannot reach them
// otherwise. Without rc the return code is dropped and a failure looks like an empty or short
// list.
std::vector<due_row> due_rows(const char* dir, const char* today, int* rc = nullptr) {
  std::vector<due_row> rows;
  int r = kiv_due(
      dir, today,
      [](long id, std::string_view, std::string_view keys, std::string_view value, void* u) {
        static_cast<std::vector<due_row>*>(u)->push_back({id, std::string(keys), std::string(value)});
        return 0;
      },
      &rows);
  if (rc) *rc = r;
  return rows;
}

std::vector<long> due_ids(const char* dir, const char* today) {
  std::vector<long> ids;
  for (const auto& r : due_rows(dir, today)) ids.push_back(r.id);
  return ids;
}

// ---------------------------------------------------------------- due keys

TEST(DueKeyCheck, Table) {
  // The check has three answers: 1 for a well-formed due key, 0 for the due: prefix with a bad
  // date, and -1 for another kind of key. The prefix ignores case and needs its colon, so "due" is
  // -1 but "due:" is 0. Month and day are checked by range alone, which is why 2028-02-31 passes.
  struct {
    const char* key;
    int want;
  } cases[] = {
      {"due:2028", 1},
      {"due:2028-11", 1},
      {"due:2028-11-02", 1},
      {"DUE:2028-01-31", 1},
      {"Due:2028-12", 1},
      {"due:2028-13", 0},
      {"due:2028-00", 0},
      {"due:2028-11-00", 0},
      {"due:2028-11-32", 0},
      {"due:2028-02-31", 1},
      {"due:2028-1", 0},
      {"due:202", 0},
      {"due:2028-11-02x", 0},
      {"due:2028/11", 0},
      {"due:", 0},
      {"due:abcd", 0},
      {"due", -1},
      {"dux:2028", -1},
      {"", -1},
      {"reminder", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(due_key_check(c.key), c.want) << c.key;
}

// ---------------------------------------------------------------- due listing

TEST_F(QueryTest, DueComparesDatePrefixes) {
  // The date in the key is compared with as many characters of the given day. Against 2028-11-01,
  // the key date 2028-11 meets "2028-11" and is due, while 2028-12 is greater and is not. A bare
  // year is therefore due from its first day.
  struct {
    const char* key;
    bool due;
  } cases[] = {
      {"due:2028", true},
      {"due:2028-11", true},
      {"due:2028-11-01", true},
      {"due:2027-12-31", true},
      {"due:2028-11-02", false},
      {"due:2029", false},
      {"due:2028-12", false},
      // Not a valid due key, yet due by the prefix comparison.
      {"due:2028-10", true},
  };
  std::vector<long> want;
  for (const auto& c : cases) {
    long id = put(c.key, std::string("reminder ") + c.key);
    if (c.due) want.push_back(id);
  }
  put("due:2028-13", "month thirteen");  // compares greater than "2028-11"
  // Cut to six characters the day is "2028-1", which would compare as equal, so this key stays out
  // by its length and not by its date.
  put("due:2028-1", "shape of length 6");
  put("dune", "a plain key in the same shard");
  EXPECT_EQ(due_ids(dir.c_str(), "2028-11-01"), want);
  int rc = 0;
  (void)due_rows(dir.c_str(), "2028-11", &rc);
  EXPECT_EQ(rc, -1) << "a given day must be ten characters";
}

// Two of the keys of a are due on this day, yet the record gives one row, and that row shows the
// complete key list, including the key that is no date.
TEST_F(QueryTest, DueRowsAreTimelineRowsOncePerRecord) {
  long a = put("due:2028 due:2028-11 home", "call the plumber");
  long b = put("due:2028-11-01", "pay rent");
  auto rows = due_rows(dir.c_str(), "2028-11-01");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, a);
  EXPECT_EQ(rows[0].keys, "due:2028 due:2028-11 home");
  EXPECT_EQ(rows[0].value, "call the plumber");
  EXPECT_EQ(rows[1].id, b);
}

TEST_F(QueryTest, DueRowsCarryFirstValuesAndVisibleKeysWithOrWithoutOff) {
  long a = put("due:2028 home work", "first value");
  ASSERT_EQ(kiv_add(&ix, a, "second value"), 0);
  // Takes the key work off the record, so it must be missing from the row's keys below. The value
  // added above must not show either, since a row carries the first value.
  ASSERT_EQ(kiv_update(&ix, a, "-work"), 0);
  long b = put("due:2028-02", "other");
  put("plain", "not a reminder");
  // Deleted as soon as it is stored: its date is due, so the deletion alone keeps it out of the
  // rows.
  ASSERT_EQ(kiv_del(&ix, put("due:2028-03", "deleted")), 0);
  // The rows are read by id through `off`, or from one store walk when
  // `off` is gone; both give the same rows.
  for (const char* how : {"with off", "without off"}) {
    if (std::string(how) == "without off") {
      ASSERT_EQ(fs_remove(dir + "/off"), 0);
    }
    auto rows = due_rows(dir.c_str(), "2028-12-31");
    ASSERT_EQ(rows.size(), 2u) << how;
    EXPECT_EQ(rows[0].id, a) << how;
    EXPECT_EQ(rows[0].keys, "due:2028 home") << how;
    EXPECT_EQ(rows[0].value, "first value") << how;
    EXPECT_EQ(rows[1].id, b) << how;
    EXPECT_EQ(rows[1].value, "other") << how;
  }
}

TEST_F(QueryTest, DueSkipsDeletedAndFinishedReminders) {
  long a = put("due:2028-01", "deleted reminder");
  long b = put("due:2028-02", "finished reminder");
  long c = put("due:2028-02 due:2028-03", "finished under one key only");
  ASSERT_EQ(kiv_del(&ix, a), 0);
  ASSERT_EQ(kiv_update(&ix, b, "-due:2028-02"), 0);
  ASSERT_EQ(kiv_update(&ix, c, "-due:2028-02"), 0);
  EXPECT_EQ(due_ids(dir.c_str(), "2028-12-31"), std::vector<long>{c});
  // Record c still has due:2028-03, which is later than this day. An empty list shows that its
  // removed February key no longer counts.
  EXPECT_TRUE(due_ids(dir.c_str(), "2028-02-15").empty());
}

TEST_F(QueryTest, DueRecallsOnlyTheEarliestSixtyFourDates) {
  // Seventy distinct dates, saved latest first so ids run against dates.
  std::vector<long> ids(70);
  for (int i = 69; i >= 0; --i) {
    // 28 days to a month keep the dates valid: i = 0 gives 2020-01-01, i = 28 gives 2020-02-01 and
    // i = 69 gives 2020-03-14.
    char key[32];
    (void)std::snprintf(key, sizeof key, "due:2020-%02d-%02d", 1 + i / 28, 1 + i % 28);
    ids[static_cast<size_t>(i)] = put(key, "reminder " + std::to_string(i));
  }
  std::vector<long> got = due_ids(dir.c_str(), "2030-01-01");
  ASSERT_EQ(got.size(), 64u);
  // ids is indexed by date, so its first 64 entries are the earliest dates. The six dropped ones,
  // 64 to 69, were saved first and have the lowest ids, so a limit applied by id would fail here.
  // Rows come in id order, hence the sort.
  std::vector<long> want(ids.begin(), ids.begin() + 64);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST_F(QueryTest, DueWithoutRemindersAndStopping) {
  EXPECT_TRUE(due_ids(dir.c_str(), nullptr).empty());  // no idx/du at all
  put("due:2000", "one");
  put("due:2001", "two");
  EXPECT_EQ(due_ids(dir.c_str(), "").size(), 2u) << "today's local date is after 2001";
  int calls = 0;
  int r = kiv_due(
      dir.c_str(), "2028-01-01",
      [](long, std::string_view, std::string_view, std::string_view, void* u) {
        ++*static_cast<int*>(u);
        return 7;
      },
      &calls);
  // A non-zero result from the callback ends the listing and becomes the result of kiv_due. Two
  // reminders are due, but the callback ran once.
  EXPECT_EQ(r, 7);
  EXPECT_EQ(calls, 1);
}

TEST_F(QueryTest, DueFailsOnAnUnreadableTomb) {
  put("due:2000", "one");
  ASSERT_EQ(fs_mkdir(dir + "/tomb"), 0);  // a directory where the file should be
  int rc = 0;
  (void)due_rows(dir.c_str(), "2028-01-01", &rc);
  // Without the tomb there is no telling which reminders were deleted, so the call fails instead
  // of listing them as live.
  EXPECT_EQ(rc, -1);
}

// ---------------------------------------------------------------- find

TEST(FindMatch, AsciiFoldingOnly) {
  // Just A to Z fold onto a to z. The bytes @ (0x40) and ` (0x60) differ by the same 0x20 as A and
  // a, and so do the last bytes of É and é, so flipping that bit without a range check would match
  // them wrongly.
  struct {
    const char* value;
    const char* text;
    int want;
  } cases[] = {
      {"Rome in spring", "rome", 1},
      {"ROME", "Rome", 1},
      {"see rome", "ROME", 1},
      {"anything", "", 1},
      {"", "", 1},
      {"", "a", 0},
      {"ab", "abc", 0},
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", 0},  // É is not é beyond ASCII
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9T\xC3\xA9", 1},  // the ASCII letter folds
      {"a[b", "A[B", 1},
      {"a@b", "A`B", 0},  // neighbours of the letter range do not fold
      {"aaab", "aab", 1},
  };
  // For "aab" in "aaab" the attempt at offset 0 fails on its third byte, and the search must
  // resume at offset 1 and not after the bytes already matched.
  for (const auto& c : cases) EXPECT_EQ(find_match(c.value, c.text), c.want) << c.value << " / " << c.text;
}

// Each matching value gives a line of its own, so record a appears twice. Its second match was
// added after b was stored and therefore follows b in the output.
TEST_F(QueryTest, FindListsLiveLinksInStoreOrder) {
  long a = put("city", "Rome, Italy");
  long b = put("travel", "trip to ROME");
  long c = put("gone", "rome deleted");
  put("other", "Paris");
  ASSERT_EQ(kiv_add(&ix, a, "rome again"), 0);
  ASSERT_EQ(kiv_add(&ix, a, "no match here"), 0);
  ASSERT_EQ(kiv_del(&ix, c), 0);
  // The key matches the search but the value does not, so this record must not raise the count of
  // 3.
  put("rome", "keys are never searched");
  captured out;
  long n = kiv_find(dir.c_str(), "Rome", out.f.get());
  EXPECT_EQ(n, 3);
  std::string sa = std::to_string(a), sb = std::to_string(b);
  EXPECT_EQ(out.text(), sa + "|Rome, Italy\n" + sb + "|trip to ROME\n" + sa + "|rome again\n");
}

TEST_F(QueryTest, FindSearchesDocumentPathsNotBodies) {
  ASSERT_EQ(fs_mkdir(dir + "/blobs"), 0);
  write_file(dir + "/blobs/note.txt", "secret body words\n");
  long d = put("doc", "blobs/note.txt");
  captured out;
  // The word stands in the file but not in its path, and the path is the value that gets searched.
  EXPECT_EQ(kiv_find(dir.c_str(), "body", out.f.get()), 0);
  captured paths;
  EXPECT_EQ(kiv_find(dir.c_str(), "blobs/", paths.f.get()), 1);
  EXPECT_EQ(paths.text(), std::to_string(d) + "|blobs/note.txt\n");
}

TEST_F(QueryTest, FindErrors) {
  captured out;
  EXPECT_EQ(kiv_find(dir.c_str(), "x", out.f.get()), 0) << "a missing store finds nothing";
  put("k", "value x");
  ASSERT_EQ(fs_mkdir(dir + "/tomb"), 0);
  // Once something matches, the tomb is needed to know whether the record is still live. If it
  // cannot be read the search fails, because the hit might belong to a deleted record.
  EXPECT_EQ(kiv_find(dir.c_str(), "x", out.f.get()), -1);
  EXPECT_EQ(kiv_find(dir.c_str(), "nothing", out.f.get()), 0) << "no hit needs no tomb";
}

// ---------------------------------------------------------------- statistics

TEST_F(QueryTest, StatsCountRecordsKeysAndDeletions) {
  // Three records less one deletion give 2. The second link of a belongs to a record already
  // counted and must not add to that.
  long a = put("a b", "one");
  put("b c", "two");
  long c = put("d", "three");
  ASSERT_EQ(kiv_add(&ix, a, "one, second link"), 0);
  ASSERT_EQ(kiv_del(&ix, c), 0);
  captured out;
  ASSERT_EQ(kiv_stats(dir.c_str(), out.f.get()), 0);
  long keys = 0;
  ASSERT_EQ(stats_count_keys(dir.c_str(), &keys), 0);
  // The key of a deleted record counts until compaction removes its file.
  EXPECT_EQ(out.text(), "records: 2\nkeys: " + std::to_string(keys) + "\ndeleted: 1\n");
  // The live records use a, b and c, which makes 3; d belongs to the deleted record alone and
  // makes 4 while its file remains.
  EXPECT_GE(keys, 3);
  EXPECT_LE(keys, 4);
}

TEST_F(QueryTest, StatsCountsAdjacentTombRepeatsOnce) {
  // Counted in order: 5, its adjacent repeat skipped, 7, then 5 again because 7 stands between.
  // The junk line and id 0 are passed over, which leaves 3.
  write_file(dir + "/tomb", "5|2025-01-01T00:00:00Z|\n5\n7|2025-01-01T00:00:00Z|\n5\nx|junk\n0\n");
  long n = 0;
  ASSERT_EQ(stats_count_ids(dir.c_str(), &n), 0);
  EXPECT_EQ(n, 3);
}

TEST_F(QueryTest, StatsCountLiveSkipsLaterLinesAndJunk) {
  // Id 1 counts once although it has two lines, id 2 is in the tomb, the garbage line has no id,
  // and id 3 counts: 2 live records.
  write_file(dir + "/store",
             "1|2025-01-01T00:00:00Z|a|one\n2|2025-01-01T00:00:00Z|b|two\n"
             "garbage line\n1|2025-01-02T00:00:00Z|a|one again\n3|2025-01-01T00:00:00Z|c|three\n");
  write_file(dir + "/tomb", "2|2025-01-03T00:00:00Z|\n");
  long n = 0;
  ASSERT_EQ(kiv_count_live(dir.c_str(), &n), 0);
  EXPECT_EQ(n, 2);
}

TEST_F(QueryTest, StatsOnAnEmptyIndexAndOnFailure) {
  captured out;
  ASSERT_EQ(kiv_stats(dir.c_str(), out.f.get()), 0);
  // An index that has stored nothing yet is no error; the counts are simply zero.
  EXPECT_EQ(out.text(), "records: 0\nkeys: 0\ndeleted: 0\n");
  ASSERT_EQ(fs_mkdir(dir + "/tomb"), 0);
  captured none;
  EXPECT_EQ(kiv_stats(dir.c_str(), none.f.get()), -1);
  // A failure prints nothing at all, so the counts have to be complete before the first line is
  // written.
  EXPECT_EQ(none.text(), "");
}

}  // namespace
