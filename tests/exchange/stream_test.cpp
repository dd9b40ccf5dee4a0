// The merge stream through the real binary: every line kind's round trip,
// the human forms, --dump piped back, refusals, and the faults a hostile or
// damaged stream must not cause.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "cli_script.h"
#include "engine/store.h"

using kivtest::kiv_env;

namespace {

std::string h(const std::string& v) { return content_hash(v); }

kivtest::run_result import(const kiv_env& env, const std::string& stream) {
  return env.run({"--import"}, stream);
}

TEST(ExchangeStream, EveryKindRoundTrips) {
  kiv_env a, b;
  // A multi-link record whose first value holds '|'.
  ASSERT_EQ(a.run({"-v", "x|y|z", "-v", "https://example.invalid/two", "k1", "k2"}).status, 0);
  ASSERT_EQ(a.run({"-v", "second", "k2"}).status, 0);
  ASSERT_EQ(a.run({"-v", "old text", "k3"}).status, 0);
  ASSERT_EQ(a.run({"--set", "3", "-v", "old text", "-v", "new text"}).status, 0);  // an E line
  ASSERT_EQ(a.run({"-v", "gone", "k4"}).status, 0);
  ASSERT_EQ(a.run({"-y", "--del", "4"}).status, 0);                  // a D line
  ASSERT_EQ(a.run({"--update", "2", "k5", "--", "-k2"}).status, 0);  // T and K lines
  ASSERT_EQ(a.run({"--doc", "d1"}, "line one\nD|2020-01-01T00:00:00Z|" + h("second") + "\n").status, 0);

  auto e = a.run({"--export"});
  ASSERT_EQ(e.status, 0) << e.err;
  const std::string& s = e.out;
  EXPECT_NE(s.find("\nE|"), std::string::npos) << s;
  EXPECT_NE(s.find("|k1 k2|x|y|z\n"), std::string::npos) << s;
  EXPECT_NE(s.find("\nM|"), std::string::npos) << s;
  EXPECT_NE(s.find("\nD|"), std::string::npos) << s;
  EXPECT_NE(s.find("\nK|"), std::string::npos) << s;
  EXPECT_NE(s.find("\nT|"), std::string::npos) << s;
  EXPECT_EQ(s.rfind("B|blobs/", 0), 0u) << s;  // documents come first

  auto i = import(b, s);
  EXPECT_EQ(i.status, 0) << i.err;
  EXPECT_EQ(i.err, "imported 4\n");
  EXPECT_EQ(b.run({"--dump"}).out, a.run({"--dump"}).out);
  EXPECT_EQ(b.run({"k1"}).out, "1|x|y|z\n1|https://example.invalid/two\n");
  EXPECT_EQ(b.run({"k5"}).out, "2|second\n");
  EXPECT_EQ(b.run({"k2"}).out, "1|x|y|z\n1|https://example.invalid/two\n");  // k2 left record 2
  // The document body travelled whole and its "D|" line deleted nothing.
  EXPECT_EQ(b.run({"d1"}).out, "4|line one\nD|2020-01-01T00:00:00Z|" + h("second") + "\n");
  // Importing the same stream again changes nothing.
  i = import(b, s);
  EXPECT_EQ(i.status, 0) << i.err;
  EXPECT_EQ(b.run({"--dump"}).out, a.run({"--dump"}).out);
  EXPECT_EQ(b.run({"--check"}).status, 0);
}

// A record that survived a deletion travels with its later effective time
// (a C line gives its keys their original time) and beats an older
// deletion elsewhere.
TEST(ExchangeStream, SurvivedRecordCarriesACLine) {
  kiv_env a, b;
  const std::string v = "survivor";
  ASSERT_EQ(import(a, "A|2020-01-01T00:00:00Z|k|" + v + "\n").status, 0);
  ASSERT_EQ(a.run({"--update", "1", "k2"}).status, 0);  // changed here now
  auto d = import(a, "D|2025-01-01T00:00:00Z|" + h(v) + "\n");
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(a.run({"k"}).out, "1|survivor\n");
  auto e = a.run({"--export"});
  EXPECT_NE(e.out.find("C|2020-01-01T00:00:00Z|" + h(v) + "\nA|2025-01-01T00:00:01Z|k k2|survivor\n"),
            std::string::npos)
      << e.out;
  // b deleted it in 2024: the survivor, effective 2025, comes back.
  ASSERT_EQ(import(b, "A|2020-01-01T00:00:00Z|k|" + v + "\nD|2024-01-01T00:00:00Z|" + h(v) + "\n").status, 0);
  EXPECT_EQ(b.run({"k"}).status, 1);
  ASSERT_EQ(import(b, e.out).status, 0);
  EXPECT_EQ(b.run({"k2"}).out, "1|survivor\n");
}

// A survivor that arrives as a new record is held as it is held where it
// came from: its keys keep their original time, so a key removal made
// there after that time removes the key here too, and the record travels
// on with the same C and A lines.
TEST(ExchangeStream, ASurvivorArrivingNewKeepsItsKeysOriginalTime) {
  kiv_env b;
  const std::string v = "survivor";
  const std::string sent = "C|2020-01-01T00:00:00Z|" + h(v) + "\nA|2025-01-01T00:00:01Z|k j|" + v + "\n";
  ASSERT_EQ(import(b, sent).status, 0);
  auto e = b.run({"--export"});
  EXPECT_EQ(e.out, sent);
  ASSERT_EQ(import(b, "K|2021-01-01T00:00:00Z|" + h(v) + "|k\n").status, 0);
  EXPECT_EQ(b.run({"k"}).out, "");
  EXPECT_EQ(b.run({"j"}).out, "1|survivor\n");
  // An older deletion still loses to it.
  ASSERT_EQ(import(b, "D|2024-01-01T00:00:00Z|" + h(v) + "\n").status, 0);
  EXPECT_EQ(b.run({"j"}).out, "1|survivor\n");
  EXPECT_EQ(b.run({"--check"}).status, 0);
}

// A key's attachment time decides against its removal. A key of the
// record's own line is dated by the record; one merged from another copy
// of the value, or attached by a T line, keeps its own time, earlier or
// later, and travels as a T line rather than in the A line, which would
// date it by the record.
TEST(ExchangeStream, KeyRemovalsAreComparedWithWhenTheKeyWasAttached) {
  const std::string v = "v", hv = h(v);
  const std::string T1 = "2021-01-01T00:00:00Z", T2 = "2022-01-01T00:00:00Z", T3 = "2023-01-01T00:00:00Z",
                    T5 = "2025-01-01T00:00:00Z";
  struct row {
    const char* name;
    std::string stream;  // after the record "A|T5|own|v"
    const char* key;
    const char* gives;  // what recalling key gives afterwards
  };
  const row rows[] = {
      // merged from a copy saved earlier: the later removal wins
      {"older copy", "A|" + T1 + "|k|v\nK|" + T2 + "|" + hv + "|k\n", "k", ""},
      // an earlier attachment of a key the record's line carries changes
      // nothing: the line dates it, and a removal before that loses
      {"own key", "T|" + T1 + "|" + hv + "|own\nK|" + T3 + "|" + hv + "|own\n", "own", "1|v\n"},
      // attached by a T line earlier than the record: a later removal wins,
      // an earlier one loses
      {"T line, removed after", "T|" + T1 + "|" + hv + "|k\nK|" + T2 + "|" + hv + "|k\n", "k", ""},
      {"T line, removed before", "T|" + T2 + "|" + hv + "|k\nK|" + T1 + "|" + hv + "|k\n", "k", "1|v\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    kiv_env b;
    ASSERT_EQ(import(b, "A|" + T5 + "|own|v\n" + r.stream).status, 0);
    EXPECT_EQ(b.run({r.key}).out, r.gives);
  }
  // The merged key leaves the A line and travels with its own time.
  kiv_env a;
  ASSERT_EQ(import(a, "A|" + T5 + "|own|v\nA|" + T1 + "|k|v\n").status, 0);
  EXPECT_EQ(a.run({"--export"}).out, "A|" + T5 + "|own|v\nT|" + T1 + "|" + hv + "|k\n");
}

TEST(ExchangeStream, EditsBeforeAndAfterTheirOldValues) {
  kiv_env a, b;
  const std::string e = "E|2025-01-01T00:00:00Z|" + h("old") + "|new\n";
  // The edit first: the old value arriving later becomes the new one.
  auto r = import(a, e + "A|2020-01-01T00:00:00Z|k|old\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(a.run({"k"}).out, "1|new\n");
  // The old value first: the edit replaces it in place.
  ASSERT_EQ(import(b, "A|2020-01-01T00:00:00Z|k|old\n").status, 0);
  ASSERT_EQ(import(b, e).status, 0);
  EXPECT_EQ(b.run({"k"}).out, "1|new\n");
  EXPECT_EQ(b.run({"--find", "old"}).status, 1);
}

// A tag, removal or deletion naming an edited value goes to the record
// holding the edit's new value, unless a live record here still holds the
// named value (the edit could not be applied in place). That is judged by
// the store as it was when the line was read, even though the lines wait in
// a batch: an edit arriving in between must not decide for the lines before
// it.
TEST(ExchangeStream, LinesNamingAnEditedValueFindTheRecordThatHoldsIt) {
  const std::string t1 = "2020-01-01T00:00:01Z", t3 = "2020-01-01T00:00:03Z", t4 = "2020-01-01T00:00:04Z",
                    t5 = "2020-01-01T00:00:05Z", t6 = "2020-01-01T00:00:06Z", t7 = "2020-01-01T00:00:07Z",
                    t8 = "2020-01-01T00:00:08Z";
  // Both values are here; the edit old -> new is older than old's line,
  // so it stays in the log unapplied.
  const std::string both = "A|" + t5 + "|k|old\nA|" + t1 + "|k|new\nE|" + t3 + "|" + h("old") + "|new\n";
  struct row {
    const char* name;
    std::string stream;
    std::vector<std::pair<std::string, std::string>> recalls;  // key, output
  };
  const std::vector<row> rows = {
      {"a tag, then an edit that applies, then a tag",
       both + "T|" + t6 + "|" + h("old") + "|t1\nE|" + t7 + "|" + h("old") + "|fresh\nT|" + t8 + "|" +
           h("old") + "|t2\n",
       // t2 is later than both edits of old: it reaches both forks.
       {{"t1", "1|fresh\n"}, {"t2", "1|fresh\n2|new\n"}, {"k", "1|fresh\n2|new\n"}}},
      {"a removal of a key the held value carries",
       both + "T|" + t4 + "|" + h("new") + "|x\nK|" + t6 + "|" + h("old") + "|k\n",
       {{"k", "2|new\n"}, {"x", "2|new\n"}}},
      {"a deletion", both + "D|" + t6 + "|" + h("old") + "\n", {{"k", "2|new\n"}}},
      {"a deletion once the old value is gone",
       "A|" + t1 + "|k|new\nE|" + t3 + "|" + h("old") + "|new\nD|" + t6 + "|" + h("old") + "\n",
       {{"k", ""}}},
  };
  for (const auto& r : rows) {
    kiv_env a;
    auto i = import(a, r.stream);
    EXPECT_EQ(i.status, 0) << r.name << ": " << i.err;
    for (const auto& [key, out] : r.recalls) EXPECT_EQ(a.run({key}).out, out) << r.name << ": " << key;
    EXPECT_EQ(a.run({"--check"}).status, 0) << r.name;
  }
}

TEST(ExchangeStream, DocumentWhoseNameIsTakenArrivesUnderAnother) {
  kiv_env a;
  ASSERT_EQ(import(a, "B|blobs/n.txt|5\nmine\nA|2020-01-01T00:00:00Z|here|blobs/n.txt\n").status, 0);
  auto r = import(a, "B|blobs/n.txt|7\ntheirs\nA|2020-01-01T00:00:00Z|there|blobs/n.txt\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(a.run({"here"}).out, "1|mine\n");
  EXPECT_EQ(a.run({"there"}).out, "2|theirs\n");
  auto d = a.run({"--dump"}).out;
  EXPECT_NE(d.find("there -v blobs/n~"), std::string::npos) << d;
}

TEST(ExchangeStream, HumanFormsAndOlderLines) {
  kiv_env a;
  auto r = import(a,
                  "\x01# a comment\n\n"
                  "k1 k2 -v plain value\n"
                  "-v keyless\n"
                  "x --value y|z # not a comment\n"
                  "12|num|pre v2\n"
                  "word|older\n"
                  "no marker here\n"
                  "Z9|2025-01-01T00:00:00Z|from a newer version\n"
                  "z|2025-01-01T00:00:00Z\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("import: reading pre-v2 '|' lines."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("import: kept leading field as a key (was it an id?): 12 num\n"), std::string::npos);
  EXPECT_NE(r.err.find("import: no -v, skipped: no marker here\n"), std::string::npos);
  EXPECT_NE(r.err.find("import: unknown 'Z9|' record, skipped (from a newer kiv?)"), std::string::npos);
  EXPECT_NE(r.err.find("imported 6, skipped 2\n"), std::string::npos) << r.err;
  EXPECT_EQ(a.run({"k2"}).out, "1|plain value\n");
  EXPECT_EQ(a.run({"x"}).out, "3|y|z # not a comment\n");
  EXPECT_EQ(a.run({"12", "num"}).out, "4|pre v2\n");
  EXPECT_EQ(a.run({"word"}).out, "5|older\n");
  EXPECT_EQ(a.run({"z"}).out, "6|2025-01-01T00:00:00Z\n");  // a lower-case kind is a pre-v2 line
  EXPECT_EQ(a.run({"--find", "keyless"}).out, "2|keyless\n");
}

TEST(ExchangeStream, DumpPipesBackIntoImport) {
  kiv_env a, b;
  ASSERT_EQ(a.run({"-v", "one | with bar", "k1", "k2"}).status, 0);
  ASSERT_EQ(a.run({"-v", "  leading blanks", "k3"}).status, 0);
  ASSERT_EQ(a.run({"-v", "keyless"}).status, 0);
  auto d = a.run({"--dump"});
  auto r = import(b, d.out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "imported 3\n");
  EXPECT_EQ(b.run({"--dump"}).out, d.out);
  // A dump and an export concatenated are one import.
  kiv_env c;
  r = import(c, d.out + a.run({"--export"}).out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(c.run({"--dump"}).out, d.out);
}

TEST(ExchangeStream, BundleIsRefused) {
  kiv_env a;
  std::string bundle =
      std::string("KIVB\x01", 5) + std::string(36, '\0') + "\x01" + "A|2020-01-01T00:00:00Z|k|v\n";
  auto r = import(a, bundle);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "import: this is a sync bundle, not an export stream.\n        use: kiv --sync-folder DIR\n");
  EXPECT_EQ(a.run({"k"}).status, 1);
}

// A document line's size comes from after its last '|'; one without a
// plain size stops the import, since its body would be read as lines.
TEST(ExchangeStream, DocumentBodiesAreNeverReadAsLines) {
  kiv_env a;
  ASSERT_EQ(a.run({"-v", "keep me", "k"}).status, 0);
  const std::string del =
      "D|2099-01-01T00:00:00Z|" + h("keep me") + "\nD|2026-12-31T00:00:00Z|" + h("keep me") + "\n";
  for (const std::string& bad : {std::string("B|blobs/x.txt|-5\n"), std::string("B|blobs/x.txt|abc\n"),
                                 std::string("B|blobs/x.txt|\n"), std::string("B|blobs/x.txt|+3\n")}) {
    auto r = import(a, bad + del + "A|2020-01-01T00:00:00Z|after|not reached\n");
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_NE(r.err.find("import: a document line without a valid size; the stream cannot be read past it"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(a.run({"k"}).out, "1|keep me\n") << bad;
    EXPECT_EQ(a.run({"after"}).status, 1);
  }
  // A name holding '|' (never sent) cannot be stored, but its bytes are
  // consumed; so are those of a name the index refuses.
  for (const std::string& name :
       {std::string("blobs/a|b.txt"), std::string("blobs/.hidden"), std::string("blobs/")}) {
    std::string stream = "B|" + name;
    stream += '|';
    stream += std::to_string(del.size());
    stream += '\n';
    stream += del;
    stream += "A|2020-01-01T00:00:00Z|after|reached\n";
    auto r = import(a, stream);
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_NE(r.err.find("import: could not store " + name + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(a.run({"k"}).out, "1|keep me\n") << name;
    EXPECT_EQ(a.run({"after"}).out, "2|reached\n") << name;
  }
  // A body cut short by the end of the input is not stored.
  auto r = import(a, "B|blobs/short.txt|100\nonly this");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("import: could not store blobs/short.txt\n"), std::string::npos);
}

TEST(ExchangeStream, ExportChecksEveryWrite) {
  kiv_env a;
  ASSERT_EQ(a.run({"-v", "something", "k"}).status, 0);
  kivtest::run_opts o = a.opts();
  o.binary = "/bin/sh";
  auto r = kivtest::run_kiv({"-c", std::string("exec \"") + KIV_BINARY + "\" --export >/dev/full"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kiv: cannot write standard output\n");
}

// A document that shrinks or grows while it is being sent. The export runs
// into a pipe this test reads only as far as the document's B line; the
// pipe then holds the exporter inside the body (the document is far larger
// than a pipe holds), and the file is cut to half or grown by half. A cut
// fails the export with its message and leaves no stream that could be
// taken for whole; a grown file is sent as the size announced, so the
// lines after it still read as lines.
TEST(ExchangeStream, DocumentChangedWhileSentNeverMisframesTheStream) {
  const size_t size = 4 << 20;
  std::string body;
  body.reserve(size);
  for (size_t i = 0; body.size() < size; ++i) body += "line " + std::to_string(i) + "\n";
  body.resize(size);
  for (bool shrink : {true, false}) {
    SCOPED_TRACE(shrink ? "shrinks" : "grows");
    kiv_env a, b;
    ASSERT_EQ(a.run({"--doc", "big"}, body).status, 0);
    ASSERT_EQ(a.run({"-v", "after the document", "k"}).status, 0);
    std::string file;
    for (const auto& e : std::filesystem::directory_iterator(a.home + "/.kiv/blobs"))
      file = e.path().string();
    ASSERT_FALSE(file.empty());
    ASSERT_EQ(std::filesystem::file_size(file), size);
    std::string err = a.root / "export.err";
    std::string cmd =
        "HOME='" + a.home + "' TMPDIR='" + a.root.path() + "' '" + KIV_BINARY + "' --export 2>'" + err + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[4096];
    ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
    std::string head(line);
    EXPECT_EQ(head.rfind("B|blobs/", 0), 0u) << head;
    EXPECT_NE(head.find("|" + std::to_string(size) + "\n"), std::string::npos) << head;
    // In place, on the file the exporter holds open.
    std::filesystem::permissions(file, std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
    if (shrink) {
      std::filesystem::resize_file(file, size / 2);
    } else {
      std::ofstream grow(file, std::ios::app | std::ios::binary);
      grow << body.substr(0, size / 2);
    }
    std::string rest;
    for (size_t n; (n = std::fread(line, 1, sizeof line, p)) > 0;) rest.append(line, n);
    int st = ::pclose(p);
    ASSERT_TRUE(WIFEXITED(st));
    if (shrink) {
      EXPECT_EQ(WEXITSTATUS(st), 1);
      EXPECT_NE(kivtest::read_file(err).find("export: blobs/"), std::string::npos);
      EXPECT_NE(kivtest::read_file(err).find(" changed while it was sent; the stream is incomplete\n"),
                std::string::npos)
          << kivtest::read_file(err);
      // Nothing after the body was written: no line could start inside it.
      EXPECT_LT(rest.size(), size);
      EXPECT_EQ(rest.find("A|"), std::string::npos);
    } else {
      EXPECT_EQ(WEXITSTATUS(st), 0) << kivtest::read_file(err);
      ASSERT_GE(rest.size(), size);
      EXPECT_EQ(rest.substr(0, size), body);  // the size announced, from the start of the file
      auto i = import(b, head + rest);
      EXPECT_EQ(i.status, 0) << i.err;
      EXPECT_EQ(b.run({"k"}).out, "2|after the document\n");
      EXPECT_EQ(b.run({"--check"}).status, 0);
    }
  }
}

// The exit status tells a clean import from one that lost something.
TEST(ExchangeStream, FailuresAreNotReportedAsSuccess) {
  struct row {
    const char* what;
    std::string stream;
    int status;
  };
  std::string huge(65500, 'v');  // the line fits; the value is over the limit
  std::vector<row> rows = {
      {"clean", "A|2020-01-01T00:00:00Z|k|v\n", 0},
      {"passed over",
       "# c\nQ|2020-01-01T00:00:00Z|new kind\nA|2020-01-01T00:00:00Z|k|v\nA|2020-01-01T00:00:00Z|k|v\n", 0},
      {"document not stored", "B|blobs/.x|1\nz", 1},
      {"put failed", "A|2020-01-01T00:00:00Z|k|" + huge + "\n", 1},
      {"human put failed", "k -v " + std::string(65494, 'w') + "x\n", 1},
  };
  for (const auto& rw : rows) {
    kiv_env a;
    auto r = import(a, rw.stream);
    EXPECT_EQ(r.status, rw.status) << rw.what << ": " << r.err;
    EXPECT_NE(r.err.find("imported "), std::string::npos) << rw.what;
  }
}

// A batch's new records get their `off` entries in one append at its end,
// from an index's very first record on, and a batch after it continues
// them: `off` covers every id, each entry checked by --check.
TEST(ExchangeStream, ABatchWritesTheOffsetsOfItsRecords) {
  kiv_env a;
  std::string off = a.home + "/.kiv/off";
  ASSERT_EQ(import(a, "A|2020-01-01T00:00:00Z|k|one\nA|2020-01-01T00:00:01Z|k|two\n").status, 0);
  EXPECT_EQ(std::filesystem::exists(off) ? std::filesystem::file_size(off) : 0u, 24u);
  ASSERT_EQ(a.run({"-v", "three", "k"}).status, 0);
  ASSERT_EQ(import(a, "A|2020-01-01T00:00:02Z|k|four\nA|2020-01-01T00:00:03Z|k|five\n").status, 0);
  EXPECT_EQ(std::filesystem::exists(off) ? std::filesystem::file_size(off) : 0u, 60u);
  auto c = a.run({"--check"});
  EXPECT_EQ(c.status, 0) << c.out << c.err;
  EXPECT_EQ(a.run({"k"}).out, "1|one\n2|two\n3|three\n4|four\n5|five\n");
}

// A batch files its new records at its end. A list that cannot be written
// then (a directory stands where it belongs) is reported for each record
// it leaves unfiled, the import fails, and the next writer files them.
TEST(ExchangeStream, ABatchWhoseListCannotBeWrittenSaysSo) {
  kiv_env a;
  ASSERT_EQ(a.run({"-v", "first", "free"}).status, 0);
  std::string idx = a.home + "/.kiv/idx";
  ASSERT_TRUE(std::filesystem::create_directories(idx + "/bl/blocked"));
  auto r = import(a, "A|2020-01-01T00:00:00Z|blocked free|one\nA|2020-01-01T00:00:01Z|free|two\n");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("import: stored but not filed under its keys (run kiv --compact): one\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("): two"), std::string::npos) << r.err;
  EXPECT_EQ(a.run({"free"}).out, "1|first\n2|one\n3|two\n");
  std::filesystem::remove(idx + "/bl/blocked");
  ASSERT_EQ(a.run({"-v", "other", "x"}).status, 0);
  EXPECT_EQ(a.run({"blocked"}).out, "2|one\n");
  EXPECT_FALSE(std::filesystem::exists(a.home + "/.kiv/unfiled"));
}

// Keys from a stream are data: "-KEY" never removes a key.
TEST(ExchangeStream, KeysFromAStreamNeverDetach) {
  kiv_env a;
  ASSERT_EQ(a.run({"-v", "v", "a", "b"}).status, 0);
  auto r = import(a, "A|2026-12-31T00:00:00Z|a -b c|v\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("import: key '-b' skipped (a key from a stream never removes one): v\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(a.run({"b"}).out, "1|v\n");
  EXPECT_EQ(a.run({"c"}).out, "1|v\n");
  r = import(a, "-a d -v v\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(a.run({"a"}).out, "1|v\n");
  EXPECT_EQ(a.run({"d"}).out, "1|v\n");
  // A new record from such a line is saved under its other keys.
  r = import(a, "A|2020-01-01T00:00:00Z|-x y|w\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(a.run({"y"}).out, "2|w\n");
}

// Times outside 1970 .. a day after this device's now are refused: a
// device whose clock runs ahead must not win every later conflict.
TEST(ExchangeStream, TimesOutsideTheClockRangeAreSkipped) {
  kiv_env a;
  ASSERT_EQ(a.run({"-v", "v", "k"}).status, 0);
  auto r = import(a,
                  "A|2099-01-01T00:00:00Z|k2|far ahead\n"
                  "A|1969-12-31T23:59:59Z|k2|before the epoch\n"
                  "D|2099-01-01T00:00:00Z|" +
                      h("v") +
                      "\n"
                      "T|2099-01-01T00:00:00Z|" +
                      h("v") +
                      "|k3\n"
                      "A|2020-01-01T00:00:00Z|k2|fine\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("import: time out of range"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("imported 1, skipped 4\n"), std::string::npos) << r.err;
  EXPECT_EQ(a.run({"k"}).out, "1|v\n");
  EXPECT_EQ(a.run({"k2"}).out, "2|fine\n");
  EXPECT_EQ(a.run({"k3"}).status, 1);
}

TEST(ExchangeStream, InteractiveImportAsksOnTheTerminal) {
  kiv_env a;
  kivtest::run_opts o = a.opts("k1 -v first\n# skipped\nsecond|pre\nk3 -v third\n");
  std::string answers = a.root / "answers";
  kivtest::write_file(answers, "y\nn\n");
  o.env["KIV_TTY"] = answers;
  auto r = kivtest::run_kiv({"--import-interactively"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("k1 | first\n  take into your index? [y/N] "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("import: reading pre-v2 '|' lines. The current format is KEY... -v VALUE.\n"),
            std::string::npos);
  EXPECT_NE(r.err.find("second | pre\n  take into your index? [y/N] "), std::string::npos);
  // The third question met the end of the answers: asked, not saved.
  EXPECT_NE(r.err.find("imported 1 of 3\n"), std::string::npos) << r.err;
  EXPECT_EQ(a.run({"k1"}).out, "1|first\n");
  EXPECT_EQ(a.run({"second"}).status, 1);
  // Without a terminal it refuses before reading anything.
  kivtest::run_opts n = a.opts("k -v x\n");
  r = kivtest::run_kiv({"--import-interactively"}, n);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kiv: import-interactively: no terminal for y/N (set KIV_TTY=FILE)\n");
}

}  // namespace

namespace {

// Devices with their own clocks (seconds since the epoch).
constexpr long T0 = 1767225600;  // 2026-01-01T00:00:00Z

kivtest::run_result at(const kiv_env& env, long now, const std::vector<std::string>& args,
                       const std::string& input = {}) {
  kivtest::run_opts o = env.opts(input);
  o.binary = KIV_TESTCLOCK_BINARY;
  o.env["KIV_TEST_NOW"] = std::to_string(now);
  return kivtest::run_kiv(args, o);
}

void pass(const kiv_env& from, long from_now, const kiv_env& to, long to_now) {
  auto e = at(from, from_now, {"--export"});
  ASSERT_EQ(e.status, 0) << e.err;
  auto i = at(to, to_now, {"--import"}, e.out);
  ASSERT_EQ(i.status, 0) << i.err;
}

// A change made here on top of merged state is dated after it, even with a
// clock that runs behind the device the state came from: a deletion, a key
// removal or a value edit made after an exchange must not lose to what it
// changed (an edit dated before the record would leave the old value live
// where the record came from, beside the new one).
TEST(ExchangeClocks, LocalChangesAreDatedAfterWhatTheIndexHolds) {
  kiv_env a, b;
  const long slow = T0 - 100;
  ASSERT_EQ(at(a, T0, {"-v", "v", "k", "k2"}).status, 0);
  ASSERT_EQ(at(a, T0, {"-v", "w", "j", "j2"}).status, 0);
  ASSERT_EQ(at(a, T0, {"-v", "x", "m"}).status, 0);
  pass(a, T0, b, slow);
  ASSERT_EQ(at(b, slow, {"-y", "--del", "1"}).status, 0);
  ASSERT_EQ(at(b, slow, {"--update", "2", "--", "-j2"}).status, 0);
  ASSERT_EQ(at(b, slow, {"--set", "3", "-v", "x", "-v", "y"}).status, 0);
  pass(b, slow, a, T0 + 5);
  pass(a, T0 + 5, b, slow);
  for (const kiv_env* e : {&a, &b}) {
    EXPECT_EQ(at(*e, T0 + 5, {"k"}).status, 1);
    EXPECT_EQ(at(*e, T0 + 5, {"j2"}).status, 1);
    EXPECT_EQ(at(*e, T0 + 5, {"j"}).out, "2|w\n");
    EXPECT_EQ(at(*e, T0 + 5, {"m"}).out, "3|y\n") << (e == &a ? "a" : "b");
  }
}

// A link added on a device whose clock is behind is dated after its record,
// as every local change is. Dated by the clock alone it lay before an edit
// of the same text made elsewhere earlier, so where it arrived the edit
// replaced it by the edited value, already stored, and the link was lost.
TEST(ExchangeClocks, ALinkAddedOnASlowDeviceIsDatedAfterItsRecord) {
  kiv_env a, b;
  const long slow = T0 - 100;
  ASSERT_EQ(at(a, T0, {"-v", "w2", "x"}).status, 0);
  ASSERT_EQ(at(a, T0 + 1, {"--set", "1", "-v", "w2", "-v", "w3"}).status, 0);
  ASSERT_EQ(at(a, T0 + 5, {"-v", "v", "k"}).status, 0);
  pass(a, T0 + 5, b, slow);
  auto add = at(b, slow, {"--add", "2", "-v", "w2"});
  ASSERT_EQ(add.status, 0) << add.err;
  pass(b, slow, a, T0 + 10);
  for (const kiv_env* e : {&a, &b}) {
    EXPECT_EQ(at(*e, T0 + 10, {"k"}).out, "2|v\n2|w2\n") << (e == &a ? "a" : "b");
    EXPECT_EQ(at(*e, T0 + 10, {"x"}).out, "1|w3\n") << (e == &a ? "a" : "b");
  }
}

// An edit made in the very second another device stored its own record of
// the old value reaches that record whichever arrives first: the edit's
// removal of the old value wins the tie, in place as on an old value that
// arrives after it. (The old value arriving first was kept beside the new
// one, while the edit arriving first replaced it.)
TEST(ExchangeClocks, AnEditInTheSecondOfAnotherCopyWinsInEitherOrder) {
  for (bool edit_first : {true, false}) {
    SCOPED_TRACE(edit_first ? "the edit arrives first" : "the other copy arrives first");
    kiv_env a, c;
    ASSERT_EQ(at(a, T0, {"-v", "v", "k"}).status, 0);
    ASSERT_EQ(at(a, T0, {"--set", "1", "-v", "v", "-v", "w"}).status, 0);  // dated T0 + 1
    ASSERT_EQ(at(c, T0 + 1, {"-v", "v", "j"}).status, 0);
    if (edit_first) {
      pass(a, T0 + 2, c, T0 + 2);
      pass(c, T0 + 2, a, T0 + 2);
    } else {
      pass(c, T0 + 2, a, T0 + 2);
      pass(a, T0 + 2, c, T0 + 2);
    }
    pass(c, T0 + 3, a, T0 + 3);
    for (const kiv_env* e : {&a, &c}) {
      const char* who = e == &a ? "a" : "c";
      EXPECT_EQ(at(*e, T0 + 5, {"j"}).out, "1|w\n") << who;
      EXPECT_EQ(at(*e, T0 + 5, {"k"}).out, "1|w\n") << who;
      std::string dump = at(*e, T0 + 5, {"--dump"}).out;
      EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 1) << who << ": " << dump;
    }
  }
}

// A value edited away and saved again here in the second of the edit is a
// save after the edit: it is dated after it, so where it arrives the edit
// does not replace it as it would an old copy of the value.
TEST(ExchangeClocks, AValueSavedAgainInTheSecondOfItsEditIsDatedAfterIt) {
  kiv_env a, b;
  ASSERT_EQ(at(a, T0, {"-v", "v", "k"}).status, 0);
  ASSERT_EQ(at(a, T0, {"--set", "1", "-v", "v", "-v", "w"}).status, 0);  // dated T0 + 1
  ASSERT_EQ(at(a, T0 + 1, {"-v", "v", "again"}).status, 0);
  pass(a, T0 + 2, b, T0 + 2);
  for (const kiv_env* e : {&a, &b}) {
    EXPECT_EQ(at(*e, T0 + 5, {"again"}).out, "2|v\n") << (e == &a ? "a" : "b");
    EXPECT_EQ(at(*e, T0 + 5, {"k"}).out, "1|w\n") << (e == &a ? "a" : "b");
  }
}

// A value edited away and then put onto another record, by an edit of that
// record or as a further link of it, is a change after the edit: it is
// dated after it, on a device whose clock is behind or in the edit's own
// second, so where it arrives the first edit does not replay it into the
// value it was edited to (which took the other record's keys, or dropped
// the link as already stored, and left the value nowhere).
TEST(ExchangeClocks, AValueEditedOntoAnotherRecordIsDatedAfterItsEditAway) {
  struct row {
    std::vector<std::string> change;  // made on b, onto record 2 ("x")
    std::string j;                    // what "j" then recalls everywhere
  };
  const row rows[] = {
      {{"--set", "2", "-v", "x", "-v", "v"}, "2|v\n"},
      {{"--add", "2", "-v", "v"}, "2|x\n2|v\n"},
  };
  for (const row& r : rows)
    for (long b_now : {T0 - 100, T0 + 10}) {
      SCOPED_TRACE(r.change[0] + (b_now < T0 ? " on a slow clock" : " in the second of the edit"));
      kiv_env a, b, c;
      ASSERT_EQ(at(a, T0, {"-v", "v", "k"}).status, 0);
      ASSERT_EQ(at(a, T0, {"-v", "x", "j"}).status, 0);
      ASSERT_EQ(at(a, T0 + 10, {"--set", "1", "-v", "v", "-v", "w"}).status, 0);
      pass(a, T0 + 10, b, b_now);
      auto change = at(b, b_now, r.change);
      ASSERT_EQ(change.status, 0) << change.err;
      pass(b, b_now, c, T0 + 20);
      pass(b, b_now, a, T0 + 20);
      for (const kiv_env* e : {&a, &b, &c}) {
        const char* who = e == &a ? "a" : e == &b ? "b" : "c";
        EXPECT_EQ(at(*e, T0 + 20, {"k"}).out, "1|w\n") << who;
        EXPECT_EQ(at(*e, T0 + 20, {"j"}).out, r.j) << who;
      }
    }
}

// Removing or renaming a tag on every record under it is dated, record by
// record, as a key removal of that one record is: after everything the
// index holds for it. Made on a device whose clock is behind the one the
// records came from, it must not lose to the keys it removed.
TEST(ExchangeClocks, TagChangesAreDatedAfterWhatTheIndexHolds) {
  struct row {
    std::vector<std::string> change;  // made on the slow device
    std::string gone, kept;           // a key no index may still give, one that gives v
  };
  const row rows[] = {
      {{"-y", "--untag", "t"}, "t", "k"},
      {{"-y", "--rename", "t", "u"}, "t", "u"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.change[1]);
    kiv_env a, b;
    const long slow = T0 - 100;
    ASSERT_EQ(at(a, T0, {"-v", "v", "k", "t"}).status, 0);
    ASSERT_EQ(at(a, T0, {"-v", "w", "t"}).status, 0);
    ASSERT_EQ(at(a, T0, {"-v", "w", "t", "x"}).status, 0);  // x attached after w was stored
    pass(a, T0, b, slow);
    auto c = at(b, slow, r.change);
    ASSERT_EQ(c.status, 0) << c.err;
    pass(b, slow, a, T0 + 5);
    pass(a, T0 + 5, b, slow);
    for (const kiv_env* e : {&a, &b}) {
      EXPECT_EQ(at(*e, T0 + 5, {r.gone}).out, "") << (e == &a ? "a" : "b");
      EXPECT_EQ(at(*e, T0 + 5, {r.kept}).out, r.kept == "k" ? "1|v\n" : "1|v\n2|w\n")
          << (e == &a ? "a" : "b");
      EXPECT_EQ(at(*e, T0 + 5, {"x"}).out, "2|w\n");
    }
  }
}

// A key removed on one device reaches a device whose copy of the value was
// created later and never carried the key; a copy of the key dated before
// the removal that reaches that device afterwards must lose to the removal
// there too, or it travels on dated at that device's copy and comes back
// everywhere.
TEST(ExchangeClocks, KeyRemovalOutlivesALaterCopyWithoutTheKey) {
  kiv_env a, c, e;
  ASSERT_EQ(at(a, T0, {"-v", "g", "b"}).status, 0);
  pass(a, T0, c, T0 + 1);
  ASSERT_EQ(at(c, T0 + 4, {"--update", "1", "--", "-b"}).status, 0);
  ASSERT_EQ(at(e, T0 + 10, {"-v", "g", "a"}).status, 0);  // e's own copy, later, without b
  pass(c, T0 + 12, e, T0 + 12);
  pass(a, T0 + 12, e, T0 + 12);
  pass(e, T0 + 13, c, T0 + 13);
  pass(e, T0 + 13, a, T0 + 13);
  pass(c, T0 + 14, a, T0 + 14);
  for (const kiv_env* x : {&a, &c, &e}) {
    EXPECT_EQ(at(*x, T0 + 20, {"b"}).out, "");
    EXPECT_EQ(at(*x, T0 + 20, {"a"}).out, "1|g\n");
  }
}

// A deleted record saved again comes back with only the keys of that save;
// the keys it had before were removed by the deletion, and an older copy
// of the record that arrives afterwards must not file them again (from
// here they would travel on dated at the record's new time, beating every
// device that still held them).
TEST(ExchangeClocks, KeysADeletedRecordCameBackWithoutStayRemoved) {
  kiv_env a, c;
  ASSERT_EQ(at(a, T0, {"-v", "v", "b", "d"}).status, 0);
  pass(a, T0, c, T0);
  ASSERT_EQ(at(a, T0 + 8, {"-y", "--del", "1"}).status, 0);
  ASSERT_EQ(at(a, T0 + 9, {"-v", "v", "b"}).status, 0);
  pass(c, T0 + 10, a, T0 + 10);  // the older copy, still under d
  pass(a, T0 + 11, c, T0 + 11);
  pass(c, T0 + 12, a, T0 + 12);
  for (const kiv_env* x : {&a, &c}) {
    EXPECT_EQ(at(*x, T0 + 20, {"d"}).out, "") << (x == &a ? "a" : "c");
    EXPECT_EQ(at(*x, T0 + 20, {"b"}).out, "1|v\n") << (x == &a ? "a" : "c");
  }
}

// Two devices that saved the same value apart hold one record of it once
// they meet, filed under the keys of both.
TEST(ExchangeClocks, CopiesOfAValueSavedApartBecomeOneRecord) {
  kiv_env a, b;
  ASSERT_EQ(at(a, T0, {"-v", "v", "k"}).status, 0);
  ASSERT_EQ(at(b, T0 + 5, {"-v", "v", "j"}).status, 0);
  pass(a, T0 + 6, b, T0 + 6);
  pass(b, T0 + 6, a, T0 + 6);
  for (const kiv_env* e : {&a, &b}) {
    EXPECT_EQ(at(*e, T0 + 7, {"k"}).out, "1|v\n") << (e == &a ? "a" : "b");
    EXPECT_EQ(at(*e, T0 + 7, {"j"}).out, "1|v\n") << (e == &a ? "a" : "b");
    std::string dump = at(*e, T0 + 7, {"--dump"}).out;
    EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 1) << dump;
  }
}

// A deletion of a value that was edited elsewhere before the deletion
// follows the edit to the record that now holds the new value.
TEST(ExchangeClocks, DeletionFollowsAnEarlierEdit) {
  kiv_env a, b;
  ASSERT_EQ(at(a, T0, {"-v", "old", "k"}).status, 0);
  pass(a, T0, b, T0);
  ASSERT_EQ(at(a, T0 + 10, {"--set", "1", "-v", "old", "-v", "new"}).status, 0);
  ASSERT_EQ(at(b, T0 + 20, {"-y", "--del", "1"}).status, 0);
  pass(b, T0 + 30, a, T0 + 30);
  pass(a, T0 + 30, b, T0 + 30);
  for (const kiv_env* e : {&a, &b}) {
    EXPECT_EQ(at(*e, T0 + 30, {"k"}).status, 1);
    EXPECT_EQ(at(*e, T0 + 30, {"--find", "new"}).status, 1);
  }
  // Deleted here first: the edit and its new value arriving afterwards do
  // not bring the record back here either, before this device's deletion
  // has travelled (a compaction that forgets deletions would otherwise
  // leave the new value here alone, to come back everywhere).
  {
    kiv_env e, f;
    ASSERT_EQ(at(e, T0, {"-v", "old", "k"}).status, 0);
    pass(e, T0, f, T0);
    ASSERT_EQ(at(e, T0 + 10, {"--set", "1", "-v", "old", "-v", "new"}).status, 0);
    ASSERT_EQ(at(f, T0 + 20, {"-y", "--del", "1"}).status, 0);
    pass(e, T0 + 30, f, T0 + 30);
    EXPECT_EQ(at(f, T0 + 30, {"k"}).status, 1);
    EXPECT_EQ(at(f, T0 + 30, {"--find", "new"}).status, 1);
    pass(f, T0 + 30, e, T0 + 30);
    EXPECT_EQ(at(e, T0 + 30, {"k"}).status, 1);
  }
  // A deletion names a value, not a record: a copy saved on its own after
  // the edit, by a device that never saw the edited record, and deleted
  // there after the edit deletes the edited value too.
  {
    kiv_env e, f;
    ASSERT_EQ(at(e, T0, {"-v", "old", "k"}).status, 0);
    ASSERT_EQ(at(e, T0 + 10, {"--set", "1", "-v", "old", "-v", "new"}).status, 0);
    ASSERT_EQ(at(f, T0 + 15, {"-v", "old", "j"}).status, 0);
    ASSERT_EQ(at(f, T0 + 20, {"-y", "--del", "1"}).status, 0);
    pass(f, T0 + 30, e, T0 + 30);
    pass(e, T0 + 30, f, T0 + 30);
    for (const kiv_env* x : {&e, &f}) {
      EXPECT_EQ(at(*x, T0 + 30, {"--dump"}).out, "") << (x == &e ? "e" : "f");
    }
  }
  // An edit made after the deletion wins over it instead.
  kiv_env c, d;
  ASSERT_EQ(at(c, T0, {"-v", "old", "k"}).status, 0);
  pass(c, T0, d, T0);
  ASSERT_EQ(at(d, T0 + 10, {"-y", "--del", "1"}).status, 0);
  ASSERT_EQ(at(c, T0 + 20, {"--set", "1", "-v", "old", "-v", "new"}).status, 0);
  pass(d, T0 + 30, c, T0 + 30);
  pass(c, T0 + 30, d, T0 + 30);
  EXPECT_EQ(at(c, T0 + 30, {"k"}).out, "1|new\n");
  EXPECT_EQ(at(d, T0 + 30, {"k"}).out, "2|new\n");  // d's own id for it
}

// A record that survived a deletion travels dated at its survival, with a
// C line giving the time it was stored. An edit made elsewhere after it was
// stored reaches it: where it arrives after that edit it is replayed into
// the edited value, as the edit reaches it in place, and does not come back
// as a record of the old value beside the edited one.
TEST(ExchangeClocks, ASurvivorIsReplayedFromWhenItWasStored) {
  kiv_env a, b, c;
  ASSERT_EQ(at(a, T0, {"-v", "v", "k"}).status, 0);
  pass(a, T0, b, T0);
  pass(a, T0, c, T0);
  ASSERT_EQ(at(b, T0 + 3, {"-y", "--del", "1"}).status, 0);
  ASSERT_EQ(at(a, T0 + 3, {"--set", "1", "-v", "v", "-v", "w"}).status, 0);
  ASSERT_EQ(at(c, T0 + 5, {"--update", "1", "j"}).status, 0);  // a change after the deletion
  pass(b, T0 + 6, c, T0 + 6);                                  // c's record survives it
  pass(c, T0 + 6, a, T0 + 6);
  for (int round = 0; round < 2; ++round)
    for (const kiv_env* x : {&a, &b, &c})
      for (const kiv_env* y : {&a, &b, &c})
        if (x != y) pass(*x, T0 + 7, *y, T0 + 7);
  for (const kiv_env* x : {&a, &b, &c}) {
    const char* who = x == &a ? "a" : x == &b ? "b" : "c";
    EXPECT_EQ(at(*x, T0 + 7, {"--find", "v"}).out, "") << who;
    std::string j = at(*x, T0 + 7, {"j"}).out;
    EXPECT_EQ(j.substr(j.find('|') + 1), "w\n") << who;
  }
}

// Two devices that edit one value before they meet fork its record in two;
// a deletion or a key removal made after both edits, on a device that knew
// neither, is later than every change of either fork and reaches both, also
// where both edits are known when it arrives.
TEST(ExchangeClocks, ChangesAfterConcurrentEditsReachEveryFork) {
  const std::vector<std::string> changes[] = {
      {"-y", "--del", "1"},               // a deletion
      {"--update", "1", "--", "-other"},  // a key removal
  };
  // c_edited_first: c applies one fork's edit before it sends its change,
  // which then names that fork's value; it still reaches the other fork.
  for (bool c_edited_first : {false, true})
    for (const auto& change : changes) {
      SCOPED_TRACE(c_edited_first ? "c applied one edit first" : "c sends first");
      kiv_env a, b, c;
      ASSERT_EQ(at(a, T0, {"-v", "v", "key", "other"}).status, 0);
      pass(a, T0, b, T0);
      pass(a, T0, c, T0);
      ASSERT_EQ(at(a, T0 + 10, {"--set", "1", "-v", "v", "-v", "w1"}).status, 0);
      ASSERT_EQ(at(b, T0 + 11, {"--set", "1", "-v", "v", "-v", "w2"}).status, 0);
      ASSERT_EQ(at(c, T0 + 20, change).status, 0);
      if (c_edited_first) pass(a, T0 + 30, c, T0 + 30);
      pass(a, T0 + 30, b, T0 + 30);
      pass(b, T0 + 30, a, T0 + 30);
      pass(c, T0 + 30, a, T0 + 30);
      pass(c, T0 + 30, b, T0 + 30);
      pass(b, T0 + 30, c, T0 + 30);  // c's own copy becomes the later fork
      const kiv_env* all[] = {&a, &b, &c};
      for (int round = 0; round < 2; ++round)
        for (const kiv_env* x : all)
          for (const kiv_env* y : all)
            if (x != y) pass(*x, T0 + 30, *y, T0 + 30);
      for (const kiv_env* x : all) {
        const char* name = x == &a ? "a" : x == &b ? "b" : "c";
        EXPECT_EQ(at(*x, T0 + 30, {"other"}).out, "") << change.back() << " on " << name;
        EXPECT_EQ(at(*x, T0 + 30, {"--find", "v"}).out, "") << change.back() << " on " << name;
      }
    }
}

}  // namespace

namespace {

// "deleted:" (what the web page's Free up space offers) counts what a
// compaction would free: after one, nothing is offered again, though the
// deletion records stay for other devices.
TEST(ExchangeStats, DeletedCountsWhatACompactionWouldFree) {
  for (bool forget : {false, true}) {
    kiv_env a;
    ASSERT_EQ(a.run({"-v", "one", "k"}).status, 0);
    ASSERT_EQ(a.run({"-v", "two", "k"}).status, 0);
    ASSERT_EQ(a.run({"-y", "--del", "1"}).status, 0);
    EXPECT_EQ(a.run({"--stats"}).out, "records: 1\nkeys: 1\ndeleted: 1\n");
    std::vector<std::string> compact = {"-y", "--compact"};
    if (forget) compact.push_back("--forget-deleted");
    auto r = a.run(compact);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(a.run({"--stats"}).out, "records: 1\nkeys: 1\ndeleted: 0\n") << forget;
    // The deletion still travels when it was not forgotten.
    EXPECT_EQ(a.run({"--export"}).out.find("\nD|") != std::string::npos ||
                  a.run({"--export"}).out.rfind("D|", 0) == 0,
              !forget);
  }
}

}  // namespace

namespace {

// Only the test program takes the test clock; the shipped one reads the
// real time whatever the environment says.
TEST(ExchangeClocks, TheShippedProgramIgnoresTheTestClock) {
  kiv_env a;
  kivtest::run_opts o = a.opts();
  o.env["KIV_TEST_NOW"] = "0";
  ASSERT_EQ(kivtest::run_kiv({"-v", "v", "k"}, o).status, 0);
  auto e = a.run({"--export"});
  EXPECT_EQ(e.out.find("A|1970"), std::string::npos) << e.out;
  EXPECT_EQ(at(a, 0, {"-v", "w", "k"}).status, 0);
  EXPECT_NE(a.run({"--export"}).out.find("A|1970-01-01T00:00:00Z|k|w\n"), std::string::npos);
}

}  // namespace
