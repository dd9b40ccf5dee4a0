// web_engine.h - the engine operations the web routes call, in one place.
//
// Each route calls exactly one of these (or a plain engine operation from
// engine/kiv.h); each forwards to its engine operation, whose results it
// passes on as given with each function. Nothing here writes to a socket.
//
// Callbacks return 0 to go on; a non-zero result stops the walk.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "engine/kiv.h"

// Saves a value typed into the page (a long or multi-line one may become a
// document). The id, -4 (stored, not all keys filed), or -1.
[[nodiscard]] long web_eng_put_value(kiv_index* index, std::string_view keys, std::string_view value);

// Keys to add and -KEY to detach, on record id. 0 / -1.
[[nodiscard]] int web_eng_update(kiv_index* index, long id, std::string_view keys);
// Removes key from every record: the count, or -1.
[[nodiscard]] int web_eng_untag_key(kiv_index* index, std::string_view key);
// Renames a key on every record: the count, or -1.
[[nodiscard]] int web_eng_rename_key(kiv_index* index, std::string_view from, std::string_view to);
// Deletes a record (its documents go through the discard hook). 0 / -1.
[[nodiscard]] int web_eng_del(kiv_index* index, long id);
// Deletes every record under key (their documents go through the discard
// hook once the deletions are written): the count, or -1.
[[nodiscard]] int web_eng_del_key(kiv_index* index, std::string_view key);
// 0 / non-zero.
[[nodiscard]] int web_eng_compact(kiv_index* index, bool purge);
// Replaces the text of a record's value: 0, -2 another value holds the new
// text, -3 a deleted record holds it, -1 any other failure.
[[nodiscard]] int web_eng_set_value_text(kiv_index* index, long id, std::string_view old_value,
                                         std::string_view new_text);

// Listings. 0 / -1.
typedef std::function<int(std::string_view key, long count)> web_tag_fn;
typedef std::function<int(long id, std::string_view time, std::string_view keys, std::string_view value)>
    web_line_fn;
typedef std::function<int(long id, std::string_view key)> web_id_key_fn;
[[nodiscard]] int web_eng_tags(kiv_index* index, const web_tag_fn& cb);
[[nodiscard]] int web_eng_tags_page(kiv_index* index, long afterc, const std::string* afterk, long count,
                                    const web_tag_fn& cb);
[[nodiscard]] int web_eng_tags_prefix(kiv_index* index, std::string_view prefix, int n, const web_tag_fn& cb);
// key empty: the whole timeline.
[[nodiscard]] int web_eng_timeline(kiv_index* index, std::string_view key, long before, long count,
                                   std::string_view from, std::string_view to, const web_line_fn& cb);
[[nodiscard]] int web_eng_due(kiv_index* index, const web_line_fn& cb);
// (id, key) for every key filed under any of the ids. 0 / -1.
[[nodiscard]] int web_eng_keys_of_ids(kiv_index* index, const long* ids, size_t n, const web_id_key_fn& cb);

// Reports written into a file. 0 / -1.
[[nodiscard]] int web_eng_find(kiv_index* index, std::string_view q, std::FILE* out);
[[nodiscard]] int web_eng_stats(kiv_index* index, std::FILE* out);

// Documents. Display text of a document value: 0 (out set) / -1.
[[nodiscard]] int web_eng_doc_display(kiv_index* index, std::string_view value, std::string& out);
// The whole text of a document of this index that the page may edit
// (at most 32,768 bytes, no NUL, valid UTF-8): 0 / -1.
[[nodiscard]] int web_eng_doc_text(kiv_index* index, std::string_view value, std::string& out);

// Locked values. The clear text is never kept by the caller past its use.
// 0 (out set) / -1.
[[nodiscard]] int web_eng_encrypt(std::string_view password, std::string_view note, std::string& out);
// 0 (out set, maybe empty) / -1 (wrong password, damaged or not locked).
[[nodiscard]] int web_eng_decrypt(std::string_view password, std::string_view locked, std::string& out);
// Wipes a string's bytes (all of its capacity) and empties it.
void web_wipe(std::string& s);
