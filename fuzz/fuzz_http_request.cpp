// Fuzzes the web server's request reader: arbitrary bytes, delivered in
// pieces whose sizes the input chooses, through reading, framing, the guard
// and query parsing, the way the server takes a request from a socket.
//
// Input: the first byte picks the piece size (1 to 256 bytes); the rest is
// the stream.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "web/http.h"

namespace {

struct mem_source {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  size_t piece;
  static int64_t recv(void* ctx, char* buf, size_t n, int64_t) {
    auto* s = static_cast<mem_source*>(ctx);
    if (s->pos == s->size) return 0;
    size_t k = s->size - s->pos;
    if (k > s->piece) k = s->piece;
    if (k > n) k = n;
    std::memcpy(buf, s->data + s->pos, k);
    s->pos += k;
    return static_cast<int64_t>(k);
  }
};

http_request* shared_request() {
  static auto req = std::make_unique<http_request>();
  return req.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  mem_source m{data + 1, size - 1, 0, static_cast<size_t>(data[0]) + 1};
  http_source src{mem_source::recv, &m};
  http_request& req = *shared_request();
  http_read_result r = http_read_request(src, req, 8765, 0);
  if (r == HTTP_READ_OK) {
    // Every view lies inside the buffer.
    const char* lo = req.buf;
    const char* hi = req.buf + req.held;
    for (std::string_view v : {req.head, req.method, req.target, req.path, req.query, req.body}) {
      if (!v.empty() && (v.data() < lo || v.data() + v.size() > hi)) __builtin_trap();
    }
    if (!req.upload && req.has_length && req.body.size() != req.content_length) __builtin_trap();
    web_query q;
    http_parse_query(req.query, q);
    std::string_view name = req.path.empty() ? req.path : req.path.substr(1);
    if (http_static_name_ok(name)) (void)http_content_type(name);
  } else if (r == HTTP_READ_TOO_LONG) {
    http_drain(src, req.content_length, 0);
  }
  http_request_reset(req);
  for (size_t i = 0; i < sizeof req.buf; ++i)
    if (req.buf[i] != '\0') __builtin_trap();
  return 0;
}
