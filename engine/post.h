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

#include <map>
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

// The new records of one batch, filed at the batch's end: while one is
// open on a handle (under the lock), post_insert_locked holds back the ids
// from `first` on (the next id when it opened: the records this hold
// makes) per key, and finish() writes each list once, its ids in one
// append (or one rewrite when they do not all come after its last id).
// Before the first id is held back, the recovery marker `unfiled` names
// `first`; finish() removes it once every list is written. A crash in
// between leaves it, and the next writer (kiv_write_lock) or opening files
// every record from that id on before anything else changes
// (post_refile_locked). Readers meanwhile see those records in the store
// before their lists, as they see any save between its line and its
// postings. Must finish (or be destroyed, which finishes) before the lock
// is released.
class post_deferral {
 public:
  explicit post_deferral(kiv_index* index);
  ~post_deferral();
  post_deferral(const post_deferral&) = delete;
  post_deferral& operator=(const post_deferral&) = delete;
  // Whether id's filing is held back by this batch.
  bool holds(long id) const { return open_ && id >= first_; }
  // Holds back filing id under key: 0, or 1 when it is not held (the
  // marker could not be written: the caller files it at once).
  int add(std::string_view key, long id);
  // Forgets a held-back id of key (a key removed again in the same batch).
  void drop(std::string_view key, long id);
  // The `off` entries of the batch's new records, held for one append at
  // its end while they follow on from an `off` that was whole: whether id
  // is the next one held (so `off` counts as whole for it without a look
  // at the file), and holding its entry (0 held, 1 not: the caller
  // appends it). Until the end `off` is short, which readers and the next
  // writer's repair from the store's tail already accept.
  bool off_next(long id) const;
  int off_hold(long id, int64_t offset);
  // Appends the held entries now when `off` is still as they found it;
  // else drops them (`off` stays short, and is repaired from the store).
  void off_flush();
  // Writes every held-back list and removes the marker. The ids whose
  // filing failed go to unfiled (ascending, each once); the marker then
  // stays, and the next writer files them. 0 / -1.
  int finish(std::vector<long>* unfiled = nullptr);

 private:
  kiv_index* index_;
  bool open_ = false;
  bool marked_ = false;
  long first_ = 0;
  std::map<std::string, std::vector<long>> pending_;  // canonical key -> ids
  long off_first_ = 0;                                // the id of the first held entry
  uint64_t off_rewrites_ = 0;                         // store_rewrite_count() when holding began
  std::string off_held_;                              // the held entries, formatted
};
// The name of the marker, inside the index directory.
inline constexpr const char* POST_UNFILED = "unfiled";
// Files every record the marker names (from its id on; from the first
// record when it cannot be read as an id) under each of its keys that
// lacks it and that no key tombstone hides, then removes the marker.
// 1 repaired, 0 no marker, -1 error (the marker stays).
[[nodiscard]] int post_refile_locked(kiv_index* index);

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
