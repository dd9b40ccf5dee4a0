// Stopping the web server from outside: SIGTERM lets the request in hand
// finish and ends the process with status 0, idle or busy.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/net.h"
#include "platform/platform.h"
#include "testutil/testutil.h"
#include "web_client.h"

namespace {

// Sockets the server process holds open (the listener is one).
int open_sockets(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code ec2;
    auto target = std::filesystem::read_symlink(e.path(), ec2);
    if (!ec2 && target.string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

TEST(WebStop, IdleServerExitsZero) {
  kivtest::temp_dir root;
  webtest::server srv(root / "idx");
  ASSERT_TRUE(srv.started()) << srv.log();
  EXPECT_EQ(srv.terminate(), 0) << srv.log();
}

TEST(WebStop, RequestInHandIsAnsweredThenExitsZero) {
  kivtest::temp_dir root;
  webtest::server srv(root / "idx");
  ASSERT_TRUE(srv.started()) << srv.log();
  unique_fd c;
  ASSERT_EQ(net_connect("127.0.0.1", srv.port(), kiv_monotonic_ms() + 5000, c), 0);
  const std::string head = "GET /api/version HTTP/1.0\r\nHost: 127.0.0.1\r\n";
  ASSERT_EQ(net_send_all(c.get(), head.data(), head.size()), 0);
  // Wait until the server holds the connection (a second socket), so the
  // stop arrives while the request is in hand, not before its accept.
  int64_t until = kiv_monotonic_ms() + 10000;
  while (open_sockets(srv.pid()) < 2 && kiv_monotonic_ms() < until) kiv_sleep_ms(10);
  ASSERT_GE(open_sockets(srv.pid()), 2);
  ASSERT_EQ(kill(srv.pid(), SIGTERM), 0);
  ASSERT_EQ(net_send_all(c.get(), "\r\n", 2), 0);
  std::string got;
  char buf[4096];
  for (;;) {
    int64_t n = net_recv(c.get(), buf, sizeof buf, kiv_monotonic_ms() + 10000);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  webtest::response r = webtest::parse_response(got);
  EXPECT_EQ(r.status, 200) << got;
  EXPECT_EQ(r.body.rfind("engine: ", 0), 0u) << got;
  // terminate() sends a second SIGTERM, which the latch absorbs.
  EXPECT_EQ(srv.terminate(), 0) << srv.log();
}

}  // namespace
