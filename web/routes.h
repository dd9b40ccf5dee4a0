// routes.h - the web API's routes and the response writer they share.
//
// A route is called by the server (serve.cpp) with a request that has
// passed the guard and whose body is complete and framed; it answers on
// the connection through web_out and returns. It never closes the socket
// and keeps nothing between requests. Refusals use the bare form
// (http_bare); successes the 200 head (web_send_head) and plain lines.
//
// Routes run on the server's one request thread; the index they are given
// is the server's open index (POST /api/store may close it and open another
// in the same object).
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/kiv.h"
#include "web/http.h"

// The answer being written to one connection. A send that fails or runs
// past the deadline drops the rest of the answer.
struct web_out {
  int fd = -1;
  int64_t deadline_ms = 0;
  bool failed = false;
  // Test and fuzz builds may collect instead of sending.
  std::string* sink = nullptr;
};

inline constexpr int64_t WEB_SEND_TIMEOUT_MS = 5000;      // one send
inline constexpr int64_t WEB_ANSWER_DEADLINE_MS = 60000;  // one whole answer

void web_write(web_out& out, std::string_view data);
void web_send_head(web_out& out, std::string_view content_type);

// Remembers the index at DIR as the one the next calls open: the caller's
// registry, handed to the server (kiv_serve), so the web layer keeps no
// settings of its own. 0 / -1.
typedef int (*web_remember_fn)(const char* dir);

struct web_ctx {
  kiv_index* index;
  const http_request* req;
  const web_query* q;
  web_out* out;
  web_remember_fn remember = nullptr;  // null: a library switch is not remembered
  // The connection's byte source, for the uploads that read their bodies
  // past the request buffer; null where there is none (the fuzz target).
  const http_source* src = nullptr;
};

// The two answer shapes every route uses: a refusal in the bare form
// (http_bare), and a 200 head with a plain-text body.
void web_bare(web_ctx& c, std::string_view status, std::string_view message);
void web_ok_text(web_ctx& c, std::string_view text);

typedef void (*web_route_fn)(web_ctx& c);

// A path that does not depend on the server's working directory: "/..."
// or a drive letter, ':' and a slash.
bool web_path_absolute(std::string_view p);

// The route for an exact method and path, or null.
web_route_fn web_route_find(std::string_view method, std::string_view path);
