// The command-line grammar: permutation, "--", abbreviations, immediate
// options in order, one command at a time, and the refusals of the parser
// and of the checks after it. Each case runs in a fresh environment.

#include <gtest/gtest.h>

#include "cli_script.h"

using namespace clitest;

namespace {

const char* const k_hint = "kiv: put -- before the first -KEY: kiv --update ID -- -KEY\n";
const char* const k_token =
    "kiv: --token is used with: kiv --import <url> --token T  (or kiv --sync <url> --token T)\n";

std::string usage() {
  return kivtest::read_file(std::string(KIV_SOURCE_DIR) + "/tests/cli/golden/usage_short.txt");
}

std::vector<std::string> repeat(const char* opt, int n) {
  std::vector<std::string> a;
  for (int i = 0; i < n; ++i) {
    a.push_back(opt);
    a.push_back("x" + std::to_string(i));
  }
  return a;
}

TEST(CliGrammar, ParserRefusals) {
  const std::string u = usage();
  std::vector<step> cases = {
      {{"--no-such"}, 2, none(), has("unrecognized option '--no-such'")},
      {{"--no-such"},
       2,
       none(),
       exact("kiv: unrecognized option '--no-such'\nkiv: run 'kiv --help' for every command\n")},
      {{"-x"}, 2, none(), has(u)},
      {{"-x"}, 2, none(), has("invalid option -- 'x'")},
      {{"-v"}, 2, none(), has("requires an argument")},
      {{"--value"}, 2, none(), has("requires an argument")},
      {{"--where=now"}, 2, none(), has("doesn't allow an argument")},
      // Ambiguous prefixes name the candidates.
      {{"--v", "x"}, 2, none(), has("'--v' is ambiguous")},
      {{"--in"}, 2, none(), has("'--index'")},
      {{"--ke", "x"}, 2, none(), has("'--ke' is ambiguous; possibilities: '--key' '--keys'")},
      {{"--del-"}, 2, none(), has("ambiguous")},
      // One command at a time, in the order typed (before a later --help).
      {{"--keys", "--tags"}, 1, none(), exact("kiv: only one command at a time\n")},
      {{"--keys", "--ta", "--help"}, 1, none(), exact("kiv: only one command at a time\n")},
      {repeat("-v", 65), 1, none(), exact("kiv: too many -v values\n")},
      {repeat("-k", 65), 1, none(), exact("kiv: too many -k keys\n")},
      // --update: a detach token typed without "--" is never read as options.
      {{"--update", "42", "-x"}, 2, none(), has(k_hint)},
      {{"--update", "42", "rome", "-venice"}, 2, none(), exact(k_hint)},
      {{"--update", "42", "-kyoto"}, 2, none(), exact(k_hint)},
      {{"--update", "42", "-venice", "-h"}, 2, none(), exact(k_hint)},
      {{"--update", "42", "-hv"}, 2, none(), exact(k_hint)},
      {{"-venice", "--update", "42", "rome"}, 2, none(), exact(k_hint)},
      {{"--update", "42", "-v", "x"}, 2, none(), exact(k_hint)},
      // ...and a -v after --update is refused before a later -h can end the
      // call with status 0.
      {{"--update", "42", "-v", "enice", "-h"}, 2, none(), exact(k_hint)},
      {{"--update", "42", "--value", "enice", "--help"}, 2, none(), exact(k_hint)},
      {{"--update", "42", "--val=enice", "-h"}, 2, none(), exact(k_hint)},
      {{"--timeline", "-5"}, 2, none(), has("kiv: --timeline N is a count from 1 to 10000\n")},
      // Checks after parsing.
      {{"--serve", "--token", "T"}, 1, none(), exact(k_token)},
      {{"--keys", "--serve"},
       1,
       none(),
       exact("kiv: --serve combines only with --export or --sync (or alone for the web GUI)\n")},
      {{"--keys", "--token", "T"}, 1, none(), exact(k_token)},
      {{"--import", "--token", "T"}, 1, none(), exact(k_token)},
      {{"--just", "rome"},
       2,
       none(),
       exact("kiv: --just is used with --sync: kiv --sync --serve --just TAG  (or kiv --sync <url> --token T "
             "--just TAG)\n")},
      {{"--sync", "--just", "a,b"},
       2,
       none(),
       exact("kiv: --just takes one tag of at most 255 bytes: no blank, comma or '|',\n"
             "     no leading '-', and not a due: tag\n")},
      {{"-o"}, 2, none(), exact(u)},
      {{"-y", "-d"}, 2, none(), exact(u)},
  };
  for (const auto& c : cases) {
    kivtest::kiv_env env;
    run_step(env.opts(), c);
  }
}

// Options stand anywhere among the bare words; "--" ends them; long options
// abbreviate; short options cluster and take attached arguments.
TEST(CliGrammar, PermutationAbbreviationAndDoubleDash) {
  kivtest::kiv_env env;
  std::vector<step> steps = {
      {{"italy", "-v", "IMG_1.jpg", "venice"}, 0, exact("1\n"), none()},
      {{"venice", "italy"}, 0, exact("1|IMG_1.jpg\n"), none()},
      {{"--val=IMG_2.jpg", "--key", "rome"}, 0, exact("2\n"), none()},
      {{"-vIMG_3.jpg", "-kvenice", "rome"}, 0, exact("3\n"), none()},
      {{"rome", "-o", "venice"}, 0, exact("1|IMG_1.jpg\n2|IMG_2.jpg\n3|IMG_3.jpg\n"), none()},
      {{"--or", "--key=italy", "rome"}, 0, exact("1|IMG_1.jpg\n2|IMG_2.jpg\n3|IMG_3.jpg\n"), none()},
      {{"-dov", "x", "solo"}, 0, exact("4\n"), any()},
      // After "--" everything is a bare word, even -v and --keys.
      {{"--", "-v"}, 1, none(), none()},
      {{"solo", "--", "--keys"}, 1, none(), none()},
      {{"-v", "dash", "-"}, 0, exact("5\n"), none()},
      {{"--", "-"}, 0, exact("5|dash\n"), none()},
  };
  run_script(env.opts(), steps);
}

}  // namespace
