// The command line without documents, locked values and feeds: values print
// as they are stored and those commands report that they are not available.
#include "cli/features.h"

#include <cstdio>

#include "engine/edit.h"
#include "platform/log.h"

void cli_register_discard(kiv_index*) {}

int cli_reveal_context() { return 0; }

int cli_print_value(kiv_index*, long id, std::string_view value, bool, bool*) {
  return std::printf("%ld|%.*s\n", id, static_cast<int>(value.size()), value.data()) < 0 ? -1 : 0;
}

int cli_feed_doc(kiv_index*, std::string_view, bool) {
  kiv_err("kiv: --doc is not available in this build\n");
  return 2;
}

int cli_feed_encrypt(kiv_index*, std::string_view, bool) {
  kiv_err("kiv: -e is not available in this build\n");
  return 2;
}

int cli_set_value_text(kiv_index* index, long id, std::string_view old_value, std::string_view new_text) {
  return kiv_set_value(index, id, old_value, new_text);
}

long cli_doc_copies(const char*, cli_copy_cb, void*) { return -2; }
