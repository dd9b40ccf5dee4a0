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
#include "history/check.h"
#include "platform/platform.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const std::string& scratch() {
  static const std::string dir = [] {
    const char* t = kiv_getenv("TMPDIR");
    std::string d = std::string(t && *t ? t : "/tmp") + "/kiv-fuzz-import-" + std::to_string(kiv_getpid());
    if (fs_mkdir(d) != 0) std::abort();
    return d;
  }();
  static const bool cleanup = std::atexit([] { (void)fs_remove_tree(scratch()); }) == 0;
  (void)cleanup;
  return dir;
}

int problem_cb(const kiv_check_problem& p, void* user) {
  if (p.kind != KIV_CHECK_DOCUMENT) ++*static_cast<long*>(user);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& root = scratch();
  std::string dir = root + "/index";
  (void)fs_remove_tree(dir);
  kiv_index index{};
  check(kiv_open(&index, dir.c_str()) == 0);
  std::FILE* in = fmemopen(const_cast<uint8_t*>(size ? data : reinterpret_cast<const uint8_t*>("")), size ? size : 1, "rb");
  check(in != nullptr);
  if (size == 0) (void)std::fgetc(in);  // an empty stream
  import_counts counts;
  kiv_blobmap map;
  long r = import_run(&index, in, &map, counts);
  kiv_blobmap_free(&map);
  std::fclose(in);
  check(r >= -2);
  check(counts.imported >= 0 && counts.skipped >= 0);
  long problems = 0;
  check(kiv_check(&index, problem_cb, &problems) >= 0);
  check(problems == 0);
  kiv_close(&index);
  // Only the index itself lives in the scratch directory.
  int others = 0;
  check(fs_list_dir(root, [&](const std::string& name, bool) {
          if (name != "index") ++others;
          return 0;
        }) == 0);
  check(others == 0);
  return 0;
}
