// commands.h - the parsed call and the commands the driver dispatches to.
//
// The driver (driver.cpp) parses the command line into one kiv_call, checks
// its combinations, locates and opens the index, and hands the call to
// run_command, which runs exactly one command (or the default get or save)
// and returns the exit status: 0 done, 1 nothing found or done, 2 a usage
// refusal. Fatal errors end the process through die (status 1).
//
// Which handler runs which command is the table's (table.h).
//
// Commands run with the index open (c.open) except the registry commands
// when the current named index holds no index (its drive unmounted, say):
// those then work on ~/.kiv/config only, and every other command refuses.
// Messages go to standard error, results to standard output.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kiv.h"

enum kiv_cmd {
  CMD_NONE = 0,
  CMD_FIND = 256,
  CMD_ADD,
  CMD_UPDATE,
  CMD_SET,
  CMD_DEL,
  CMD_DEL_UNDER,
  CMD_DEL_KEY,
  CMD_UNTAG,
  CMD_RENAME,
  CMD_SHOW,
  CMD_DONE,
  CMD_DEDUPE_DOCS,
  CMD_DUMP,
  CMD_KEYS,
  CMD_TAGS,
  CMD_TIMELINE,
  CMD_DUE,
  CMD_STATS,
  CMD_COMPACT,
  CMD_CHECK,
  CMD_INIT,
  CMD_DOC,
  CMD_PROJECT,
  CMD_DEFAULT,
  CMD_SWITCH,
  CMD_INDEXES,
  CMD_FORGET,
  CMD_WHERE,
  CMD_IMPORT,
  CMD_IMPORT_INTERACTIVELY,
  CMD_IMPORT_BOOKMARKS,
  CMD_IMPORT_KEEP,
  CMD_EXPORT,
  CMD_SYNC,
  CMD_SYNC_FOLDER,
  CMD_MCP,
  CMD_SERVE,
  CMD_EDIT,
};

struct kiv_call {
  // Modifiers.
  std::string dir;  // -f
  bool dir_given = false;
  bool any = false, yes = false, interactive = false, encrypt = false, create = false;
  bool forget_deleted = false, serve = false;
  bool long_form = false;           // -l: the listing's long form
  bool json = false;                // --json: results as JSON lines
  std::vector<std::string> values;  // -v, in order
  std::vector<std::string> keys;    // -k, in order
  std::vector<std::string> words;   // bare words, in order
  std::optional<std::string> project, token, just;
  // The command and the name it was typed under (del-key or del-under).
  int cmd = CMD_NONE;
  std::string cmd_name;
  // The located index directory (-f unchanged, or the location rules).
  std::string located;
  int how = 0;  // kiv_locate_kind of located
  kiv_index index{};
  bool open = false;
};

// Runs the call's command with the index open (see above). The exit status.
[[nodiscard]] int run_command(kiv_call& c);

// Registers the document clean-up on the open index (when documents exist
// in this build).
void register_discard(kiv_call& c);

// 1 when a project text may be put in front of a save: one line, at most 511
// bytes, and no token of it a detach token ("-KEY"), since a project must
// never remove keys. Otherwise why says what is wrong.
bool project_ok(std::string_view project, std::string& why);

// The record commands (records.cpp).
[[nodiscard]] int cmd_add(kiv_call& c);
[[nodiscard]] int cmd_set(kiv_call& c);
[[nodiscard]] int cmd_update(kiv_call& c);
// --edit ID [-v VALUE]: the value (a document: its text) in $VISUAL or
// $EDITOR, saved back with --set's rules (edit.cpp). 1 when nothing was
// saved: no such record, a locked value, a failed editor, no change.
[[nodiscard]] int cmd_edit(kiv_call& c);
// Replaces old_value of record id by new_value (--set's rules: long or
// multi-line text becomes a document); 0, or dies with --COMMAND's message.
[[nodiscard]] int cli_set_or_die(kiv_call& c, const char* command, long id, const std::string& old_value,
                                 const std::string& new_value);
// 1 when record id is live (not deleted, with a value), 0 when not, -1 when
// the index cannot be read.
[[nodiscard]] int cli_record_live(kiv_index* index, long id);
// The JSON lines (json.cpp). One object per line, UTF-8: bytes that are not
// valid UTF-8 become U+FFFD, so every line is valid JSON. Locked values are
// given as stored, never revealed.
// A record: {"id","time" (null when undated),"keys":[...],"values":[...]}
// for each id of ids that is live, in the order of ids; with due, also
// "due": due[i] for ids[i]. 0 / -1 (a file or standard output failed).
[[nodiscard]] int cli_json_records(kiv_index* index, const std::vector<long>& ids,
                                   const std::vector<std::string>* due = nullptr);
// A key of --tags: {"key","count"}. 0 / -1.
[[nodiscard]] int cli_json_tag(std::string_view key, long count);
// Splits an editor command into words as a shell would, without expanding
// anything: blanks separate, '...' is literal, "..." keeps blanks (a
// backslash escapes " \ $ ` there), and a backslash outside quotes escapes
// the next byte. 0 / -1 (an unclosed quote, a backslash at the end).
int cli_split_command(std::string_view text, std::vector<std::string>& words);
[[nodiscard]] int cmd_del(kiv_call& c);
[[nodiscard]] int cmd_del_under(kiv_call& c);  // also --del-key
[[nodiscard]] int cmd_untag(kiv_call& c);
// --rename OLD NEW: every live record filed under OLD is filed under NEW
// instead (NEW may already be in use: the two tags become one).
[[nodiscard]] int cmd_rename(kiv_call& c);
// --show ID: the record whole, one field a line (a document with its file
// and first lines). 1 when there is no live record ID.
[[nodiscard]] int cmd_show(kiv_call& c);
[[nodiscard]] int cmd_dedupe_docs(kiv_call& c);
[[nodiscard]] int cmd_dump(kiv_call& c);
[[nodiscard]] int cmd_keys(kiv_call& c);
[[nodiscard]] int cmd_tags(kiv_call& c);
[[nodiscard]] int cmd_timeline(kiv_call& c);
[[nodiscard]] int cmd_find(kiv_call& c);
// --due: the due records by id; with -l sorted by their earliest due date,
// that date in front.
[[nodiscard]] int cmd_due(kiv_call& c);
// --done ID: removes every due key of the record. 1 (a die) when the record
// is gone or has none.
[[nodiscard]] int cmd_done(kiv_call& c);
[[nodiscard]] int cmd_stats(kiv_call& c);
// Hidden: checks the index's invariants without changing it; prints one
// line per problem; 0 when sound, 1 when not.
[[nodiscard]] int cmd_check(kiv_call& c);
// --compact [--forget-deleted], confirmed unless -y.
[[nodiscard]] int cmd_compact(kiv_call& c);

// The keys text of a save or an update: the bare words from index `from`,
// then the -k keys, joined with single spaces.
std::string cli_join_keys(const std::vector<std::string>& words, size_t from,
                          const std::vector<std::string>& keys);
// Dies with the key-too-long message when a key of the text breaks the limit.
void cli_check_key_lengths(std::string_view keys);
// 1 when the live record id is recalled by key (as typed; folded as every
// key is), 0 when not, -1 when the index cannot be read.
[[nodiscard]] int cli_filed_under(kiv_index* index, long id, std::string_view key);
// The long form of a listing row: "ID\t" and the timeline row (time, keys,
// value, tab-separated). A kiv_row_cb; -1 when it cannot be written.
int cli_print_id_row(long id, std::string_view time, std::string_view keys, std::string_view value,
                     void* user);
// Warns about the first due: key that is not a date.
void cli_due_warning(std::string_view keys);
// Writes "N due: kiv --due" when standard error is a terminal and reminders
// have come.
void cli_due_hint(kiv_call& c);

// --doc [KEY...] < FILE: standard input becomes one document (locked with -e).
[[nodiscard]] int cmd_doc(kiv_call& c);
// The exchange and import commands (transfer.cpp).
[[nodiscard]] int cmd_export(kiv_call& c);
[[nodiscard]] int cmd_import(kiv_call& c);
[[nodiscard]] int cmd_import_interactively(kiv_call& c);
[[nodiscard]] int cmd_import_bookmarks(kiv_call& c);
[[nodiscard]] int cmd_import_keep(kiv_call& c);
[[nodiscard]] int cmd_sync(kiv_call& c);
[[nodiscard]] int cmd_sync_folder(kiv_call& c);

// The servers (servers.cpp).
[[nodiscard]] int cmd_serve(kiv_call& c);
[[nodiscard]] int cmd_mcp(kiv_call& c);

// The registry and project commands (registry.cpp).
[[nodiscard]] int cmd_switch(kiv_call& c);
[[nodiscard]] int cmd_indexes(kiv_call& c);
[[nodiscard]] int cmd_forget(kiv_call& c);
[[nodiscard]] int cmd_default(kiv_call& c);
[[nodiscard]] int cmd_project(kiv_call& c);
[[nodiscard]] int cmd_where(kiv_call& c);
// The project of this call: -p, else the index's `project` file (a bad one
// warns and counts as none). Empty: none.
std::string call_project(kiv_call& c);

// Asks question on the terminal (KIV_TTY, else /dev/tty) and returns true for
// yes. No terminal, or no answer, ends the process with status 2; the answer
// never comes from standard input.
bool confirm(const char* question);

// The whole text as a record id of 1 or more; otherwise the record-ID
// message and exit status 2.
long id_operand(const char* command, const std::string& text);

// 1 when name is a long option that has no short form (a command, or an
// option with only a long name): a get of such a word was likely meant as it.
bool cli_long_only_name(std::string_view name);
