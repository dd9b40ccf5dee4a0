// table.h - the one table of the command line: every option and command.
//
// Each row is one word the parser knows: its long name, its short letter,
// what it takes, its help line, what the parser does on it and, for a
// command, its handler and the operands it reads. The parser, the dispatch,
// the "only one command" checks, the did-you-mean answer and the generated
// shell completions all read this table and nothing else, so a new command
// is one new row (and its lines in the help texts of help.cpp).
//
// Order matters, and only ever grows at the end of a group: an exact long
// name wins, then an abbreviation of the older names (rows not `late`),
// then of the late ones; on an ambiguous prefix the candidates are listed in
// row order, and on a typo the nearest name first in row order is offered.
#pragma once

#include <span>
#include <string_view>

#include "cli/commands.h"

// What the parser does on a row's word besides starting a command: the
// short letters stand for themselves, the rest have these ids.
enum cli_opt {
  OPT_NONE = 0,
  OPT_TOKEN = 1000,
  OPT_JUST,
  OPT_FORGET_DELETED,
  OPT_SERVE,
  OPT_HELP,
  OPT_VERSION,
  OPT_JSON,
};

// Whether a command may change files of the index (a call that may is
// refused on an index directory that others could change).
enum cli_writes {
  WRITES_ALWAYS = 0,
  WRITES_NEVER,
  WRITES_WITH_OPERAND,  // only when it is given an operand (--project KEY, --mcp rw)
};

// What a row's argument or operands are, for the shell completions.
enum cli_complete {
  COMPLETE_NONE = 0,
  COMPLETE_KEY,   // a key in use (from --tags PREFIX)
  COMPLETE_FILE,  // a file name
  COMPLETE_DIR,   // a directory name
};

using cli_handler = int (*)(kiv_call&);

struct cli_entry {
  const char* name = nullptr;  // the long name without "--"; none for -p, -c, -h
  char letter = 0;             // the short form; 0 when none
  bool takes_arg = false;      // an option that takes the next word (-f DIR)
  const char* arg = "";        // what it takes, as the help spells it ("DIR", "ID -v VALUE")
  const char* help = "";       // its help line, for the completions' descriptions
  int id = OPT_NONE;           // the parser's action: a letter or a cli_opt (else the command)
  int cmd = CMD_NONE;          // the command it runs as (--serve alone is one too)
  cli_handler run = nullptr;   // the command's handler; none only for init, which the driver runs
  // The operands the command reads; a call carrying more is refused before
  // the index opens (nothing half done). own_operands: it checks its own.
  int words = 0;                // bare words it reads; -1 any number
  const char* takes = nullptr;  // what those are, for the refusal
  bool keys = false;            // reads -k keys (with the words, as one list)
  bool values = false;          // reads -v values
  bool encrypt = false;         // reads -e
  bool own_operands = false;
  cli_writes writes = WRITES_ALWAYS;
  bool registry = false;  // works on ~/.kiv/config alone: runs when the named index has gone
  cli_complete complete = COMPLETE_NONE;
  bool json = false;  // takes --json: its results as one JSON object per line
  // Added after abbreviations were in use: an abbreviation that also fits an
  // older name keeps meaning that one (--do is still --doc, --don is --done).
  bool late = false;
  bool hidden = false;  // never offered (by did-you-mean or a completion)
};

// The table, in its order.
std::span<const cli_entry> cli_table();

// The row of a long name typed in full, of a short letter, of a command.
// None when there is no such row.
const cli_entry* cli_entry_named(std::string_view name);
const cli_entry* cli_entry_letter(char letter);
const cli_entry* cli_entry_of_command(int cmd);
