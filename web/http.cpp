// http.cpp - request reading, framing, guard and query parsing.
#include "web/http.h"

#include <sodium.h>

#include <climits>
#include <cstring>

namespace {

// Four bytes long, so a match split between two reads can have at most three bytes in the earlier
// one; http_read_request relies on that.
constexpr std::string_view kBlankLine = "\r\n\r\n";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The length test comes first, so text[i] stays in range for the whole prefix. An empty prefix
// matches any text.
bool iequal_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (lower(text[i]) != lower(prefix[i])) return false;
  return true;
}

// Calls f(line) for every header line after the request line, without its
// CR LF. A non-zero f result stops and is returned.
template <class F>
int each_header_line(std::string_view head, F&& f) {
  size_t pos = head.find('\n');
  if (pos == std::string_view::npos) return 0;  // the request line only
  ++pos;
  while (pos < head.size()) {
    size_t end = head.find('\n', pos);
    // The head is cut before its blank line, so its last header line usually has no LF and runs to
    // the end.
    if (end == std::string_view::npos) end = head.size();
    // The LF is left out but a CR before it is still in the view; header_value cuts the value
    // there.
    std::string_view line = head.substr(pos, end - pos);
    if (int r = f(line)) return r;
    pos = end + 1;
  }
  return 0;
}

// The value of a header line named `name`, or false when the line is not it.
bool header_value(std::string_view line, std::string_view name, std::string_view* value) {
  // The size test keeps line[name.size()] in range, and the colon must follow the name at once:
  // "Hostname: x" and "Host : x" are both no match for "host".
  if (line.size() <= name.size() || !iequal_prefix(line, name) || line[name.size()] != ':') return false;
  size_t i = name.size() + 1;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  size_t j = i;
  while (j < line.size() && line[j] != '\r' && line[j] != '\n') ++j;
  *value = line.substr(i, j - i);
  return true;
}

// 1 parsed, -1 not one clean number.
int parse_length(std::string_view v, uint64_t* out) {
  size_t i = 0;
  uint64_t n = 0;
  bool digits = false;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    digits = true;
    uint64_t d = static_cast<uint64_t>(v[i] - '0');
    // Saturates instead of wrapping: the division tests whether n * 10 + d would pass UINT64_MAX
    // before it is computed. Once at the maximum, n stays there, so an absurdly long number still
    // compares as too large.
    n = (n > (UINT64_MAX - d) / 10) ? UINT64_MAX : n * 10 + d;
  }
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  // Trailing blanks are accepted, but "", "+5", "12x" and "5, 5" all fail, and *out is then left
  // untouched.
  if (!digits || i != v.size()) return -1;
  *out = n;
  return 1;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Looks at the first raw character alone: "1" and "10" are on, while "true" and the undecoded
// "%31" are off.
bool flag_on(std::string_view v) { return !v.empty() && v[0] == '1'; }

// Works on a copy because url_decode rewrites its argument in place, while the view passed in
// belongs to the caller.
std::string decoded(std::string_view v) {
  std::string s(v);
  url_decode(s);
  return s;
}

// Any text after the colon is accepted, so the port is not compared here. The character after the
// name must be that colon: "localhost:8080" passes, "localhost.example" does not. The comparison
// is case-sensitive.
bool host_name_ok(std::string_view v) {
  for (std::string_view name : {std::string_view("127.0.0.1"), std::string_view("localhost")}) {
    if (v == name) return true;
    if (v.size() > name.size() && v.substr(0, name.size()) == name && v[name.size()] == ':') return true;
  }
  return false;
}

// Unlike the host check, the port must match exactly. For port 8080 the rest after the host must
// be ":8080", five characters. An origin without a port is accepted just for port 80, since
// browsers leave out the default port of http.
bool own_origin(std::string_view v, int port) {
  const std::string p = std::to_string(port);
  for (std::string_view host : {std::string_view("http://127.0.0.1"), std::string_view("http://localhost")}) {
    if (v.substr(0, host.size()) != host) continue;
    std::string_view rest = v.substr(host.size());
    if (rest.empty() && port == 80) return true;
    if (rest.size() == p.size() + 1 && rest[0] == ':' && rest.substr(1) == p) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------- the request object

// The whole buffer starts zeroed, so wiping only the bytes a request used
// keeps all of it zero between requests.
http_request::http_request() { std::memset(buf, 0, sizeof buf); }

// sodium_memzero is used because a compiler may drop a plain memset on memory that is about to go
// away.
http_request::~http_request() { sodium_memzero(buf, sizeof buf); }

void http_request_reset(http_request& req) {
  // Only the bytes ever received can hold anything; one past them is the
  // terminating NUL.
  sodium_memzero(req.buf, req.held < sizeof req.buf ? req.held + 1 : sizeof req.buf);
  req.held = 0;
  req.body_start = 0;
  // These views point into buf, so they are cleared along with it; a copy of one kept by a caller
  // does not outlive the reset.
  req.head = req.method = req.target = req.path = req.query = req.body = {};
  req.has_length = false;
  req.content_length = 0;
  req.cross_origin = false;
  req.upload = false;
}

// ---------------------------------------------------------------- header lookup and guard

int http_header(std::string_view head, std::string_view name, std::string_view* value) {
  // The first matching line wins and later ones of the same name are ignored. A header that is
  // present but empty returns 1 with an empty value, so callers must use the result, not the
  // value, to tell it from an absent one.
  std::string_view found;
  int r =
      each_header_line(head, [&](std::string_view line) { return header_value(line, name, &found) ? 1 : 0; });
  *value = r ? found : std::string_view();
  return r ? 1 : 0;
}

// Walks all the header lines itself instead of using http_header, because repeated lengths must be
// compared. "5" and "05" agree as numbers and give 5; "5" and "6" give -1. *out is written only
// when the result is 1.
int http_content_length(std::string_view head, uint64_t* out) {
  bool seen = false;
  uint64_t first = 0;
  int bad = each_header_line(head, [&](std::string_view line) {
    std::string_view v;
    if (!header_value(line, "content-length", &v)) return 0;
    uint64_t n = 0;
    if (parse_length(v, &n) < 0) return 1;
    if (seen && n != first) return 1;
    seen = true;
    first = n;
    return 0;
  });
  if (bad) return -1;
  if (!seen) return 0;
  *out = first;
  return 1;
}

// Sec-Fetch-Site, when sent, decides alone and Origin is not consulted; "same-site" counts as
// cross-origin. An Origin of "null" does too, as it matches neither local host. With neither
// header the request counts as not cross-origin, which is the case for many clients that are not
// browsers.
bool http_cross_origin(std::string_view head, int port) {
  std::string_view v;
  if (http_header(head, "sec-fetch-site", &v)) return !(v == "same-origin" || v == "none");
  if (http_header(head, "origin", &v)) return !own_origin(v, port);
  return false;
}

bool http_host_ok(std::string_view head) {
  std::string_view v;
  // HTTP/1.0 does not require a Host header, so its absence is accepted; an empty one is refused
  // by host_name_ok.
  if (!http_header(head, "host", &v)) return true;
  return host_name_ok(v);
}

// Splits in place, so the results are views into head. "GET /api/x?a=1 HTTP/1.1" gives method
// "GET", target "/api/x?a=1", path "/api/x" and query "a=1". The version is neither required nor
// checked; a line without a space gives -1.
int http_request_line(std::string_view head, http_request& req) {
  size_t eol = head.find_first_of("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return -1;
  req.method = line.substr(0, sp);
  std::string_view rest = line.substr(sp + 1);
  req.target = rest.substr(0, rest.find(' '));
  size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  req.query = q == std::string_view::npos ? std::string_view() : req.target.substr(q + 1);
  return 0;
}

// Compares the whole path and the exact method. A match lifts the body limit, the short-body
// refusal and the NUL check in http_read_request.
bool http_upload_route(std::string_view method, std::string_view path) {
  return method == "POST" && (path == "/api/import-bundle" || path == "/api/import-links");
}

// ---------------------------------------------------------------- reading

http_read_result http_read_request(const http_source& src, http_request& req, int port, int64_t deadline_ms) {
  // Must come before the first recv: it wipes the previous request by its held count, which the
  // next lines overwrite.
  http_request_reset(req);
  int64_t n = src.recv(src.ctx, req.buf, HTTP_REQUEST_MAX, deadline_ms);
  if (n <= 0) return HTTP_READ_SILENT;
  req.held = static_cast<size_t>(n);

  // Invariant: no blank line lies wholly inside buf[0, scanned).
  size_t scanned = 0;
  size_t blank = std::string_view::npos;
  int64_t last = n;
  for (;;) {
    std::string_view held(req.buf, req.held);
    blank = held.find(kBlankLine, scanned);
    if (blank != std::string_view::npos || req.held >= HTTP_REQUEST_MAX) break;
    // Steps back three bytes so a split blank line is still found. With 100 bytes held that end in
    // "\r\n\r", the next search starts at 97 and matches once the final "\n" arrives at 100.
    scanned = req.held >= 3 ? req.held - 3 : 0;
    last = src.recv(src.ctx, req.buf + req.held, HTTP_REQUEST_MAX - req.held, deadline_ms);
    if (last <= 0) break;
    req.held += static_cast<size_t>(last);
  }
  // Each recv is limited to the space left below HTTP_REQUEST_MAX, so held can equal that limit,
  // and buf needs one more byte for this NUL.
  req.buf[req.held] = '\0';
  const bool complete_head = blank != std::string_view::npos;
  // A head the client ended itself (or one that fills the buffer) is taken
  // as it stands; one cut off by the deadline or an error is not a request
  // anyone finished, and may lack the headers the guard reads.
  if (!complete_head && (last == -1 || last == -2)) return HTTP_READ_SILENT;
  req.head = std::string_view(req.buf, complete_head ? blank : req.held);
  // Without a blank line the whole buffer is head, so the body starts at held and is empty.
  req.body_start = complete_head ? blank + kBlankLine.size() : req.held;

  // Everything that can refuse the request is decided before any wait for
  // its body, so a refused client cannot hold the one-at-a-time server.
  // A foreign Host is refused even when the request line is unusable: the
  // host check looks only at the header lines.
  if (!http_host_ok(req.head)) return HTTP_READ_HOST;
  if (http_request_line(req.head, req) != 0) return HTTP_READ_SILENT;
  req.cross_origin = http_cross_origin(req.head, port);
  // Outside /api/ a cross-origin request is not refused here; the flag stays in req for the
  // caller.
  if (req.cross_origin && req.path.substr(0, 5) == "/api/") return HTTP_READ_CROSS_ORIGIN;
  std::string_view te;
  // The body is framed by Content-Length alone, so a chunked body would be taken with its chunk
  // sizes as content.
  if (http_header(req.head, "transfer-encoding", &te)) return HTTP_READ_BAD;
  int cl = http_content_length(req.head, &req.content_length);
  if (cl < 0) return HTTP_READ_BAD;
  req.has_length = cl == 1;
  req.upload = http_upload_route(req.method, req.path);

  if (!req.has_length) {
    // With no declared length nothing more is read: the body is whatever arrived together with the
    // head.
    req.body = std::string_view(req.buf + req.body_start, req.held - req.body_start);
  } else {
    const uint64_t room = HTTP_REQUEST_MAX - req.body_start;
    if (!req.upload && req.content_length > room) return HTTP_READ_TOO_LONG;
    // An upload may declare more than the buffer holds. With 300 bytes of room and a length of
    // 1000, want is 300 and the other 700 are not read here.
    const uint64_t want = req.content_length < room ? req.content_length : room;
    while (req.held - req.body_start < want) {
      // Asks for exactly the missing bytes: with body_start 200, want 50 and held 230, that is 20.
      int64_t r = src.recv(src.ctx, req.buf + req.held, req.body_start + want - req.held, deadline_ms);
      if (r <= 0) break;
      req.held += static_cast<size_t>(r);
    }
    req.buf[req.held] = '\0';
    const size_t got = req.held - req.body_start;
    // A short body is refused except for an upload, so HTTP_READ_OK does not promise an upload's
    // caller that all content_length bytes are in body.
    if (!req.upload && got < req.content_length) return HTTP_READ_TOO_LONG;
    // Bytes past the declared length are not part of this request.
    req.body = std::string_view(req.buf + req.body_start, got < want ? got : want);
  }
  if (!req.upload && req.body.find('\0') != std::string_view::npos) return HTTP_READ_BAD;
  return HTTP_READ_OK;
}

// Reads and discards up to HTTP_DRAIN_MAX bytes, ending early when the source ends, fails or times
// out. If each read is full, 10000 bytes take reads of 4096, 4096 and 1808.
void http_drain(const http_source& src, uint64_t remaining, int64_t deadline_ms) {
  if (remaining > HTTP_DRAIN_MAX) remaining = HTTP_DRAIN_MAX;
  char scrap[4096];
  while (remaining > 0) {
    size_t n = remaining < sizeof scrap ? static_cast<size_t>(remaining) : sizeof scrap;
    int64_t r = src.recv(src.ctx, scrap, n, deadline_ms);
    if (r <= 0) break;
    remaining -= static_cast<uint64_t>(r);
  }
  sodium_memzero(scrap, sizeof scrap);
}

int64_t http_upload_deadline(int64_t start_ms, uint64_t length) {
  // The division comes first, so the allowance grows in whole seconds: at a rate of 1000 bytes per
  // second, 2500 bytes would add 2000 ms, and 999 bytes nothing beyond the grace period.
  uint64_t extra = length / static_cast<uint64_t>(HTTP_UPLOAD_MIN_RATE) * 1000;
  // The cap makes the cast to int64_t valid and leaves headroom for adding the start time and the
  // grace period.
  if (extra > static_cast<uint64_t>(INT64_MAX / 2)) extra = static_cast<uint64_t>(INT64_MAX / 2);
  return start_ms + HTTP_UPLOAD_GRACE_MS + static_cast<int64_t>(extra);
}

// ---------------------------------------------------------------- query

void url_decode(std::string& text) {
  // Decodes in place: out never gets ahead of i, since each output character uses up one or three
  // input characters.
  size_t out = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      c = ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
               hex_digit(text[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, which is "A". An escape that is cut short or not hexadecimal,
      // such as "%4" or "%zz", stays as written. Decoding happens once, so "%2541" becomes "%41".
      c = static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    }
    // A NUL, decoded or sent as it is, ends the value: no engine input
    // carries one.
    if (c == '\0') break;
    text[out++] = c;
  }
  text.resize(out);
}

// Cannot report failure: "", "-" and "abc" all give 0, and "12abc" gives 12. The text is not
// percent-decoded first.
long http_parse_long(std::string_view t) {
  size_t i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) neg = t[i++] == '-';
  long n = 0;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    int d = t[i] - '0';
    if (!neg) {
      n = (n > (LONG_MAX - d) / 10) ? LONG_MAX : n * 10 + d;
    } else {
      // Negative numbers are built downwards because LONG_MIN has no positive counterpart in a
      // long; like the branch above, this one saturates.
      n = (n < (LONG_MIN + d) / 10) ? LONG_MIN : n * 10 - d;
    }
  }
  return n;
}

// Splits before decoding, so "keys=a%26b&or=1" keeps the "&" inside keys. Names are compared
// undecoded, unknown ones are ignored, and a repeated name takes its last value.
void http_parse_query(std::string_view query, web_query& q) {
  q = web_query();
  size_t pos = 0;
  // The last piece sets pos to size + 1, which ends the loop. An empty query gives one empty
  // piece, skipped for having no "=".
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(pos, amp - pos);
    pos = amp + 1;
    // Splits at the first "=", so "q=a=b" gives the value "a=b".
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = piece.substr(0, eq), v = piece.substr(eq + 1);
    if (name == "keys")
      q.keys = decoded(v);
    else if (name == "or")
      q.any = flag_on(v);
    else if (name == "enc")
      q.enc = flag_on(v);
    else if (name == "forget")
      q.forget = flag_on(v);
    else if (name == "force")
      q.force = flag_on(v);
    else if (name == "far")
      q.far = flag_on(v);
    else if (name == "meta")
      q.meta = flag_on(v);
    else if (name == "tag") {
      q.tag = decoded(v);
      // Set even for "tag=", so an empty tag can be told from one that was not sent.
      q.has_tag = true;
    } else if (name == "url") {
      q.url = decoded(v);
      q.has_url = true;
    } else if (name == "id")
      q.id = http_parse_long(v);
    else if (name == "before")
      q.before = http_parse_long(v);
    else if (name == "after")
      q.after = http_parse_long(v);
    else if (name == "afterc")
      q.afterc = http_parse_long(v);
    else if (name == "count")
      q.count = http_parse_long(v);
    else if (name == "afterk")
      q.afterk = decoded(v);
    else if (name == "prefix")
      q.prefix = decoded(v);
    else if (name == "from")
      q.from = decoded(v);
    else if (name == "to")
      q.to = decoded(v);
    else if (name == "key")
      q.key = decoded(v);
    else if (name == "v")
      q.v = decoded(v);
    else if (name == "q")
      q.q = decoded(v);
  }
}

// ---------------------------------------------------------------- static files and responses

bool http_static_name_ok(std::string_view name) {
  // These two names consist of allowed characters, so they need their own test. A slash is not
  // allowed, which keeps the name to a single path component.
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

const char* http_content_type(std::string_view name) {
  // The last dot counts, so "app.min.js" is ".js". The match is case-sensitive: ".JS" falls
  // through to text/plain.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "text/plain";
  std::string_view ext = name.substr(dot);
  if (ext == ".html") return "text/html";
  if (ext == ".css") return "text/css";
  if (ext == ".js") return "text/javascript";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".json") return "application/json";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".webmanifest") return "application/manifest+json";
  return "text/plain";
}

// Gives the head alone, to be followed by the body. No Content-Length is sent, so the client takes
// the closing of the connection as the end of the body.
std::string http_head_200(std::string_view content_type) {
  std::string h = "HTTP/1.0 200 OK\r\nContent-Type: ";
  h += content_type;
  if (content_type == "text/html") h += "; charset=utf-8";
  h += "\r\nX-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\nContent-Security-Policy: default-src "
       "'none'; "
       "script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; connect-src 'self'; img-src "
       "'self'; "
       "manifest-src 'self'\r\nConnection: close\r\n\r\n";
  return h;
}

// The status holds both code and reason, as in "403 Forbidden". The message becomes the body, sent
// without a Content-Type.
std::string http_bare(std::string_view status, std::string_view message) {
  std::string r = "HTTP/1.0 ";
  r += status;
  r += "\r\nConnection: close\r\n\r\n";
  r += message;
  return r;
}

// A complete response, body included, so it is sent as it stands with nothing added.
const std::string_view HTTP_404 =
    "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\nX-Content-Type-Options: "
    "nosniff\r\nX-Frame-Options: "
    "DENY\r\nContent-Security-Policy: default-src 'none'\r\nConnection: close\r\n\r\nnot found\n";
