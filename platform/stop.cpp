// stop.cpp - POSIX implementation of stop.h: a SIGTERM handler that sets a
// flag and writes one byte into a self-pipe, so a poll on the pipe wakes
// even when the signal arrived just before the poll started.
#include "platform/stop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

volatile sig_atomic_t g_stop = 0;
int g_pipe[2] = {-1, -1};
std::atomic<bool> g_caught{false};

void on_term(int) {
  const int saved = errno;
  g_stop = 1;
  if (g_pipe[1] >= 0) {
    char b = 1;
    // A full pipe already holds a wake-up; losing this byte loses nothing.
    (void)!::write(g_pipe[1], &b, 1);
  }
  errno = saved;
}

}  // namespace

int kiv_stop_catch() {
  if (g_caught.exchange(true)) return 0;
  if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_caught = false;
    return -1;
  }
  struct sigaction sa {};
  sa.sa_handler = on_term;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(SIGTERM, &sa, nullptr) != 0) return -1;
  return 0;
}

bool kiv_stop_requested() { return g_stop != 0; }

int kiv_wait_or_stop(int fd) {
  for (;;) {
    if (g_stop) return 0;
    struct pollfd p[2] = {};
    p[0].fd = fd;
    p[0].events = POLLIN;
    p[1].fd = g_pipe[0];
    p[1].events = POLLIN;
    int r = ::poll(p, g_pipe[0] >= 0 ? 2 : 1, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (g_stop) return 0;
    if (p[0].revents & (POLLIN | POLLERR | POLLHUP)) return 1;
  }
}
