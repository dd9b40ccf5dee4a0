// pty_run.h - runs the real kiv with standard error on a pseudo-terminal,
// for the messages meant for a person and for confirmations typed at a
// terminal.
//
// The child runs in its own session. With `controlling` the terminal becomes
// its controlling terminal, so /dev/tty opens it; `typed` is then written to
// the terminal as if typed (the line discipline holds it until kiv reads).
// Standard output is a pipe; standard input is a pipe carrying `input`
// (empty: closed at once). The terminal turns each line feed into CR LF and
// echoes what is typed; carriage returns are dropped from the captured
// standard error.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace clitest {

struct pty_opts {
  bool controlling = false;
  std::string typed;
  std::string input;
  std::map<std::string, std::string> env;
};

inline kivtest::run_result run_on_pty(const kivtest::kiv_env& env, const std::vector<std::string>& args,
                                      const pty_opts& po = {}) {
  kivtest::run_result res;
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
  for (const auto& [k, v] : po.env) envs.push_back(k + "=" + v);
  std::vector<std::string> a = args;
  std::vector<char*> argv{bin.data()};
  for (auto& x : a) argv.push_back(x.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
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
    dup2(out[1], 1);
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
  bool out_open = true, tty_open = true;
  // A generous bound only against a hang (200 ms polls).
  for (int rounds = 0; (out_open || tty_open) && rounds < 300; ++rounds) {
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
        (q.fd == out[0] ? out_open : tty_open) = false;
        continue;
      }
      (q.fd == out[0] ? res.out : res.err).append(buf, static_cast<size_t>(k));
    }
  }
  if (pid > 0) {
    kill(pid, SIGKILL);
    int st;
    waitpid(pid, &st, 0);
    res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  close(out[0]);
  close(master);
  std::string clean;
  for (char ch : res.err)
    if (ch != '\r') clean.push_back(ch);
  res.err = clean;
  return res;
}

}  // namespace clitest
