// Base64 encoding and the decoder's layout and symbol rules.
#include "secrets/b64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

std::string enc(const std::string& in, size_t out_size = 0) {
  std::vector<char> out(out_size ? out_size : b64_encoded_size(in.size()));
  long n = b64_encode(in.data(), in.size(), out.data(), out.size());
  if (n < 0) return "<fail>";
  return std::string(out.data(), static_cast<size_t>(n));
}

// Decodes into a buffer of out_size bytes; "<fail>" on -1.
std::string dec(const std::string& text, size_t out_size = 64) {
  std::vector<char> out(out_size);
  long n = b64_decode(text.data(), text.size(), out.data(), out.size());
  if (n < 0) return "<fail>";
  return std::string(out.data(), static_cast<size_t>(n));
}

TEST(B64, EncodesStandardVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\xfd", "//79"},
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(enc(plain), text) << plain;
    EXPECT_EQ(dec(text), plain) << text;
  }
}

TEST(B64, EncodeRefusesAShortOutput) {
  char out[8];
  // One byte needs 4 characters and the terminator.
  EXPECT_EQ(b64_encode("x", 1, out, 4), -1);
  EXPECT_EQ(b64_encode("x", 1, out, 5), 4);
  EXPECT_STREQ(out, "eA==");
  EXPECT_EQ(b64_encode("", 0, out, 1), 0);
  EXPECT_EQ(b64_encode("", 0, out, 0), -1);
  EXPECT_EQ(b64_encoded_size(6000 + 73), 8101u);
}

TEST(B64, DecoderRules) {
  const std::pair<std::string, std::string> cases[] = {
      {" Zm\n9v\tYm\r\nFy ", "foobar"},  // blanks anywhere
      {"Zm9v\0Zm9v"s, "foo"},            // NUL ends the input
      {"Zm9\0v"s, "<fail>"},             // ... but not mid-group
      {"Zg==Zm9v", "f"},                 // after a padded group, nothing counts
      {"Zm8=!!!!", "fo"},
      {"Zg= =", "f"},      // blanks between the two '='
      {"Zg=x", "<fail>"},  // third '=' needs a fourth
      {"=Zg=", "<fail>"},
      {"Z===", "<fail>"},
      {"Zm9", "<fail>"},  // half a group at the end
      {"Zm9v!", "<fail>"},
      {"Zm9v-", "<fail>"},  // URL-safe alphabet is foreign
      {"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(dec(text), want) << text;
}

TEST(B64, DecodeRefusesWhenTheGroupDoesNotFit) {
  EXPECT_EQ(dec("Zm9vYmFy", 6), "foobar");
  EXPECT_EQ(dec("Zm9vYmFy", 5), "<fail>");
  EXPECT_EQ(dec("Zm8=", 2), "fo");
  EXPECT_EQ(dec("Zm8=", 1), "<fail>");
}

TEST(B64, RoundTripsEveryLength) {
  std::string data;
  for (int len = 0; len < 300; len++) {
    ASSERT_EQ(dec(enc(data), data.size() + 1), data) << len;
    data.push_back(static_cast<char>(len * 37 + 11));
  }
}

}  // namespace
