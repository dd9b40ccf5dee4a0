// web_client.cpp - see web_client.h.
#include "web_client.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "platform/net.h"
#include "platform/platform.h"
#include "testutil/testutil.h"

namespace webtest {

namespace {

// An unset or empty TMPDIR falls back to /tmp. Log files go here, and the servers are given the
// same directory as their own TMPDIR.
std::string g_log_counter_dir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

// `kiv -f DIR` serves only an existing index: make one first.
void ensure_index(const std::string& index_dir) {
  // The lock file stands for an existing index, so a second server on the same directory keeps its
  // data and skips --init.
  if (kivtest::file_exists(index_dir + "/lock")) return;
  kivtest::run_opts o;
  o.env["HOME"] = index_dir.substr(0, index_dir.rfind('/'));
  o.stdin_null = true;
  kivtest::run_result r = kivtest::run_kiv({"--init", "-f", index_dir}, o);
  if (r.status != 0) throw std::runtime_error("kiv --init failed: " + r.err);
}

// Returns the child's process id at once, without waiting for the server to listen; the caller
// must reap it. A child that cannot set up its files or directory exits with 126, one that cannot
// run the binary with 127.
pid_t spawn_server(const std::string& index_dir, int port, const server_opts& opts,
                   const std::string& log_path) {
  ensure_index(index_dir);
  std::string binary = opts.binary.empty() ? KIV_BINARY : opts.binary;
  std::vector<std::string> args = {binary, "-f", index_dir, "--serve", std::to_string(port)};
  std::map<std::string, std::string> env;
  if (const char* p = std::getenv("PATH")) env["PATH"] = p;
  env["TMPDIR"] = g_log_counter_dir();
  std::string parent = index_dir.substr(0, index_dir.rfind('/'));
  env["HOME"] = parent;
  if (!opts.open_browser) env["KIV_NO_OPEN"] = "1";
  // Applied last, so a test's own values replace the defaults above, HOME and TMPDIR included.
  for (auto& [k, v] : opts.env) env[k] = v;
  std::vector<std::string> envs;
  envs.reserve(env.size());
  for (auto& [k, v] : env) envs.push_back(std::string(k).append("=").append(v));
  std::string cwd = opts.cwd.empty() ? parent : opts.cwd;

  // Built before fork: the child makes only async-signal-safe calls, since
  // another thread may hold the allocator's lock at the fork.
  std::vector<char*> argv, envp;
  // These pointers lead into the strings of args and envs, which must stay unchanged until the
  // child has called execve.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (devnull < 0 || log < 0 || dup2(devnull, 0) < 0 || dup2(log, 1) < 0 || dup2(log, 2) < 0) _exit(126);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

// The probe is itself a connection the server accepts. It ends its side at
// once and waits until the server has closed it, so when the server is
// handed to a test the probe is neither queued nor in hand: a test that
// counts the server's connections, or stops it with a request in flight,
// sees only its own.
bool port_answers(int port) {
  unique_fd fd;
  if (net_connect("127.0.0.1", port, kiv_monotonic_ms() + 500, fd) != 0) return false;
  (void)net_shutdown_send(fd.get());
  char buf[256];
  const int64_t until = kiv_monotonic_ms() + 5000;
  // What arrives is thrown away; the loop ends on close, error or the five-second limit. The
  // answer is true in each case, since the connection was made.
  while (net_recv(fd.get(), buf, sizeof buf, until) > 0) {
  }
  return true;
}

}  // namespace

int free_port() {
  const int port = kivtest::free_port();
  if (port < 0) throw std::runtime_error("no free port");
  return port;
}

// Tries up to eight times, each with a newly picked port unless opts fixes one. pid_ and port_ are
// set only once the server answers, so a failed start does not throw by itself but leaves pid_
// unset, with the log kept for the test to show.
server::server(const std::string& index_dir, const server_opts& opts) {
  // With the process id, this keeps the logs of several servers in one test process apart.
  static int serial = 0;
  log_path_ =
      g_log_counter_dir() + "/kiv-web-" + std::to_string(getpid()) + "-" + std::to_string(++serial) + ".log";
  for (int attempt = 0; attempt < 8 && pid_ < 0; ++attempt) {
    int port = opts.port ? opts.port : free_port();
    pid_t pid = spawn_server(index_dir, port, opts, log_path_);
    int64_t until = kiv_monotonic_ms() + 20000;
    bool up = false, exited = false;
    while (kiv_monotonic_ms() < until) {
      int st;
      if (waitpid(pid, &st, WNOHANG) == pid) {
        exited = true;
        break;
      }
      // Another test may have taken the port between free_port() and our
      // bind: only the start-up line, written once this process listens,
      // proves that the port answering is ours.
      if (kivtest::file_exists(log_path_) &&
          kivtest::read_file(log_path_).find("kiv serve: http://127.0.0.1:" + std::to_string(port) + "/") !=
              std::string::npos &&
          port_answers(port)) {
        up = true;
        break;
      }
      kiv_sleep_ms(20);
    }
    if (up) {
      pid_ = pid;
      port_ = port;
    } else if (!exited) {
      // Only a child not yet reaped is killed: after waitpid has collected it, its id may belong
      // to another process.
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (opts.port) break;  // a fixed port is tried once
  }
}

// The log goes with the object, so a test must read it before then.
server::~server() {
  stop();
  unlink(log_path_.c_str());
}

// Asks with SIGTERM, waits up to five seconds, then kills. Setting pid_ to -1 after reaping makes
// a repeated call harmless, as when the destructor follows terminate().
void server::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int64_t until = kiv_monotonic_ms() + 5000;
  while (kiv_monotonic_ms() < until) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    kiv_sleep_ms(10);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// Unlike stop(), reports how the server ended: its exit status, or 128 plus the signal number, so
// death by signal 11 gives 139. It is -1 when no server was running or it had to be killed after
// ten seconds.
int server::terminate() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int64_t until = kiv_monotonic_ms() + 10000;
  while (kiv_monotonic_ms() < until) {
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    kiv_sleep_ms(10);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  return -1;
}

// Finding the server dead also reaps it and drops its exit status, so a later terminate() returns
// -1.
bool server::alive() {
  if (pid_ <= 0) return false;
  int st;
  if (waitpid(pid_, &st, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

std::string server::log() const {
  return kivtest::file_exists(log_path_) ? kivtest::read_file(log_path_) : "";
}

// For a server that should end by itself. err receives standard output and standard error
// together, as both go to the log; the result is -1 if it still runs after ten seconds.
int run_server_expect_exit(const std::string& index_dir, int port, std::string* err) {
  std::string log = g_log_counter_dir() + "/kiv-web-exit-" + std::to_string(getpid()) + ".log";
  pid_t pid = spawn_server(index_dir, port, server_opts{}, log);
  int64_t until = kiv_monotonic_ms() + 10000;
  int status = -1;
  while (kiv_monotonic_ms() < until) {
    int st;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    kiv_sleep_ms(20);
  }
  if (status < 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  if (err) *err = kivtest::file_exists(log) ? kivtest::read_file(log) : "";
  unlink(log.c_str());
  return status;
}

// raw is kept even when the rest cannot be parsed. For "HTTP/1.0 200 OK\r\n\r\nhi" the blank line
// is found at 15, so head is the first 19 bytes and body is "hi".
response parse_response(const std::string& raw) {
  response r;
  r.raw = raw;
  size_t blank = raw.find("\r\n\r\n");
  if (raw.compare(0, 9, "HTTP/1.0 ") != 0 || blank == std::string::npos) return r;
  // The three digits of the status line; 0 when they are not there.
  (void)std::from_chars(raw.data() + 9, raw.data() + raw.size(), r.status);
  r.head = raw.substr(0, blank + 4);
  r.body = raw.substr(blank + 4);
  return r;
}

// The reply ends when the server closes. Connecting and receiving share one deadline; if it
// passes, whatever has arrived is parsed, while a failed connect or send gives an empty response.
response exchange(int port, std::string_view raw, int timeout_ms, bool half_close) {
  unique_fd fd;
  int64_t deadline = kiv_monotonic_ms() + timeout_ms;
  if (net_connect("127.0.0.1", port, deadline, fd) != 0) return {};
  if (!raw.empty() && net_send_all(fd.get(), raw.data(), raw.size()) != 0) return {};
  // Tells the server that no more input comes, so a body shorter than its declared length is seen
  // as ended while the reply can still be read.
  if (half_close) (void)net_shutdown_send(fd.get());
  std::string got;
  char buf[16384];
  for (;;) {
    int64_t n = net_recv(fd.get(), buf, sizeof buf, deadline);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return parse_response(got);
}

// Each line in extra_headers must bring its own \r\n, since the text is inserted as it stands.
response request(int port, std::string_view method, std::string_view target, std::string_view body,
                 std::string_view extra_headers) {
  std::string raw(method);
  raw.append(" ")
      .append(target)
      .append(" HTTP/1.0\r\nHost: 127.0.0.1:")
      .append(std::to_string(port))
      .append("\r\n");
  raw.append(extra_headers);
  // A POST with an empty body still declares a length of 0.
  if (!body.empty() || method == "POST")
    raw.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  raw.append("\r\n").append(body);
  return webtest::exchange(port, raw);
}

std::string qenc(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char would index outside the hex table. Byte 0xE9 becomes %E9,
  // and a space %20.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace webtest
