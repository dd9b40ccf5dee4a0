// serve.cpp - the accept loop, one request from guard to answer, static files.
#include "web/serve.h"

#include <memory>

#include "platform/log.h"
#include "platform/net.h"
#include "platform/platform.h"
#include "platform/stop.h"
#include "web/http.h"
#include "web/page.h"
#include "web/routes.h"

namespace {

constexpr int kBacklog = 16;
constexpr int kAcceptBackoffMs = 100;
constexpr size_t kFilePiece = 8192;

int64_t socket_recv(void* ctx, char* buf, size_t n, int64_t deadline_ms) {
  return net_recv(*static_cast<int*>(ctx), buf, n, deadline_ms);
}

// GET of anything that is not a route: a file of the web directory, the
// embedded page for "/" and "/index.html" and the embedded files it links
// to under their names, else 404.
void serve_static(web_ctx& c) {
  std::string_view path = c.req->path;
  std::string_view name;
  if (path == "/")
    name = "index.html";
  else if (!path.empty() && path[0] == '/')
    name = path.substr(1);

  if (http_static_name_ok(name)) {
    std::string dir, file;
    if (web_dir(dir) == 0 && dir.size() + 1 + name.size() < KIV_PATH_MAX) {
      file = dir + "/" + std::string(name);
      unique_fd fd;
      fs_info info;
      // NOFOLLOW and the regular-file check keep a link or a device in the
      // directory from being served; NONBLOCK keeps a FIFO from hanging us.
      if (fs_open(file, KIV_O_READ | KIV_O_NOFOLLOW | KIV_O_NONBLOCK, fd) == 1 &&
          fs_fstat(fd.get(), info) == 1 && info.is_regular) {
        web_send_head(*c.out, http_content_type(name));
        char piece[kFilePiece];
        int64_t off = 0;
        for (;;) {
          int64_t n = fs_pread(fd.get(), piece, sizeof piece, off);
          if (n <= 0) break;
          web_write(*c.out, std::string_view(piece, static_cast<size_t>(n)));
          if (c.out->failed) break;
          off += n;
        }
        return;
      }
    }
  }
  if (name == "index.html") {
    web_send_head(*c.out, "text/html");
    web_write(*c.out, std::string_view(kiv_page_html, kiv_page_html_len));
    return;
  }
  struct embedded {
    std::string_view name;
    const char* data;
    size_t len;
  };
  const embedded files[] = {
      {"favicon.ico", kiv_icon_ico, kiv_icon_ico_len},
      {"icon.svg", kiv_icon_svg, kiv_icon_svg_len},
      {"icon-192.png", kiv_icon_192_png, kiv_icon_192_png_len},
      {"icon-512.png", kiv_icon_512_png, kiv_icon_512_png_len},
      {"manifest.webmanifest", kiv_manifest, kiv_manifest_len},
  };
  for (const embedded& f : files) {
    if (name != f.name) continue;
    web_send_head(*c.out, http_content_type(name));
    web_write(*c.out, std::string_view(f.data, f.len));
    return;
  }
  web_write(*c.out, HTTP_404);
}

std::string_view refusal_text(http_read_result r) {
  switch (r) {
    case HTTP_READ_HOST:
      return "HTTP/1.0 403 Forbidden\r\nConnection: close\r\n\r\nhost not allowed\n";
    case HTTP_READ_CROSS_ORIGIN:
      return "HTTP/1.0 403 Forbidden\r\nConnection: close\r\n\r\ncross-origin request refused\n";
    case HTTP_READ_BAD:
      return "HTTP/1.0 400 Bad Request\r\nConnection: close\r\n\r\nbad request\n";
    case HTTP_READ_TOO_LONG:
      return "HTTP/1.0 413 Payload Too Large\r\nConnection: close\r\n\r\n"
             "This note is too long to save here (over 64 KB). Split it into two notes.\n";
    default:
      return {};
  }
}

void handle(kiv_index* index, web_remember_fn remember, int fd, int port, http_request& req, web_query& q) {
  http_source src{socket_recv, &fd};
  const int64_t start = kiv_monotonic_ms();
  http_read_result r = http_read_request(src, req, port, start + HTTP_REQUEST_DEADLINE_MS);
  if (r == HTTP_READ_SILENT) return;

  web_out out;
  out.fd = fd;
  out.deadline_ms = kiv_monotonic_ms() + WEB_ANSWER_DEADLINE_MS;
  if (r != HTTP_READ_OK) {
    web_write(out, refusal_text(r));
    // The client may still be sending: end our side, then read a bounded
    // amount so that closing does not reset the connection before the
    // refusal is read.
    (void)net_shutdown_send(fd);
    uint64_t held = req.held - req.body_start;
    uint64_t rest = req.has_length && req.content_length > held ? req.content_length - held : HTTP_DRAIN_MAX;
    http_drain(src, rest, kiv_monotonic_ms() + HTTP_DRAIN_DEADLINE_MS);
    return;
  }

  http_parse_query(req.query, q);
  web_ctx c{index, &req, &q, &out, remember, &src};
  if (req.method != "GET" && req.method != "POST") {
    web_write(out, HTTP_404);
    return;
  }
  if (web_route_fn fn = web_route_find(req.method, req.path)) {
    fn(c);
  } else if (req.method == "GET") {
    serve_static(c);
  } else {
    web_write(out, HTTP_404);
  }
}

}  // namespace

int web_dir(std::string& out) {
  const char* env = kiv_getenv("KIV_WEB");
  if (env && *env) {
    out = env;
    return 0;
  }
  std::string exe;
  if (kiv_exe_dir(exe) != 0) return -1;
  out = exe + "/gui/web";
  return 0;
}

void web_write(web_out& out, std::string_view data) {
  if (out.failed || data.empty()) return;
  if (out.sink) {
    out.sink->append(data);
    return;
  }
  if (kiv_monotonic_ms() > out.deadline_ms || net_send_all(out.fd, data.data(), data.size()) != 0)
    out.failed = true;
}

void web_send_head(web_out& out, std::string_view content_type) {
  web_write(out, http_head_200(content_type));
}

void web_bare(web_ctx& c, std::string_view status, std::string_view message) {
  web_write(*c.out, http_bare(status, message));
}

void web_ok_text(web_ctx& c, std::string_view text) {
  web_send_head(*c.out, "text/plain");
  web_write(*c.out, text);
}

int kiv_serve(kiv_index* index, int port, web_remember_fn remember) {
  kiv_net_init();
  // A stop asked from outside (the tray launcher's, a service manager's)
  // lets the request in hand finish and returns 0 after it. Caught before
  // the port listens, so a stop sent as soon as it answers is never lost.
  (void)kiv_stop_catch();
  unique_fd listener;
  if (net_listen(port, true, kBacklog, listener) != 0) return -1;
  const int bound = net_local_port(listener.get());
  if (bound <= 0) return -1;
  kiv_errf("kiv serve: http://127.0.0.1:%d/  (Ctrl-C to stop)\n", bound);
  if (!kiv_getenv("KIV_NO_OPEN")) (void)kiv_open_url("http://127.0.0.1:" + std::to_string(bound) + "/");

  // One request buffer for the server's life, wiped after every request.
  auto req = std::make_unique<http_request>();
  web_query q;
  for (;;) {
    const int w = kiv_wait_or_stop(listener.get());
    if (w == 0) return 0;
    unique_fd conn;
    if (w < 0 || net_accept(listener.get(), conn) != 0) {
      // Out of descriptors (or a similar lasting failure): retrying at once
      // would spin; a pause lets connections finish and free some.
      kiv_sleep_ms(kAcceptBackoffMs);
      continue;
    }
    (void)net_set_send_timeout(conn.get(), static_cast<int>(WEB_SEND_TIMEOUT_MS));
    handle(index, remember, conn.get(), bound, *req, q);
    http_request_reset(*req);
    q = web_query();
    if (kiv_stop_requested()) return 0;
  }
}
