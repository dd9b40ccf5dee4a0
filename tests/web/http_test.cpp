// Request parsing of the web server, in process: header lookup, framing,
// query decoding and the reader's order of checks, on memory sources.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "web/http.h"

namespace {

// Hands out the given chunks one per receive; then end of stream, or the
// deadline result when `stall` is set. Counts receives after the head.
struct chunk_source {
  // Chunks are used up in place. One longer than the caller's buffer stays current and loses the
  // part already copied, so 10 bytes read through a 4-byte buffer arrive as 4, 4 and 2.
  std::vector<std::string> chunks;
  size_t next = 0;
  bool stall = false;
  int calls = 0;
  static int64_t recv(void* ctx, char* buf, size_t n, int64_t) {
    auto* s = static_cast<chunk_source*>(ctx);
    // Counted before the end check, so a receive that finds no chunk left counts as well. A reader
    // that waits once more after the last chunk shows up as one extra call.
    ++s->calls;
    if (s->next == s->chunks.size()) return s->stall ? -2 : 0;
    std::string& c = s->chunks[s->next];
    size_t k = c.size() < n ? c.size() : n;
    c.copy(buf, k);
    if (k == c.size())
      ++s->next;
    else
      c.erase(0, k);
    return static_cast<int64_t>(k);
  }
  // The source carries a bare pointer to this object, which must therefore outlive the read.
  http_source src() { return http_source{recv, this}; }
};

// Each call gets a fresh source, but the request belongs to the caller and is often reused, so a
// read has to replace whatever the one before left in it.
http_read_result read_all(std::vector<std::string> chunks, http_request& req, bool stall = false,
                          int* calls = nullptr) {
  chunk_source s;
  s.chunks = std::move(chunks);
  s.stall = stall;
  http_read_result r = http_read_request(s.src(), req, 8765, 0);
  if (calls) *calls = s.calls;
  return r;
}

TEST(HttpHeader, MatchesOnlyWholeHeaderLinesInAnyCase) {
  // The name sits in the query of the request line and at the end of X-Host before it appears as a
  // header of its own. Of the two real Host lines the first wins, without the blanks before its
  // value.
  std::string_view head = "GET /x?Host:evil HTTP/1.0\r\nX-Host: a\r\nhOsT:  \t127.0.0.1\r\nHost: second";
  std::string_view v;
  EXPECT_EQ(http_header(head, "host", &v), 1);
  EXPECT_EQ(v, "127.0.0.1");
  EXPECT_EQ(http_header(head, "origin", &v), 0);
  EXPECT_EQ(v, "");
  // An empty value is present.
  EXPECT_EQ(http_header("GET / HTTP/1.0\r\nOrigin:\r\n", "origin", &v), 1);
  EXPECT_EQ(v, "");
}

TEST(HttpContentLength, IsReadAsAHeaderWithDigitsOnly) {
  // Result is 1 for a usable length, 0 for no such header and -1 for a malformed or contradictory
  // one. A repeat with the same number passes, and a number too large for 64 bits sticks at
  // UINT64_MAX instead of wrapping to a small length.
  struct row {
    const char* head;
    int result;
    uint64_t length;
  } rows[] = {
      {"POST /a HTTP/1.0\r\nContent-Length: 12", 1, 12},
      {"POST /a HTTP/1.0\r\ncontent-length:7 \t", 1, 7},
      {"POST /a HTTP/1.0\r\nCONTENT-LENGTH: 3", 1, 3},
      // The name inside a URL or another header's value is not the header.
      {"POST /a?x=Content-Length:60000 HTTP/1.0\r\nX: Content-Length: 9", 0, 0},
      {"POST /a HTTP/1.0\r\nX-Content-Length: 9", 0, 0},
      {"POST /a HTTP/1.0\r\nContent-Length: 3\r\nContent-Length: 3", 1, 3},
      {"POST /a HTTP/1.0\r\nContent-Length: 3\r\nContent-Length: 4", -1, 0},
      {"POST /a HTTP/1.0\r\nContent-Length: -1", -1, 0},
      {"POST /a HTTP/1.0\r\nContent-Length: 3x", -1, 0},
      {"POST /a HTTP/1.0\r\nContent-Length: 0x10", -1, 0},
      {"POST /a HTTP/1.0\r\nContent-Length: ", -1, 0},
      {"POST /a HTTP/1.0\r\nContent-Length: 1 2", -1, 0},
      {"POST /a HTTP/1.0\r\nContent-Length: 99999999999999999999999999", 1, UINT64_MAX},
  };
  for (const row& r : rows) {
    uint64_t n = 0;
    EXPECT_EQ(http_content_length(r.head, &n), r.result) << r.head;
    // The length means something only with result 1, so the other rows leave it unchecked.
    if (r.result == 1) {
      EXPECT_EQ(n, r.length) << r.head;
    }
  }
}

TEST(HttpQuery, DecodesFieldsAndKeepsTheLastOfARepeat) {
  web_query q;
  http_parse_query("keys=a+b%2Cc&or=1&id=12x&count=-3&tag=&q=100%&v=a%00b&keys2=z&meta=0&key=1&key=2&bogus",
                   q);
  EXPECT_EQ(q.keys, "a b,c");
  EXPECT_TRUE(q.any);
  EXPECT_FALSE(q.meta);
  // A number is read up to its first non-digit, so 12x gives 12. The unknown field and keys2 leave
  // the known ones alone, since a name has to match whole.
  EXPECT_EQ(q.id, 12);
  EXPECT_EQ(q.count, -3);
  EXPECT_TRUE(q.has_tag);
  EXPECT_EQ(q.tag, "");
  EXPECT_FALSE(q.has_url);
  EXPECT_EQ(q.q, "100%");
  EXPECT_EQ(q.v, "a");
  EXPECT_EQ(q.key, "2");
  http_parse_query("keys=a%09b&id=99999999999999999999999", q);
  EXPECT_EQ(q.keys, "a\tb");
  EXPECT_EQ(q.id, LONG_MAX);
  // The same object was parsed into before with or=1, so this shows that a parse starts from
  // cleared fields.
  EXPECT_FALSE(q.any);
  // A NUL sent as it is ends the value as a decoded one does.
  http_parse_query(std::string_view("v=blobs/a\0/../x&q=b%2", 21), q);
  // The explicit length, 9 + 1 + 5 + 6 = 21, carries the literal past its NUL. Only the rest of
  // that value is dropped: q after the ampersand is still read, and its cut-off escape stays as
  // typed.
  EXPECT_EQ(q.v, "blobs/a");
  EXPECT_EQ(q.q, "b%2");
}

TEST(HttpStatic, NamesAndTypes) {
  // A percent escape is refused as it stands, not decoded first. Dots are refused only when they
  // are the whole name, which is why ..x passes below.
  for (const char* bad : {"", ".", "..", "sub/x.js", "%2e%2e", "a b", "x\\y"})
    EXPECT_FALSE(http_static_name_ok(bad));
  for (const char* good : {"index.html", "app.js", "a-b_c.css", "..x"})
    EXPECT_TRUE(http_static_name_ok(good));
  EXPECT_STREQ(http_content_type("README"), "text/plain");
  EXPECT_STREQ(http_content_type("a.webmanifest"), "application/manifest+json");
  EXPECT_STREQ(http_content_type("a.js"), "text/javascript");
  EXPECT_STREQ(http_content_type("a.exe"), "text/plain");
  // The status line "HTTP/1.0 200 OK" and its line end take 15 + 2 = 17 bytes, so the type must be
  // the first header.
  EXPECT_EQ(http_head_200("text/html").find("Content-Type: text/html; charset=utf-8\r\n"), 17u);
}

TEST(HttpRead, ARequestOfExactlyTheBufferIsServedOneByteMoreIsTooLong) {
  auto req = std::make_unique<http_request>();
  std::string head = "POST /api/put HTTP/1.0\r\nContent-Length: ";
  // Fill so that head + body is exactly HTTP_REQUEST_MAX bytes.
  size_t fixed = head.size() + 5 + 4;  // five length digits, the blank line
  // The sum counts on a body length of five digits. If HTTP_REQUEST_MAX changes so that this no
  // longer holds, the size assertion below fails before the reads are judged.
  std::string body(HTTP_REQUEST_MAX - fixed, 'x');
  std::string full = head + std::to_string(body.size()) + "\r\n\r\n" + body;
  ASSERT_EQ(full.size(), HTTP_REQUEST_MAX);
  EXPECT_EQ(read_all({full.substr(0, 1000), full.substr(1000)}, *req), HTTP_READ_OK);
  EXPECT_EQ(req->body.size(), body.size());

  // One more byte is both declared and sent. The first 200 bytes hold the whole head, so the
  // declared length is known from the first chunk.
  std::string over = head + std::to_string(body.size() + 1) + "\r\n\r\n" + body + "y";
  int calls = 0;
  EXPECT_EQ(read_all({over.substr(0, 200), over.substr(200)}, *req, false, &calls), HTTP_READ_TOO_LONG);
}

TEST(HttpRead, RefusalsComeBeforeAnyWaitForTheBody) {
  struct row {
    const char* head;
    http_read_result want;
  } rows[] = {
      {"POST /api/put HTTP/1.0\r\nHost: evil.example\r\nContent-Length: 10\r\n\r\n", HTTP_READ_HOST},
      {"POST /api/put HTTP/1.0\r\nSec-Fetch-Site: cross-site\r\nContent-Length: 10\r\n\r\n",
       HTTP_READ_CROSS_ORIGIN},
      {"POST /api/put HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", HTTP_READ_BAD},
      {"POST /api/put HTTP/1.0\r\nContent-Length: 1\r\ncontent-length: 2\r\n\r\n", HTTP_READ_BAD},
      {"POST /api/put HTTP/1.0\r\nContent-Length: 70000\r\n\r\n", HTTP_READ_TOO_LONG},
  };
  for (const row& r : rows) {
    auto req = std::make_unique<http_request>();
    int calls = 0;
    // The source stalls after the head: a read for the body would be a
    // second receive.
    EXPECT_EQ(read_all({r.head}, *req, true, &calls), r.want) << r.head;
    // One receive brings the whole head, and each refusal must be decided from it alone, though
    // the declared bodies never come.
    EXPECT_EQ(calls, 1) << r.head;
  }
}

TEST(HttpRead, FramingCutsAtTheDeclaredLengthAndRefusesNul) {
  auto req = std::make_unique<http_request>();
  // Six bytes follow the head but three are declared, so the body stops at abc. The target is
  // split at the question mark, which belongs to neither part.
  EXPECT_EQ(read_all({"POST /api/put?keys=a HTTP/1.0\r\nContent-Length: 3\r\n\r\nabcdef"}, *req),
            HTTP_READ_OK);
  EXPECT_EQ(req->body, "abc");
  EXPECT_EQ(req->path, "/api/put");
  EXPECT_EQ(req->query, "keys=a");
  // A declared length of 0 gives an empty body even though bytes follow, unlike a missing length,
  // which takes what came with the head.
  EXPECT_EQ(read_all({"POST /api/put HTTP/1.0\r\nContent-Length: 0\r\n\r\nabc"}, *req), HTTP_READ_OK);
  EXPECT_EQ(req->body, "");
  // Without a length the body is what came with the head.
  EXPECT_EQ(read_all({"POST /api/put HTTP/1.0\r\n\r\nabc"}, *req), HTTP_READ_OK);
  EXPECT_EQ(req->body, "abc");
  // The size is given because the literal holds a NUL: 45 bytes of head and blank line plus 3 of
  // body make 48.
  std::string nul("POST /api/put HTTP/1.0\r\nContent-Length: 3\r\n\r\na\0b", 48);
  EXPECT_EQ(read_all({nul}, *req), HTTP_READ_BAD);
  // A body that never arrives.
  EXPECT_EQ(read_all({"POST /api/put HTTP/1.0\r\nContent-Length: 30\r\n\r\nabc"}, *req), HTTP_READ_TOO_LONG);
}

TEST(HttpRead, SilentCasesAndTheRequestLine) {
  auto req = std::make_unique<http_request>();
  EXPECT_EQ(read_all({}, *req), HTTP_READ_SILENT);
  EXPECT_EQ(read_all({"GARBAGE\r\n\r\n"}, *req), HTTP_READ_SILENT);
  // The host check comes before the request line is looked at.
  EXPECT_EQ(read_all({"GARBAGE\r\nHost: evil.example\r\n\r\n"}, *req), HTTP_READ_HOST);
  EXPECT_EQ(read_all({"GARBAGE\r\nHost: localhost\r\n\r\n"}, *req), HTTP_READ_SILENT);
  // Only the first question mark splits the target; the second stays in the query.
  EXPECT_EQ(read_all({"GET /a?b=c?d HTTP/1.0\r\n\r\n"}, *req), HTTP_READ_OK);
  EXPECT_EQ(req->method, "GET");
  EXPECT_EQ(req->path, "/a");
  EXPECT_EQ(req->query, "b=c?d");
  // Without a blank line the whole text is the head.
  EXPECT_EQ(read_all({"GET /x HTTP/1.0\r\nHost: localhost"}, *req), HTTP_READ_OK);
  EXPECT_EQ(req->path, "/x");
  // One cut off by the deadline is not answered.
  EXPECT_EQ(read_all({"GET /x HTTP/1.0\r\nHost: localhost"}, *req, true), HTTP_READ_SILENT);
}

TEST(HttpRead, ResetWipesEveryReceivedByte) {
  auto req = std::make_unique<http_request>();
  std::string secret = "POST /api/reveal HTTP/1.0\r\nContent-Length: 21\r\n\r\nhunter2\nkivc:abcdefgh";
  ASSERT_EQ(read_all({secret}, *req), HTTP_READ_OK);
  // Without this the wipe check could pass on a buffer that never held the text.
  ASSERT_NE(std::string_view(req->buf, req->held).find("hunter2"), std::string_view::npos);
  // Saved first, because the reset sets held to 0. The loop runs to held inclusive and so covers
  // one byte past the received text.
  size_t held = req->held;
  http_request_reset(*req);
  for (size_t i = 0; i <= held; ++i) ASSERT_EQ(req->buf[i], '\0') << i;
  EXPECT_EQ(req->held, 0u);
  EXPECT_TRUE(req->body.empty());
}

TEST(HttpRead, UploadRoutesReadTheirOwnBodies) {
  auto req = std::make_unique<http_request>();
  EXPECT_EQ(read_all({"POST /api/import-bundle HTTP/1.0\r\nContent-Length: 200000\r\n\r\nabc"}, *req),
            HTTP_READ_OK);
  EXPECT_TRUE(req->upload);
  EXPECT_EQ(req->body, "abc");
  // An ordinary route is refused at 70000, yet here the read succeeds with 3 of 200000 bytes
  // present. The request keeps the declared length, and upload marks that the rest is still to be
  // read.
  EXPECT_EQ(req->content_length, 200000u);
}

}  // namespace
