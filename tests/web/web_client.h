// web_client.h - running the web server as a process and talking to it
// over real loopback sockets.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>

namespace webtest {

struct server_opts {
  std::map<std::string, std::string> env;  // added to HOME, PATH, TMPDIR, KIV_NO_OPEN=1
  bool open_browser = false;               // true: KIV_NO_OPEN is not set
  std::string cwd;                         // empty: the index directory's parent
  std::string binary;                      // empty: the built server
  int port = 0;                            // 0: a free one
};

// A running server on its own index; stopped (SIGTERM, then SIGKILL) on
// destruction. The constructor waits until the port answers.
class server {
 public:
  server(const std::string& index_dir, const server_opts& opts = {});
  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  bool alive();
  void stop();
  // Asks the server to stop (SIGTERM) and waits for it: its exit status,
  // 128+signal when a signal ended it, -1 when it had to be killed after
  // 10 s.
  int terminate();
  std::string log() const;  // standard error so far

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string log_path_;
};

// Starts the server process and reports whether it exited (with its
// status) instead of listening, within a few seconds. Used for bind tests.
int run_server_expect_exit(const std::string& index_dir, int port, std::string* err);

struct response {
  int status = 0;  // 0: no answer at all
  std::string head, body, raw;
};
response parse_response(const std::string& raw);

// A port that was free a moment ago.
int free_port();
// Sends raw bytes, then reads the answer until the server closes (at most
// timeout_ms). The connection is half-closed after sending only when
// half_close is set.
response exchange(int port, std::string_view raw, int timeout_ms = 20000, bool half_close = false);
// A well-formed request with Host: 127.0.0.1:PORT and, for a body, its
// Content-Length; extra_headers are whole lines with CR LF.
response request(int port, std::string_view method, std::string_view target, std::string_view body = {},
                 std::string_view extra_headers = {});

// Percent-encodes every byte outside unreserved characters.
std::string qenc(std::string_view text);

}  // namespace webtest
