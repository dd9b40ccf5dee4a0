// A child process for the crash tests: runs one operation that rewrites an
// index (a deletion or a compaction), with a discard callback that removes
// the record's document file the way the programs' own callback does. Opening
// the index first repairs an interrupted compaction. Run with KIV_FAULT_AT=N
// it stops dead (_exit 99) at the Nth write point.
//
//   history_fault_helper DIR del-key KEY
//   history_fault_helper DIR untag KEY
//   history_fault_helper DIR rename OLD NEW
//   history_fault_helper DIR update ID KEYS
//   history_fault_helper DIR compact|purge|compact-runs
//
// compact-runs compacts with a tiny posting sort, so that even a small index
// writes several sorted runs and merges them in more than one round.
#include <cstdio>
#include <string>

#include "engine/edit.h"
#include "engine/kiv.h"
#include "engine/store.h"
#include "history/compact.h"
#include "history/del.h"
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
  if (op == "del-key" && argc > 3) r = kiv_del_key(&index, argv[3]);
  if (op == "untag" && argc > 3) r = kiv_untag_key(&index, argv[3]);
  if (op == "rename" && argc > 4) r = kiv_rename_key(&index, argv[3], argv[4]);
  if (op == "update" && argc > 4) r = kiv_update(&index, std::stol(argv[3]), argv[4]);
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
