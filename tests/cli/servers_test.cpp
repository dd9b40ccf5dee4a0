// The command-line entries of the two servers: what the driver refuses
// before a server starts.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cli_script.h"

using namespace clitest;

namespace {

TEST(CliServers, RefusalsBeforeServing) {
  kivtest::kiv_env env;
  const std::string port_msg = "kiv: --serve: PORT must be 1..65535, not '";
  // 0 and 65536 sit just outside the two ends of the range. 4294967377 is 2^32 + 81, so a parser
  // that kept only the low 32 bits would see port 81 and start serving.
  run_script(
      env.opts(),
      {
          {{"--serve", "0"}, 2, none(), exact(port_msg + "0'\n")},
          {{"--serve", "65536"}, 2, none(), exact(port_msg + "65536'\n")},
          {{"--serve", "4294967377"}, 2, none(), exact(port_msg + "4294967377'\n")},
          {{"--serve", "http"}, 2, none(), exact(port_msg + "http'\n")},
          {{"--mcp", "ro"}, 2, none(), exact("kiv: --mcp takes no argument, or 'rw' to allow saving\n")},
          {{"--mcp", "rw", "more"},
           2,
           none(),
           exact("kiv: --mcp takes no argument, or 'rw' to allow saving\n")},
          // Standard input ends at once: the server stops cleanly.
          {{"--mcp"}, 0, none(), none()},
      });
  mkdir((env.work + "/proj").c_str(), 0700);
  mkdir((env.work + "/proj/.kiv").c_str(), 0700);
  kivtest::run_opts inside = env.opts();
  // The new working directory is what makes its .kiv the index found by walking up; no step before
  // this had one there.
  inside.cwd = env.work + "/proj";
  run_step(inside,
           {{"--mcp", "rw"},
            2,
            none(),
            exact("kiv: --mcp does not serve an index found by walking up; pass -f DIR to serve the project "
                  "index at " +
                  env.work + "/proj/.kiv\n")});
  // The same directory is accepted once -f names it; the relative path resolves against the
  // working directory set above.
  run_step(inside, {{"--mcp", "-f", ".kiv"}, 0, none(), none()});
}

}  // namespace
