// del.h - deleting records, removing and renaming keys, and applying the
// deletions and key removals another device sent.
//
// Deleting never rewrites the store: a `tomb` line makes a record deleted
// (recall and listings hide it; compaction drops its lines later), a `ktomb`
// line hides a key of a record. Posting files only lose ids.
//
// Locking: the plain names take the index lock for their whole run; the
// `_locked` forms expect the caller to hold it (asserted) and are the ones
// to call inside another locked operation. The lock is not re-entrant.
//
// Documents: every value of a record that is deleted here is handed to the
// on-discard callback (kiv_on_discard) only after the record's tombstone is
// written, still under the lock. A deletion that fails part way therefore
// never leaves a live record whose document file is gone. This holds for
// kiv_del_key too: callers must not discard documents before calling it.
//
// Crash argument: a record's deletion is one append of its tomb line; a
// deletion under a key writes the tomb lines of the whole group in one
// append, or, when some records were already deleted and get a new time,
// in one staging rewrite of tomb. The clean-ups that follow (slots,
// attachments, posting entries) are idempotent and harmless when left
// undone, and running the operation again finishes them.
//
// Merge forms check every time, hash and key they are given before writing
// anything (other front ends call them directly, not only the stream
// parser): an entry that fails is skipped and counted, never written.
// Between an addition and a removal of the same thing the later time wins
// and a tie goes to the removal.
#pragma once

#include <string_view>

#include "engine/kiv.h"

// Deletes record id. 0 also when it is already deleted or has no line; -1
// when the lock, the tomb check, reading the store or the tomb append fails.
[[nodiscard]] int kiv_del(kiv_index* index, long id);
[[nodiscard]] int kiv_del_locked(kiv_index* index, long id);

// Deletes every record in key's posting list. Records already deleted get
// their tomb time re-stamped (not counted). Returns the number newly
// deleted, or -1: all or nothing, since the group's tomb lines are written
// in one step, and a failure before it changes nothing.
[[nodiscard]] int kiv_del_key(kiv_index* index, std::string_view key);
[[nodiscard]] int kiv_del_key_locked(kiv_index* index, std::string_view key);

// Removes key from every record that carries it (a key tombstone per record,
// the id out of the posting list). Returns the number of live records
// changed, or -1; a failure stops, and running it again continues.
[[nodiscard]] int kiv_untag_key(kiv_index* index, std::string_view key);
[[nodiscard]] int kiv_untag_key_locked(kiv_index* index, std::string_view key);

// On every live record carrying old_key: attach new_key, detach old_key.
// The stored KEYS of all changed records are rewritten in one store rewrite.
// Refused with -1 before anything is done when old_key is empty, new_key is
// empty, begins with '-', is 256 bytes or longer, holds a space, tab, CR,
// LF, ',' or '|', would need a posting-file name above 255 bytes, either key
// does not encode, or both encode alike. The new key is filed in its
// encoded form.
// Returns the number of live records changed, or -1.
[[nodiscard]] int kiv_rename_key(kiv_index* index, std::string_view old_key, std::string_view new_key);
[[nodiscard]] int kiv_rename_key_locked(kiv_index* index, std::string_view old_key, std::string_view new_key);

// One deletion received from another device.
struct kiv_del_entry {
  char hash[17];  // value hash of the deleted record there
  char time[24];  // when it was deleted there
};
inline constexpr int KIV_MERGE_DEL_MAX = 256;

// Applies count deletions (one store walk). A record changed here later
// than the deletion survives: its `sts` slot gets the earlier of deletion
// + 1 s and its latest change, and index->survived goes up. Entries whose
// hash is not 16 lowercase hex digits or whose time is not a time are
// skipped and counted in *skipped (when given). count above 256 or null
// arguments: -1; 0 entries: 0 without locking. Else 0, or -1 when some
// entry could not be applied (the others still are).
[[nodiscard]] int kiv_merge_del_many(kiv_index* index, const kiv_del_entry* entries, int count,
                                     int* skipped = nullptr);
[[nodiscard]] int kiv_merge_del_many_locked(kiv_index* index, const kiv_del_entry* entries, int count,
                                            int* skipped = nullptr);
// One deletion: -2 when hash or time fails its check (nothing written).
[[nodiscard]] int kiv_merge_del(kiv_index* index, std::string_view hash, std::string_view time);

// Applies one received key removal (K|TIME|HASH|KEY): the key goes from the
// record holding hash when time is equal to or later than the record's time
// and its attachment time of key, and the record is live. A removal later
// than one already recorded replaces that line, so the later time is kept.
// 0 whether or not it applied; -2 when hash, key or time fails its check
// (a key must encode to one token not beginning with '-'); -1 when the lock,
// a check or a write fails (a posting entry that cannot be removed included).
[[nodiscard]] int kiv_merge_detach(kiv_index* index, std::string_view hash, std::string_view key,
                                   std::string_view time);
[[nodiscard]] int kiv_merge_detach_locked(kiv_index* index, std::string_view hash, std::string_view key,
                                          std::string_view time);
struct kiv_detach_entry {
  std::string hash;  // the record's first value hash on the sending device
  std::string key;
  std::string time;
};
inline constexpr int KIV_DETACH_BATCH = 256;
// The entries applied in order, each as kiv_merge_detach would, under one
// hold of the lock and one walk of the store. 0, or -1 on bad arguments or
// a failed write (refused entries are passed over; the rest still apply).
[[nodiscard]] int kiv_merge_detach_many(kiv_index* index, const kiv_detach_entry* entries, int count);
