// edit.h - record edits: linking values, replacing a value in place,
// attaching and detaching keys, and the same edits received from another
// device.
//
// A value names at most one record: no edit gives a record a value that
// another record (live, or deleted and not yet compacted) already holds.
//
// Local edits take the index lock for their whole run; `_locked` forms
// expect it held. Merge forms name records by value hash (ids differ between
// devices) and decide by time: between an addition and a removal of the same
// thing the later time wins and a tie goes to the removal. Every time and key
// received from outside is validated before anything is written: a time must
// pass the time test and end there, a key must be one token that does not
// begin with '-'.
//
// Crash argument: a store change is one staging copy renamed over `store`;
// `off` is removed before that rename and its shifted copy renamed in after
// it, so a crash leaves either the old store with the old `off`, the new
// store without `off` (readers walk), or both new. Side-file updates follow a
// completed store change and only warn when they fail.
#pragma once

#include <string>
#include <string_view>

#include "engine/kiv.h"

// 0 linked or already a value of the record; -2 another record holds it;
// -1 the record is deleted or has no line, or a write failed.
[[nodiscard]] int kiv_add(kiv_index* index, long id, std::string_view value);
// 0 replaced (or old == new); -2 new value already held (live, or by this
// record); -3 held by another, deleted record; -1 bad input (multi-line,
// too long), a deleted record, an old value the record lacks, a write error.
[[nodiscard]] int kiv_set_value(kiv_index* index, long id, std::string_view old_value,
                                std::string_view new_value);
// Files the keys text onto the record (-KEY detaches). 0 / -1.
[[nodiscard]] int kiv_update(kiv_index* index, long id, std::string_view keys);

// The replacement itself; exactly one of old_value / old_hash is given.
// edit_time null: no edit is recorded for other devices. memo: as for
// mts_stamp.
[[nodiscard]] int set_value_core_locked(kiv_index* index, long id, const std::string_view* old_value,
                                        const std::string_view* old_hash, std::string_view new_value,
                                        const char* edit_time, int stamp, kiv_time_memo* memo = nullptr);
// Links value to the record; merge_time (validated) dates the new line.
[[nodiscard]] int add_link_locked(kiv_index* index, long id, std::string_view value, int stamp,
                                  const char* merge_time);

// 1 the record carries the canonical key and no key tombstone hides it; 0 not; -1 error.
[[nodiscard]] int record_has_key(const char* dir, long id, std::string_view canonical);

// ---------------------------------------------------------------- merge forms

// 2 new record, 1 an existing record gained the tag (or came back), 0
// nothing changed, -1 failure or bad arguments.
[[nodiscard]] int kiv_merge_put_key(kiv_index* index, std::string_view tag, std::string_view value,
                                    const char* time);
[[nodiscard]] int kiv_merge_addval(kiv_index* index, std::string_view first_hash, std::string_view value,
                                   const char* time);
[[nodiscard]] int kiv_merge_addval_key(kiv_index* index, std::string_view first_hash, std::string_view value,
                                       const char* time, std::string_view tag);

struct kiv_addval_entry {
  std::string first_hash;  // the record's first value hash on the sending device
  std::string value;
  std::string time;  // empty: dated now
};
inline constexpr int KIV_ADDVAL_BATCH = 256;
// The entries applied in order, each as kiv_merge_addval would, under one
// hold of the lock and one walk of the store. 0, or -1 on bad arguments or
// when any entry failed (the rest still apply).
[[nodiscard]] int kiv_merge_addval_many(kiv_index* index, const kiv_addval_entry* entries, int count);

struct kiv_attach_entry {
  std::string hash;  // the record's first value hash on the sending device
  std::string key;
  std::string time;
};
inline constexpr int KIV_ATTACH_BATCH = 32;
[[nodiscard]] int kiv_merge_attach(kiv_index* index, std::string_view hash, std::string_view key,
                                   const char* time);
// At most 32 entries; one store walk resolves them, one rewrite files them.
// 0, or -1 on bad arguments or when any entry failed (the rest still apply).
[[nodiscard]] int kiv_merge_attach_many(kiv_index* index, const kiv_attach_entry* entries, int count);
// 1 applied; 0 nothing to apply here (kept for later when well-formed); -1.
[[nodiscard]] int kiv_merge_edit(kiv_index* index, std::string_view old_hash, std::string_view new_value,
                                 const char* edit_time);

struct kiv_edit_entry {
  std::string old_hash;  // the value hash the edit replaces
  std::string value;     // the new value
  std::string time;      // the edit's time
};
inline constexpr int KIV_EDIT_BATCH = 256;
// The entries applied in order, each as kiv_merge_edit would, under one
// hold of the lock and one walk of the store. results (may be null) gets
// each entry's kiv_merge_edit result. 0, or -1 on bad arguments or when any
// entry failed (the rest still apply).
[[nodiscard]] int kiv_merge_edit_many(kiv_index* index, const kiv_edit_entry* entries, int count,
                                      int* results);
