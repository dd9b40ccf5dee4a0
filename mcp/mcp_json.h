// mcp_json.h - the agent server's own JSON reader and writer.
//
// Reader: one request line is parsed into a fixed table of at most
// JSON_VALUES_MAX values; nothing is allocated. The reader is strict: white
// space is blank, tab, CR and LF only; no trailing commas; member names are
// strings; every raw byte below 32 inside a string is refused, and so is any
// escape other than \" \\ \/ \b \f \n \r \t \uXXXX. Strings are decoded in
// place in the caller's line buffer (a decoded string is never longer than
// its escaped form), so a value's text points into that buffer and lives as
// long as it does. \u escapes become UTF-8: a high surrogate directly
// followed by an escaped low surrogate becomes one four-byte character; a
// lone surrogate, and \u0000, become U+FFFD (so a decoded string never holds
// a NUL). Other bytes, including invalid UTF-8, are kept as they are; the
// writer is what makes output well formed.
//
// Numbers keep the text exactly as written (a request id is echoed that
// way) together with the integer value of their leading digits, which
// saturates at +-INT64_MAX instead of wrapping, and a whole-number flag (no
// fraction and no exponent). Duplicate member names are kept; jget finds the
// first.
//
// Writer: json_out buffers output to a descriptor and flushes when full and
// on json_out_flush; jout writes text as the inside of a JSON string,
// escaping what JSON needs and replacing every byte that is not part of a
// well-formed UTF-8 sequence by \ufffd. A failed write is remembered
// (failed()) and everything after it is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr int JSON_VALUES_MAX = 256;

enum json_kind : uint8_t { JSON_OBJECT, JSON_ARRAY, JSON_STRING, JSON_NUMBER, JSON_LITERAL };
enum json_literal : uint8_t { JSON_NULL, JSON_TRUE, JSON_FALSE };

struct json_value {
  json_kind kind;
  json_literal lit;  // literals only
  bool whole;        // numbers: no fraction and no exponent
  const char* text;  // strings: decoded text; numbers: as written
  size_t len;
  int64_t ival;      // numbers: value of the leading digits, saturated
  int first_child;   // objects and arrays: first element, or -1
  int next;          // next sibling in the parent, or -1
  const char* name;  // object members: the decoded member name
  size_t name_len;
  std::string_view str() const { return {text, len}; }
  std::string_view member_name() const { return {name, name_len}; }
};

struct json_table {
  json_value v[JSON_VALUES_MAX];
  int count = 0;
  bool too_many = false;  // the last parse ran out of slots
};

// A position in a mutable line buffer; strings are decoded in place.
struct json_cursor {
  char* p;
  char* end;
};

// Parses one value at the cursor (leading white space skipped) into the
// table, which is reset first. The cursor is left after the value. Returns
// the value's index, or -1 (table.too_many tells when slots ran out).
[[nodiscard]] int jparse(json_table& table, json_cursor& cursor);
// Skips white space; true when the cursor then stands at the end.
bool json_only_space(json_cursor& cursor);
// The first member of that name of an object value, or -1 (also when obj is
// not an object or is -1).
int jget(const json_table& table, int obj, std::string_view name);
// The string value of a member, or false when absent or not a string.
bool jget_string(const json_table& table, int obj, std::string_view name, std::string_view* out);
// Decodes one string whose opening quote is at the cursor. The decoded
// bytes start where the quote stood; *out/*out_len receive them and the
// cursor moves past the closing quote. 0 / -1 (invalid string).
[[nodiscard]] int jstring(json_cursor& cursor, const char** out, size_t* out_len);
// Four hex digits of either case at s: their value, or -1.
int jhex4(const char* s, const char* end);

class json_out {
 public:
  explicit json_out(int fd) : fd_(fd) {}
  // Collects the output in memory instead (tests and fuzzing).
  explicit json_out(std::string* sink) : sink_(sink) {}
  json_out(const json_out&) = delete;
  json_out& operator=(const json_out&) = delete;
  // Raw bytes, written as they are.
  void raw(std::string_view text);
  void raw_char(char c);
  // Writes buffered bytes. 0 / -1 (this or an earlier write failed).
  int flush();
  bool failed() const { return failed_; }

 private:
  int fd_ = -1;
  std::string* sink_ = nullptr;
  char buf_[65536];
  size_t used_ = 0;
  bool failed_ = false;
};

// Text as the inside of a JSON string (see the header comment).
void jout(json_out& out, std::string_view text);
// A decimal integer, raw.
void jout_long(json_out& out, long n);
