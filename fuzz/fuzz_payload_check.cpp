// Fuzzes the whole-payload check the web upload runs before it merges
// anything (web_payload_check), beside the payload reader itself on one
// scratch index. Properties checked:
//  - the check never crashes or reads outside the buffer, and answers 0 or -1;
//  - what it accepts the reader reads as a payload (never -2, "not a
//    payload this version reads"), so the upload's answer does not depend
//    on which of the two looked first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/kiv.h"
#include "platform/platform.h"
#include "sync/sync.h"
#include "web/sync_routes.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

kiv_index* scratch() {
  static kiv_index* index = [] {
    const char* t = kiv_getenv("TMPDIR");
    static std::string d =
        std::string(t && *t ? t : "/tmp") + "/kiv-fuzz-payload-check-" + std::to_string(kiv_getpid());
    if (fs_mkdir(d) != 0) std::abort();
    std::atexit([] { (void)fs_remove_tree(d); });
    auto* ix = new kiv_index();
    if (kiv_open(ix, d.c_str()) != 0) std::abort();
    return ix;
  }();
  return index;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* p = reinterpret_cast<const char*>(data);
  int r = web_payload_check(p, size);
  check(r == 0 || r == -1);
  if (r == 0) check(sync_import_plain(scratch(), p, size) != -2);
  return 0;
}
