// pty_run.h - runs the real kiv with standard error on a pseudo-terminal,
// for the messages meant for a person, for confirmations typed at a
// terminal and for passphrases asked at one.
//
// The child runs in its own session. With `controlling` the terminal becomes
// its controlling terminal, so /dev/tty opens it; `typed` is then written to
// the terminal at once, as if typed ahead (the line discipline holds it
// until kiv reads), and each of `steps` is typed once its `wait` text has
// appeared on the terminal after the previous step's. Standard output is a
// pipe, or the terminal too with `out_is_tty`; standard input is a pipe
// carrying `input` (empty: closed at once). The terminal turns each line
// feed into CR LF and echoes what is typed while echo is on; carriage
// returns are dropped from what it displayed (`err`). `echo_after` tells
// whether echo was on once kiv had gone.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace clitest {

// One exchange at the terminal: once `wait` has appeared, `type` is typed.
struct pty_step {
  std::string wait, type;
};

struct pty_opts {
  bool controlling = false;
  std::string typed;
  std::vector<pty_step> steps;
  bool out_is_tty = false;
  std::string input;
  std::map<std::string, std::string> env;
};

struct pty_result : kivtest::run_result {
  bool echo_after = false;
};

inline pty_result run_on_pty(const kivtest::kiv_env& env, const std::vector<std::string>& args,
                             const pty_opts& po = {}) {
  pty_result res;
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return res;
  std::string slave = ptsname(master);
  int out[2], in[2];
  if (pipe(out) != 0 || pipe(in) != 0) return res;
  std::string bin = KIV_BINARY;
  std::vector<std::string> envs = {"HOME=" + env.home, "TMPDIR=" + env.root.path()};
  if (const char* p = std::getenv("PATH")) envs.push_back(std::string("PATH=") + p);
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(keep)) envs.push_back(std::string(keep) + "=" + v);
  for (const auto& [k, v] : po.env) envs.push_back(std::string(k).append("=").append(v));
  std::vector<std::string> a = args;
  std::vector<char*> argv{bin.data()};
  for (auto& x : a) argv.push_back(x.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(envs.size() + 1);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The child makes only async-signal-safe calls before exec.
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    int s = open(slave.c_str(), po.controlling ? O_RDWR : O_RDWR | O_NOCTTY);
    if (s < 0) _exit(127);
    if (po.controlling) (void)ioctl(s, TIOCSCTTY, 0);
    dup2(in[0], 0);
    dup2(po.out_is_tty ? s : out[1], 1);
    dup2(s, 2);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    close(master);
    if (s > 2) close(s);
    if (chdir(env.work.c_str()) != 0) _exit(127);
    execve(bin.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  close(in[0]);
  if (!po.input.empty()) (void)!write(in[1], po.input.data(), po.input.size());
  close(in[1]);
  if (!po.typed.empty()) (void)!write(master, po.typed.data(), po.typed.size());
  size_t step = 0, seen_from = 0;
  bool out_open = true, tty_open = true;
  // A generous bound only against a hang (200 ms polls).
  for (int rounds = 0; (out_open || tty_open) && rounds < 300; ++rounds) {
    while (step < po.steps.size()) {
      size_t at = res.err.find(po.steps[step].wait, seen_from);
      if (at == std::string::npos) break;
      seen_from = at + po.steps[step].wait.size();
      (void)!write(master, po.steps[step].type.data(), po.steps[step].type.size());
      ++step;
    }
    std::vector<pollfd> p;
    if (out_open) p.push_back({out[0], POLLIN, 0});
    if (tty_open) p.push_back({master, POLLIN, 0});
    int r = poll(p.data(), p.size(), 200);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      // The terminal gives no end-of-file until the child has gone.
      int st;
      if (waitpid(pid, &st, WNOHANG) == pid) {
        res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        pid = -1;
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
        // The terminal reads as an error once every process has let go of it.
        (q.fd == out[0] ? out_open : tty_open) = false;
        continue;
      }
      (q.fd == out[0] ? res.out : res.err).append(buf, static_cast<size_t>(k));
    }
  }
  // Both ends closed: the child has let go of them and is ending by itself.
  if (pid > 0 && !out_open && !tty_open) {
    int st;
    if (waitpid(pid, &st, 0) == pid) res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    pid = -1;
  }
  if (pid > 0) {
    kill(pid, SIGKILL);
    int st;
    waitpid(pid, &st, 0);
    res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    res.killed = true;
  }
  termios t;
  res.echo_after = tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO);
  close(out[0]);
  close(master);
  std::string clean;
  for (char ch : res.err)
    if (ch != '\r') clean.push_back(ch);
  res.err = clean;
  return res;
}

}  // namespace clitest
