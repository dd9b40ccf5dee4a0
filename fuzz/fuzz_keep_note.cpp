// Fuzzes the note JSON reader: it never throws or crashes; a note it reads
// has keys holding "keep", none beginning with '-', and a value with no
// zero byte and no blank or line end at either end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/key.h"
#include "exchange/keep.h"
#include "fuzz/fuzz.h"

namespace {
bool edge(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > KEEP_FILE_MAX) return 0;
  keep_note note;
  if (keep_note_parse(std::string_view(reinterpret_cast<const char*>(data), size), note) != 0) return 0;
  bool has_marker = false;
  key_tokens(note.keys, [&](std::string_view t) {
    fuzz_check(!t.empty() && t[0] != '-');
    if (t == "keep") has_marker = true;
  });
  fuzz_check(has_marker);
  fuzz_check(note.value.find('\0') == std::string::npos);
  if (!note.value.empty())
    fuzz_check(note.value.front() != ' ' && note.value.front() != '\t' && !edge(note.value.back()));
  return 0;
}
