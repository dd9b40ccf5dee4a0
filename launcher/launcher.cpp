// launcher.cpp - see launcher.h. The start-up runs straight through (no
// event loop until the server answers); afterwards everything happens in
// callbacks of the desktop's event loop: the tray menu, the quit socket and
// a two-second check that the server still runs.
#include "launcher/launcher.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "launcher/icon.h"
#include "platform/desktop.h"
#include "platform/net.h"
#include "platform/platform.h"
#include "platform/proc.h"
#include "platform/session.h"
#include "platform/stop.h"

namespace {

constexpr int kDefaultPort = 8765;
constexpr int kProbeEveryMs = 100;
constexpr int kProbeWaits = 150;  // 150 waits of 100 ms: 15 s
constexpr int kStartSeconds = 15;
constexpr int kWatchEveryMs = 2000;  // how soon a dead server is noticed
constexpr int kStopGraceMs = 3000;   // SIGTERM, then SIGKILL after this
constexpr int64_t kLogTail = 1535;   // bytes of the log shown in a dialog
constexpr int kAskMs = 2000;         // one question on a socket, answered

const char kFailTitle[] = "KIV could not start";

struct launcher {
  int port = kDefaultPort;
  std::string url, rundir, logpath, sockpath;
  bool no_open = false;  // KIV_NO_OPEN in the launcher's own environment
  kiv_child server;
  std::vector<kiv_child> openers;
  unique_fd lock, quit_listener;
};

launcher* g_self = nullptr;

// One line of the launcher's log: on standard output and appended to the
// log file; failures to write are ignored.
void note(const char* fmt, ...) {
  char text[2048];
  va_list ap;
  va_start(ap, fmt);
  (void)std::vsnprintf(text, sizeof text, fmt, ap);  // a longer note is cut, never overrun
  va_end(ap);
  std::string line = std::string("kiv-gui: ") + text + "\n";
  // The log file below keeps the note when standard output is gone.
  (void)std::fputs(line.c_str(), stdout);
  (void)std::fflush(stdout);
  if (g_self && !g_self->logpath.empty()) (void)fs_append(g_self->logpath, line);
}

// A start-up failure: noted, shown, exit status 1.
int fail(const std::string& text) {
  note("%s: %s", kFailTitle, text.c_str());
  kiv_desktop_message(kFailTitle, text);
  return 1;
}

void open_page(launcher& l) {
  if (l.no_open) return;
  kiv_child c;
  if (kiv_open_url_child(l.url, c) == 0)
    l.openers.push_back(c);
  else
    note("cannot start the browser opener for %s (error %d)", l.url.c_str(), errno);
}

void reap_openers(launcher& l) {
  std::vector<kiv_child> still;
  for (auto& c : l.openers)
    if (kiv_child_poll(c, nullptr) == 0) still.push_back(c);
  l.openers = still;
}

void stop_server(launcher& l) {
  if (l.server.pid > 0) kiv_child_stop(l.server, kStopGraceMs);
}

// Every way out of the process stops the server, also the toolkit's own
// exit when the display goes away.
void stop_at_exit() {
  if (!g_self) return;
  stop_server(*g_self);
  for (auto& c : g_self->openers) (void)kiv_child_wait(c, 0, nullptr);
}

bool port_answers(int port) {
  unique_fd fd;
  return net_connect("127.0.0.1", port, kiv_monotonic_ms() + kProbeEveryMs, fd) == 0;
}

// Whether what answers on the port is kiv's web server: its version route
// names the engine. Anything else (another program, a silent port) is not.
bool port_is_kiv(int port) {
  unique_fd fd;
  const int64_t until = kiv_monotonic_ms() + kAskMs;
  if (net_connect("127.0.0.1", port, until, fd) != 0) return false;
  std::string ask = "GET /api/version HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  if (net_send_all(fd.get(), ask.data(), ask.size()) != 0) return false;
  std::string got;
  char buf[1024];
  while (got.size() < 8192) {
    int64_t n = net_recv(fd.get(), buf, sizeof buf, until);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  const size_t blank = got.find("\r\n\r\n");
  return got.rfind("HTTP/1.0 200 ", 0) == 0 && blank != std::string::npos &&
         got.compare(blank + 4, 8, "engine: ") == 0;
}

// Serves one connection of the quit socket: "quit" from this user is
// accepted (1), anything else refused (0). -1 when none was waiting.
int take_quit_request(launcher& l) {
  unique_fd c;
  uint32_t uid = 0;
  if (kiv_local_accept(l.quit_listener.get(), c, uid) != 1) return -1;
  char buf[64];
  std::string got;
  const int64_t until = kiv_monotonic_ms() + kAskMs;
  while (got.size() < 16 && got.find('\n') == std::string::npos) {
    int64_t n = net_recv(c.get(), buf, sizeof buf, until);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  const bool ok = uid == kiv_user_id() && got == "quit\n";
  const char* answer = ok ? "ok\n" : "refused\n";
  (void)net_send_all(c.get(), answer, std::strlen(answer));
  if (!ok) note("--quit refused (user %u)", uid);
  return ok ? 1 : 0;
}

// `kiv-gui --quit`: asks the running launcher over its socket.
int ask_quit(const std::string& sockpath) {
  unique_fd fd;
  if (kiv_local_connect(sockpath, fd) != 0) {
    note("--quit: no running launcher (error %d)", errno);
    return 1;
  }
  if (net_send_all(fd.get(), "quit\n", 5) != 0) return 1;
  std::string got;
  char buf[64];
  const int64_t until = kiv_monotonic_ms() + kAskMs;
  while (got.size() < 16) {
    int64_t n = net_recv(fd.get(), buf, sizeof buf, until);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  if (got != "ok\n") {
    note("--quit: the running launcher refused");
    return 1;
  }
  return 0;
}

std::string log_tail(const std::string& path) {
  unique_fd fd;
  if (fs_open(path, KIV_O_READ | KIV_O_NOFOLLOW, fd) != 1) return "(no output)";
  const int64_t size = fs_size(fd.get());
  const int64_t from = size > kLogTail ? size - kLogTail : 0;
  std::string text(static_cast<size_t>(size - from), '\0');
  const int64_t n = text.empty() ? 0 : fs_pread(fd.get(), text.data(), text.size(), from);
  if (n <= 0) return "(no output)";
  text.resize(static_cast<size_t>(n));
  return text;
}

void on_open(void* p) { open_page(*static_cast<launcher*>(p)); }
void on_quit(void*) { kiv_desktop_quit(); }

void on_watch(void* p) {
  auto& l = *static_cast<launcher*>(p);
  reap_openers(l);
  if (kiv_stop_requested()) {
    note("asked to stop");
    kiv_desktop_quit();
    return;
  }
  int code = 0;
  if (kiv_child_poll(l.server, &code) != 0) {
    note("the server ended (code %d)", code);
    kiv_desktop_quit();
  }
}

void on_quit_socket(void* p) {
  if (take_quit_request(*static_cast<launcher*>(p)) == 1) {
    note("--quit arrived");
    kiv_desktop_quit();
  }
}

std::string text_after_program(int argc, char** argv) {
  std::string text;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) text += ' ';
    text += argv[i];
  }
  return text;
}

}  // namespace

gui_args gui_parse_args(const std::string& text) {
  gui_args a;
  if (text.find("--quit") != std::string::npos) {
    a.quit = true;
    return a;
  }
  if (!text.empty() && text[0] >= '1' && text[0] <= '9') {
    long long v = 0;
    for (size_t i = 0; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      v = v * 10 + (text[i] - '0');
      if (v > 65535) break;
    }
    if (v < 1 || v > 65535)
      a.bad_port = true;
    else
      a.port = static_cast<int>(v);
  }
  return a;
}

int gui_main(int argc, char** argv) {
  kiv_force_binary_mode();
  static launcher self;
  launcher& l = self;
  l.no_open = kiv_getenv("KIV_NO_OPEN") != nullptr;
  kiv_net_init();
  const bool desktop = kiv_desktop_init(&argc, &argv) == 0;
  const gui_args args = gui_parse_args(text_after_program(argc, argv));

  if (kiv_runtime_dir("kiv-gui", l.rundir) != 0) {
    // Without the folder no launcher can be running: --quit finds none.
    if (args.quit) {
      note("--quit: no private folder, so no running launcher");
      return 1;
    }
    return fail("cannot make the private folder for kiv-gui");
  }
  l.logpath = l.rundir + "/kiv-serve.log";
  l.sockpath = l.rundir + "/quit.sock";
  g_self = &l;

  if (args.quit) return ask_quit(l.sockpath);
  if (args.bad_port) {
    note("PORT must be 1..65535");
    kiv_desktop_message("KIV", "PORT must be 1..65535");
    return 2;
  }
  l.port = args.port;
  l.url = "http://127.0.0.1:" + std::to_string(l.port) + "/";

  // One launcher per session; a second start shows the page of the first.
  const int locked = kiv_instance_lock(l.rundir + "/lock", l.lock);
  if (locked < 0) return fail("cannot take the launcher lock in " + l.rundir);
  if (locked == 0) {
    open_page(l);
    for (auto& c : l.openers) (void)kiv_child_wait(c, kAskMs, nullptr);
    return 0;
  }
  if (port_answers(l.port)) {
    if (!port_is_kiv(l.port)) return fail("port " + std::to_string(l.port) + " is used by another program");
    open_page(l);
    for (auto& c : l.openers) (void)kiv_child_wait(c, kAskMs, nullptr);
    return 0;
  }

  if (kiv_local_listen(l.sockpath, l.quit_listener) == 0)
    note("quit socket created");
  else
    note("cannot make the quit socket: --quit will not reach this launcher (error %d)", errno);
  (void)kiv_stop_catch();
  if (std::atexit(stop_at_exit) != 0) note("cannot arrange to stop the server at exit");

  std::string dir;
  if (kiv_exe_dir(dir) != 0) return fail("cannot find the folder kiv-gui runs from");
  const std::string kiv = dir + "/kiv";
  fs_info info;
  if (fs_stat(kiv, info) != 1 || !info.is_regular) return fail("kiv is not beside kiv-gui:\n" + kiv);

  {
    // The log is truncated at each start; the child holds its own copy.
    unique_fd log;
    const bool have_log = kiv_private_file(l.logpath, log) == 0;
    if (kiv_child_start(kiv, {"--serve", std::to_string(l.port)}, dir, {{"KIV_NO_OPEN", "1"}},
                        have_log ? log.get() : -1, l.server) != 0) {
      char msg[KIV_PATH_MAX + 64];
      (void)std::snprintf(msg, sizeof msg, "cannot start %s (error %d)", kiv.c_str(), errno);
      return fail(msg);
    }
  }

  const int64_t started = kiv_monotonic_ms();
  bool noted_wait = false;
  // Something else may answer on the port while our server fails to bind
  // it: only kiv's own answer counts as up.
  for (int waits = 0; !(port_answers(l.port) && port_is_kiv(l.port)); ++waits) {
    if (!noted_wait) {
      note("waiting for port %d (error %d)", l.port, errno);
      noted_wait = true;
    }
    if ((l.quit_listener.valid() && take_quit_request(l) == 1) || kiv_stop_requested()) {
      note("--quit arrived during start-up");
      stop_server(l);
      return 0;
    }
    int code = 0;
    if (kiv_child_wait(l.server, kProbeEveryMs, &code) == 1) {
      char head[128];
      (void)std::snprintf(head, sizeof head, "kiv --serve %d exited (code %d).\n\n", l.port, code);
      return fail(head + log_tail(l.logpath));
    }
    if (waits + 1 >= kProbeWaits) {
      stop_server(l);
      char msg[128];
      (void)std::snprintf(msg, sizeof msg, "kiv started but port %d did not answer in %d s", l.port,
                          kStartSeconds);
      return fail(msg);
    }
  }
  note("port %d answers after %lld ms", l.port, static_cast<long long>(kiv_monotonic_ms() - started));

  const kiv_tray_kind tray =
      kiv_tray_show("kiv", l.rundir, kiv_gui_icon_png, kiv_gui_icon_png_len, "KIV  " + l.url,
                    {{"Open KIV", on_open}, {"", nullptr}, {"Quit KIV", on_quit}}, &l);
  if (tray == KIV_TRAY_NONE)
    note(desktop ? "no notification area icon" : "no notification area icon (no desktop here?)");
  else
    note(tray == KIV_TRAY_INDICATOR ? "tray icon added (indicator)" : "tray icon added (system tray)");
  open_page(l);
  kiv_desktop_every(kWatchEveryMs, on_watch, &l);
  if (l.quit_listener.valid()) kiv_desktop_watch(l.quit_listener.get(), on_quit_socket, &l);
  kiv_desktop_run();

  kiv_tray_hide();
  stop_server(l);
  (void)fs_remove(l.sockpath);
  note("stopped");
  return 0;
}
