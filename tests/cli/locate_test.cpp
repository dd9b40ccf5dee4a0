// Where a call's index is: -f, the walk up for a trusted .kiv, the current
// named index or the legacy default, the home index; --init; opening
// failures.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cli_script.h"

using namespace clitest;
using kivtest::kiv_env;

namespace {

void mkdirs(const std::string& p) {
  for (size_t i = 1; i <= p.size(); ++i)
    if (i == p.size() || p[i] == '/') mkdir(p.substr(0, i).c_str(), 0700);
}

kivtest::run_opts in_dir(const kiv_env& env, const std::string& cwd) {
  kivtest::run_opts o = env.opts();
  o.cwd = cwd;
  return o;
}

TEST(CliLocate, EachOfTheFourHows) {
  kiv_env env;
  const std::string home_index = env.home + "/.kiv";
  // 4: nothing found, nothing set: the home index, created on first use
  // (an empty -f is no -f: the location rules apply).
  run_step(env.opts(), {{"-f", "", "--where"}, 0, exact(home_index + "\n"), none()});
  EXPECT_TRUE(kivtest::file_exists(home_index + "/version"));
  run_step(env.opts(), {{"--where"}, 0, exact(home_index + "\n"), none()});
  run_step(env.opts(), {{"-v", "h", "k"}, 0, exact("1\n"), none()});
  EXPECT_TRUE(kivtest::file_exists(home_index + "/store"));

  // 1: -f is the answer unchanged, relative or not.
  mkdirs(env.work + "/given");
  run_step(env.opts(), {{"-f", "given", "--where"}, 0, exact("given\n"), none()});
  run_step(env.opts(),
           {{"--index=" + env.work + "/given", "--where"}, 0, exact(env.work + "/given\n"), none()});

  // 2: the nearest .kiv at or above the current directory.
  mkdirs(env.work + "/p/q/r");
  mkdirs(env.work + "/p/.kiv");
  run_step(in_dir(env, env.work + "/p/q/r"), {{"--where"}, 0, exact(env.work + "/p/.kiv\n"), none()});
  run_step(in_dir(env, env.work + "/p/q/r"), {{"-v", "local", "k"}, 0, exact("1\n"), none()});
  run_step(in_dir(env, env.work + "/p"), {{"k"}, 0, exact("1|local\n"), none()});
  mkdirs(env.work + "/p/q/.kiv");
  run_step(in_dir(env, env.work + "/p/q/r"), {{"--where"}, 0, exact(env.work + "/p/q/.kiv\n"), none()});

  // 3: the legacy default, then the current named index over it.
  mkdirs(env.work + "/legacy");
  kivtest::write_file(home_index + "/config", "index = " + env.work + "/legacy\n");
  run_step(env.opts(), {{"--where"}, 0, exact(env.work + "/legacy\n"), none()});
  mkdirs(env.work + "/named");
  kivtest::write_file(home_index + "/config",
                      "index = " + env.work + "/legacy\nindex.w = " + env.work + "/named\ncurrent = w\n");
  run_step(env.opts(), {{"--where"}, 0, exact(env.work + "/named\n"), none()});
  // current = home skips the legacy default.
  kivtest::write_file(home_index + "/config", "index = " + env.work + "/legacy\ncurrent = home\n");
  run_step(env.opts(), {{"--where"}, 0, exact(home_index + "\n"), none()});
  // The walk still comes first.
  run_step(in_dir(env, env.work + "/p"), {{"--where"}, 0, exact(env.work + "/p/.kiv\n"), none()});
}

// The walk stops at the home base: its .kiv is the home index, found by the
// last rule, after the registry.
TEST(CliLocate, WalkStopsAtHome) {
  kiv_env env;
  mkdirs(env.home + "/.kiv");
  mkdirs(env.work + "/a/b");
  mkdirs(env.work + "/named");
  run_step(in_dir(env, env.work + "/a/b"), {{"--where"}, 0, exact(env.home + "/.kiv\n"), none()});
  kivtest::write_file(env.home + "/.kiv/config", "index.n = " + env.work + "/named\ncurrent = n\n");
  run_step(in_dir(env, env.work + "/a/b"), {{"--where"}, 0, exact(env.work + "/named\n"), none()});
  run_step(in_dir(env, env.home), {{"--where"}, 0, exact(env.work + "/named\n"), none()});
}

// A .kiv that others may write is not this user's index: the walk warns and
// goes on, so nobody can plant an index under someone else's feet.
TEST(CliLocate, WalkUpTrustsOnlyPrivateDirectories) {
  kiv_env env;
  mkdirs(env.work + "/shared/deep");
  mkdirs(env.work + "/.kiv");
  mkdirs(env.work + "/shared/.kiv");
  for (mode_t m : {0777, 0770, 0702}) {
    chmod((env.work + "/shared/.kiv").c_str(), m);
    run_step(in_dir(env, env.work + "/shared/deep"),
             {{"--where"},
              0,
              exact(env.work + "/.kiv\n"),
              exact("kiv: warning: ignoring " + env.work +
                    "/shared/.kiv: not owned by you, or writable by others\n")});
  }
  chmod((env.work + "/shared/.kiv").c_str(), 0755);
  run_step(in_dir(env, env.work + "/shared/deep"),
           {{"--where"}, 0, exact(env.work + "/shared/.kiv\n"), none()});
  // A symbolic link named .kiv is judged by what it points at.
  mkdirs(env.work + "/l/x");
  mkdirs(env.work + "/open");
  chmod((env.work + "/open").c_str(), 0777);
  ASSERT_EQ(symlink((env.work + "/open").c_str(), (env.work + "/l/.kiv").c_str()), 0);
  run_step(in_dir(env, env.work + "/l/x"),
           {{"--where"}, 0, exact(env.work + "/.kiv\n"), has("warning: ignoring")});
}

TEST(CliLocate, RegistryFallbacksAndGoneDirectories) {
  kiv_env env;
  mkdirs(env.home + "/.kiv");
  kivtest::write_file(env.home + "/.kiv/config", "current = ghost\n");
  run_step(env.opts(), {{"--where"},
                        0,
                        exact(env.home + "/.kiv\n"),
                        exact("kiv: current index 'ghost' is not registered; using home (~/.kiv).\n"
                              "     'kiv --indexes' to list, 'kiv --switch NAME' to fix.\n")});
  // A named index whose directory has gone is never re-created empty.
  const std::string gone = env.work + "/unplugged";
  kivtest::write_file(env.home + "/.kiv/config", "index.usb = " + gone + "\ncurrent = usb\n");
  const std::string msg = "kiv: no index at '" + gone + "' (create one: kiv --init -f " + gone + ")\n";
  run_script(env.opts(), {
                             {{"rome"}, 1, none(), exact(msg)},
                             {{"-v", "x", "rome"}, 1, none(), exact(msg)},
                             {{"--keys"}, 1, none(), exact(msg)},
                             // ...but the registry commands still work, to switch away.
                             {{"--where"}, 0, exact(gone + "\n"), none()},
                             {{"--indexes"}, 0, has("* usb\t" + gone + "\n"), none()},
                             {{"--switch", "home"}, 0, exact("switched to home\n"), none()},
                             {{"--forget", "usb"}, 0, any(), none()},
                         });
  EXPECT_FALSE(kivtest::file_exists(gone));
  // An empty directory where the drive was mounted is no index either.
  mkdirs(gone);
  kivtest::write_file(env.home + "/.kiv/config", "index.usb = " + gone + "\ncurrent = usb\n");
  run_step(env.opts(), {{"-v", "x", "rome"}, 1, none(), exact(msg)});
  EXPECT_FALSE(kivtest::file_exists(gone + "/store") || kivtest::file_exists(gone + "/version"));
  // --switch -c is the way to create it there.
  run_step(env.opts(), {{"--switch", "-c", "usb", gone}, 0, exact("switched to usb\n"), any()});
  run_step(env.opts(), {{"-v", "x", "rome"}, 0, exact("1\n"), none()});
  run_step(env.opts(), {{"--switch", "home"}, 0, exact("switched to home\n"), none()});
  // -f to a missing directory names it twice.
  run_step(env.opts(), {{"-f", "/no/such/dir", "rome"},
                        1,
                        none(),
                        exact("kiv: no index at '/no/such/dir' (create one: kiv --init -f /no/such/dir)\n")});
  // A located directory whose parent is missing cannot be created.
  kivtest::write_file(env.home + "/.kiv/config", "index = " + env.work + "/nope/deeper\n");
  run_step(env.opts(), {{"rome"},
                        1,
                        none(),
                        exact("kiv: cannot open index '" + env.work + "/nope/deeper': no directory '" +
                              env.work + "/nope'\n")});
  // An -f that is a file, not a directory.
  kivtest::write_file(env.work + "/afile", "x");
  run_step(env.opts(), {{"-f", "afile", "rome"},
                        1,
                        none(),
                        exact("kiv: cannot open index 'afile' (in use, or unwritable)\n")});
}

TEST(CliLocate, InitCreatesOnceAndChangesNothingAfter) {
  kiv_env env;
  run_script(env.opts(), {
                             {{"--init"}, 0, exact("initialized KIV index: .kiv\n"), none()},
                             {{"-v", "x", "k"}, 0, exact("1\n"), none()},
                             {{"--init"}, 0, none(), exact("kiv: already an KIV index: .kiv\n")},
                             {{"k"}, 0, exact("1|x\n"), none()},
                             {{"--init", "-f", env.work + "/other"},
                              0,
                              exact("initialized KIV index: " + env.work + "/other\n"),
                              none()},
                             {{"--init", "-f", env.work + "/other"},
                              0,
                              none(),
                              exact("kiv: already an KIV index: " + env.work + "/other\n")},
                         });
  EXPECT_TRUE(kivtest::file_exists(env.work + "/.kiv/version"));
  EXPECT_FALSE(kivtest::file_exists(env.home + "/.kiv"));
  // The new local index is private, so the walk trusts it.
  struct stat st {};
  ASSERT_EQ(stat((env.work + "/.kiv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
}

}  // namespace
