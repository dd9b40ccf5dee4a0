// Fuzzes the bookmarks HTML reader. Every link it hands out must have a
// non-empty value, keys that are encoded words holding the marker
// "bookmark" and none beginning with '-', and a time that is empty or a
// stamp; reading never crashes whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/key.h"
#include "engine/store.h"
#include "exchange/bookmarks.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  import_source src(data, size);
  import_parse_result r;
  bm_parse(
      src,
      [](std::string_view time, std::string_view keys, std::string_view value) {
        fuzz_check(!value.empty());
        fuzz_check(time.empty() || store_is_stamp(time));
        bool has_marker = false;
        key_tokens(keys, [&](std::string_view t) {
          fuzz_check(!t.empty() && t[0] != '-');
          if (t == "bookmark") has_marker = true;
        });
        fuzz_check(has_marker);
        return 0;
      },
      r);
  return 0;
}
