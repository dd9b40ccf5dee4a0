// The settings file and the named-index registry: --switch, --indexes,
// --forget, --default, --project, and how ~/.kiv/config is rewritten.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "cli_script.h"

using namespace clitest;
using kivtest::kiv_env;

namespace {

std::string config_of(const kiv_env& env) { return kivtest::read_file(env.home + "/.kiv/config"); }

TEST(CliRegistry, SwitchCreateListForget) {
  kiv_env env;
  const std::string home = env.home + "/.kiv", work = env.home + "/.kiv-work";
  run_script(
      env.opts(),
      {
          {{"--switch"}, 0, exact("home\t" + home + "\n"), none()},
          {{"--switch", "-c", "work"},
           0,
           exact("switched to work\n"),
           exact("created index 'work' at " + work + "\n")},
          {{"-v", "x", "k"}, 0, exact("1\n"), none()},
          {{"--where"}, 0, exact(work + "\n"), none()},
          {{"--switch"}, 0, exact("work\t" + work + "\n"), none()},
          {{"--indexes"}, 0, exact("  home\t" + home + "\n* work\t" + work + "\n"), none()},
          {{"--forget", "work"},
           1,
           none(),
           exact("kiv: --forget: 'work' is the current index; switch away first\n")},
          {{"--switch", "-c", "home"},
           1,
           none(),
           exact("kiv: switch -c: cannot register 'home' ('home' is reserved)\n")},
          {{"--switch", "nosuch"},
           1,
           none(),
           exact("kiv: switch: no index named 'nosuch' (create: kiv --switch -c nosuch [DIR]; list: kiv "
                 "--indexes)\n")},
          {{"--switch", "home"}, 0, exact("switched to home\n"), none()},
          {{"--indexes"}, 0, exact("* home\t" + home + "\n  work\t" + work + "\n"), none()},
          {{"k"}, 1, none(), none()},
          {{"--switch", "work"}, 0, exact("switched to work\n"), none()},
          {{"k"}, 0, exact("1|x\n"), none()},
          {{"--switch", "home"}, 0, exact("switched to home\n"), none()},
          {{"--forget", "work"}, 0, exact("forgot 'work' (its data dir was left untouched)\n"), none()},
          {{"--forget", "home"},
           1,
           none(),
           exact("kiv: --forget: cannot remove 'home' ('home' is reserved)\n")},
          {{"--forget"}, 1, none(), exact("kiv: --forget needs a NAME\n")},
          {{"--indexes"}, 0, exact("* home\t" + home + "\n"), none()},
      });
  EXPECT_TRUE(kivtest::file_exists(work + "/store"));
  EXPECT_EQ(config_of(env), "");
}

// Names are a closed set, so no name can break a settings line or point the
// default directory elsewhere; directories are stored absolute; a registered
// name is never silently re-pointed.
TEST(CliRegistry, NamesDirectoriesAndRepointing) {
  kiv_env env;
  const std::string bad_msg = "is not a usable name";
  for (const std::string& name : std::vector<std::string>{"a=b", "../x", "a/b", ".hidden", "a b", "x\ny",
                                                          std::string(65, 'n'), "-x", "caf\xc3\xa9"}) {
    run_step(env.opts(), {{"--switch", "-c", "--", name}, 1, none(), has(bad_msg)});
  }
  EXPECT_FALSE(kivtest::file_exists(env.home + "/.kiv/config"));
  EXPECT_FALSE(kivtest::file_exists(env.home + "/.kiv-..") || kivtest::file_exists(env.home + "/x"));

  mkdir((env.work + "/d1").c_str(), 0700);
  run_step(env.opts(), {{"--switch", "-c", "a.b_c-1", "d1"},
                        0,
                        exact("switched to a.b_c-1\n"),
                        exact("created index 'a.b_c-1' at " + env.work + "/d1\n")});
  EXPECT_EQ(config_of(env), "index.a.b_c-1 = " + env.work + "/d1\ncurrent = a.b_c-1\n");
  // Same name, another directory: refused, naming the one it has.
  run_step(env.opts(), {{"--switch", "-c", "a.b_c-1", "d2"},
                        1,
                        none(),
                        has("'a.b_c-1' is already registered at " + env.work + "/d1")});
  EXPECT_FALSE(kivtest::file_exists(env.work + "/d2"));
  // Same name, same directory (spelled another way): fine.
  run_step(env.opts(), {{"--switch", "-c", "a.b_c-1", "./d1/"}, 0, exact("switched to a.b_c-1\n"), any()});
  // Registered from another directory, it still means the same place.
  kivtest::run_opts elsewhere = env.opts();
  elsewhere.cwd = env.home;
  run_step(elsewhere, {{"--where"}, 0, exact(env.work + "/d1\n"), none()});
}

TEST(CliRegistry, LegacyDefault) {
  kiv_env env;
  mkdir((env.work + "/old").c_str(), 0700);
  run_script(env.opts(),
             {
                 {{"--default"}, 0, exact("(no saved default; using ~/.kiv)\n"), none()},
                 {{"--default", "old"}, 0, exact("default index: " + env.work + "/old\n"), none()},
                 {{"--default"}, 0, exact(env.work + "/old\n"), none()},
                 {{"--where"}, 0, exact(env.work + "/old\n"), none()},
                 {{"--default", ""}, 0, exact("default index cleared\n"), none()},
                 {{"--default"}, 0, exact("(no saved default; using ~/.kiv)\n"), none()},
             });
}

// The rewrite keeps every other line in order (comments, unknown settings,
// an unterminated last line), drops every line of the name it sets, and
// replaces the file through a staging copy.
TEST(CliRegistry, SettingsFileRewrite) {
  kiv_env env;
  mkdir((env.home + "/.kiv").c_str(), 0700);
  mkdir((env.work + "/n").c_str(), 0700);
  const std::string before =
      "# my settings\n"
      "\n"
      "  theme = dark  \n"
      "current = \n"
      "index.n=" +
      env.work +
      "/n\n"
      "junk line without equals\n"
      "current = n\n"
      "last = line";
  kivtest::write_file(env.home + "/.kiv/config", before);
  // The first line of a name decides: current is empty, so not set.
  run_step(env.opts(), {{"--switch"}, 0, exact("home\t" + env.home + "/.kiv\n"), none()});
  run_step(env.opts(),
           {{"--indexes"}, 0, exact("* home\t" + env.home + "/.kiv\n  n\t" + env.work + "/n\n"), none()});
  struct stat st0 {};
  ASSERT_EQ(stat((env.home + "/.kiv/config").c_str(), &st0), 0);
  run_step(env.opts(), {{"--switch", "n"}, 0, exact("switched to n\n"), none()});
  EXPECT_EQ(config_of(env),
            "# my settings\n"
            "\n"
            "  theme = dark  \n"
            "index.n=" +
                env.work +
                "/n\n"
                "junk line without equals\n"
                "last = line\n"
                "current = n\n");
  struct stat st1 {};
  ASSERT_EQ(stat((env.home + "/.kiv/config").c_str(), &st1), 0);
  EXPECT_NE(st0.st_ino, st1.st_ino) << "rewritten in place";
  EXPECT_FALSE(kivtest::file_exists(env.home + "/.kiv/config.tmp"));
}

// Concurrent writers each hold the settings lock for their read-and-rewrite,
// so no registration is lost.
TEST(CliRegistry, ConcurrentRegistrationsAreAllKept) {
  kiv_env env;
  run_step(env.opts(), {{"--where"}, 0, any(), none()});
  constexpr int n = 8;
  std::vector<std::thread> threads;
  threads.reserve(n);
  std::vector<kivtest::run_result> results(n);
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      results[i] = kivtest::run_kiv({"--switch", "-c", "n" + std::to_string(i)}, env.opts());
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < n; ++i) EXPECT_EQ(results[i].status, 0) << results[i].err;
  std::string cfg = config_of(env);
  for (int i = 0; i < n; ++i) {
    std::string line =
        "index.n" + std::to_string(i) + " = " + env.home + "/.kiv-n" + std::to_string(i) + "\n";
    EXPECT_NE(cfg.find(line), std::string::npos) << cfg;
  }
}

TEST(CliRegistry, Project) {
  kiv_env env;
  run_script(
      env.opts(),
      {
          {{"--project"}, 0, exact("(no default project)\n"), none()},
          {{"--project", "work"}, 0, exact("default project: work\n"), none()},
          {{"--project"}, 0, exact("work\n"), none()},
          {{"-v", "x", "alpha"}, 0, exact("1\n"), none()},
          {{"work", "alpha"}, 0, exact("1|x\n"), none()},
          {{"-v", "keyless"}, 0, exact("2\n"), none()},
          {{"work"}, 0, exact("1|x\n2|keyless\n"), none()},
          // -p for one call; empty means none.
          {{"-p", "", "-v", "y", "beta"}, 0, exact("3\n"), none()},
          {{"work", "beta"}, 1, none(), none()},
          {{"-p", "club", "-v", "z", "gamma"}, 0, exact("4\n"), none()},
          {{"club", "gamma"}, 0, exact("4|z\n"), none()},
          // A project must never become a detach token.
          {{"--project", "--", "-x"},
           1,
           none(),
           exact("kiv: project: a project cannot begin with '-' (that is the detach operator): -x\n")},
          {{"-p", "-x", "-v", "w", "k"},
           1,
           none(),
           exact("kiv: -p: a project cannot begin with '-' (that is the detach operator): -x\n")},
          {{"-p", "ok -alpha", "-v", "w", "k"}, 1, none(), has("(that is the detach operator): -alpha")},
          // The default project shown is the stored one, not this call's -p.
          {{"-p", "club", "--project"}, 0, exact("work\n"), none()},
          {{"--project", ""}, 0, exact("default project cleared\n"), none()},
          {{"--project"}, 0, exact("(no default project)\n"), none()},
          {{"-p", "club", "--project"}, 0, exact("(no default project)\n"), none()},
          // Clearing when nothing is set is still a clear.
          {{"--project", ""}, 0, exact("default project cleared\n"), none()},
      });
  EXPECT_FALSE(kivtest::file_exists(env.home + "/.kiv/project"));
  // The file: first line, trailing CR, LF and spaces dropped.
  kivtest::write_file(env.home + "/.kiv/project", "club  \r\nsecond line\n");
  run_step(env.opts(), {{"--project"}, 0, exact("club\n"), none()});
  // A hand-written project that begins with '-' is ignored with a warning,
  // so the save removes no key.
  kivtest::write_file(env.home + "/.kiv/project", "-alpha\n");
  run_step(env.opts(),
           {{"-v", "x", "delta"},
            0,
            exact("1\n"),
            exact("kiv: warning: ignoring the project in " + env.home +
                  "/.kiv/project: a project cannot begin with '-' (that is the detach operator): -alpha\n")});
  run_step(env.opts(), {{"alpha"}, 0, exact("1|x\n"), none()});
}

}  // namespace

namespace {

// Hand-edited settings whose names could never be registered are not
// listed as named indexes: "home" already means ~/.kiv.
TEST(CliRegistry, UnregistrableNamesAreNotListed) {
  kivtest::kiv_env env;
  ASSERT_EQ(mkdir((env.home + "/.kiv").c_str(), 0700), 0);
  kivtest::write_file(
      env.home + "/.kiv/config",
      "index.home = /tmp/elsewhere\nindex.../x = /y\nindex.work = " + env.root.path() + "/w\n");
  auto r = env.run({"--indexes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "* home\t" + env.home + "/.kiv\n  work\t" + env.root.path() + "/w\n");
}

}  // namespace
