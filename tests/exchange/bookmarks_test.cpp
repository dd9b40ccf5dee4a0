// kiv --import-bookmarks through the real binary, over the committed
// fixtures: one written by a real browser, the CSV shapes of the read-later
// services, and files that show what a line-based reader gets wrong.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pty_run.h"
#include "testutil/testutil.h"

using kivtest::kiv_env;

namespace {

std::string fixture(const std::string& name) {
  return std::string(KIV_SOURCE_DIR) + "/tests/exchange/fixtures/" + name;
}

// The A lines (the records) of an export; a time of "*" in EXPECTED matches any stamp
// (a link without a date is dated at the import).
void expect_lines(const std::string& got, const std::vector<std::string>& expected, const std::string& what) {
  std::vector<std::string> lines;
  size_t i = 0;
  while (i < got.size()) {
    size_t j = got.find('\n', i);
    if (j == std::string::npos) j = got.size();
    if (got.compare(i, 2, "A|") == 0) lines.push_back(got.substr(i, j - i));
    i = j + 1;
  }
  ASSERT_EQ(lines.size(), expected.size()) << what << "\n" << got;
  for (size_t k = 0; k < lines.size(); ++k) {
    const std::string& e = expected[k];
    if (e.rfind("A|*|", 0) == 0) {
      ASSERT_GT(lines[k].size(), 23u) << what;
      EXPECT_EQ(lines[k].substr(0, 2), "A|") << what;
      EXPECT_EQ(lines[k][22], '|') << what << ": " << lines[k];
      EXPECT_EQ(lines[k].substr(23), e.substr(4)) << what;
    } else {
      EXPECT_EQ(lines[k], e) << what;
    }
  }
}

struct import_case {
  const char* file;
  const char* err;
  std::vector<std::string> records;  // the export's lines afterwards
};

const std::vector<import_case> k_cases = {
    // Written by the browser itself (see fixtures/README): nested folders,
    // tags, a keyword, entities, a bookmarklet, a file: URL, an untitled
    // link, a title equal to its URL, and folder and tag words beginning
    // with '-' that are filed as data.
    {"firefox-bookmarks.html",
     "imported 7\nfiled under 'bookmark'; to undo: kiv --del-under bookmark\n",
     {"A|2020-09-13T12:28:20Z|travel italy city food bookmark|https://rome.example.org/ Rome & Lazio",
      std::string("A|2020-09-13T12:30:00Z|travel italy bookmark|https://example.org/q?a=1&b=2 Caf\xc3\xa9 "
                  "\"Milano\" ") +
          "\xe2\x98\xba it's",
      "A|2020-09-13T12:31:40Z|travel bookmark|https://maps.example.org/ Maps",
      "A|2020-09-13T12:33:20Z|private bookmark|file:///home/user/notes.txt Local notes",
      "A|2020-09-13T12:35:00Z|private bookmark|https://untitled.example.org/",
      "A|2020-09-13T12:36:40Z|bookmark|javascript:(function(){alert(\"hi\"<1)})() Bookmarklet",
      "A|2020-09-13T12:38:20Z|draft read later bookmark|https://same.example.org/"}},
    // The whole file on one line, one tag broken across lines, numeric and
    // further named references (invalid ones stay as written), a date in
    // milliseconds, tag words of dashes only, and a link without href.
    {"one-line.html",
     "imported 3, skipped 1\nfiled under 'bookmark'; to undo: kiv --del-under bookmark\n",
     {"A|2020-09-13T12:28:20Z|caf\xc3\xa9 & bars x \xe2\x98\xba bookmark|https://a.example.org/?x=1&y=2 "
      "It's\xc2\xa0\xe2\x82\xac &#xZZ; &bogus; &#0; &#x110000;",
      "A|2020-09-13T12:28:20Z|caf\xc3\xa9 & bars bookmark|https://b.example.org/ Two lines",
      "A|*|bookmark|https://c.example.org/ c"}},
    // A byte-order mark, Windows line ends, a quoted title with a line feed
    // and doubled quotes, the Unread and Starred folders adding no key, a
    // URL with a blank and an empty URL skipped, an empty line passed over.
    {"instapaper.csv",
     "imported 3, skipped 2\nfiled under 'instapaper'; to undo: kiv --del-under instapaper\n",
     {"A|2020-09-13T12:26:40Z|instapaper|https://i1.example.org/ Quoted, with \"quotes\"  and a line feed",
      "A|2020-09-13T12:26:41Z|tech c++ instapaper|https://i2.example.org/",
      "A|*|instapaper|https://i3.example.org/ Starred one"}},
    // Tags split at '|', a dash-led tag, a time in milliseconds, a title
    // equal to the URL.
    {"pocket.csv",
     "imported 2\nfiled under 'pocket'; to undo: kiv --del-under pocket\n",
     {"A|2020-09-13T12:26:40Z|inbox read later pocket|https://p1.example.org/ P one",
      "A|2020-09-13T12:26:40Z|pocket|https://p2.example.org/"}},
    // Millisecond and +00:00 time stamps; a local time gives none; folders
    // split at '/'; a quoted note with a line feed in a column not read.
    {"raindrop.csv",
     "imported 3\nfiled under 'raindrop'; to undo: kiv --del-under raindrop\n",
     {"A|2023-05-01T10:20:30Z|tag one tag2 work projects raindrop|https://r1.example.org/ R one",
      "A|2023-05-01T10:20:30Z|raindrop|https://r2.example.org/ R two",
      "A|*|raindrop|https://r3.example.org/ R three"}},
    {"semicolon.csv",
     "imported 2\nfiled under 'link'; to undo: kiv --del-under link\n",
     {"A|*|a link|https://s1.example.org/ Semi one", "A|*|x y link|https://s2.example.org/ Semi; two"}},
};

TEST(ImportBookmarks, FixturesFileTheirLinksExactly) {
  for (const auto& c : k_cases) {
    SCOPED_TRACE(c.file);
    kiv_env env;
    auto r = env.run({"--import-bookmarks", fixture(c.file)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    auto e = env.run({"--export"});
    expect_lines(e.out, c.records, c.file);
    const std::string dump = env.run({"--dump"}).out;
    // A second import adds nothing and reports the same count.
    auto again = env.run({"--import-bookmarks", fixture(c.file)});
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.err, c.err);
    EXPECT_EQ(env.run({"--dump"}).out, dump);
    expect_lines(env.run({"--export"}).out, c.records, c.file);
  }
}

TEST(ImportBookmarks, KeysOfTheExportFindTheLinks) {
  kiv_env env;
  ASSERT_EQ(env.run({"--import-bookmarks", fixture("firefox-bookmarks.html")}).status, 0);
  // The folder "-Private" files its links under "private": the word is data.
  auto r = env.run({"private"});
  EXPECT_EQ(r.out, "4|file:///home/user/notes.txt Local notes\n5|https://untitled.example.org/\n");
  // A link inside Italy is under both folders; one after it only under travel.
  EXPECT_EQ(env.run({"travel", "italy"}).out.find("maps"), std::string::npos);
  EXPECT_NE(env.run({"travel"}).out.find("3|https://maps.example.org/ Maps"), std::string::npos);
}

TEST(ImportBookmarks, TheMarkerUndoesTheImportAndADeletionStays) {
  kiv_env env;
  ASSERT_EQ(env.run({"-v", "mine", "bookmark-free"}).status, 0);
  ASSERT_EQ(env.run({"--import-bookmarks", fixture("firefox-bookmarks.html")}).status, 0);
  auto d = env.run({"--del-under", "bookmark", "-y"});
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(d.out, "deleted 7\n");
  EXPECT_EQ(env.run({"bookmark"}).status, 1);
  EXPECT_EQ(env.run({"bookmark-free"}).out, "1|mine\n");
  // Deleted here after their bookmark dates: importing again brings none back.
  auto again = env.run({"--import-bookmarks", fixture("firefox-bookmarks.html")});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(env.run({"bookmark"}).status, 1);
}

TEST(ImportBookmarks, RefusalsSayWhyAndExitOne) {
  kiv_env env;
  std::string d = env.work + "/";
  kivtest::write_file(d + "a.zip", std::string("PK\x03\x04rest", 8));
  kivtest::write_file(d + "bom16.csv", std::string("\xff\xfeu\0r\0l\0", 8));
  kivtest::write_file(d + "plain16.csv", std::string("u\0r\0l\0\n\0", 8));
  kivtest::write_file(d + "empty.html", "  \n<html><body>no links</body></html>\n");
  ASSERT_EQ(mkfifo((d + "pipe").c_str(), 0600), 0);
  struct refusal {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string nourl = fixture("no-url.csv");
  const std::vector<refusal> cases = {
      {{"--import-bookmarks", d + "a.zip"},
       1,
       "kiv: --import-bookmarks: '" + d + "a.zip' is a zip; open it, then pass the .csv inside\n"},
      {{"--import-bookmarks", d + "bom16.csv"},
       1,
       "kiv: --import-bookmarks: '" + d + "bom16.csv' is UTF-16 text; save it as UTF-8 CSV first\n"},
      {{"--import-bookmarks", d + "plain16.csv"},
       1,
       "kiv: --import-bookmarks: '" + d + "plain16.csv' is UTF-16 text; save it as UTF-8 CSV first\n"},
      {{"--import-bookmarks", nourl},
       1,
       "kiv: --import-bookmarks: no url column in '" + nourl +
           "' (expected a bookmarks HTML, or a Pocket, Instapaper, Raindrop or other CSV with a url "
           "column)\n"},
      {{"--import-bookmarks", d + "missing.html"},
       1,
       "kiv: --import-bookmarks: cannot open '" + d + "missing.html'\n"},
      // Neither a FIFO nor a directory nor a device is read: no hang.
      {{"--import-bookmarks", d + "pipe"},
       1,
       "kiv: --import-bookmarks: '" + d + "pipe' is not a regular file\n"},
      {{"--import-bookmarks", d}, 1, "kiv: --import-bookmarks: '" + d + "' is not a regular file\n"},
      {{"--import-bookmarks", "/dev/zero"},
       1,
       "kiv: --import-bookmarks: '/dev/zero' is not a regular file\n"},
      {{"--import-bookmarks"}, 1, "kiv: --import-bookmarks needs the bookmarks HTML or the links CSV file\n"},
      // A file with no links is no failure: nothing to file.
      {{"--import-bookmarks", d + "empty.html"},
       0,
       "imported 0\nfiled under 'bookmark'; to undo: kiv --del-under bookmark\n"},
  };
  for (const auto& c : cases) {
    auto r = env.run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back();
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(env.run({"--export"}).out, "");
}

// At a terminal a long import shows how far it is, and the line is cleared
// before the report; elsewhere standard error holds only the report (the
// exact comparisons above).
TEST(ImportBookmarks, ProgressLineOnlyAtATerminal) {
  kiv_env env;
  std::string html = "<DL><p>\n";
  for (int i = 0; i < 300; ++i)
    html += "<DT><A HREF=\"https://p.example.org/" + std::to_string(i) + "\">p</A>\n";
  html += "</DL>\n";
  kivtest::write_file(env.work + "/many.html", html);
  auto r = clitest::run_on_pty(env, {"--import-bookmarks", env.work + "/many.html"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("import-bookmarks: 256 read"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("import-bookmarks: 300 read, 300 merged"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\033[Kimported 300\n"), std::string::npos) << r.err;
  auto all = env.run({"bookmark"}).out;
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 300) << "every link stored once";
  auto plain = env.run({"--import-bookmarks", env.work + "/many.html"});
  EXPECT_EQ(plain.err, "imported 300\nfiled under 'bookmark'; to undo: kiv --del-under bookmark\n");
}

}  // namespace
