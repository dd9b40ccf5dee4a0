#include "cli/features.h"

#include <cstdio>

#include "exchange/bookmarks.h"
#include "exchange/feed.h"
#include "exchange/stream.h"
#include "secrets/secret.h"
#include "views/doc.h"

void cli_register_discard(kiv_index* index) { kiv_on_discard(index, kiv_doc_discard_cb, index); }

int cli_reveal_context() { return secret_reveal_context() == 1 ? 1 : 0; }

int cli_print_value(kiv_index* index, long id, std::string_view value, bool reveal, bool* reveal_failed) {
  if (reveal && secret_is_marked(value)) {
    if (secret_reveal(id, value, index->dir) != 0) *reveal_failed = true;
    return 0;
  }
  int d = kiv_doc_recall_print(index->dir, id, value, stdout);
  if (d < 0) return -1;
  if (d == 1) return 0;
  return std::printf("%ld|%.*s\n", id, static_cast<int>(value.size()), value.data()) < 0 ? -1 : 0;
}

int cli_feed_doc(kiv_index* index, std::string_view keys, bool encrypt) {
  if (encrypt)
    feed_encrypt_doc(index, keys);
  else
    feed_doc(index, keys);
  return 0;
}

int cli_feed_encrypt(kiv_index* index, std::string_view keys, bool from_stdin) {
  feed_encrypt(index, keys, from_stdin ? 1 : 0);
  return 0;
}

int cli_set_value_text(kiv_index* index, long id, std::string_view old_value, std::string_view new_text) {
  return kiv_set_value_text(index, id, old_value, new_text);
}

long cli_doc_copies(const char* dir, cli_copy_cb cb, void* user) { return kiv_doc_copies(dir, cb, user); }

int cli_export(kiv_index* index) { return feed_export(index, stdout) == 0 ? 0 : 1; }

int cli_import(kiv_index* index) { return feed_import(index); }

int cli_import_bookmarks(kiv_index* index, const std::string& path) { return import_bookmarks(index, path); }

int cli_import_interactive(kiv_index* index) {
  feed_import_interactive(index);
  return 0;
}
