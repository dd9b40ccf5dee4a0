// The shipped program: the fault-injection variables the crash tests use to
// stop their helper programs at a chosen write are ignored by the real kiv,
// which carries no counting fault points.

#include <gtest/gtest.h>

#include <string>

#include "cli_script.h"

using namespace clitest;
using kivtest::kiv_env;

namespace {

TEST(CliShipped, IgnoresFaultInjectionVariables) {
  kiv_env env;
  const std::string count_file = env.root / "fault-count";
  kivtest::run_opts o = env.opts();
  o.env["KIV_FAULT_COUNT"] = count_file;
  // Every early write point of a first save, a second record and a key added
  // to a stored record: each run completes and reports as it would without.
  const struct {
    int at;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {1, {"-v", "first", "k"}, "1\n"},
      {2, {"-v", "second", "k"}, "2\n"},
      {3, {"-v", "first", "other"}, "1\n"},
      {5, {"-v", "third", "k", "other"}, "3\n"},
  };
  for (const auto& c : cases) {
    o.env["KIV_FAULT_AT"] = std::to_string(c.at);
    run_step(o, {c.args, 0, exact(c.out), none()});
  }
  EXPECT_FALSE(kivtest::file_exists(count_file)) << "the program counted its write points";
  run_script(env.opts(), {
                             {{"k"}, 0, exact("1|first\n2|second\n3|third\n"), none()},
                             {{"other"}, 0, exact("1|first\n3|third\n"), none()},
                         });
}

}  // namespace
