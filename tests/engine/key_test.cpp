/*
 * Checks the steps that turn a key's text into the form used for comparing, a file name and a
 * shard prefix, and the limits on what a key may be. Most tests run a table of inputs through one
 * function, and the file name test chains them: the mapped name feeds both the shard prefix and
 * the decoding back to the key. Each test keeps its own local strings, so their order does not
 * matter.
 */
#include "engine/key.h"

#include <gtest/gtest.h>

#include "engine/kiv.h"

namespace {

TEST(KeyEncode, Table) {
  // Only a leading dot is replaced, so "x.y" keeps its own, and only ASCII letters are folded: the
  // two bytes of a non-ASCII capital pass unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"Rome", "rome"},
      {".profile", "_profile"},
      {"a/b", "a_b"},
      {"a\\b", "a_b"},
      {"a|b", "a_b"},
      {"a b", "a_b"},
      {"x.y", "x.y"},
      {"\x7f", "_"},
      {"\xc3\x84rger", "\xc3\x84rger"},
      {"-", "-"},
      {"DUE:2025", "due:2025"},
  };
  for (const auto& [in, out] : cases) {
    std::string c;
    ASSERT_EQ(key_encode(in, c), 0) << in;
    EXPECT_EQ(c, out) << in;
  }
  std::string c;
  EXPECT_EQ(key_encode("", c), -1);
  // Encoding cuts an overlong key and still returns 0, so success alone does not prove that the
  // whole key was kept.
  ASSERT_EQ(key_encode(std::string(600, 'a'), c), 0);
  EXPECT_EQ(c.size(), 511u);
}

// The canonical form every key comparison uses: empty, never a cut form,
// for a key that has none, so such a key cannot match another key.
TEST(KeyCanonical, Table) {
  const std::string longest(KIV_CANON_MAX, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {"Rome", "rome"},
      {".a/B", "_a_b"},
      {"", ""},
      {longest, longest},
      {longest + "a", ""},  // would be cut to longest: another key
      {std::string(600, 'a'), ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(key_canonical(in), out) << in.size() << " bytes";
}

TEST(KeyFsname, MappingRoundTripAndShard) {
  std::string name, back, shard;
  ASSERT_EQ(key_fsname("a:b", name), 0);
  // The literal is split because a hex escape would otherwise take the following b as another
  // digit.
  EXPECT_EQ(name,
            "a\xEF\x80\xBA"
            "b");
  ASSERT_EQ(key_prefix(name, shard), 0);
  // After an ASCII first byte the shard is simply two bytes, even where that splits a mapped
  // character.
  EXPECT_EQ(shard, "a\xEF");
  ASSERT_EQ(key_fsdecode(name, back), 0);
  EXPECT_EQ(back, "a:b");
  // The last key starts like a mapped character but ends in 0x41, so decoding must leave it alone.
  for (std::string k : {"\"*:<>?", "plain", "\xEF\x80\x41"}) {
    ASSERT_EQ(key_fsname(k, name), 0);
    ASSERT_EQ(key_fsdecode(name, back), 0);
    EXPECT_EQ(back, k);
  }
  EXPECT_EQ(key_fsname("ab:", name, 4), -1);  // a mapped byte needs 3 bytes and a terminator
  EXPECT_EQ(key_fsname("ab", name, 3), 0);

  // A multi-byte first character stays whole, while a lead byte without its continuation stands
  // alone.
  const std::pair<std::string, std::string> shards[] = {
      {"x", "x"},
      {"rome", "ro"},
      {"\xc3\xa4rger", "\xc3\xa4"},
      {"\xe2\x82\xac"
       "1",
       "\xe2\x82\xac"},
      {"\xf0\x9f\x98\x80z", "\xf0\x9f\x98\x80"},
      {"\xe2"
       "a",
       "\xe2"},
  };
  for (const auto& [n, s] : shards) {
    ASSERT_EQ(key_prefix(n, shard), 0);
    EXPECT_EQ(shard, s);
  }
  EXPECT_EQ(key_prefix("", shard), -1);
}

TEST(KeyPath, NameLimit) {
  std::string path;
  EXPECT_EQ(key_post_path("/d", std::string(255, 'a'), path, nullptr), 1);
  EXPECT_EQ(key_post_path("/d", std::string(90, ':'), path, nullptr), -1);  // 270 bytes as a name
  EXPECT_EQ(key_post_path("/d", "", path, nullptr), 0);
}

TEST(KeysTooLong, Rules) {
  std::string tok;
  size_t len = 0;
  EXPECT_EQ(kiv_keys_too_long("a " + std::string(255, 'k'), &tok, 41, &len), 0);
  EXPECT_EQ(kiv_keys_too_long("a " + std::string(256, 'k'), &tok, 41, &len), 1);
  EXPECT_EQ(len, 256u);
  // The size of 41 includes the terminator, so 40 bytes of the token are copied while len reports
  // all 256.
  EXPECT_EQ(tok, std::string(40, 'k'));
  // A detach token may be 256 bytes with its '-' (a key of 255), no more.
  EXPECT_EQ(kiv_keys_too_long("-" + std::string(255, 'k'), &tok, 41, &len), 0);
  EXPECT_EQ(kiv_keys_too_long("-" + std::string(256, 'k'), &tok, 41, &len), 1);
  EXPECT_EQ(len, 256u);
}

TEST(ScopeKey, Table) {
  const std::pair<std::string, int> cases[] = {
      {"work", 1},
      {"", 0},
      {"-x", 0},
      {"a b", 0},
      {"a,b", 0},
      {"a|b", 0},
      {"Due:2025", 0},
      {std::string(255, 'a'), 1},
      {std::string(256, 'a'), 0},
      {"due", 1},
  };
  for (const auto& [k, want] : cases) EXPECT_EQ(kiv_scope_key_ok(k), want) << k;
}

}  // namespace
