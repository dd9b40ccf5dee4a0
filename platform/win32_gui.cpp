// win32_gui.cpp - kiv-gui.exe, the tray launcher of the Windows build.
//
// It starts "kiv.exe --serve PORT" from its own folder as a hidden child
// (KIV_NO_OPEN=1, output to the log), waits until the port answers, opens
// the page and stays in the notification area ("Open KIV", "Quit KIV")
// until it is quit. Quitting stops the server.
//
// Launchers of one session meet through named objects: the mutex "kiv-gui"
// (one launcher), the manual-reset event "kiv-gui-quit" (set by --quit) and
// the hidden window of class "KIVGuiLauncher" titled "KIV", which --quit
// closes when the event cannot be opened.
//
// Exit statuses: 0 after a quit, a --quit that reached a launcher, or a
// start that found a launcher or a server already running; 1 on a start-up
// failure (shown in a message box) or a --quit that found nothing; 2 for a
// port outside 1..65535.

#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h first: windows.h would otherwise bring the old winsock.h.
#include <shellapi.h>
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/win32_gui.h"

namespace {

constexpr int DEFAULT_PORT = 8765;
constexpr UINT TRAY_MESSAGE = WM_APP + 1;
constexpr UINT MENU_OPEN = 1;
constexpr UINT MENU_QUIT = 2;
constexpr UINT_PTR TIMER_ID = 1;
constexpr int WAIT_STEPS_MS = 14900;
constexpr DWORD LOG_TAIL = 1535;
constexpr DWORD ASK_MS = 2000;  // one question on a socket, answered
const char* const MUTEX_NAME = "kiv-gui";
const char* const EVENT_NAME = "kiv-gui-quit";
const char* const WINDOW_CLASS = "KIVGuiLauncher";

struct gui_state {
  int port = DEFAULT_PORT;
  char url[48] = {};
  char logpath[MAX_PATH] = {};
  HANDLE child = nullptr;
  HANDLE quit = nullptr;
  NOTIFYICONDATAA nid = {};
  bool tray = false;
  bool no_open = false;  // KIV_NO_OPEN in the launcher's own environment
  int wsa_err = 0;
};

gui_state g;

// One log line: to standard output when there is one, and appended to the
// log file. Failures to write are ignored.
void note(const char* fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  (void)vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  char line[600];
  int n = snprintf(line, sizeof line, "kiv-gui: %s\r\n", text);
  if (n <= 0) return;
  DWORD len = static_cast<DWORD>(n < static_cast<int>(sizeof line) ? n : static_cast<int>(sizeof line) - 1);
  DWORD wrote = 0;
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out && out != INVALID_HANDLE_VALUE) (void)WriteFile(out, line, len, &wrote, nullptr);
  HANDLE f = CreateFileA(g.logpath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f != INVALID_HANDLE_VALUE) {
    (void)WriteFile(f, line, len, &wrote, nullptr);
    CloseHandle(f);
  }
}

void note_error(const char* text) { note("%s (error %lu)", text, GetLastError()); }

// A start-up failure: noted in the log, then shown.
void fail_box(const char* text) {
  note("KIV could not start: %s", text);
  MessageBoxA(nullptr, text, "KIV could not start", MB_OK | MB_ICONERROR);
}

void open_url() {
  if (!g.no_open) ShellExecuteA(nullptr, "open", g.url, nullptr, nullptr, SW_SHOWNORMAL);
}

// Something accepts a TCP connection on 127.0.0.1:port.
bool port_answers(int port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    g.wsa_err = WSAGetLastError();
    return false;
  }
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (!ok) g.wsa_err = WSAGetLastError();
  closesocket(s);
  return ok;
}

// Whether what answers on the port is kiv's web server: its version route
// names the engine. Anything else (another program, a silent port) is not.
bool port_is_kiv(int port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  DWORD wait_ms = ASK_MS;
  (void)setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait_ms), sizeof wait_ms);
  (void)setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&wait_ms), sizeof wait_ms);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string ask = "GET /api/version HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    if (send(s, ask.data(), static_cast<int>(ask.size()), 0) == static_cast<int>(ask.size())) {
      char buf[1024];
      while (got.size() < 8192) {
        int n = recv(s, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
    }
  }
  closesocket(s);
  const size_t blank = got.find("\r\n\r\n");
  return got.rfind("HTTP/1.0 200 ", 0) == 0 && blank != std::string::npos &&
         got.compare(blank + 4, 8, "engine: ") == 0;
}

void stop_server() {
  if (!g.child) return;
  TerminateProcess(g.child, 0);
  WaitForSingleObject(g.child, 3000);
  CloseHandle(g.child);
  g.child = nullptr;
}

void set_logpath() {
  char tmp[MAX_PATH];
  DWORD n = GetTempPathA(MAX_PATH, tmp);
  if (n == 0 || n + 16 >= MAX_PATH) {
    (void)snprintf(g.logpath, sizeof g.logpath, ".\\kiv-serve.log");
    return;
  }
  (void)snprintf(g.logpath, sizeof g.logpath, "%skiv-serve.log", tmp);
}

// The last bytes of the log, or "(no output)".
std::string log_tail() {
  HANDLE f = CreateFileA(g.logpath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return "(no output)";
  LARGE_INTEGER size = {};
  std::string out;
  if (GetFileSizeEx(f, &size)) {
    if (size.QuadPart > static_cast<LONGLONG>(LOG_TAIL)) {
      LARGE_INTEGER at;
      at.QuadPart = size.QuadPart - LOG_TAIL;
      SetFilePointerEx(f, at, nullptr, FILE_BEGIN);
    }
    char buf[LOG_TAIL];
    DWORD got = 0;
    if (ReadFile(f, buf, LOG_TAIL, &got, nullptr)) out.assign(buf, got);
  }
  CloseHandle(f);
  return out.empty() ? "(no output)" : out;
}

void show_menu(HWND w) {
  HMENU m = CreatePopupMenu();
  if (!m) return;
  AppendMenuA(m, MF_STRING, MENU_OPEN, "Open KIV");
  AppendMenuA(m, MF_SEPARATOR, 0, nullptr);
  AppendMenuA(m, MF_STRING, MENU_QUIT, "Quit KIV");
  SetMenuDefaultItem(m, MENU_OPEN, FALSE);
  POINT p;
  GetCursorPos(&p);
  SetForegroundWindow(w);
  UINT pick = TrackPopupMenu(m, TPM_RETURNCMD | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, p.x, p.y, 0, w, nullptr);
  PostMessageA(w, WM_NULL, 0, 0);
  DestroyMenu(m);
  if (pick == MENU_OPEN) open_url();
  if (pick == MENU_QUIT) DestroyWindow(w);
}

LRESULT CALLBACK window_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case TRAY_MESSAGE:
      if (LOWORD(lp) == WM_LBUTTONUP || LOWORD(lp) == WM_LBUTTONDBLCLK) open_url();
      if (LOWORD(lp) == WM_RBUTTONUP || LOWORD(lp) == WM_CONTEXTMENU) show_menu(w);
      return 0;
    case WM_CLOSE:
      DestroyWindow(w);
      return 0;
    case WM_TIMER:
      if (g.child && WaitForSingleObject(g.child, 0) == WAIT_OBJECT_0) {
        CloseHandle(g.child);
        g.child = nullptr;
        DestroyWindow(w);
      }
      return 0;
    case WM_DESTROY:
      KillTimer(w, TIMER_ID);
      if (g.tray) Shell_NotifyIconA(NIM_DELETE, &g.nid);
      g.tray = false;
      stop_server();
      PostQuitMessage(0);
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      if (wp) stop_server();
      return 0;
    default:
      return DefWindowProcA(w, msg, wp, lp);
  }
}

int quit_running() {
  HANDLE e = OpenEventA(EVENT_MODIFY_STATE, FALSE, EVENT_NAME);
  if (e) {
    SetEvent(e);
    CloseHandle(e);
    return 0;
  }
  note_error("--quit: no event of a running launcher");
  HWND w = FindWindowA(WINDOW_CLASS, nullptr);
  if (w) {
    PostMessageA(w, WM_CLOSE, 0, 0);
    return 0;
  }
  note_error("--quit: no window of a running launcher either");
  return 1;
}

// Starts kiv.exe --serve beside this program; 0, or 1 after the message box.
int start_child() {
  char self[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
  char* slash = n > 0 && n < MAX_PATH ? strrchr(self, '\\') : nullptr;
  if (!slash) {
    fail_box("cannot find the folder kiv-gui.exe runs from");
    return 1;
  }
  *slash = '\0';
  SetCurrentDirectoryA(self);
  std::string exe = std::string(self) + "\\kiv.exe";
  if (GetFileAttributesA(exe.c_str()) == INVALID_FILE_ATTRIBUTES) {
    fail_box(("kiv.exe is not beside kiv-gui.exe:\n" + exe).c_str());
    return 1;
  }
  std::string cmd = "\"" + exe + "\" --serve " + std::to_string(g.port);
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  HANDLE log = CreateFileA(g.logpath, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  if (log != INVALID_HANDLE_VALUE) {
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = log;
    si.hStdError = log;
  }
  SetEnvironmentVariableA("KIV_NO_OPEN", "1");
  PROCESS_INFORMATION pi = {};
  BOOL ok =
      CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, self, &si, &pi);
  DWORD err = GetLastError();
  if (log != INVALID_HANDLE_VALUE) CloseHandle(log);
  if (!ok) {
    char text[MAX_PATH + 64];
    (void)snprintf(text, sizeof text, "cannot start %s (error %lu)", exe.c_str(), err);
    fail_box(text);
    return 1;
  }
  CloseHandle(pi.hThread);
  g.child = pi.hProcess;
  return 0;
}

// Waits for the child's port: 0 it answers, 1 failed (box shown), 2 a
// --quit came first (the server is stopped).
int wait_for_port(unsigned long* waited) {
  *waited = 0;
  if (port_answers(g.port) && port_is_kiv(g.port)) return 0;
  note("waiting for port %d (WSA error %d)", g.port, g.wsa_err);
  while (*waited < WAIT_STEPS_MS) {
    if (g.quit && WaitForSingleObject(g.quit, 0) == WAIT_OBJECT_0) {
      note("--quit arrived during start-up");
      stop_server();
      return 2;
    }
    if (WaitForSingleObject(g.child, 100) == WAIT_OBJECT_0) {
      DWORD code = 0;
      GetExitCodeProcess(g.child, &code);
      CloseHandle(g.child);
      g.child = nullptr;
      std::string text = "kiv.exe --serve " + std::to_string(g.port) + " exited (code " +
                         std::to_string(code) + ").\n\n" + log_tail();
      fail_box(text.c_str());
      return 1;
    }
    *waited += 100;
    if (port_answers(g.port) && port_is_kiv(g.port)) return 0;
  }
  TerminateProcess(g.child, 1);
  CloseHandle(g.child);
  g.child = nullptr;
  char text[128];
  (void)snprintf(text, sizeof text, "kiv.exe started but port %d did not answer in %d s", g.port, 15);
  fail_box(text);
  return 1;
}

}  // namespace

int kiv_gui_win32_main() {
  WSADATA wsa;
  (void)WSAStartup(MAKEWORD(2, 2), &wsa);
  set_logpath();
  g.no_open = GetEnvironmentVariableA("KIV_NO_OPEN", nullptr, 0) > 0;

  // The whole text after the program name.
  const char* line = GetCommandLineA();
  if (*line == '"') {
    line = strchr(line + 1, '"');
    line = line ? line + 1 : "";
  } else {
    while (*line && *line != ' ' && *line != '\t') line++;
  }
  while (*line == ' ' || *line == '\t') line++;
  if (strstr(line, "--quit")) return quit_running();
  if (*line >= '1' && *line <= '9') {
    long port = strtol(line, nullptr, 10);
    if (port < 1 || port > 65535) {
      MessageBoxA(nullptr, "PORT must be 1..65535", "KIV", MB_OK | MB_ICONERROR);
      return 2;
    }
    g.port = static_cast<int>(port);
  }
  (void)snprintf(g.url, sizeof g.url, "http://127.0.0.1:%d/", g.port);

  // One launcher per session; a second start shows the page of the first,
  // and so does a start that finds kiv's server already on the port. A
  // port held by another program is never shown as the page.
  HANDLE mutex = CreateMutexA(nullptr, FALSE, MUTEX_NAME);
  if (mutex && GetLastError() == ERROR_ALREADY_EXISTS) {
    open_url();
    return 0;
  }
  if (port_answers(g.port)) {
    if (!port_is_kiv(g.port)) {
      fail_box(("port " + std::to_string(g.port) + " is used by another program").c_str());
      return 1;
    }
    open_url();
    return 0;
  }

  g.quit = CreateEventA(nullptr, TRUE, FALSE, EVENT_NAME);
  if (g.quit)
    note("quit event created");
  else
    note_error("CreateEvent failed: --quit will not reach this launcher");

  if (start_child() != 0) return 1;
  unsigned long waited = 0;
  int w = wait_for_port(&waited);
  if (w == 2) return 0;
  if (w != 0) return 1;
  note("port %d answers after %lu ms", g.port, waited);

  HINSTANCE inst = GetModuleHandleA(nullptr);
  WNDCLASSA wc = {};
  wc.lpfnWndProc = window_proc;
  wc.hInstance = inst;
  wc.lpszClassName = WINDOW_CLASS;
  if (!RegisterClassA(&wc)) note_error("RegisterClass failed");
  HWND win = CreateWindowA(WINDOW_CLASS, "KIV", 0, 0, 0, 0, 0, nullptr, nullptr, inst, nullptr);
  if (!win) {
    note_error("CreateWindow failed; stopping the server");
    stop_server();
    return 1;
  }
  note("window created");

  g.nid.cbSize = sizeof g.nid;
  g.nid.hWnd = win;
  g.nid.uID = 1;
  g.nid.uFlags = NIF_ICON | NIF_MESSAGE | NIF_TIP;
  g.nid.uCallbackMessage = TRAY_MESSAGE;
  g.nid.hIcon = LoadIconA(inst, MAKEINTRESOURCEA(1));
  (void)snprintf(g.nid.szTip, sizeof g.nid.szTip, "KIV  %s", g.url);
  g.tray = Shell_NotifyIconA(NIM_ADD, &g.nid) != FALSE;
  if (g.tray)
    note("tray icon added");
  else
    note_error("no notification area icon (no shell here?)");
  open_url();
  SetTimer(win, TIMER_ID, 2000, nullptr);

  for (;;) {
    DWORD n = g.quit ? 1 : 0;
    DWORD r = MsgWaitForMultipleObjects(n, &g.quit, FALSE, INFINITE, QS_ALLINPUT);
    if (n == 1 && r == WAIT_OBJECT_0) {
      ResetEvent(g.quit);
      if (IsWindow(win)) DestroyWindow(win);
    }
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        stop_server();
        return 0;
      }
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
  }
}
