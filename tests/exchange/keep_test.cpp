// kiv --import-keep through the real binary, over a committed folder of
// notes in the shapes a real notes-folder export takes, plus the files a
// hostile or damaged folder holds (made here: a FIFO, a directory, a
// symbolic link, a file over the size limit).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testutil/testutil.h"

using kivtest::kiv_env;

namespace {

const std::string k_keep = std::string(KIV_SOURCE_DIR) + "/tests/exchange/fixtures/keep";

// A copy of the fixture folder inside the test's HOME, so files can be added.
std::string copy_keep(const kiv_env& env) {
  std::string dir = env.work + "/Takeout/Keep";
  std::filesystem::create_directories(dir);
  for (const auto& e : std::filesystem::directory_iterator(k_keep))
    std::filesystem::copy_file(e.path(), dir + "/" + e.path().filename().string());
  return dir;
}

std::vector<std::string> sorted_lines(const std::string& s) {
  std::vector<std::string> v;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find('\n', i);
    if (j == std::string::npos) j = s.size();
    v.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  std::sort(v.begin(), v.end());
  return v;
}

// What a recall of KEY prints, ids dropped, lines sorted (the folder's
// listing order is not fixed, so neither are the ids).
std::vector<std::string> recall(const kiv_env& env, const std::string& key) {
  auto r = env.run({key});
  std::vector<std::string> out;
  for (auto& l : sorted_lines(r.out)) {
    size_t bar = l.find('|');
    out.push_back(bar == std::string::npos ? l : l.substr(bar + 1));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ImportKeep, FolderFilesItsNotesExactly) {
  kiv_env env;
  std::string dir = copy_keep(env);
  auto r = env.run({"--import-keep", dir});
  EXPECT_EQ(r.status, 0) << r.err;
  // Five notes; trashed, empty and broken files skipped (the broken one with a line).
  EXPECT_EQ(r.err, "import-keep: " + dir + "/broken.json is not a JSON note, skipped\n" +
                       "imported 5, skipped 3\nfiled under 'keep'; to undo: kiv --del-under keep\n");
  // Two labels, Work Ideas and work: the keys work, ideas (no duplicate).
  EXPECT_EQ(recall(env, "ideas"), std::vector<std::string>{"Call Bob about the \"roof\""});
  EXPECT_EQ(recall(env, "work"), std::vector<std::string>{"Call Bob about the \"roof\""});
  // A \u0000 escape keeps the rest of the text; a surrogate pair is one character.
  EXPECT_EQ(recall(env, "stuff"), std::vector<std::string>{"before\xef\xbf\xbd"
                                                           "after \xf0\x9f\x98\x80 caf\xc3\xa9 / tab here"});
  // Title and text: a document of both; a checklist: lines beginning "- ";
  // the label "-home" is filed as the word home.
  auto home = env.run({"home"});
  EXPECT_NE(home.out.find("Shopping\neggs\nflour"), std::string::npos) << home.out;
  EXPECT_NE(home.out.find("- milk\n- bread & butter"), std::string::npos) << home.out;
  auto keep = recall(env, "keep");
  EXPECT_NE(std::find(keep.begin(), keep.end(), "archived notes are imported too"), keep.end());
  EXPECT_EQ(env.run({"--find", "thrown away"}).out, "");
  EXPECT_EQ(env.run({"--find", "case-sensitive"}).out, "");
  EXPECT_EQ(env.run({"--check"}).status, 0);
}

TEST(ImportKeep, ImportingTwiceAddsNoSecondRecordOrDocument) {
  kiv_env env;
  std::string dir = copy_keep(env);
  ASSERT_EQ(env.run({"--import-keep", dir}).status, 0);
  const std::string dump = env.run({"--dump"}).out;
  size_t blobs = 0;
  for (const auto& e : std::filesystem::directory_iterator(env.home + "/.kiv/blobs")) (void)e, ++blobs;
  auto again = env.run({"--import-keep", dir});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("imported 5, skipped 3\n"), std::string::npos) << again.err;
  EXPECT_EQ(env.run({"--dump"}).out, dump);
  size_t blobs2 = 0;
  for (const auto& e : std::filesystem::directory_iterator(env.home + "/.kiv/blobs")) (void)e, ++blobs2;
  EXPECT_EQ(blobs2, blobs);
  // A document saved by hand with a note's text gains the note's keys.
  kiv_env other;
  auto d = other.run({"--doc", "mine"}, "Shopping\neggs\nflour");
  ASSERT_EQ(d.status, 0) << d.err;
  std::string dir2 = copy_keep(other);
  ASSERT_EQ(other.run({"--import-keep", dir2}).status, 0);
  EXPECT_EQ(other.run({"mine", "home", "keep"}).out, other.run({"mine"}).out);
  EXPECT_EQ(other.run({"--del-under", "keep", "-y"}).out, "deleted 5\n");
  EXPECT_EQ(other.run({"keep"}).status, 1);
}

TEST(ImportKeep, OnlyRegularFilesAreReadAndLinksAreNotFollowed) {
  kiv_env env;
  std::string dir = env.work + "/Keep";
  std::filesystem::create_directories(dir + "/folder.json");
  ASSERT_EQ(mkfifo((dir + "/pipe.json").c_str(), 0600), 0);
  kivtest::write_file(env.work + "/outside.txt", "{\"title\":\"secret from outside\"}");
  ASSERT_EQ(symlink((env.work + "/outside.txt").c_str(), (dir + "/link.json").c_str()), 0);
  kivtest::write_file(dir + "/big.json", "{\"title\":\"" + std::string(262200, 'x') + "\"}");
  kivtest::write_file(dir + "/ok.json", "{\"title\":\"fine\"}");
  auto r = env.run({"--import-keep", dir});
  EXPECT_EQ(r.status, 0);
  auto lines = sorted_lines(r.err);
  std::vector<std::string> want = {
      "filed under 'keep'; to undo: kiv --del-under keep",
      "import-keep: " + dir + "/big.json is over 262143 bytes, skipped",
      "import-keep: " + dir + "/folder.json is not a regular file, skipped",
      "import-keep: " + dir + "/link.json is a symbolic link, skipped",
      "import-keep: " + dir + "/pipe.json is not a regular file, skipped",
      "imported 1, skipped 4",
  };
  std::sort(want.begin(), want.end());
  EXPECT_EQ(lines, want) << r.err;
  EXPECT_EQ(env.run({"keep"}).out, "1|fine\n");
}

TEST(ImportKeep, RefusalsSayWhy) {
  kiv_env env;
  kivtest::write_file(env.work + "/takeout.ZIP", "PK\x03\x04");
  kivtest::write_file(env.work + "/note.json", "{}");
  struct refusal {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<refusal> cases = {
      {{"--import-keep", env.work + "/takeout.ZIP"},
       "kiv: --import-keep: extract the .zip first, then pass the Keep folder inside it\n"},
      {{"--import-keep", env.work + "/note.json"},
       "kiv: --import-keep: '" + env.work + "/note.json' is not a directory of Keep .json files\n"},
      {{"--import-keep", env.work + "/nothing"},
       "kiv: --import-keep: cannot open '" + env.work + "/nothing'\n"},
      {{"--import-keep"}, "kiv: --import-keep needs the extracted Takeout Keep folder\n"},
  };
  for (const auto& c : cases) {
    auto r = env.run(c.args);
    EXPECT_EQ(r.status, 1) << c.args.back();
    EXPECT_EQ(r.err, c.err);
  }
  std::string empty = env.work + "/empty";
  std::filesystem::create_directories(empty);
  auto r = env.run({"--import-keep", empty});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "imported 0\nfiled under 'keep'; to undo: kiv --del-under keep\n");
}

}  // namespace
