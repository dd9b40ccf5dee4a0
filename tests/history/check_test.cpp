// The invariant checker: silent on sound indexes, and each kind of damage
// reported under its own kind, from the smallest files that show it.
#include "history/check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "engine/edit.h"
#include "engine/kiv.h"
#include "history/compact.h"
#include "history/del.h"
#include "platform/platform.h"
#include "testutil/testutil.h"

using kivtest::read_file;
using kivtest::temp_dir;
using kivtest::write_file;

namespace {

namespace fsx = std::filesystem;

// What one check run reported. kinds drops duplicates, which suits a membership test, while texts
// keeps each report in order for failure messages.
struct found {
  std::set<kiv_check_kind> kinds;
  std::vector<std::string> texts;
};

// Returns what kiv_check returns: the number of problems, or -1 when the check itself fails. The
// lambda captures nothing so that it converts to a plain function pointer, and f travels through
// the user pointer instead.
long run_check(kiv_index* index, found& f) {
  return kiv_check(
      index,
      [](const kiv_check_problem& p, void* u) {
        auto* f = static_cast<found*>(u);
        f->kinds.insert(p.kind);
        // Builds an owned string, so the text can still be read after the callback has returned.
        f->texts.push_back(std::string(kiv_check_kind_name(p.kind)) + ": " + std::string(p.text));
        // Zero asks for the next problem; a nonzero result ends the check early.
        return 0;
      },
      &f);
}

std::string all(const found& f) {
  std::string s;
  for (const auto& t : f.texts) s += t + "\n";
  return s;
}

// Splits text but leaves each newline on its line, so joining the pieces gives back the exact
// input. "a\nb" yields "a\n" and "b", and empty text yields nothing.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> v;
  size_t i = 0;
  while (i < text.size()) {
    size_t nl = text.find('\n', i);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    v.push_back(text.substr(i, end - i));
    i = end;
  }
  return v;
}

// A small sound index: two live records (one with two links), a deleted
// one, a removed key and a document.
void build(kiv_index* index) {
  // The damage cases rely on the ids and keys made here. At the end a lists 1, b lists 1 and 2,
  // doc lists 4, and the next free id is 5.
  std::string d = index->dir;
  ASSERT_EQ(kiv_put(index, "a b", "one"), 1);
  ASSERT_EQ(kiv_put(index, "b c", "two"), 2);
  ASSERT_EQ(kiv_put(index, "c", "three"), 3);
  // Gives record 1 a second store line, which is why multi has to name it.
  ASSERT_EQ(kiv_add(index, 1, "one, second link"), 0);
  ASSERT_EQ(kiv_del(index, 3), 0);
  // Record 2 loses c and record 3 is deleted, so no live record holds c any more.
  ASSERT_EQ(kiv_update(index, 2, "-c"), 0);
  ASSERT_EQ(fs_mkdir(d + "/blobs"), 0);
  write_file(d + "/blobs/n.txt", "body\n");
  ASSERT_EQ(kiv_put(index, "doc", "blobs/n.txt"), 4);
}

TEST(Check, SoundIndexesHaveNoProblems) {
  temp_dir tmp;
  kiv_index index{};
  ASSERT_EQ(kiv_open(&index, tmp.path().c_str()), 0);
  found empty;
  EXPECT_EQ(run_check(&index, empty), 0) << "a new index";
  build(&index);
  found f;
  EXPECT_EQ(run_check(&index, f), 0) << all(f);
  // Compaction drops deleted record 3 and rewrites the store, so the last check runs on a rebuilt
  // index.
  ASSERT_EQ(kiv_compact(&index), 0);
  found g;
  EXPECT_EQ(run_check(&index, g), 0) << all(g);
  kiv_close(&index);
}

// One way to break a sound index. apply gets only the directory and edits the files directly,
// without the open handle.
struct damage {
  const char* name;
  kiv_check_kind kind;
  void (*apply)(const std::string& dir);
};

TEST(Check, EachDamageIsReportedUnderItsKind) {
  damage cases[] = {
      {"a live record missing from a posting file", KIV_CHECK_POSTING,
       [](const std::string& d) { write_file(d + "/idx/b/b", "2\n"); }},
      {"an unsorted posting file", KIV_CHECK_POSTING,
       [](const std::string& d) { write_file(d + "/idx/b/b", "2\n1\n"); }},
      {"a repeated id", KIV_CHECK_POSTING,
       [](const std::string& d) { write_file(d + "/idx/b/b", "1\n1\n2\n"); }},
      {"a live record under a key it lacks", KIV_CHECK_POSTING,
       [](const std::string& d) { write_file(d + "/idx/a/a", "1\n2\n"); }},
      {"a removed key still posted", KIV_CHECK_POSTING,
       [](const std::string& d) { write_file(d + "/idx/c/c", "2\n3\n"); }},
      {"a posting of a record that does not exist", KIV_CHECK_POSTING,
       [](const std::string& d) { write_file(d + "/idx/a/a", "1\n4000\n"); }},
      {"a missing posting file", KIV_CHECK_POSTING,
       [](const std::string& d) { fsx::remove(d + "/idx/a/a"); }},
      {"a malformed posting line", KIV_CHECK_POSTING,
       [](const std::string& d) { write_file(d + "/idx/a/a", "1\nx\n"); }},
      {"off one entry short", KIV_CHECK_OFF,
       [](const std::string& d) {
         std::string off = read_file(d + "/off");
         // An off entry takes 12 bytes, so this cuts exactly the last one.
         write_file(d + "/off", off.substr(0, off.size() - 12));
       }},
      {"off pointing at the wrong line", KIV_CHECK_OFF,
       [](const std::string& d) {
         std::string off = read_file(d + "/off");
         // Overwrites the first entry with a copy of the second: e1 e2 e3 becomes e2 e2 e3. The
         // size stays right, so only the content gives the damage away.
         write_file(d + "/off", off.substr(12, 12) + off.substr(12));
       }},
      {"a multi-link record missing from multi", KIV_CHECK_MULTI,
       [](const std::string& d) { write_file(d + "/multi", ""); }},
      {"a value held by two records", KIV_CHECK_VALUE,
       [](const std::string& d) { (void)fs_append(d + "/store", "2|2025-01-01T00:00:00Z|b|one\n"); }},
      {"a record id at or above next_id", KIV_CHECK_ID,
       [](const std::string& d) {
         // next_id trusts its file while the store's last line is below it.
         (void)fs_append(d + "/store", "9|2025-01-01T00:00:00Z|zz|nine\n");
         (void)fs_append(d + "/store", "2|2025-01-01T00:00:00Z|b|two, later link\n");
         // The line appended above gives record 2 a second link, so multi must list it too, or
         // this case would bring in unrelated multi damage.
         write_file(d + "/multi", "1\n2\n");
       }},
      {"a first line out of order (an id given twice)", KIV_CHECK_ID,
       [](const std::string& d) {
         std::string kept;
         for (const auto& l : lines_of(read_file(d + "/store")))
           if (l.rfind("3|", 0) != 0) kept += l;
         // Record 3 now first appears after record 4, which breaks the rising order of first
         // lines.
         write_file(d + "/store", kept + "3|2025-01-01T00:00:00Z|zz|reborn\n");
         // The old offsets describe the store before its lines moved.
         fsx::remove(d + "/off");
       }},
      {"a tombstone at next_id", KIV_CHECK_ID,
       [](const std::string& d) { (void)fs_append(d + "/tomb", "5|2025-01-01T00:00:00Z|\n"); }},
      {"a torn store line", KIV_CHECK_STORE,
       [](const std::string& d) { write_file(d + "/store", read_file(d + "/store") + "5|20"); }},
      {"store.new left behind", KIV_CHECK_LEFTOVER,
       [](const std::string& d) { write_file(d + "/store.new", ""); }},
      {"a tree left at idx.gone", KIV_CHECK_LEFTOVER,
       [](const std::string& d) { fsx::create_directories(d + "/idx.gone/a"); }},
      {"a posting staging copy", KIV_CHECK_LEFTOVER,
       [](const std::string& d) { write_file(d + "/idx/b/.post.tmp", "1\n"); }},
      {"the new-tree marker", KIV_CHECK_LEFTOVER,
       [](const std::string& d) { write_file(d + "/idx/.compact-new", ""); }},
      {"a staging copy of a side file", KIV_CHECK_LEFTOVER,
       [](const std::string& d) { write_file(d + "/tomb.tmp", ""); }},
      {"an unfinished transfer", KIV_CHECK_LEFTOVER,
       [](const std::string& d) { write_file(d + "/blobs/.incoming-1", ""); }},
      {"a missing document", KIV_CHECK_DOCUMENT,
       [](const std::string& d) { fsx::remove(d + "/blobs/n.txt"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir tmp;
    kiv_index index{};
    ASSERT_EQ(kiv_open(&index, tmp.path().c_str()), 0);
    build(&index);
    // Comes after kiv_open, because opening repairs what an interrupted compaction leaves and
    // could undo the damage.
    c.apply(tmp.path());
    found f;
    long n = run_check(&index, f);
    EXPECT_GT(n, 0);
    // Tests membership, not equality, since one damage may also be reported under other kinds.
    EXPECT_TRUE(f.kinds.count(c.kind)) << all(f);
    kiv_close(&index);
  }
}

TEST(Check, ChangesNothingAndStopsWhenAsked) {
  temp_dir tmp;
  kiv_index index{};
  ASSERT_EQ(kiv_open(&index, tmp.path().c_str()), 0);
  build(&index);
  fsx::rename(tmp / "idx", tmp / "idx.bak");  // an interrupted pass, not repaired by the check
  write_file(tmp / "store.new", "");
  int calls = 0;
  // The counter goes from 0 to 1 on the first problem, and the callback returns 1 to stop. Two
  // leftovers are in place, so a check that ignored the request would push calls past 1.
  long n = kiv_check(
      &index, [](const kiv_check_problem&, void* u) { return ++*static_cast<int*>(u) == 1 ? 1 : 0; }, &calls);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(fsx::exists(tmp / "idx.bak"));
  EXPECT_TRUE(fsx::exists(tmp / "store.new"));
  // The check must not rebuild the missing tree either.
  EXPECT_FALSE(fsx::exists(tmp / "idx"));
  kiv_close(&index);
}

TEST(Check, AnUnreadableFileFailsTheCheck) {
  temp_dir tmp;
  kiv_index index{};
  ASSERT_EQ(kiv_open(&index, tmp.path().c_str()), 0);
  build(&index);
  fsx::remove(tmp / "tomb");
  // A directory under the file's name cannot be read as a file, whatever the user's permissions.
  // The file has to go first, as a directory cannot be created over it.
  fsx::create_directories(tmp / "tomb");
  found f;
  EXPECT_EQ(run_check(&index, f), -1);
  // The failure must also reach the callback as a text, not just show in the return value.
  EXPECT_FALSE(f.texts.empty());
  kiv_close(&index);
}

}  // namespace
