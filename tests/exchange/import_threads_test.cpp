// Two imports at once in one process, as the web server's upload and its LAN
// host thread may run on one index: each stages the documents it receives in
// a file of its own, so neither writes into the other's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "engine/kiv.h"
#include "exchange/stream.h"
#include "testutil/testutil.h"

namespace {

bool staged_file_exists(const std::string& blobs) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(blobs, ec))
    if (e.path().filename().string().rfind(".incoming-", 0) == 0) return true;
  return false;
}

TEST(ImportThreads, DocumentsStagedAtOnceStayApart) {
  kivtest::temp_dir tmp;
  const std::string dir = tmp / "ix";
  kiv_index first{}, second{};
  ASSERT_EQ(kiv_open(&first, dir.c_str()), 0);
  ASSERT_EQ(kiv_open(&second, dir.c_str()), 0);

  // The first import is held inside a document's body (larger than any read
  // buffer): half of it is sent,
  // the rest only once the second import is over.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::FILE* held = fdopen(fds[0], "r");
  ASSERT_NE(held, nullptr);
  const std::string body_a(200000, 'a');
  long first_result = -99;
  import_counts first_counts{};
  std::thread t([&] { first_result = feed_import_stream(&first, held, first_counts); });
  const std::string head_a = "B|blobs/a.txt|" + std::to_string(body_a.size()) + "\n";
  const std::string half = head_a + body_a.substr(0, 100000);
  ASSERT_EQ(write(fds[1], half.data(), half.size()), static_cast<ssize_t>(half.size()));
  for (int i = 0; i < 1000 && !staged_file_exists(dir + "/blobs"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(staged_file_exists(dir + "/blobs"));

  const std::string body_b(3000, 'b');
  const std::string stream_b = "B|blobs/b.txt|" + std::to_string(body_b.size()) + "\n" + body_b +
                               "A|2024-05-01T10:00:00Z|second|blobs/b.txt\n";
  std::FILE* whole = fmemopen(const_cast<char*>(stream_b.data()), stream_b.size(), "r");
  ASSERT_NE(whole, nullptr);
  import_counts second_counts{};
  EXPECT_GE(feed_import_stream(&second, whole, second_counts), 0);
  (void)std::fclose(whole);

  const std::string rest = body_a.substr(100000) + "A|2024-05-01T10:00:00Z|first|blobs/a.txt\n";
  ASSERT_EQ(write(fds[1], rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  close(fds[1]);
  t.join();
  (void)std::fclose(held);
  EXPECT_GE(first_result, 0);
  EXPECT_EQ(first_counts.failed, 0);
  EXPECT_EQ(second_counts.failed, 0);

  // Compared whole but never printed: the bodies are long.
  const std::string got_a = kivtest::read_file(dir + "/blobs/a.txt");
  const std::string got_b = kivtest::read_file(dir + "/blobs/b.txt");
  EXPECT_TRUE(got_a == body_a) << "a.txt holds " << got_a.size() << " bytes";
  EXPECT_TRUE(got_b == body_b) << "b.txt holds " << got_b.size() << " bytes";
  EXPECT_FALSE(staged_file_exists(dir + "/blobs"));
  kiv_close(&first);
  kiv_close(&second);
}

}  // namespace
