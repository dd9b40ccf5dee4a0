// Fuzzes the payload and bundle readers: sync_import_plain and
// sync_import_framed on one scratch index, with the input taken as a plain
// payload and, behind a header whose length and CRC fit it, as a bundle.
// Properties checked:
//  - neither reader crashes, reads outside the buffer or gives a result
//    outside its list (0, -1, -2);
//  - nothing is ever written outside the index directory's own entries:
//    a received document lands under blobs/ or not at all;
//  - a framed input whose header does not fit its body is refused (-1).
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "engine/kiv.h"
#include "fuzz/fuzz.h"
#include "platform/log.h"
#include "platform/platform.h"
#include "sync/sync.h"

namespace {

// Every entry the index directory and its parent may hold after a merge.
bool only_known_entries(const std::string& ix) {
  static const std::set<std::string> known = {
      "store", "off", "next_id", "version", "lock",  "multi",  "idx",      "tomb",   "ktomb",    "katt",
      "edits", "mts", "sts",     "blobs",   "vhint", "syncid", "foldsync", "synced", "sync.lock"};
  bool ok = true;
  (void)fs_list_dir(ix, [&](const std::string& name, bool) {
    if (!known.count(name) && name.find(".tmp") == std::string::npos &&
        name.find(".new") == std::string::npos)
      ok = false;
    return 0;
  });
  (void)fs_list_dir(fuzz_scratch("bundle"), [&](const std::string& name, bool) {
    if (name != "ix") ok = false;
    return 0;
  });
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int runs = 0;
  std::string ix = fuzz_scratch("bundle") + "/ix";
  kiv_index index{};
  fuzz_open_index(&index, ix, runs++ % 200 == 0);
  int r = sync_import_plain(&index, data, size);
  fuzz_check(r == 0 || r == -1 || r == -2);
  // The same bytes as the body of a bundle that fits them.
  std::string b("KIVB\x01", 5);
  b.append(16, '\x07');
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>(i == 0 ? 3 : 0));
  uint64_t len = size;
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>((len >> (8 * i)) & 0xff));
  uint32_t crc = static_cast<uint32_t>(crc32_z(0, data, size));
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((crc >> (8 * i)) & 0xff));
  b.append(reinterpret_cast<const char*>(data), size);
  uint8_t key[16];
  uint64_t counter = 0;
  r = sync_import_framed(&index, b.data(), b.size(), key, &counter);
  fuzz_check(r == 0 || r == -1 || r == -2);
  if (r == 0) fuzz_check(counter == 3 && key[0] == 7);
  // One byte short: the length no longer fits.
  fuzz_check(sync_import_framed(&index, b.data(), b.size() - 1, nullptr, nullptr) == -1);
  kiv_close(&index);
  fuzz_check(only_known_entries(ix));
  return 0;
}
