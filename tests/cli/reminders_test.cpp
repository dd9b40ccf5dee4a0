// Reminders through the real binary: the due listing sorted by due date
// (-l), finishing a reminder with --done, and the warning for a due day its
// month does not have. The plain --due listing is left as it was.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_script.h"

using namespace clitest;
using kivtest::kiv_env;

namespace {

// The lines of a text, each without its line feed.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// The tab-separated fields of a line.
std::vector<std::string> fields_of(const std::string& line) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t tab = line.find('\t', at);
    out.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) return out;
    at = tab + 1;
  }
}

// Saved in an order unlike their dates; all but the last have come.
void seed(const kiv_env& env) {
  run_script(env.opts(), {
                             {{"-v", "pay rent", "due:2021-03-04"}, 0, exact("1\n"), none()},
                             {{"-v", "tax", "due:2019", "home"}, 0, exact("2\n"), none()},
                             {{"-v", "dentist", "due:2020-05"}, 0, exact("3\n"), none()},
                             {{"-v", "later", "due:2999-01-01"}, 0, exact("4\n"), none()},
                             {{"-v", "plain", "home"}, 0, exact("5\n"), none()},
                         });
}

TEST(CliReminders, PlainDueStaysByIdAndLongFormSortsByDate) {
  kiv_env env;
  seed(env);
  kivtest::run_result plain = run_step(env.opts(), {{"--due"}, 0, any(), none()});
  std::vector<std::string> ids;
  for (const auto& l : lines_of(plain.out)) ids.push_back(fields_of(l).at(0));
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3"})) << plain.out;

  kivtest::run_result dated = run_step(env.opts(), {{"--due", "-l"}, 0, any(), none()});
  std::vector<std::string> rows = lines_of(dated.out);
  ASSERT_EQ(rows.size(), 3u) << dated.out;
  const std::vector<std::vector<std::string>> want = {
      {"2019", "2", "due:2019 home", "tax"},
      {"2020-05", "3", "due:2020-05", "dentist"},
      {"2021-03-04", "1", "due:2021-03-04", "pay rent"},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    std::vector<std::string> f = fields_of(rows[i]);
    ASSERT_EQ(f.size(), 5u) << rows[i];
    EXPECT_EQ(f[0], want[i][0]);
    EXPECT_EQ(f[1], want[i][1]);
    EXPECT_EQ(f[3], want[i][2]);
    EXPECT_EQ(f[4], want[i][3]);
    // After the date and the id, the rest is the plain listing's row.
    EXPECT_NE(plain.out.find(rows[i].substr(f[0].size() + 1) + "\n"), std::string::npos) << rows[i];
  }
  run_script(env.opts(), {
                             {{"--due", "--long"}, 0, exact(dated.out), none()},
                         });
}

TEST(CliReminders, RecallAndTimelineLongFormsPutTheIdFirst) {
  kiv_env env;
  seed(env);
  run_script(env.opts(), {{{"--add", "5", "-v", "plain two"}, 0, none(), none()}});
  kivtest::run_result tl = run_step(env.opts(), {{"--timeline"}, 0, any(), none()});
  kivtest::run_result tl_long = run_step(env.opts(), {{"--timeline", "-l"}, 0, any(), none()});
  std::vector<std::string> rows = lines_of(tl.out), long_rows = lines_of(tl_long.out);
  ASSERT_EQ(rows.size(), 5u) << tl.out;
  ASSERT_EQ(long_rows.size(), rows.size()) << tl_long.out;
  // Newest first as before, each row the plain one with the id in front.
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(long_rows[i], std::to_string(5 - i) + "\t" + rows[i]);

  kivtest::run_result got = run_step(env.opts(), {{"-l", "home"}, 0, any(), none()});
  std::vector<std::string> rec = lines_of(got.out);
  ASSERT_EQ(rec.size(), 2u) << got.out;  // one row per record, its first value
  EXPECT_EQ(rec[0], long_rows[3]);
  EXPECT_EQ(rec[1], long_rows[0]);
  std::vector<std::string> f = fields_of(rec[1]);
  ASSERT_EQ(f.size(), 4u) << rec[1];
  EXPECT_EQ(f[0], "5");
  EXPECT_EQ(f[2], "home");
  EXPECT_EQ(f[3], "plain");
  const std::string refused = "kiv: -l (--long) is used with a recall, --timeline or --due: kiv -l KEY...\n";
  run_script(env.opts(), {
                             // The short form is as before.
                             {{"home"}, 0, exact("2|tax\n5|plain\n5|plain two\n"), none()},
                             {{"-o", "--long", "nosuch", "home"}, 0, exact(got.out), none()},
                             {{"-l", "nosuch"}, 1, none(), none()},
                             {{"-l", "-v", "x", "home"}, 2, none(), exact(refused)},
                             {{"--tags", "-l"}, 2, none(), exact(refused)},
                             {{"--update", "5", "-l"},
                              2,
                              none(),
                              exact("kiv: put -- before the first -KEY: kiv --update ID -- -KEY\n")},
                             {{"home"}, 0, exact("2|tax\n5|plain\n5|plain two\n"), none()},
                         });
}

TEST(CliReminders, DoneRemovesEveryDueKey) {
  kiv_env env;
  seed(env);
  run_script(env.opts(), {
                             {{"--update", "2", "due:2030"}, 0, none(), none()},
                             {{"--done", "2"}, 0, exact("done 2: removed due:2019 due:2030\n"), any()},
                             // The other keys stay; the due keys are gone from recall too.
                             {{"home"}, 0, exact("2|tax\n5|plain\n"), none()},
                             {{"due:2019"}, 1, none(), none()},
                             {{"due:2030"}, 1, none(), none()},
                             // An abbreviation long enough to tell it from --doc.
                             {{"--don", "3"}, 0, exact("done 3: removed due:2020-05\n"), none()},
                             {{"--due", "-l"}, 0, has("\t1\t"), none()},
                         });
  kivtest::run_result left = run_step(env.opts(), {{"--due"}, 0, any(), none()});
  EXPECT_EQ(left.out.rfind("1\t", 0), 0u) << left.out;
  EXPECT_EQ(lines_of(left.out).size(), 1u) << left.out;
}

TEST(CliReminders, DoneRefusals) {
  kiv_env env;
  seed(env);
  run_script(
      env.opts(),
      {
          {{"--done", "5"}, 1, none(), exact("kiv: --done: record 5 has no due key (due:YYYY[-MM[-DD]])\n")},
          {{"--done", "99"}, 1, none(), exact("kiv: --done: no record 99\n")},
          {{"--done"}, 1, none(), exact("kiv: --done needs an ID\n")},
          {{"--done", "0"}, 2, none(), exact("kiv: --done needs a record ID, a number from 1, not '0'\n")},
          {{"--done", "1", "2"},
           2,
           none(),
           exact("kiv: --done takes one ID: '2' would be ignored, so nothing was done\n")},
          {{"--del", "1", "-y"}, 0, any(), any()},
          {{"--done", "1"}, 1, none(), exact("kiv: --done: no record 1\n")},
          // --do still abbreviates --doc, as before --done existed.
          {{"--do", "memo"}, 2, none(), exact("kiv: needs a value with something in it\n")},
      });
}

TEST(CliReminders, ImpossibleDayWarnsAndStillSaves) {
  kiv_env env;
  const std::string feb =
      "kiv: warning: due:2027-02-30 is not a day of the calendar: 2027-02 has 28 days, so it comes due "
      "with the next month\n";
  run_script(
      env.opts(),
      {
          {{"-v", "a", "due:2027-02-30"}, 0, exact("1\n"), exact(feb)},
          {{"due:2027-02-30"}, 0, exact("1|a\n"), none()},
          {{"-v", "b", "due:2028-02-29", "due:2027-04-30"}, 0, exact("2\n"), none()},
          {{"-v", "c", "due:2100-02-29"},
           0,
           exact("3\n"),
           exact("kiv: warning: due:2100-02-29 is not a day of the calendar: 2100-02 has 28 days, so it "
                 "comes due with the next month\n")},
          {{"--update", "2", "DUE:2027-04-31"},
           0,
           none(),
           exact("kiv: warning: DUE:2027-04-31 is not a day of the calendar: 2027-04 has 30 days, so it "
                 "comes due with the next month\n")},
          // The warning that a due: key is no date at all is unchanged.
          {{"-v", "d", "due:2027-13"},
           0,
           exact("4\n"),
           exact(
               "kiv: due:2027-13 is not a date, so it never comes due; a reminder is due:YYYY[-MM[-DD]]\n")},
      });
}

}  // namespace
