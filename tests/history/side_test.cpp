// The keyed side files and the tomb: formats, look-up rules, rewrites, torn
// tails, field checks, and files that exist but cannot be opened.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <string>
#include <vector>

#include "engine/kiv.h"
#include "history/history.h"
#include "testutil/index_fixture.h"
#include "testutil/testutil.h"

using kivtest::file_exists;
using kivtest::read_file;
using kivtest::temp_dir;
using kivtest::write_file;

namespace {

constexpr const char* T1 = "2025-03-01T09:30:00Z";
constexpr const char* T2 = "2025-03-02T09:30:00Z";
constexpr const char* H1 = "0123456789abcdef";
constexpr const char* H2 = "fedcba9876543210";

struct fixture : ::testing::Test {
  temp_dir tmp;
  kivtest::locked_dir lk{tmp.path()};
  const char* dir() const { return tmp.path().c_str(); }
  kiv_lock_token held() { return lk.token(); }
  std::string file(const char* name) const { return tmp / name; }
};

// ---------------------------------------------------------------- tomb

using TombTest = fixture;

TEST_F(TombTest, AppendLookupAndShortForms) {
  EXPECT_EQ(tomb_contains(dir(), 1), 0);  // missing file: nothing found
  EXPECT_EQ(tomb_active(dir()), 0);
  ASSERT_EQ(tomb_append(held(), 7, T1, H1), 0);
  EXPECT_EQ(read_file(file("tomb")), std::string("7|") + T1 + "|" + H1 + "\n");
  // Older short forms: ID|TIME and ID alone.
  write_file(file("tomb"), read_file(file("tomb")) + "8|" + T2 + "\n9\n7|" + T2 + "|" + H2 + "\n");
  EXPECT_EQ(tomb_active(dir()), 1);
  std::string t;
  long id = 0;
  EXPECT_EQ(tomb_contains(dir(), 9), 1);
  EXPECT_EQ(tomb_contains(dir(), 70), 0);
  EXPECT_EQ(tomb_lookup(dir(), 8, &t), 1);
  EXPECT_EQ(t, T2);
  EXPECT_EQ(tomb_lookup(dir(), 7, &t), 1);  // the last line of the id decides
  EXPECT_EQ(t, T2);
  EXPECT_EQ(tomb_lookup(dir(), 9, &t), 1);
  EXPECT_EQ(t, "");
  EXPECT_EQ(tomb_lookup_hash(dir(), H1, &t, &id), 1);
  EXPECT_EQ(t, T1);
  EXPECT_EQ(id, 7);
  EXPECT_EQ(tomb_lookup_hash(dir(), "", &t, &id), 0);
  EXPECT_EQ(tomb_lookup_hash(dir(), T2, &t, &id), 0);  // an ID|TIME line never matches by hash

  struct seen {
    std::vector<long> ids;
    std::vector<std::string> hashes;
  } s;
  ASSERT_EQ(tomb_each(
                dir(),
                [](long i, std::string_view, std::string_view h, void* u) {
                  static_cast<seen*>(u)->ids.push_back(i);
                  static_cast<seen*>(u)->hashes.emplace_back(h);
                  return 0;
                },
                &s),
            0);
  EXPECT_EQ(s.ids, (std::vector<long>{7, 8, 9, 7}));
  EXPECT_EQ(s.hashes, (std::vector<std::string>{H1, "", "", H2}));
}

TEST_F(TombTest, RemovalsRestampAndTheThreeOutcomes) {
  ASSERT_EQ(tomb_append(held(), 1, T1, H1), 0);
  ASSERT_EQ(tomb_append(held(), 2, T1, H2), 0);
  std::string before = read_file(file("tomb"));
  ASSERT_EQ(tomb_remove(held(), 5), 0);  // nothing matched: untouched
  EXPECT_EQ(read_file(file("tomb")), before);
  EXPECT_FALSE(file_exists(file("tomb.tmp")));

  ASSERT_EQ(tomb_restamp(held(), 1, T2, H1), 0);  // the old line goes, the new one is last
  EXPECT_EQ(read_file(file("tomb")), std::string("2|") + T1 + "|" + H2 + "\n1|" + T2 + "|" + H1 + "\n");
  ASSERT_EQ(tomb_remove_hash(held(), H2), 0);
  EXPECT_EQ(tomb_contains(dir(), 2), 0);
  ASSERT_EQ(tomb_remove(held(), 1), 0);  // nothing left: the file goes
  EXPECT_FALSE(file_exists(file("tomb")));
  EXPECT_EQ(tomb_remove(held(), 1), 0);           // missing: fine
  EXPECT_EQ(tomb_restamp(held(), 3, T1, H1), 0);  // restamp of a missing file creates the line
  EXPECT_EQ(tomb_contains(dir(), 3), 1);
}

TEST_F(TombTest, FieldsAreCheckedBeforeWriting) {
  const struct {
    long id;
    std::string time, hash;
    int want;
  } rows[] = {
      {1, T1, H1, 0},
      {1, "", "", 0},            // both may be empty
      {2, "2025-03-01", H1, 0},  // a date alone passes the time test
      {0, T1, H1, -1},           // ids start at 1
      {-3, T1, H1, -1},
      {1, "2025-03-01T09:30:00Z|x", H1, -1},       // a bar would add a field
      {1, std::string(T1) + "\n", H1, -1},         // a line feed would add a line
      {1, "2025-03-01T09:30:00.123456Z", H1, -1},  // above 23 characters / not the time form
      {1, "yesterday", H1, -1},
      {1, T1, "0123456789ABCDEF", -1},  // not lowercase
      {1, T1, "0123456789abcde", -1},   // 15 digits
      {1, T1, "0123456789abcdef|9", -1},
  };
  for (const auto& r : rows)
    EXPECT_EQ(tomb_append(held(), r.id, r.time, r.hash), r.want) << r.time << " " << r.hash;
  // Only the three good rows were written.
  EXPECT_EQ(read_file(file("tomb")), std::string("1|") + T1 + "|" + H1 + "\n1||\n2|2025-03-01|" + H1 + "\n");
  EXPECT_EQ(tomb_restamp(held(), 1, "bad|time", H1), -1);
}

TEST_F(TombTest, SetLoadsOnceAndStaysSmall) {
  write_file(file("tomb"), std::string("3|") + T1 + "|" + H1 + "\n64\n65|x\n2000000000||\n-4\nabc\n");
  tomb_set s;
  ASSERT_EQ(tomb_set_load(dir(), s), 0);
  EXPECT_TRUE(s.any());
  for (long id : {3L, 64L, 65L, 2000000000L}) EXPECT_TRUE(s.contains(id)) << id;
  for (long id : {0L, 1L, 4L, 63L, 66L, 1999999999L, -4L}) EXPECT_FALSE(s.contains(id)) << id;
  // A huge id is kept apart, not by growing the bits.
  EXPECT_LT(s.dense_bytes(), size_t{1} << 22);

  tomb_set none;
  temp_dir other;
  ASSERT_EQ(tomb_set_load(other.path().c_str(), none), 0);
  EXPECT_FALSE(none.any());
}

// The look-ups a writer makes under the lock read the file once for the
// hold; after every kind of write (through the side-file writers, and by
// hand, as a writer that does not use them would) they must answer what a
// fresh read of the file answers.
void expect_tomb_agrees(kiv_index* ix, const char* dir, const char* step) {
  for (long id = 0; id <= 10; ++id) {
    std::string want, got;
    int w = tomb_lookup(dir, id, &want);
    EXPECT_EQ(tomb_lookup_locked(ix, id, &got), w) << step << ": id " << id;
    EXPECT_EQ(got, want) << step << ": id " << id;
    EXPECT_EQ(tomb_lookup_locked(ix, id, nullptr), tomb_contains(dir, id)) << step << ": id " << id;
  }
  for (const char* h : {H1, H2, "", T1}) {
    std::string want, got;
    long wid = -9, gid = -9;
    int w = tomb_lookup_hash(dir, h, &want, &wid);
    EXPECT_EQ(tomb_lookup_hash_locked(ix, h, &got, &gid), w) << step << ": hash " << h;
    EXPECT_EQ(got, want) << step << ": hash " << h;
    EXPECT_EQ(gid, wid) << step << ": hash " << h;
  }
}

TEST_F(TombTest, HeldLookUpsFollowEveryWriteOfTheHold) {
  kiv_lock_token t = held();
  kiv_index* ix = t.index();
  const struct {
    const char* step;
    std::function<int()> write;
  } steps[] = {
      {"no file", [] { return 0; }},
      {"append", [&] { return tomb_append(held(), 7, T1, H1); }},
      {"append of the same id", [&] { return tomb_append(held(), 7, T2, H2); }},
      {"short forms by hand",
       [&] {
         write_file(file("tomb"), read_file(file("tomb")) + "8|" + T2 + "\n9\n3|" + T1 + "|" + H2 + "\n");
         return 0;
       }},
      {"restamp", [&] { return tomb_restamp(held(), 8, T1, H1); }},
      {"remove by hash", [&] { return tomb_remove_hash(held(), H2); }},
      {"remove of an absent id", [&] { return tomb_remove(held(), 5); }},
      {"remove", [&] { return tomb_remove(held(), 9); }},
      {"many",
       [&] {
         return tomb_write_many(held(), {{7, T2, H2}}, {{2, T1, H1}});
       }},
      {"replaced by hand",
       [&] {
         write_file(file("tomb"), std::string("4|") + T2 + "|" + H1 + "\n");
         return 0;
       }},
      {"removed by hand", [&] { return ::unlink(file("tomb").c_str()); }},
  };
  for (const auto& s : steps) {
    ASSERT_EQ(s.write(), 0) << s.step;
    expect_tomb_agrees(ix, dir(), s.step);
  }
}

// ---------------------------------------------------------------- keyed files

using KfileTest = fixture;

TEST_F(KfileTest, ParseTable) {
  const struct {
    std::string line;
    int rc;
    long id;
    std::string time, hash, key;
  } rows[] = {
      {"5|work", 0, 5, "", "", "work"},
      {std::string("5|") + T1 + "|" + H1 + "|work", 0, 5, T1, H1, "work"},
      {std::string("5|") + T1 + "|" + H1 + "|a|b\r\n", 0, 5, T1, H1, "a|b"},  // the key runs to the end
      {"5|x|y", -1, 0, "", "", ""},                                           // exactly two bars
      {"5", -1, 0, "", "", ""},
      {"abc|k", 0, 0, "", "", "k"},  // atol of "abc" is 0
  };
  for (const auto& r : rows) {
    kfile_line f;
    ASSERT_EQ(kfile_parse(r.line, f), r.rc) << r.line;
    if (r.rc != 0) continue;
    EXPECT_EQ(f.id, r.id) << r.line;
    EXPECT_EQ(f.time, r.time) << r.line;
    EXPECT_EQ(f.hash, r.hash) << r.line;
    EXPECT_EQ(f.key, r.key) << r.line;
  }
}

TEST_F(KfileTest, LookupsFoldCaseAndTheLastLineWins) {
  ASSERT_EQ(ktomb_append(held(), 4, T1, H1, "Work"), 0);
  EXPECT_EQ(read_file(file("ktomb")), std::string("4|") + T1 + "|" + H1 + "|work\n");
  write_file(file("ktomb"), read_file(file("ktomb")) + "4|x|y\n4|home\n" + "4|" + T2 + "|" + H1 + "|work\n");
  std::string t;
  EXPECT_EQ(ktomb_lookup(dir(), 4, "WORK", &t), 1);
  EXPECT_EQ(t, T2);
  EXPECT_EQ(ktomb_lookup(dir(), 4, "home", &t), 1);  // the older ID|KEY form
  EXPECT_EQ(t, "");
  EXPECT_EQ(ktomb_contains(dir(), 4, "home"), 1);
  EXPECT_EQ(ktomb_contains(dir(), 5, "home"), 0);
  EXPECT_EQ(kfile_contains(dir(), 4, "x"), 0);    // the two-bar line is no line
  EXPECT_EQ(ktomb_lookup(dir(), 4, "", &t), -1);  // an empty key cannot be encoded
  EXPECT_EQ(ktomb_append(held(), 4, T1, H1, ""), -1);
  EXPECT_EQ(ktomb_append(held(), 4, T1, H1, std::string(600, 'k')), -1);  // never cut to fit

  std::vector<std::string> keys;
  ASSERT_EQ(ktomb_each(dir(),
                       [&keys](long, std::string_view, std::string_view, std::string_view k) {
                         keys.emplace_back(k);
                         return 0;
                       }),
            0);
  EXPECT_EQ(keys, (std::vector<std::string>{"work", "home", "work"}));
  // A non-zero result stops the walk and is what it returns.
  int calls = 0;
  EXPECT_EQ(ktomb_each(dir(),
                       [&calls](long, std::string_view, std::string_view, std::string_view) {
                         ++calls;
                         return 7;
                       }),
            7);
  EXPECT_EQ(calls, 1);
}

TEST_F(KfileTest, ReplaceRemoveAndRehash) {
  ASSERT_EQ(katt_add(held(), 1, T1, H1, "a"), 0);
  ASSERT_EQ(katt_add(held(), 1, T1, H1, "b"), 0);
  ASSERT_EQ(katt_add(held(), 2, T1, H2, "a"), 0);
  write_file(file("katt"), read_file(file("katt")) + "1|odd|line\n");
  // katt_set: the replaced line moves to the end; other keys, other records
  // and an unparseable line stay as they were.
  ASSERT_EQ(katt_set(held(), 1, T2, H1, "A"), 0);
  EXPECT_EQ(read_file(file("katt")), std::string("1|") + T1 + "|" + H1 + "|b\n2|" + T1 + "|" + H2 +
                                         "|a\n1|odd|line\n1|" + T2 + "|" + H1 + "|a\n");
  // Rehash: only lines of the record with a non-empty, different hash.
  std::string before = read_file(file("katt"));
  ASSERT_EQ(katt_rehash(held(), 1, H1), 0);
  EXPECT_EQ(read_file(file("katt")), before);
  ASSERT_EQ(katt_rehash(held(), 1, H2), 0);
  std::string t;
  EXPECT_EQ(read_file(file("katt")), std::string("1|") + T1 + "|" + H2 + "|b\n2|" + T1 + "|" + H2 +
                                         "|a\n1|odd|line\n1|" + T2 + "|" + H2 + "|a\n");
  EXPECT_EQ(katt_rehash(held(), 1, "nothex"), -1);

  std::string_view a = "a";
  ASSERT_EQ(katt_forget(held(), 1, &a), 0);
  EXPECT_EQ(katt_lookup(dir(), 1, "a", &t), 0);
  EXPECT_EQ(katt_lookup(dir(), 1, "b", &t), 1);
  ASSERT_EQ(katt_forget(held(), 1, nullptr), 0);  // every key of the record
  EXPECT_EQ(katt_lookup(dir(), 1, "b", &t), 0);
  EXPECT_EQ(read_file(file("katt")), std::string("2|") + T1 + "|" + H2 + "|a\n1|odd|line\n");
  ASSERT_EQ(katt_forget(held(), 2, nullptr), 0);
  EXPECT_TRUE(file_exists(file("katt")));  // the unparseable line is kept
  write_file(file("ktomb"), "3||" + std::string("|k\n"));
  ASSERT_EQ(ktomb_rehash(held(), 3, H1), 0);  // only an empty hash: byte for byte unchanged
  EXPECT_EQ(read_file(file("ktomb")), "3|||k\n");
  ASSERT_EQ(ktomb_remove(held(), 3, "k"), 0);  // the last line: the file goes
  EXPECT_FALSE(file_exists(file("ktomb")));
  EXPECT_EQ(ktomb_active(dir()), 0);
  // A later removal replaces an earlier one of the same record and key.
  ASSERT_EQ(ktomb_append(held(), 3, T1, H1, "k"), 0);
  ASSERT_EQ(ktomb_set(held(), 3, T2, H1, "k"), 0);
  EXPECT_EQ(read_file(file("ktomb")), std::string("3|") + T2 + "|" + H1 + "|k\n");
}

TEST_F(KfileTest, HeldLookUpsFollowEveryWriteOfTheHold) {
  kiv_lock_token t = held();
  kiv_index* ix = t.index();
  auto agrees = [&](const char* step) {
    for (long id = 1; id <= 4; ++id)
      for (const char* k : {"work", "WORK", "home", "x"}) {
        std::string want, got;
        int w = ktomb_lookup(dir(), id, k, &want);
        EXPECT_EQ(ktomb_lookup_locked(ix, id, k, &got), w) << step << ": " << id << " " << k;
        EXPECT_EQ(got, want) << step << ": " << id << " " << k;
        w = katt_lookup(dir(), id, k, &want);
        EXPECT_EQ(katt_lookup_locked(ix, id, k, &got), w) << step << ": katt " << id << " " << k;
        EXPECT_EQ(got, want) << step << ": katt " << id << " " << k;
      }
    std::string got;
    EXPECT_EQ(ktomb_lookup_locked(ix, 1, "", &got), -1) << step;  // an empty key cannot be encoded
  };
  std::string_view work = "work";
  const struct {
    const char* step;
    std::function<int()> write;
  } steps[] = {
      {"no file", [] { return 0; }},
      {"append", [&] { return ktomb_append(held(), 1, T1, H1, "Work"); }},
      {"set", [&] { return ktomb_set(held(), 1, T2, H1, "work"); }},
      {"older forms by hand",
       [&] {
         write_file(file("ktomb"),
                    read_file(file("ktomb")) + "2|home\n2|x|y\n3|" + T1 + "|" + H2 + "|work\n");
         return 0;
       }},
      {"remove of an absent key", [&] { return ktomb_remove(held(), 2, "work"); }},
      {"remove", [&] { return ktomb_remove(held(), 2, "home"); }},
      {"remove of many",
       [&] {
         return kfile_remove_many(held(), "ktomb", {3, 4}, &work);
       }},
      {"appended by hand",
       [&] {
         write_file(file("ktomb"), read_file(file("ktomb")) + "4|" + T1 + "|" + H1 + "|home\n");
         return 0;
       }},
      {"attachments",
       [&] { return katt_add(held(), 1, T1, H1, "work") | katt_add(held(), 2, T1, H2, "home"); }},
      {"attachment set", [&] { return katt_set(held(), 1, T2, H1, "Work"); }},
      {"attachment forgotten", [&] { return katt_forget(held(), 2, nullptr); }},
      {"remove of the last", [&] { return ktomb_remove(held(), 1, "WORK"); }},
      {"remove", [&] { return ktomb_remove(held(), 4, "home"); }},
  };
  for (const auto& s : steps) {
    ASSERT_EQ(s.write(), 0) << s.step;
    agrees(s.step);
  }
}

// ---------------------------------------------------------------- torn tails

struct torn_case {
  const char* name;
  std::string whole;                      // committed lines
  std::string torn;                       // the fragment of an append cut short
  std::function<int(const char*)> probe;  // should not see the fragment: 0
  std::function<int(const kiv_lock_token&)> append;
};

TEST_F(KfileTest, TornTailsAreIgnoredAndCutByTheNextAppend) {
  std::string line1 = std::string("1|") + T1 + "|" + H1;
  const torn_case cases[] = {
      {"tomb", line1 + "\n", "12", [](const char* d) { return tomb_contains(d, 12); },
       [](const kiv_lock_token& d) { return tomb_append(d, 5, T2, H2); }},
      {"tomb", line1 + "\n", std::string("12|") + T1, [](const char* d) { return tomb_contains(d, 12); },
       [](const kiv_lock_token& d) { return tomb_append(d, 5, T2, H2); }},
      {"ktomb", line1 + "|work\n", std::string("1|") + T1 + "|" + H1 + "|wo",
       [](const char* d) { return ktomb_contains(d, 1, "wo"); },
       [](const kiv_lock_token& d) { return ktomb_append(d, 5, T2, H2, "x"); }},
      {"katt", line1 + "|work\n", std::string("1|") + T2 + "|" + H1 + "|work",
       [](const char* d) {
         std::string t;
         int r = katt_lookup(d, 1, "work", &t);
         return r == 1 && t == T1 ? 0 : 1;  // the committed time, not the torn one
       },
       [](const kiv_lock_token& d) { return katt_add(d, 5, T2, H2, "x"); }},
      {"edits", std::string(T1) + "|" + H1 + "|new\n", std::string(T2) + "|" + H2 + "|hal",
       [](const char* d) { return edits_known(d, H2, T1); },
       [](const kiv_lock_token& d) { return edits_append(d, T2, H1, "v"); }},
  };
  for (const auto& c : cases) {
    temp_dir d;
    kivtest::locked_dir lk{d.path()};
    std::string path = d / c.name;
    write_file(path, c.whole + c.torn);
    EXPECT_EQ(c.probe(d.path().c_str()), 0) << c.name << " " << c.torn;
    ASSERT_EQ(c.append(lk.token()), 0) << c.name;
    std::string after = read_file(path);
    EXPECT_EQ(after.substr(0, c.whole.size()), c.whole) << c.name;
    // Exactly one whole line follows the committed ones: the fragment is gone.
    std::string added = after.substr(c.whole.size());
    EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << c.name << ": " << added;
    EXPECT_EQ(added.find(c.torn), std::string::npos) << c.name << ": the fragment became a line";
    EXPECT_EQ(after.back(), '\n');
    EXPECT_EQ(c.probe(d.path().c_str()), 0) << c.name;
  }
}

// A rewrite copies everything before its first change as it stood, however
// long; one that changes nothing leaves the very same file (no copy renamed
// over it) and no staging file behind.
TEST_F(KfileTest, RewritesCopyTheLinesBeforeTheFirstChangeAndOnlyWhenSomethingChanges) {
  std::string lines;
  for (long id = 1; id <= 3000; ++id)
    lines += std::to_string(id) + "|" + T1 + "|" + H1 + "|k" + std::to_string(id % 7) + "\n";
  ASSERT_GT(lines.size(), 2u * 65536);
  write_file(file("ktomb"), lines);
  struct stat before {};
  ASSERT_EQ(stat(file("ktomb").c_str(), &before), 0);
  ASSERT_EQ(ktomb_remove(held(), 2500, "nothere"), 0);
  ASSERT_EQ(ktomb_remove(held(), 4000, "k1"), 0);
  struct stat after {};
  ASSERT_EQ(stat(file("ktomb").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(read_file(file("ktomb")), lines);
  EXPECT_FALSE(file_exists(file("ktomb.tmp")));

  std::string gone = std::string("2500|") + T1 + "|" + H1 + "|k1\n";
  ASSERT_NE(lines.find(gone), std::string::npos);
  ASSERT_EQ(ktomb_remove(held(), 2500, "K1"), 0);
  std::string want = lines;
  want.erase(want.find(gone), gone.size());
  EXPECT_EQ(read_file(file("ktomb")), want);
  EXPECT_FALSE(file_exists(file("ktomb.tmp")));
}

TEST_F(KfileTest, RewritesDropATornTail) {
  write_file(file("katt"), std::string("1|") + T1 + "|" + H1 + "|a\n2|" + T1 + "|" + H1 + "|b\n3|" + T1);
  ASSERT_EQ(katt_forget(held(), 1, nullptr), 0);
  EXPECT_EQ(read_file(file("katt")), std::string("2|") + T1 + "|" + H1 + "|b\n");
}

// ---------------------------------------------------------------- unopenable files

TEST_F(KfileTest, AFileThatExistsButCannotBeOpenedIsAnError) {
  // Two shapes of "exists but unreadable" that work even for root: a
  // directory in the file's place, and a symbolic link loop.
  for (int shape = 0; shape < 2; ++shape) {
    temp_dir d;
    kivtest::locked_dir lk{d.path()};
    (void)lk.token();  // the lock first: opening would refuse these files
    const char* dp = d.path().c_str();
    for (const char* name : {"tomb", "ktomb", "katt", "edits", "mts", "sts"}) {
      std::string p = d / name;
      if (shape == 0) {
        ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
      } else {
        ASSERT_EQ(::symlink(p.c_str(), p.c_str()), 0);
      }
    }
    std::string t;
    long id = 0;
    tomb_set s;
    kiv_edits_mem m;
    std::string_view k = "k";
    const std::pair<const char*, int> results[] = {
        {"tomb_contains", tomb_contains(dp, 1)},
        {"tomb_lookup", tomb_lookup(dp, 1, &t)},
        {"tomb_lookup_hash", tomb_lookup_hash(dp, H1, &t, &id)},
        {"tomb_remove", tomb_remove(lk.token(), 1)},
        {"tomb_remove_hash", tomb_remove_hash(lk.token(), H1)},
        {"tomb_append", tomb_append(lk.token(), 1, T1, H1)},
        {"tomb_restamp", tomb_restamp(lk.token(), 1, T1, H1)},
        {"tomb_active", tomb_active(dp)},
        {"tomb_set_load", tomb_set_load(dp, s)},
        {"ktomb_contains", ktomb_contains(dp, 1, "k")},
        {"ktomb_lookup", ktomb_lookup(dp, 1, "k", &t)},
        {"ktomb_append", ktomb_append(lk.token(), 1, T1, H1, "k")},
        {"ktomb_remove", ktomb_remove(lk.token(), 1, "k")},
        {"ktomb_active", ktomb_active(dp)},
        {"katt_lookup", katt_lookup(dp, 1, "k", &t)},
        {"katt_set", katt_set(lk.token(), 1, T1, H1, "k")},
        {"katt_forget", katt_forget(lk.token(), 1, &k)},
        {"katt_rehash", katt_rehash(lk.token(), 1, H2)},
        {"edits_known", edits_known(dp, H1, T1)},
        {"edits_append", edits_append(lk.token(), T1, H1, "v")},
        {"edits_mem_load", edits_mem_load(dp, m)},
        {"edits_active", edits_active(dp)},
        {"mts_set", mts_set(lk.token(), 1, T1)},
        {"mts_get", mts_get(dp, 1, &t)},
        {"sts_clear", sts_clear(lk.token(), 1)},
        {"sts_active", sts_active(dp)},
        {"mts_effective", mts_effective(dp, 1, T1, &t)},
        {"mts_forget_dead", mts_forget_dead(lk.token())},
    };
    for (const auto& [what, r] : results)
      EXPECT_EQ(r, -1) << what << (shape == 0 ? " (directory)" : " (loop)");
  }
}

}  // namespace
