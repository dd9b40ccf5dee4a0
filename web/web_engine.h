// web_engine.h - what the web routes need of the engine beyond its plain
// operations: the listings with callables for callbacks, documents bounded
// to what the page shows or edits, and locked values in strings that are
// wiped. The routes call the saves, edits, deletions, compaction, find and
// stats directly. Nothing here writes to a socket.
//
// Callbacks return 0 to go on; a non-zero result stops the walk.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "engine/kiv.h"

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
