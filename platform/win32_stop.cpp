// win32_stop.cpp - the polite stop on Windows (stop.h): Ctrl-C, Ctrl-Break
// and the console window's close, caught by a console control handler.
//
// The wait looks at the latch between bounded waits on the socket, so a
// stop asked just before a wait starts is seen within one round.
#include <winsock2.h>
// After winsock2.h, which must come first.
#include <windows.h>

#include <io.h>

#include <atomic>

#include "platform/stop.h"
#include "platform/win32_util.h"

namespace {

std::atomic<bool> g_stop{false};
std::atomic<bool> g_caught{false};
constexpr int kRoundMs = 200;

BOOL WINAPI on_console_event(DWORD ev) {
  if (ev == CTRL_C_EVENT || ev == CTRL_BREAK_EVENT || ev == CTRL_CLOSE_EVENT) {
    g_stop.store(true);
    return TRUE;  // handled: the server finishes its request and ends itself
  }
  return FALSE;
}

}  // namespace

int kiv_stop_catch() {
  if (g_caught.exchange(true)) return 0;
  if (!SetConsoleCtrlHandler(on_console_event, TRUE)) {
    g_caught = false;
    return -1;
  }
  return 0;
}

bool kiv_stop_requested() { return g_stop.load(); }

int kiv_wait_or_stop(int fd) {
  for (;;) {
    if (g_stop.load()) return 0;
    if (kiv_fd_is_socket(fd)) {
      SOCKET s = kiv_fd_socket(fd);
      fd_set rd, ex;
      FD_ZERO(&rd);
      FD_ZERO(&ex);
      FD_SET(s, &rd);
      FD_SET(s, &ex);
      timeval tv{};
      tv.tv_usec = kRoundMs * 1000;
      int r = select(0, &rd, nullptr, &ex, &tv);
      if (r < 0) {
        if (WSAGetLastError() == WSAEINTR) continue;
        return -1;
      }
      if (g_stop.load()) return 0;
      if (r > 0) return 1;
    } else {
      HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
      if (h == INVALID_HANDLE_VALUE) return -1;
      DWORD w = WaitForSingleObject(h, kRoundMs);
      if (g_stop.load()) return 0;
      if (w == WAIT_OBJECT_0) return 1;
      if (w == WAIT_FAILED) return -1;
    }
  }
}
