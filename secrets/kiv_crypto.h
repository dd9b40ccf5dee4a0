// kiv_crypto.h - the passphrase envelope, key sealing, subkeys, tokens,
// random bytes, constant-time comparison and wiping.
//
// Everything here is a thin, checked layer over libsodium; no primitive is
// written by hand. The byte formats are fixed and shared with every other
// implementation of the index format, so an envelope written here opens
// there and the other way round.
//
// Passphrase envelope (length = plaintext + 73):
//   0   8  magic "KIV-CR1" and one zero byte
//   8   1  version 2
//   9   8  KDF parameters, little-endian u64: low 32 bits Argon2 memory in
//          1-KiB blocks, high 32 bits Argon2 passes
//   17 16  salt (random)
//   33 24  nonce (random, XChaCha20)
//   57  n  ciphertext (XChaCha20)
//   57+n 16 Poly1305 tag
// The AEAD is XChaCha20-Poly1305 with the whole 57-byte header as associated
// data, so no header byte can change without the tag failing. The key is
// Argon2id (one lane, version 0x13) of the passphrase and the salt.
// Parameters read from an envelope are accepted only within 8..262,144
// blocks and 1..16 passes, checked before any memory is allocated.
//
// Key-sealing envelope (length = plaintext + 41): version 1, a 24-byte
// random nonce, the ciphertext, the 16-byte tag; the associated data is the
// version byte alone. The caller holds the 32-byte key.
//
// Subkey: keyed BLAKE2b-256 with the caller's key (at most 64 bytes) over
// the first min(len(label), 64) bytes of LABEL followed by at most
// 128 - that many bytes of EXTRA.
//
// Results: KIVC_OK (0) or one of the negative codes below, by name: their
// values are the cipher's own (-4 here is KIVC_ENOMEM, not the engine's
// KIV_STORED_NOT_FILED). Every buffer that holds a
// key, a passphrase or clear text is wiped before it is released, on error
// paths too: kivc_bytes does it on destruction, and the derived keys live
// in kivc_key holders. Nothing here keeps state besides the one-time
// library initialisation, so every function may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

inline constexpr int KIVC_OK = 0;
inline constexpr int KIVC_EMALFORMED = -2;  // short/foreign envelope, version, KDF range
inline constexpr int KIVC_EAUTH = -3;       // wrong passphrase or key, or changed data
inline constexpr int KIVC_ENOMEM = -4;
inline constexpr int KIVC_ERANDOM = -5;  // the random source failed
inline constexpr int KIVC_EARG = -6;     // missing argument or size out of range

inline constexpr size_t KIVC_MAGIC_LEN = 8;
inline constexpr uint8_t KIVC_VERSION = 2;
inline constexpr size_t KIVC_HEADER = 57;    // magic .. nonce: the associated data
inline constexpr size_t KIVC_OVERHEAD = 73;  // header + tag
inline constexpr size_t KIVC_SALT = 16;
inline constexpr size_t KIVC_NONCE = 24;
inline constexpr size_t KIVC_TAG = 16;
inline constexpr size_t KIVC_KEY = 32;
inline constexpr uint8_t KIVC_SEAL_VERSION = 1;
inline constexpr size_t KIVC_SEAL_OVERHEAD = 41;
inline constexpr uint32_t KIVC_BLOCKS_MIN = 8, KIVC_BLOCKS_MAX = 262144;
inline constexpr uint32_t KIVC_PASSES_MIN = 1, KIVC_PASSES_MAX = 16;
inline constexpr size_t KIVC_LABEL_MAX = 64, KIVC_SUBKEY_MSG_MAX = 128;

// Zeroes len bytes in a way the optimiser cannot remove.
void kivc_wipe(void* buf, size_t len);

// An allocator that wipes every block before giving it back, so a growing
// or dying kivc_bytes never leaves its contents in freed memory.
template <class T>
struct kivc_wipe_allocator {
  using value_type = T;
  kivc_wipe_allocator() = default;
  template <class U>
  kivc_wipe_allocator(const kivc_wipe_allocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept {
    kivc_wipe(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const kivc_wipe_allocator<U>&) const noexcept {
    return true;
  }
};

// A byte buffer for secret material: wiped when freed or reallocated.
// (Deliberately not a std::string: a short string lives inside the object
// and would escape the allocator's wiping.)
using kivc_bytes = std::vector<uint8_t, kivc_wipe_allocator<uint8_t>>;

// A derived or received 32-byte key, wiped on destruction.
struct kivc_key {
  uint8_t bytes[KIVC_KEY] = {};
  kivc_key() = default;
  kivc_key(const kivc_key&) = delete;
  kivc_key& operator=(const kivc_key&) = delete;
  ~kivc_key() { kivc_wipe(bytes, sizeof bytes); }
};

// Resizes a kivc_bytes without letting an allocation failure escape as an
// exception: 0, or KIVC_ENOMEM (the buffer is left as it was).
[[nodiscard]] int kivc_resize(kivc_bytes& buf, size_t n);

// The packed default parameters: 65,536 blocks (64 MiB) and 3 passes.
uint64_t kivc_default_kdf();
// 1 when the packed parameters are inside the accepted ranges.
int kivc_kdf_ok(uint64_t kdf);

// Argon2id of PASS with SALT under the packed parameters into KEY_OUT.
// KEY (an extra secret key for the derivation) must be absent or empty:
// no caller passes one and the library offers no such input (else
// KIVC_EARG). KIVC_OK, KIVC_EMALFORMED (parameters out of range),
// KIVC_ENOMEM (no memory for the work area), KIVC_EARG (PASS or SALT
// missing, or a KEY given).
[[nodiscard]] int kivc_derive_key(uint8_t key_out[KIVC_KEY], const void* pass, size_t pass_len,
                                  const uint8_t* key, size_t key_len, const uint8_t salt[KIVC_SALT],
                                  uint64_t kdf);

// Builds a passphrase envelope of PLAIN with a fresh salt and nonce into
// ENVELOPE_OUT (replaced). PLAIN and PASS must be non-null (a zero length
// is fine). Callers pass no KEY and kivc_default_kdf(). KIVC_OK,
// KIVC_EMALFORMED (KDF out of range), KIVC_ENOMEM, KIVC_ERANDOM, KIVC_EARG.
// On failure ENVELOPE_OUT is empty.
[[nodiscard]] int kivc_encrypt(const void* plain, size_t plain_len, const void* pass, size_t pass_len,
                               const uint8_t* key, size_t key_len, uint64_t kdf, kivc_bytes& envelope_out);
// The same with a given salt and nonce: for known-answer tests only (a
// reused nonce under one key breaks the cipher).
[[nodiscard]] int kivc_encrypt_with(const void* plain, size_t plain_len, const void* pass, size_t pass_len,
                                    const uint8_t* key, size_t key_len, uint64_t kdf,
                                    const uint8_t salt[KIVC_SALT], const uint8_t nonce[KIVC_NONCE],
                                    kivc_bytes& envelope_out);

// Opens a passphrase envelope into PLAIN_OUT (replaced; empty on failure).
// KIVC_OK; KIVC_EMALFORMED (shorter than 73 bytes, wrong magic or version,
// parameters out of range); KIVC_EAUTH (wrong passphrase or changed bytes);
// KIVC_ENOMEM; KIVC_EARG (null argument).
[[nodiscard]] int kivc_decrypt(const void* envelope, size_t len, const void* pass, size_t pass_len,
                               const uint8_t* key, size_t key_len, kivc_bytes& plain_out);

// Key-sealing envelope under a 32-byte key. Seal: KIVC_OK, KIVC_ENOMEM,
// KIVC_ERANDOM, KIVC_EARG. Unseal: KIVC_OK, KIVC_EMALFORMED (below 41 bytes
// or version not 1), KIVC_EAUTH (tag), KIVC_ENOMEM, KIVC_EARG.
[[nodiscard]] int kivc_seal_key(const uint8_t key32[KIVC_KEY], const void* plain, size_t len,
                                kivc_bytes& out);
[[nodiscard]] int kivc_seal_key_with(const uint8_t key32[KIVC_KEY], const void* plain, size_t len,
                                     const uint8_t nonce[KIVC_NONCE], kivc_bytes& out);  // tests only
[[nodiscard]] int kivc_unseal_key(const uint8_t key32[KIVC_KEY], const void* sealed, size_t len,
                                  kivc_bytes& out);

// Subkey derivation (see the top of this header). LABEL is a terminated
// text; EXTRA may be null. KIVC_OK, or KIVC_EARG (no key, key longer than
// 64 bytes, no label, or the library refused).
[[nodiscard]] int kivc_subkey(const void* key, size_t key_len, const char* label, const void* extra,
                              size_t extra_len, uint8_t out32[KIVC_KEY]);

// Fills OUT with 2 * ((size - 1) / 2) lowercase hex digits of fresh random
// bytes and a terminator right after them. SIZE must be above 2 and the
// byte count 1 to 64: else KIVC_EARG. KIVC_ERANDOM when the random source
// is unavailable.
[[nodiscard]] int kivc_token(char* out, size_t size);

// LEN bytes from the system's cryptographic random source. KIVC_OK,
// KIVC_ERANDOM, or KIVC_EARG (no buffer for a LEN above 0).
[[nodiscard]] int kivc_random(void* buf, size_t len);

// Constant-time comparison of two 32-byte values: 1 equal, 0 not.
int kivc_verify(const uint8_t a32[KIVC_KEY], const uint8_t b32[KIVC_KEY]);

// The terminal passphrase prompt: shows LABEL, reads one line into BUFFER
// with echo off when ECHO_OFF (see platform/tty.h for where the answer
// comes from), and returns its length without the line end; -1 when there
// is no terminal, reading fails, or the line does not fit SIZE - 1 bytes.
// BUFFER is not terminated; the caller wipes it.
[[nodiscard]] int kivc_prompt_passphrase(const char* label, int echo_off, char* buffer, size_t size);
