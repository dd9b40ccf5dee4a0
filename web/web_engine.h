// web_engine.h - what the web routes need of the engine beyond its plain
// operations: documents bounded to what the page shows or edits, and locked
// values in strings that are wiped. The routes call the saves, edits,
// deletions, listings, compaction, find and stats directly. Nothing here
// writes to a socket.
#pragma once

#include <string>
#include <string_view>

#include "engine/kiv.h"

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
