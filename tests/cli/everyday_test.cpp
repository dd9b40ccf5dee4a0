// The everyday commands through the real binary: renaming a tag, showing a
// record whole, replacing a record's only value, and the refusals around
// them.

#include <gtest/gtest.h>

#include <filesystem>

#include "cli_script.h"

using namespace clitest;
using kivtest::kiv_env;

namespace {

// Fills a new store with three records whose ids follow the order of saving: rome is on 1 and 2,
// venice on 2 and 3. Record 2 carries both tags, which the tests below use to tell a change to one
// key from a change to the record. Their expected ids rest on this, so a document saved right
// after seeding is record 4.
void seed(const kiv_env& env) {
  run_script(env.opts(), {
                             {{"-v", "a", "rome"}, 0, exact("1\n"), none()},
                             {{"-v", "b", "rome", "venice"}, 0, exact("2\n"), none()},
                             {{"-v", "c", "venice"}, 0, exact("3\n"), none()},
                         });
}

// The steps share one store and each builds on the one before. The first rename moves records 1
// and 2 to roma. The second moves 2 and 3 from venice, and counts 2 although record 2 already had
// roma; the joined tag then lists 1, 2 and 3, with record 2 once.
TEST(CliEveryday, RenameTag) {
  kiv_env env;
  seed(env);
  run_script(env.opts(), {
                             {{"--rename", "rome", "roma"}, 0, exact("renamed 2\n"), none()},
                             {{"roma"}, 0, exact("1|a\n2|b\n"), none()},
                             {{"rome"}, 1, none(), none()},
                             // The other keys stay; the new tag is listed with its count.
                             {{"venice"}, 0, exact("2|b\n3|c\n"), none()},
                             {{"--tags", "ro"}, 0, exact("     2  roma\n"), none()},
                             // Keys fold case; renaming onto a tag in use joins the two.
                             {{"--rename", "VENICE", "roma"}, 0, exact("renamed 2\n"), none()},
                             {{"roma"}, 0, exact("1|a\n2|b\n3|c\n"), none()},
                             {{"venice"}, 1, none(), none()},
                         });
}

// A missing operand or an unknown or unusable tag exits with 1, while an operand or option that
// would be ignored exits with 2. The closing lookup of rome shows that no refused call renamed
// anything.
TEST(CliEveryday, RenameRefusals) {
  kiv_env env;
  seed(env);
  // One message serves four cases: a blank, a comma, OLD itself in other letter case (keys fold,
  // so ROME is rome), and a leading '-', which needs "--" before the operands to arrive as a tag.
  const std::string bad_new =
      "kiv: --rename: 'rome' not renamed: NEW must be one tag other than OLD, with no blank, ',' or '|'\n"
      "     and no leading '-'\n";
  run_script(
      env.opts(),
      {
          {{"--rename", "nosuch", "x"}, 1, none(), exact("nothing is filed under 'nosuch'\n")},
          {{"--rename", "rome"}, 1, none(), exact("kiv: --rename needs OLD and NEW: kiv --rename OLD NEW\n")},
          {{"--rename", "rome", "a", "b"},
           2,
           none(),
           exact("kiv: --rename takes OLD NEW: 'b' would be ignored, so nothing was done\n")},
          {{"--rename", "rome", "two words"}, 1, none(), exact(bad_new)},
          {{"--rename", "rome", "a,b"}, 1, none(), exact(bad_new)},
          {{"--rename", "rome", "ROME"}, 1, none(), exact(bad_new)},
          {{"--rename", "--", "rome", "-x"}, 1, none(), exact(bad_new)},
          {{"--rename", "rome", "roma", "-v", "z"},
           2,
           none(),
           exact("kiv: only one command at a time: --rename would ignore the save of -v 'z', so nothing "
                 "was done\n")},
          // Nothing above changed the tag.
          {{"rome"}, 0, exact("1|a\n2|b\n"), none()},
      });
}

TEST(CliEveryday, ShowRecordWhole) {
  kiv_env env;
  seed(env);
  // Record 2 gets a second value, gains Work and loses rome. The "--" lets -rome through as a key
  // to remove instead of an option.
  run_script(env.opts(), {
                             {{"--add", "2", "-v", "b2"}, 0, none(), none()},
                             {{"--update", "2", "Work", "--", "-rome"}, 0, none(), none()},
                         });
  // The time differs on each run, so the step accepts any output and the checks below take it
  // apart.
  kivtest::run_result r = run_step(env.opts(), {{"--show", "2"}, 0, any(), none()});
  // id, time, the keys it is filed under now (folded, the removed one gone),
  // then every value.
  ASSERT_EQ(r.out.rfind("id:    2\ntime:  ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\nkeys:  venice work\nvalue: b\nvalue: b2\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("rome"), std::string::npos) << r.out;
  // 7 is the length of "time:  ". A time such as 2020-01-01T00:00:00 has 19 characters, so the Z
  // and the line end must come right after them. The assertion on the prefix above ensures that
  // the find succeeds.
  const size_t t = r.out.find("time:  ") + 7;
  EXPECT_EQ(r.out.substr(t + 19, 2), "Z\n") << r.out;

  // A document: its value, its file, and its first five lines.
  run_step(env.opts(),
           {{"--doc", "notes"}, 0, has("4|blobs/"), any(), "one\ntwo\nthree\nfour\nfive\nsix\nseven\n"});
  r = run_step(env.opts(), {{"--show", "4"}, 0, any(), none()});
  EXPECT_NE(r.out.find("\nkeys:  notes\nvalue: blobs/"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nfile:  " + env.home + "/.kiv/blobs/"), std::string::npos) << r.out;
  const std::string head = "  one\n  two\n  three\n  four\n  five\n";
  // Without this check a shorter output would make the unsigned subtraction below wrap round, and
  // substr would throw.
  ASSERT_GE(r.out.size(), head.size());
  // Comparing the very end of the output shows that the preview stops at five: a printed sixth
  // line would shift the tail and fail.
  EXPECT_EQ(r.out.substr(r.out.size() - head.size()), head) << r.out;

  // A value saved with no key still becomes a record, here 5. Record 3 is deleted so that the
  // refusals below cover an id once used as well as 99, which never was; both get the same
  // message.
  run_script(env.opts(), {
                             {{"-v", "d"}, 0, exact("5\n"), none()},
                             {{"--del", "-y", "3"}, 0, none(), none()},
                         });
  r = run_step(env.opts(), {{"--show", "5"}, 0, any(), none()});
  EXPECT_NE(r.out.find("\nkeys:  (no keys)\nvalue: d\n"), std::string::npos) << r.out;
  run_script(
      env.opts(),
      {
          {{"--show", "3"}, 1, none(), exact("kiv: --show: no record 3\n")},
          {{"--show", "99"}, 1, none(), exact("kiv: --show: no record 99\n")},
          {{"--show", "x"}, 2, none(), exact("kiv: --show needs a record ID, a number from 1, not 'x'\n")},
          {{"--show"}, 1, none(), exact("kiv: --show needs an ID\n")},
          {{"--show", "1", "2"},
           2,
           none(),
           exact("kiv: --show takes one ID: '2' would be ignored, so nothing was done\n")},
      });
}

// With one -v, --set replaces the only value; with two, the first names the old value and the
// second the new.
TEST(CliEveryday, SetTheOnlyValue) {
  kiv_env env;
  seed(env);
  // Order matters here. Record 1 must still hold 'a' when record 3 is refused that value, so its
  // deletion comes later. Record 99 with an empty value gets the blank-value message, not the
  // missing-id one, which shows which check runs first. The last lookup confirms that the refusals
  // changed nothing.
  run_script(
      env.opts(),
      {
          {{"--set", "3", "-v", "C"}, 0, none(), none()},
          {{"venice"}, 0, exact("2|b\n3|C\n"), none()},
          // Several values: which ones there are, and nothing changes.
          {{"--add", "2", "-v", "b2"}, 0, none(), none()},
          {{"--set", "2", "-v", "x"},
           1,
           none(),
           exact("kiv: --set: record 2 has 2 values; name the one to replace: kiv --set 2 -v OLD -v NEW\n"
                 "  2|b\n  2|b2\n")},
          {{"--set", "2", "-v", "b2", "-v", "B2"}, 0, none(), none()},
          {{"venice"}, 0, exact("2|b\n2|B2\n3|C\n"), none()},
          // The value rules of the two-value form hold.
          {{"--set", "3", "-v", "a"},
           1,
           none(),
           has("kiv: --set: record 3 unchanged: a record already holds 'a',")},
          {{"--set", "99", "-v", "z"}, 1, none(), exact("kiv: --set: record 99 unchanged (no such id)\n")},
          // A new value of blanks only is refused before the record is looked at.
          {{"--set", "3", "-v", "   "}, 2, none(), exact("kiv: needs a value with something in it\n")},
          {{"--set", "3", "-v", "C", "-v", "\t "},
           2,
           none(),
           exact("kiv: needs a value with something in it\n")},
          {{"--set", "99", "-v", ""}, 2, none(), exact("kiv: needs a value with something in it\n")},
          {{"--del", "-y", "1"}, 0, none(), none()},
          {{"--set", "1", "-v", "z"}, 1, none(), exact("kiv: --set: record 1 unchanged (no such id)\n")},
          {{"--set", "3", "-v", "x", "-v", "y", "-v", "z"},
           1,
           none(),
           exact("kiv: --set needs -v OLD_VALUE -v NEW_VALUE\n")},
          {{"--set", "x1", "-v", "z"},
           2,
           none(),
           exact("kiv: --set needs a record ID, a number from 1, not 'x1'\n")},
          {{"venice"}, 0, exact("2|b\n2|B2\n3|C\n"), none()},
      });
  // A document replaced by a short text: the record keeps its id and keys,
  // and its file is gone.
  run_step(env.opts(), {{"--doc", "notes"}, 0, has("4|blobs/"), any(), "one\ntwo\n"});
  const std::filesystem::path blobs = env.home + "/.kiv/blobs";
  // Counts regular files only. The iterator throws if the directory is missing, so a document must
  // be saved before the first call, and the directory has to outlast the removal of its file for
  // the second.
  auto files = [&] {
    long n = 0;
    for (const auto& e : std::filesystem::directory_iterator(blobs)) n += e.is_regular_file() ? 1 : 0;
    return n;
  };
  // Establishes that the document did create a file, without which the zero count at the end would
  // prove nothing.
  ASSERT_EQ(files(), 1);
  run_script(env.opts(), {
                             {{"--set", "4", "-v", "plain"}, 0, none(), none()},
                             {{"notes"}, 0, exact("4|plain\n"), none()},
                         });
  EXPECT_EQ(files(), 0);
}

TEST(CliEveryday, ATypoGetsTheNearestCommand) {
  kiv_env env;
  // Builds both lines expected when a command is close enough to suggest. The typed name is given
  // without its "=1", since the message leaves an attached argument out.
  auto near = [](const std::string& typed, const std::string& meant) {
    return "kiv: unrecognized option '--" + typed + "'\nkiv: did you mean --" + meant +
           "? (run 'kiv --help' for every command)\n";
  };
  const std::string far = "kiv: run 'kiv --help' for every command\n";
  // The close cases each swap two neighbouring letters, as in hlep for help. In the fourth, the
  // key before the mistyped option is not looked up: the whole call is refused.
  run_script(env.opts(), {
                             {{"--hlep"}, 2, none(), exact(near("hlep", "help"))},
                             {{"--tiemline", "5"}, 2, none(), exact(near("tiemline", "timeline"))},
                             {{"--sycn-folder", "d"}, 2, none(), exact(near("sycn-folder", "sync-folder"))},
                             {{"rome", "--shwo=1"}, 2, none(), exact(near("shwo", "show"))},
                             // Nothing close: only the way to the help.
                             {{"--xyzzy"}, 2, none(), exact("kiv: unrecognized option '--xyzzy'\n" + far)},
                             // A hidden command is never offered.
                             {{"--chek"}, 2, none(), exact("kiv: unrecognized option '--chek'\n" + far)},
                         });
  // Nothing was seeded here, so a missing .kiv shows that a refused option ends the run before a
  // store is created.
  EXPECT_FALSE(kivtest::file_exists(env.home + "/.kiv"));
}

}  // namespace
