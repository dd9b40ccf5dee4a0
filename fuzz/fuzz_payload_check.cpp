// Fuzzes the whole-payload check the web upload runs before it merges
// anything (web_payload_check), beside the payload reader itself on one
// scratch index. Properties checked:
//  - the check never crashes or reads outside the buffer, and answers 0 or -1;
//  - what it accepts the reader reads as a payload (never -2, "not a
//    payload this version reads"), so the upload's answer does not depend
//    on which of the two looked first.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/kiv.h"
#include "fuzz/fuzz.h"
#include "platform/platform.h"
#include "sync/sync.h"
#include "web/sync_routes.h"

namespace {

// One index for the whole run, in the scratch directory.
kiv_index* scratch() {
  static kiv_index* index = [] {
    auto* ix = new kiv_index();
    fuzz_open_index(ix, fuzz_scratch("payload-check") + "/index", false);
    return ix;
  }();
  return index;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* p = reinterpret_cast<const char*>(data);
  int r = web_payload_check(p, size);
  fuzz_check(r == 0 || r == -1);
  if (r == 0) fuzz_check(sync_import_plain(scratch(), p, size) != -2);
  return 0;
}
