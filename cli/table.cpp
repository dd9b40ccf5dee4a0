// table.cpp - the rows of the command line's one table (see table.h).

#include "cli/table.h"

#include <iterator>

namespace {

// One row a line or two, as a table reads; kept out of the formatter.
// clang-format off
constexpr cli_entry k_table[] = {
    // ------------------------------------------------ modifiers and immediate options
    {.name = "index", .letter = 'f', .takes_arg = true, .arg = "DIR", .help = "the index directory",
     .id = 'f', .complete = COMPLETE_DIR},
    {.name = "or", .letter = 'o', .help = "recall records under ANY key instead of all", .id = 'o'},
    {.name = "debug", .letter = 'd', .help = "trace to standard error", .id = 'd'},
    {.name = "yes", .letter = 'y', .help = "answer yes to every confirmation", .id = 'y'},
    {.name = "interactive", .letter = 'i', .help = "save interactively: stdin lines are values", .id = 'i'},
    {.name = "encrypt", .letter = 'e', .help = "store the value encrypted (prompts)", .id = 'e'},
    {.name = "value", .letter = 'v', .takes_arg = true, .arg = "VALUE", .help = "a value to save (repeatable)",
     .id = 'v'},
    {.name = "key", .letter = 'k', .takes_arg = true, .arg = "KEY", .help = "a key spelled out", .id = 'k',
     .complete = COMPLETE_KEY},
    {.name = "token", .takes_arg = true, .arg = "T", .help = "the pairing token of a LAN peer",
     .id = OPT_TOKEN},
    {.name = "just", .takes_arg = true, .arg = "TAG", .help = "sync the records of one tag only",
     .id = OPT_JUST, .complete = COMPLETE_KEY},
    {.name = "forget-deleted", .help = "with --compact: also forget what was deleted",
     .id = OPT_FORGET_DELETED},
    // --serve is a modifier of --export and --sync, and the web server alone.
    {.name = "serve", .arg = "[PORT]", .help = "local web GUI; with --export/--sync: serve one peer",
     .id = OPT_SERVE, .cmd = CMD_SERVE, .run = cmd_serve, .words = 1, .takes = "at most one PORT"},
    {.name = "help", .help = "the full help", .id = OPT_HELP},
    {.name = "version", .help = "print the version", .id = OPT_VERSION},

    // ------------------------------------------------ commands
    {.name = "find", .arg = "TEXT", .help = "values that contain TEXT (any case)", .cmd = CMD_FIND,
     .run = cmd_find, .words = -1, .takes = "TEXT", .writes = WRITES_NEVER, .json = true},
    {.name = "add", .arg = "ID -v VALUE", .help = "attach another value to record ID", .cmd = CMD_ADD,
     .run = cmd_add, .words = 1, .takes = "one ID", .values = true},
    {.name = "update", .arg = "ID KEY...", .help = "edit a record's keys (-KEY detaches)", .cmd = CMD_UPDATE,
     .run = cmd_update, .words = -1, .takes = "ID KEY...", .keys = true, .complete = COMPLETE_KEY},
    {.name = "set", .arg = "ID -v [OLD] -v NEW", .help = "replace one of a record's values", .cmd = CMD_SET,
     .run = cmd_set, .words = 1, .takes = "one ID", .values = true},
    {.name = "del", .arg = "ID", .help = "delete record ID", .cmd = CMD_DEL, .run = cmd_del, .words = 1,
     .takes = "one ID"},
    {.name = "del-under", .arg = "KEY", .help = "DELETE every record filed under KEY", .cmd = CMD_DEL_UNDER,
     .run = cmd_del_under, .words = 1, .takes = "one KEY", .keys = true, .complete = COMPLETE_KEY},
    {.name = "del-key", .arg = "KEY", .help = "the same as --del-under", .cmd = CMD_DEL_KEY,
     .run = cmd_del_under, .words = 1, .takes = "one KEY", .keys = true, .complete = COMPLETE_KEY,
     .hidden = true},
    {.name = "untag", .arg = "KEY", .help = "remove a tag, keeping every record", .cmd = CMD_UNTAG,
     .run = cmd_untag, .words = 1, .takes = "one KEY", .keys = true, .complete = COMPLETE_KEY},
    {.name = "rename", .arg = "OLD NEW", .help = "rename a tag on every record", .cmd = CMD_RENAME,
     .run = cmd_rename, .words = 2, .takes = "OLD NEW", .complete = COMPLETE_KEY},
    {.name = "show", .arg = "ID", .help = "print a record whole", .cmd = CMD_SHOW, .run = cmd_show,
     .words = 1, .takes = "one ID", .writes = WRITES_NEVER, .json = true},
    {.name = "done", .arg = "ID", .help = "finish a reminder: remove the record's due keys", .cmd = CMD_DONE,
     .run = cmd_done, .words = 1, .takes = "one ID", .late = true},
    {.name = "long", .letter = 'l', .help = "a listing's long form (id, time, keys, value)", .id = 'l',
     .late = true},
    {.name = "dedupe-docs", .help = "DELETE documents that are copies of another", .cmd = CMD_DEDUPE_DOCS,
     .run = cmd_dedupe_docs, .takes = "no operand"},
    {.name = "dump", .help = "print every record as KEY... -v VALUE", .cmd = CMD_DUMP, .run = cmd_dump,
     .takes = "no operand", .writes = WRITES_NEVER},
    {.name = "keys", .help = "list the keys", .cmd = CMD_KEYS, .run = cmd_keys, .takes = "no operand",
     .writes = WRITES_NEVER},
    {.name = "tags", .arg = "[PREFIX]", .help = "every key with its record count", .cmd = CMD_TAGS,
     .run = cmd_tags, .words = 1, .takes = "at most one PREFIX", .writes = WRITES_NEVER,
     .complete = COMPLETE_KEY, .json = true},
    {.name = "timeline", .arg = "[N]", .help = "recent records by date (newest first)", .cmd = CMD_TIMELINE,
     .run = cmd_timeline, .words = 1, .takes = "at most one N", .writes = WRITES_NEVER, .json = true},
    {.name = "due", .help = "records whose due: key has come", .cmd = CMD_DUE, .run = cmd_due,
     .takes = "no operand", .writes = WRITES_NEVER, .json = true},
    {.name = "stats", .help = "counts", .cmd = CMD_STATS, .run = cmd_stats, .takes = "no operand",
     .writes = WRITES_NEVER},
    {.name = "compact", .help = "reclaim space from deleted records", .cmd = CMD_COMPACT, .run = cmd_compact,
     .takes = "no operand"},
    {.name = "check", .help = "check the index's invariants", .cmd = CMD_CHECK, .run = cmd_check,
     .takes = "no operand", .writes = WRITES_NEVER, .hidden = true},
    // Run before any index is located; see the driver.
    {.name = "init", .help = "create a local .kiv index here", .cmd = CMD_INIT,
     .takes = "no operand (the directory is -f DIR)"},
    {.name = "doc", .arg = "[KEY...]", .help = "save stdin as a document", .cmd = CMD_DOC, .run = cmd_doc,
     .words = -1, .takes = "KEY...", .keys = true, .encrypt = true, .complete = COMPLETE_KEY},
    {.name = "project", .arg = "[KEY]", .help = "show / set / clear the default project", .cmd = CMD_PROJECT,
     .run = cmd_project, .words = 1, .takes = "at most one KEY", .writes = WRITES_WITH_OPERAND,
     .complete = COMPLETE_KEY},
    {.name = "default", .arg = "[PATH]", .help = "the old single default index", .cmd = CMD_DEFAULT,
     .run = cmd_default, .words = 1, .takes = "at most one PATH", .writes = WRITES_NEVER, .registry = true,
     .complete = COMPLETE_DIR},
    {.name = "switch", .arg = "[NAME]", .help = "switch the current index (-c creates)", .cmd = CMD_SWITCH,
     .run = cmd_switch, .words = 1, .takes = "at most one NAME", .writes = WRITES_NEVER, .registry = true},
    {.name = "indexes", .help = "list the named indexes", .cmd = CMD_INDEXES, .run = cmd_indexes,
     .takes = "no operand", .writes = WRITES_NEVER, .registry = true},
    {.name = "forget", .arg = "NAME", .help = "drop a name from the registry", .cmd = CMD_FORGET,
     .run = cmd_forget, .words = 1, .takes = "one NAME", .writes = WRITES_NEVER, .registry = true},
    {.name = "where", .help = "print the resolved index directory", .cmd = CMD_WHERE, .run = cmd_where,
     .takes = "no operand", .writes = WRITES_NEVER, .registry = true},
    {.name = "import", .arg = "[URL]", .help = "add a merge stream from stdin (a URL: a LAN peer)",
     .cmd = CMD_IMPORT, .run = cmd_import, .words = 1, .takes = "at most one URL"},
    {.name = "import-interactively", .help = "like --import, but pick each record",
     .cmd = CMD_IMPORT_INTERACTIVELY, .run = cmd_import_interactively, .takes = "no operand"},
    {.name = "import-bookmarks", .arg = "FILE", .help = "file a bookmarks HTML or a links CSV",
     .cmd = CMD_IMPORT_BOOKMARKS, .run = cmd_import_bookmarks, .words = 1, .takes = "one FILE",
     .complete = COMPLETE_FILE},
    {.name = "import-keep", .arg = "DIR", .help = "file a Takeout Keep folder of notes", .cmd = CMD_IMPORT_KEEP,
     .run = cmd_import_keep, .words = 1, .takes = "one DIR", .complete = COMPLETE_DIR},
    {.name = "export", .help = "write the merge stream (with --serve: to a LAN peer)", .cmd = CMD_EXPORT,
     .run = cmd_export, .takes = "no operand (with --serve: at most one PORT)", .writes = WRITES_NEVER},
    {.name = "sync", .arg = "[URL]", .help = "two-way sync with a LAN peer", .cmd = CMD_SYNC,
     .run = cmd_sync, .own_operands = true},
    {.name = "sync-folder", .arg = "DIR", .help = "two-way sync through a shared folder", .cmd = CMD_SYNC_FOLDER,
     .run = cmd_sync_folder, .words = 1, .takes = "one FOLDER", .complete = COMPLETE_DIR},
    {.name = "mcp", .arg = "[rw]", .help = "serve MCP on stdin/stdout for an agent", .cmd = CMD_MCP,
     .run = cmd_mcp, .own_operands = true, .writes = WRITES_WITH_OPERAND},
    {.name = "json", .help = "results as JSON, one object per line", .id = OPT_JSON, .late = true},
    {.name = "edit", .arg = "ID", .help = "edit a record's value in $VISUAL or $EDITOR", .cmd = CMD_EDIT,
     .run = cmd_edit, .words = 1, .takes = "one ID", .values = true, .late = true},

    // ------------------------------------------------ short forms alone
    {.letter = 'h', .help = "the short help", .id = 'h'},
    {.letter = 'p', .takes_arg = true, .arg = "KEY", .help = "the project of this call ('' = none)", .id = 'p',
     .complete = COMPLETE_KEY},
    {.letter = 'c', .help = "with --switch: create the named index", .id = 'c'},
};
// clang-format on

}  // namespace

// Gives the other files a view of k_table, which is private to this one. The span takes its length
// from the array, so a new row needs no count to be updated. Nothing is copied: the rows are
// constant and last as long as the program, so the span and pointers to its rows may be kept. Rows
// come in table order, hidden ones included. Some lack a long name, a handler or a command, so a
// caller walking the span has to test those fields before using them.
std::span<const cli_entry> cli_table() { return k_table; }

// Walks the rows from the top and returns the first whose long name equals the given one byte for
// byte. The name comes without its dashes: "find" gives the find row, while "--find", "Find" and
// "fin" give null, so an abbreviation has to be resolved elsewhere. Hidden rows are found as well:
// "del-key" gives its own row, which has the same handler as "del-under". The view need not
// outlive the call, as the result points into the table.
const cli_entry* cli_entry_named(std::string_view name) {
  // The loop variable must stay a reference because its address is returned; a copy would be gone
  // once the function ends. The test of e.name has to come first, since the rows for -h, -p and -c
  // have a null name, and comparing a string_view with a null pointer is undefined behaviour.
  for (const auto& e : k_table)
    if (e.name && name == e.name) return &e;
  // An empty name ends up here too, as no row has an empty long name. Callers have to test for
  // null before they use the row.
  return nullptr;
}

// Finds the row of a short option from its letter, without the dash. Case counts, so 'f' finds the
// index row and 'F' finds none. No two rows share a letter, so row order does not matter here, and
// a new row must keep it that way. The row may have no long name: 'h' gives the short help row,
// whose name is null, and not the help row, which has no letter.
const cli_entry* cli_entry_letter(char letter) {
  // Zero marks a row without a short form. Without the first test, a zero letter would match the
  // first such row, which is token.
  for (const auto& e : k_table)
    if (e.letter != 0 && e.letter == letter) return &e;
  // Reached for a letter that no row uses, such as 'z', and for a zero letter.
  return nullptr;
}

// Leads from a command value back to its row, and so to its handler and operand rules. The run
// field of the result can be null, as it is for CMD_INIT, so it must be tested before it is
// called. Commands that share a handler stay apart: CMD_DEL_UNDER and CMD_DEL_KEY both run
// cmd_del_under, but each gives the row with its own name.
const cli_entry* cli_entry_of_command(int cmd) {
  // Plain options leave cmd at CMD_NONE. Without this test, a call with no command would match the
  // very first row, index, and get an option back as if it were a command.
  if (cmd == CMD_NONE) return nullptr;
  // Only cmd is compared, so the group a row stands in does not matter: CMD_SERVE gives the serve
  // row up among the modifiers. If two rows had the same value, the upper one would hide the
  // lower, so a new command needs a value of its own.
  for (const auto& e : k_table)
    if (e.cmd == cmd) return &e;
  // A command value that has no row yet gives null, just like CMD_NONE.
  return nullptr;
}
