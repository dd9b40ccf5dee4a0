// The platform pieces the tray launcher stands on: the private runtime
// folder, the instance lock, the local socket with its peer's user, and
// children started, watched and stopped.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/net.h"
#include "platform/platform.h"
#include "platform/proc.h"
#include "platform/session.h"
#include "testutil/testutil.h"

namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one test and puts it back after.
class env_var {
 public:
  env_var(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~env_var() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

mode_t mode_of(const std::string& p) {
  struct stat st {};
  return lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

TEST(RuntimeDir, UnderXdgRuntimeDirOrTheHomeCache) {
  kivtest::temp_dir t;
  fs::create_directories(t / "xdg");
  fs::create_directories(t / "home");
  {
    env_var x("XDG_RUNTIME_DIR", (t / "xdg").c_str());
    std::string dir;
    ASSERT_EQ(kiv_runtime_dir("kiv-gui", dir), 0);
    EXPECT_EQ(dir, t / "xdg/kiv-gui");
    EXPECT_EQ(mode_of(dir), 0700u);
  }
  {
    env_var x("XDG_RUNTIME_DIR", nullptr);
    env_var h("HOME", (t / "home").c_str());
    std::string dir;
    ASSERT_EQ(kiv_runtime_dir("kiv-gui", dir), 0);
    EXPECT_EQ(fs::path(dir).filename(), "kiv-gui");
    EXPECT_EQ(fs::canonical(fs::path(dir).parent_path()), fs::canonical(t / "home/.cache"));
    EXPECT_EQ(mode_of(dir), 0700u);
  }
}

TEST(RuntimeDir, WideFolderIsNarrowedAndALinkRefused) {
  kivtest::temp_dir t;
  env_var x("XDG_RUNTIME_DIR", t.path().c_str());
  fs::create_directories(t / "wide");
  chmod((t / "wide").c_str(), 0777);
  std::string dir;
  ASSERT_EQ(kiv_runtime_dir("wide", dir), 0);
  EXPECT_EQ(mode_of(dir), 0700u);
  fs::create_directories(t / "elsewhere");
  fs::create_directory_symlink(t / "elsewhere", t / "link");
  EXPECT_EQ(kiv_runtime_dir("link", dir), -1);
}

TEST(InstanceLock, OneHolderAndNotInherited) {
  kivtest::temp_dir t;
  unique_fd a, b;
  ASSERT_EQ(kiv_instance_lock(t / "lock", a), 1);
  EXPECT_EQ(mode_of(t / "lock"), 0600u);
  EXPECT_EQ(kiv_instance_lock(t / "lock", b), 0);
  // A child does not hold the lock open: it lists its descriptors.
  unique_fd out;
  ASSERT_EQ(kiv_private_file(t / "fds", out), 0);
  kiv_child c;
  ASSERT_EQ(kiv_child_start("/bin/sh", {"-c", "ls -l /proc/$$/fd"}, t.path(), {}, out.get(), c), 0);
  int code = -1;
  ASSERT_EQ(kiv_child_wait(c, 10000, &code), 1);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(kivtest::read_file(t / "fds").find(t / "lock"), std::string::npos)
      << kivtest::read_file(t / "fds");
  a.reset();
  EXPECT_EQ(kiv_instance_lock(t / "lock", b), 1);
  // A link where the lock file belongs is refused.
  fs::create_symlink(t / "target", t / "lock2");
  EXPECT_EQ(kiv_instance_lock(t / "lock2", b), -1);
}

TEST(PrivateFile, TruncatedPrivateAndNoLink) {
  kivtest::temp_dir t;
  kivtest::write_file(t / "log", "old text");
  chmod((t / "log").c_str(), 0644);
  unique_fd fd;
  ASSERT_EQ(kiv_private_file(t / "log", fd), 0);
  EXPECT_EQ(mode_of(t / "log"), 0600u);
  EXPECT_EQ(kivtest::read_file(t / "log"), "");
  kivtest::write_file(t / "secret", "keep");
  fs::create_symlink(t / "secret", t / "planted");
  EXPECT_EQ(kiv_private_file(t / "planted", fd), -1);
  EXPECT_EQ(kivtest::read_file(t / "secret"), "keep");
}

TEST(LocalSocket, PeerUserIsKnownAndFileIsPrivate) {
  kivtest::temp_dir t;
  const std::string path = t / "s.sock";
  unique_fd l;
  ASSERT_EQ(kiv_local_listen(path, l), 0);
  EXPECT_EQ(mode_of(path) & 0777, 0600u);
  uint32_t uid = 12345;
  unique_fd got;
  EXPECT_EQ(kiv_local_accept(l.get(), got, uid), 0);  // nobody waiting: no block
  unique_fd c;
  ASSERT_EQ(kiv_local_connect(path, c), 0);
  ASSERT_EQ(kiv_local_accept(l.get(), got, uid), 1);
  EXPECT_EQ(uid, getuid());
  ASSERT_EQ(net_send_all(c.get(), "quit\n", 5), 0);
  char buf[8];
  EXPECT_EQ(net_recv(got.get(), buf, sizeof buf, kiv_monotonic_ms() + 5000), 5);
  // A stale socket file (its listener gone) is replaced by a new listener.
  l.reset();
  unique_fd l2;
  ASSERT_EQ(kiv_local_listen(path, l2), 0);
  // Nothing listening: connecting fails.
  l2.reset();
  EXPECT_EQ(kiv_local_connect(path, c), -1);
  // Only a socket file is ever replaced.
  kivtest::write_file(t / "plain", "data");
  EXPECT_EQ(kiv_local_listen(t / "plain", l2), -1);
  EXPECT_EQ(kivtest::read_file(t / "plain"), "data");
}

TEST(Child, EnvironmentFolderExitCodeAndStop) {
  kivtest::temp_dir t;
  unique_fd out;
  ASSERT_EQ(kiv_private_file(t / "out", out), 0);
  kiv_child c;
  ASSERT_EQ(kiv_child_start("/bin/sh", {"-c", "echo \"$KIV_NO_OPEN $(pwd)\"; exit 7"}, t.path(),
                            {{"KIV_NO_OPEN", "1"}}, out.get(), c),
            0);
  int code = -1;
  ASSERT_EQ(kiv_child_wait(c, 10000, &code), 1);
  EXPECT_EQ(code, 7);
  EXPECT_EQ(kivtest::read_file(t / "out"), "1 " + fs::canonical(t.path()).string() + "\n");
  EXPECT_EQ(kiv_child_poll(c, &code), -1);  // reaped: no child any more

  // Stopping ends the whole group: a grandchild that ignores nothing and a
  // child that ignores SIGTERM (killed after the grace time).
  ASSERT_EQ(
      kiv_child_start("/bin/sh", {"-c", "trap '' TERM; sleep 60 & echo $! > pid; wait"}, t.path(), {}, -1, c),
      0);
  ASSERT_TRUE([&] {
    for (int i = 0; i < 500; ++i) {
      if (kivtest::file_exists(t / "pid") && !kivtest::read_file(t / "pid").empty()) return true;
      kiv_sleep_ms(10);
    }
    return false;
  }());
  pid_t grandchild = std::stoi(kivtest::read_file(t / "pid"));
  EXPECT_EQ(kiv_child_poll(c, nullptr), 0);
  EXPECT_EQ(kiv_child_stop(c, 300), 0);
  EXPECT_EQ(c.pid, -1);
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    // Gone, or a zombie waiting for whoever adopted it.
    std::string stat = kivtest::file_exists("/proc/" + std::to_string(grandchild) + "/stat")
                           ? kivtest::read_file("/proc/" + std::to_string(grandchild) + "/stat")
                           : "";
    gone = kill(grandchild, 0) != 0 || stat.find(") Z") != std::string::npos;
    if (!gone) kiv_sleep_ms(10);
  }
  EXPECT_TRUE(gone);
}

TEST(Child, MissingProgramFails) {
  kiv_child c;
  EXPECT_EQ(kiv_child_start("/nonexistent/kiv", {}, {}, {}, -1, c), -1);
  EXPECT_EQ(c.pid, -1);
}

}  // namespace
