// tty.cpp - terminal prompts with echo control, POSIX termios.
#include "platform/tty.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::mutex g_prompt_mutex;
int g_kivtty_fd = -1;       // the KIV_TTY source, kept open (under the mutex)
std::string g_kivtty_path;  // the name it was opened under

// State shared with the signal handler. While g_restore_fd >= 0 the terminal
// behind it runs with echo off and g_saved holds its settings to put back.
volatile sig_atomic_t g_restore_fd = -1;
volatile sig_atomic_t g_interrupted = 0;
struct termios g_saved;

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];
struct sigaction g_old_actions[kSignalCount];
bool g_installed[kSignalCount];

void on_signal(int sig) {
  int fd = g_restore_fd;
  if (fd >= 0) {
    (void)tcsetattr(fd, TCSANOW, &g_saved);
    g_restore_fd = -1;
  }
  g_interrupted = 1;
  // Hand the signal on to whatever was there before (usually the default,
  // which ends the process with echo already restored).
  for (int i = 0; i < kSignalCount; i++) {
    if (kSignals[i] == sig && g_installed[i]) {
      (void)sigaction(sig, &g_old_actions[i], nullptr);
      g_installed[i] = false;
    }
  }
  (void)raise(sig);
}

void install_handlers() {
  for (int i = 0; i < kSignalCount; i++) {
    g_installed[i] = false;
    struct sigaction old;
    if (sigaction(kSignals[i], nullptr, &old) != 0) continue;
    if (old.sa_handler == SIG_IGN) continue;  // an ignored signal stays ignored
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : kSignals) sigaddset(&sa.sa_mask, s);
    if (sigaction(kSignals[i], &sa, &g_old_actions[i]) == 0) g_installed[i] = true;
  }
}

void remove_handlers() {
  for (int i = 0; i < kSignalCount; i++) {
    if (g_installed[i]) {
      (void)sigaction(kSignals[i], &g_old_actions[i], nullptr);
      g_installed[i] = false;
    }
  }
}

void write_all(int fd, const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s += w;
    n -= static_cast<size_t>(w);
  }
}

int open_tty_device(int flags) { return ::open(KIV_TTY_DEVICE, flags | O_NOCTTY | O_CLOEXEC); }

// The answer source for this prompt: the kept KIV_TTY descriptor, or a
// fresh /dev/tty descriptor that `owned` closes. -1 when there is none.
int answer_source(unique_fd& owned) {
  const char* env = std::getenv("KIV_TTY");
  if (env && *env) {
    if (g_kivtty_fd >= 0 && g_kivtty_path != env) {
      ::close(g_kivtty_fd);  // KIV_TTY now names another file
      g_kivtty_fd = -1;
    }
    if (g_kivtty_fd < 0) {
      g_kivtty_path = env;
      // Read-only first: a pipe or FIFO opened for writing as well would
      // hold a write end of its own, and the end of its answers would never
      // come. Only a terminal is reopened for writing, as the label goes there.
      int fd = ::open(env, O_RDONLY | O_NOCTTY | O_CLOEXEC);
      if (fd >= 0 && isatty(fd)) {
        int rw = ::open(env, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (rw >= 0) {
          ::close(fd);
          fd = rw;
        }
      }
      g_kivtty_fd = fd;
    }
    return g_kivtty_fd;
  }
  owned.reset(open_tty_device(O_RDWR));
  return owned.get();
}

// Echo off for the life of the object; restored on destruction. The signal
// handlers are in place for exactly that time.
class echo_guard {
 public:
  echo_guard(int fd, bool off) {
    if (!off || !isatty(fd)) return;
    struct termios t;
    if (tcgetattr(fd, &t) != 0) return;
    g_saved = t;
    g_interrupted = 0;
    install_handlers();
    g_restore_fd = fd;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
      g_restore_fd = -1;
      remove_handlers();
      return;
    }
    fd_ = fd;
  }
  ~echo_guard() {
    if (fd_ < 0) return;
    if (g_restore_fd >= 0) {
      (void)tcsetattr(fd_, TCSANOW, &g_saved);
      g_restore_fd = -1;
    }
    remove_handlers();
  }
  echo_guard(const echo_guard&) = delete;
  echo_guard& operator=(const echo_guard&) = delete;
  bool active() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// 1 byte read, 0 end of input, -1 error or interrupted by our handler.
int read_byte(int fd, char* c) {
  for (;;) {
    ssize_t n = ::read(fd, c, 1);
    if (n == 1) return 1;
    if (n == 0) return 0;
    if (errno == EINTR && !g_interrupted) continue;
    return -1;
  }
}

}  // namespace

int kiv_tty_prompt(const char* label, bool echo_off, char* buf, size_t size, bool* too_long_out) {
  if (too_long_out) *too_long_out = false;
  if (!buf || size < 2) return -1;
  std::lock_guard<std::mutex> hold(g_prompt_mutex);
  unique_fd owned;
  int fd = answer_source(owned);
  if (fd < 0) return -1;
  bool terminal = isatty(fd) == 1;
  int label_fd = terminal ? fd : STDERR_FILENO;
  size_t len = 0;
  bool too_long = false, got_any = false;
  int r;
  {
    // Echo goes off before the prompt shows, so nothing typed at the prompt
    // is ever echoed.
    echo_guard guard(fd, echo_off);
    if (label) write_all(label_fd, label, std::strlen(label));
    char c = 0;
    while ((r = read_byte(fd, &c)) == 1) {
      got_any = true;
      if (c == '\n') break;
      if (len >= size - 1) {
        too_long = true;  // keep reading to the line's end, storing nothing
        continue;
      }
      buf[len++] = c;
    }
    c = 0;
    if (guard.active() || !terminal) write_all(label_fd, "\n", 1);
  }
  if (r < 0 || !got_any || too_long) {
    std::memset(buf, 0, len);
    if (too_long_out) *too_long_out = too_long && r >= 0;
    return -1;
  }
  if (len > 0 && buf[len - 1] == '\r') buf[--len] = 0;
  return static_cast<int>(len);
}

int kiv_tty_available() {
  int fd = open_tty_device(O_RDWR);
  if (fd < 0) return 0;
  ::close(fd);
  return 1;
}

int kiv_answers_available() {
  unique_fd owned;
  return answer_source(owned) >= 0 ? 1 : 0;
}

int kiv_tty_open_write(unique_fd& fd) {
  fd.reset(open_tty_device(O_WRONLY));
  return fd.valid() ? 0 : -1;
}

int64_t kiv_stdin_read(void* buf, size_t n) {
  size_t got = 0;
  char* p = static_cast<char*>(buf);
  while (got < n) {
    ssize_t r = ::read(STDIN_FILENO, p + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<int64_t>(got);
}
