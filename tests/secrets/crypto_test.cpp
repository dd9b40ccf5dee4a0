// The cipher envelope: known answers, round trips, and every way an
// envelope can be wrong.
#include "secrets/kiv_crypto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "secrets/b64.h"

namespace {

// Cheap parameters for tests that are not about the derivation itself.
constexpr uint64_t kFastKdf = (uint64_t{1} << 32) | 8u;

// Writes the high nibble first, so the byte 0x4f becomes "4f". The digits are lower case, as in
// the expected strings the tests compare against.
std::string hex(const uint8_t* p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}

// Makes predictable salts, keys and nonces: seq(0x10, 24) runs from 0x10 to 0x27. The cast keeps
// the low eight bits, so a run past 255 would start again at 0.
std::vector<uint8_t> seq(uint8_t from, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(from + i);
  return v;
}

// The buffer size includes room for a terminator that the returned length leaves out, so the
// string is built from n and not from out.size().
std::string text_form(const kivc_bytes& env) {
  std::vector<char> out(b64_encoded_size(env.size()));
  long n = b64_encode(env.data(), env.size(), out.data(), out.size());
  EXPECT_GT(n, 0);
  return "kivc:" + std::string(out.data(), static_cast<size_t>(n));
}

// Callers pass a length of 10, which leaves out the terminator; sizeof would give 11 and derive
// another key.
const char kPass[] = "passphrase";

TEST(Crypto, Argon2idKnownAnswer) {
  auto salt = seq(0, 16);
  uint8_t key[32];
  ASSERT_EQ(kivc_derive_key(key, kPass, 10, nullptr, 0, salt.data(), kivc_default_kdf()), 0);
  EXPECT_EQ(hex(key, 32), "526f877abf9bf864b88cf02ef0ed67cfc817734d47b9e615840ea188f322fcf0");
}

// With the salt and nonce fixed, encryption is repeatable and the whole text can be compared. A
// change to the header layout, the cost encoding or the cipher shows up here, and would also stop
// envelopes written earlier from opening.
TEST(Crypto, EnvelopeKnownAnswer) {
  auto salt = seq(0, 16), nonce = seq(0x10, 24);
  kivc_bytes env;
  ASSERT_EQ(kivc_encrypt_with("secret", 6, kPass, 10, nullptr, 0, kivc_default_kdf(), salt.data(),
                              nonce.data(), env),
            0);
  EXPECT_EQ(
      text_form(env),
      "kivc:"
      "S0lWLUNSMQACAAABAAMAAAAAAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYnRbW6yKkfu3a9bgItDinLpxjQGg"
      "ZEtw==");
  kivc_bytes plain;
  ASSERT_EQ(kivc_decrypt(env.data(), env.size(), kPass, 10, nullptr, 0, plain), 0);
  EXPECT_EQ(std::string(plain.begin(), plain.end()), "secret");
}

TEST(Crypto, SealKnownAnswer) {
  auto key = seq(0, 32), nonce = seq(0x40, 24);
  kivc_bytes sealed;
  ASSERT_EQ(kivc_seal_key_with(key.data(), "hello", 5, nonce.data(), sealed), 0);
  // One version byte, a 24-byte nonce, the 5 bytes of text and a 16-byte tag make 46.
  ASSERT_EQ(sealed.size(), 46u);
  EXPECT_EQ(hex(sealed.data(), sealed.size()),
            "01" + hex(nonce.data(), 24) + "bc5c691cbf" + "bc04e2f56a932c87dfc929835c996b18");
  kivc_bytes plain;
  ASSERT_EQ(kivc_unseal_key(key.data(), sealed.data(), sealed.size(), plain), 0);
  EXPECT_EQ(std::string(plain.begin(), plain.end()), "hello");
}

TEST(Crypto, SubkeyKnownAnswer) {
  const char key[] = "0123456789abcdef0123456789abcdef";
  uint8_t out[32];
  ASSERT_EQ(kivc_subkey(key, 32, "example-label-16", "abc", 3, out), 0);
  EXPECT_EQ(hex(out, 32), "cb99514b232b24fb05af0a715cf1ec3b18454d98c34a0e559ec9d605fc398aa3");
}

TEST(Crypto, SubkeyLimitsLabelAndMessage) {
  const char key[] = "0123456789abcdef0123456789abcdef";
  std::string long_label(80, 'L');
  std::string label64(64, 'L');
  std::string extra(200, 'e');
  uint8_t a[32], b[32];
  // Only the first 64 label bytes count, and the message stops at 128 bytes.
  ASSERT_EQ(kivc_subkey(key, 32, long_label.c_str(), extra.data(), extra.size(), a), 0);
  // The 80-byte label is cut to 64 and leaves 128 - 64 = 64 bytes for the extra data, so the first
  // call must equal this one, which passes exactly those bytes.
  ASSERT_EQ(kivc_subkey(key, 32, label64.c_str(), extra.data(), 64, b), 0);
  EXPECT_EQ(kivc_verify(a, b), 1);
  ASSERT_EQ(kivc_subkey(key, 32, "x", nullptr, 5, a), 0);  // absent EXTRA
  // The key length has an upper limit too: 65 bytes are refused, not shortened as a long label is.
  EXPECT_EQ(kivc_subkey(key, 65, "x", nullptr, 0, a), KIVC_EARG);
  EXPECT_EQ(kivc_subkey(nullptr, 32, "x", nullptr, 0, a), KIVC_EARG);
}

TEST(Crypto, RoundTripsAcrossSizes) {
  for (size_t len : {size_t{0}, size_t{1}, size_t{65535}, size_t{4} << 20}) {
    std::string plain(len, '\0');
    // Since 131 is odd, the pattern takes all 256 byte values before it repeats, so zero and high
    // bytes are covered as well.
    for (size_t i = 0; i < len; i++) plain[i] = static_cast<char>(i * 131 + 7);
    kivc_bytes env, back;
    ASSERT_EQ(kivc_encrypt(plain.data(), len, "pw", 2, nullptr, 0, kFastKdf, env), 0);
    // The fixed cost of an envelope is 73 bytes: 9 of magic and version, 8 of KDF parameters, 16
    // of salt, 24 of nonce and 16 of tag.
    ASSERT_EQ(env.size(), len + 73);
    ASSERT_EQ(kivc_decrypt(env.data(), env.size(), "pw", 2, nullptr, 0, back), 0);
    EXPECT_EQ(back.size(), len);
    // The length test comes first because data() of an empty vector may be null, which memcmp must
    // not be given.
    EXPECT_TRUE(len == 0 || std::memcmp(back.data(), plain.data(), len) == 0);
  }
}

TEST(Crypto, EmptyPlaintextTextForm) {
  kivc_bytes env;
  ASSERT_EQ(kivc_encrypt("", 0, "pw", 2, nullptr, 0, kFastKdf, env), 0);
  EXPECT_EQ(env.size(), 73u);
  // 73 bytes fill 25 groups of three, the last one padded, and 25 * 4 = 100 characters.
  EXPECT_EQ(text_form(env).size(), 105u);  // "kivc:" + 100
}

TEST(Crypto, FreshSaltAndNonceEachTime) {
  kivc_bytes a, b;
  ASSERT_EQ(kivc_encrypt("x", 1, "pw", 2, nullptr, 0, kFastKdf, a), 0);
  ASSERT_EQ(kivc_encrypt("x", 1, "pw", 2, nullptr, 0, kFastKdf, b), 0);
  // The salt starts at byte 17 and takes 16 bytes; the 24-byte nonce follows it, so the 40 bytes
  // compared are the random part of the header.
  EXPECT_NE(std::memcmp(a.data() + 17, b.data() + 17, 40), 0);
}

TEST(Crypto, EveryChangedByteIsRefused) {
  kivc_bytes env, out;
  ASSERT_EQ(kivc_encrypt("hello world", 11, "pw", 2, nullptr, 0, kFastKdf, env), 0);
  for (size_t i = 0; i < env.size(); i++) {
    // Each round starts from a fresh copy, so exactly one bit differs from the valid envelope. The
    // derivation may run once per byte, 84 times here, which is why the cheap parameters matter.
    kivc_bytes bad = env;
    bad[i] ^= 0x01;
    int rc = kivc_decrypt(bad.data(), bad.size(), "pw", 2, nullptr, 0, out);
    // Magic and version say "not an envelope"; KDF bytes either leave the
    // accepted range or derive another key; everything else fails the tag.
    int want = i < 9 ? KIVC_EMALFORMED : KIVC_EAUTH;
    if (i >= 9 && i < 17) {
      uint64_t kdf = 0;
      // The parameters are stored lowest byte first, so the loop reads from byte 16 down to byte
      // 9. Flipping byte 13, for example, turns 1 pass into 0, which is out of range and therefore
      // malformed.
      for (int b = 7; b >= 0; b--) kdf = (kdf << 8) | bad[9 + b];
      if (!kivc_kdf_ok(kdf)) want = KIVC_EMALFORMED;
    }
    EXPECT_EQ(rc, want) << "byte " << i;
    EXPECT_TRUE(out.empty());
  }
}

TEST(Crypto, WrongPassphraseTruncationAndForeignInput) {
  kivc_bytes env, out;
  ASSERT_EQ(kivc_encrypt("hello", 5, "pw", 2, nullptr, 0, kFastKdf, env), 0);
  EXPECT_EQ(kivc_decrypt(env.data(), env.size(), "pW", 2, nullptr, 0, out), KIVC_EAUTH);
  // 77 bytes still hold a full header and tag, so the cut is noticed only when the tag is checked.
  // With 72, one below the minimum, the length alone is enough to refuse it.
  EXPECT_EQ(kivc_decrypt(env.data(), env.size() - 1, "pw", 2, nullptr, 0, out), KIVC_EAUTH);
  EXPECT_EQ(kivc_decrypt(env.data(), 72, "pw", 2, nullptr, 0, out), KIVC_EMALFORMED);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(kivc_decrypt(nullptr, 80, "pw", 2, nullptr, 0, out), KIVC_EARG);
  // A null passphrase is an argument error even with length 0; it does not count as an empty
  // passphrase.
  EXPECT_EQ(kivc_decrypt(env.data(), env.size(), nullptr, 0, nullptr, 0, out), KIVC_EARG);
}

TEST(Crypto, KdfParametersOutOfRange) {
  // The rows sit on both sides of the limits: 8 blocks pass and 7 do not, 262145 is too many, and
  // passes must lie within 1 to 16.
  struct {
    uint32_t blocks, passes;
    int want;
  } cases[] = {{4, 3, KIVC_EMALFORMED}, {7, 1, KIVC_EMALFORMED},      {8, 17, KIVC_EMALFORMED},
               {8, 0, KIVC_EMALFORMED}, {262145, 1, KIVC_EMALFORMED}, {8, 1, KIVC_OK},
               {8, 16, KIVC_OK}};
  for (const auto& c : cases) {
    uint64_t kdf = (uint64_t{c.passes} << 32) | c.blocks;
    kivc_bytes env, out;
    EXPECT_EQ(kivc_encrypt("v", 1, "pw", 2, nullptr, 0, kdf, env), c.want) << c.blocks << "/" << c.passes;
    // The same parameters written into a valid envelope are read the same way.
    ASSERT_EQ(kivc_encrypt("v", 1, "pw", 2, nullptr, 0, kFastKdf, env), 0);
    // Overwrites the parameters in place, lowest byte first from offset 9. Only the row {8, 1}
    // writes back what was there and still opens; {8, 16} is in range but gives another key.
    for (int b = 0; b < 8; b++) env[9 + b] = static_cast<uint8_t>(kdf >> (8 * b));
    int rc = kivc_decrypt(env.data(), env.size(), "pw", 2, nullptr, 0, out);
    // Changed in-range parameters derive another key, so the tag fails.
    int want = c.want != KIVC_OK ? KIVC_EMALFORMED : kdf == kFastKdf ? KIVC_OK : KIVC_EAUTH;
    EXPECT_EQ(rc, want);
  }
  // The high half holds 3 passes and the low half 0x10000, or 65536, blocks.
  EXPECT_EQ(kivc_default_kdf(), 0x300010000ull);
}

TEST(Crypto, ExtraDerivationKeyIsRefused) {
  auto salt = seq(0, 16);
  uint8_t key[32];
  const uint8_t extra[4] = {1, 2, 3, 4};
  EXPECT_EQ(kivc_derive_key(key, "pw", 2, extra, 4, salt.data(), kFastKdf), KIVC_EARG);
  // The length decides, not the pointer: a non-null extra key of length 0 counts as none.
  EXPECT_EQ(kivc_derive_key(key, "pw", 2, extra, 0, salt.data(), kFastKdf), KIVC_OK);
  kivc_bytes env;
  EXPECT_EQ(kivc_encrypt("v", 1, "pw", 2, extra, 4, kFastKdf, env), KIVC_EARG);
  EXPECT_TRUE(env.empty());
}

TEST(Crypto, UnsealEdges) {
  auto key = seq(0, 32);
  kivc_bytes sealed, out;
  uint8_t forty[40] = {1};
  // 40 bytes are one short of version, nonce and tag (1 + 24 + 16), so the input is refused by
  // length although its first byte is the right version.
  EXPECT_EQ(kivc_unseal_key(key.data(), forty, 40, out), KIVC_EMALFORMED);
  ASSERT_EQ(kivc_seal_key(key.data(), "", 0, sealed), 0);
  ASSERT_EQ(sealed.size(), 41u);
  EXPECT_EQ(kivc_unseal_key(key.data(), sealed.data(), 41, out), 0);
  EXPECT_TRUE(out.empty());
  sealed[0] = 2;
  EXPECT_EQ(kivc_unseal_key(key.data(), sealed.data(), 41, out), KIVC_EMALFORMED);
  sealed[0] = 1;
  // Byte 40 is the last byte of the tag. The same flip is applied again below, so that the final
  // check differs from a good one in the key alone.
  sealed[40] ^= 1;
  EXPECT_EQ(kivc_unseal_key(key.data(), sealed.data(), 41, out), KIVC_EAUTH);
  auto other = seq(1, 32);
  sealed[40] ^= 1;
  EXPECT_EQ(kivc_unseal_key(other.data(), sealed.data(), 41, out), KIVC_EAUTH);
}

TEST(Crypto, Tokens) {
  char buf[40];
  std::memset(buf, 'X', sizeof buf);
  // 33 bytes of room give (33 - 1) / 2 = 16 random bytes, or 32 hex digits. The X fill means
  // strlen can find 32 only if the terminator was written.
  ASSERT_EQ(kivc_token(buf, 33), 0);
  EXPECT_EQ(std::strlen(buf), 32u);
  EXPECT_EQ(std::strspn(buf, "0123456789abcdef"), 32u);
  ASSERT_EQ(kivc_token(buf, 4), 0);  // (4-1)/2 = 1 byte
  EXPECT_EQ(std::strlen(buf), 2u);
  // Room for 2 leaves (2 - 1) / 2 = 0 random bytes, which is refused and not answered with an
  // empty token.
  EXPECT_EQ(kivc_token(buf, 2), KIVC_EARG);
  std::vector<char> big(131);
  EXPECT_EQ(kivc_token(big.data(), 129), 0);  // 64 bytes
  // 131 would need 65 random bytes, one more than the limit of 64.
  EXPECT_EQ(kivc_token(big.data(), 131), KIVC_EARG);
}

TEST(Crypto, VerifyAndWipe) {
  auto a = seq(0, 32), b = seq(0, 32);
  EXPECT_EQ(kivc_verify(a.data(), b.data()), 1);
  // Changing the last byte shows that the comparison covers all 32.
  b[31] ^= 0x80;
  EXPECT_EQ(kivc_verify(a.data(), b.data()), 0);
  kivc_wipe(a.data(), a.size());
  EXPECT_EQ(a, std::vector<uint8_t>(32, 0));
}

}  // namespace
