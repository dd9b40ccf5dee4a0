// features.h - the command line's doors to the documents, locked values and
// feeds: the few calls the driver makes into those modules, kept in one
// place so the rest of the command line depends only on the engine.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/kiv.h"

// Registers the document clean-up on an open index.
void cli_register_discard(kiv_index* index);
// 1 when a locked value may be revealed (a terminal to ask on), else 0.
int cli_reveal_context();
// Prints one value of a recalled record: a locked value is revealed when
// reveal is set (a failure sets *reveal_failed), a document prints its
// bytes, anything else "%ld|%s\n". 0 / -1 (standard output failed).
[[nodiscard]] int cli_print_value(kiv_index* index, long id, std::string_view value, bool reveal,
                                  bool* reveal_failed);
// The feeds. Each prints its result and returns the exit status (0), or
// ends the process through die.
[[nodiscard]] int cli_feed_doc(kiv_index* index, std::string_view keys, bool encrypt);
[[nodiscard]] int cli_feed_encrypt(kiv_index* index, std::string_view keys, bool from_stdin);
// The merge stream on standard output / input, and the human lines
// confirmed one by one. Each returns the exit status.
[[nodiscard]] int cli_export(kiv_index* index);
[[nodiscard]] int cli_import(kiv_index* index);
[[nodiscard]] int cli_import_interactive(kiv_index* index);
[[nodiscard]] int cli_import_bookmarks(kiv_index* index, const std::string& path);
// kiv --sync-folder DIR [-y]: one folder-sync pass. Prints "synced folder:
// DIR" and returns 0, or closes the index and ends through die.
[[nodiscard]] int cli_sync_folder(kiv_index* index, const std::vector<std::string>& words, bool yes);
[[nodiscard]] int cli_import_keep(kiv_index* index, const std::string& dir);
// The LAN exchange: kiv --export --serve [PORT], kiv --sync --serve [PORT]
// (HOST set), kiv --import URL --token T, kiv --sync URL --token T; JUST
// (may be null) makes a --sync form the one-tag exchange. Returns the exit
// status: 0 done, 1 anything else, 2 a PORT out of range.
[[nodiscard]] int cli_lan(kiv_index* index, bool host, bool twoway, const std::vector<std::string>& words,
                          const std::string* token, const std::string* just);
// kiv_set_value routed through documents for long or multi-line text.
[[nodiscard]] int cli_set_value_text(kiv_index* index, long id, std::string_view old_value,
                                     std::string_view new_text);
