// A child process for the crash tests: runs one deletion operation on an
// index, with a discard callback that removes the record's document file
// the way the programs' own callback does. Run with KIV_FAULT_AT=N it stops
// dead (_exit 99) at the Nth write point.
//
//   history_fault_helper DIR del-key KEY
//   history_fault_helper DIR untag KEY
//   history_fault_helper DIR rename OLD NEW
//   history_fault_helper DIR update ID KEYS
#include <cstdio>
#include <string>

#include "engine/edit.h"
#include "engine/kiv.h"
#include "engine/store.h"
#include "history/del.h"
#include "platform/platform.h"

static void remove_document(const char* value, void* data) {
  std::string v(value);
  if (v.rfind("blobs/", 0) != 0) return;
  std::string p;
  if (kiv_path(static_cast<const char*>(data), v, p)) (void)fs_remove(p);
}

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  kiv_index index{};
  if (kiv_open(&index, argv[1]) != 0) return 3;
  kiv_on_discard(&index, remove_document, index.dir);
  std::string op = argv[2];
  int r = -1;
  if (op == "del-key") r = kiv_del_key(&index, argv[3]);
  if (op == "untag") r = kiv_untag_key(&index, argv[3]);
  if (op == "rename" && argc > 4) r = kiv_rename_key(&index, argv[3], argv[4]);
  if (op == "update" && argc > 4) r = kiv_update(&index, std::stol(argv[3]), argv[4]);
  kiv_close(&index);
  std::printf("%d\n", r);
  return r < 0 ? 1 : 0;
}
