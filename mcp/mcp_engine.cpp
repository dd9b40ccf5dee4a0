// mcp_engine.cpp - the tools' engine seam; see mcp_engine.h. Every function
// forwards to the one engine operation its tool runs.
#include "mcp/mcp_engine.h"

#include "engine/list.h"
#include "secrets/secret.h"
#include "views/doc.h"
#include "views/due.h"
#include "views/find.h"

int mcp_tags_page(kiv_index* index, long limit, mcp_tag_cb cb, void* user) {
  return kiv_tags_page(index->dir, 0, nullptr, limit, cb, user);
}

int mcp_timeline(kiv_index* index, long before, long count, mcp_row_cb cb, void* user) {
  // The tools ask for at most 1001 rows; the listing caps larger counts.
  int n = count > KIV_TIMELINE_MAX ? KIV_TIMELINE_MAX : static_cast<int>(count);
  return kiv_timeline(index, before, n, {}, {}, cb, user);
}

int mcp_due(kiv_index* index, mcp_row_cb cb, void* user) { return kiv_due(index->dir, nullptr, cb, user); }

long mcp_find(kiv_index* index, std::string_view text, std::FILE* out) { return kiv_find(index->dir, text, out); }

int mcp_doc_is_blob(kiv_index* index, std::string_view value) { return kiv_doc_is_blob(index->dir, value); }

int mcp_locked(std::string_view value) { return secret_is_marked(value); }

int mcp_due_key_check(std::string_view key) { return due_key_check(key); }

long mcp_put_value(kiv_index* index, std::string_view keys, std::string_view text) {
  return kiv_put_value(index, keys, text);
}
