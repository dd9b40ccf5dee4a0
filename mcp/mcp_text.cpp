// mcp_text.cpp - the fixed texts of the agent server: the instruction
// pieces of the initialize reply and the tool list. Their bytes are part of
// what agents see; the tests check that they form valid JSON.
#include "mcp/mcp_text.h"

// clang-format off

const std::string_view INSTR_INDEX =
    "kiv is this person's own associative index: things they filed under their own words, on their "
    "own disk, in plain text.\n\n";

// Ends with a blank line of its own, as INSTR_INDEX does, so either one can stand before a saving
// piece with no separator added. The line feeds are real bytes, which a JSON string may not hold
// raw, so these instruction pieces need escaping on their way out. A const at namespace scope is
// local to its file by default; the extern declarations in mcp_text.h are what make these visible
// to other files, so that include has to stay.
const std::string_view INSTR_INDEX_SHARED =
    "kiv is an associative index kept for a project or a group: things its people and agents filed "
    "under the group's own words, on disk, in plain text. Whoever reads it next, a person, a later "
    "session or another model, recalls by those same words.\n\n";

// Advice to the agent only: what stops a save is tool_save, which refuses while s.rw is 0. Its
// refusal names the same 'kiv --mcp rw' command, so the two texts change together.
const std::string_view INSTR_NOSAVE =
    "This server is read-only and has no save tool. When they say save, keep, remember, note, add to "
    "memory or put it in kiv, tell them it was started without saving and that restarting it as 'kiv "
    "--mcp rw' turns it on. Do not offer to remember it yourself.";

// The server cannot tell a key the user chose from an invented one, so that rule rests on this
// text alone. What tool_save enforces is that at least one key arrives, and its refusal repeats
// the advice to ask. More than 64 keys refuse the whole call, so a long list is not silently cut.
const std::string_view INSTR_SAVE =
    "When they say save, keep, remember, note, add to memory, add to the index or put it in kiv, "
    "call save. The keys they named are the keys. If they named none, ASK which keys to file it "
    "under, say that several keys are separated by spaces, and offer what tags already lists. Never "
    "invent a vocabulary for them and never file anything under a key they did not choose: it is "
    "their index, read by their own words. Take every one of the keys they give: each one is a road "
    "back to it later.";

// Here the agent may choose keys itself. Spelling matters because lookup is exact: tunnel and
// tunnels are two keys, and a record filed under one is not recalled by the other. The save reply
// names the keys, for example "saved as record 12 under ssh tunnel", which gives the agent what it
// has to tell the user.
const std::string_view INSTR_SAVE_SHARED =
    "When someone says save, keep, remember, note, add to memory or put it in kiv, call save. Also "
    "save what a later session or a human would otherwise have to work out again: a decision and the "
    "reason for it, a command that worked, where a thing is kept. The keys they named are the keys; "
    "otherwise choose from what tags lists, reusing a key that is already in use and spelled exactly "
    "as it is there, and add a new key only for what none of them names. A key nobody else would "
    "think of is a record nobody recalls. Give a record several keys, one for each way someone might "
    "look for it, and tell them which keys were used.";

// Opens with a blank line because the three saving pieces end without a line feed. The advice to
// retry follows from tool_recall, where an absent match means all: keys venice hotel miss a record
// filed under venice alone, and match any finds it.
const std::string_view INSTR_RECALL =
    "\n\nWhen they ask what they saved, or give words that sound like their own filing, call recall "
    "first: 'what do I have on venice' is recall with the key venice, and 'my ssh tunnel' is recall "
    "with the keys ssh tunnel. Call find only when recall answers nothing: recall is an exact lookup "
    "on keys, find a substring search of the stored values. Two keys under match all return only the "
    "records filed under both, so try match any before reporting nothing. For 'what did I save "
    "lately' or 'what did I add last week' call timeline with a small count: it counts back from the "
    "newest, has no date filter (read the timestamps yourself to pick out a given week) and is the "
    "only reply which shows the keys of each record.\n\nRecall is exact, not fuzzy. Before saying "
    "that nothing is there, retry with match any, then call tags to see the words they actually use "
    "(often a singular or a short form of the word asked for); only then say plainly that nothing is "
    "filed under those keys, and offer to run find. Keys fold ASCII case, so retrying in another "
    "case is pointless unless the key has letters outside ASCII, which fold nowhere.";

// Already JSON source, so it must go out as raw bytes; jout would escape its quotes. The limits
// are typed in by hand and must follow mcp_tools.cpp: 1000 is ROWS_MAX, 64 is KEYS_MAX, and the
// defaults 200, 50, 200 and 20 are passed to rows_arg. Property names must match the lists given
// to args_ok, which refuses any other name; due has an empty list and so empty properties.
// Adjacent literals join with nothing between them, so the blank at a line's end separates words.
const std::string_view TOOLS =
    "{\"name\":\"recall\",\"description\":\"Recalls what the user filed in kiv under their own keys: "
    "'my ssh tunnel' is recall with the keys ssh tunnel, 'what do I have on venice' is recall with "
    "the key venice. Returns one 'id|value' per line. Keys are the user's own vocabulary, not a "
    "fixed namespace, so call tags first when you do not know them. Keys fold ASCII case (Venice "
    "finds venice) and nothing else folds: a key with non-ASCII letters matches only as it was "
    "filed. A wrong key returns nothing rather than something plausible. A value starting with "
    "'blobs/' is a document file relative to the index directory named in the instructions; one that "
    "does not resolve inside it comes back withheld. An encrypted value is never handed over and "
    "reads 'kivc: (encrypted, "
    "hidden)'.\",\"inputSchema\":{\"type\":\"object\",\"properties\":{\"keys\":{\"type\":\"array\",\"items\":{\"type\":\"string\"},\"description\":\"the "
    "keys to look under: one element is one key, and a single string with blanks between the keys is "
    "taken too; at most "
    "64\"},\"match\":{\"type\":\"string\",\"enum\":[\"all\",\"any\"],\"description\":\"all = "
    "intersection (default), any = "
    "union\"},\"limit\":{\"type\":\"integer\",\"description\":\"maximum rows, a whole number from 1 "
    "to 1000 (default "
    "200)\"}},\"required\":[\"keys\"]}},{\"name\":\"find\",\"description\":\"Searches the stored "
    "values of kiv for a substring, ignoring case. Use it when the user's key is unknown; recall by "
    "key is cheaper and exact. A document's stored value is its file name, so the text inside "
    "'blobs/' files is not searched. An encrypted value matches on its ciphertext but reads 'kivc: "
    "(encrypted, hidden)'. Returns one 'id|value' per "
    "line.\",\"inputSchema\":{\"type\":\"object\",\"properties\":{\"text\":{\"type\":\"string\",\"description\":\"substring "
    "to look for\"},\"limit\":{\"type\":\"integer\",\"description\":\"maximum rows, a whole number "
    "from 1 to 1000 (default "
    "50)\"}},\"required\":[\"text\"]}},{\"name\":\"tags\",\"description\":\"Lists the keys the kiv "
    "index uses, busiest first, as 'count|key' per line. The cheapest way to learn the user's "
    "vocabulary before you recall keys. The default of 200 is only the busiest 200 keys, so increase "
    "limit before concluding that a key is "
    "absent.\",\"inputSchema\":{\"type\":\"object\",\"properties\":{\"limit\":{\"type\":\"integer\",\"description\":\"maximum "
    "keys, a whole number from 1 to 1000 (default "
    "200)\"}}}},{\"name\":\"timeline\",\"description\":\"The most recently saved records of kiv, "
    "newest first, as 'id|timestamp|keys|value' per line. Answers 'what did I save lately' and is "
    "the only reply that shows a record's "
    "keys.\",\"inputSchema\":{\"type\":\"object\",\"properties\":{\"count\":{\"type\":\"integer\",\"description\":\"how "
    "many records, a whole number from 1 to 1000 (default "
    "20)\"},\"limit\":{\"type\":\"integer\",\"description\":\"the same as count; pass one name or "
    "the other, never both with different numbers\"}}}},{\"name\":\"due\",\"description\":\"The "
    "reminders that have come due: every record filed under due:YYYY, due:YYYY-MM or due:YYYY-MM-DD "
    "whose date has arrived, as 'id|timestamp|keys|value' per line, oldest saved first. A record "
    "stays due until the user removes its due key. Answers 'what is due', 'anything I should do' and "
    "'what did I plan'. Takes no "
    "arguments.\",\"inputSchema\":{\"type\":\"object\",\"properties\":{}}}";

// The leading comma belongs here because TOOLS ends without one, which keeps the array valid when
// no save entry follows. The final blank separates the next piece's sentence. The 65535 bytes
// count the line as sent, so an escaped line feed in a value uses two of them.
const std::string_view TOOL_SAVE =
    ",{\"name\":\"save\",\"description\":\"Files a value in kiv under keys, to be recalled by them "
    "later: this is what 'save this', 'remember this', 'add it to my memory' and 'put it in kiv' "
    "mean. Save a reference (a link, a path, a command, a short note) on one line. A value "
    "containing a newline is written to a file inside the index and the record's value becomes that "
    "file's path, so recall returns the path and find cannot search the text. A request line is at "
    "most 65535 bytes, so a document larger than about 64 KB is saved with 'kiv --doc' at a "
    "terminal. Keys fold ASCII case, so a key with non-ASCII letters is filed exactly as typed. ";

// States the same rule as INSTR_SAVE_SHARED and belongs with it: next to INSTR_SAVE the agent
// would be told both to choose keys and to ask for them.
const std::string_view TOOL_SAVE_REUSE =
    "If the user did not name the keys, choose them from what tags lists, reusing a key already in "
    "use whenever one fits; add a new key only for what none of them names.";

// Counterpart of INSTR_SAVE. Separating by spaces works because split_keys cuts a single string at
// blanks: "ssh tunnel" files under two keys, ssh and tunnel.
const std::string_view TOOL_SAVE_ASK =
    "If the user did not name the keys, ASK which keys to file it under, several separated by "
    "spaces, offering what tags already lists. Never invent a vocabulary for them.";

// The first byte is the quote that ends the description, so nothing may be put before it. The last
// two braces close inputSchema and the entry, leaving the array's bracket to the caller. The
// required list only informs the client; tool_save checks again and refuses a missing value or an
// empty key list itself. The 64 and 255 restate KEYS_MAX and the KIV_KEY_MAX check in keys_arg.
const std::string_view TOOL_SAVE_TAIL =
    "\",\"inputSchema\":{\"type\":\"object\",\"properties\":{\"value\":{\"type\":\"string\",\"description\":\"what "
    "to store\"},\"keys\":{\"type\":\"array\",\"items\":{\"type\":\"string\"},\"description\":\"the "
    "keys to file it under: one element is one key, and a single string with blanks between the keys "
    "is taken too; at most 64, and a key is at most 255 "
    "bytes\"}},\"required\":[\"value\",\"keys\"]}}";

// clang-format on
