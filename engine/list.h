// list.h - browsing an index: keys, tags with counts, prefix suggestions,
// the keys of given records, the timeline and the dump.
//
// Listings take no lock and change nothing. Key listings read only the
// posting tree (every idx/SHARD/NAME not beginning with '.') and the
// tombstones, never the store; a key's text is its file name decoded, i.e.
// its canonical form. The live count of a key is the number of ids in its
// posting file that are not deleted; keys with a live count of 0 are left
// out of counted listings. Deleted ids are read once per listing.
//
// Counted order: higher count first, equal counts by key in byte order.
// Callbacks return 0 to go on; a non-zero result stops the listing and is
// returned. Results otherwise: 0, or -1 on a read error or too many keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kiv.h"
#include "engine/walk.h"

inline constexpr size_t KIV_LIST_KEYS_MAX = 1 << 20;  // keys a listing holds at once
inline constexpr int KIV_TIMELINE_DEFAULT = 500;
inline constexpr int KIV_TIMELINE_MAX = 10000;
inline constexpr int KIV_PREFIX_MAX = 32;

using kiv_key_cb = int (*)(std::string_view key, void* user);
using kiv_tag_cb = int (*)(std::string_view key, long count, void* user);
using kiv_key_of_id_cb = int (*)(long id, std::string_view key, long position, void* user);
using kiv_row_cb = int (*)(long id, std::string_view time, std::string_view keys, std::string_view value,
                           void* user);
using kiv_text_cb = int (*)(std::string_view text, void* user);

// Every key once, byte order; with tombstones only keys with live records.
[[nodiscard]] int kiv_keys(const char* dir, kiv_key_cb cb, void* user);
// Keys with live counts in counted order; after_key given: only entries after
// the position (after_count, after_key); at most limit entries when > 0.
[[nodiscard]] int kiv_tags_page(const char* dir, long after_count, const std::string_view* after_key,
                                long limit, kiv_tag_cb cb, void* user);
[[nodiscard]] int kiv_tags(const char* dir, kiv_tag_cb cb, void* user);
// The at most max (1-32) busiest keys beginning with prefix under simple
// case folding (beyond ASCII: Latin-1, Latin Extended-A, Greek, Cyrillic).
[[nodiscard]] int kiv_tags_prefix(const char* dir, std::string_view prefix, int max, kiv_tag_cb cb,
                                  void* user);
// For every key (counted order) and every live id of it that is in ids
// (ascending), the pair with the id's position in ids.
[[nodiscard]] int kiv_keys_of_ids(const char* dir, const long* ids, long count, kiv_key_of_id_cb cb,
                                  void* user);

// Up to count (<= 0: 500; capped at 10,000) live records with ids below
// before (<= 0: all), newest first, whose date lies in [from, to] (empty:
// open; "YYYY-MM-DD"). Rows carry the first line's time and value and the
// visible keys (without removed ones).
[[nodiscard]] int kiv_timeline(kiv_index* index, long before, int count, std::string_view from,
                               std::string_view to, kiv_row_cb cb, void* user);
[[nodiscard]] int kiv_timeline_key(kiv_index* index, std::string_view key, long before, int count,
                                   std::string_view from, std::string_view to, kiv_row_cb cb, void* user);
// The timeline row of every record of ids (ascending, each once), in that
// order; deleted records and records without a line are left out. The
// tombstones and removed keys are read once for the whole call, first
// lines through `off` when it is consistent, else from one store walk.
[[nodiscard]] int kiv_timeline_ids(kiv_index* index, const std::vector<long>& ids, kiv_row_cb cb, void* user);
// Every live record line as a save command line: "KEYS -v VALUE\n" (or
// "-v VALUE\n" without keys), passed line by line.
[[nodiscard]] int kiv_dump(const char* dir, kiv_text_cb cb, void* user);

// The same walks with any callable (walk.h): f takes the callback's
// arguments without the user pointer.
template <class F>
[[nodiscard]] int kiv_keys(const char* dir, F f) {
  return kiv_keys(dir, kiv_walk<std::string_view>::thunk<F>, &f);
}
template <class F>
[[nodiscard]] int kiv_tags_page(const char* dir, long after_count, const std::string_view* after_key,
                                long limit, F f) {
  return kiv_tags_page(dir, after_count, after_key, limit, kiv_walk<std::string_view, long>::thunk<F>, &f);
}
template <class F>
[[nodiscard]] int kiv_tags(const char* dir, F f) {
  return kiv_tags(dir, kiv_walk<std::string_view, long>::thunk<F>, &f);
}
template <class F>
[[nodiscard]] int kiv_tags_prefix(const char* dir, std::string_view prefix, int max, F f) {
  return kiv_tags_prefix(dir, prefix, max, kiv_walk<std::string_view, long>::thunk<F>, &f);
}
template <class F>
[[nodiscard]] int kiv_keys_of_ids(const char* dir, const long* ids, long count, F f) {
  return kiv_keys_of_ids(dir, ids, count, kiv_walk<long, std::string_view, long>::thunk<F>, &f);
}
using kiv_row_walk = kiv_walk<long, std::string_view, std::string_view, std::string_view>;
template <class F>
[[nodiscard]] int kiv_timeline(kiv_index* index, long before, int count, std::string_view from,
                               std::string_view to, F f) {
  return kiv_timeline(index, before, count, from, to, kiv_row_walk::thunk<F>, &f);
}
template <class F>
[[nodiscard]] int kiv_timeline_key(kiv_index* index, std::string_view key, long before, int count,
                                   std::string_view from, std::string_view to, F f) {
  return kiv_timeline_key(index, key, before, count, from, to, kiv_row_walk::thunk<F>, &f);
}
template <class F>
[[nodiscard]] int kiv_timeline_ids(kiv_index* index, const std::vector<long>& ids, F f) {
  return kiv_timeline_ids(index, ids, kiv_row_walk::thunk<F>, &f);
}
template <class F>
[[nodiscard]] int kiv_dump(const char* dir, F f) {
  return kiv_dump(dir, kiv_walk<std::string_view>::thunk<F>, &f);
}

// The visible keys of a stored KEYS text for record id (removed keys left
// out when `ktomb` is in use). 0 / -1.
[[nodiscard]] int kiv_visible_keys(const char* dir, long id, std::string_view stored, std::string& out);

// Simple case folding on code points, and its inverse on the same ranges.
uint32_t key_fold_cp(uint32_t cp);
uint32_t key_upper_cp(uint32_t cp);
// Reads one code point at text[i], advancing i (a broken sequence: the lead
// byte alone, as its own value).
uint32_t key_utf8_cp(std::string_view text, size_t& i);
void key_utf8_put(uint32_t cp, std::string& out);
// 1 when name begins with prefix, character by character after folding.
int key_fold_prefix(std::string_view name, std::string_view prefix);
