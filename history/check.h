// check.h - the invariant checker: what a sound index looks like, tested
// without changing anything.
//
// kiv_check reads the whole index and reports each broken invariant through
// the callback, one problem at a time. It is the oracle of the crash tests:
// after a writer is killed at any write point and the index is opened again
// (kiv_open repairs an interrupted compaction), the check must find nothing.
//
// The invariants, by kind:
//   KIV_CHECK_STORE     every store line parses ("ID|TIME|KEYS|VALUE" or
//                       "ID|KEYS|VALUE", id >= 1), fits the 65,535-byte line
//                       limit and ends with a line feed.
//   KIV_CHECK_ID        ids are unique to their records: the first lines of
//                       records come in ascending id order (a new record
//                       always gets an id above every earlier one; a further
//                       link of a record comes later and repeats its id) and
//                       every id in `store`, `tomb`, `ktomb` and `katt` is
//                       below next_id (a tombstone or removed key at or above
//                       it would swallow a record not yet saved).
//   KIV_CHECK_VALUE     every value is held by one record, by one line of it
//                       (deleted records included: saving a deleted value
//                       revives its record rather than making another).
//   KIV_CHECK_POSTING   every posting file holds strictly ascending positive
//                       ids, one per line, and, read without deleted ids, is
//                       exactly the rebuild from the store: the keys of each
//                       live record's first line, without the keys `ktomb`
//                       removed from it and without keys that are never
//                       filed (256 bytes or more, or too long a file name),
//                       each record once per canonical key. Deleted ids may
//                       linger in posting files (recall skips them) until
//                       compaction; a live id filed under a key its record
//                       lacks, or missing from a key it carries, is a problem.
//   KIV_CHECK_OFF       `off` is absent, or consistent: exactly (next_id - 1)
//                       well-formed 12-byte entries, each either 0 or the
//                       offset + 1 of its id's first line, and not 0 for a
//                       live record that has a line.
//   KIV_CHECK_MULTI     every record with more than one stored line is
//                       listed in `multi` (an id listed with one line is
//                       harmless: a link writes `multi` before the store).
//   KIV_CHECK_LEFTOVER  no staging leftovers: store.new, off.new, multi.new,
//                       tomb.new, ktomb.new, katt.new, edits.new, any *.tmp
//                       or *.new in the index directory, idx.new/, idx.bak/,
//                       idx.gone/, a dot-named or plain file at the top of
//                       idx/ (such as the new-tree marker), dot-named entries
//                       in idx/SHARD/ (.post.tmp), blobs/.incoming-*.
//   KIV_CHECK_DOCUMENT  every document a live record names ("blobs/NAME",
//                       or a locked "kivc:@blobs/NAME") exists as a file.
//
// Locking: kiv_check takes the index lock while it reads, when the lock is
// free at that instant (so a concurrent writer cannot make a half-done
// operation look like damage), but never runs recovery and writes nothing.
// It never waits: when another process holds the lock it reads without it,
// as every reader does, leaves out KIV_CHECK_LEFTOVER (staging names are
// then the writer's own work) and sets *beside_writer, because a change in
// progress may show as a problem. kiv_check_locked expects the lock held.
//
// Results: the number of problems reported (0: the index is sound), or -1
// when a file exists but cannot be read (reported too, as KIV_CHECK_STORE /
// the kind of the file, before returning). A non-zero callback result stops
// the check; the count so far is returned.
#pragma once

#include <string_view>

#include "engine/kiv.h"

enum kiv_check_kind {
  KIV_CHECK_STORE,
  KIV_CHECK_ID,
  KIV_CHECK_VALUE,
  KIV_CHECK_POSTING,
  KIV_CHECK_OFF,
  KIV_CHECK_MULTI,
  KIV_CHECK_LEFTOVER,
  KIV_CHECK_DOCUMENT,
};

// One problem: its kind, the record it concerns (0 when none), and a line
// of text for people ("record 12 is missing from idx/ro/rome"). Views are
// valid only during the call. The text names files and ids, never a value;
// a posting file's name is the canonical key, the user's own data, so the
// text is for the index's owner (standard output), not for traces.
struct kiv_check_problem {
  kiv_check_kind kind;
  long id;
  std::string_view text;
};
using kiv_check_cb = int (*)(const kiv_check_problem& problem, void* user);

// The name of a kind ("store", "id", "value", "posting", "off", "multi",
// "leftover", "document").
const char* kiv_check_kind_name(kiv_check_kind kind);

[[nodiscard]] long kiv_check(kiv_index* index, kiv_check_cb cb, void* user, int* beside_writer = nullptr);
[[nodiscard]] long kiv_check_locked(kiv_index* index, kiv_check_cb cb, void* user);
