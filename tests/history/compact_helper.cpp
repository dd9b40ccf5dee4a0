// A child process for the compaction crash tests: opens an index (which
// repairs an interrupted compaction), registers a discard callback that
// removes a record's document file as the programs' own one does, and
// compacts. Run with KIV_FAULT_AT=N it stops dead (_exit 99) at the Nth
// write point.
//
//   history_compact_helper DIR compact|purge|compact-runs
//
// compact-runs compacts with a tiny posting sort, so that even a small index
// writes several sorted runs and merges them in more than one round.
#include <cstdio>
#include <string>

#include "engine/kiv.h"
#include "engine/store.h"
#include "history/compact.h"
#include "platform/platform.h"

static void remove_document(const char* value, void* data) {
  std::string v(value);
  if (v.rfind("blobs/", 0) != 0) return;
  std::string p;
  if (kiv_path(static_cast<const char*>(data), v, p)) (void)fs_remove(p);
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  kiv_index index{};
  if (kiv_open(&index, argv[1]) != 0) return 3;
  kiv_on_discard(&index, remove_document, index.dir);
  std::string op = argv[2];
  int r = -1;
  if (op == "compact") r = kiv_compact(&index);
  if (op == "purge") r = kiv_compact_purge(&index);
  if (op == "compact-runs") {
    compact_sort_bounds(48, 2);
    r = kiv_compact(&index);
  }
  kiv_close(&index);
  std::printf("%d\n", r);
  return r < 0 ? 1 : 0;
}
