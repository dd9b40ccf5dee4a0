// history.h - the side files that make merging safe.
//
//   tomb   deleted records:           "ID|TIME|HASH\n"
//   ktomb  keys removed from records: "ID|TIME|HASH|KEY\n" (KEY canonical)
//   katt   key attachments:           "ID|TIME|HASH|KEY\n"
//   edits  value edits:               "TIME|OLD_HASH|NEW_VALUE\n"
//   mts    per-record last local change, fixed 21-byte slots
//   sts    per-record later effective time (value replaced, survived or
//          came back from a deletion), same slots
//
// Merge meaning: between an addition and a removal of the same thing the
// later TIME wins and a tie goes to the removal; HASH (the value hash of the
// record's first value) finds the record on another device; ID means
// something only on the device that wrote it.
//
// Line files. Each line ends with a line feed. Readers accept the older short
// forms (tomb: "ID" and "ID|TIME"; keyed files: "ID|KEY"), skip keyed lines
// with exactly two '|', strip trailing CR/LF, and skip lines longer than the
// 65,536-byte read buffer. A last line without its line feed is a torn
// append (a crash mid-write): readers ignore it and the next append cuts it
// off before writing, so a fragment such as "12" of "123|..." can never
// become a line of its own. Writers check every field before writing: an id
// of 1 or more, a TIME that is empty or passes store_time_ok (at most 23
// characters, no '|', CR or LF), a HASH that is empty or 16 lowercase hex
// digits, a KEY that encodes (key_encode). Every tomb line therefore stays
// below 64 bytes.
//
// Rewrites (removals, replacements, rehashes) write a complete staging copy
// NAME.tmp through staging_file, which fsyncs it and renames it over NAME;
// when nothing changes the copy is discarded and NAME is left byte for byte,
// when nothing remains NAME is deleted. A crash leaves the old or the new
// file, never a mix. Unparseable lines are copied unchanged.
//
// Slot files. Slot N (id N >= 1) is the 21 bytes at (N-1)*21: a 20-character
// time stamp and a line feed when set, 20 spaces and a line feed when empty.
// Slots past the end are empty. A file whose size is not a multiple of 21
// keeps every whole slot; only the partial tail reads as empty, and the next
// slot_set cuts the tail off before writing. Slot files are opened for update
// and never truncated to zero: a failed open fails the call and leaves every
// slot as it was.
//
// Results: 0 / -1; look-ups and membership tests 1 found / 0 not / -1 error;
// a missing file is empty; a file that exists but cannot be opened or read
// (a directory in its place, a symlink loop, an I/O error) is -1, never an
// empty list. Paths are "%s/%s" (DIR the index directory) and must stay
// below 4096 bytes (else -1).
//
// Locking: nothing here takes the index lock. Writers (append, set, remove,
// replace, rehash, clear, purge, forget) need their caller to hold it, since
// the fixed staging names NAME.tmp / NAME.new rely on one writer at a time:
// they take the lock's token (kiv_lock_token, from the lock guard or
// kiv_held) in place of the directory, so a writer called without the lock
// does not compile. Readers take the directory and no lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/idset.h"
#include "engine/kiv.h"
#include "engine/walk.h"

// ---------------------------------------------------------------- field checks

// A value hash as written by content_hash: exactly 16 lowercase hex digits.
bool hist_hash_ok(std::string_view hash);
// A TIME field a writer may store: empty, or store_time_ok.
bool hist_time_ok(std::string_view time);
// A key received from another device, attached or removed: the one rule
// for both. At most KIV_KEY_MAX bytes, no space, tab, CR or LF (so one key
// token, as the command line files it), not beginning with '-' (a received
// "-x" must never act as a detach), and with a canonical form. Keys in any
// letter case pass; the canonical form goes to canonical_out when given.
bool hist_received_key_ok(std::string_view key, std::string* canonical_out = nullptr);

// ---------------------------------------------------------------- tomb

[[nodiscard]] int tomb_append(const kiv_lock_token& lock, long id, std::string_view time,
                              std::string_view hash);
// 1 when some line carries id.
[[nodiscard]] int tomb_contains(const char* dir, long id);
// TIME of the last line of id into time_out (may be null). 1 / 0 / -1.
[[nodiscard]] int tomb_lookup(const char* dir, long id, std::string* time_out);
// The last line whose HASH equals hash (never a short line): its TIME and id.
// An empty hash gives 0 without opening the file.
[[nodiscard]] int tomb_lookup_hash(const char* dir, std::string_view hash, std::string* time_out,
                                   long* id_out);
// tomb_lookup and tomb_lookup_hash for a writer holding the lock: the file
// is read once for the hold and looked up in memory after that (see
// side::held_file), for the batches that ask once per record.
[[nodiscard]] int tomb_lookup_locked(kiv_index* index, long id, std::string* time_out);
[[nodiscard]] int tomb_lookup_hash_locked(kiv_index* index, std::string_view hash, std::string* time_out,
                                          long* id_out);
// Drops every line of id. 0 (also when nothing matched) / -1.
[[nodiscard]] int tomb_remove(const kiv_lock_token& lock, long id);
// Drops every full line whose HASH equals hash. 0 / -1.
[[nodiscard]] int tomb_remove_hash(const kiv_lock_token& lock, std::string_view hash);
// Replaces every line of id by the one line ID|TIME|HASH at the end, in one
// staging rewrite: re-stamping a deleted record never passes through a state
// where it has no tombstone. 0 / -1.
[[nodiscard]] int tomb_restamp(const kiv_lock_token& lock, long id, std::string_view time,
                               std::string_view hash);
// One tomb line to write: ID|TIME|HASH.
struct tomb_entry {
  long id = 0;
  std::string time, hash;
};
// Writes the tomb lines of a whole group. restamp empty: every line of
// append in one write (a crash leaves all of them or, at worst, a torn last
// line that readers ignore). Else one staging rewrite drops every line of
// each restamp id and ends with the restamp lines, then the append lines:
// old or new file, never a re-stamped record without its tombstone. Every
// field is checked first; one bad entry: -1 and nothing written. Both
// empty: 0 without opening the file.
[[nodiscard]] int tomb_write_many(const kiv_lock_token& lock, const std::vector<tomb_entry>& restamp,
                                  const std::vector<tomb_entry>& append);
// 1 the file exists and is not empty, 0 missing or empty, -1 error.
int tomb_active(const char* dir);
// Every line in file order (short lines give empty TIME / HASH; ids that
// read as 0 are passed too). A non-zero cb result stops and is returned.
using tomb_each_cb = int (*)(long id, std::string_view time, std::string_view hash, void* user);
[[nodiscard]] int tomb_each(const char* dir, tomb_each_cb cb, void* user);
// The same with any callable f(id, time, hash) (engine/walk.h).
template <class F>
[[nodiscard]] int tomb_each(const char* dir, F f) {
  return tomb_each(dir, kiv_walk<long, std::string_view, std::string_view>::thunk<F>, &f);
}

// The deleted ids, read once per call (recall, listings, counts). The set
// keeps a damaged line's huge id out of its bits (engine/idset.h).
using tomb_set = id_set;
// 0 / -1 (tomb exists but cannot be read; the set is then empty and the
// caller must fail, never treat every record as live).
[[nodiscard]] int tomb_set_load(const char* dir, tomb_set& set);

// ---------------------------------------------------------------- ktomb, katt

// One parsed keyed line; views into the caller's line.
struct kfile_line {
  long id = 0;
  std::string_view time, hash, key;
};
// Splits a keyed line (trailing CR/LF ignored): "ID|KEY" (older form, empty
// TIME and HASH) or "ID|TIME|HASH|KEY" (KEY is everything after the third
// '|'). 0 / -1 (no '|', or exactly two).
[[nodiscard]] int kfile_parse(std::string_view line, kfile_line& out);

// Generic forms on `ktomb` or `katt` (name). Keys are encoded with
// key_encode and compared in that form.
[[nodiscard]] int kfile_append(const kiv_lock_token& lock, const char* name, long id, std::string_view time,
                               std::string_view hash, std::string_view key);
using kfile_each_cb = int (*)(long id, std::string_view time, std::string_view hash, std::string_view key,
                              void* user);
// Every parsed line with id >= 0; a non-zero cb result stops and is returned.
[[nodiscard]] int kfile_each(const char* dir, const char* name, kfile_each_cb cb, void* user);
// The same with any callable f(id, time, hash, key) (engine/walk.h).
template <class F>
[[nodiscard]] int kfile_each(const char* dir, const char* name, F f) {
  return kfile_each(dir, name, kiv_walk<long, std::string_view, std::string_view, std::string_view>::thunk<F>,
                    &f);
}
// The last line of (id, key): its TIME into time_out (may be null). 1 / 0 / -1.
[[nodiscard]] int kfile_lookup(const char* dir, const char* name, long id, std::string_view key,
                               std::string* time_out);
// Stops at the first line of (id, key). 1 / 0 / -1.
[[nodiscard]] int kfile_contains_in(const char* dir, const char* name, long id, std::string_view key);
[[nodiscard]] int kfile_contains(const char* dir, long id, std::string_view key);  // on ktomb
// Drops every line of (id, key) and appends ID|TIME|HASH|KEY, in one staging
// rewrite (a missing file yields just the new line). 0 / -1.
[[nodiscard]] int kfile_replace(const kiv_lock_token& lock, const char* name, long id, std::string_view time,
                                std::string_view hash, std::string_view key);
// Drops every line of id (and key, when given). 0 / -1.
[[nodiscard]] int kfile_remove(const kiv_lock_token& lock, const char* name, long id,
                               const std::string_view* key);
// Writes new_hash into every line of id whose HASH is non-empty and differs
// and, when up_to is given, whose TIME is not later than up_to.
[[nodiscard]] int kfile_rehash(const kiv_lock_token& lock, const char* name, long id,
                               std::string_view new_hash, std::string_view up_to = {});
int kfile_active(const char* dir, const char* name);

int ktomb_active(const char* dir);
int katt_active(const char* dir);
[[nodiscard]] int ktomb_append(const kiv_lock_token& lock, long id, std::string_view time,
                               std::string_view hash, std::string_view key);
// One line per record and key, with this time (a later received removal
// replaces an earlier one).
[[nodiscard]] int ktomb_set(const kiv_lock_token& lock, long id, std::string_view time, std::string_view hash,
                            std::string_view key);
[[nodiscard]] int ktomb_each(const char* dir, kfile_each_cb cb, void* user);
template <class F>
[[nodiscard]] int ktomb_each(const char* dir, F f) {
  return kfile_each(dir, "ktomb", std::move(f));
}
[[nodiscard]] int ktomb_contains(const char* dir, long id, std::string_view key);
[[nodiscard]] int ktomb_lookup(const char* dir, long id, std::string_view key, std::string* time_out);
// ktomb_lookup and katt_lookup for a writer holding the lock, read once for
// the hold (see tomb_lookup_locked).
[[nodiscard]] int ktomb_lookup_locked(kiv_index* index, long id, std::string_view key, std::string* time_out);
[[nodiscard]] int katt_lookup_locked(kiv_index* index, long id, std::string_view key, std::string* time_out);
[[nodiscard]] int ktomb_remove(const kiv_lock_token& lock, long id, std::string_view key);
// up_to: as for kfile_rehash.
[[nodiscard]] int ktomb_rehash(const kiv_lock_token& lock, long id, std::string_view new_hash,
                               std::string_view up_to = {});
[[nodiscard]] int katt_lookup(const char* dir, long id, std::string_view key, std::string* time_out);
[[nodiscard]] int katt_set(const kiv_lock_token& lock, long id, std::string_view time, std::string_view hash,
                           std::string_view key);
[[nodiscard]] int katt_add(const kiv_lock_token& lock, long id, std::string_view time, std::string_view hash,
                           std::string_view key);
[[nodiscard]] int katt_each(const char* dir, kfile_each_cb cb, void* user);
template <class F>
[[nodiscard]] int katt_each(const char* dir, F f) {
  return kfile_each(dir, "katt", std::move(f));
}
// key null: every attachment of the record.
[[nodiscard]] int katt_forget(const kiv_lock_token& lock, long id, const std::string_view* key);
[[nodiscard]] int katt_rehash(const kiv_lock_token& lock, long id, std::string_view new_hash,
                              std::string_view up_to = {});
// Drops the lines of every id in ids (of key only, when given) in one
// staging rewrite, however many records. 0 / -1.
[[nodiscard]] int kfile_remove_many(const kiv_lock_token& lock, const char* name,
                                    const std::vector<long>& ids, const std::string_view* key);
[[nodiscard]] int katt_forget_many(const kiv_lock_token& lock, const std::vector<long>& ids,
                                   const std::string_view* key);

struct kiv_time_memo;

// The time a local change to record id is dated at: now, or one second
// after the latest time this index holds for the record (STORED_TIME, its
// edit and survival slots, its deletion, its key removals and attachments) when that is not
// earlier than now, so a change made on top of merged state never ties with
// or loses to it. id 0: now. 0 / -1 (no clock; out empty).
// after_keys false: key removals and attachments are only reached, not
// passed (the edit slot of a key change written after its own key line).
// memo (optional): what the index holds for id, read on first use and kept
// for the calls that follow under the same lock (kiv_time_memo).
[[nodiscard]] int kiv_local_time(const char* dir, long id, std::string_view stored_time, std::string& out,
                                 bool after_keys = true, kiv_time_memo* memo = nullptr);

// The times kiv_local_time reads for one record (its edit and survival
// slots, its deletion, its key removals and attachments), so a command
// that dates several changes of the record reads the side files once. It
// is valid only under the lock it was filled in, and only while every
// change since to those files for the record is told to it
// (kiv_time_memo_wrote, kiv_time_memo_dropped); a memo never filled, or
// filled for another id, is filled again on use.
struct kiv_time_memo {
  long id = 0;
  bool loaded = false;
  std::string held;  // the latest of the slots and the deletion
  struct key_line {
    bool att;  // katt; else ktomb
    std::string key, time;
  };
  std::vector<key_line> lines;
};
// A key line of record id written for KEY at TIME: appended, or with
// replace the record's lines of KEY in that file replaced by it.
void kiv_time_memo_wrote(kiv_time_memo* memo, long id, bool att, std::string_view key, std::string_view time,
                         bool replace);
// The record's lines of KEY removed from that file.
void kiv_time_memo_dropped(kiv_time_memo* memo, long id, bool att, std::string_view key);

// kiv_local_time for a group of records (id, STORED_TIME), reading the
// deletions and the key files once for the whole group: out[id] for each.
// Ids below 1 are left out. 0 / -1 (no clock; out empty).
[[nodiscard]] int kiv_local_times(const char* dir, const std::vector<std::pair<long, std::string_view>>& recs,
                                  std::unordered_map<long, std::string>& out, bool after_keys = true);

// The local change time (kiv_local_time) and the hash of the record's first line (empty when no
// line has that id, or when the store cannot be read).
void del_stamp(kiv_index* index, long id, std::string& time, std::string& hash,
               kiv_time_memo* memo = nullptr);
// The same, telling the cases apart: 1 the record has a line, 0 it has none,
// -1 the store cannot be read (hash empty). time is empty when the clock
// fails.
[[nodiscard]] int del_stamp_checked(kiv_index* index, long id, std::string& time, std::string& hash,
                                    kiv_time_memo* memo = nullptr);

// ---------------------------------------------------------------- edit log

// Appends TIME|OLD_HASH|NEW_VALUE. TIME must be a non-empty hist_time_ok
// time, OLD_HASH 16 lowercase hex digits, NEW_VALUE at most KIV_VALUE_MAX
// bytes without CR or LF. 0 / -1.
[[nodiscard]] int edits_append(const kiv_lock_token& lock, std::string_view time, std::string_view old_hash,
                               std::string_view new_value);
// Every line with at least two '|': TIME, OLD_HASH, NEW_VALUE (the rest of
// the line). A non-zero cb result stops the walk: 1. Else 0; -1 on error.
using edits_each_cb = int (*)(std::string_view time, std::string_view old_hash, std::string_view new_value,
                              void* user);
[[nodiscard]] int edits_each(const char* dir, edits_each_cb cb, void* user);
// The same with any callable f(time, old_hash, new_value) (engine/walk.h).
template <class F>
[[nodiscard]] int edits_each(const char* dir, F f) {
  return edits_each(dir, kiv_walk<std::string_view, std::string_view, std::string_view>::thunk<F>, &f);
}
int edits_active(const char* dir);
// 1 when some line has exactly old_hash and a TIME equal to or later than
// time.
[[nodiscard]] int edits_known(const char* dir, std::string_view old_hash, std::string_view time);
// The latest time an edit replaced a value with hash old_hash: 1 with it in
// time, 0 when the log has none (time empty), -1.
[[nodiscard]] int edits_latest(const char* dir, std::string_view old_hash, std::string& time);

// The whole log in memory, with hash chains for the chain-following lookup.
// Entries keep file order; bucket count 16 up to 8 entries, else the smallest
// power of two >= 2 * count; bucket = low 32 bits of the hash & mask.
struct kiv_edits_mem {
  std::vector<char> text;  // the file; its buffer never moves with the table
  std::vector<std::string_view> times, olds, values;
  std::vector<uint64_t> hashes;  // OLD_HASH as a number, 0 unless 16 hex digits
  std::vector<int> next, heads;  // -1 ends a chain / marks an empty bucket
  int count = 0;
  unsigned mask = 0;
  kiv_edits_mem() = default;
  kiv_edits_mem(const kiv_edits_mem&) = delete;  // the views point into text
  kiv_edits_mem& operator=(const kiv_edits_mem&) = delete;
  kiv_edits_mem(kiv_edits_mem&&) = default;
  kiv_edits_mem& operator=(kiv_edits_mem&&) = default;
};
// 0 (a missing file: empty table) / -1.
[[nodiscard]] int edits_mem_load(const char* dir, kiv_edits_mem& table);
// Follows the edits from the value with hash hash_text that are as late as
// after or later (empty: any): an edit in the very second a copy of the old
// value was stored reaches it, as it does in place; 1 with the final value in out, 0 when none applies
// (out untouched). At most 32 passes, so circular histories end.
int edits_mem_lookup(const kiv_edits_mem& table, std::string_view hash_text, std::string_view after,
                     std::string* out);
void edits_mem_free(kiv_edits_mem& table);
// Load, look up, free: 1 / 0 / -1.
[[nodiscard]] int edits_lookup(const char* dir, std::string_view hash_text, std::string_view after,
                               std::string* out);
// Collapses each chain onto the value its record holds now and drops edits
// of values no live record holds (compaction forgetting deleted records).
// One store walk. 0 / -1 (edits unchanged).
[[nodiscard]] int edits_purge(const kiv_lock_token& lock);

// ---------------------------------------------------------------- time slots

inline constexpr int SLOT_WIDTH = 21;

// name is "mts" or "sts". slot_set needs id >= 1 and a store_is_stamp time.
[[nodiscard]] int slot_set(const kiv_lock_token& lock, const char* name, long id, std::string_view time);
// Empties slot id when it is a whole slot inside the file; id <= 0 or a
// missing file: 0.
[[nodiscard]] int slot_clear(const kiv_lock_token& lock, const char* name, long id);
// 1 set (time in out), 0 empty / invalid / outside / partial tail / missing,
// -1 path or open failure. out is cleared first.
[[nodiscard]] int slot_get(const char* dir, const char* name, long id, std::string* out);
// slot_clear for every id of ids with one open of the file: slots are read
// in spans of nearby ids and only those not already empty are written, a
// run of neighbours in one write. 0 / -1 (the slots written so far stay
// empty; each is whole or reads as empty).
[[nodiscard]] int slot_clear_many(const kiv_lock_token& lock, const char* name, const std::vector<long>& ids);
// slot_set of the same time for every id of ids with one open: the partial
// tail cut once, a run of neighbouring ids in one write, every id past the
// end (with the empty slots between) in one write. 0 / -1.
[[nodiscard]] int slot_set_many(const kiv_lock_token& lock, const char* name, const std::vector<long>& ids,
                                std::string_view time);
// The same with a time of its own for each id (ID, TIME); of repeated ids
// the last counts. Every id and time is checked before anything is
// written. 0 / -1.
[[nodiscard]] int slot_set_each(const kiv_lock_token& lock, const char* name,
                                const std::vector<std::pair<long, std::string>>& entries);
// Empties every set slot of a tombstoned id (the tomb read once). 0 / -1.
[[nodiscard]] int slot_forget_dead(const kiv_lock_token& lock, const char* name);

// mts_set / sts_set never lower a slot: a time not later than the one set
// already leaves it (0).
[[nodiscard]] int mts_set(const kiv_lock_token& lock, long id, std::string_view time);
[[nodiscard]] int mts_clear(const kiv_lock_token& lock, long id);
[[nodiscard]] int mts_get(const char* dir, long id, std::string* out);
[[nodiscard]] int sts_set(const kiv_lock_token& lock, long id, std::string_view time);
[[nodiscard]] int sts_clear(const kiv_lock_token& lock, long id);
[[nodiscard]] int sts_get(const char* dir, long id, std::string* out);
int sts_active(const char* dir);
// mts then sts; -1 when either pass failed.
[[nodiscard]] int mts_forget_dead(const kiv_lock_token& lock);
// out = the latest of base (may be empty) and the set mts and sts slots.
// 0, or -1 when a slot file exists but cannot be read (out then holds what
// could be read; a caller deciding a merge must not act on it).
[[nodiscard]] int mts_effective(const char* dir, long id, std::string_view base, std::string* out);
// out = the later of base and the set sts slot. 0 / -1 as above.
[[nodiscard]] int sts_effective(const char* dir, long id, std::string_view base, std::string* out);
