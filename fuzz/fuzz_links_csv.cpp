// Fuzzes the CSV link-list reader. Every link it hands out has a URL
// without blanks or tabs as the first word of its value, keys among which
// is the marker and none beginning with '-', and an empty or stamp
// time; the marker is one of the known ones.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/key.h"
#include "engine/store.h"
#include "exchange/bookmarks.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  import_source src(data, size);
  import_parse_result r;
  std::string marker;
  int rc = csv_parse(
      src,
      [&](std::string_view time, std::string_view keys, std::string_view value) {
        fuzz_check(!value.empty() && value[0] != ' ' && value[0] != '\t');
        fuzz_check(time.empty() || store_is_stamp(time));
        bool has_marker = false;
        key_tokens(keys, [&](std::string_view t) {
          fuzz_check(!t.empty() && t[0] != '-');
          if (t == marker) has_marker = true;
        });
        fuzz_check(has_marker);
        return 0;
      },
      r, marker);
  fuzz_check(rc == 0 || rc == -2);
  fuzz_check(marker == "link" || marker == "pocket" || marker == "instapaper" || marker == "raindrop");
  return 0;
}
