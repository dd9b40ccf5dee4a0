// The help texts: byte for byte against the golden files, pure ASCII, and
// written only where and when the grammar says.

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "cli/help.h"
#include "cli/table.h"
#include "cli_script.h"

using namespace clitest;

namespace {

std::string golden(const char* name) {
  return kivtest::read_file(std::string(KIV_SOURCE_DIR) + "/tests/cli/golden/" + name);
}

TEST(CliHelp, TextsMatchGoldenFilesAndArePureAscii) {
  std::string longer = golden("help.txt"), shorter = golden("usage_short.txt");
  ASSERT_FALSE(longer.empty());
  ASSERT_FALSE(shorter.empty());
  EXPECT_EQ(usage_long_text(), longer);
  EXPECT_EQ(usage_short_text(), shorter);
  EXPECT_EQ(longer.size(), 13522u);
  for (const std::string* t : {&longer, &shorter}) {
    for (unsigned char ch : *t) EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7F)) << int(ch);
    EXPECT_EQ(t->back(), '\n');
  }
}

// The help and the table that the parser reads stay one: every --word the
// help names is a row, and every command a user may type is in the help.
TEST(CliHelp, NamesTheTableAndNothingElse) {
  std::set<std::string> named;
  const std::regex word("--([a-z][a-z-]*[a-z])");
  for (std::string_view text : {usage_long_text(), usage_short_text()}) {
    std::string t(text);
    for (std::sregex_iterator it(t.begin(), t.end(), word), end; it != end; ++it) named.insert((*it)[1]);
  }
  named.erase("word");  // "a command is a --word"
  for (const auto& n : named) EXPECT_NE(cli_entry_named(n), nullptr) << "--" << n << " is in the help only";
  for (const auto& e : cli_table()) {
    if (e.cmd == CMD_NONE || e.hidden) continue;
    ASSERT_NE(e.name, nullptr);
    EXPECT_TRUE(named.count(e.name)) << "--" << e.name << " is missing from the help";
  }
  // Every command row has its handler but init's, which the driver runs
  // before it dispatches.
  for (const auto& e : cli_table())
    if (e.cmd != CMD_NONE) {
      EXPECT_EQ(e.run == nullptr, e.cmd == CMD_INIT) << "--" << e.name;
    }
  // Every letter and long name is one row's alone.
  std::set<std::string> names;
  std::set<char> letters;
  for (const auto& e : cli_table()) {
    if (e.name) {
      EXPECT_TRUE(names.insert(e.name).second) << e.name;
    }
    if (e.letter) {
      EXPECT_TRUE(letters.insert(e.letter).second) << e.letter;
    }
  }
}

TEST(CliHelp, WhereEachTextGoes) {
  kivtest::kiv_env env;
  const std::string help = golden("help.txt"), usage = golden("usage_short.txt");
  std::vector<step> steps = {
      {{"--help"}, 0, exact(help), none()},
      {{"--he"}, 0, exact(help), none()},
      // Immediate: whatever follows is never looked at.
      {{"--help", "--no-such-option", "--keys", "--tags"}, 0, exact(help), none()},
      {{"rome", "-o", "--help"}, 0, exact(help), none()},
      {{"-h"}, 0, exact(usage), none()},
      {{"-oh"}, 0, exact(usage), none()},
      {{"-h", "--help"}, 0, exact(usage), none()},
      {{"--help", "-h"}, 0, exact(help), none()},
      {{}, 2, none(), exact(usage)},
      // Options before it are parsed first.
      {{"--no-such-option", "--help"},
       2,
       none(),
       exact("kiv: unrecognized option '--no-such-option'\nkiv: run 'kiv --help' for every command\n")},
      {{"-x", "--help"}, 2, none(), has(usage)},
      {{"--keys", "--tags", "--help"}, 1, none(), exact("kiv: only one command at a time\n")},
      {{"--version"}, 0, exact("kiv 0.3.48\n"), none()},
  };
  run_script(env.opts(), steps);
  // Nothing was created by calls that never got past parsing.
  EXPECT_FALSE(kivtest::file_exists(env.home + "/.kiv"));
}

}  // namespace
