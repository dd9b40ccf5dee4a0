// Fuzzes the merge stream's reader: the input is a stream, imported into a
// fresh scratch index. Properties checked:
//  - import_run ends (no hang) and never crashes, whatever the bytes: a
//    document line's body, sizes, partial lines, long lines, bundles;
//  - nothing is written outside the index directory (a document name such
//    as "blobs/../x" must never escape);
//  - the index it leaves passes the invariant checker, except that a record
//    may name a document the stream never sent.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/kiv.h"
#include "exchange/stream.h"
#include "fuzz/fuzz.h"
#include "history/check.h"
#include "platform/platform.h"

namespace {

int problem_cb(const kiv_check_problem& p, void* user) {
  if (p.kind != KIV_CHECK_DOCUMENT) ++*static_cast<long*>(user);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = fuzz_scratch("import");
  kiv_index index{};
  fuzz_open_index(&index, root + "/index", true);
  std::FILE* in = fmemopen(const_cast<uint8_t*>(size ? data : reinterpret_cast<const uint8_t*>("")),
                           size ? size : 1, "rb");
  fuzz_check(in != nullptr);
  if (size == 0) (void)std::fgetc(in);  // an empty stream
  import_counts counts;
  kiv_blobmap map;
  long r = import_run(&index, in, &map, counts);
  kiv_blobmap_free(&map);
  fuzz_check(std::fclose(in) == 0);
  fuzz_check(r >= -2);
  fuzz_check(counts.imported >= 0 && counts.skipped >= 0);
  long problems = 0;
  fuzz_check(kiv_check(&index, problem_cb, &problems) >= 0);
  fuzz_check(problems == 0);
  kiv_close(&index);
  // Only the index itself lives in the scratch directory.
  int others = 0;
  fuzz_check(fs_list_dir(root, [&](const std::string& name, bool) {
               if (name != "index") ++others;
               return 0;
             }) == 0);
  fuzz_check(others == 0);
  return 0;
}
