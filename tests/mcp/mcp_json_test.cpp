// The agent server's JSON reader and writer, in process.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "mcp/mcp_json.h"

namespace {

// Runs the JSON reader and writer on short texts and compares the results with tables of expected
// values. Reading goes through parse(), which copies the text into a heap-held struct and fills
// its table from that copy; the tests then look at the root index, the values and the too_many
// flag. Strings are decoded inside the copy, so the struct has to outlive any view taken from its
// table. Writing goes through written(), which collects the writer's output in a string.
struct parsed {
  std::string buf;  // the line; strings are decoded inside it
  json_table t;
  int root = -1;
  bool only_space = false;
};

// Heap-held: a table is a few tens of kilobytes.
std::unique_ptr<parsed> parse(const std::string& text) {
  auto p = std::make_unique<parsed>();
  p->buf = text;
  json_cursor c{p->buf.data(), p->buf.data() + p->buf.size()};
  p->root = jparse(p->t, c);
  // Text left after the first value is judged separately, so accepted() needs both a root and
  // only_space.
  if (p->root >= 0) p->only_space = json_only_space(c);
  return p;
}

bool accepted(const std::string& text) {
  auto p = parse(text);
  return p->root >= 0 && p->only_space;
}

std::string written(const std::string& text) {
  std::string out;
  json_out o(&out);
  jout(o, text);
  // The output is complete only after the flush, so it must come before out is returned.
  EXPECT_EQ(o.flush(), 0);
  return out;
}

TEST(McpJson, AcceptsAndRefusesByTheStrictGrammar) {
  // A form feed does not count as white space, raw control characters inside a string are refused,
  // and a leading zero is refused while "-0" passes.
  struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"{}", true},
      {"[]", true},
      {" \t\r\n[ 1 , {\"a\" : null} ] \r\n", true},
      {"{\"a\":1,}", false},
      {"[1,]", false},
      {"[1 2]", false},
      {"{\"a\" 1}", false},
      {"{1:2}", false},
      {"01", false},
      {"-", false},
      {"1.", false},
      {"1e", false},
      {"1e+", false},
      {".5", false},
      {"+1", false},
      {"tru", false},
      {"nul", false},
      {"True", false},
      {"\"a\x01\"", false},
      {"\"a\tb\"", false},
      {"\"\\q\"", false},
      {"\"\\u12g4\"", false},
      {"\"\\u12\"", false},
      {"\"abc", false},
      {"\f1", false},
      {"[1]x", false},
      {"{\"a\":1}{}", false},
      {"-0", true},
      {"1E-07", true},
      {"[true,false,null]", true},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(accepted(c.text), c.ok) << c.text;
}

TEST(McpJson, NumbersKeepTheirTextAndSaturate) {
  // ival holds the digits before any point or exponent, so "1e2" gives 1 and whole is false.
  // Values out of range clamp instead of wrapping: 18446744073709551716 is 2^64 + 100 and would
  // wrap to 100. The negative limit is -INT64_MAX, not INT64_MIN.
  struct {
    const char* text;
    int64_t ival;
    bool whole;
  } cases[] = {
      {"7.50", 7, false},
      {"-12", -12, true},
      {"1e2", 1, false},
      {"1000", 1000, true},
      {"18446744073709551716", INT64_MAX, true},
      {"9223372036854775808", INT64_MAX, true},
      {"-99999999999999999999", -INT64_MAX, true},
      {"0", 0, true},
  };
  for (const auto& c : cases) {
    auto p = parse(c.text);
    ASSERT_EQ(p->root, 0) << c.text;
    const json_value& v = p->t.v[0];
    EXPECT_EQ(v.kind, JSON_NUMBER);
    EXPECT_EQ(v.str(), c.text);
    EXPECT_EQ(v.ival, c.ival) << c.text;
    EXPECT_EQ(v.whole, c.whole) << c.text;
  }
}

TEST(McpJson, StringsDecodeInPlaceToUtf8) {
  // A surrogate pair joins into one character: d83d and de00 give 0x10000 + (0x3d << 10) + 0x200 =
  // 0x1F600, four bytes in UTF-8. A half without its partner becomes U+FFFD, and the escape after
  // it is still decoded by itself. Raw malformed bytes pass through the reader unchanged.
  struct {
    const char* text;
    std::string decoded;
  } cases[] = {
      {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
      {"\"\\uD83D\\uDE00\"", "\xF0\x9F\x98\x80"},
      {"\"\\ud83d\"", "\xEF\xBF\xBD"},
      {"\"\\ud83dx\"", "\xEF\xBF\xBDx"},
      {"\"\\ud83d\\u0041\"",
       "\xEF\xBF\xBD"
       "A"},
      {"\"\\ud83d\\ud83d\\ude00\"", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"\"\\udc00\"", "\xEF\xBF\xBD"},
      {"\"\\u0000\"", "\xEF\xBF\xBD"},
      {"\"\\u00e9\\u20AC\"", "\xC3\xA9\xE2\x82\xAC"},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t"},
      {"\"\xF8\x80 raw\"", "\xF8\x80 raw"},
  };
  for (const auto& c : cases) {
    auto p = parse(c.text);
    ASSERT_EQ(p->root, 0) << c.text;
    EXPECT_EQ(p->t.v[0].kind, JSON_STRING);
    EXPECT_EQ(std::string(p->t.v[0].str()), c.decoded) << c.text;
  }
}

TEST(McpJson, TableHoldsAtMost256Values) {
  auto array_of = [](int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += i ? ",1" : "1";
    return s + "]";
  };
  auto full = parse(array_of(255));  // 255 numbers and the array: 256 values
  EXPECT_EQ(full->root, 0);
  EXPECT_EQ(full->t.count, 256);
  auto over = parse(array_of(256));
  EXPECT_EQ(over->root, -1);
  EXPECT_TRUE(over->t.too_many);

  std::string deep(256, '[');  // nesting takes a slot per level
  auto nested = parse(deep + std::string(256, ']'));
  EXPECT_EQ(nested->root, 0);
  auto deeper = parse("[" + deep + "]" + std::string(256, ']'));
  EXPECT_EQ(deeper->root, -1);
  EXPECT_TRUE(deeper->t.too_many);
  // A syntax error leaves the flag unset, which tells malformed text from a full table.
  auto bad = parse("[1,]");
  EXPECT_FALSE(bad->t.too_many);
}

TEST(McpJson, MembersAreFoundFirstFirst) {
  auto p = parse("{\"a\":1,\"b\\u0041\":\"x\",\"a\":2}");
  ASSERT_EQ(p->root, 0);
  int a = jget(p->t, 0, "a");
  ASSERT_GE(a, 0);
  EXPECT_EQ(p->t.v[a].str(), "1");
  std::string_view s;
  EXPECT_TRUE(jget_string(p->t, 0, "bA", &s));
  EXPECT_EQ(s, "x");
  EXPECT_FALSE(jget_string(p->t, 0, "a", &s));
  EXPECT_EQ(jget(p->t, 0, "c"), -1);
  EXPECT_EQ(jget(p->t, a, "a"), -1);  // not an object
  // An index of -1 is accepted, so the result of a failed lookup can be passed straight on.
  EXPECT_EQ(jget(p->t, -1, "a"), -1);
}

TEST(McpJson, WriterEscapesAndReplacesMalformedUtf8) {
  struct {
    std::string in, out;
  } cases[] = {
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"\n\r\t", "\\n\\r\\t"},
      {std::string("\x01\x1f\b", 3), "\\u0001\\u001f\\u0008"},
      {"\x7f/", "\x7f/"},
      {"\xC3\xA9\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", "\xC3\xA9\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      {"\xF8\x80\x80", "\\ufffd\\ufffd\\ufffd"},
      {"\xC0\x80", "\\ufffd\\ufffd"},
      {"\xE0\x80\x80", "\\ufffd\\ufffd\\ufffd"},
      {"\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"\xE2\x82x", "\\ufffd\\ufffdx"},
      {"x\xC3", "x\\ufffd"},
  };
  for (const auto& c : cases) EXPECT_EQ(written(c.in), c.out) << c.in;
}

TEST(McpJson, WriterStreamsPastItsBuffer) {
  std::string big(200000, 'a');
  big[150000] = '\n';
  std::string out = written(big);
  // Only the newline grows, from one byte to two, so 200000 becomes 200001 and the escape still
  // starts at 150000.
  EXPECT_EQ(out.size(), big.size() + 1);
  EXPECT_EQ(out.substr(150000, 2), "\\n");
}

}  // namespace
