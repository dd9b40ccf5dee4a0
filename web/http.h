// http.h - reading and guarding one HTTP/1.0 request of the local server.
//
// The server answers one request per connection. This module turns the
// bytes of a connection into a checked request: it reads the head, applies
// the guard against other web sites and foreign host names, frames the body
// by its declared length, and parses the query string. It knows nothing of
// routes beyond which two read their own bodies (the uploads); serve.cpp
// dispatches.
//
// Reading order, chosen so that no refused request can make the server wait:
//   1. the head, up to the blank line, within the request deadline (a head
//      without one is taken as it stands when the client ended its side or
//      the buffer is full, and dropped unanswered when the deadline cut it);
//   2. the Host check, the request line and the cross-origin check;
//   3. framing: Transfer-Encoding is refused, Content-Length must be one
//      clean decimal number (differing duplicates are refused), and a length
//      that cannot fit the request buffer is refused before any body byte is
//      waited for (uploads excepted: they stream);
//   4. only then the body, cut at its declared length, within the deadline.
//
// The request buffer holds at most HTTP_REQUEST_MAX bytes and is wiped by
// http_request_reset() and on destruction: a locked save or a reveal
// carries a passphrase in it.
//
// No allocation happens while a request is read; header values and the
// parts of the request line are views into the buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr size_t HTTP_REQUEST_MAX = 65535;  // request line + headers + body held
// A connection that sends nothing holds the one-at-a-time server no longer
// than this: a browser's idle preconnected sockets must not delay the page.
inline constexpr int64_t HTTP_REQUEST_DEADLINE_MS = 5000;            // head and ordinary body
inline constexpr int64_t HTTP_UPLOAD_GRACE_MS = 10000;               // an upload's base, before its rate
inline constexpr int64_t HTTP_DRAIN_DEADLINE_MS = 1000;              // discarding after a refusal
inline constexpr uint64_t HTTP_DRAIN_MAX = 1u << 20;                 // bytes discarded at most
inline constexpr int64_t HTTP_UPLOAD_MIN_RATE = int64_t{32} * 1024;  // bytes per second an upload keeps up

// Where request bytes come from: a socket in the server, memory in the fuzz
// target. recv returns >0 bytes, 0 end of stream, -1 error, -2 deadline.
struct http_source {
  int64_t (*recv)(void* ctx, char* buf, size_t n, int64_t deadline_ms);
  void* ctx;
};

// One request, parsed in place. Views point into buf.
struct http_request {
  char buf[HTTP_REQUEST_MAX + 1];
  size_t held = 0;        // bytes received into buf
  size_t body_start = 0;  // offset of the first body byte
  std::string_view head;  // request line and header lines, without the blank line
  std::string_view method, target, path, query;
  std::string_view body;  // the framed body (uploads: the part already held)
  bool has_length = false;
  uint64_t content_length = 0;
  bool cross_origin = false;
  bool upload = false;  // the route reads the rest of its body itself
  http_request();
  ~http_request();
  http_request(const http_request&) = delete;
  http_request& operator=(const http_request&) = delete;
};

// Wipes the buffer and clears every field.
void http_request_reset(http_request& req);

enum http_read_result {
  HTTP_READ_OK = 0,        // answer it
  HTTP_READ_SILENT,        // nothing received, or no blank in the request line: close unanswered
  HTTP_READ_HOST,          // 403 "host not allowed\n"
  HTTP_READ_CROSS_ORIGIN,  // 403 "cross-origin request refused\n"
  HTTP_READ_BAD,       // 400: Transfer-Encoding, a bad or contradictory Content-Length, NUL in a text body
  HTTP_READ_TOO_LONG,  // 413: the declared body does not fit, or did not arrive
};

// Reads and checks one request from src for a server bound to port, all
// within deadline_ms (monotonic). On HTTP_READ_TOO_LONG, req.content_length
// less the body bytes held is what the peer still means to send.
[[nodiscard]] http_read_result http_read_request(const http_source& src, http_request& req, int port,
                                                 int64_t deadline_ms);

// Reads and discards up to `remaining` bytes, at most HTTP_DRAIN_MAX, until
// deadline_ms; lets a refusal reach a client that is still sending.
void http_drain(const http_source& src, uint64_t remaining, int64_t deadline_ms);

// Deadline for an upload of `length` bytes begun at start_ms:
// HTTP_UPLOAD_GRACE_MS plus the time the slowest acceptable transfer takes.
int64_t http_upload_deadline(int64_t start_ms, uint64_t length);

// 1 and the value when a header line (not the request line) of that name,
// any ASCII case, followed directly by ':' exists; else 0 and an empty view.
// Blanks and tabs after the colon are skipped; the value runs to the next
// CR, LF or the end. The first matching line wins.
int http_header(std::string_view head, std::string_view name, std::string_view* value);

// Content-Length read as a header: 1 present (out set; all digits,
// saturating at UINT64_MAX; blanks and tabs around allowed), 0 absent, -1
// malformed, or given twice with different values.
int http_content_length(std::string_view head, uint64_t* out);

// The guard. Cross-origin: with Sec-Fetch-Site, anything but "same-origin"
// or "none"; else with Origin, anything but this server's own origin
// (http://127.0.0.1:PORT or http://localhost:PORT, the port omitted too when
// it is 80); neither header: not cross-origin.
bool http_cross_origin(std::string_view head, int port);
// Host: absent, or exactly 127.0.0.1 or localhost, optionally followed by
// ':' and anything.
bool http_host_ok(std::string_view head);

// Splits the request line: method to the first blank, target to the next
// blank or the end of the line, path and query at the first '?'. 0 / -1
// (no blank in the request line).
int http_request_line(std::string_view head, http_request& req);

// True for the routes that stream their own bodies past the buffer.
bool http_upload_route(std::string_view method, std::string_view path);

// ---------------------------------------------------------------- query

// The query fields; reset for every request. Text fields are decoded.
struct web_query {
  std::string keys;
  bool any = false;  // or=
  bool enc = false, forget = false, force = false, far = false, meta = false;
  bool has_tag = false, has_url = false;
  std::string tag, url;
  long id = 0, before = 0, after = 0, afterc = 0, count = 0;
  std::string afterk, prefix, from, to, key, v, q;
};

// Decodes in place: '+' is a blank, '%' and two hexadecimal digits that
// byte, any other '%' stays; a NUL (decoded or literal) ends the text.
void url_decode(std::string& text);

// Resets q, then reads every known parameter; the last of a repeated one
// wins, unknown ones are ignored.
void http_parse_query(std::string_view query, web_query& q);

// A decimal number with an optional sign, leading digits only, saturating
// at the range of long; no digits reads as 0.
long http_parse_long(std::string_view text);

// ---------------------------------------------------------------- static files and responses

// True when name is a servable file name: not empty, not "." or "..", only
// A-Z a-z 0-9 . _ - (so no directories and no escapes).
bool http_static_name_ok(std::string_view name);
// Content type by the text from the last '.'.
const char* http_content_type(std::string_view name);

// The 200 head; "text/html" gains "; charset=utf-8".
std::string http_head_200(std::string_view content_type);
// The bare refusal: status line, Connection: close, blank line, message.
std::string http_bare(std::string_view status, std::string_view message);
extern const std::string_view HTTP_404;
