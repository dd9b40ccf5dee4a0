// proc.cpp - POSIX implementation of proc.h.
#include "platform/proc.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.h"

// Starts child processes through posix_spawn and follows each one by its pid until it is reaped.
// Both public start calls go through one shared routine that builds the argument list,
// environment, descriptors and signal state, then stores the pid in the caller's kiv_child.
// Polling is the base step: waiting repeats it, and stopping signals the group, waits, then kills.
// A child must be started before the others do anything useful, and once it is reaped its pid
// becomes -1, so later calls return -1.
extern char** environ;

namespace {

int spawn(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
          const std::vector<std::pair<std::string, std::string>>& env, int out_fd, bool search_path,
          kiv_child& child) {
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  // These pointers lead into the strings in words, so words must not change or go away before the
  // spawn call.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  // The environment: ours, with each given name replaced or added.
  std::vector<std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    std::string name = eq ? std::string(*e, static_cast<size_t>(eq - *e)) : std::string(*e);
    bool replaced = false;
    // With env holding LANG and C, an inherited LANG=en_US is left out here and LANG=C is appended
    // below, so the child sees one value.
    for (const auto& [k, v] : env) replaced = replaced || k == name;
    if (!replaced) vars.emplace_back(*e);
  }
  for (const auto& [k, v] : env) vars.push_back(std::string(k).append("=").append(v));
  std::vector<char*> envp;
  envp.reserve(vars.size() + 1);
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t at;
  if (posix_spawn_file_actions_init(&fa) != 0) return -1;
  if (posix_spawnattr_init(&at) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return -1;
  }
  int r = posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    // The copies made on 1 and 2 stay open across exec even when out_fd itself is close-on-exec.
    if (r == 0) r = posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    if (r == 0) r = posix_spawn_file_actions_adddup2(&fa, out_fd, 2);
  } else {
    if (r == 0) r = posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (r == 0) r = posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // Runs in the child before exec, so a relative program path is resolved against cwd, not the
  // parent's directory.
  if (r == 0 && !cwd.empty()) r = posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  // Its own process group, and the default signal dispositions and mask,
  // whatever this process set up for itself.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (r == 0) r = posix_spawnattr_setpgroup(&at, 0);
  if (r == 0) r = posix_spawnattr_setsigmask(&at, &none);
  if (r == 0) r = posix_spawnattr_setsigdefault(&at, &all);
  if (r == 0)
    r = posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  if (r == 0)
    r = search_path ? posix_spawnp(&pid, program.c_str(), &fa, &at, argv.data(), envp.data())
                    : posix_spawn(&pid, program.c_str(), &fa, &at, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  if (r != 0) {
    // The posix_spawn family returns its error number instead of setting errno, so it is copied
    // there for the caller.
    errno = r;
    return -1;
  }
  child.pid = pid;
  return 0;
}

// Exit status 3 gives 3; death by SIGKILL (9) gives 137.
int code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

int kiv_child_start(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                    const std::vector<std::pair<std::string, std::string>>& env, int out_fd,
                    kiv_child& child) {
  return spawn(program, args, cwd, env, out_fd, false, child);
}

int kiv_child_poll(kiv_child& child, int* code) {
  // waitpid reads 0 and -1 as a group or any child, so such a pid must never reach it.
  if (child.pid <= 0) return -1;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(child.pid, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return 0;
  child.pid = -1;
  if (r < 0) return -1;
  if (code) *code = code_of(st);
  return 1;
}

int kiv_child_wait(kiv_child& child, int ms, int* code) {
  // Monotonic time keeps the deadline right when the wall clock is changed.
  const int64_t until = kiv_monotonic_ms() + ms;
  for (;;) {
    int r = kiv_child_poll(child, code);
    if (r != 0 || kiv_monotonic_ms() >= until) return r;
    kiv_sleep_ms(10);
  }
}

int kiv_child_stop(kiv_child& child, int grace_ms) {
  if (child.pid <= 0) return -1;
  // Kept apart because a successful poll inside the wait resets child.pid.
  const int pid = child.pid;
  ::kill(-pid, SIGTERM);
  if (kiv_child_wait(child, grace_ms, nullptr) != 0) return 0;
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int st;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  child.pid = -1;
  return 0;
}

// Success means only that xdg-open was started; its own result comes from polling.
int kiv_open_url_child(const std::string& url, kiv_child& child) {
  return spawn("xdg-open", {url}, {}, {}, -1, true, child);
}
