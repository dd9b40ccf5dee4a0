// mcp_json.cpp - the strict request reader and the reply writer; see mcp_json.h.
#include "mcp/mcp_json.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

void skip_space(json_cursor& c) {
  while (c.p < c.end && is_space(*c.p)) ++c.p;
}

// A new slot, or -1 with too_many set.
int new_value(json_table& t, json_kind kind) {
  if (t.count >= JSON_VALUES_MAX) {
    t.too_many = true;
    return -1;
  }
  int i = t.count++;
  json_value& v = t.v[i];
  // Slots are reused from request to request, so every field is reset; a leftover child or next
  // link would attach values of an earlier request.
  v.kind = kind;
  v.lit = JSON_NULL;
  v.whole = false;
  v.text = nullptr;
  v.len = 0;
  v.ival = 0;
  v.first_child = -1;
  v.next = -1;
  v.name = nullptr;
  v.name_len = 0;
  return i;
}

// Writes code point cp (at most U+10FFFF) as UTF-8 at w; returns the new w.
char* put_utf8(char* w, uint32_t cp) {
  // The limits follow the payload bits: 7, 11, 16, then 21. U+00E9 takes the second branch: 0xC0 |
  // 3 gives C3 and 0x80 | 0x29 gives A9.
  if (cp < 0x80) {
    *w++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *w++ = static_cast<char>(0xC0 | (cp >> 6));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *w++ = static_cast<char>(0xE0 | (cp >> 12));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *w++ = static_cast<char>(0xF0 | (cp >> 18));
    *w++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return w;
}

constexpr uint32_t REPLACEMENT = 0xFFFD;

int parse_value(json_table& t, json_cursor& c);

int parse_number(json_table& t, json_cursor& c) {
  char* start = c.p;
  bool neg = false;
  if (c.p < c.end && *c.p == '-') {
    neg = true;
    ++c.p;
  }
  if (c.p >= c.end || !is_digit(*c.p)) return -1;
  // Saturating, so a huge number can never wrap into a small one that
  // passes a range check.
  int64_t mag = 0;
  // A leading zero ends the integer part. For 01 the 1 is left unread, and whoever called the
  // parser then refuses it as an unexpected character.
  if (*c.p == '0') {
    ++c.p;
  } else {
    while (c.p < c.end && is_digit(*c.p)) {
      int d = *c.p - '0';
      // Near the limit: with mag 922337203685477580, a digit 7 still fits and gives INT64_MAX
      // exactly, while 8 saturates. Once there, further digits leave it unchanged.
      mag = mag > (INT64_MAX - d) / 10 ? INT64_MAX : mag * 10 + d;
      ++c.p;
    }
  }
  bool whole = true;
  if (c.p < c.end && *c.p == '.') {
    ++c.p;
    if (c.p >= c.end || !is_digit(*c.p)) return -1;
    while (c.p < c.end && is_digit(*c.p)) ++c.p;
    whole = false;
  }
  if (c.p < c.end && (*c.p == 'e' || *c.p == 'E')) {
    ++c.p;
    if (c.p < c.end && (*c.p == '+' || *c.p == '-')) ++c.p;
    if (c.p >= c.end || !is_digit(*c.p)) return -1;
    while (c.p < c.end && is_digit(*c.p)) ++c.p;
    // Cleared for a fraction or an exponent, even in 7.0 or 1e2. ival then holds only the digits
    // before it, 1 for 1e2, so it is the number's value only while whole is true.
    whole = false;
  }
  int i = new_value(t, JSON_NUMBER);
  if (i < 0) return -1;
  json_value& v = t.v[i];
  v.text = start;
  v.len = static_cast<size_t>(c.p - start);
  v.ival = neg ? -mag : mag;
  v.whole = whole;
  return i;
}

int parse_literal(json_table& t, json_cursor& c) {
  static const struct {
    const char* word;
    size_t len;
    json_literal lit;
  } words[] = {{"true", 4, JSON_TRUE}, {"false", 5, JSON_FALSE}, {"null", 4, JSON_NULL}};
  for (const auto& w : words) {
    // The length test keeps memcmp inside the line. Nothing checks what follows the word: truex
    // yields true, and the stray x fails in the caller.
    if (static_cast<size_t>(c.end - c.p) >= w.len && std::memcmp(c.p, w.word, w.len) == 0) {
      int i = new_value(t, JSON_LITERAL);
      if (i < 0) return -1;
      t.v[i].lit = w.lit;
      t.v[i].text = c.p;
      t.v[i].len = w.len;
      c.p += w.len;
      return i;
    }
  }
  return -1;
}

int parse_string(json_table& t, json_cursor& c) {
  // The slot is taken first: the value count, not the decoding, decides
  // whether a request is too large.
  int i = new_value(t, JSON_STRING);
  if (i < 0) return -1;
  const char* s;
  size_t n;
  if (jstring(c, &s, &n) != 0) return -1;
  t.v[i].text = s;
  t.v[i].len = n;
  return i;
}

// Elements or members up to the closing bracket; links them as children.
int parse_container(json_table& t, json_cursor& c, bool object) {
  // Taken before the children, so a parent has a lower index than its descendants. {"a":1,"b":[2]}
  // fills slot 0 with the object, 1 with the number of a, 2 with the array and 3 with its 2; slot
  // 0 has first_child 1, and slot 1 has next 2.
  int i = new_value(t, object ? JSON_OBJECT : JSON_ARRAY);
  if (i < 0) return -1;
  ++c.p;  // the opening bracket
  const char close = object ? '}' : ']';
  skip_space(c);
  // An empty container is accepted only here. After a comma the loop demands another element, so
  // [1,] and {"a":1,} fail.
  if (c.p < c.end && *c.p == close) {
    ++c.p;
    return i;
  }
  int last = -1;
  for (;;) {
    skip_space(c);
    const char* name = nullptr;
    size_t name_len = 0;
    if (object) {
      if (c.p >= c.end || *c.p != '"') return -1;
      if (jstring(c, &name, &name_len) != 0) return -1;
      skip_space(c);
      if (c.p >= c.end || *c.p != ':') return -1;
      ++c.p;
    }
    int child = parse_value(t, c);
    if (child < 0) return -1;
    // Set after parse_value, because new_value clears the name when the child takes its slot.
    t.v[child].name = name;
    t.v[child].name_len = name_len;
    if (last < 0)
      t.v[i].first_child = child;
    else
      t.v[last].next = child;
    last = child;
    skip_space(c);
    if (c.p >= c.end) return -1;
    if (*c.p == ',') {
      ++c.p;
      continue;
    }
    if (*c.p == close) {
      ++c.p;
      return i;
    }
    return -1;
  }
}

// Nesting depth is bounded by the table: every level takes a slot.
int parse_value(json_table& t, json_cursor& c) {
  skip_space(c);
  if (c.p >= c.end) return -1;
  switch (*c.p) {
    case '{':
      return parse_container(t, c, true);
    case '[':
      return parse_container(t, c, false);
    case '"':
      return parse_string(t, c);
    case 't':
    case 'f':
    case 'n':
      return parse_literal(t, c);
    default:
      if (*c.p == '-' || is_digit(*c.p)) return parse_number(t, c);
      return -1;
  }
}

}  // namespace

// Reads four hex digits in either case, or returns -1 if there are fewer or another character
// appears: 00e9 gives 14 * 16 + 9 = 233.
int jhex4(const char* s, const char* end) {
  if (end - s < 4) return -1;
  int v = 0;
  for (int k = 0; k < 4; ++k) {
    char ch = s[k];
    int d;
    if (ch >= '0' && ch <= '9')
      d = ch - '0';
    else if (ch >= 'a' && ch <= 'f')
      d = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F')
      d = ch - 'A' + 10;
    else
      return -1;
    v = v * 16 + d;
  }
  return v;
}

// On success the result points into the source buffer, without a terminator, and the cursor is
// past the closing quote. On failure the cursor stays at the opening quote, but the text may
// already be partly overwritten.
int jstring(json_cursor& c, const char** out, size_t* out_len) {
  if (c.p >= c.end || *c.p != '"') return -1;
  char* w = c.p;  // decoded bytes overwrite the source from the quote on
  char* r = c.p + 1;
  // Invariant: w < r, since every escape is at least as long as its
  // decoded form and the opening quote is never written back.
  while (r < c.end) {
    unsigned char ch = static_cast<unsigned char>(*r);
    if (ch == '"') {
      *out = c.p;
      *out_len = static_cast<size_t>(w - c.p);
      c.p = r + 1;
      return 0;
    }
    if (ch < 32) return -1;
    if (ch != '\\') {
      *w++ = *r++;
      continue;
    }
    if (r + 1 >= c.end) return -1;
    char e = r[1];
    char simple = 0;
    switch (e) {
      case '"':
        simple = '"';
        break;
      case '\\':
        simple = '\\';
        break;
      case '/':
        simple = '/';
        break;
      case 'b':
        simple = '\b';
        break;
      case 'f':
        simple = '\f';
        break;
      case 'n':
        simple = '\n';
        break;
      case 'r':
        simple = '\r';
        break;
      case 't':
        simple = '\t';
        break;
      case 'u':
        break;
      default:
        return -1;
    }
    if (simple) {
      *w++ = simple;
      r += 2;
      continue;
    }
    int cp = jhex4(r + 2, c.end);
    if (cp < 0) return -1;
    r += 6;
    uint32_t code = static_cast<uint32_t>(cp);
    if (code >= 0xD800 && code <= 0xDBFF) {
      // A high surrogate pairs only with an escaped low one right after it;
      // otherwise it stands alone and the next escape is read on its own.
      int lo = (c.end - r >= 6 && r[0] == '\\' && r[1] == 'u') ? jhex4(r + 2, c.end) : -1;
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
        r += 6;
      } else {
        code = REPLACEMENT;
      }
    } else if ((code >= 0xDC00 && code <= 0xDFFF) || code == 0) {
      code = REPLACEMENT;
    }
    w = put_utf8(w, code);
  }
  return -1;
}

// Starts a new request: emptying the table invalidates the indexes handed out for the previous
// one. On -1, too_many separates a full table from bad syntax.
int jparse(json_table& t, json_cursor& c) {
  t.count = 0;
  t.too_many = false;
  return parse_value(t, c);
}

bool json_only_space(json_cursor& c) {
  skip_space(c);
  return c.p == c.end;
}

// Walks the members in source order, so the first of duplicate names wins. An index of -1 or a
// value that is not an object gives -1, which lets lookups be chained without a test between them.
int jget(const json_table& t, int obj, std::string_view name) {
  if (obj < 0 || obj >= t.count || t.v[obj].kind != JSON_OBJECT) return -1;
  for (int k = t.v[obj].first_child; k >= 0; k = t.v[k].next)
    if (t.v[k].member_name() == name) return k;
  return -1;
}

bool jget_string(const json_table& t, int obj, std::string_view name, std::string_view* out) {
  int k = jget(t, obj, name);
  if (k < 0 || t.v[k].kind != JSON_STRING) return false;
  *out = t.v[k].str();
  return true;
}

// ---------------------------------------------------------------- writer

void json_out::raw(std::string_view text) {
  while (!text.empty()) {
    // flush empties the buffer even when writing fails, so there is room afterwards and the loop
    // ends. Text longer than the buffer goes out in pieces.
    if (used_ == sizeof buf_) (void)flush();  // after a failure, output is dropped
    size_t room = sizeof buf_ - used_;
    size_t take = text.size() < room ? text.size() : room;
    std::memcpy(buf_ + used_, text.data(), take);
    used_ += take;
    text.remove_prefix(take);
  }
}

void json_out::raw_char(char c) { raw(std::string_view(&c, 1)); }

int json_out::flush() {
  // A failure is sticky: after one failed write nothing more is sent to the descriptor, and each
  // later flush returns -1.
  if (!failed_ && used_ > 0) {
    if (sink_)
      sink_->append(buf_, used_);
    else if (fs_write_all(fd_, buf_, used_) != 0)
      failed_ = true;
  }
  used_ = 0;
  return failed_ ? -1 : 0;
}

namespace {

// Length of the well-formed UTF-8 sequence at s (RFC 3629), or 0.
size_t utf8_len(const unsigned char* s, size_t n) {
  unsigned char b = s[0];
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    need = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 3;
    // The second byte is narrowed where a lead byte would otherwise admit overlong forms (E0
    // 80..9F, F0 80..8F), surrogates (ED A0..BF) or values above U+10FFFF (F4 90..BF).
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (n < need) return 0;
  if (s[1] < lo || s[1] > hi) return 0;
  for (size_t k = 2; k < need; ++k)
    if (s[k] < 0x80 || s[k] > 0xBF) return 0;
  return need;
}

}  // namespace

void jout(json_out& out, std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  size_t i = 0, run = 0;  // [run, i) is a stretch copied as it is
  auto flush_run = [&] {
    if (i > run) out.raw(std::string_view(text.data() + run, i - run));
  };
  while (i < n) {
    unsigned char b = s[i];
    if (b >= 0x20 && b < 0x80 && b != '"' && b != '\\') {
      ++i;
      continue;
    }
    if (b >= 0x80) {
      size_t k = utf8_len(s + i, n - i);
      if (k) {
        i += k;
        continue;
      }
    }
    flush_run();
    char esc[8];
    const char* e = esc;
    size_t elen = 2;
    switch (b) {
      case '"':
        e = "\\\"";
        break;
      case '\\':
        e = "\\\\";
        break;
      case '\n':
        e = "\\n";
        break;
      case '\r':
        e = "\\r";
        break;
      case '\t':
        e = "\\t";
        break;
      default:
        if (b < 0x20) {
          static const char hex[] = "0123456789abcdef";
          std::copy_n("\\u00", 4, esc);  // the first four of six: no terminator
          esc[4] = hex[b >> 4];
          esc[5] = hex[b & 15];
          elen = 6;
        } else {
          e = "\\ufffd";  // not part of a well-formed sequence
          elen = 6;
        }
    }
    out.raw(std::string_view(e, elen));
    ++i;
    run = i;
  }
  flush_run();
}

void jout_long(json_out& out, long n) {
  char b[24];
  int len = std::snprintf(b, sizeof b, "%ld", n);
  if (len > 0) out.raw(std::string_view(b, static_cast<size_t>(len)));
}
