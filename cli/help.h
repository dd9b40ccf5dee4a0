// help.h - the two help texts of the command line.
//
// usage_short() is the short usage: written by -h to standard output, and to
// standard error after a parse error, a missing operand of the default
// command, or a call with no arguments. usage_long() is the full manual that
// --help writes. Both are fixed, pure ASCII texts whose every line (the last
// included) ends with one line feed; they are written byte for byte and
// nothing else. tests/cli/golden/ holds the same texts for comparison.
#pragma once

#include <cstdio>
#include <string_view>

// The texts themselves, for callers that need them as data.
std::string_view usage_short_text();
std::string_view usage_long_text();

// Write the text to the stream. 0 / -1 (a failed or short write).
[[nodiscard]] int usage_short(std::FILE* stream);
[[nodiscard]] int usage_long(std::FILE* stream);
