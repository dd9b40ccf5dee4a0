// The web server as a real process on 127.0.0.1: the guard, framing,
// deadlines, static files, sockets and the browser launch.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "platform/net.h"
#include "platform/platform.h"
#include "testutil/testutil.h"
#include "web/page.h"
#include "web_client.h"

using webtest::exchange;
using webtest::request;
using webtest::response;
using webtest::server;

namespace {

const std::string kNotFound =
    "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\nX-Content-Type-Options: "
    "nosniff\r\nX-Frame-Options: "
    "DENY\r\nContent-Security-Policy: default-src 'none'\r\nConnection: close\r\n\r\nnot found\n";

std::string bare(const std::string& status, const std::string& msg) {
  return "HTTP/1.0 " + status + "\r\nConnection: close\r\n\r\n" + msg;
}

class WebServer : public ::testing::Test {
 protected:
  kivtest::temp_dir root;
  std::string index_dir = root / "idx";
  std::unique_ptr<server> srv;
  void start(const webtest::server_opts& o = {}) {
    srv = std::make_unique<server>(index_dir, o);
    ASSERT_TRUE(srv->started()) << srv->log();
  }
  int port() const { return srv->port(); }
  std::string get_raw(const std::string& target, const std::string& headers) {
    return exchange(port(), "GET " + target + " HTTP/1.0\r\n" + headers + "\r\n").raw;
  }
};

TEST_F(WebServer, GuardTable) {
  start();
  const std::string P = std::to_string(port());
  const std::string other = std::to_string(port() == 65535 ? 65534 : port() + 1);
  const std::string host403 = bare("403 Forbidden", "host not allowed\n");
  const std::string cross403 = bare("403 Forbidden", "cross-origin request refused\n");
  struct row {
    std::string headers;
    int status;  // 200, or 403 with the host (1) or cross-origin (2) text
    int which;
  } rows[] = {
      {"", 200, 0},
      {"Host: 127.0.0.1:9999\r\n", 200, 0},
      {"Host: localhost\r\n", 200, 0},
      {"Host: 127.0.0.1\r\n", 200, 0},
      {"Host: 127.0.0.2\r\n", 403, 1},
      {"Host: [::1]\r\n", 403, 1},
      {"Host: LOCALHOST\r\n", 403, 1},
      {"Host: localhost.evil.example\r\n", 403, 1},
      {"Host: evil.example:" + P + "\r\n", 403, 1},
      {"Sec-Fetch-Site: same-origin\r\n", 200, 0},
      {"Sec-Fetch-Site: none\r\n", 200, 0},
      {"Sec-Fetch-Site: same-site\r\n", 403, 2},
      {"Sec-Fetch-Site: cross-site\r\n", 403, 2},
      {"Sec-Fetch-Site:\r\n", 403, 2},
      // Sec-Fetch-Site decides when present; Origin is not looked at.
      {"Sec-Fetch-Site: same-origin\r\nOrigin: http://evil.example\r\n", 200, 0},
      {"Sec-Fetch-Site: cross-site\r\nOrigin: http://127.0.0.1:" + P + "\r\n", 403, 2},
      {"Origin: http://127.0.0.1:" + P + "\r\n", 200, 0},
      {"Origin: http://localhost:" + P + "\r\n", 200, 0},
      // Another local port is another site: a page served there must not
      // reach this API.
      {"Origin: http://127.0.0.1:" + other + "\r\n", 403, 2},
      {"Origin: http://localhost:" + other + "\r\n", 403, 2},
      {"Origin: http://127.0.0.1\r\n", 403, 2},
      {"Origin: http://localhostx\r\n", 403, 2},
      {"Origin: null\r\n", 403, 2},
      {"Origin: https://127.0.0.1:" + P + "\r\n", 403, 2},
      {"Origin: http://127.0.0.1:" + P + "0\r\n", 403, 2},
      // The host check comes first.
      {"Host: evil.example\r\nSec-Fetch-Site: cross-site\r\n", 403, 1},
  };
  for (const row& r : rows) {
    std::string raw = get_raw("/api/version", r.headers);
    if (r.status == 200) {
      EXPECT_EQ(raw.substr(0, 15), "HTTP/1.0 200 OK") << r.headers;
    } else {
      EXPECT_EQ(raw, r.which == 1 ? host403 : cross403) << r.headers;
    }
  }
  // The page and its files are served to any site that passed the host check.
  response page = webtest::parse_response(get_raw("/", "Sec-Fetch-Site: cross-site\r\n"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, std::string(kiv_page_html, kiv_page_html_len));
  EXPECT_EQ(get_raw("/", "Host: evil.example\r\n"), host403);
}

TEST_F(WebServer, CrossSitePostChangesNothing) {
  start();
  const std::string P = std::to_string(port());
  for (std::string h :
       {"Sec-Fetch-Site: cross-site\r\n", "Origin: http://127.0.0.1:1\r\n", "Origin: null\r\n"}) {
    response r = request(port(), "POST", "/api/put?keys=x", "planted", h);
    EXPECT_EQ(r.raw, bare("403 Forbidden", "cross-origin request refused\n"));
    r = request(port(), "POST", "/api/store", root / "other", h);
    EXPECT_EQ(r.status, 403);
  }
  EXPECT_EQ(request(port(), "GET", "/api/get?keys=x").body, "");
  std::string where = request(port(), "GET", "/api/where").body;
  EXPECT_EQ(where.substr(where.size() < 4 ? 0 : where.size() - 4), "/idx");
  EXPECT_FALSE(kivtest::file_exists(root / "other"));
  // The same save from the page itself works.
  response r =
      request(port(), "POST", "/api/put?keys=x", "planted", "Origin: http://127.0.0.1:" + P + "\r\n");
  EXPECT_EQ(r.body, "saved 1 record(s)\n");
}

TEST_F(WebServer, ContentLengthIsAHeaderNotTextInTheUrl) {
  start();
  // A page on another site can put any text in a link; the server must not
  // take it for the length and wait for 60000 bytes.
  std::string raw =
      "POST /api/put?keys=Content-Length:60000 HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello";
  EXPECT_EQ(exchange(port(), raw).body, "saved 1 record(s)\n");
  EXPECT_EQ(request(port(), "GET", "/api/get?keys=" + webtest::qenc("Content-Length:60000")).body.substr(1),
            "|hello\n");
  // Any case of the name; the body stops at the declared length.
  raw = "POST /api/put?keys=k HTTP/1.0\r\nCONTENT-LENGTH: 3\r\n\r\nabcdef";
  EXPECT_EQ(exchange(port(), raw).body, "saved 1 record(s)\n");
  EXPECT_EQ(request(port(), "GET", "/api/get?keys=k").body.substr(1), "|abc\n");
  const std::string bad = bare("400 Bad Request", "bad request\n");
  for (std::string h : {"Content-Length: 3\r\nContent-Length: 4\r\n", "Content-Length: 3x\r\n",
                        "Content-Length: -1\r\n", "Transfer-Encoding: chunked\r\n"}) {
    EXPECT_EQ(exchange(port(), "POST /api/put?keys=t HTTP/1.0\r\n" + h + "\r\nabcd").raw, bad) << h;
  }
  std::string nul =
      std::string("POST /api/put?keys=t HTTP/1.0\r\nContent-Length: 3\r\n\r\n") + std::string("a\0b", 3);
  EXPECT_EQ(exchange(port(), nul).raw, bad);
  EXPECT_EQ(request(port(), "GET", "/api/get?keys=t").body, "");
}

TEST_F(WebServer, BufferEdge) {
  start();
  const std::string head = "POST /api/put?keys=big HTTP/1.0\r\nContent-Length: ";
  size_t fixed = head.size() + 5 + 4;
  std::string body(65535 - fixed, 'v');
  std::string full = head + std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(full.size(), 65535u);
  response r = exchange(port(), full);
  // The value may be too long for a one-line record; either way it was read
  // whole and answered, not refused as too long.
  EXPECT_NE(r.status, 413) << r.raw.substr(0, 200);
  EXPECT_NE(r.status, 0);
  r = exchange(port(), head + std::to_string(body.size() + 1) + "\r\n\r\n" + body + "w");
  EXPECT_EQ(r.raw, bare("413 Payload Too Large",
                        "This note is too long to save here (over 64 KB). Split it into two notes.\n"));
}

// Sends the head, then the body one byte at a time with pauses, until an
// answer comes back or the whole body is sent. Returns the answer and how
// many body bytes had gone out when it came.
response drip(int port, const std::string& head, size_t body_len, size_t* sent_out) {
  unique_fd fd;
  int64_t deadline = kiv_monotonic_ms() + 60000;
  if (net_connect("127.0.0.1", port, deadline, fd) != 0) return {};
  if (net_send_all(fd.get(), head.data(), head.size()) != 0) return {};
  std::string got;
  size_t sent = 0;
  char buf[4096];
  while (kiv_monotonic_ms() < deadline) {
    int64_t n = net_recv(fd.get(), buf, sizeof buf, kiv_monotonic_ms() + 200);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0 || n == -1) break;
    if (!got.empty()) continue;
    if (sent < body_len && net_send_all(fd.get(), "x", 1) == 0) ++sent;
  }
  *sent_out = sent;
  return webtest::parse_response(got);
}

TEST_F(WebServer, RefusalsDoNotWaitForTheBody) {
  start();
  size_t sent = 0;
  // Cross-site, with a body trickling in: refused before the body is in.
  response r = drip(
      port(), "POST /api/put?keys=x HTTP/1.0\r\nSec-Fetch-Site: cross-site\r\nContent-Length: 200\r\n\r\n",
      200, &sent);
  EXPECT_EQ(r.status, 403);
  EXPECT_LT(sent, 200u);
  // Longer than the buffer: 413 at once.
  r = drip(port(), "POST /api/put?keys=x HTTP/1.0\r\nContent-Length: 100000\r\n\r\n", 100000, &sent);
  EXPECT_EQ(r.status, 413);
  EXPECT_LT(sent, 1000u);
  EXPECT_EQ(request(port(), "GET", "/api/get?keys=x").body, "");
}

TEST_F(WebServer, KeepsServingAfterStalledBrokenAndGarbageClients) {
  start();
  // A client that trickles a head forever must lose its turn at the request
  // deadline: the second client is answered while the first still sends.
  std::atomic<bool> answered{false}, dripper_cut{false};
  std::thread dripper([&] {
    unique_fd fd;
    if (net_connect("127.0.0.1", port(), kiv_monotonic_ms() + 5000, fd) != 0) return;
    std::string head = "GET /api/version HTTP/1.0\r\nX-Slow: ";
    if (net_send_all(fd.get(), head.data(), head.size()) != 0) return;
    int64_t until = kiv_monotonic_ms() + 120000;
    while (!answered && kiv_monotonic_ms() < until) {
      if (net_send_all(fd.get(), "a", 1) != 0) {
        dripper_cut = true;
        return;
      }
      kiv_sleep_ms(100);
    }
    char b[64];
    if (net_recv(fd.get(), b, sizeof b, kiv_monotonic_ms() + 1000) >= 0) dripper_cut = true;
  });
  kiv_sleep_ms(300);  // let the dripper be accepted first
  response r = request(port(), "GET", "/api/version");
  answered = true;
  dripper.join();
  EXPECT_EQ(r.status, 200);

  // Disconnect in mid-head and in mid-body, pure garbage, an empty connection.
  // A head cut off by the client's own close is answered as it stands.
  EXPECT_EQ(exchange(port(), "GET /api/vers", 20000, true).raw, kNotFound);
  EXPECT_EQ(
      exchange(port(), "POST /api/put?keys=z HTTP/1.0\r\nContent-Length: 50\r\n\r\nabc", 20000, true).status,
      413);
  EXPECT_EQ(exchange(port(), "\x01\x02\xffgarbage\r\n\r\n").status, 0);
  EXPECT_EQ(exchange(port(), "garbage\r\nHost: evil.example\r\n\r\n").raw,
            bare("403 Forbidden", "host not allowed\n"));
  EXPECT_EQ(exchange(port(), "\x01\x02\xff garbage\r\n\r\n").raw, kNotFound);
  EXPECT_EQ(exchange(port(), "", 20000, true).status, 0);
  EXPECT_EQ(request(port(), "GET", "/api/get?keys=z").body, "");
  EXPECT_EQ(request(port(), "GET", "/api/version").status, 200);
  EXPECT_TRUE(srv->alive());
}

// Browsers open sockets ahead of need and may never send on them. Each one
// is served in turn, so each may hold the server only for the receive
// time-out: two idle sockets ahead of a real request delay it by two
// time-outs, well inside the bound given to the request here, and the
// server closes both idle sockets itself.
TEST_F(WebServer, IdleSocketsAheadOfARequestDelayItOnlyBriefly) {
  start();
  unique_fd idle[2];
  for (auto& fd : idle) {
    ASSERT_EQ(net_connect("127.0.0.1", port(), kiv_monotonic_ms() + 5000, fd), 0);
    kiv_sleep_ms(100);  // accepted in this order, ahead of the request
  }
  response r = exchange(port(), "GET /api/version HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", 17000);
  EXPECT_EQ(r.status, 200) << "a request behind two idle sockets was not answered in 17 s";
  for (auto& fd : idle) {
    char b[16];
    // Closed by the server without an answer: end of stream, not silence.
    EXPECT_EQ(net_recv(fd.get(), b, sizeof b, kiv_monotonic_ms() + 20000), 0);
  }
}

TEST_F(WebServer, TheDrainAfterARefusalIsBounded) {
  start();
  // A client that declares a huge body and keeps sending it slowly, never
  // reading: once refused, it must not keep the server draining it.
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    unique_fd fd;
    if (net_connect("127.0.0.1", port(), kiv_monotonic_ms() + 5000, fd) != 0) return;
    std::string head = "POST /api/put?keys=x HTTP/1.0\r\nContent-Length: 1000000000\r\n\r\n";
    if (net_send_all(fd.get(), head.data(), head.size()) != 0) return;
    const std::string piece(4096, 'x');
    int64_t until = kiv_monotonic_ms() + 120000;
    while (!stop && kiv_monotonic_ms() < until) {
      if (net_send_all(fd.get(), piece.data(), piece.size()) != 0) return;
      kiv_sleep_ms(10);
    }
  });
  kiv_sleep_ms(300);  // let the sender be accepted first
  response r = request(port(), "GET", "/api/version");
  stop = true;
  sender.join();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(request(port(), "GET", "/api/get?keys=x").body, "");
}

TEST_F(WebServer, KeepsServingAfterRunningOutOfDescriptors) {
  start();
  ASSERT_EQ(request(port(), "GET", "/api/version").status, 200);
  // Let the server open no more descriptors than it holds now: every
  // accept fails until the limit is raised again.
  // accept takes the lowest free number, so the limit is that number.
  std::set<long> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(srv->pid()) + "/fd"))
    fds.insert(std::stol(e.path().filename().string()));
  long lowest_free = 0;
  while (fds.count(lowest_free)) ++lowest_free;
  struct rlimit old {
  }, low{};
  ASSERT_EQ(prlimit(srv->pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  low = old;
  low.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(prlimit(srv->pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  response r;
  std::thread client([&] { r = request(port(), "GET", "/api/version"); });
  kiv_sleep_ms(500);  // the request waits in the backlog meanwhile
  EXPECT_TRUE(srv->alive());
  ASSERT_EQ(prlimit(srv->pid(), RLIMIT_NOFILE, &old, nullptr), 0);
  client.join();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(request(port(), "GET", "/api/version").status, 200);
}

TEST_F(WebServer, MethodsAndUnknownPaths) {
  start();
  EXPECT_EQ(request(port(), "GET", "/api/put").raw, kNotFound);
  EXPECT_EQ(request(port(), "POST", "/api/get").raw, kNotFound);
  EXPECT_EQ(request(port(), "HEAD", "/").raw, kNotFound);
  EXPECT_EQ(request(port(), "get", "/api/version").raw, kNotFound);
  EXPECT_EQ(request(port(), "POST", "/api/nothing").raw, kNotFound);
  EXPECT_EQ(request(port(), "GET", "/api/nothing").raw, kNotFound);
}

TEST_F(WebServer, StaticFilesComeOnlyFromTheWebDirectory) {
  std::string web = root / "web";
  ASSERT_EQ(mkdir(web.c_str(), 0700), 0);
  kivtest::write_file(web + "/index.html", "<p>from the directory</p>");
  kivtest::write_file(web + "/app.css", "body{}");
  kivtest::write_file(root / "secret.txt", "outside");
  ASSERT_EQ(symlink((root / "secret.txt").c_str(), (web + "/link.txt").c_str()), 0);
  ASSERT_EQ(mkfifo((web + "/pipe.js").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((web + "/sub").c_str(), 0700), 0);
  kivtest::write_file(web + "/sub/x.js", "nested");
  webtest::server_opts o;
  o.env["KIV_WEB"] = web;
  start(o);
  response r = request(port(), "GET", "/");
  EXPECT_EQ(r.body, "<p>from the directory</p>");
  EXPECT_NE(r.head.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  EXPECT_EQ(request(port(), "GET", "/index.html").body, "<p>from the directory</p>");
  r = request(port(), "GET", "/app.css");
  EXPECT_EQ(
      r.raw,
      "HTTP/1.0 200 OK\r\nContent-Type: text/css\r\nX-Content-Type-Options: nosniff\r\nX-Frame-Options: "
      "DENY\r\nContent-Security-Policy: default-src 'none'; script-src 'self' 'unsafe-inline'; style-src "
      "'self' 'unsafe-inline'; connect-src 'self'; img-src 'self'; manifest-src 'self'\r\nConnection: "
      "close\r\n\r\nbody{}");
  for (const char* p :
       {"/app.js", "/link.txt", "/pipe.js", "/sub", "/sub/x.js", "/%2e%2e", "/..", "/../secret.txt"})
    EXPECT_EQ(request(port(), "GET", p).raw, kNotFound) << p;
}

TEST_F(WebServer, DefaultWebDirectoryIsBesideTheProgramNotTheCurrentDirectory) {
  // An untrusted tree with its own page, as the current directory.
  std::string tree = root / "tree";
  std::filesystem::create_directories(tree + "/gui/web");
  kivtest::write_file(tree + "/gui/web/index.html", "<p>planted</p>");
  kivtest::write_file(tree + "/gui/web/evil.js", "planted()");
  webtest::server_opts o;
  o.cwd = tree;
  start(o);
  EXPECT_EQ(request(port(), "GET", "/").body, std::string(kiv_page_html, kiv_page_html_len));
  EXPECT_EQ(request(port(), "GET", "/evil.js").raw, kNotFound);
  srv.reset();

  // A copy of the program with a web directory beside it serves that one.
  std::string bin = root / "bin";
  std::filesystem::create_directories(bin + "/gui/web");
  std::filesystem::copy_file(KIV_BINARY, bin + "/kiv");
  kivtest::write_file(bin + "/gui/web/index.html", "<p>installed</p>");
  o.binary = bin + "/kiv";
  start(o);
  EXPECT_EQ(request(port(), "GET", "/").body, "<p>installed</p>");
}

TEST_F(WebServer, PortIsExclusiveAndReusableAfterAStop) {
  start();
  const int p = port();
  ASSERT_EQ(request(p, "GET", "/api/version").status, 200);  // leaves a closed connection behind
  std::string err;
  EXPECT_EQ(webtest::run_server_expect_exit(root / "idx2", p, &err), 1);
  EXPECT_NE(err.find("cannot bind 127.0.0.1:" + std::to_string(p)), std::string::npos) << err;
  EXPECT_NE(srv->log().find("kiv serve: http://127.0.0.1:" + std::to_string(p) + "/  (Ctrl-C to stop)\n"),
            std::string::npos);
  srv->stop();
  webtest::server_opts o;
  o.port = p;
  srv = std::make_unique<server>(index_dir, o);
  ASSERT_TRUE(srv->started()) << srv->log();
  EXPECT_EQ(request(p, "GET", "/api/version").status, 200);
}

TEST_F(WebServer, OpensTheBrowserWithoutAShellUnlessToldNot) {
  // A stand-in xdg-open that records its arguments, one per line.
  std::string bin = root / "bin";
  std::filesystem::create_directories(bin);
  std::string record = root / "opened";
  kivtest::write_file(bin + "/xdg-open",
                      "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + record + "\n");
  ASSERT_EQ(chmod((bin + "/xdg-open").c_str(), 0755), 0);
  webtest::server_opts o;
  o.open_browser = true;
  o.env["PATH"] = bin + ":/usr/bin:/bin";
  start(o);
  int64_t until = kiv_monotonic_ms() + 20000;
  while (!kivtest::file_exists(record) && kiv_monotonic_ms() < until) kiv_sleep_ms(20);
  kiv_sleep_ms(100);
  EXPECT_EQ(kivtest::read_file(record), "http://127.0.0.1:" + std::to_string(port()) + "/\n");
  srv.reset();
  std::filesystem::remove(record);
  // KIV_NO_OPEN set to anything, even empty, keeps the browser closed.
  for (const char* value : {"1", ""}) {
    srv.reset();
    o.env["KIV_NO_OPEN"] = value;
    start(o);
    ASSERT_EQ(request(port(), "GET", "/api/version").status, 200);
    kiv_sleep_ms(300);
    EXPECT_FALSE(kivtest::file_exists(record)) << "KIV_NO_OPEN=" << value;
  }
}

}  // namespace
