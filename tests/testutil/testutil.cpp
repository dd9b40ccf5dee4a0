/*
 * Runs the kiv binary as a child process for tests and supplies what such runs need: private
 * directories, small file helpers, a port search and a watch for a file's end. run_kiv prepares
 * arguments and environment, forks, feeds and drains the child's pipes from one poll loop, and
 * reaps the child once that loop is done. kiv_env builds on it: its directory tree supplies the
 * HOME, TMPDIR and working directory that its run hands to run_kiv.
 */
#include "testutil/testutil.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#ifdef __linux__
#include <sys/inotify.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <atomic>

#include "platform/net.h"
#include "platform/platform.h"

namespace kivtest {

temp_dir::temp_dir() {
  const char* t = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp fills in the X's in place, so the template is copied
  // to a writable, NUL-terminated buffer.
  std::string tmpl = std::string(t && *t ? t : "/tmp") + "/kivtest-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  std::string p;
  kiv_realpath(buf.data(), p);
  path_ = p;
}

temp_dir::~temp_dir() {
  if (!std::getenv("KIV_KEEP_TEST_DIRS")) fs_remove_tree(path_);
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

run_result run_kiv(const std::vector<std::string>& args, const run_opts& opts) {
  run_result res;
  // Tests call this from several threads at once, so everything the child
  // needs is built before fork and the child only makes async-signal-safe
  // calls: another thread may hold the allocator's lock at the fork, and a
  // child that allocates would hang on it for ever. The pipes are
  // close-on-exec so that one child never holds another's pipe ends open.
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe");
  std::string bin = opts.binary.empty() ? KIV_BINARY : opts.binary;
  std::vector<std::string> envs;
  if (const char* p = std::getenv("PATH")) envs.push_back(std::string("PATH=") + p);
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(keep)) envs.push_back(std::string(keep) + "=" + v);
  for (const auto& [k, v] : opts.env) envs.push_back(std::string(k).append("=").append(v));
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(bin.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(envs.size() + 1);
  // Pointers into envs are taken only after its last push_back: growth moves the strings, and
  // short ones carry their bytes with them.
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  int null_fd = opts.stdin_null ? open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
  const char* cwd = opts.cwd.empty() ? nullptr : opts.cwd.c_str();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // dup2 clears close-on-exec on the descriptors it makes.
    dup2(opts.stdin_null ? null_fd : in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // A new session: no controlling terminal, as in CI.
    setsid();
    if (cwd && chdir(cwd) != 0) _exit(127);
    if (opts.file_size_limit > 0) {
      struct rlimit rl {};
      rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(opts.file_size_limit);
      // An ignored signal stays ignored across exec.
      if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(127);
    }
    // A relative binary path resolves after the chdir above, so against opts.cwd. Like a failed
    // setup step, a failed exec shows up as status 127.
    execve(bin.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  if (null_fd >= 0) close(null_fd);
  close(in_pipe[0]);
  // The parent must drop its copies of the write ends, or read would never see end of file after
  // the child exits.
  close(out_pipe[1]);
  close(err_pipe[1]);
  (void)signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  int in_fd = in_pipe[1];
  if (opts.input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  int fds_open = 2;
  bool out_open = true, err_open = true;
  const int64_t deadline = opts.kill_after_ms > 0 ? kiv_monotonic_ms() + opts.kill_after_ms : 0;
  while (fds_open > 0 || in_fd >= 0) {
    std::vector<pollfd> p;
    if (out_open) p.push_back({out_pipe[0], POLLIN, 0});
    if (err_open) p.push_back({err_pipe[0], POLLIN, 0});
    if (in_fd >= 0) p.push_back({in_fd, POLLOUT, 0});
    if (p.empty()) break;
    int wait_ms = -1;
    if (deadline > 0 && !res.killed) {
      // The wait is worked out afresh from a fixed deadline: started at 1000 with 5000 ms allowed,
      // the deadline is 6000, so at 4500 poll waits 1500.
      int64_t left = deadline - kiv_monotonic_ms();
      wait_ms = left > 0 ? static_cast<int>(left) : 0;
    }
    int pr = poll(p.data(), p.size(), wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Only a finite wait can time out, and after the kill wait_ms stays -1, so this branch runs at
    // most once.
    if (pr == 0) {
      // Past the bound: kill it; its pipes close and what it wrote so far
      // is still read.
      kill(pid, SIGKILL);
      res.killed = true;
      if (in_fd >= 0) {
        close(in_fd);
        in_fd = -1;
      }
      continue;
    }
    for (auto& q : p) {
      // Hang-ups and errors set revents too; the read or write below then reports them, and that
      // ends the stream.
      if (!q.revents) continue;
      if (q.fd == in_fd) {
        ssize_t w = write(in_fd, opts.input.data() + written, opts.input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // With SIGPIPE ignored, a child that has stopped reading gives -1 here instead of ending
        // the test process.
        if (w < 0 || written == opts.input.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t n = read(q.fd, buf, sizeof buf);
      if (n <= 0) {
        if (q.fd == out_pipe[0])
          out_open = false;
        else
          err_open = false;
        --fds_open;
        continue;
      }
      (q.fd == out_pipe[0] ? res.out : res.err).append(buf, static_cast<size_t>(n));
    }
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // A child ended by SIGKILL, signal 9, reports 128 + 9 = 137.
  res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return res;
}

kiv_env::kiv_env() {
  home = root / "home";
  work = root / "home/work";
  mkdir(home.c_str(), 0700);
  mkdir(work.c_str(), 0700);
}

int free_port() {
  constexpr int kLow = 20000, kSpan = 12000;  // 20000..31999
  static std::atomic<unsigned> serial{0};
  // Process id and call count spread the starting points. For process 1000 the first call starts
  // at 7919000 % 12000 = 11000, port 31000, and the second at 31613; the third passes the end and
  // wraps to 20226.
  const unsigned start = static_cast<unsigned>(getpid()) * 7919u + serial.fetch_add(1) * 613u;
  for (int i = 0; i < kSpan; ++i) {
    const int port = kLow + static_cast<int>((start + static_cast<unsigned>(i)) % kSpan);
    unique_fd fd;
    if (net_listen(port, true, 1, fd) == 0) return port;
  }
  return -1;
}

run_opts kiv_env::opts(const std::string& input) const {
  run_opts o;
  o.cwd = work;
  o.env["HOME"] = home;
  o.env["TMPDIR"] = root.path();
  o.input = input;
  return o;
}

run_result kiv_env::run(const std::vector<std::string>& args, const std::string& input) const {
  return run_kiv(args, opts(input));
}

end_watch::end_watch(const std::string& path) {
#ifdef __linux__
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ >= 0 && inotify_add_watch(fd_, path.c_str(), IN_DELETE_SELF) < 0) {
    close(fd_);
    fd_ = -1;
  }
#else
  (void)path;
#endif
}

end_watch::~end_watch() {
  if (fd_ >= 0) close(fd_);
}

bool end_watch::freed() {
#ifdef __linux__
  alignas(inotify_event) char buf[4096];
  // The non-blocking read fails once the queue is empty, which ends the loop. Events vary in
  // length, so the step adds len to the header size. IN_IGNORED reports that the watch is gone;
  // freed_ then stays true.
  for (ssize_t n; !freed_ && fd_ >= 0 && (n = read(fd_, buf, sizeof buf)) > 0;)
    for (char* p = buf; p < buf + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
      freed_ |= (reinterpret_cast<inotify_event*>(p)->mask & IN_IGNORED) != 0;
#endif
  return freed_;
}

bool end_watch::freed_in_the_end() {
  // 6000 rounds of 10 ms make about a minute. Without a watch freed() stays false and the whole
  // minute passes, so check watching() first.
  for (int i = 0; i < 6000 && !freed(); ++i) usleep(10000);
  return freed();
}

}  // namespace kivtest
