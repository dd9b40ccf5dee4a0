// win32_tty.cpp - prompts on the Windows console (tty.h).
//
// Answers come from the KIV_TTY file when that variable is set (kept open,
// as on POSIX), else from the console input device "CONIN$", opened for
// each prompt; the label goes to "CONOUT$" for the console and to standard
// error for a file. Bytes are read one at a time with ReadFile straight into
// the caller's buffer, so no runtime buffer ever holds a passphrase.
//
// Echo: the console's echo is switched off for the read and its mode put
// back on every exit path, including Ctrl-C, Ctrl-Break and closing the
// console window, whose handler restores the mode before the process ends.
#include <winsock2.h>
// After winsock2.h, which must come first.
#include <windows.h>
// After windows.h, which they need.
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/tty.h"
#include "platform/win32_util.h"

namespace {

std::mutex g_prompt_mutex;
HANDLE g_kivtty = INVALID_HANDLE_VALUE;  // the KIV_TTY source, kept open (under the mutex)
std::string g_kivtty_path;

// Shared with the console control handler, which runs on a thread of its
// own: while g_restore is set, that console runs with echo off and
// g_saved_mode is the mode to put back.
std::atomic<HANDLE> g_restore{nullptr};
DWORD g_saved_mode = 0;

BOOL WINAPI on_console_event(DWORD) {
  HANDLE h = g_restore.exchange(nullptr);
  if (h) SetConsoleMode(h, g_saved_mode);
  return FALSE;  // the event takes its default course
}

bool is_console(HANDLE h) {
  DWORD m;
  return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &m);
}

HANDLE open_console(const char* name, DWORD access) {
  return CreateFileA(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

void write_all(HANDLE h, const char* s, size_t n) {
  while (n > 0) {
    DWORD put = 0;
    if (!WriteFile(h, s, static_cast<DWORD>(n), &put, nullptr) || put == 0) return;
    s += put;
    n -= put;
  }
}

// Closes a handle on destruction.
struct handle_holder {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~handle_holder() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// The answer source for this prompt: the kept KIV_TTY handle, or a fresh
// console handle that `owned` closes. INVALID_HANDLE_VALUE when none.
HANDLE answer_source(handle_holder& owned) {
  const char* env = std::getenv("KIV_TTY");
  if (env && *env) {
    if (g_kivtty != INVALID_HANDLE_VALUE && g_kivtty_path != env) {
      CloseHandle(g_kivtty);
      g_kivtty = INVALID_HANDLE_VALUE;
    }
    if (g_kivtty == INVALID_HANDLE_VALUE) {
      g_kivtty_path = env;
      g_kivtty = CreateFileA(env, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
      if (is_console(g_kivtty)) {
        // A console named by KIV_TTY gets the label too.
        HANDLE rw = open_console(env, GENERIC_READ | GENERIC_WRITE);
        if (rw != INVALID_HANDLE_VALUE) {
          CloseHandle(g_kivtty);
          g_kivtty = rw;
        }
      }
    }
    return g_kivtty;
  }
  owned.h = open_console("CONIN$", GENERIC_READ | GENERIC_WRITE);
  return owned.h;
}

class echo_guard {
 public:
  echo_guard(HANDLE h, bool off) {
    DWORD mode;
    if (!off || !GetConsoleMode(h, &mode)) return;
    g_saved_mode = mode;
    SetConsoleCtrlHandler(on_console_event, TRUE);
    g_restore.store(h);
    if (!SetConsoleMode(h, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT))) {
      g_restore.store(nullptr);
      SetConsoleCtrlHandler(on_console_event, FALSE);
      return;
    }
    h_ = h;
  }
  ~echo_guard() {
    if (!h_) return;
    if (HANDLE h = g_restore.exchange(nullptr)) SetConsoleMode(h, g_saved_mode);
    SetConsoleCtrlHandler(on_console_event, FALSE);
  }
  echo_guard(const echo_guard&) = delete;
  echo_guard& operator=(const echo_guard&) = delete;
  bool active() const { return h_ != nullptr; }

 private:
  HANDLE h_ = nullptr;
};

// 1 byte read, 0 end of input, -1 error.
int read_byte(HANDLE h, char* c) {
  DWORD got = 0;
  if (!ReadFile(h, c, 1, &got, nullptr)) {
    DWORD e = GetLastError();
    return (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) ? 0 : -1;
  }
  return got == 1 ? 1 : 0;
}

}  // namespace

int kiv_tty_prompt(const char* label, bool echo_off, char* buf, size_t size, bool* too_long_out) {
  if (too_long_out) *too_long_out = false;
  if (!buf || size < 2) return -1;
  std::lock_guard<std::mutex> hold(g_prompt_mutex);
  handle_holder owned;
  HANDLE src = answer_source(owned);
  if (src == INVALID_HANDLE_VALUE) return -1;
  const bool terminal = is_console(src);
  handle_holder out;
  HANDLE label_h;
  if (terminal) {
    out.h = open_console("CONOUT$", GENERIC_READ | GENERIC_WRITE);
    label_h = out.h;
  } else {
    label_h = GetStdHandle(STD_ERROR_HANDLE);
  }
  size_t len = 0;
  bool too_long = false, got_any = false;
  int r;
  {
    echo_guard guard(src, echo_off);
    if (label && label_h != INVALID_HANDLE_VALUE) write_all(label_h, label, std::strlen(label));
    char c = 0;
    while ((r = read_byte(src, &c)) == 1) {
      got_any = true;
      if (c == '\n') break;
      if (len >= size - 1) {
        too_long = true;
        continue;
      }
      buf[len++] = c;
    }
    c = 0;
    if ((guard.active() || !terminal) && label_h != INVALID_HANDLE_VALUE) write_all(label_h, "\n", 1);
  }
  if (r < 0 || !got_any || too_long) {
    SecureZeroMemory(buf, len);
    if (too_long_out) *too_long_out = too_long && r >= 0;
    return -1;
  }
  if (len > 0 && buf[len - 1] == '\r') buf[--len] = 0;
  return static_cast<int>(len);
}

int kiv_tty_available() {
  HANDLE h = open_console("CONIN$", GENERIC_READ | GENERIC_WRITE);
  if (h == INVALID_HANDLE_VALUE) return 0;
  bool ok = is_console(h);
  CloseHandle(h);
  return ok ? 1 : 0;
}

int kiv_answers_available() {
  handle_holder owned;
  HANDLE h = answer_source(owned);
  if (h == INVALID_HANDLE_VALUE) return 0;
  return (owned.h == INVALID_HANDLE_VALUE || is_console(h)) ? 1 : 0;
}

int kiv_tty_open_write(unique_fd& fd) {
  HANDLE h = open_console("CONOUT$", GENERIC_READ | GENERIC_WRITE);
  if (h == INVALID_HANDLE_VALUE) return -1;
  int f = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY | _O_NOINHERIT);
  if (f < 0) {
    CloseHandle(h);
    return -1;
  }
  fd.reset(f);
  return 0;
}

int64_t kiv_stdin_read(void* buf, size_t n) {
  size_t got = 0;
  char* p = static_cast<char*>(buf);
  while (got < n) {
    unsigned want = (n - got) > 0x40000000u ? 0x40000000u : static_cast<unsigned>(n - got);
    int r = kiv_fd_read_some(0, p + got, want);
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<int64_t>(got);
}
