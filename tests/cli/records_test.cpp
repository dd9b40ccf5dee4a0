// The record commands through the real binary: linking, replacing and
// re-keying, deleting with and without confirmation, untagging, listings.
// Confirmations read KIV_TTY (a file here) or the terminal, never standard
// input; the harness runs kiv without a controlling terminal, and the
// terminal cases give it a pseudo-terminal of its own.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "cli_script.h"
#include "engine/store.h"
#include "pty_run.h"

using namespace clitest;
using kivtest::kiv_env;

namespace {

// Writes the answer to a file under the test's own root and points KIV_TTY at it. Each call
// rewrites the file, so a run sees just the answer given for it. The program prints this path in
// its note on standard error, so a test that passes another name must expect that name too.
kivtest::run_opts with_tty(const kiv_env& env, const std::string& answer,
                           const std::string& name = "answer") {
  std::string path = env.root / name;
  kivtest::write_file(path, answer);
  kivtest::run_opts o = env.opts();
  o.env["KIV_TTY"] = path;
  return o;
}

// Leaves three records that the tests below count on by number: `rome` lists 1 and 2, `venice`
// lists 2 and 3, and the next new value gets id 4. Record 2 is the one under both keys, so it
// shows whether a change to one key leaves the other alone. A changed seed shifts the ids and
// counts expected throughout.
void seed(const kiv_env& env) {
  run_script(env.opts(), {
                             {{"-v", "a", "rome"}, 0, exact("1\n"), none()},
                             {{"-v", "b", "rome", "venice"}, 0, exact("2\n"), none()},
                             {{"-v", "c", "venice"}, 0, exact("3\n"), none()},
                         });
}

TEST(CliRecords, IdOperands) {
  kiv_env env;
  seed(env);
  // The `--` lets "-3" arrive as an operand instead of an option. "2147483648" is 2^31, one past
  // the largest signed 32-bit number, and the twenty-digit one does not fit in 64 bits either, so
  // a parser that wrapped around could hit a real record. "12x", "+4" and " 4" are refused
  // although atoi would read them; `--timeline` takes such forms for its count.
  for (std::string bad : {"0", "12x", "-3", "", "+4", " 4", "2147483648", "99999999999999999999"})
    run_step(env.opts(), {{"--del", "-y", "--", bad},
                          2,
                          none(),
                          exact("kiv: --del needs a record ID, a number from 1, not '" + bad + "'\n")});
  run_step(env.opts(), {{"--add", "x1", "-v", "q"},
                        2,
                        none(),
                        exact("kiv: --add needs a record ID, a number from 1, not 'x1'\n")});
  // The refusals must also have changed nothing: both records are still filed, and no value "q"
  // has been linked to either.
  run_step(env.opts(), {{"rome"}, 0, exact("1|a\n2|b\n"), none()});
}

TEST(CliRecords, ConfirmationPaths) {
  kiv_env env;
  seed(env);
  const std::string q = "Permanently delete record 3? [y/N] ";
  const std::string shown = "About to delete:\n  3|c\n\n";
  // Rebuilds the note that names the answer file; its argument has to match the name given to
  // with_tty, because the whole of standard error is compared.
  auto tty_note = [&](const std::string& name) {
    return "kiv: reading the answer from KIV_TTY=" + (env.root / name) + ", not a terminal\n";
  };
  // No terminal and no KIV_TTY: refused, nothing deleted; standard input is
  // never read for the answer.
  run_step(env.opts(), {{"--del", "3"},
                        2,
                        none(),
                        exact(shown + "no terminal to confirm on -- pass -y (or set KIV_TTY=FILE)\n"),
                        "y\n"});
  // A KIV_TTY that names a missing file is refused like an unset one, with status 2; it must not
  // count as a "no" (status 1), still less as a "yes".
  kivtest::run_opts missing = env.opts();
  missing.env["KIV_TTY"] = env.root / "no-such-file";
  run_step(missing,
           {{"--del", "3"}, 2, none(), has("no terminal to confirm on -- pass -y (or set KIV_TTY=FILE)\n")});
  // Standard error in the order it must appear: the record at stake, then where the answer comes
  // from, then the question. Both the refused and the accepted answers start with this text and
  // differ in what follows.
  const std::string asked = shown + tty_note("answer") + q;
  // An empty file is no answer at all and gives status 2, while a bare newline is an answer, the
  // default No, and gives status 1. The word has to match whole: "ye", "yess" and "yes please" are
  // refusals, and so is " y", because a leading blank is not skipped.
  for (std::string no : {"", "\n", "n\n", "no\n", "yess\n", "ye\n", " y\n", "yes please\n"}) {
    run_step(with_tty(env, no),
             {{"--del", "3"},
              no.empty() ? 2 : 1,
              none(),
              exact(asked +
                    (no.empty() ? "\nno answer -- pass -y to confirm non-interactively\n" : "aborted\n"))});
  }
  // One look after all the refusals is enough, since a deletion by any of them would have taken
  // record 3 out of this list.
  run_step(env.opts(), {{"venice"}, 0, exact("2|b\n3|c\n"), none()});
  // The answer is the first 15 bytes of the line, cut at a carriage return.
  for (std::string yes : {"Yes\n", "YES\r\n", "y", "Y\nmore\n", "yes\r and then some more\n"}) {
    // Puts the record back for the next answer. On the first pass record 3 is still live and the
    // save just names it; on later passes it was deleted by the pass before, and saving the same
    // value gives it id 3 again, so the question text stays right for every answer.
    run_step(env.opts(), {{"-v", "c", "venice"}, 0, exact("3\n"), none()});
    run_step(with_tty(env, yes), {{"--del", "3"}, 0, none(), exact(asked)});
    run_step(env.opts(), {{"venice"}, 0, exact("2|b\n"), none()});
  }
  // The last pass of the loop left record 3 deleted, so it is treated like id 77, which never
  // existed. Both are status 1, a request that found nothing to do, unlike the malformed ids above
  // with status 2.
  run_step(env.opts(), {{"--del", "3", "-y"}, 1, none(), exact("kiv: nothing to delete: no record 3\n")});
  run_step(env.opts(), {{"--del", "77", "-y"}, 1, none(), exact("kiv: nothing to delete: no record 77\n")});
  run_step(env.opts(), {{"--del"}, 1, none(), exact("kiv: --del needs an ID\n")});
}

// At a terminal the answer is read from it (/dev/tty), never from standard
// input, which may be carrying data; without a controlling terminal there is
// nothing to ask, even when standard error is a terminal.
TEST(CliRecords, ConfirmationOnTheTerminal) {
  kiv_env env;
  seed(env);
  const std::string q = "Permanently delete record 3? [y/N] ";
  // The terminal and standard input give opposite answers, so the outcome tells which one was
  // read: a "y" taken from standard input would delete the record.
  pty_opts no;
  no.controlling = true;
  no.typed = "n\n";
  no.input = "y\n";
  auto r = run_on_pty(env, {"--del", "3"}, no);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find(q), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("aborted\n"), std::string::npos) << r.err;
  run_step(env.opts(), {{"venice"}, 0, exact("2|b\n3|c\n"), none()});

  // Ctrl-D at the start of a line ends the terminal's input without an answer. That matches the
  // empty KIV_TTY file: status 2 and the "no answer" text, not the "aborted" of a typed No.
  pty_opts eof;
  eof.controlling = true;
  eof.typed = "\x04";  // end of input typed at the terminal
  r = run_on_pty(env, {"--del", "3"}, eof);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find(q + "\nno answer -- pass -y to confirm non-interactively\n"), std::string::npos)
      << r.err;

  // The "y" waiting on standard input must not stand in for the missing terminal, so the run ends
  // with the same refusal as one with no terminal at all.
  pty_opts detached;
  detached.input = "y\n";
  r = run_on_pty(env, {"--del", "3"}, detached);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("no terminal to confirm on -- pass -y (or set KIV_TTY=FILE)\n"), std::string::npos)
      << r.err;
  // Covers both runs above: neither the ended input nor the refusal may have removed record 3.
  run_step(env.opts(), {{"venice"}, 0, exact("2|b\n3|c\n"), none()});

  // The reverse of the first case: "yes" is typed while standard input says "n", so the deletion
  // can come from the terminal alone.
  pty_opts yes;
  yes.controlling = true;
  yes.typed = "yes\n";
  yes.input = "n\n";
  r = run_on_pty(env, {"--del", "3"}, yes);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("About to delete:\n  3|c\n\n"), std::string::npos) << r.err;
  run_step(env.opts(), {{"venice"}, 0, exact("2|b\n"), none()});
}

// Compaction asks first (unless -y), reports the handle's counts, and with
// --forget-deleted explains what is forgotten before asking.
TEST(CliRecords, Compact) {
  kiv_env env;
  seed(env);
  // A deleted record gives the compaction something to drop. Its value is a string found nowhere
  // else in the store, because the test searches the raw file for it.
  run_script(env.opts(), {
                             {{"-v", "gone-value", "tmp"}, 0, exact("4\n"), none()},
                             {{"--del", "4", "-y"}, 0, none(), none()},
                         });
  const std::string store = env.home + "/.kiv/store";
  const std::string tty_note =
      "kiv: reading the answer from KIV_TTY=" + (env.root / "answer") + ", not a terminal\n";
  const std::string plain_q =
      "Compaction reclaims the space of deleted records. The deletions themselves are kept. Proceed? [y/N] ";
  const std::string forget_text =
      "This also FORGETS what was deleted.\n\n"
      "Each deletion keeps working on this device, but stops being\n"
      "something another device can be told about -- and stops being\n"
      "something anyone holding your files could test a guess against.\n\n"
      "Sync your other devices FIRST. A device that has not seen these\n"
      "deletions can send those records back.\n\n";
  const std::string forget_q = "Reclaim space and permanently forget what was deleted? [y/N] ";
  // Without a terminal the refusal stands alone: not even the question is printed before it.
  run_step(env.opts(),
           {{"--compact"}, 2, none(), exact("no terminal to confirm on -- pass -y (or set KIV_TTY=FILE)\n")});
  run_step(with_tty(env, "n\n"), {{"--compact"}, 1, none(), exact(tty_note + plain_q + "aborted\n")});
  // The explanation comes before the note about the answer file, so it has been shown in full by
  // the time an answer is read. A blank line is a No here as well.
  run_step(
      with_tty(env, "\n"),
      {{"--compact", "--forget-deleted"}, 1, none(), exact(forget_text + tty_note + forget_q + "aborted\n")});
  // Deleting a record hides it but leaves its bytes in the store, and two declined compactions
  // must not have touched them. This has to be checked before the approved run, or the absence
  // tested after it would prove nothing.
  EXPECT_NE(kivtest::read_file(store).find("gone-value"), std::string::npos);
  run_step(
      with_tty(env, "y\n"),
      {{"--compact"}, 0, exact("compacted: 3 records kept, 1 deleted dropped\n"), exact(tty_note + plain_q)});
  EXPECT_EQ(kivtest::read_file(store).find("gone-value"), std::string::npos);
  // The survivors keep their ids through a compaction. A second one finds nothing left to drop and
  // reports 0, and with -y the long explanation is skipped too, so standard error stays empty. The
  // options work in any order.
  run_script(env.opts(),
             {
                 {{"-o", "rome", "venice"}, 0, exact("1|a\n2|b\n3|c\n"), none()},
                 {{"tmp"}, 1, none(), none()},
                 {{"--forget-deleted", "-y", "--compact"},
                  0,
                  exact("compacted: 3 records kept, 0 deleted dropped\n"),
                  none()},
                 {{"--compact", "-y"}, 0, exact("compacted: 3 records kept, 0 deleted dropped\n"), none()},
             });
}

// A record may hold several values, each listed on a line with the same id, but a value belongs to
// one record. So linking or replacing with "b", which record 2 holds, is refused and changes
// nothing, while replacing "a" with "A" works: letter case counts in a value, and the new one
// takes the old one's place in the list.
TEST(CliRecords, LinkReplaceAndRekey) {
  kiv_env env;
  seed(env);
  // The steps build on one another, so their order matters. Record 1 ends up with A, a2 and a3,
  // moves from `rome` to `paris`, and then gains `london`; asking for both keys still finds all
  // three values. "-rome" comes after `--` so that it is read as a key to remove and not as
  // options. The failing steps in between must leave the record as it was, or the next listing
  // would differ.
  run_script(
      env.opts(),
      {
          {{"-v", "m1", "-v", "m2", "multi"}, 0, exact("4\n"), none()},
          {{"multi"}, 0, exact("4|m1\n4|m2\n"), none()},
          {{"--add", "1", "-v", "a2", "-v", "a3"}, 0, none(), none()},
          {{"rome"}, 0, exact("1|a\n1|a2\n1|a3\n2|b\n"), none()},
          {{"--add", "1", "-v", "b"},
           1,
           none(),
           exact("kiv: --add: another record already holds 'b'\n       a value names one record here, so it "
                 "cannot "
                 "appear twice\n")},
          {{"--add", "99", "-v", "z"}, 1, none(), exact("kiv: --add: no record id 99\n")},
          {{"--add"}, 1, none(), exact("kiv: --add needs an ID\n")},
          {{"--add", "1"}, 1, none(), exact("kiv: --add needs at least one -v VALUE\n")},
          {{"--set", "1", "-v", "a", "-v", "A"}, 0, none(), none()},
          {{"rome"}, 0, exact("1|A\n1|a2\n1|a3\n2|b\n"), none()},
          {{"--set", "1"}, 1, none(), exact("kiv: --set needs -v OLD_VALUE -v NEW_VALUE\n")},
          {{"--set", "1", "-v", "nope", "-v", "q"},
           1,
           none(),
           exact("kiv: --set: record 1 unchanged (no such id, or no value 'nope')\n")},
          {{"--set", "1", "-v", "A", "-v", "b"},
           1,
           none(),
           has("--set: record 1 unchanged: a record already holds 'b',")},
          {{"--update", "1", "paris", "--", "-rome"}, 0, none(), none()},
          {{"rome"}, 0, exact("2|b\n"), none()},
          {{"paris"}, 0, exact("1|A\n1|a2\n1|a3\n"), none()},
          {{"--update", "1", "-k", "london"}, 0, none(), none()},
          {{"london", "paris"}, 0, exact("1|A\n1|a2\n1|a3\n"), none()},
          {{"--update", "1"},
           1,
           none(),
           exact("kiv: --update needs at least one key (KEY to add, -KEY to remove)\n")},
          {{"--update", "1", std::string(300, 'k')},
           1,
           none(),
           has("kiv: key too long: 300 bytes, the limit is 255: ")},
          {{"--update", "999", "x"},
           1,
           none(),
           exact("kiv: --update: record 999 unchanged (no such live id, or the keys would not fit on one "
                 "line)\n")},
      });
}

TEST(CliRecords, UntagAndDeleteUnder) {
  kiv_env env;
  seed(env);
  // Eleven is one more than the ten records the `--del-under` prompt lists. They get ids 4 to 14,
  // which the listing checked further down depends on.
  for (int i = 0; i < 11; ++i)
    run_step(env.opts(), {{"-v", "bulk" + std::to_string(i), "bulk"}, 0, any(), none()});
  // Untagging `venice` leaves record 3 with no key, and deleting under `rome` removes 1 and 2.
  // Saving "c" then prints 3, not a new number, which shows that untagging kept the record. With
  // nothing filed under the key, `--untag` ends with status 1 and asks nothing. The old
  // `--del-key` still works but says on standard error what it is now called.
  run_script(env.opts(), {
                             {{"--untag", "nothing"}, 1, none(), exact("nothing is filed under 'nothing'\n")},
                             {{"--untag"}, 1, none(), exact("kiv: --untag needs a KEY\n")},
                             {{"--untag", "venice", "-y"}, 0, exact("untagged 2\n"), none()},
                             {{"venice"}, 1, none(), none()},
                             {{"rome"}, 0, exact("1|a\n2|b\n"), none()},
                             {{"--del-under", "nothing", "-y"}, 1, exact("deleted 0\n"), none()},
                             {{"--del-under"}, 1, none(), exact("kiv: --del-under needs a KEY\n")},
                             {{"--del-key", "-k", "rome", "-y"},
                              0,
                              exact("deleted 2\n"),
                              exact("kiv: --del-key is now --del-under (it deletes the records, not the "
                                    "tag); --untag removes just the "
                                    "tag\n")},
                             {{"rome"}, 1, none(), none()},
                             {{"-v", "c"}, 0, exact("3\n"), none()},
                         });
  run_step(with_tty(env, "y\n"),
           {{"--untag", "bulk"},
            0,
            exact("untagged 11\n"),
            has("Remove the tag 'bulk' from 11 records? The records are kept. [y/N] ")});
  // Untagging kept the records, so saving the same values files them under `bulk` again with their
  // old ids: the prompt below still starts at 4|bulk0.
  for (int i = 0; i < 11; ++i)
    run_step(env.opts(), {{"-v", "bulk" + std::to_string(i), "bulk"}, 0, any(), none()});
  auto r = run_step(with_tty(env, "n\n"), {{"--del-under", "bulk"}, 1, none(), any()});
  // Position 0 means the warning opens standard error, ahead of the note about the answer file.
  EXPECT_EQ(
      r.err.find("--del-under deletes RECORDS, not the tag.\n\nFiled under 'bulk' -- all of these will be "
                 "deleted, and\neach disappears from every other key it is filed under too:\n\n  4|bulk0\n"),
      0u)
      << r.err;
  // The tenth line is 13|bulk9, so one record, 14|bulk10, is left for the "and 1 more" count.
  EXPECT_NE(
      r.err.find("  13|bulk9\n  ... and 1 more. To see them all: kiv bulk\n\nTo remove the tag and KEEP the "
                 "records: kiv --untag bulk\n\n"),
      std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Permanently delete these 11 records filed under 'bulk'? [y/N] aborted\n"),
            std::string::npos)
      << r.err;
  // The declined run kept all eleven, which the count here confirms; a record lost there would
  // make it smaller.
  run_step(with_tty(env, "yes\n"), {{"--del-under", "bulk"}, 0, exact("deleted 11\n"), any()});
  run_step(env.opts(), {{"bulk"}, 1, none(), none()});
}

// A key received in a merge stream meets one rule whether it is attached
// (T) or removed (K): keys any device could have filed, in any letter
// case, are taken in canonical form; a key holding a blank, tab or CR is no
// key of any index and is refused both ways, as is a detach token or an
// over-long key, so a removal never takes away a key nobody removed.
TEST(CliRecords, ReceivedKeysMeetOneRuleAttachedOrRemoved) {
  // For a refused key, `canonical` is what it would turn into if it were let through: "a b" would
  // become a_b, "-tag" would become tag, and 256 letters would be cut to 255. The test files a
  // record under that name, so a key wrongly accepted shows up as a change there. "a|b" can be
  // sent at all because the key is the last field of its line.
  struct row {
    std::string key;
    bool taken;
    std::string canonical;  // the key it names on the records
  } rows[] = {
      {"tag", true, "tag"},   {"TAG", true, "tag"},
      {"a|b", true, "a_b"},   {"a b", false, "a_b"},
      {"a\tb", false, "a_b"}, {"a\rb", false, "a_b"},
      {"-tag", false, "tag"}, {std::string(256, 'k'), false, std::string(255, 'k')},
  };
  const std::string v = "plain", w = "carrier";
  const std::string both = "1|" + v + "\n2|" + w + "\n";
  for (const auto& r : rows) {
    SCOPED_TRACE(describe({r.key}));
    // A new index for each row, so the two imported records get ids 1 and 2 every time and no key
    // is carried over from the row before.
    kiv_env env;
    // Takes any status and output, because a stream with a refused key may be reported in its own
    // way; the recalls after it decide whether the row passes.
    auto import = [&](const std::string& stream) {
      run_step(env.opts(), {{"--import"}, 0, any(), any(), stream});
    };
    // Two records dated in the past, so both received changes are later.
    std::string records = "A|2020-01-01T00:00:00Z|base|" + v + "\n";
    // Both records are under `base`, but just the second also has the canonical key. That gives
    // the T line a record to attach the key to and the K line one to remove it from.
    records += "A|2020-01-01T00:00:00Z|base " + r.canonical + "|" + w + "\n";
    import(records);
    run_step(env.opts(), {{r.canonical}, 0, exact("2|" + w + "\n"), none()});
    import("T|2021-01-01T00:00:00Z|" + content_hash(v) + "|" + r.key + "\n");
    import("K|2021-01-01T00:00:00Z|" + content_hash(w) + "|" + r.key + "\n");
    // A taken key moves: the T line files "plain" under it and the K line takes it off "carrier",
    // leaving record 1. A refused key changes neither, leaving record 2. If one line were taken
    // and the other refused, the list would hold both records or none, and the row would fail.
    const std::string& kept = r.taken ? v : w;
    run_step(env.opts(), {{r.canonical}, 0, exact((r.taken ? "1|" : "2|") + kept + "\n"), none()});
    // Neither line may touch another key or delete a record, so `base` still lists both.
    run_step(env.opts(), {{"base"}, 0, exact(both), none()});
  }
}

TEST(CliRecords, Listings) {
  kiv_env env;
  seed(env);
  // The filter of `--tags` ignores letter case, so "R" finds `rome`, and a filter that matches
  // nothing is still status 0. For `--timeline`, zero, negative and non-numeric counts are status
  // 2, while a count far too large for an integer is accepted.
  run_script(
      env.opts(),
      {
          {{"--keys"}, 0, exact("rome\nvenice\n"), none()},
          {{"--tags"}, 0, exact("     2  rome\n     2  venice\n"), none()},
          {{"--tags", "R"}, 0, exact("     2  rome\n"), none()},
          {{"--tags", "x"}, 0, none(), none()},
          {{"--dump"}, 0, exact("rome -v a\nrome venice -v b\nvenice -v c\n"), none()},
          {{"--timeline", "0"}, 2, none(), exact("kiv: --timeline N is a count from 1 to 10000, not '0'\n")},
          {{"--timeline", "ten"},
           2,
           none(),
           exact("kiv: --timeline N is a count from 1 to 10000, not 'ten'\n")},
          {{"--timeline", "99999999999999999999"}, 0, any(), none()},
          // The count is the operand's leading number, as atoi reads it, but
          // without overflow: a huge negative is still negative.
          {{"--timeline", "--", "-5"},
           2,
           none(),
           exact("kiv: --timeline N is a count from 1 to 10000, not '-5'\n")},
          {{"--timeline", "--", "-99999999999999999999"},
           2,
           none(),
           exact("kiv: --timeline N is a count from 1 to 10000, not '-99999999999999999999'\n")},
          {{"--timeline", "x1"},
           2,
           none(),
           exact("kiv: --timeline N is a count from 1 to 10000, not 'x1'\n")},
          {{"--timeline", ""}, 2, none(), exact("kiv: --timeline N is a count from 1 to 10000, not ''\n")},
      });
  // Each of these reads as 1, so exactly one row must come out. The id operands are stricter:
  // "12x", "+4" and " 4" are refused there.
  for (std::string one : {"1", "1x", " 1", "+1", "01"}) {
    auto r1 = run_step(env.opts(), {{"--timeline", one}, 0, any(), none()});
    EXPECT_EQ(std::count(r1.out.begin(), r1.out.end(), '\n'), 1) << one << ": " << r1.out;
  }
  // Three records exist, so a count of 2 must leave out the oldest, "a".
  auto r = run_step(env.opts(), {{"--timeline", "2"}, 0, any(), none()});
  // Newest first: "YYYY-MM-DD HH:MMZ\tKEYS\tVALUE".
  ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
  EXPECT_NE(r.out.find("Z\tvenice\tc\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Z\trome venice\tb\n"), std::string::npos) << r.out;
  // Pins "c" to the first row: its tab must stand two places before the first newline. With a
  // 17-character time and the key `venice`, the tab is at 24 and the newline at 26. The seeded
  // saves may share the same minute, so the printed times alone would not show the order.
  EXPECT_EQ(r.out.find("\tc\n"), r.out.find('\n') - 2);
  // The date takes positions 0 to 9, so position 10 is the blank before the time.
  EXPECT_EQ(r.out[10], ' ');
  run_step(env.opts(), {{"-v", "keyless"}, 0, exact("4\n"), none()});
  r = run_step(env.opts(), {{"--timeline", "1"}, 0, any(), none()});
  EXPECT_NE(r.out.find("Z\t(no keys)\tkeyless\n"), std::string::npos) << r.out;
}

// Rows of lines written by older versions: a legacy line has no time, a
// date alone has no minutes and no Z.
TEST(CliRecords, TimelineRowsOfOldLines) {
  kiv_env env;
  // No command has run yet, so the index directory has to be made by hand. It gets nothing but a
  // store, and the first command must open it in that state.
  ASSERT_EQ(mkdir((env.home + "/.kiv").c_str(), 0700), 0);
  // The second line has three fields instead of four, because it carries no time, and the last has
  // an empty key field. Each must still give a row with its columns in place.
  kivtest::write_file(env.home + "/.kiv/store",
                      "1|2025-03-01T09:30:00Z|rome|timed\n"
                      "2|legacy|old value\n"
                      "3|2025-03-02|dated|date only\n"
                      "4|2025-03-03T10:00:00Z||keyless\n");
  auto r = run_step(env.opts(), {{"--timeline"}, 0, any(), none()});
  for (const char* row : {"2025-03-01 09:30Z\trome\ttimed\n", "(undated)\tlegacy\told value\n",
                          "2025-03-02\tdated\tdate only\n", "2025-03-03 10:00Z\t(no keys)\tkeyless\n"})
    EXPECT_NE(r.out.find(row), std::string::npos) << row << " in\n" << r.out;
  // The loop finds the rows in any order; the count adds that nothing else was printed.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4) << r.out;
}

TEST(CliRecords, FindDueAndStats) {
  kiv_env env;
  seed(env);
  const std::string warn = "is not a date, so it never comes due; a reminder is due:YYYY[-MM[-DD]]\n";
  // A key that is no date is warned about but still filed, with status 0, whether it comes from a
  // save or from `--update`. The record with both due:soon and due:later brings one warning, for
  // the first. The total of 6 is the three seeded records plus the three saved here.
  run_script(
      env.opts(),
      {
          {{"--due"}, 1, none(), none()},
          {{"-v", "pay rent", "due:2001-02", "home"}, 0, exact("4\n"), none()},
          {{"-v", "someday", "due:soon", "due:later"}, 0, exact("5\n"), exact("kiv: due:soon " + warn)},
          {{"-v", "far off", "due:2999"}, 0, exact("6\n"), none()},
          {{"--update", "2", "due:never"}, 0, none(), exact("kiv: due:never " + warn)},
          {{"--find", "RENT"}, 0, exact("4|pay rent\n"), none()},
          {{"--find", "zzz"}, 1, none(), none()},
          {{"--find"}, 1, none(), exact("kiv: --find needs TEXT\n")},
          {{"--stats"}, 0, has("records: 6\n"), none()},
      });
  // Of the four records with a due key only number 4 is listed: 2001-02 has passed, 2999 has not
  // come, and "soon", "later" and "never" are not dates. Its row is like a timeline row with the
  // id and a tab in front.
  auto r = run_step(env.opts(), {{"--due"}, 0, any(), none()});
  EXPECT_EQ(r.out.substr(0, 2), "4\t") << r.out;
  EXPECT_NE(r.out.find("Z\tdue:2001-02 home\tpay rent\n"), std::string::npos) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
}

}  // namespace

namespace {

// The hidden --check: silent and 0 on a sound index, one line per problem
// and 1 once a posting file has lost an id the store still files there.
TEST(CliRecords, CheckReportsBrokenInvariants) {
  kiv_env env;
  seed(env);
  // The index is checked while sound first, so that the failure below can be put down to the
  // edited file.
  auto ok = env.run({"--check"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "");
  // A posting file holds one id per line, in a directory named after the first two letters of the
  // key. The store still files records 1 and 2 under `rome`, so the two now disagree.
  kivtest::write_file(env.home + "/.kiv/idx/ro/rome", "2\n");  // record 1 no longer filed under rome
  auto bad = env.run({"--check"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("posting"), std::string::npos) << bad.out;
}

}  // namespace
