// Answers scripted through a FIFO named by KIV_TTY, through the real binary:
// the writer may finish before the first question is asked, and its answers
// must still be there when it is.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "testutil/testutil.h"

namespace {

// Writes TEXT into the FIFO as soon as a reader has it open, then closes it
// at once (a generous bound only against a reader that never comes).
void write_when_read(const std::string& fifo, const std::string& text) {
  for (int tries = 0; tries < 6000; ++tries) {
    int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
      (void)!write(fd, text.data(), text.size());
      close(fd);
      return;
    }
    if (errno != ENXIO) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(CliAnswers, InteractiveKeysFromAFifoThatIsAlreadyClosed) {
  kivtest::kiv_env env;
  std::string fifo = env.root / "answers";
  for (int round = 0; round < 5; ++round) {
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer(write_when_read, fifo, "k" + std::to_string(round) + "\n");
    auto o = env.opts("value" + std::to_string(round) + "\n");
    o.env["KIV_TTY"] = fifo;
    auto r = kivtest::run_kiv({"-i"}, o);
    writer.join();
    EXPECT_EQ(r.status, 0) << r.err;
    auto g = env.run({"k" + std::to_string(round)});
    EXPECT_EQ(g.out, std::to_string(round + 1) + "|value" + std::to_string(round) + "\n") << round;
  }
}

}  // namespace
