// Fuzzes the Base64 decoder with arbitrary text and output sizes, and checks
// that whatever it decodes survives an encode / decode round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "secrets/b64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks how short the output buffer is, to exercise the
  // "no room for the group" refusal.
  size_t room = size;
  size_t shave = data[0] % 8;
  room = room > shave ? room - shave : 0;
  const char* text = reinterpret_cast<const char*>(data + 1);
  size_t text_len = size - 1;
  std::vector<uint8_t> out(room + 1);
  long n = b64_decode(text, text_len, out.data(), room);
  if (n < 0) return 0;
  if (static_cast<size_t>(n) > room) std::abort();

  std::vector<char> enc(b64_encoded_size(static_cast<size_t>(n)));
  long m = b64_encode(out.data(), static_cast<size_t>(n), enc.data(), enc.size());
  if (m < 0 || static_cast<size_t>(m) + 1 != enc.size()) std::abort();
  std::vector<uint8_t> back(static_cast<size_t>(n) + 1);
  long k = b64_decode(enc.data(), static_cast<size_t>(m), back.data(), back.size());
  if (k != n || std::memcmp(back.data(), out.data(), static_cast<size_t>(n)) != 0) std::abort();
  return 0;
}
