// The help texts: byte for byte against the golden files, pure ASCII, and
// written only where and when the grammar says.

#include <gtest/gtest.h>

#include "cli/help.h"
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
  EXPECT_EQ(longer.size(), 12438u);
  for (const std::string* t : {&longer, &shorter}) {
    for (unsigned char ch : *t) EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7F)) << int(ch);
    EXPECT_EQ(t->back(), '\n');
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
