// b64.cpp - Base64 encoding (through the library, size checked first) and
// a hand-written decoder with this format's own rules.
#include "secrets/b64.h"

#include <sodium.h>

#include <climits>
#include <cstdint>

namespace {

// 0..63 for an alphabet symbol, 64 for '=', 65 for skipped blanks, 66 NUL,
// 255 anything else.
constexpr uint8_t kPad = 64, kSkip = 65, kEnd = 66, kBad = 255;

struct decode_table {
  uint8_t v[256];
  constexpr decode_table() : v() {
    for (int i = 0; i < 256; i++) v[i] = kBad;
    const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; i++) v[static_cast<uint8_t>(a[i])] = static_cast<uint8_t>(i);
    v[static_cast<uint8_t>('=')] = kPad;
    v[static_cast<uint8_t>('\t')] = kSkip;
    v[static_cast<uint8_t>('\n')] = kSkip;
    v[static_cast<uint8_t>('\r')] = kSkip;
    v[static_cast<uint8_t>(' ')] = kSkip;
    v[0] = kEnd;
  }
};
constexpr decode_table kTable;

}  // namespace

size_t b64_encoded_size(size_t len) {
  size_t groups = len / 3 + (len % 3 ? 1 : 0);
  if (groups > (SIZE_MAX - 1) / 4) return 0;
  return groups * 4 + 1;
}

long b64_encode(const void* data, size_t len, char* out, size_t out_size) {
  if (!out || (!data && len)) return -1;
  size_t need = b64_encoded_size(len);
  // The library aborts the process on a short output, so the size is
  // checked here first, and again against its own formula.
  if (need == 0 || out_size < need || need - 1 > static_cast<size_t>(LONG_MAX)) return -1;
  if (sodium_base64_ENCODED_LEN(len, sodium_base64_VARIANT_ORIGINAL) > out_size) return -1;
  if (len == 0) {
    out[0] = 0;
    return 0;
  }
  sodium_bin2base64(out, out_size, static_cast<const unsigned char*>(data), len,
                    sodium_base64_VARIANT_ORIGINAL);
  return static_cast<long>(need - 1);
}

long b64_decode(const char* text, size_t text_len, void* out_v, size_t out_size) {
  if (!text && text_len) return -1;
  uint8_t* out = static_cast<uint8_t*>(out_v);
  if (!out && out_size) return -1;
  size_t n = 0;
  uint8_t sym[4];
  int have = 0;  // symbols of the current group read so far
  for (size_t i = 0; i < text_len; i++) {
    uint8_t v = kTable.v[static_cast<uint8_t>(text[i])];
    if (v == kSkip) continue;
    if (v == kEnd) return have == 0 ? static_cast<long>(n) : -1;
    if (v == kBad) return -1;
    if (v == kPad) {
      if (have < 2) return -1;  // '=' first or second
    } else if (have == 3 && sym[2] == kPad) {
      return -1;  // "xx=y"
    }
    sym[have++] = v;
    if (have < 4) continue;
    size_t bytes = sym[2] == kPad ? 1 : sym[3] == kPad ? 2 : 3;
    if (out_size - n < bytes) return -1;
    uint32_t w = (uint32_t{sym[0]} << 18) | (uint32_t{sym[1]} << 12) |
                 (uint32_t{sym[2] == kPad ? 0u : sym[2]} << 6) | uint32_t{sym[3] == kPad ? 0u : sym[3]};
    out[n++] = static_cast<uint8_t>(w >> 16);
    if (bytes > 1) out[n++] = static_cast<uint8_t>(w >> 8);
    if (bytes > 2) out[n++] = static_cast<uint8_t>(w);
    if (bytes < 3) return static_cast<long>(n);  // a padded group ends the text
    have = 0;
  }
  return have == 0 ? static_cast<long>(n) : -1;
}
