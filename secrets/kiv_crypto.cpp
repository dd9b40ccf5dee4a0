// kiv_crypto.cpp - the envelope formats over libsodium.
#include "secrets/kiv_crypto.h"

#include <sodium.h>

#include <cstring>
#include <stdexcept>

#include "platform/tty.h"

namespace {

// Builds and opens two versioned byte envelopes with XChaCha20-Poly1305: one keyed from a
// passphrase through Argon2id, one by a 32-byte key the caller holds. Each encrypting function is
// a pair: the outer one draws the random salt or nonce, the _with form does the work. Results are
// assembled in a local wiping buffer and swapped into the caller's only at the very end, so a
// failure leaves the output empty. The envelope functions make sure the library is initialised
// before using it, directly or through kivc_derive_key.
constexpr uint8_t kMagic[KIVC_MAGIC_LEN] = {'K', 'I', 'V', '-', 'C', 'R', '1', 0};

// sodium_init is safe to call from several threads and more than once; its
// result is kept so a failed start is reported on every use.
bool sodium_ready() {
  // A function-local static is initialised once even when threads race here. sodium_init returns 0
  // the first time and 1 when already done, so only a negative result is a failure.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// Shifts put the low byte first whatever the host's byte order: the default parameters
// 0x0000000300010000 are stored as 00 00 01 00 03 00 00 00.
void put_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Runs from the top byte down so that p[0] ends in the lowest bits, the exact inverse of put_le64.
uint64_t get_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

}  // namespace

void kivc_wipe(void* buf, size_t len) {
  if (buf && len) sodium_memzero(buf, len);
}

// bad_alloc comes from the allocator, length_error from a size beyond what a vector can hold.
// Shrinking keeps the block, so bytes cut off stay in it until the allocator wipes the full
// capacity.
int kivc_resize(kivc_bytes& buf, size_t n) {
  try {
    buf.resize(n);
  } catch (const std::bad_alloc&) {
    return KIVC_ENOMEM;
  } catch (const std::length_error&) {
    return KIVC_ENOMEM;
  }
  return KIVC_OK;
}

// The 3 must be a 64-bit value before the shift; shifting a 32-bit int by 32 is undefined.
uint64_t kivc_default_kdf() { return (uint64_t{3} << 32) | 65536u; }

// Both halves must pass, so 0 is refused. The block limit caps the memory an envelope can demand
// at 262,144 KiB, which is 256 MiB.
int kivc_kdf_ok(uint64_t kdf) {
  uint32_t blocks = static_cast<uint32_t>(kdf & 0xffffffffu);
  uint32_t passes = static_cast<uint32_t>(kdf >> 32);
  return blocks >= KIVC_BLOCKS_MIN && blocks <= KIVC_BLOCKS_MAX && passes >= KIVC_PASSES_MIN &&
         passes <= KIVC_PASSES_MAX;
}

int kivc_derive_key(uint8_t key_out[KIVC_KEY], const void* pass, size_t pass_len, const uint8_t* key,
                    size_t key_len, const uint8_t salt[KIVC_SALT], uint64_t kdf) {
  if (!key_out || !pass || !salt) return KIVC_EARG;
  if (!kivc_kdf_ok(kdf)) return KIVC_EMALFORMED;
  // The derivation's optional extra secret has no input in the library;
  // refusing it beats silently deriving a different key.
  (void)key;
  if (key_len != 0) return KIVC_EARG;
  if (!sodium_ready()) return KIVC_ENOMEM;
  uint32_t blocks = static_cast<uint32_t>(kdf & 0xffffffffu);
  uint32_t passes = static_cast<uint32_t>(kdf >> 32);
  if (pass_len > crypto_pwhash_PASSWD_MAX) return KIVC_EARG;
  // The library wipes and frees its own work area; a failure here can only
  // be the allocation of that area (the inputs are all in range).
  if (crypto_pwhash(key_out, KIVC_KEY, static_cast<const char*>(pass), pass_len, salt, passes,
                    static_cast<size_t>(blocks) * 1024u, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    // The caller gets zeros rather than a partly written key.
    kivc_wipe(key_out, KIVC_KEY);
    return KIVC_ENOMEM;
  }
  return KIVC_OK;
}

int kivc_encrypt_with(const void* plain, size_t plain_len, const void* pass, size_t pass_len,
                      const uint8_t* key, size_t key_len, uint64_t kdf, const uint8_t salt[KIVC_SALT],
                      const uint8_t nonce[KIVC_NONCE], kivc_bytes& envelope_out) {
  envelope_out.clear();
  if (!plain || !pass || !salt || !nonce) return KIVC_EARG;
  if (!kivc_kdf_ok(kdf)) return KIVC_EMALFORMED;
  // Keeps plain_len + 73 from wrapping round to a small number, which would allocate a buffer too
  // short for the header and ciphertext.
  if (plain_len > SIZE_MAX - KIVC_OVERHEAD || plain_len > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX)
    return KIVC_EARG;
  kivc_bytes env;
  if (kivc_resize(env, plain_len + KIVC_OVERHEAD) != 0) return KIVC_ENOMEM;
  uint8_t* p = env.data();
  std::memcpy(p, kMagic, KIVC_MAGIC_LEN);
  // Each offset is the end of the field before: 8 + 1 = 9, 9 + 8 = 17, 17 + 16 = 33, 33 + 24 = 57.
  // The whole header must be in place before the encryption, which authenticates it.
  p[8] = KIVC_VERSION;
  put_le64(p + 9, kdf);
  std::memcpy(p + 17, salt, KIVC_SALT);
  std::memcpy(p + 33, nonce, KIVC_NONCE);
  kivc_key k;
  // The salt is taken from the header just written, so the key comes from the same bytes
  // kivc_decrypt will read.
  int rc = kivc_derive_key(k.bytes, pass, pass_len, key, key_len, p + 17, kdf);
  if (rc != 0) return rc;
  unsigned long long clen = 0;
  // The ciphertext goes straight behind the header with the tag appended, so clen must be the
  // plaintext length plus 16.
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(p + KIVC_HEADER, &clen, static_cast<const uint8_t*>(plain),
                                                 plain_len, p, KIVC_HEADER, nullptr, p + 33, k.bytes) != 0 ||
      clen != plain_len + KIVC_TAG)
    return KIVC_EARG;
  envelope_out.swap(env);
  return KIVC_OK;
}

int kivc_encrypt(const void* plain, size_t plain_len, const void* pass, size_t pass_len, const uint8_t* key,
                 size_t key_len, uint64_t kdf, kivc_bytes& envelope_out) {
  envelope_out.clear();
  if (!plain || !pass) return KIVC_EARG;
  uint8_t salt[KIVC_SALT], nonce[KIVC_NONCE];
  // A new salt gives a new key on each call, so the same passphrase and text never produce a
  // predictable envelope.
  if (kivc_random(salt, sizeof salt) != 0 || kivc_random(nonce, sizeof nonce) != 0) return KIVC_ERANDOM;
  return kivc_encrypt_with(plain, plain_len, pass, pass_len, key, key_len, kdf, salt, nonce, envelope_out);
}

int kivc_decrypt(const void* envelope, size_t len, const void* pass, size_t pass_len, const uint8_t* key,
                 size_t key_len, kivc_bytes& plain_out) {
  plain_out.clear();
  if (!envelope || !pass) return KIVC_EARG;
  const uint8_t* p = static_cast<const uint8_t*>(envelope);
  // The length test must stay first: it makes the reads at fixed header offsets valid and keeps
  // the subtraction of KIVC_OVERHEAD below from wrapping.
  if (len < KIVC_OVERHEAD || std::memcmp(p, kMagic, KIVC_MAGIC_LEN) != 0 || p[8] != KIVC_VERSION)
    return KIVC_EMALFORMED;
  uint64_t kdf = get_le64(p + 9);
  if (!kivc_kdf_ok(kdf)) return KIVC_EMALFORMED;  // before any memory is taken
  kivc_key k;
  int rc = kivc_derive_key(k.bytes, pass, pass_len, key, key_len, p + 17, kdf);
  if (rc != 0) return rc;
  // An envelope of 73 bytes holds an empty plaintext, one of 89 holds 16 bytes.
  size_t n = len - KIVC_OVERHEAD;
  kivc_bytes plain;
  // At least one byte, so an empty plaintext still has a buffer to hand out.
  if (kivc_resize(plain, n ? n : 1) != 0) return KIVC_ENOMEM;
  unsigned long long mlen = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &mlen, nullptr, p + KIVC_HEADER,
                                                 len - KIVC_HEADER, p, KIVC_HEADER, p + 33, k.bytes) != 0)
    return KIVC_EAUTH;  // plain is wiped as it goes
  // Drops the placeholder byte when n is 0. Shrinking does not reallocate, so data() stays
  // non-null.
  plain.resize(n);
  plain_out.swap(plain);
  return KIVC_OK;
}

int kivc_seal_key_with(const uint8_t key32[KIVC_KEY], const void* plain, size_t len,
                       const uint8_t nonce[KIVC_NONCE], kivc_bytes& out) {
  out.clear();
  if (!key32 || !plain || !nonce) return KIVC_EARG;
  if (len > SIZE_MAX - KIVC_SEAL_OVERHEAD || len > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX)
    return KIVC_EARG;
  // The key is used as given, with no derivation step that would have initialised the library.
  if (!sodium_ready()) return KIVC_ENOMEM;
  kivc_bytes s;
  if (kivc_resize(s, len + KIVC_SEAL_OVERHEAD) != 0) return KIVC_ENOMEM;
  // The version byte is the associated data, so it must be set before encrypting. The nonce fills
  // bytes 1 to 24 and the ciphertext starts at 25; a changed nonce fails the tag too, because the
  // cipher's keys depend on it.
  s[0] = KIVC_SEAL_VERSION;
  std::memcpy(s.data() + 1, nonce, KIVC_NONCE);
  unsigned long long clen = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(s.data() + 25, &clen, static_cast<const uint8_t*>(plain),
                                                 len, s.data(), 1, nullptr, s.data() + 1, key32) != 0)
    return KIVC_EARG;
  out.swap(s);
  return KIVC_OK;
}

int kivc_seal_key(const uint8_t key32[KIVC_KEY], const void* plain, size_t len, kivc_bytes& out) {
  out.clear();
  uint8_t nonce[KIVC_NONCE];
  // With 24 random bytes a repeat is negligible, so one long-lived key can seal many values
  // without a counter.
  if (kivc_random(nonce, sizeof nonce) != 0) return KIVC_ERANDOM;
  return kivc_seal_key_with(key32, plain, len, nonce, out);
}

int kivc_unseal_key(const uint8_t key32[KIVC_KEY], const void* sealed, size_t len, kivc_bytes& out) {
  out.clear();
  if (!key32 || !sealed) return KIVC_EARG;
  const uint8_t* p = static_cast<const uint8_t*>(sealed);
  // Covers the read of p[0] and keeps both length subtractions below from wrapping.
  if (len < KIVC_SEAL_OVERHEAD || p[0] != KIVC_SEAL_VERSION) return KIVC_EMALFORMED;
  if (!sodium_ready()) return KIVC_ENOMEM;
  size_t n = len - KIVC_SEAL_OVERHEAD;
  kivc_bytes plain;
  if (kivc_resize(plain, n ? n : 1) != 0) return KIVC_ENOMEM;
  unsigned long long mlen = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &mlen, nullptr, p + 25, len - 25, p, 1, p + 1,
                                                 key32) != 0)
    return KIVC_EAUTH;
  plain.resize(n);
  out.swap(plain);
  return KIVC_OK;
}

int kivc_subkey(const void* key, size_t key_len, const char* label, const void* extra, size_t extra_len,
                uint8_t out32[KIVC_KEY]) {
  if (!key || !label || !out32 || key_len == 0 || key_len > crypto_generichash_KEYBYTES_MAX) return KIVC_EARG;
  // A null EXTRA counts as empty whatever its length says, so nothing is copied from it.
  if (!extra) extra_len = 0;
  if (!sodium_ready()) return KIVC_EARG;
  uint8_t msg[KIVC_SUBKEY_MSG_MAX];
  // Stops after 64 bytes, so the label fits in msg and at least 64 bytes of room remain. With a
  // 10-byte label, up to 118 bytes of EXTRA count and later ones do not change the subkey.
  size_t label_len = strnlen(label, KIVC_LABEL_MAX);
  std::memcpy(msg, label, label_len);
  size_t room = KIVC_SUBKEY_MSG_MAX - label_len;
  size_t take = extra_len < room ? extra_len : room;
  if (take) std::memcpy(msg + label_len, extra, take);
  int rc =
      crypto_generichash(out32, KIVC_KEY, msg, label_len + take, static_cast<const uint8_t*>(key), key_len);
  kivc_wipe(msg, sizeof msg);  // EXTRA may be a secret (a token)
  return rc == 0 ? KIVC_OK : KIVC_EARG;
}

int kivc_token(char* out, size_t size) {
  if (!out || size <= 2) return KIVC_EARG;
  // One byte is kept for the terminator and each random byte takes two digits: size 33 or 34 gives
  // 16 bytes and 32 digits. The largest size accepted is 130, for 64 bytes.
  size_t bytes = (size - 1) / 2;
  if (bytes < 1 || bytes > 64) return KIVC_EARG;
  uint8_t raw[64];
  if (kivc_random(raw, bytes) != 0) return KIVC_ERANDOM;
  static const char hex[] = "0123456789abcdef";
  for (size_t i = 0; i < bytes; i++) {
    out[2 * i] = hex[raw[i] >> 4];
    out[2 * i + 1] = hex[raw[i] & 15];
  }
  out[2 * bytes] = 0;
  // The raw bytes are the token in another form, so they are wiped like it.
  kivc_wipe(raw, sizeof raw);
  return KIVC_OK;
}

int kivc_random(void* buf, size_t len) {
  if (!buf && len) return KIVC_EARG;
  // randombytes_buf returns no status, so the initialisation check is the only place a failure can
  // be reported. It runs even for a zero length.
  if (!sodium_ready()) return KIVC_ERANDOM;
  if (len) randombytes_buf(buf, len);
  return KIVC_OK;
}

int kivc_verify(const uint8_t a32[KIVC_KEY], const uint8_t b32[KIVC_KEY]) {
  // A missing value never counts as equal, not even to another missing one.
  if (!a32 || !b32) return 0;
  return crypto_verify_32(a32, b32) == 0 ? 1 : 0;
}

int kivc_prompt_passphrase(const char* label, int echo_off, char* buffer, size_t size) {
  return kiv_tty_prompt(label, echo_off != 0, buffer, size);
}
