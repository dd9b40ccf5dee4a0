// find.cpp - value search with ASCII case folding.
#include "views/find.h"

#include <string>

#include "engine/store.h"
#include "history/history.h"

namespace {

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

int find_match(std::string_view value, std::string_view text) {
  if (text.empty()) return 1;
  if (text.size() > value.size()) return 0;
  for (size_t at = 0; at + text.size() <= value.size(); ++at) {
    size_t i = 0;
    while (i < text.size() && fold(value[at + i]) == fold(text[i])) ++i;
    if (i == text.size()) return 1;
  }
  return 0;
}

long kiv_find(const char* dir, std::string_view text, std::FILE* out) {
  // The tombstones are read at the first hit, so a search that matches
  // nothing never depends on them.
  tomb_set dead;
  bool loaded = false;
  long written = 0;
  int w = store_each(dir, [&](const store_line& l, int64_t) -> int {
    if (!find_match(l.value, text)) return 0;
    if (!loaded) {
      if (tomb_set_load(dir, dead) != 0) return -1;
      loaded = true;
    }
    if (dead.contains(l.id)) return 0;
    std::string line = std::to_string(l.id);
    line.push_back('|');
    line.append(l.value);
    line.push_back('\n');
    if (std::fwrite(line.data(), 1, line.size(), out) != line.size()) return -1;
    ++written;
    return 0;
  });
  if (w != 0) return -1;
  return written;
}
