// post.h - posting files: the sorted ids filed under one key.
//
// idx/SHARD/NAME holds "%ld\n" per id, strictly ascending, each id once. A
// missing file is an empty list; the file is deleted when its last id goes.
// Staging copies are ".NAME.tmp" beside the list: a name no key can produce
// (canonical keys never begin with '.'), so rewriting one list can never
// clobber another key's list, and listings skip them.
//
// Writers (post_insert_locked, post_remove_locked, post_append_locked)
// expect the index lock held. Readers (post_open/next) take none: a list
// changes by appending a whole line or by a rename of a complete copy.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kiv.h"
#include "platform/platform.h"

[[nodiscard]] int post_insert_locked(kiv_index* index, std::string_view key, long id);
[[nodiscard]] int post_append_locked(kiv_index* index, std::string_view key, long id);
[[nodiscard]] int post_remove_locked(kiv_index* index, std::string_view key, long id);
// Adds every id of `ids` to the key's list: one append when they all come
// after its last id, else one rewrite of the merged list.
[[nodiscard]] int post_insert_many_locked(kiv_index* index, std::string_view key,
                                          const std::vector<long>& ids);
// Removes every id of `ids` from the key's list in one rewrite.
[[nodiscard]] int post_remove_many_locked(kiv_index* index, std::string_view key,
                                          const std::vector<long>& ids);
// The last id of a key's list, read from the file's end: 1 (last set), 0
// no list or an empty one (or a key without a posting file), -1 error.
[[nodiscard]] int post_last_id(const char* dir, std::string_view key, long* last);
// Reads all ids of a key: 0 (missing: empty) / -1.
[[nodiscard]] int post_read_all(const char* dir, std::string_view key, std::vector<long>& ids);

// Streams one posting file in order.
struct kiv_cursor {
  unique_fd fd;
  std::unique_ptr<line_reader> reader;
  long id = 0;
  bool valid = false;
};

// 0 (possibly an empty cursor) / -1: path error, or a file that exists but
// cannot be opened (never read as empty).
[[nodiscard]] int post_open(const char* dir, std::string_view key, kiv_cursor& c);
int post_next(kiv_cursor& c);
void post_close(kiv_cursor& c);

// The recall merge over open cursors; see kiv_get. `is_dead` filters ids.
class id_set;
using tomb_set = id_set;  // the deleted ids (history/history.h)
[[nodiscard]] int merge_run(kiv_cursor* cursors, int count, int any, const tomb_set* dead, long after,
                            long limit, kiv_id_cb cb, void* user);
