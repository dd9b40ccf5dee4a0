// Fuzzes the store line parser and the time helpers.
//
// Properties checked on every input:
//  - store_parse never reads outside the line; an accepted line has an id in
//    1..KIV_ID_MAX, a TIME that is empty or passes the time test, KEYS
//    without '|', and no CR/LF at the end of any field;
//  - an accepted line formatted again with store_format parses to the same
//    fields (so a rewrite never changes what a line means);
//  - store_ts_next_second, when it succeeds, gives a 20-character stamp that
//    passes the time test and sorts after its input;
//  - store_time_ok implies store_looks_like_ts, and store_is_stamp implies
//    store_time_ok.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/kiv.h"
#include "engine/store.h"
#include "fuzz/fuzz.h"

namespace {

bool inside(std::string_view part, std::string_view whole) {
  if (part.empty()) return true;
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

bool ends_clean(std::string_view s) { return s.empty() || (s.back() != '\n' && s.back() != '\r'); }

void check_line(std::string_view text) {
  store_line l;
  if (store_parse(text, l) != 0) return;
  fuzz_check(l.id >= 1 && l.id <= KIV_ID_MAX);
  fuzz_check(inside(l.time, text) && inside(l.keys, text) && inside(l.value, text));
  fuzz_check(l.time.empty() || store_looks_like_ts(l.time));
  fuzz_check(l.keys.find('|') == std::string_view::npos);
  fuzz_check(ends_clean(l.time) && ends_clean(l.value));

  std::string again = store_format(l.id, l.time, l.keys, l.value);
  store_line m;
  fuzz_check(store_parse(again, m) == 0);
  fuzz_check(m.id == l.id && m.time == l.time && m.keys == l.keys && m.value == l.value);
}

void check_time(std::string_view text) {
  int ts = store_looks_like_ts(text);
  fuzz_check(ts == 0 || ts == 1);
  if (store_time_ok(text) && !text.empty()) fuzz_check(ts == 1);
  if (store_is_stamp(text)) fuzz_check(store_time_ok(text));
  // Callers hand store_ts_next_second only times that pass store_time_ok
  // (a 20-character one is then the full stamp form); what it makes of a
  // date followed by '|' and 9 other bytes is not relied on.
  std::string next;
  if (store_time_ok(text) && store_ts_next_second(text, next) == 0) {
    fuzz_check(text.size() == 20 && ts == 1);
    fuzz_check(next.size() == 20 && store_looks_like_ts(next) == 1);
    fuzz_check(next > std::string(text));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Each line as a store walk hands it over (with its line feed).
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    check_line(text.substr(start, end - start));
    start = end;
  }
  check_time(text);
  // The time helpers also meet texts cut out of a line: try the field after
  // the first '|' as a time on its own.
  size_t bar = text.find('|');
  if (bar != std::string_view::npos) {
    std::string_view rest = text.substr(bar + 1);
    size_t b2 = rest.find('|');
    check_time(rest.substr(0, b2));
  }
  return 0;
}
