// Locked values and documents through the real binary: locking at a real
// pseudo-terminal (echo off, the passphrase asked twice), revealing only
// where standard output is the terminal, the failure messages and exit
// statuses of the feeds, and shredding when a record goes away.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "pty_run.h"
#include "testutil/testutil.h"

namespace {

using kivtest::kiv_env;
using kivtest::read_file;
using kivtest::write_file;

// Runs kiv in its own session whose controlling terminal is a fresh
// pseudo-terminal, typing each step's text once its prompt has shown;
// standard error is the terminal, standard output the terminal too when
// OUT_IS_TTY (else a pipe), standard input a pipe carrying INPUT. err holds
// everything the terminal displayed.
clitest::pty_result at_terminal(const kiv_env& env, const std::vector<std::string>& args,
                                const std::vector<clitest::pty_step>& steps, bool out_is_tty = false,
                                const std::string& input = {}) {
  clitest::pty_opts o;
  o.controlling = true;
  o.steps = steps;
  o.out_is_tty = out_is_tty;
  o.input = input;
  return clitest::run_on_pty(env, args, o);
}

// Every file under DIR, read whole and concatenated.
std::string all_bytes(const std::string& dir) {
  std::string all;
  (void)fs_list_dir(dir, [&](const std::string& name, bool is_dir) {
    all += is_dir ? all_bytes(dir + "/" + name) : read_file(dir + "/" + name);
    return 0;
  });
  return all;
}

std::vector<std::string> blobs(const kiv_env& env) {
  std::vector<std::string> names;
  (void)fs_list_dir(env.home + "/.kiv/blobs", [&](const std::string& n, bool) {
    names.push_back(n);
    return 0;
  });
  return names;
}

const std::string kClear = "call Marina back";
const std::string kPass = "hunter2";

std::vector<clitest::pty_step> lock_steps(const std::string& value) {
  return {{"secret value: ", value + "\n"},
          {"passphrase: ", kPass + "\n"},
          {"passphrase (again): ", kPass + "\n"}};
}

TEST(CliLocked, LockedAtTheTerminalAndRevealedThere) {
  kiv_env env;
  auto lk = at_terminal(env, {"-e", "phone"}, lock_steps(kClear));
  ASSERT_EQ(lk.status, 0) << lk.err;
  EXPECT_EQ(lk.out, "1\n");
  EXPECT_NE(lk.err.find("passphrase (again): "), std::string::npos) << lk.err;
  // Neither the value nor the passphrase was echoed, and echo is back on.
  EXPECT_EQ(lk.err.find(kClear), std::string::npos) << lk.err;
  EXPECT_EQ(lk.err.find(kPass), std::string::npos) << lk.err;
  EXPECT_TRUE(lk.echo_after);
  // Nothing in the index holds either in the clear.
  std::string stored = all_bytes(env.home + "/.kiv");
  EXPECT_EQ(stored.find(kClear), std::string::npos);
  EXPECT_EQ(stored.find(kPass), std::string::npos);

  struct {
    const char* what;
    std::string typed;
    int status;
    std::string shows;
  } reveals[] = {
      {"right passphrase", kPass + "\n", 0, "passphrase: \n1 = " + kClear + "\n"},
      {"wrong passphrase", "nope\n", 1, "passphrase: \nkiv: cannot decrypt (wrong passphrase or tampered)\n"},
  };
  for (const auto& c : reveals) {
    auto r = at_terminal(env, {"phone"}, {{"passphrase: ", c.typed}}, true);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.shows), std::string::npos) << c.what << ": " << r.err;
    EXPECT_EQ(r.err.find(c.typed.substr(0, c.typed.size() - 1)), std::string::npos) << c.what;
    if (c.status != 0) {
      EXPECT_EQ(r.err.find(kClear), std::string::npos) << c.what;
    }
    EXPECT_TRUE(r.echo_after) << c.what;
  }

  // Standard output redirected (a terminal still exists), or no terminal at
  // all: the stored form is printed, nothing is asked.
  auto piped = at_terminal(env, {"phone"}, {});
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.out.rfind("1|kivc:", 0), 0u) << piped.out;
  EXPECT_EQ(piped.err.find("passphrase"), std::string::npos);
  auto none = env.run({"phone"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, piped.out);
  EXPECT_EQ(none.out.find(kClear), std::string::npos);
}

TEST(CliLocked, DifferentPassphrasesOrAnInterruptSaveNothing) {
  kiv_env env;
  auto differ = at_terminal(env, {"-e", "phone"},
                            {{"secret value: ", kClear + "\n"},
                             {"passphrase: ", kPass + "\n"},
                             {"passphrase (again): ", "hunter3\n"}});
  EXPECT_EQ(differ.status, 1);
  EXPECT_NE(differ.err.find("kiv: -e: the passphrases differ; nothing was saved\n"), std::string::npos)
      << differ.err;
  EXPECT_TRUE(differ.echo_after);
  // Ctrl-C at the passphrase prompt ends the program with echo restored.
  auto intr =
      at_terminal(env, {"-e", "phone"}, {{"secret value: ", kClear + "\n"}, {"passphrase: ", "\x03"}});
  EXPECT_EQ(intr.status, 128 + SIGINT) << intr.err;
  EXPECT_TRUE(intr.echo_after);
  EXPECT_EQ(env.run({"phone"}).status, 1);  // no record
}

TEST(CliLocked, LockedDocumentIsRevealedAndShreddedWithItsRecord) {
  kiv_env env;
  std::string body = "line one\nline two\n";
  auto lk =
      at_terminal(env, {"--doc", "-e", "papers"},
                  {{"passphrase: ", kPass + "\n"}, {"passphrase (again): ", kPass + "\n"}}, false, body);
  ASSERT_EQ(lk.status, 0) << lk.err;
  EXPECT_EQ(lk.out, "1\n");
  auto names = blobs(env);
  ASSERT_EQ(names.size(), 1u);
  ASSERT_EQ(names[0].substr(names[0].size() - 5), ".kivc");
  std::string file = env.home + "/.kiv/blobs/" + names[0];
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_EQ(static_cast<size_t>(st.st_size), body.size() + 73);
  EXPECT_EQ(all_bytes(env.home + "/.kiv").find("line one"), std::string::npos);

  EXPECT_EQ(env.run({"papers"}).out, "1|kivc:@blobs/" + names[0] + "\n");
  auto r = at_terminal(env, {"papers"}, {{"passphrase: ", kPass + "\n"}}, true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("1 = " + body + "\n"), std::string::npos) << r.err;

  // A second name for the file shows what the deletion did to its bytes.
  std::string witness = env.root / "witness";
  ASSERT_EQ(link(file.c_str(), witness.c_str()), 0);
  auto del = env.run({"-y", "--del", "1"});
  EXPECT_EQ(del.status, 0) << del.err;
  EXPECT_TRUE(blobs(env).empty());
  EXPECT_EQ(read_file(witness), std::string(body.size() + 73, '\0'));
}

// A locked-document value whose blobs/ entry is a symbolic link or a FIFO:
// revealing neither hangs nor reads through it, and deleting the record
// removes only the entry, never zeroing what a link points to.
TEST(CliLocked, LinkOrFifoInPlaceOfALockedDocument) {
  kiv_env env;
  ASSERT_EQ(env.run({"-v", "seed", "s"}).status, 0);  // creates the index
  std::string blobs_dir = env.home + "/.kiv/blobs";
  ASSERT_EQ(fs_mkdir(blobs_dir), 0);
  std::string target = env.root / "target";
  write_file(target, "precious");
  ASSERT_EQ(symlink(target.c_str(), (blobs_dir + "/link.kivc").c_str()), 0);
  ASSERT_EQ(mkfifo((blobs_dir + "/fifo.kivc").c_str(), 0600), 0);
  for (const char* name : {"link.kivc", "fifo.kivc"}) {
    std::string value = std::string("kivc:@blobs/") + name;
    auto put = env.run({"-v", value, name});
    ASSERT_EQ(put.status, 0) << put.err;
    auto r = at_terminal(env, {name}, {{"passphrase: ", kPass + "\n"}}, true);
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_NE(r.err.find("kiv: encrypted blob is missing or unreadable\n"), std::string::npos)
        << name << ": " << r.err;
    auto del = env.run({"-y", "--del", std::to_string(std::stol(put.out))});
    EXPECT_EQ(del.status, 0) << name << ": " << del.err;
    EXPECT_FALSE(kivtest::file_exists(blobs_dir + "/" + name)) << name;
  }
  EXPECT_EQ(read_file(target), "precious");
}

TEST(CliLocked, FeedFailuresAndTheirStatuses) {
  kiv_env env;
  std::string answers = env.root / "answers";
  write_file(answers, "pw\npw\n");
  struct {
    std::vector<std::string> args;
    std::string input;
    bool scripted;  // answers from a KIV_TTY file
    int status;
    std::string err;  // the whole of standard error without a script, its last line with one
  } cases[] = {
      {{"-e", "k"},
       "",
       false,
       1,
       "kiv: -e: no value: no terminal to prompt on (pass -v, or set KIV_TTY=FILE), or crypto not built\n"},
      {{"-e", "-v", "-", "k"}, "value\n", false, 1, "kiv: -e: passphrase entry failed\n"},
      {{"--doc", "-e", "k"},
       "body",
       false,
       1,
       "kiv: --doc -e: passphrase entry failed (or crypto not built)\n"},
      {{"-e", "-v", "-", "k"},
       std::string(1024, 's'),
       true,
       1,
       "kiv: -e: secret longer than 1023 bytes -- use --doc -e for a large secret\n"},
      {{"--doc", "-e", "k"}, "", true, 1, "kiv: --doc -e: empty document on stdin\n"},
      {{"--doc", "k"}, " \n\t\r\n", false, 2, "kiv: needs a value with something in it\n"},
  };
  for (const auto& c : cases) {
    auto o = env.opts(c.input);
    if (c.scripted) o.env["KIV_TTY"] = answers;
    auto r = kivtest::run_kiv(c.args, o);
    EXPECT_EQ(r.status, c.status) << c.err << r.err;
    EXPECT_EQ(r.out, "");
    if (c.scripted) {
      EXPECT_GE(r.err.size(), c.err.size());
      EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), c.err.size())), c.err);
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
  EXPECT_TRUE(blobs(env).empty());  // no failure left a file behind
  EXPECT_EQ(env.run({"k"}).status, 1);
  // The boundary that is accepted: 1,023 bytes and one line feed.
  auto o = env.opts(std::string(1023, 's') + "\n");
  o.env["KIV_TTY"] = answers;
  auto ok = kivtest::run_kiv({"-e", "-v", "-", "k"}, o);
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "1\n");
  EXPECT_EQ(ok.err.find("sss"), std::string::npos);
}

}  // namespace
