// find.h - searching record values for a piece of text.
//
// Only values are searched, never keys; a document value is searched as its
// path ("blobs/..."), not its body, and a locked value as its stored text.
// Letters A-Z and a-z match each other; every other byte, including every
// byte of a non-ASCII letter, must be equal. The locale is never consulted,
// so the same index gives the same answer everywhere.
//
// Reads only: no lock is taken. A concurrent writer may make one search
// reflect a mix of old and new states.
#pragma once

#include <cstdio>
#include <string_view>

// 1 when TEXT occurs in VALUE under ASCII case folding (an empty TEXT occurs
// everywhere), else 0.
int find_match(std::string_view value, std::string_view text);

// Writes "%ld|%s\n" (id, value) to OUT for every stored line of a live
// record whose value contains TEXT, in store order: a record with several
// matching links gives one line per link. Returns the number of lines
// written, or -1 when the store or `tomb` cannot be read or OUT fails.
[[nodiscard]] long kiv_find(const char* dir, std::string_view text, std::FILE* out);
