// Calls typed slightly wrong through the real binary: each either does the
// whole of what was typed, or is refused with one line naming what would
// have been ignored before anything is changed. Nothing is half done while
// the call reports success.

#include <gtest/gtest.h>

#include "cli_script.h"
#include "pty_run.h"

using namespace clitest;
using kivtest::kiv_env;

namespace {

// Fills a fresh index so that rome holds records 1 and 2 and venice holds 2 and 3; record 2 is the
// only one under both. Callers use these ids as literals, so it must run before anything else is
// saved.
void seed(const kiv_env& env) {
  run_script(env.opts(), {
                             {{"-v", "a", "rome"}, 0, exact("1\n"), none()},
                             {{"-v", "b", "rome", "venice"}, 0, exact("2\n"), none()},
                             {{"-v", "c", "venice"}, 0, exact("3\n"), none()},
                         });
}

// Adds the fixed start and end of a refusal line, so a row spells out only its middle: "--del
// takes one ID: '3' would be ignored" becomes "kiv: --del takes one ID: '3' would be ignored, so
// nothing was done" and a newline.
std::string refused(const std::string& what) { return "kiv: " + what + ", so nothing was done\n"; }

// The closing script depends on its order: once record 3 is deleted, venice holds only record 2,
// hence "untagged 1", and that record keeps rome, hence both rows in the last recall.
TEST(CliTypedWrong, ExtraOperandsAndASecondCommandAreRefusedBeforeAnythingChanges) {
  kiv_env env;
  seed(env);
  // Taken before the bad calls and compared after them, so a call that changed a record and then
  // refused is caught even when its status and message are right.
  const std::string dump = env.run({"--dump"}).out;
  // Nothing here creates this path. It is only the DIR given to --switch -c, so finding it
  // afterwards means the refused call had already begun its work.
  const std::string other_dir = env.root / "other";
  const std::string one_cmd = "only one command at a time: ";
  // Each row expects status 2 and an empty standard output. The rows share one index, so the dump
  // check after them covers the whole series and does not tell which row made a change.
  const std::vector<step> steps = {
      {{"--del", "2", "3", "-y"}, 2, none(), exact(refused("--del takes one ID: '3' would be ignored"))},
      {{"-v", "y", "--find", "x"},
       2,
       none(),
       exact(refused(one_cmd + "--find would ignore the save of -v 'y'"))},
      {{"--find", "a", "-v", "y"},
       2,
       none(),
       exact(refused(one_cmd + "--find would ignore the save of -v 'y'"))},
      {{"--del", "1", "-y", "-e"},
       2,
       none(),
       exact(refused(one_cmd + "--del would ignore -e (a locked save)"))},
      {{"--untag", "rome", "-i", "-y"},
       2,
       none(),
       exact(refused(one_cmd + "--untag would ignore -i (an interactive save)"))},
      {{"--untag", "rome", "venice", "-y"},
       2,
       none(),
       exact(refused("--untag takes one KEY: 'venice' would be ignored"))},
      {{"--del-under", "rome", "-k", "venice", "-y"},
       2,
       none(),
       exact(refused("--del-under takes one KEY: -k 'venice' would be ignored"))},
      {{"--untag", "-k", "rome", "-k", "venice", "-y"},
       2,
       none(),
       exact(refused("--untag takes one KEY: -k 'venice' would be ignored"))},
      {{"--add", "1", "2", "-v", "z"}, 2, none(), exact(refused("--add takes one ID: '2' would be ignored"))},
      {{"--set", "1", "-k", "x", "-v", "a", "-v", "z"},
       2,
       none(),
       exact(refused("--set takes no -k KEY: -k 'x' would be ignored"))},
      {{"--keys", "rome"}, 2, none(), exact(refused("--keys takes no operand: 'rome' would be ignored"))},
      {{"--stats", "-k", "x"}, 2, none(), exact(refused("--stats takes no -k KEY: -k 'x' would be ignored"))},
      {{"--timeline", "5", "6"},
       2,
       none(),
       exact(refused("--timeline takes at most one N: '6' would be ignored"))},
      {{"--compact", "-y", "now"},
       2,
       none(),
       exact(refused("--compact takes no operand: 'now' would be ignored"))},
      {{"--project", "work", "home"},
       2,
       none(),
       exact(refused("--project takes at most one KEY: 'home' would be ignored"))},
      {{"--forget", "a", "b"}, 2, none(), exact(refused("--forget takes one NAME: 'b' would be ignored"))},
      {{"--switch", "-c", "w", other_dir, "x"},
       2,
       none(),
       exact(refused("--switch -c takes NAME [DIR]: 'x' would be ignored"))},
      {{"-i", "-v", "d", "rome"},
       2,
       none(),
       exact(refused("-i reads its values from standard input: -v 'd' would be ignored"))},
      {{"--export", "all"},
       2,
       none(),
       exact(refused("--export takes no operand (with --serve: at most one PORT): 'all' would be ignored"))},
      {{"--import-interactively", "x"},
       2,
       none(),
       exact(refused("--import-interactively takes no operand: 'x' would be ignored"))},
      {{"-v", "d", "-v", "e", "--update", "1"}, 2, none(), any()},  // the --update hint
  };
  run_script(env.opts(), steps);
  EXPECT_EQ(env.run({"--dump"}).out, dump);
  // These two calls would leave files behind: --switch -c its directory, and --project work the
  // project file in the home index. Both are looked for directly.
  EXPECT_FALSE(kivtest::file_exists(other_dir));
  EXPECT_FALSE(kivtest::file_exists(env.home + "/.kiv/project"));
  // What each of those calls would have done, typed right, still works.
  run_script(env.opts(), {
                             {{"--del", "3", "-y"}, 0, none(), none()},
                             {{"--untag", "-k", "venice", "-y"}, 0, exact("untagged 1\n"), none()},
                             {{"--timeline", "5"}, 0, any(), none()},
                             {{"rome"}, 0, exact("1|a\n2|b\n"), none()},
                         });
}

// The operands are joined by a space and matched as one phrase, ignoring case. "bastion example"
// finds record 1 but not record 3, which has the same words the other way round; "other bastion"
// fails on record 2 for the same reason, with status 1 and no message.
TEST(CliTypedWrong, FindSearchesTheWordsAsTyped) {
  kiv_env env;
  run_script(env.opts(),
             {
                 {{"-v", "the bastion example host", "srv"}, 0, exact("1\n"), none()},
                 {{"-v", "bastion other", "srv"}, 0, exact("2\n"), none()},
                 {{"-v", "example bastion", "srv"}, 0, exact("3\n"), none()},
                 {{"--find", "bastion", "example"}, 0, exact("1|the bastion example host\n"), none()},
                 {{"--find", "BASTION EXAMPLE"}, 0, exact("1|the bastion example host\n"), none()},
                 {{"--find", "bastion"},
                  0,
                  exact("1|the bastion example host\n2|bastion other\n3|example bastion\n"),
                  none()},
                 {{"--find", "other", "bastion"}, 1, none(), none()},
             });
}

// The -- lets a word that starts with a dash reach --update as a key to remove instead of being
// read as options. The second call also adds paris, so it shows that a failed removal cancels the
// addition typed beside it.
TEST(CliTypedWrong, UpdateThatRemovesAKeyTheRecordLacksSaysSoAndChangesNothing) {
  kiv_env env;
  seed(env);
  const std::string dump = env.run({"--dump"}).out;
  run_script(env.opts(),
             {
                 {{"--update", "1", "--", "-nosuchkey"},
                  1,
                  none(),
                  exact("kiv: --update: record 1 has no key 'nosuchkey' to remove; nothing changed\n")},
                 // The key is filed under another record only.
                 {{"--update", "1", "paris", "--", "-venice"},
                  1,
                  none(),
                  exact("kiv: --update: record 1 has no key 'venice' to remove; nothing changed\n")},
             });
  EXPECT_EQ(env.run({"--dump"}).out, dump);
  // Record 2 loses venice, which leaves only record 3 there. Record 1 gains paris, then gives up
  // paris and rome in one call; that leaves it without keys and still succeeds, so rome lists
  // record 2 alone.
  run_script(
      env.opts(),
      {
          {{"paris"}, 1, none(), none()},
          // Keys fold case; a key attached by an update is removable too.
          {{"--update", "2", "--", "-VENICE"}, 0, none(), none()},
          {{"venice"}, 0, exact("3|c\n"), none()},
          {{"--update", "1", "paris"}, 0, none(), none()},
          {{"--update", "1", "--", "-paris", "-rome"}, 0, none(), none()},
          {{"rome"}, 0, exact("2|b\n"), none()},
          // A record that is not there keeps the update's own message.
          {{"--update", "99", "--", "-rome"},
           1,
           none(),
           exact("kiv: --update: record 99 unchanged (no such live id, or the keys would not fit on one "
                 "line)\n")},
      });
}

// Switching back to home first makes work an entry that is not the current one, listed with two
// spaces in front. The listing after the misspelt name shows that work survived it, and the second
// --forget work fails just as a name that was never there does.
TEST(CliTypedWrong, ForgettingANameNeverRegisteredIsAnError) {
  kiv_env env;
  const std::string dir = env.root / "w";
  run_script(
      env.opts(),
      {
          {{"--switch", "-c", "work", dir}, 0, exact("switched to work\n"), any()},
          {{"--switch", "home"}, 0, exact("switched to home\n"), none()},
          {{"--forget", "wrok"},
           1,
           none(),
           exact("kiv: --forget: no index named 'wrok' (list: kiv --indexes)\n")},
          {{"--indexes"}, 0, has("  work\t"), none()},
          {{"--forget", "work"}, 0, exact("forgot 'work' (its data dir was left untouched)\n"), none()},
          {{"--forget", "work"},
           1,
           none(),
           exact("kiv: --forget: no index named 'work' (list: kiv --indexes)\n")},
      });
}

// The note a terminal gets after saving a value that is already stored
// names only the keys the save added, and says when it added none.
TEST(CliTypedWrong, ASaveThatAddsNothingSaysTheValueWasAlreadyThere) {
  // The rows build on each other in one index. The first creates record 1, and the fourth adds
  // only venice because rome is there already; the fifth then adds nothing, since the order of
  // keys does not matter. ROME folds to rome, and the last row names no key to add.
  kiv_env env;
  struct row {
    std::vector<std::string> args;
    std::string err;
  } rows[] = {
      {{"-v", "x", "rome"}, ""},
      {{"-v", "x", "rome"}, "already saved as record 1\n"},
      {{"-v", "x", "ROME"}, "already saved as record 1\n"},
      {{"-v", "x", "rome", "venice"}, "added venice to record 1\n"},
      {{"-v", "x", "venice", "rome"}, "already saved as record 1\n"},
      {{"-v", "x"}, "already saved as record 1\n"},
  };
  // The id on standard output is 1 and the status 0 in every row, new or repeated; only the note
  // on standard error differs.
  for (const auto& r : rows) {
    auto got = run_on_pty(env, r.args);
    EXPECT_EQ(got.status, 0) << describe(r.args);
    EXPECT_EQ(got.out, "1\n") << describe(r.args);
    EXPECT_EQ(got.err, r.err) << describe(r.args);
  }
  // Six saves of the same value left a single record, and it is printed once although it is filed
  // under both keys.
  run_step(env.opts(), {{"-o", "rome", "venice"}, 0, exact("1|x\n"), none()});
}

}  // namespace
