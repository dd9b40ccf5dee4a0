// keep.h - kiv --import-keep DIR: the notes of an extracted notes-folder
// export (one JSON object per ".json" file) filed under their labels' words
// and the marker key "keep".
//
// A note of one line goes through the merge spool like a link (bookmarks.h);
// a multi-line note, or one too long for a value, is saved as a document -
// unless a document holding exactly its text is stored here already, which
// then only gains the note's keys, so importing the same folder twice adds
// nothing. Trashed notes, empty notes, files over the size limit and files
// that are no JSON object are skipped and counted.
//
// Only regular files are read, and a note file is opened without following
// a symbolic link: an export folder is foreign input, and a link in it must
// not make the import read a file outside it.
#pragma once

#include <string>
#include <string_view>

#include "engine/kiv.h"

inline constexpr size_t KEEP_FILE_MAX = 262143;
inline constexpr size_t KEEP_TITLE_MAX = 4095;
inline constexpr size_t KEEP_TEXT_MAX = 131071;
inline constexpr size_t KEEP_ITEM_MAX = 4095;

struct keep_note {
  bool trashed = false;
  std::string keys;   // the label words, encoded, then "keep"
  std::string value;  // title, line feed, text; trimmed
};

// Reads one note's JSON text. 0 with NOTE filled, -1 when TEXT is not a
// JSON object. Never throws.
int keep_note_parse(std::string_view text, keep_note& note);

// The command. Returns the exit status: 0 with the report; 1 when DIR
// cannot be used (a message) or when records were lost.
[[nodiscard]] int import_keep(kiv_index* index, const std::string& dir);
