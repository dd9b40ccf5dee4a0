// Fuzzes the agent server's JSON reader and writer.
//
// Invariants checked on every input:
//  - parsing never reads or writes outside the line (ASan), and a value's
//    text, name and links stay inside the line and the table;
//  - a decoded string never holds a NUL byte;
//  - the writer's output for any bytes is a JSON string body: no raw byte
//    below 32, no unescaped quote, and well-formed UTF-8 throughout.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz.h"
#include "mcp/mcp_json.h"

namespace {

bool utf8_ok(const unsigned char* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    unsigned char b = s[i];
    size_t need = b < 0x80                   ? 1
                  : (b >= 0xC2 && b <= 0xDF) ? 2
                  : (b >= 0xE0 && b <= 0xEF) ? 3
                  : (b >= 0xF0 && b <= 0xF4) ? 4
                                             : 0;
    if (need == 0 || i + need > n) return false;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
    if (need > 1 && (s[i + 1] < lo || s[i + 1] > hi)) return false;
    for (size_t k = 2; k < need; ++k)
      if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
    i += need;
  }
  return true;
}

void check_writer(const uint8_t* data, size_t size) {
  std::string text;
  {
    json_out out(&text);
    jout(out, std::string_view(reinterpret_cast<const char*>(data), size));
    fuzz_check(out.flush() == 0);
  }
  const auto* got = reinterpret_cast<const unsigned char*>(text.data());
  fuzz_check(utf8_ok(got, text.size()));
  for (size_t i = 0; i < text.size(); ++i) {
    fuzz_check(got[i] >= 0x20);
    if (got[i] == '\\') {
      ++i;  // the escaped byte
      fuzz_check(i < text.size());
    } else {
      fuzz_check(got[i] != '"');
    }
  }
  // Round trip: the reader takes every string the writer makes, and gives
  // back the original when that was well-formed UTF-8 without a NUL.
  std::string quoted = "\"" + text + "\"";
  static json_table t;
  json_cursor c{quoted.data(), quoted.data() + quoted.size()};
  int v = jparse(t, c);
  fuzz_check(v == 0 && t.v[0].kind == JSON_STRING && json_only_space(c));
  if (utf8_ok(data, size) && std::memchr(data, 0, size) == nullptr)
    fuzz_check(t.v[0].str() == std::string_view(reinterpret_cast<const char*>(data), size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65535) return 0;
  std::vector<char> line(data, data + size);
  char* begin = line.data();
  char* end = begin + size;
  static json_table table;
  json_cursor c{begin, end};
  int root = jparse(table, c);
  fuzz_check(c.p >= begin && c.p <= end);
  fuzz_check(table.count >= 0 && table.count <= JSON_VALUES_MAX);
  if (root >= 0) {
    fuzz_check(root < table.count);
    (void)json_only_space(c);
    for (int i = 0; i < table.count; ++i) {
      const json_value& v = table.v[i];
      fuzz_check(v.first_child >= -1 && v.first_child < table.count);
      fuzz_check(v.next >= -1 && v.next < table.count);
      if (v.text) fuzz_check(v.text >= begin && v.text + v.len <= end);
      if (v.name) fuzz_check(v.name >= begin && v.name + v.name_len <= end);
      if (v.kind == JSON_STRING) fuzz_check(std::memchr(v.text, 0, v.len) == nullptr);
      if (v.kind == JSON_NUMBER) fuzz_check(v.len > 0);
    }
    (void)jget(table, root, "id");
  }
  check_writer(data, size);
  return 0;
}
