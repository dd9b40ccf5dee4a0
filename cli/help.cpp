/*
 * Holds the two help texts and gives each out in two ways: as a view of its characters, or written
 * to a stream the caller chooses. Both ways use the same constant, so what a caller inspects and
 * what a user sees cannot differ. Writing goes through one helper that checks the byte count and
 * then flushes, and reports failure as -1 without ending the process. Nothing here changes after
 * compilation, so the functions can be called in any order and any number of times.
 */
#include "cli/help.h"

// The texts are kept as raw string literals so that they read here exactly
// as they print; each begins right after the opening parenthesis and ends
// with the line feed of its last line.

namespace {

// Raw text has no escapes: quotes, backslashes and parentheses print as typed, and the literal
// ends only at a closing parenthesis followed by KIVTEXT and a quote. Indentation is output too.
// The seven spaces before each later kiv match the width of "usage: ", so the commands line up;
// tabs put in by an editor would shift the columns. Many commands appear in the long text as well,
// for example the limit of 32 keys for --tags PREFIX, so a change of behaviour usually means
// editing both literals.
constexpr std::string_view k_usage_short =
    R"KIVTEXT(usage: kiv [-f DIR] [-o] KEY...     get records under ALL keys (default; -o = ANY)
       kiv -v VALUE [KEY...]        save VALUE under keys  (repeat -v = multi-link;
                                    -v - reads stdin; keys optional)
       kiv -i [KEY...]              interactive: ask keys per piped line
       kiv KEY... -e                save a value ENCRYPTED (prompts; reveals on recall)
       kiv --find TEXT              search: values that contain TEXT (any case)
       kiv --doc [KEY...] < FILE    save stdin as a document (a blob file)
       kiv --show ID                print a record whole (a document: its first lines)
       kiv --add ID -v VALUE | --update ID KEY... | --del ID
       kiv --untag KEY | --del-under KEY   remove a tag / DELETE its records
       kiv --rename OLD NEW         rename a tag (its records keep their other keys)
       kiv --set ID -v OLD -v NEW     replace one of a record's values
       kiv --set ID -v NEW          replace a record's only value
       kiv --edit ID                open a record's value (or document) in $EDITOR
       kiv --timeline [N]           recent records by date (newest first)
       kiv -l KEY... | --timeline -l   the same with the id in front (id, time, keys, value)
       kiv --due                    records whose due:YYYY[-MM[-DD]] key has come
       kiv --due -l                 the same, earliest due date first, that date in front
       kiv --json KEY...            JSON lines; also with --show, --timeline, --tags, --find, --due
       kiv --done ID                finish a reminder: remove the record's due keys
       kiv --tags [PREFIX]          every key with its record count (busiest first);
                                    with PREFIX, the 32 busiest that begin with it
       kiv --dump | --keys | --stats | --compact | --init | --import | --export
       kiv --import-interactively   like --import, but pick each record (y/N)
       kiv --import-bookmarks FILE  file a bookmarks HTML or a Pocket/Instapaper/Raindrop CSV
       kiv --import-keep DIR        file a Takeout Keep folder of .json notes
       kiv --export --serve [PORT]  serve the index to one LAN peer (encrypted; prints token)
       kiv --import <url> --token T pull + merge from a LAN peer
       kiv --sync --serve [PORT]    two-way sync: host one peer; both converge (prints token)
       kiv --sync <url> --token T   two-way sync: join a host; both converge
       kiv --sync ... --just TAG    that sync for one tag's records only; it only adds
       kiv --sync-folder DIR        two-way sync via a shared folder (Syncthing/cloud); no live peer
       kiv --switch [NAME]          switch the current index (-c NAME [DIR] = create)
       kiv --indexes                list named indexes (* = current, 'home' = ~/.kiv)
       kiv --serve [PORT]           local web GUI
       kiv --project [KEY]          show / set / clear ('') the default project
       kiv --where                  print the resolved index directory

  bare words are ALWAYS keys; -v marks a value; -k KEY is a key spelled out
  -f DIR index dir   -o OR   -p KEY per-call project   -y yes   -d debug
  run 'kiv --help' for examples
)KIVTEXT";

// Numbers in this text are plain characters, not taken from constants: the default port 8765, the
// 1 to 10000 range and default 500 of --timeline, the 1..65535 port range. Changing the code
// behind one leaves the text as it was, so update both. The same holds for behaviour. The --edit
// entry, for instance, describes cmd_edit: $VISUAL, then $EDITOR, then vi, with exit 1 when the
// editor fails or nothing changed. The promise that -y accepts an emptied sync folder matches the
// yes flag that cli_sync_folder passes on.
constexpr std::string_view k_usage_long =
    R"KIVTEXT(kiv: associative index. Save things under keys, get them back by keys.

The rule: a bare word is always a KEY (get is the default). A value to
save is marked with -v. A command is a --word. So no tag is ever shadowed:
'kiv doc' gets the tag "doc"; 'kiv --doc' is the command.

GET (default)
  kiv [-o] KEY...                get records under ALL keys (-o = ANY)

SAVE (-v marks the value; bare args and -k are keys; keys are optional)
  kiv -v VALUE KEY...            save VALUE under one or more keys (again on a value
                                 already saved ADDS the keys, and a terminal is told
                                 'added KEYS to record N'; on one that was deleted
                                 the record returns with only the keys given). A
                                 value with nothing in it is refused
  kiv -v A -v B KEY...           two values -> one multi-link record
  kiv -v VALUE                   keyless (or under the default project); find/tag later
  kiv -v - KEY...                save each stdin line (a value) under these keys
  kiv -i KEY...                  interactive: stdin lines are values, prompts for keys
  kiv -k KEY ...                 an explicit key, the same as a bare KEY; a key
                                 cannot BEGIN with '-': that is the detach
                                 operator (see --update)
  kiv KEY... -e                  store ENCRYPTED: prompts for the value (echo off) and a
                                 passphrase; never put the secret on -v (ps/history) --
                                 omit it to be prompted, or use -v - to read stdin.
                                 On recall at a terminal kiv asks to decrypt; piped or
                                 redirected it stays the opaque 'kivc:' value.

COMMANDS (--word; operands are bare args, values via -v; an ID is the number
          in the 'id|value' that get and --find print)
  kiv --find TEXT                records whose value contains TEXT (any case); a
                                 --doc body is not searched, only its blobs/ path
  kiv --doc [KEY...] < FILE      save a multi-line document as a blob file
                                 (--del removes it; a file you merely POINT at
                                 is never touched)
  kiv --doc KEY... -e < FILE     same, ENCRYPTED to an kivc: blob (--del shreds it)
  kiv --show ID                  print record ID whole: id, time, keys, every value
                                 (a document: its file and first lines)
  kiv --add ID -v VALUE          attach another link to record ID
  kiv --set ID -v OLD -v NEW     replace ONE of record ID's values, in place
                                 (keeps the id, timeline position and keys)
  kiv --set ID -v NEW            a record with ONE value: replace it (one with several
                                 lists them)
  kiv --edit ID [-v VALUE]       open record ID's value (a document: its text) in
                                 $VISUAL, else $EDITOR, else vi, and save what comes
                                 back as --set does; an editor that fails, or no
                                 change, saves nothing (exit 1). -v VALUE picks one
                                 of several values; a locked value is not opened
  kiv --update ID KEY...         edit record ID's keys: KEY attaches, -KEY detaches.
                                 Put -- before the first -KEY, or it is read as an
                                 option:  kiv --update 42 rome -- -venice
  kiv --del ID                   delete record ID (no live record ID: exit 1)
  kiv --untag KEY                remove the tag KEY, KEEPING every record
  kiv --rename OLD NEW           rename the tag OLD to NEW on every record (a NEW
                                 already in use joins the two tags)
  kiv --del-under KEY            DELETE every record filed under KEY (not just the tag)
  kiv --dedupe-docs              DELETE documents that are byte-for-byte copies of another
                                 (a sync before v0.3.20 minted X, X-1, X-1-1: X stays)
  kiv --dump | --keys | --stats  print records / list keys / counts
                                 --dump emits 'KEY... -v VALUE', which is this
                                 same grammar, so a dump pipes back into --import
                                 as plain records
                                 (links and documents travel only by --export: a
                                 dump line naming blobs/X imports as that path,
                                 with no file behind it)
  kiv --timeline [N]             the N most recent records, newest first (N is 1 to
                                 10000, default 500; a GUI pages through older ones on
                                 demand); the time is UTC, marked Z (the GUIs and
                                 blob names use local)
  kiv -l KEY...                  a recall in the long form: per record its id, time,
                                 keys and first value, tab-separated (as --due lists)
  kiv --timeline [N] -l          the timeline with the record id in front
  kiv --due                      the reminders: records filed under a key due:2028,
                                 due:2028-11 or due:2028-11-02 whose day has come,
                                 oldest saved first, each a --timeline row with the
                                 record id in front (ID, when, keys, value, tab-separated);
                                 a recall or --timeline at a terminal says 'N due'
                                 first. Done is removing the key:
                                 kiv --update ID -- -due:2028-11
                                 A due: key that is not such a date is a plain key;
                                 saving or attaching one says so on stderr
  kiv --due -l                   the same records sorted by due date (earliest first),
                                 each line starting with that date and a tab
  kiv --json KEY...              a recall as JSON lines, one object per record:
                                 {"id":N,"time":T,"keys":[...],"values":[...]} (time
                                 is null when undated); --show ID, --timeline [N],
                                 --find TEXT and --due (which adds "due", the earliest
                                 due date) take --json too, and --tags [PREFIX] gives
                                 {"key":K,"count":N}. Locked values stay as stored;
                                 bytes that are not UTF-8 are written as U+FFFD
  kiv --done ID                  finish the reminder ID: removes every due: key of the
                                 record (no such record, or no due key: exit 1)
  kiv --tags [PREFIX]            every key with how many records use it (busiest first);
                                 with PREFIX, the 32 busiest keys that begin with it
  kiv --compact                  reclaim space from deleted records; prints
                                 'compacted: N records kept, M deleted dropped'
  kiv --compact --forget-deleted also forget WHAT was deleted (sync first:
                                 an unsynced device can send them back)
  kiv --init                     create a local .kiv index here (git-style); on
                                 an existing index it says so and changes nothing
  kiv --import < FILE            add 'KEY... -v VALUE' lines (the inverse of --dump;
                                 -v takes the REST of the line, so a value may
                                 contain '|', '#' or quotes with no escaping.
                                 Pre-v2 '|' lines still read, with a warning)
  kiv --import-interactively     like --import, but confirm each record [y/N]
                                 (default N); review each before it is stored
  kiv --import-bookmarks FILE    file each link in a browser's bookmarks HTML, or
                                 in a Pocket, Instapaper, Raindrop or other CSV with
                                 a url column, under its folder and tag words plus
                                 one marker key per source: bookmark, pocket,
                                 instapaper, raindrop, link (undo: --del-under KEY)
  kiv --import-keep DIR          file each note in an extracted Takeout Keep
                                 folder of .json files under its label names'
                                 words plus the marker key 'keep'; trashed notes
                                 are skipped, multi-line notes become documents
  kiv --export                   write the merge stream (records, edits, deletions, links,
                                 documents) for another index's --import: the full round trip
  kiv --export --serve [PORT]    serve that stream to one LAN peer, encrypted (prints a token)
  kiv --import <url> --token T   pull + merge a peer's --export --serve over the LAN
  kiv --sync --serve [PORT]      two-way sync: host one peer; both devices converge in one round
  kiv --sync <url> --token T     two-way sync: join a host; both devices converge in one round
                                 (--token - asks for T on the terminal, without echo)
  kiv --sync ... --just TAG      the same exchange for the records under ONE tag, on both
                                 commands: each device gets what the other has under TAG,
                                 with TAG as its only tag. It only adds: no delete, removed
                                 tag or edit crosses, and a locked (-e) value stays put
  kiv --sync-folder DIR          two-way sync through a shared folder (Syncthing/cloud); no live peer needed
                                 DIR must exist, and a folder synced before must still hold
                                 a bundle: a typo or an unplugged drive fails loudly rather
                                 than faking a working sync (-y accepts an empty one)
  kiv --where                    print the resolved index directory
  kiv --serve [PORT]             local web GUI (default port 8765); env KIV_NO_OPEN=1
                                 runs it headless (no browser) -- for agent/CI testing
                                 (a PORT, here and on --export/--sync --serve, is 1..65535)
  kiv --mcp [rw]                 serve MCP on stdin/stdout for an agent (Claude Code, or
                                 any MCP client): recall/find/tags/timeline/due; 'rw' adds saving
                                 a .kiv found by walking up is refused: name it with -f
                                 on an -f index (not ~/.kiv) the agent picks from keys in use
  kiv --project [KEY]            show / set / clear ('') the default project key
  kiv --switch [NAME]            switch the current index; no arg shows it,
                                 -c NAME [DIR] creates a new index and switches
  kiv --indexes                  list named indexes (* on current; 'home' = ~/.kiv)
  kiv --forget NAME              drop a name from the registry (its data dir is kept)
  kiv --default [PATH]           DEPRECATED: the old single default (use --switch)

EXAMPLES
  # tag a photo (or any path) under several keys
  kiv -v ~/photos/IMG_3920.jpg italy venice 2023

  # or pipe a filtered list in, tagging them all
  find ~/photos -name '*.jpg' | kiv -v - italy venice 2023

  # the everyday case, just type the keys
  kiv italy venice               # filed under BOTH italy AND venice
  kiv -o venice rome             # under venice OR rome

  kiv --find gelato              # search by content, not tags
  kiv -v "call Marina back"      # quick keyless capture; tag it later

OPTIONS
  -f, --index DIR   index directory (else: see INDEX LOCATION below)
  -o, --or          match ANY key (union) instead of all (intersection)
  -v, --value VAL   a value to save (repeatable; -v - reads stdin)
  -k, --key KEY     an explicit key, the same as a bare KEY
  -p KEY            default project prepended to this save ('' = none;
                    persistent via 'kiv --project KEY'): with the project
                    work, a save typed as alpha is filed as work alpha
  -i, --interactive save interactively: stdin lines are values, prompts for keys
  -e, --encrypt     store the value encrypted (prompts for value + passphrase)
  -y, --yes         assume yes for --del / --del-under / --untag / --compact / --dedupe-docs
                    / --sync-folder
  -d, --debug       trace to standard error
  -h                short help;  --help  this full help
  --version         print version and exit

EXIT STATUS  0 success; 1 no match, nothing done, or an error (grep semantics);
             2 unknown option, no arguments, a port or --timeline N out of range,
               an ID that is not a number, a value with nothing in it, --mcp
               refused, or no terminal to confirm on

INDEX LOCATION (when -f is not given; no env vars -- -f is the only override)
  1. the nearest .kiv/ at or above the current directory (the walk stops at home)
  2. the current named index, if one is set ('kiv --switch NAME'; --indexes lists them)
  3. the legacy single default in ~/.kiv/config ('kiv --default PATH')
  4. else ~/.kiv, created on first use.  'kiv --init' starts a local .kiv here.

Re-storing a value adds no second record: new keys attach to the one it has,
dated today. The index is plain text in that directory; read, grep, or repair
it by hand.
)KIVTEXT";

// Returns 0 once the text has been handed over and flushed, -1 otherwise. The stream belongs to
// the caller: it must be open for writing, and it is left open on both outcomes. No message is
// printed on failure, since the failing stream may be the very one a message would go to; the
// caller decides what to do. An empty text would pass the count check with 0 equal to 0, leaving
// the flush to decide the result.
int write_text(std::FILE* stream, std::string_view text) {
  // With an item size of 1 the return value counts bytes, so it can be compared with the text's
  // size directly; with the two arguments swapped it would be 1 for a complete write. The length
  // comes from the view, so no terminating null is needed, and the text is never used as a format,
  // so a percent sign added to the help would print as itself. A short count is not retried. Part
  // of the text may already be out by then, and calling again would start from the first byte.
  if (std::fwrite(text.data(), 1, text.size(), stream) != text.size()) return -1;
  // A buffered stream can accept bytes into memory and report success before the system has seen
  // them. If standard output is redirected to a full disk, the count above may match while the
  // real write fails here; without this check that loss would be reported as 0. The flush also
  // pushes out whatever the caller had left in the same stream's buffer, so -1 can stem from that
  // earlier output too. It covers the C library's buffer and does not force data onto the disk.
  return std::fflush(stream) == 0 ? 0 : -1;
}

}  // namespace

// The constant is local to this source file through the unnamed namespace, so this accessor is how
// other code reads it. The view points at a string literal, which lives as long as the program:
// the caller may keep it and must not free it. Returning it copies a pointer and a length, not the
// text. The final line feed is part of the view, so code that joins it with other text need not
// add one.
std::string_view usage_short_text() { return k_usage_short; }
// Same lifetime as the short text. The length was fixed when the view was built from the literal,
// by counting up to the first null character, so a null byte placed inside the text would silently
// cut off the rest, both here and in the printed help.
std::string_view usage_long_text() { return k_usage_long; }

// The stream is a parameter so that the same text can answer a request for help on standard output
// or accompany an error on standard error. The result says whether the text was written, not how
// the command should end: -1 is not among the exit statuses 0, 1 and 2 that the long help lists,
// so a caller has to map it to one of them.
int usage_short(std::FILE* stream) { return write_text(stream, k_usage_short); }
// Follows the same contract as the short form, but the text is several times longer. It is
// therefore more likely to overflow the stream's buffer and meet a write error during fwrite,
// before the flush, with the first part already delivered. A reader that closes a pipe early, such
// as a pager the user quits, is one way to get there. Where the system reports that as an error
// and not by a signal, the result is -1.
int usage_long(std::FILE* stream) { return write_text(stream, k_usage_long); }
