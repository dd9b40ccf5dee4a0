// The two default commands: save (-v) and get (bare keys), with their exact
// output, messages and exit statuses; the terminal-only messages are checked
// with standard error on a pseudo-terminal.

#include <gtest/gtest.h>

#include <filesystem>

#include "cli_script.h"
#include "pty_run.h"

using namespace clitest;
using kivtest::kiv_env;

namespace {

kivtest::run_result run_with_tty_stderr(const kiv_env& env, const std::vector<std::string>& args) {
  return run_on_pty(env, args);
}

TEST(CliSaveGet, SaveAndGetPaths) {
  kiv_env env;
  const std::string long_key(256, 'k');
  std::vector<std::string> many_keys;
  many_keys.reserve(65);
  for (int i = 0; i < 65; ++i) many_keys.push_back("k" + std::to_string(i));
  std::vector<std::string> huge = {"-v", "x"};
  for (int i = 0; i < 260; ++i) huge.push_back(std::string(255, static_cast<char>('a' + i % 26)));
  run_script(env.opts(),
             {
                 {{"-v", "call Marina back", "work", "phone"}, 0, exact("1\n"), none()},
                 {{"-v", "x"}, 0, exact("2\n"), none()},
                 // Saving again is the same record; not on a terminal, nothing is said.
                 {{"-v", "x"}, 0, exact("2\n"), none()},
                 {{"-v", "x", "rome"}, 0, exact("2\n"), none()},
                 {{"-v", "y", "rome", "venice"}, 0, exact("3\n"), none()},
                 {{"work"}, 0, exact("1|call Marina back\n"), none()},
                 {{"WORK", "Phone"}, 0, exact("1|call Marina back\n"), none()},
                 {{"rome"}, 0, exact("2|x\n3|y\n"), none()},
                 {{"rome", "venice"}, 0, exact("3|y\n"), none()},
                 {{"-o", "venice", "work"}, 0, exact("1|call Marina back\n3|y\n"), none()},
                 {{"-k", "rome venice"}, 0, exact("3|y\n"), none()},
                 {{"rome", "work"}, 1, none(), none()},
                 {{"nothing"}, 1, none(), none()},
                 // Not on a terminal, a get of a command's name says nothing extra.
                 {{"tags"}, 1, none(), none()},
                 // The value must hold something.
                 {{"-v", "   ", "rome"}, 2, none(), exact("kiv: needs a value with something in it\n")},
                 {{"-v", "\t\r\n", "rome"}, 2, none(), exact("kiv: needs a value with something in it\n")},
                 {{"-v", "", "rome"}, 2, none(), exact("kiv: needs a value with something in it\n")},
                 // A key never begins with '-', wherever it comes from; '-' alone is a key.
                 {{"-v", "z", "--", "-rome"},
                  1,
                  none(),
                  exact("kiv: a key cannot begin with '-' (that is the detach operator): -rome\n")},
                 {{"-v", "z", "-k", "-rome"}, 1, none(), has("detach operator): -rome")},
                 {{"-v", "z", "ok -rome"}, 1, none(), has("detach operator): -rome")},
                 {{"rome"}, 0, exact("2|x\n3|y\n"), none()},
                 {{"-v", "z", "-"}, 0, exact("4\n"), none()},
                 {{"--", "-"}, 0, exact("4|z\n"), none()},
                 // Limits are refused, never cut.
                 {{"-v", "z", long_key},
                  1,
                  none(),
                  exact("kiv: key too long: 256 bytes, the limit is 255: " + long_key.substr(0, 40) + "\n")},
                 {huge, 1, none(), exact("kiv: key list too long\n")},
                 {many_keys, 2, none(), exact("kiv: a get takes at most 64 keys, not 65\n")},
                 {{"-e", "-v", "-"}, 1, none(), exact("kiv: -e needs at least one KEY\n")},
                 {{"-e", "-v", "secret", "k"},
                  1,
                  none(),
                  exact("kiv: -e: don't pass the secret via -v (it lands in ps and shell history); omit -v "
                        "to be prompted, "
                        "or use -v - to read stdin\n")},
             });
  // No half-written records came from the refusals.
  run_step(env.opts(), {{"--", "-rome"}, 1, none(), none()});
  EXPECT_EQ(kivtest::read_file(env.home + "/.kiv/next_id"), "5\n");
}

// Several values make one record.
TEST(CliSaveGet, MultiValue) {
  kiv_env env;
  run_script(
      env.opts(),
      {
          {{"-v", "https://a.example", "-v", "https://b.example", "links"}, 0, exact("1\n"), none()},
          {{"links"}, 0, exact("1|https://a.example\n1|https://b.example\n"), none()},
          {{"-v", "https://b.example", "-v", "https://c.example", "more"}, 0, exact("1\n"), none()},
          {{"more"}, 0, exact("1|https://a.example\n1|https://b.example\n1|https://c.example\n"), none()},
      });
}

TEST(CliSaveGet, TerminalMessages) {
  kiv_env env;
  auto r = run_with_tty_stderr(env, {"-v", "x"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "1\n");
  EXPECT_EQ(r.err, "");
  r = run_with_tty_stderr(env, {"-v", "x"});
  EXPECT_EQ(r.out, "1\n");
  EXPECT_EQ(r.err, "already saved as record 1\n");
  r = run_with_tty_stderr(env, {"-v", "x", "rome", "Venice"});
  EXPECT_EQ(r.out, "1\n");
  EXPECT_EQ(r.err, "added rome Venice to record 1\n");
  r = run_with_tty_stderr(env, {"tags"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "no records under 'tags'; the command is --tags\n");
  r = run_with_tty_stderr(env, {"forget-deleted"});
  EXPECT_EQ(r.err, "no records under 'forget-deleted'; the command is --forget-deleted\n");
  // Options with a short form are not named: the user could not mean them.
  r = run_with_tty_stderr(env, {"value"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  // Reminders that have come are counted before a recall or a timeline.
  run_step(env.opts(), {{"-v", "pay rent", "due:2001-02", "rome"}, 0, exact("2\n"), none()});
  run_step(env.opts(), {{"-v", "file taxes", "due:2002"}, 0, exact("3\n"), none()});
  r = run_with_tty_stderr(env, {"rome"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "1|x\n2|pay rent\n");
  EXPECT_EQ(r.err, "2 due: kiv --due\n");
  r = run_with_tty_stderr(env, {"--timeline", "1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "2 due: kiv --due\n");
  r = run_with_tty_stderr(env, {"--keys"});
  EXPECT_EQ(r.err, "");
}

// A save killed after its store line and before its posting files leaves a
// record that its keys do not find. Whatever the next writer does, it files
// that record first, so it is found by its keys from then on.
TEST(CliSaveGet, SaveKilledBeforeItsPostingsIsFiledByTheNextWriter) {
  const std::vector<std::vector<std::string>> writers = {
      {"-v", "something else", "misc"},
      {"--del", "1", "-y"},
      {"--update", "1", "extra"},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(describe(w));
    kiv_env env;
    const std::string dir = env.home + "/.kiv";
    run_step(env.opts(), {{"-v", "call Marina back", "work", "phone"}, 0, exact("1\n"), none()});
    // What the killed save left: next_id advanced, then its line; no posting.
    kivtest::write_file(dir + "/next_id", "3\n");
    kivtest::write_file(dir + "/store", kivtest::read_file(dir + "/store") +
                                            "2|2026-03-01T09:30:00Z|plans Trip|book the train\n");
    run_step(env.opts(), {w, 0, any(), any()});
    run_script(env.opts(), {
                               {{"trip"}, 0, exact("2|book the train\n"), none()},
                               {{"plans", "TRIP"}, 0, exact("2|book the train\n"), none()},
                               {{"--check"}, 0, none(), none()},
                           });
  }
}

// A save the disk refuses fails with its one message, and the -d trace
// names the system's own cause at the write that failed. The child may not
// grow a file past a limit (RLIMIT_FSIZE), which fails the write with
// "File too large" the way a full disk fails it with "No space left on
// device": just the store's size stops the append of the line; one byte
// stops the new next_id, before any line is written. A directory standing
// where a key's posting file goes fails the filing after the line is
// stored ("Is a directory"), even for root: the record is kept, the message
// tells to compact, and a compaction once the directory is gone files it.
TEST(CliSaveGet, RefusedSaveTraceNamesTheSystemsCause) {
  struct refusal {
    const char* name;
    int limit;         // the file-size limit: 0 none, 1 one byte, -1 the store's size
    bool stored;       // a directory stands at the posting file of "trip"
    const char* step;  // the trace line names the step, then the cause
    const char* cause;
  };
  const refusal cases[] = {
      {"the store's append", -1, false, "kiv: store: cannot append record ", ": File too large"},
      {"the new next_id", 1, false, "kiv: next_id: cannot write ", ": File too large"},
      {"the filing under a key", 0, true, "kiv: posting: cannot file stored record 3 under its keys",
       ": Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kiv_env env;
    const std::string dir = env.home + "/.kiv";
    run_step(env.opts(), {{"-v", "call Marina back", "work", "phone", "trek"}, 0, exact("1\n"), none()});
    kivtest::run_opts limited = env.opts();
    if (c.limit != 0)
      limited.file_size_limit =
          c.limit < 0 ? static_cast<long>(kivtest::read_file(dir + "/store").size()) : c.limit;
    // "trek" made the shard directory the posting file of "trip" goes in.
    if (c.stored) {
      ASSERT_TRUE(std::filesystem::create_directory(dir + "/idx/tr/trip"));
    }
    const std::string message =
        c.stored ? "kiv: the record is saved, but the index could not be written, so no key finds it yet.\n"
                   "       Run:  kiv -f " +
                       dir + " --compact   (it files it from the store)\n"
                 : "kiv: put failed\n";
    run_step(limited, {{"-v", "book the train", "trip"}, 1, none(), exact(message)});
    kivtest::run_result r = kivtest::run_kiv({"-d", "-v", "book the ferry", "trip"}, limited);
    EXPECT_EQ(r.status, 1) << r.err;
    size_t at = r.err.find(c.step);
    ASSERT_NE(at, std::string::npos) << r.err;
    std::string line = r.err.substr(at, r.err.find('\n', at) - at);
    EXPECT_NE(line.find(c.cause), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.size() >= message.size() &&
                r.err.compare(r.err.size() - message.size(), message.size(), message) == 0)
        << r.err;
    if (c.stored) {
      ASSERT_TRUE(std::filesystem::remove(dir + "/idx/tr/trip"));
      run_step(env.opts(), {{"--compact", "-y"}, 0, any(), any()});
    }
    run_script(env.opts(), {
                               {{"--check"}, 0, none(), none()},
                               {{"trip"},
                                c.stored ? 0 : 1,
                                c.stored ? exact("2|book the train\n3|book the ferry\n") : none(),
                                none()},
                               {{"work"}, 0, exact("1|call Marina back\n"), none()},
                           });
  }
}

// A save that printed its id survives a power cut: the store line is forced
// to disk (fdatasync) before the id is written. Watched with strace on the
// real binary: the flush of `store` comes before the write of the id. The
// flush also comes before any other file names the new id (`off`, the
// posting files), since next_id is not waited for: a power cut may lose
// next_id's new number, but never leaves a file naming an id whose line is
// lost (which the next save would then take again).
TEST(CliSaveGet, SavedLineIsOnDiskBeforeTheIdIsPrinted) {
  kiv_env env;
  const std::string log = env.root / "trace";
  kivtest::run_opts o = env.opts();
  o.binary = "/usr/bin/strace";
  if (!kivtest::file_exists(o.binary) || kivtest::run_kiv({"-o", log, "true"}, o).status != 0)
    GTEST_SKIP() << "strace cannot trace here (missing, or ptrace is not allowed)";
  for (const char* value : {"first value, which creates the store", "second value"}) {
    SCOPED_TRACE(value);
    std::vector<std::string> args = {"-qq", "-y", "-e", "trace=fdatasync,fsync,write", "-o", log};
#if defined(__SANITIZE_ADDRESS__)
    // The leak checker cannot run under ptrace.
    args.insert(args.end(), {"-E", "ASAN_OPTIONS=detect_leaks=0"});
#endif
    args.insert(args.end(), {KIV_BINARY, "-v", value, "k"});
    kivtest::run_result r = kivtest::run_kiv(args, o);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string t = kivtest::read_file(log);
    // The first flush (fsync or fdatasync) of a descriptor of the store
    // (strace -y names each descriptor's file), and the id's write.
    size_t synced = std::string::npos;
    for (size_t pos = 0; (pos = t.find("sync(", pos)) != std::string::npos;) {
      size_t end = t.find('\n', pos);
      if (t.substr(pos, end - pos).find("/.kiv/store>") != std::string::npos) {
        synced = pos;
        break;
      }
      pos = end;
    }
    size_t printed = t.find("write(1<");
    ASSERT_NE(printed, std::string::npos) << t;
    ASSERT_NE(synced, std::string::npos) << "the store was never flushed:\n" << t;
    EXPECT_LT(synced, printed) << "the id was printed before the store was flushed:\n" << t;
    for (const char* other : {"/.kiv/off>", "/.kiv/idx/"}) {
      size_t named = std::string::npos;
      for (size_t pos = 0; (pos = t.find("write(", pos)) != std::string::npos;) {
        size_t end = t.find('\n', pos);
        if (t.substr(pos, end - pos).find(other) != std::string::npos) {
          named = pos;
          break;
        }
        pos = end;
      }
      ASSERT_NE(named, std::string::npos) << other << " was never written:\n" << t;
      EXPECT_LT(synced, named) << other << " named the id before the store was flushed:\n" << t;
    }
  }
}

}  // namespace
