// The two default commands: save (-v) and get (bare keys), with their exact
// output, messages and exit statuses; the terminal-only messages are checked
// with standard error on a pseudo-terminal.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "cli_script.h"

using namespace clitest;
using kivtest::kiv_env;

namespace {

// Runs kiv with standard error on a pseudo-terminal (and standard output on
// a pipe), in its own session, so the messages meant for a person show.
kivtest::run_result run_with_tty_stderr(const kiv_env& env, const std::vector<std::string>& args) {
  kivtest::run_result res;
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return res;
  std::string slave = ptsname(master);
  int out[2];
  if (pipe(out) != 0) return res;
  std::string bin = KIV_BINARY;
  std::vector<std::string> envs = {"HOME=" + env.home, "TMPDIR=" + env.root.path()};
  if (const char* p = std::getenv("PATH")) envs.push_back(std::string("PATH=") + p);
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(keep)) envs.push_back(std::string(keep) + "=" + v);
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    int s = open(slave.c_str(), O_RDWR | O_NOCTTY);
    int n = open("/dev/null", O_RDONLY);
    dup2(n, 0);
    dup2(out[1], 1);
    dup2(s, 2);
    close(out[0]);
    close(out[1]);
    close(master);
    if (chdir(env.work.c_str()) != 0) _exit(127);
    std::vector<char*> argv{bin.data()};
    std::vector<std::string> a = args;
    for (auto& x : a) argv.push_back(x.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(bin.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  bool out_open = true, tty_open = true;
  while (out_open || tty_open) {
    std::vector<pollfd> p;
    if (out_open) p.push_back({out[0], POLLIN, 0});
    if (tty_open) p.push_back({master, POLLIN, 0});
    // A generous bound only against a hang; the pty gives no end-of-file
    // until the child has gone, so check for that too.
    int r = poll(p.data(), p.size(), 200);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      int st;
      if (waitpid(pid, &st, WNOHANG) == pid) {
        res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        pid = -1;
        // drain what is left
        char buf[4096];
        ssize_t k;
        fcntl(master, F_SETFL, O_NONBLOCK);
        while ((k = read(master, buf, sizeof buf)) > 0) res.err.append(buf, static_cast<size_t>(k));
        fcntl(out[0], F_SETFL, O_NONBLOCK);
        while ((k = read(out[0], buf, sizeof buf)) > 0) res.out.append(buf, static_cast<size_t>(k));
        break;
      }
      continue;
    }
    for (auto& q : p) {
      if (!q.revents) continue;
      char buf[4096];
      ssize_t k = read(q.fd, buf, sizeof buf);
      if (k <= 0) {
        (q.fd == out[0] ? out_open : tty_open) = false;
        continue;
      }
      (q.fd == out[0] ? res.out : res.err).append(buf, static_cast<size_t>(k));
    }
  }
  if (pid > 0) {
    int st;
    waitpid(pid, &st, 0);
    res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  close(out[0]);
  close(master);
  // The terminal turns each line feed into CR LF.
  std::string clean;
  for (char ch : res.err)
    if (ch != '\r') clean.push_back(ch);
  res.err = clean;
  return res;
}

TEST(CliSaveGet, SaveAndGetPaths) {
  kiv_env env;
  const std::string long_key(256, 'k');
  std::vector<std::string> many_keys;
  for (int i = 0; i < 65; ++i) many_keys.push_back("k" + std::to_string(i));
  std::vector<std::string> huge = {"-v", "x"};
  for (int i = 0; i < 260; ++i) huge.push_back(std::string(255, static_cast<char>('a' + i % 26)));
  run_script(env.opts(), {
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
      {{"-v", "z", "--", "-rome"}, 1, none(),
       exact("kiv: a key cannot begin with '-' (that is the detach operator): -rome\n")},
      {{"-v", "z", "-k", "-rome"}, 1, none(), has("detach operator): -rome")},
      {{"-v", "z", "ok -rome"}, 1, none(), has("detach operator): -rome")},
      {{"rome"}, 0, exact("2|x\n3|y\n"), none()},
      {{"-v", "z", "-"}, 0, exact("4\n"), none()},
      {{"--", "-"}, 0, exact("4|z\n"), none()},
      // Limits are refused, never cut.
      {{"-v", "z", long_key}, 1, none(),
       exact("kiv: key too long: 256 bytes, the limit is 255: " + long_key.substr(0, 40) + "\n")},
      {huge, 1, none(), exact("kiv: key list too long\n")},
      {many_keys, 2, none(), exact("kiv: a get takes at most 64 keys, not 65\n")},
      {{"-e", "-v", "-"}, 1, none(), exact("kiv: -e needs at least one KEY\n")},
      {{"-e", "-v", "secret", "k"}, 1, none(),
       exact("kiv: -e: don't pass the secret via -v (it lands in ps and shell history); omit -v to be prompted, "
             "or use -v - to read stdin\n")},
  });
  // No half-written records came from the refusals.
  run_step(env.opts(), {{"--", "-rome"}, 1, none(), none()});
  EXPECT_EQ(kivtest::read_file(env.home + "/.kiv/next_id"), "5\n");
}

// Several values make one record.
TEST(CliSaveGet, MultiValue) {
  kiv_env env;
  run_script(env.opts(), {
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
}

}  // namespace
