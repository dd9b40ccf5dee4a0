// Documents through the command line: --doc saves standard input as a file
// and a recall prints its bytes unchanged.

#include <gtest/gtest.h>

#include "cli_script.h"

using namespace clitest;

namespace {

TEST(CliDocuments, SavedAndRecalled) {
  kivtest::kiv_env env;
  run_script(env.opts(), {
                             {{"--doc", "notes"}, 0, has("1|blobs/"), none(), "first line\nsecond | line\n"},
                             {{"--doc", "raw"}, 0, has("2|blobs/"), none(), "no final line feed"},
                             {{"notes"}, 0, exact("1|first line\nsecond | line\n"), none()},
                             {{"raw"}, 0, exact("2|no final line feed\n"), none()},
                             {{"-v", "inline", "raw"}, 0, exact("3\n"), none()},
                             {{"raw"}, 0, exact("2|no final line feed\n3|inline\n"), none()},
                         });
}

}  // namespace
