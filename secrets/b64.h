// b64.h - Base64 with the standard alphabet (A-Z a-z 0-9 + /) and '='
// group endings, as used by the text form of locked values.
//
// Encoding writes no line breaks. Decoding is lenient about layout and
// strict about symbols:
//   - tab, line feed, carriage return and space are skipped anywhere;
//   - a NUL ends the input (the count so far, or -1 mid-group);
//   - any other byte outside the alphabet and '=' fails;
//   - '=' may stand only third and fourth, or fourth alone, in a group;
//   - a group ending in '=' ends decoding: anything after it is ignored;
//   - a group cut short by the end of the text fails.
// Neither function allocates or keeps state.
#pragma once

#include <cstddef>

// Characters needed for len bytes, with the terminator: 4 * ceil(len/3) + 1;
// 0 when that would overflow.
size_t b64_encoded_size(size_t len);

// Writes the encoding of DATA and a terminator into OUT. Returns the number
// of characters (without the terminator), or -1 when OUT_SIZE is below
// b64_encoded_size(len) or an argument is missing.
[[nodiscard]] long b64_encode(const void* data, size_t len, char* out, size_t out_size);

// Decodes TEXT_LEN characters of TEXT into OUT. Returns the number of
// bytes, or -1 for malformed text or when OUT has no room for a group.
// OUT may hold partial output after a failure; callers decoding secrets
// wipe it.
[[nodiscard]] long b64_decode(const char* text, size_t text_len, void* out, size_t out_size);
