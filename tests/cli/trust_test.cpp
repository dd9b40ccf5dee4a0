// Index directories the user cannot trust, through the real binary: one that
// another user owns, or that anyone may write, is never written, however it
// was named (-f, a named index, the legacy default, the home index); reading
// one that is already an index works with a warning. A group-writable one
// only warns. --init on a directory others can read says so.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli_script.h"

using namespace clitest;
using kivtest::kiv_env;

namespace {

constexpr uid_t k_other_uid = 65534;

std::string world_msg(const std::string& dir) {
  return "kiv: refusing to write " + dir +
         ": anyone may write it, so anyone could change your records.\n     To fix: chmod o-w '" + dir +
         "'\n";
}
std::string foreign_msg(const std::string& dir, uid_t uid) {
  return "kiv: refusing to write " + dir + ": another user (uid " + std::to_string(uid) +
         ") owns it and could change it under you.\n     If it is yours: chown -R \"$(id -un)\" '" + dir +
         "'; else use an index of your own\n";
}

// An index at dir holding record 1 "a" under rome, then given mode.
void make_index(const kiv_env& env, const std::string& dir, mode_t mode) {
  run_script(env.opts(), {
                             {{"--init", "-f", dir}, 0, any(), none()},
                             {{"-f", dir, "-v", "a", "rome"}, 0, exact("1\n"), none()},
                         });
  ASSERT_EQ(chmod(dir.c_str(), mode), 0);
}

// Hands dir to another user; false when this machine does not allow it.
bool give_away(const std::string& dir) {
  return chown(dir.c_str(), k_other_uid, static_cast<gid_t>(-1)) == 0;
}

// Every command family that writes is refused with the same message, and
// the store is unchanged; the reads answer, each with one warning line.
void check_refused(const kiv_env& env, const std::string& dir, const std::string& refusal,
                   const std::string& warning) {
  const std::string store = kivtest::read_file(dir + "/store");
  const std::vector<std::vector<std::string>> writes = {
      {"-v", "planted", "rome"},
      {"--add", "1", "-v", "b"},
      {"--update", "1", "paris"},
      {"--del", "1", "-y"},
      {"--untag", "rome", "-y"},
      {"--del-under", "rome", "-y"},
      {"--compact", "-y"},
      {"--project", "work"},
      {"--doc", "rome"},
      {"--mcp", "rw"},
      {"--set", "1", "-v", "a", "-v", "b"},
  };
  for (auto args : writes) {
    args.insert(args.begin(), {"-f", dir});
    run_step(env.opts(), {args, 1, none(), exact(refusal)});
  }
  EXPECT_EQ(kivtest::read_file(dir + "/store"), store);
  EXPECT_FALSE(kivtest::file_exists(dir + "/project"));
  const std::vector<step> reads = {
      {{"-f", dir, "rome"}, 0, exact("1|a\n"), exact(warning)},
      {{"-f", dir, "--find", "a"}, 0, exact("1|a\n"), exact(warning)},
      {{"-f", dir, "--tags"}, 0, exact("     1  rome\n"), exact(warning)},
      {{"-f", dir, "--stats"}, 0, has("records: 1\n"), exact(warning)},
      {{"-f", dir, "--mcp"}, 0, any(), has(warning)},
  };
  run_script(env.opts(), reads);
  EXPECT_EQ(kivtest::read_file(dir + "/store"), store);
}

TEST(CliTrust, AnIndexAnyoneMayWriteIsReadButNeverWritten) {
  kiv_env env;
  const std::string dir = env.root / "idx";
  make_index(env, dir, 0777);
  check_refused(
      env, dir, world_msg(dir),
      "kiv: warning: anyone may write " + dir + " (to fix: chmod o-w '" + dir + "'); reading only\n");
  // The sticky bit does not stop anyone from planting files.
  ASSERT_EQ(chmod(dir.c_str(), 01703), 0);
  run_step(env.opts(), {{"-f", dir, "-v", "planted"}, 1, none(), exact(world_msg(dir))});
  // Fixed as the message says, it is an index like any other.
  ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
  run_step(env.opts(), {{"-f", dir, "-v", "b", "rome"}, 0, exact("2\n"), none()});
}

TEST(CliTrust, AnIndexAnotherUserOwnsIsReadButNeverWritten) {
  kiv_env env;
  const std::string dir = env.root / "idx";
  make_index(env, dir, 0700);
  if (!give_away(dir)) GTEST_SKIP() << "chown to uid " << k_other_uid << " is not permitted here";
  check_refused(env, dir, foreign_msg(dir, k_other_uid),
                "kiv: warning: " + dir + " belongs to another user (uid " + std::to_string(k_other_uid) +
                    "); reading only\n");
  // A directory of another user's that holds no index yet is not made one:
  // even a read would create the index files there.
  const std::string empty = env.root / "empty";
  ASSERT_EQ(mkdir(empty.c_str(), 0700), 0);
  ASSERT_TRUE(give_away(empty));
  run_step(env.opts(), {{"-f", empty, "rome"}, 1, none(), exact(foreign_msg(empty, k_other_uid))});
  run_step(env.opts(), {{"--init", "-f", empty}, 1, none(), exact(foreign_msg(empty, k_other_uid))});
  EXPECT_FALSE(kivtest::file_exists(empty + "/version"));
  EXPECT_FALSE(kivtest::file_exists(empty + "/lock"));
  // A link another user owns could be pointed elsewhere at any time, even
  // when it names an index of the user's own.
  const std::string mine = env.root / "mine", link = env.root / "link";
  make_index(env, mine, 0700);
  ASSERT_EQ(symlink(mine.c_str(), link.c_str()), 0);
  ASSERT_EQ(lchown(link.c_str(), k_other_uid, static_cast<gid_t>(-1)), 0);
  run_step(env.opts(), {{"-f", link, "-v", "b", "rome"}, 1, none(), exact(foreign_msg(link, k_other_uid))});
  run_step(env.opts(), {{"-f", mine, "-v", "b", "rome"}, 0, exact("2\n"), none()});
}

TEST(CliTrust, NamedDefaultAndHomeIndexesAreGuardedToo) {
  kiv_env env;
  // A named index whose directory anyone may write is refused at creation,
  // and nothing is registered.
  const std::string open_dir = env.root / "open";
  ASSERT_EQ(mkdir(open_dir.c_str(), 0777), 0);
  ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
  run_step(env.opts(), {{"--switch", "-c", "work", open_dir},
                        1,
                        none(),
                        exact("kiv: switch -c: refusing " + open_dir +
                              ": anyone may write it.\n     To fix: chmod o-w '" + open_dir + "'\n")});
  run_step(env.opts(), {{"--indexes"}, 0, exact("* home\t" + env.home + "/.kiv\n"), none()});
  EXPECT_FALSE(kivtest::file_exists(open_dir + "/version"));

  // One that becomes so later is refused on every write.
  const std::string named = env.root / "named";
  run_step(env.opts(), {{"--switch", "-c", "work", named}, 0, exact("switched to work\n"), any()});
  run_step(env.opts(), {{"-v", "a", "rome"}, 0, exact("1\n"), none()});
  ASSERT_EQ(chmod(named.c_str(), 0707), 0);
  run_step(env.opts(), {{"-v", "b", "rome"}, 1, none(), exact(world_msg(named))});
  run_step(env.opts(), {{"rome"}, 0, exact("1|a\n"), has("reading only")});
  ASSERT_EQ(chmod(named.c_str(), 0700), 0);
  run_step(env.opts(), {{"--switch", "home"}, 0, exact("switched to home\n"), none()});

  // The legacy default.
  const std::string legacy = env.root / "legacy";
  run_step(env.opts(), {{"--init", "-f", legacy}, 0, any(), none()});
  run_step(env.opts(), {{"--default", legacy}, 0, any(), none()});
  ASSERT_EQ(chmod(legacy.c_str(), 0777), 0);
  run_step(env.opts(), {{"-v", "c", "rome"}, 1, none(), exact(world_msg(legacy))});
  run_step(env.opts(), {{"--default", ""}, 0, exact("default index cleared\n"), any()});

  // The home index.
  const std::string home_index = env.home + "/.kiv";
  ASSERT_EQ(chmod(home_index.c_str(), 0777), 0);
  run_step(env.opts(), {{"-v", "d", "rome"}, 1, none(), exact(world_msg(home_index))});
  ASSERT_EQ(chmod(home_index.c_str(), 0700), 0);
  run_step(env.opts(), {{"-v", "d", "rome"}, 0, exact("1\n"), none()});
}

TEST(CliTrust, AGroupWritableIndexWarnsAndWorks) {
  kiv_env env;
  const std::string dir = env.root / "idx";
  make_index(env, dir, 0770);
  const std::string warning = "kiv: warning: " + dir +
                              " is writable by its group; unless that group is yours alone: chmod g-w '" +
                              dir + "'\n";
  run_script(env.opts(), {
                             {{"-f", dir, "-v", "b", "rome"}, 0, exact("2\n"), exact(warning)},
                             {{"-f", dir, "rome"}, 0, exact("1|a\n2|b\n"), exact(warning)},
                         });
}

TEST(CliTrust, InitOnADirectoryOthersCanReadSaysSo) {
  kiv_env env;
  const std::string open_dir = env.root / "shown", closed = env.root / "private", fresh = env.root / "fresh";
  ASSERT_EQ(mkdir(open_dir.c_str(), 0755), 0);
  ASSERT_EQ(chmod(open_dir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(closed.c_str(), 0700), 0);
  const std::string note = "kiv: warning: " + open_dir +
                           " can be read by other users; to keep your records private: chmod 700 '" +
                           open_dir + "'\n";
  run_script(
      env.opts(),
      {
          {{"--init", "-f", open_dir}, 0, exact("initialized KIV index: " + open_dir + "\n"), exact(note)},
          {{"--init", "-f", open_dir},
           0,
           none(),
           exact("kiv: already an KIV index: " + open_dir + "\n" + note)},
          {{"--init", "-f", closed}, 0, exact("initialized KIV index: " + closed + "\n"), none()},
          {{"--init", "-f", fresh}, 0, exact("initialized KIV index: " + fresh + "\n"), none()},
      });
}

}  // namespace
