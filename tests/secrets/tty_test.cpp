// The terminal prompt: scripted answers through KIV_TTY, and a real
// pseudo-terminal to see that echo is off while typing and restored after,
// also when the prompt is interrupted by SIGINT.
#include "platform/tty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "secrets/kiv_crypto.h"
#include "testutil/testutil.h"

namespace {

std::string prompt(size_t size = 1024, bool echo_off = true) {
  std::string buf(size, '\0');
  int n = kiv_tty_prompt("passphrase: ", echo_off, buf.data(), buf.size());
  return n < 0 ? "<fail>" : buf.substr(0, static_cast<size_t>(n));
}

TEST(Tty, ScriptedAnswersComeLineByLine) {
  kivtest::temp_dir tmp;
  std::string long_line(1024, 'x');
  kivtest::write_file(tmp / "answers", "first\nsecond\r\n" + long_line + "\n\nlast-no-newline");
  ASSERT_EQ(setenv("KIV_TTY", (tmp / "answers").c_str(), 1), 0);
  EXPECT_EQ(prompt(), "first");
  EXPECT_EQ(prompt(), "second");
  EXPECT_EQ(prompt(), "<fail>");  // 1,024 bytes do not fit 1,023 ...
  EXPECT_EQ(prompt(), "");        // ... and its rest is not the next answer
  EXPECT_EQ(prompt(), "last-no-newline");
  EXPECT_EQ(prompt(), "<fail>");  // end of input
  kivtest::write_file(tmp / "exact", std::string(1023, 'y') + "\n");
  ASSERT_EQ(setenv("KIV_TTY", (tmp / "exact").c_str(), 1), 0);
  EXPECT_EQ(prompt().size(), 1023u);
  ASSERT_EQ(setenv("KIV_TTY", (tmp / "missing").c_str(), 1), 0);
  EXPECT_EQ(prompt(), "<fail>");
  // The envelope's prompt hook is the same prompt.
  kivtest::write_file(tmp / "hook", "pw\n");
  ASSERT_EQ(setenv("KIV_TTY", (tmp / "hook").c_str(), 1), 0);
  char buf[16];
  EXPECT_EQ(kivc_prompt_passphrase("passphrase: ", 1, buf, sizeof buf), 2);
  unsetenv("KIV_TTY");
}

// Answers from a FIFO: once its writer has closed, the next prompt sees the
// end of input instead of waiting for ever on a write end of its own.
TEST(Tty, AnswersFromAFifoEndWhenItsWriterCloses) {
  kivtest::temp_dir tmp;
  std::string fifo = tmp / "answers";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  (void)std::fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(60);  // a hang fails the test instead of stalling the suite
    setenv("KIV_TTY", fifo.c_str(), 1);
    char buf[16];
    int first = kiv_tty_prompt("passphrase: ", 1, buf, sizeof buf);
    int second = kiv_tty_prompt("passphrase: ", 1, buf, sizeof buf);
    _exit(first == 2 && second == -1 ? 0 : 1);
  }
  int w = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(w, 0);
  ASSERT_EQ(write(w, "pw\n", 3), 3);
  close(w);
  int st = 0;
  ASSERT_EQ(waitpid(child, &st, 0), child);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "status " << st;
}

// A pseudo-terminal pair; the slave's name goes into KIV_TTY.
struct pty {
  int master = -1;
  std::string slave;
  pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    slave = ptsname(master);
  }
  ~pty() {
    if (master >= 0) close(master);
  }
  // Reads from the master until `want` appears (or a generous timeout).
  std::string read_until(const std::string& want, int timeout_ms = 20000) {
    std::string got;
    while (got.find(want) == std::string::npos) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) break;
      char b[256];
      ssize_t n = read(master, b, sizeof b);
      if (n <= 0) break;
      got.append(b, static_cast<size_t>(n));
    }
    return got;
  }
  bool echo_on() {
    termios t;
    return tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO);
  }
};

TEST(Tty, EchoIsOffWhileTypingOnARealTerminal) {
  pty p;
  ASSERT_FALSE(p.slave.empty());
  ASSERT_EQ(setenv("KIV_TTY", p.slave.c_str(), 1), 0);
  std::string answer;
  std::thread t([&] { answer = prompt(); });
  std::string shown = p.read_until("passphrase: ");
  EXPECT_NE(shown.find("passphrase: "), std::string::npos);
  EXPECT_FALSE(p.echo_on());
  ASSERT_EQ(write(p.master, "hunter2\n", 8), 8);
  t.join();
  EXPECT_EQ(answer, "hunter2");
  std::string after = p.read_until("\n", 2000);
  EXPECT_EQ(after.find("hunter2"), std::string::npos);
  EXPECT_NE(after.find('\n'), std::string::npos);  // the line feed printed after
  EXPECT_TRUE(p.echo_on());
  unsetenv("KIV_TTY");
}

TEST(Tty, EchoComesBackWhenInterrupted) {
  pty p;
  ASSERT_FALSE(p.slave.empty());
  ASSERT_TRUE(p.echo_on());
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("KIV_TTY", p.slave.c_str(), 1);
    char buf[64];
    int n = kiv_tty_prompt("passphrase: ", true, buf, sizeof buf);
    _exit(n >= 0 ? 0 : 1);
  }
  p.read_until("passphrase: ");
  EXPECT_FALSE(p.echo_on());
  kill(child, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
  EXPECT_TRUE(p.echo_on());
}

TEST(Tty, EchoCanStayOn) {
  pty p;
  ASSERT_FALSE(p.slave.empty());
  ASSERT_EQ(setenv("KIV_TTY", p.slave.c_str(), 1), 0);
  std::string answer;
  std::thread t([&] { answer = prompt(1024, false); });
  p.read_until("passphrase: ");
  EXPECT_TRUE(p.echo_on());
  ASSERT_EQ(write(p.master, "visible\n", 8), 8);
  t.join();
  EXPECT_EQ(answer, "visible");
  EXPECT_NE(p.read_until("visible", 2000).find("visible"), std::string::npos);
  unsetenv("KIV_TTY");
}

}  // namespace
