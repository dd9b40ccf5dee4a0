// stream.h - the merge stream: its writer (kiv --export) and its reader
// (kiv --import), and the human lines offered one by one
// (kiv --import-interactively).
//
// The stream is the one text form in which an index hands another
// everything needed to merge the two without losing or resurrecting a
// record. Lines end with one line feed; a line (with it) fits 65,536 bytes;
// empty lines and lines beginning with '#' are ignored; the last field of
// every kind runs to the end of the line; nothing is escaped.
//
//   B|blobs/NAME|SIZE     followed by exactly SIZE raw bytes (a document)
//   E|TIME|OLDHASH|NEWVALUE   an edit: the value hashing to OLDHASH became NEWVALUE
//   C|TIME|HASH           the next A line's record was stored at TIME
//   A|TIME|KEYS|VALUE     a live record (its first value)
//   M|TIME|FIRSTHASH|VALUE    a further link of a multi-link record
//   D|TIME|HASH           a deletion
//   K|TIME|HASH|KEY       a removed key
//   T|TIME|HASH|KEY       a key attachment
//
// The writer always writes B, E, then C/A/M in store order, then D, K, T;
// the reader's batching relies on that order. A document name never holds
// '|' or a line feed and never begins with '.': the reader takes SIZE from
// after the line's last '|', so a body is never read as lines.
//
// The reader also takes the human forms: "KEY... -v VALUE" (what --dump
// prints) and the '|' lines of earlier versions. Keys arriving in a stream
// are data: a token beginning with '-' is skipped with a message, never
// taken as the removal of a key.
//
// Every TIME received must pass the time test and lie between 1970 and one
// day after this device's clock; a line outside that is skipped and counted
// (a device whose clock runs years ahead would otherwise win every later
// conflict).
//
// Locking: the reader holds the index lock only inside each batch and each
// single operation, never across the stream; the writer takes none (it
// reads files that change only by whole lines or renames).
#pragma once

#include <cstdio>

#include "engine/kiv.h"
#include "views/doc.h"

inline constexpr int IMPORT_ABATCH = 256;          // A lines per store pass
inline constexpr int IMPORT_DBATCH = 256;          // D lines per kiv_merge_del_many
inline constexpr int IMPORT_TBATCH = 32;           // T lines per kiv_merge_attach_many
inline constexpr long EXPORT_SYNC_CAP = 67108864;  // the plain payload's document cap

// Writes the whole merge stream of the index to OUT. 0, or -1 when a write
// to OUT failed (no message: the caller knows what OUT is) or a document
// shrank while it was sent (a message on standard error); the stream is
// then incomplete.
[[nodiscard]] int feed_export(kiv_index* index, std::FILE* out);
// The same with a cap in bytes on the total size of the documents sent
// (0: none); a document over the cap stays here with a message.
[[nodiscard]] int feed_export_capped(kiv_index* index, std::FILE* out, long cap);

// What one import run did.
struct import_counts {
  long imported = 0;  // lines applied (A and human lines whose put succeeded)
  long skipped = 0;   // lines refused with a message, plus records lost
  long failed = 0;    // records lost, documents not stored, puts that failed
};

// Applies the stream IN to the index. BLOBMAP may be null. Adds to COUNTS.
// Returns the imported count (0 or more); -1 when IN is a folder-sync
// bundle (nothing imported); -2 when a document line carried no valid size,
// so the stream could not be read past it (what came before stays applied).
[[nodiscard]] long import_run(kiv_index* index, std::FILE* in, kiv_blobmap* blobmap, import_counts& counts);

// kiv --import: import_run on standard input with a fresh blob map, then
// "imported %ld\n" or "imported %ld, skipped %ld\n" on standard error
// (not after a bundle). The exit status: 0 when every line was applied or
// deliberately passed over, 1 when something was lost or failed, the input
// was a bundle, or the stream stopped at a bad document line.
[[nodiscard]] int feed_import(kiv_index* index);
// import_run with a fresh blob map; the imported count (0 after a bundle).
long feed_import_stream(kiv_index* index, std::FILE* in, import_counts& counts);
void feed_import_report(long imported, long skipped);

// kiv --import-interactively: each human line of standard input is offered
// on the terminal (KIV_TTY, else /dev/tty) and saved on "y". Ends with
// "imported %ld of %ld\n" (saved, asked) on standard error; failures end the
// program through die().
void feed_import_interactive(kiv_index* index);

// The human forms. parse_kv_line: a "KEY... -v VALUE" line; 1 with keys and
// value (views into line), else 0. feed_old_line: the pre-v2 split of a
// line holding '|'; kept_number tells that a leading number became a key.
int parse_kv_line(std::string_view line, std::string& keys, std::string_view& value);
void feed_old_line(std::string_view line, std::string& keys, std::string_view& value, bool& kept_number);
