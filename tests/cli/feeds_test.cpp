// Values fed line by line: -v - (standard input) and -i (keys asked on the
// terminal, here a KIV_TTY file), through the real binary.
#include <gtest/gtest.h>

#include "cli_script.h"
#include "engine/store.h"

using kivtest::kiv_env;

namespace {

kivtest::run_opts with_answers(const kiv_env& env, const std::string& input, const std::string& answers) {
  kivtest::run_opts o = env.opts(input);
  std::string path = env.root / "answers";
  kivtest::write_file(path, answers);
  o.env["KIV_TTY"] = path;
  return o;
}

TEST(CliFeeds, StandardInputLinesBecomeValues) {
  kiv_env env;
  auto r = env.run({"-v", "-", "rome"}, "first\n\nsecond\r\nthird");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  auto g = env.run({"rome"});
  EXPECT_EQ(g.out, "1|first\n2|second\n3|third\n");
  // A value already stored gains the keys instead of a second record.
  r = env.run({"-v", "-", "venice"}, "second\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(env.run({"venice"}).out, "2|second\n");
}

TEST(CliFeeds, InteractiveKeysComeFromTheTerminal) {
  kiv_env env;
  // With command-line keys an empty answer keeps them alone.
  auto r = kivtest::run_kiv({"-i", "base"}, with_answers(env, "alpha\nbeta\n", "x y\n\n"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("alpha\n  keys (added to: base) > "), std::string::npos) << r.err;
  EXPECT_EQ(env.run({"base"}).out, "1|alpha\n2|beta\n");
  EXPECT_EQ(env.run({"y"}).out, "1|alpha\n");
  // Without them an empty answer skips the value; the end of the answers
  // ends the loop.
  r = kivtest::run_kiv({"-i"}, with_answers(env, "gamma\ndelta\nepsilon\n", "\nk\n"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("gamma\n  keys > "), std::string::npos);
  EXPECT_NE(r.err.find("  (no keys given; skipped)\n"), std::string::npos);
  EXPECT_EQ(env.run({"k"}).out, "3|delta\n");
  EXPECT_EQ(env.run({"--find", "epsilon"}).status, 1);
}

// An answer longer than any key list is an error, not the end of the
// answers: the loop must not end with success and the later values unsaved.
TEST(CliFeeds, InteractiveAnswerTooLongIsAnError) {
  kiv_env env;
  std::string huge(70000, 'k');
  auto r = kivtest::run_kiv({"-i"}, with_answers(env, "alpha\nbeta\ngamma\n", "a\n" + huge + "\nc\n"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("kiv: put -i: key list too long\n"), std::string::npos) << r.err;
  EXPECT_EQ(env.run({"a"}).out, "1|alpha\n");
  EXPECT_EQ(env.run({"--find", "beta"}).status, 1);
}

TEST(CliFeeds, InteractiveWithoutATerminalSavesNothing) {
  kiv_env env;
  auto r = env.run({"-i", "base"}, "alpha\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kiv: put -i: no terminal for keys (pipe values in, or set KIV_TTY=FILE)\n");
  EXPECT_EQ(env.run({"base"}).status, 1);
}

// The lines of one import batch share one hold of the lock, and what it
// reads of the deletions and key removals once must follow what the batch
// itself writes: a record brought back by the second line is live for the
// third, and the keys its return left out are removed for the fourth.
TEST(CliFeeds, OneImportBatchSeesItsOwnDeletionsAndKeyRemovals) {
  kiv_env env;
  const std::string h = content_hash("river stone");
  auto r =
      env.run({"--import"}, "A|2020-01-01T00:00:00Z|a b|river stone\nD|2020-06-01T00:00:00Z|" + h + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(env.run({"a"}).status, 1);  // deleted
  r = env.run({"--import"},
              "A|2020-03-01T00:00:00Z|c|river stone\n"    // older than the deletion: stays deleted
              "A|2020-07-01T00:00:00Z|d|river stone\n"    // later: back, with d alone
              "A|2020-03-01T00:00:00Z|e|river stone\n"    // the record is live now: e attaches
              "A|2020-03-01T00:00:00Z|a|river stone\n");  // a was removed at the deletion: stays off
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(env.run({"d"}).out, "1|river stone\n");
  EXPECT_EQ(env.run({"e"}).out, "1|river stone\n");
  for (const char* gone : {"a", "b", "c"}) EXPECT_EQ(env.run({gone}).status, 1) << gone;
  EXPECT_EQ(env.run({"--check"}).status, 0);
}

// A record's line read by one save of a batch is kept for the next while
// the store is unchanged: a save that added a key to the line must be
// seen by the next save of the same record, or that key would be lost
// from the stored keys (which --dump prints and compaction refiles from).
TEST(CliFeeds, KeysAddedByOneLineOfABatchAreKeptByTheNext) {
  kiv_env env;
  ASSERT_EQ(env.run({"a", "-v", "river stone"}).status, 0);
  auto r = env.run({"--import"},
                   "A|2020-03-01T00:00:00Z|x|river stone\n"
                   "A|2020-03-01T00:00:00Z|y|river stone\n"
                   "A|2020-03-01T00:00:00Z|x z|river stone\n");
  ASSERT_EQ(r.status, 0) << r.err;
  auto d = env.run({"--dump"});
  EXPECT_NE(d.out.find("a x y z -v river stone"), std::string::npos) << d.out;
  ASSERT_EQ(env.run({"--compact", "-y"}).status, 0);
  for (const char* k : {"a", "x", "y", "z"}) EXPECT_EQ(env.run({k}).out, "1|river stone\n") << k;
  EXPECT_EQ(env.run({"--check"}).status, 0);
}

// A value that is a further link of a record is found through what one
// walk of the store learnt for the hold, carried on over the lines the
// hold itself appends: a link received twice in one batch, or received
// again later, is stored once.
TEST(CliFeeds, ALinkReceivedAgainIsFoundAmongTheRecordsLinks) {
  kiv_env env;
  const std::string h = content_hash("first value");
  const std::string m = "M|2020-03-02T00:00:00Z|" + h + "|second value\n";
  auto r = env.run({"--import"}, "A|2020-03-01T00:00:00Z|k|first value\n" + m + m);
  ASSERT_EQ(r.status, 0) << r.err;
  // The first line makes the hold walk the store; the third must find the
  // link the second appended after that walk.
  const std::string third = "M|2020-03-02T00:00:00Z|" + h + "|third value\n";
  r = env.run({"--import"}, m + third + third);
  ASSERT_EQ(r.status, 0) << r.err;
  auto d = env.run({"--export"});
  for (const char* v : {"|second value\n", "|third value\n"}) {
    size_t at = d.out.find(v);
    ASSERT_NE(at, std::string::npos) << d.out;
    EXPECT_EQ(d.out.find(v, at + 1), std::string::npos) << v << " twice:\n" << d.out;
  }
  EXPECT_EQ(env.run({"--check"}).status, 0);
}

}  // namespace
