// feed.h - saves fed from standard input or typed at a prompt: documents,
// locked values and locked documents.
//
//   kiv --doc [KEY...] < FILE      feed_doc          one document (blobs/*.txt)
//   kiv KEY... -e [-v -]           feed_encrypt      one locked value
//   kiv --doc KEY... -e < FILE     feed_encrypt_doc  one locked document
//
// Each saves through kiv_put with the current time (a value already stored
// gains the keys; a deleted one comes back), prints its result on standard
// output and returns; every failure ends the program through die() (status
// 1), except an empty --doc input (status 2). KEYS is the keys text the
// driver built, possibly empty.
//
// Limits: a locked value's clear text is at most FEED_SECRET_MAX bytes and
// its stored form must fit FEED_LOCKED_MAX bytes; a locked document is at
// most FEED_DOC_SECRET_MAX bytes; a plain document has no limit of its own.
//
// Secret material (clear text, passphrases, the locked text, the document
// buffer) lives in wiping buffers and is wiped explicitly before every
// die(), since exit() does not unwind the stack. Standard input is read
// with read(2), never through a stdio buffer. When locking, the passphrase
// is asked twice and a mismatch saves nothing: a typo would make the value
// unrecoverable.
//
// Files: a new document is created exclusively and fsynced before its
// record is saved. An empty --doc input removes its file again; a locked
// document whose record could not be saved is shredded; after kiv_put's
// KIV_STORED_NOT_FILED (engine/result.h: the record is stored but not filed
// under its keys) the file is kept, since the stored record names it, and
// the command fails with a message that tells to run a compaction.
#pragma once

#include <cstddef>
#include <string_view>

#include "engine/kiv.h"

inline constexpr size_t FEED_SECRET_MAX = 1023;
inline constexpr size_t FEED_LOCKED_MAX = 4096;
inline constexpr size_t FEED_DOC_SECRET_MAX = 4194304;

// Copies standard input into a new document and prints "%ld|%s\n" (id,
// document path). Blank input (only spaces, tabs, CR, LF): no file, no
// record, "kiv: needs a value with something in it" and exit status 2.
void feed_doc(kiv_index* index, std::string_view keys);

// Locks one value and prints "%ld\n". FROM_STDIN (the command had the one
// value "-"): the text is standard input, at most 1,023 bytes and one
// trailing line feed dropped; otherwise it is typed at the "secret value: "
// prompt with echo off.
void feed_encrypt(kiv_index* index, std::string_view keys, int from_stdin);

// Locks standard input (1 to 4,194,304 bytes) into a new blobs/*.kivc file,
// saves "kivc:@" + its path and prints "%ld\n".
void feed_encrypt_doc(kiv_index* index, std::string_view keys);

// ---------------------------------------------------------------- line feeds
// Values read line by line from standard input, each saved with kiv_put
// under the call's keys (a value already stored gains them). Lines are read
// in pieces of at most 65,535 bytes; line ends are cut; empty lines are
// passed over. Failures end the program through die(); values saved before
// a failure stay saved. Neither prints on standard output.

// kiv -v - KEY...: every line is a value.
void feed_stdin(kiv_index* index, std::string_view keys);
// kiv -i [KEY...]: every line is a value; its keys are asked on the
// terminal (KIV_TTY, else /dev/tty), never on standard input, so values can
// be piped while the answers come from the user or a script.
void feed_interactive(kiv_index* index, std::string_view keys);
