// kiv-gui as the real program on a real (virtual) desktop: Xvfb, a session
// bus and a plain system tray (trayer), driven with xdotool; the icon is
// found on a screenshot of the screen, the browser opener is a stand-in on
// PATH that records what it was asked to open.
//
// Every process started here gets SIGKILL when this test program dies, and
// every wait is bounded; the launchers are stopped with their servers at
// the end of each test, whatever happened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/platform.h"
#include "platform/session.h"
#include "testutil/testutil.h"

namespace {

namespace fs = std::filesystem;

// How long any one wait may last: what it waits for (a window, a line of
// output, an exit) usually comes within a second, but a machine running the
// whole suite on two cores can hold a desktop program back for tens of
// seconds. Each wait ends as soon as its condition holds, so a generous
// bound costs nothing when things go well.
constexpr int kPatienceMs = 120000;

// ---------------------------------------------------------------- processes

struct proc {
  pid_t pid = -1;
  std::string out;  // file of its standard output and error
};

// Starts argv with env (added to a clean PATH/HOME base given by the
// caller), output to out_path; the child dies with this test program.
pid_t start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const std::string& out_path, const std::string& cwd = {}) {
  std::vector<std::string> envs;
  envs.reserve(env.size());
  for (auto& [k, v] : env) envs.push_back(std::string(k).append("=").append(v));
  std::vector<char*> argv, envp;
  std::vector<std::string> a = args;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    setpgid(0, 0);
    int in = open("/dev/null", O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(126);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

// Waits up to ms for pid to end: its exit status (128+signal), or -1.
int wait_exit(pid_t pid, int ms) {
  int64_t until = kiv_monotonic_ms() + ms;
  for (;;) {
    int st;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (r < 0 || kiv_monotonic_ms() >= until) return -1;
    kiv_sleep_ms(20);
  }
}

void kill_and_reap(pid_t pid) {
  if (pid <= 0) return;
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

bool pid_alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

// The children of pid (the launcher's server and openers).
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t c;
  while (f >> c) out.push_back(c);
  return out;
}

std::string slurp(const std::string& path) {
  return kivtest::file_exists(path) ? kivtest::read_file(path) : "";
}

// Waits up to ms until pred holds.
template <class F>
bool eventually(int ms, F pred) {
  int64_t until = kiv_monotonic_ms() + ms;
  for (;;) {
    if (pred()) return true;
    if (kiv_monotonic_ms() >= until) return false;
    kiv_sleep_ms(50);
  }
}

// Runs a short helper program to its end (bounded), its output returned.
std::string run_tool(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                     int* status = nullptr) {
  kivtest::temp_dir t;
  std::string out = t / "out";
  pid_t p = start(args, env, out);
  int st = wait_exit(p, kPatienceMs);
  if (st < 0) kill_and_reap(p);
  if (status) *status = st;
  return slurp(out);
}

bool port_answers(int port) {
  unique_fd fd;
  return net_connect("127.0.0.1", port, kiv_monotonic_ms() + 300, fd) == 0;
}

using kivtest::free_port;

// ---------------------------------------------------------------- the desktop

// One virtual desktop for the whole program: Xvfb, a session bus, a tray.
class desktop_env : public ::testing::Environment {
 public:
  static desktop_env* self;
  std::string skip;  // why the desktop tests cannot run, or empty
  std::string display, bus;
  std::map<std::string, std::string> base;  // DISPLAY, bus, PATH
  kivtest::temp_dir dir;

  void SetUp() override {
    self = this;
    const char* path = std::getenv("PATH");
    base["PATH"] = path ? path : "/usr/bin:/bin";
    base["HOME"] = dir.path();
    // No accessibility bus on this private session bus: GTK need not look.
    base["NO_AT_BRIDGE"] = "1";
    // Xvfb chooses a free display and writes its number on a descriptor.
    int fds[2];
    if (pipe(fds) != 0) {
      skip = "no pipe";
      return;
    }
    std::vector<std::string> args = {"Xvfb",      "-displayfd", std::to_string(fds[1]),
                                     "-screen",   "0",          "640x480x24",
                                     "-nolisten", "tcp",        "-noreset"};
    xvfb_ = start(args, base, dir / "xvfb.log");
    close(fds[1]);
    std::string num;
    int64_t until = kiv_monotonic_ms() + kPatienceMs;
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    while (kiv_monotonic_ms() < until && num.find('\n') == std::string::npos) {
      char c[16];
      ssize_t n = read(fds[0], c, sizeof c);
      if (n > 0)
        num.append(c, static_cast<size_t>(n));
      else if (n == 0 || !pid_alive(xvfb_))
        break;
      else
        kiv_sleep_ms(20);
    }
    close(fds[0]);
    if (num.find('\n') == std::string::npos) {
      skip = "Xvfb cannot start here: " + slurp(dir / "xvfb.log");
      return;
    }
    display = ":" + num.substr(0, num.find('\n'));
    base["DISPLAY"] = display;

    // A session bus of our own, so nothing reaches the user's.
    std::string conf = dir / "bus.conf";
    kivtest::write_file(
        conf,
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
        "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>session</type><listen>unix:dir=" +
            dir.path() +
            "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
            "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    dbus_ = start({"dbus-daemon", "--config-file=" + conf, "--nofork", "--print-address=1"}, base,
                  dir / "bus.addr");
    if (!eventually(kPatienceMs, [&] { return slurp(dir / "bus.addr").find('\n') != std::string::npos; })) {
      skip = "the session bus did not start: " + slurp(dir / "bus.addr");
      return;
    }
    bus = slurp(dir / "bus.addr");
    bus = bus.substr(0, bus.find('\n'));
    base["DBUS_SESSION_BUS_ADDRESS"] = bus;

    tray_ = start({"trayer", "--edge", "top", "--align", "left", "--widthtype", "request", "--height", "32",
                   "--SetDockType", "false", "--SetPartialStrut", "false", "--transparent", "false", "--tint",
                   "0xffffff"},
                  base, dir / "trayer.log");
    // The tray is up once it owns the system-tray selection; its window is
    // the sign we can see from outside.
    if (!eventually(kPatienceMs, [&] {
          int st = 0;
          std::string o = run_tool({"xdotool", "search", "--classname", "trayer"}, base, &st);
          return st == 0 && !o.empty();
        })) {
      skip = "the system tray did not start: " + slurp(dir / "trayer.log");
      return;
    }
    kiv_sleep_ms(300);  // let the tray take the selection after mapping
  }

  void TearDown() override {
    kill_and_reap(tray_);
    kill_and_reap(dbus_);
    kill_and_reap(xvfb_);
  }

 private:
  pid_t xvfb_ = -1, dbus_ = -1, tray_ = -1;
};
desktop_env* desktop_env::self = nullptr;

// ---------------------------------------------------------------- screenshots

struct image {
  int w = 0, h = 0;
  std::vector<uint32_t> px;  // 0xRRGGBB
};

uint32_t be32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// The whole screen, read from xwd's dump (24-bit TrueColor, 32 bits a
// pixel, as this Xvfb has). Also kept as a PNG at png_path for people.
bool screenshot(image& img, const std::string& png_path = {}) {
  kivtest::temp_dir t;
  std::string file = t / "shot.xwd";
  int st = 0;
  run_tool({"sh", "-c", "xwd -root -silent > " + file}, desktop_env::self->base, &st);
  if (st != 0) return false;
  std::string d = slurp(file);
  if (d.size() < 100) return false;
  auto* u = reinterpret_cast<const unsigned char*>(d.data());
  uint32_t header = be32(u), width = be32(u + 16), height = be32(u + 20), byte_order = be32(u + 28),
           bpp = be32(u + 44), bpl = be32(u + 48), rmask = be32(u + 56), ncolors = be32(u + 76);
  // The header may say 24 bits a pixel where each pixel takes 4 bytes:
  // the line length tells.
  if ((bpp != 24 && bpp != 32) || width == 0) return false;
  const uint32_t step = bpl / width;
  if (step < 3) return false;
  size_t off = header + ncolors * 12;
  if (d.size() < off + size_t(bpl) * height) return false;
  img.w = int(width);
  img.h = int(height);
  img.px.resize(size_t(width) * height);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      const unsigned char* p = u + off + size_t(y) * bpl + size_t(x) * step;
      uint32_t v = byte_order == 0 ? (uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0])
                                   : (uint32_t(p[step - 3]) << 16 | uint32_t(p[step - 2]) << 8 | p[step - 1]);
      if (rmask != 0xff0000) v = ((v & 0xff) << 16) | (v & 0xff00) | ((v >> 16) & 0xff);
      img.px[size_t(y) * width + x] = v & 0xffffff;
    }
  // Debian's converter by its full name: another "convert" may come first
  // on PATH.
  const std::string convert = kivtest::file_exists("/usr/bin/convert") ? "/usr/bin/convert" : "convert";
  if (!png_path.empty()) run_tool({convert, "xwd:" + file, png_path}, desktop_env::self->base);
  return true;
}

// Where the launcher's icon shows: the centre of the pixels of its blue
// (0x4a56c8, allowing for scaling), when there are enough of them.
bool find_icon(const image& img, int& cx, int& cy) {
  long n = 0, sx = 0, sy = 0;
  for (int y = 0; y < img.h; ++y)
    for (int x = 0; x < img.w; ++x) {
      uint32_t v = img.px[size_t(y) * img.w + x];
      int r = int(v >> 16), g = int((v >> 8) & 0xff), b = int(v & 0xff);
      if (std::abs(r - 0x4a) < 16 && std::abs(g - 0x56) < 16 && std::abs(b - 0xc8) < 16) {
        ++n;
        sx += x;
        sy += y;
      }
    }
  if (n < 40) return false;
  cx = int(sx / n);
  cy = int(sy / n);
  return true;
}

// Whether a popup menu shows: a light area far larger than the tray itself
// (the screen is black, the tray a strip the height of one icon).
bool menu_shown() {
  image img;
  if (!screenshot(img)) return false;
  long light = 0;
  for (uint32_t v : img.px)
    if ((v >> 16) > 0xe0 && ((v >> 8) & 0xff) > 0xe0 && (v & 0xff) > 0xe0) ++light;
  return light > 3000;
}

// ---------------------------------------------------------------- the launcher under test

class Launcher : public ::testing::Test {
 protected:
  kivtest::temp_dir root;
  std::string home = root / "home", run = root / "run", stand_in = root / "bin", opened = root / "opened";
  std::vector<pid_t> launched;

  void SetUp() override {
    ASSERT_NE(desktop_env::self, nullptr);
    if (!desktop_env::self->skip.empty()) GTEST_SKIP() << desktop_env::self->skip;
    fs::create_directories(home);
    fs::create_directories(run);
    fs::permissions(run, fs::perms::owner_all);
    fs::create_directories(stand_in);
    // The stand-in browser opener: one line per URL it is asked to open.
    kivtest::write_file(stand_in + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened + "'\n");
    fs::permissions(stand_in + "/xdg-open", fs::perms::owner_all);
  }

  void TearDown() override {
    for (pid_t p : launched) {
      std::vector<pid_t> kids = children_of(p);
      if (pid_alive(p)) {
        kill(p, SIGTERM);
        if (wait_exit(p, 8000) < 0) kill_and_reap(p);
      } else {
        waitpid(p, nullptr, WNOHANG);
      }
      for (pid_t k : kids) kill_and_reap(k);
    }
  }

  std::map<std::string, std::string> env() const {
    auto e = desktop_env::self->base;
    e["HOME"] = home;
    e["XDG_RUNTIME_DIR"] = run;
    e["PATH"] = stand_in + ":" + e["PATH"];
#ifdef KIV_LSAN_SUPPRESSIONS
    e["LSAN_OPTIONS"] = "suppressions=" KIV_LSAN_SUPPRESSIONS ":print_suppressions=0";
    if (const char* a = std::getenv("ASAN_OPTIONS")) e["ASAN_OPTIONS"] = a;
#endif
    return e;
  }

  // Starts a launcher (the built one, or another copy) with arguments.
  pid_t launch(const std::vector<std::string>& args, const std::string& out, const std::string& binary = {}) {
    std::vector<std::string> a = {binary.empty() ? std::string(KIV_GUI_BINARY) : binary};
    a.insert(a.end(), args.begin(), args.end());
    pid_t p = start(a, env(), out);
    launched.push_back(p);
    return p;
  }

  // Runs a launcher to its end (bounded), its exit status returned.
  int launch_and_wait(const std::vector<std::string>& args, const std::string& out, int ms = kPatienceMs) {
    pid_t p = launch(args, out);
    return wait_exit(p, ms);
  }

  int opened_count(const std::string& url) {
    std::istringstream in(slurp(opened));
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += line == url;
    return n;
  }

  std::string dialog_window(const std::string& title, int ms = kPatienceMs) {
    std::string id;
    eventually(ms, [&] {
      int st = 0;
      std::string o =
          run_tool({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, env(), &st);
      if (st == 0 && !o.empty()) id = o.substr(0, o.find('\n'));
      return !id.empty();
    });
    return id;
  }

  // Closes a message dialog with its default button, as a user would.
  void press_enter(const std::string& win) {
    run_tool({"xdotool", "windowfocus", win}, env());
    kiv_sleep_ms(200);
    run_tool({"xdotool", "key", "--clearmodifiers", "Return"}, env());
  }

  // The text a message dialog shows, as a user copies it: the focus moves
  // from the button back to the text (which selects it), Ctrl+C copies it,
  // and the clipboard is read. Trailing line feeds are dropped. Escape
  // closes the dialog afterwards.
  // A busy machine may lose a key pressed before the dialog took the
  // focus: the steps are tried again (each Tab moves between the text and
  // the button, so a later try lands on the text again).
  std::string dialog_text_and_close(const std::string& win) {
    std::string text;
    for (int attempt = 1; attempt <= 6 && text.empty(); ++attempt) {
      run_tool({"xdotool", "windowfocus", win}, env());
      kiv_sleep_ms(100 * attempt);
      run_tool({"xdotool", "key", "--clearmodifiers", "shift+Tab"}, env());
      kiv_sleep_ms(100 * attempt);
      run_tool({"xdotool", "key", "--clearmodifiers", "ctrl+c"}, env());
      kiv_sleep_ms(100 * attempt);
      int st = 0;
      text = run_tool({"xclip", "-o", "-selection", "clipboard"}, env(), &st);
      if (st != 0) text.clear();
    }
    run_tool({"xdotool", "key", "--clearmodifiers", "Escape"}, env());
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  pid_t start_running(int port, const std::string& out) {
    pid_t p = launch({std::to_string(port)}, out);
    EXPECT_TRUE(
        eventually(kPatienceMs, [&] { return slurp(out).find("tray icon added") != std::string::npos; }))
        << slurp(out) << slurp(run + "/kiv-gui/kiv-serve.log");
    return p;
  }
};

// The icon appears, a left click and "Open KIV" open the page, "Quit KIV"
// removes the icon and stops the server.
TEST_F(Launcher, TrayIconOpensThePageAndQuits) {
  const int port = free_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  const std::string out = root / "gui.out";
  pid_t gui = start_running(port, out);
  ASSERT_FALSE(HasFailure());
  EXPECT_NE(slurp(out).find("tray icon added (system tray)"), std::string::npos) << slurp(out);
  EXPECT_TRUE(port_answers(port));
  // The start opens the page once.
  ASSERT_TRUE(eventually(kPatienceMs, [&] { return opened_count(url) == 1; })) << slurp(opened);
  std::vector<pid_t> kids = children_of(gui);

  image img;
  int x = 0, y = 0;
  const char* shots = std::getenv("KIV_SCREENSHOTS");
  const bool shown = eventually(kPatienceMs, [&] { return screenshot(img) && find_icon(img, x, y); });
  if (!shown && shots) screenshot(img, std::string(shots) + "/no-icon.png");
  ASSERT_TRUE(shown) << "the icon does not show on the screen\n" << slurp(out);
  if (shots) screenshot(img, std::string(shots) + "/tray.png");
  const std::string X = std::to_string(x), Y = std::to_string(y);

  // A left click opens the page.
  run_tool({"xdotool", "mousemove", X, Y, "click", "1"}, env());
  EXPECT_TRUE(eventually(kPatienceMs, [&] { return opened_count(url) == 2; })) << slurp(opened);

  // The menu's first item, "Open KIV", opens it again.
  run_tool({"xdotool", "mousemove", X, Y, "click", "3"}, env());
  ASSERT_TRUE(eventually(kPatienceMs, menu_shown)) << "no menu on a right click";
  if (shots) screenshot(img, std::string(shots) + "/menu.png");
  run_tool({"xdotool", "key", "Down", "Return"}, env());
  EXPECT_TRUE(eventually(kPatienceMs, [&] { return opened_count(url) == 3; })) << slurp(opened);
  ASSERT_TRUE(eventually(kPatienceMs, [] { return !menu_shown(); })) << "the menu stays after a choice";

  // "Quit KIV", after the separator, ends the launcher and its server.
  run_tool({"xdotool", "mousemove", X, Y, "click", "3"}, env());
  ASSERT_TRUE(eventually(kPatienceMs, menu_shown)) << "no menu on a right click";
  run_tool({"xdotool", "key", "Down", "Down", "Return"}, env());
  EXPECT_EQ(wait_exit(gui, kPatienceMs), 0) << slurp(out);
  for (pid_t k : kids) EXPECT_FALSE(pid_alive(k));
  EXPECT_FALSE(port_answers(port));
  ASSERT_TRUE(screenshot(img));
  EXPECT_FALSE(find_icon(img, x, y)) << "the icon stays after quitting";
}

// A second start only opens the page and exits 0; --quit stops the first,
// and finds nobody the second time.
TEST_F(Launcher, SecondStartAndQuit) {
  const int port = free_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  pid_t gui = start_running(port, root / "first.out");
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(eventually(kPatienceMs, [&] { return opened_count(url) == 1; }));

  EXPECT_EQ(launch_and_wait({std::to_string(port)}, root / "second.out"), 0) << slurp(root / "second.out");
  EXPECT_TRUE(eventually(kPatienceMs, [&] { return opened_count(url) == 2; })) << slurp(opened);
  EXPECT_EQ(slurp(root / "second.out").find("waiting for port"), std::string::npos)
      << slurp(root / "second.out");

  EXPECT_EQ(launch_and_wait({"--quit"}, root / "quit.out"), 0) << slurp(root / "quit.out");
  EXPECT_EQ(wait_exit(gui, kPatienceMs), 0) << slurp(root / "first.out");
  EXPECT_FALSE(port_answers(port));
  EXPECT_EQ(launch_and_wait({"--quit"}, root / "quit2.out"), 1) << slurp(root / "quit2.out");

  // Where the private folder cannot even be made (a file in its place),
  // --quit finds no launcher either: status 1 at once, no dialog to close.
  fs::create_directories(root / "xdg2");
  kivtest::write_file(root / "xdg2/kiv-gui", "not a folder");
  auto e = env();
  e["XDG_RUNTIME_DIR"] = root / "xdg2";
  pid_t q = start({KIV_GUI_BINARY, "--quit"}, e, root / "quit3.out");
  launched.push_back(q);
  EXPECT_EQ(wait_exit(q, kPatienceMs), 1) << slurp(root / "quit3.out");
  EXPECT_NE(slurp(root / "quit3.out").find("--quit: no private folder"), std::string::npos);
}

// The quit socket takes "quit" only from the launcher's own user, as the
// system names the peer: another user who reaches the socket (here the
// test opens the way on purpose) is refused and the launcher goes on.
TEST_F(Launcher, QuitFromAnotherUserIsRefused) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const int port = free_port();
  pid_t gui = start_running(port, root / "gui.out");
  ASSERT_FALSE(HasFailure());
  const std::string sock = run + "/kiv-gui/quit.sock";
  ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(run.c_str(), 0755), 0);
  ASSERT_EQ(chmod((run + "/kiv-gui").c_str(), 0755), 0);
  ASSERT_EQ(chmod(sock.c_str(), 0666), 0);
  pid_t other = fork();
  if (other == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    unique_fd c;
    if (kiv_local_connect(sock, c) != 0) _exit(4);
    if (net_send_all(c.get(), "quit\n", 5) != 0) _exit(5);
    char buf[32];
    int64_t n = net_recv(c.get(), buf, sizeof buf, kiv_monotonic_ms() + kPatienceMs);
    _exit(n == 8 && std::string(buf, 8) == "refused\n" ? 0 : 6);
  }
  EXPECT_EQ(wait_exit(other, kPatienceMs), 0);
  chmod((run + "/kiv-gui").c_str(), 0700);
  EXPECT_TRUE(pid_alive(gui));
  EXPECT_TRUE(port_answers(port));
  EXPECT_NE(slurp(root / "gui.out").find("--quit refused (user 65534)"), std::string::npos)
      << slurp(root / "gui.out");
  EXPECT_EQ(launch_and_wait({"--quit"}, root / "quit.out"), 0);
  EXPECT_EQ(wait_exit(gui, kPatienceMs), 0);
}

// The runtime folder and its files are private to the user.
TEST_F(Launcher, RuntimeFilesArePrivate) {
  const int port = free_port();
  pid_t gui = start_running(port, root / "gui.out");
  ASSERT_FALSE(HasFailure());
  struct stat st {};
  ASSERT_EQ(lstat((run + "/kiv-gui").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* f : {"kiv-serve.log", "quit.sock", "lock"}) {
    ASSERT_EQ(lstat((run + "/kiv-gui/" + f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0077, 0u) << f;
    EXPECT_EQ(st.st_uid, getuid()) << f;
  }
  // The server's own start-up line went to the private log.
  EXPECT_NE(slurp(run + "/kiv-gui/kiv-serve.log").find("kiv serve: http://127.0.0.1:" + std::to_string(port)),
            std::string::npos);
  // The lock is not inherited by the server. (Only the server is looked
  // at: a browser opener being started at this moment still holds the
  // launcher's descriptors until its program replaces it.)
  for (pid_t k : children_of(gui)) {
    if (slurp("/proc/" + std::to_string(k) + "/cmdline").find("--serve") == std::string::npos) continue;
    for (auto& e : fs::directory_iterator("/proc/" + std::to_string(k) + "/fd")) {
      std::error_code ec;
      EXPECT_NE(fs::read_symlink(e.path(), ec).string(), run + "/kiv-gui/lock");
    }
  }
  EXPECT_EQ(launch_and_wait({"--quit"}, root / "quit.out"), 0);
  EXPECT_EQ(wait_exit(gui, kPatienceMs), 0);
}

// A server killed from outside ends the launcher within a few seconds.
TEST_F(Launcher, ServerKilledEndsLauncher) {
  const int port = free_port();
  pid_t gui = start_running(port, root / "gui.out");
  ASSERT_FALSE(HasFailure());
  std::vector<pid_t> kids = children_of(gui);
  ASSERT_FALSE(kids.empty());
  for (pid_t k : kids) kill(k, SIGKILL);
  EXPECT_EQ(wait_exit(gui, kPatienceMs), 0) << slurp(root / "gui.out");
  EXPECT_NE(slurp(root / "gui.out").find("the server ended"), std::string::npos);
}

// SIGTERM to the launcher stops it and its server, with status 0.
TEST_F(Launcher, StopSignalStopsServer) {
  const int port = free_port();
  pid_t gui = start_running(port, root / "gui.out");
  ASSERT_FALSE(HasFailure());
  std::vector<pid_t> kids = children_of(gui);
  ASSERT_EQ(kill(gui, SIGTERM), 0);
  EXPECT_EQ(wait_exit(gui, kPatienceMs), 0) << slurp(root / "gui.out");
  EXPECT_FALSE(port_answers(port));
  for (pid_t k : kids) EXPECT_FALSE(pid_alive(k));
}

// Start-up failures: a dialog titled "KIV could not start" with the text,
// exit status 1 once it is closed.
TEST_F(Launcher, StartupFailureDialogs) {
  // Copies of the launcher in folders of their own: one without kiv, one
  // whose kiv ends at once.
  // A third whose kiv never listens (the 15 s bound runs out).
  const std::string alone = root / "alone", quick = root / "quick", silent = root / "silent";
  for (const auto& d : {alone, quick, silent}) {
    fs::create_directories(d);
    fs::copy_file(KIV_GUI_BINARY, d + "/kiv-gui");
  }
  kivtest::write_file(quick + "/kiv", "#!/bin/sh\necho \"kiv: no index here ($1 $2)\" >&2\nexit 3\n");
  fs::permissions(quick + "/kiv", fs::perms::owner_all);
  kivtest::write_file(silent + "/kiv", "#!/bin/sh\necho $$ > '" + silent + "/pid'\nexec sleep 60\n");
  fs::permissions(silent + "/kiv", fs::perms::owner_all);
  const int port = free_port();
  const std::string P = std::to_string(port);
  // The text, and for the exit the server's last words, which the tail of
  // the log shows among the launcher's own lines.
  struct row {
    std::string binary, text, also;
  } rows[] = {
      {alone + "/kiv-gui", "kiv is not beside kiv-gui:\n" + alone + "/kiv", ""},
      {quick + "/kiv-gui", "kiv --serve " + P + " exited (code 3).\n\n",
       "\nkiv: no index here (--serve " + P + ")\n"},
      {silent + "/kiv-gui", "kiv started but port " + P + " did not answer in 15 s", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.binary);
    const std::string out = root / ("fail-" + std::to_string(&r - rows) + ".out");
    pid_t p = launch({P}, out, r.binary);
    std::string win = dialog_window("KIV could not start");
    ASSERT_FALSE(win.empty()) << slurp(out);
    // The launcher's log says it too.
    EXPECT_NE(slurp(out).find("KIV could not start: " + r.text), std::string::npos) << slurp(out);
    const std::string shown = dialog_text_and_close(win) + "\n";
    if (r.also.empty()) {
      EXPECT_EQ(shown, r.text + "\n");
    } else {
      EXPECT_EQ(shown.rfind(r.text, 0), 0u) << shown;
      EXPECT_NE(shown.find(r.also), std::string::npos) << shown;
    }
    EXPECT_EQ(wait_exit(p, kPatienceMs), 1) << slurp(out);
  }
  // The server that never answered was stopped before the dialog.
  pid_t sleeper = std::stoi(slurp(silent + "/pid"));
  EXPECT_FALSE(pid_alive(sleeper) &&
               slurp("/proc/" + std::to_string(sleeper) + "/stat").find(") Z") == std::string::npos);
}

// The port from the command line: 8080 is taken as given, 0 and words
// keep 8765, 65536 is refused with status 2.
TEST_F(Launcher, PortTable) {
  struct row {
    std::string arg;
    int port;  // 0: refused
  } rows[] = {{"8080", 8080}, {"0", 8765}, {"port", 8765}, {"65536", 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.arg);
    const std::string out = root / ("port-" + r.arg + ".out");
    pid_t p = launch({r.arg}, out);
    if (r.port == 0) {
      std::string win = dialog_window("KIV");
      ASSERT_FALSE(win.empty()) << slurp(out);
      EXPECT_EQ(dialog_text_and_close(win), "PORT must be 1..65535");
      EXPECT_EQ(wait_exit(p, kPatienceMs), 2) << slurp(out);
      continue;
    }
    // Whatever holds that port on this machine (nothing, a kiv, another
    // program), the launcher's own words name the port it chose.
    const std::string want = "port " + std::to_string(r.port);
    const std::string url = "http://127.0.0.1:" + std::to_string(r.port) + "/";
    EXPECT_TRUE(eventually(kPatienceMs, [&] {
      return slurp(out).find(want) != std::string::npos || opened_count(url) > 0;
    })) << slurp(out);
    std::string win = dialog_window("KIV could not start", 500);
    if (!win.empty()) press_enter(win);
    if (slurp(out).find("tray icon added") != std::string::npos || pid_alive(p)) {
      launch_and_wait({"--quit"}, root / "quit.out");
    }
    int st = wait_exit(p, kPatienceMs);
    EXPECT_TRUE(st == 0 || st == 1) << st << slurp(out);
  }
}

// Another program on the port: no page of it is opened, the dialog says so.
TEST_F(Launcher, ForeignProgramOnThePort) {
  unique_fd listener;
  ASSERT_EQ(net_listen(0, true, 4, listener), 0);
  const int port = net_local_port(listener.get());
  std::atomic<bool> done{false};
  std::thread other([&] {
    while (!done) {
      unique_fd c;
      if (net_accept(listener.get(), c) != 0) continue;
      char buf[4096];
      (void)net_recv(c.get(), buf, sizeof buf, kiv_monotonic_ms() + 2000);
      const char* answer = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nsomething else\n";
      (void)net_send_all(c.get(), answer, strlen(answer));
    }
  });
  const std::string out = root / "gui.out";
  pid_t p = launch({std::to_string(port)}, out);
  std::string win = dialog_window("KIV could not start");
  EXPECT_FALSE(win.empty()) << slurp(out);
  if (!win.empty()) {
    EXPECT_EQ(dialog_text_and_close(win), "port " + std::to_string(port) + " is used by another program");
  }
  EXPECT_EQ(wait_exit(p, kPatienceMs), 1) << slurp(out);
  EXPECT_EQ(slurp(opened), "");
  done = true;
  // Wake the accept so the thread sees the end.
  unique_fd poke;
  (void)net_connect("127.0.0.1", port, kiv_monotonic_ms() + 1000, poke);
  poke.reset();
  other.join();
}

// Where an indicator host runs, the icon is an indicator item on the
// session bus: its title is the tooltip text, and its menu, as the host
// shows it, has "Open KIV" and "Quit KIV" doing what they say.
TEST_F(Launcher, IndicatorHostGetsTheItemAndItsMenu) {
  const std::string wout = root / "watcher.out";
  pid_t watcher = start({SNI_WATCHER}, env(), wout);
  launched.push_back(watcher);
  ASSERT_TRUE(eventually(kPatienceMs, [&] { return slurp(wout).find("watching") != std::string::npos; }))
      << slurp(wout);

  const int port = free_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  const std::string out = root / "gui.out";
  pid_t gui = launch({std::to_string(port)}, out);
  ASSERT_TRUE(eventually(kPatienceMs, [&] {
    return slurp(out).find("tray icon added (indicator)") != std::string::npos;
  })) << slurp(out);
  // The item registers on its own time once the loop runs; a loaded
  // machine may take a while.
  ASSERT_TRUE(eventually(kPatienceMs, [&] { return slurp(wout).find("item ") != std::string::npos; }))
      << slurp(wout) << slurp(out);
  std::istringstream line(slurp(wout).substr(slurp(wout).find("item ") + 5));
  std::string name, path;
  line >> name >> path;

  auto call = [&](const std::string& object, const std::vector<std::string>& rest) {
    // The method, then "--" so that an argument such as -1 is not taken
    // for an option.
    std::vector<std::string> a = {"gdbus",         "call", "--session", "--dest",   name,
                                  "--object-path", object, "--method",  rest.at(0), "--"};
    a.insert(a.end(), rest.begin() + 1, rest.end());
    return run_tool(a, env());
  };
  const std::string get = "org.freedesktop.DBus.Properties.Get";
  EXPECT_NE(call(path, {get, "org.kde.StatusNotifierItem", "Title"}).find("'KIV  " + url + "'"),
            std::string::npos);
  std::string menu_reply = call(path, {get, "org.kde.StatusNotifierItem", "Menu"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(menu_reply, m, std::regex("objectpath '([^']+)'"))) << menu_reply;
  const std::string menu = m[1];
  const std::string layout = call(menu, {"com.canonical.dbusmenu.GetLayout", "0", "-1", "[]"});
  auto item_id = [&](const std::string& label) {
    std::smatch im;
    if (!std::regex_search(layout, im, std::regex("\\((\\d+), \\{[^}]*'label': <'" + label + "'>")))
      return std::string();
    return std::string(im[1]);
  };
  const std::string open_id = item_id("Open KIV"), quit_id = item_id("Quit KIV");
  ASSERT_FALSE(open_id.empty()) << layout;
  ASSERT_FALSE(quit_id.empty()) << layout;

  ASSERT_TRUE(eventually(kPatienceMs, [&] { return opened_count(url) == 1; })) << slurp(opened);
  call(menu, {"com.canonical.dbusmenu.Event", open_id, "clicked", "<0>", "0"});
  EXPECT_TRUE(eventually(kPatienceMs, [&] { return opened_count(url) == 2; })) << slurp(opened);
  call(menu, {"com.canonical.dbusmenu.Event", quit_id, "clicked", "<0>", "0"});
  EXPECT_EQ(wait_exit(gui, kPatienceMs), 0) << slurp(out);
  EXPECT_FALSE(port_answers(port));
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new desktop_env);
  return RUN_ALL_TESTS();
}
