// kiv.h - the open-index handle and the public engine operations.
//
// An index is one directory of plain-text files; `store` is the authority,
// everything else accelerates reading it or remembers history for merging
// (see store.h for the files and their invariants).
//
// Results: 0 success / -1 failure; look-ups 1 found / 0 not found / -1
// error; saves return the record id (> 0), -1, or -4 (see kiv_put). The
// results beyond these have names in engine/result.h (-4 is
// KIV_STORED_NOT_FILED).
//
// Locking: every operation that changes files takes the exclusive lock of
// the index's `lock` file for its whole duration and reloads `next_id` after
// taking it. The lock is not re-entrant. Functions whose names end in
// `_locked` expect the caller to hold it (asserted) and are the forms to use
// inside another locked operation; the plain names take it. The history
// writers go further and take a kiv_lock_token, so that a call made without
// the lock does not compile.
// Readers take no lock: files change only by appending whole lines,
// rewriting a fixed-width `off` entry in place, or renaming a complete copy
// over the old file, so a reader sees either the old or the new state.
//
// Threads: one kiv_index is used by one thread at a time. Two handles on the
// same directory (in one process or two) exclude each other through the lock.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/walk.h"

inline constexpr size_t KIV_DIR_MAX = 4096;     // dir buffer; paths stay below it
inline constexpr size_t KIV_LINE_MAX = 65535;   // a store line with its line feed
inline constexpr size_t KIV_VALUE_MAX = 65494;  // value + 41 must fit a line
inline constexpr size_t KIV_KEY_MAX = 255;      // a key, in bytes
inline constexpr size_t KIV_KEYS_TEXT_MAX = 65535;
inline constexpr int KIV_GET_KEYS_MAX = 64;
inline constexpr int32_t KIV_ID_MAX = INT32_MAX;

typedef void (*kiv_discard_cb)(const char* value, void* data);

// The open-index handle: caller-owned, standard layout, no heap memory; the
// embedding API relies on `dir` being its first member.
class post_deferral;

struct kiv_index {
  char dir[KIV_DIR_MAX];
  int32_t next_id;
  // -1 also in a handle that was never opened (kiv_index{}), so closing one
  // closes nothing: 0 would be standard input.
  int lock_fd = -1;
  int forget_deleted;
  long survived;
  kiv_discard_cb on_discard;
  void* on_discard_data;
  int64_t cursor_offset;
  int32_t cursor_id;
  int created;
  long kept, dropped;
  int lock_depth;  // 1 while this handle holds the index lock
  // Store lines appended under the lock and not yet forced to disk (2: the
  // append created the file, so its directory entry needs flushing too).
  // Cleared by store_sync_locked, which the lock guard runs before release.
  int store_unsynced;
  // Opening found an old `version` and could not raise it without waiting
  // for the lock; the next writer raises it under its own.
  int version_stale;
  // 1 from a successful confinement of dir at open until store_close.
  int confined;
  // The next_id this handle last made durable (0: not known, e.g. after a
  // reload). A new record whose id is below it needs no next_id write.
  int32_t ids_reserved;
  // New records the running batch may still make (kiv_reserve_ids_locked);
  // lets one next_id write cover several of them. Cleared with the lock.
  int32_t ids_wanted;
  // The value hint as vouched for during the lock hold now (vhint.cpp):
  // hint_known says it was complete for the store whose device, inode, size
  // and change time follow; hint_unstamped that its stamp on disk still
  // lags behind that and is written before the lock goes. Cleared with
  // the lock.
  int hint_known;
  int hint_unstamped;
  uint64_t hint_dev, hint_ino;
  int64_t hint_size, hint_mtime;
  // This hold of the lock, unique in the process (0 while not held): what
  // the side files read once for a hold are kept under (history/side.h).
  uint64_t hold;
  // The batch whose new records' filing is held back to its end (post.h),
  // owned by the batch's scope; null when none is open.
  post_deferral* deferred;
};
static_assert(std::is_standard_layout_v<kiv_index> && offsetof(kiv_index, dir) == 0,
              "the embedding API reads the directory path from a handle's first bytes");

// ---------------------------------------------------------------- open / close

// Opens (creating the directory one level deep, `lock` and `version` when
// missing). Never waits for the lock: what it repairs (an interrupted
// compaction, a short `off`, an old `version`) it looks for without the
// lock and repairs only when the lock is free at that instant; otherwise
// the writer holding it, or the next one, does. A directory whose `lock`
// cannot be opened for writing opens read-only (writers then fail). 0 / -1.
[[nodiscard]] int kiv_open(kiv_index* index, const char* dir);
void kiv_close(kiv_index* index);
void kiv_on_discard(kiv_index* index, kiv_discard_cb cb, void* data);
const char* kiv_version();
long kiv_version_number();

// ---------------------------------------------------------------- lock token

// True while this handle holds the lock (for assertions in _locked forms).
inline bool kiv_lock_held(const kiv_index* index) { return index->lock_depth > 0; }

// Proof that a handle holds its index lock, for the writers that rely on it
// (the history side files, whose fixed staging names need one writer at a
// time): they take a token instead of a directory, so a call made without
// the lock does not compile, and the token names the locked directory, so a
// writer cannot be pointed at another one. The lock guard hands one out
// (kiv_write_lock::token); a `_locked` function, whose caller holds the
// lock, makes one with kiv_held. Both assert that the lock is held, and so
// does dir() at every use. A token is neither copied nor moved: it lives in
// the expression or scope that made it, inside the hold.
class kiv_lock_token {
 public:
  kiv_lock_token(const kiv_lock_token&) = delete;
  kiv_lock_token& operator=(const kiv_lock_token&) = delete;
  kiv_index* index() const { return index_; }
  const char* dir() const {
    assert(kiv_lock_held(index_) && "history writer without the index lock");
    return index_->dir;
  }

 private:
  explicit kiv_lock_token(kiv_index* index) : index_(index) {}
  kiv_index* index_;
  friend class kiv_write_lock;
  friend kiv_lock_token kiv_held(kiv_index* index);
};

// The token of a handle whose lock the caller holds (asserted).
inline kiv_lock_token kiv_held(kiv_index* index) {
  assert(kiv_lock_held(index) && "kiv_held without the index lock");
  return kiv_lock_token(index);
}

// ---------------------------------------------------------------- lock guard

// Holds the index lock for a scope (waiting for it) and, once it has it:
// repairs an interrupted compaction, reloads next_id, raises a format
// number that opening left old, and files the store's last record under
// any of its keys that lacks it (a save killed between its store line and
// its postings). ok() tells whether the lock and the reload succeeded. On
// release, store lines appended meanwhile are forced to disk first.
class kiv_write_lock {
 public:
  explicit kiv_write_lock(kiv_index* index);
  ~kiv_write_lock();
  kiv_write_lock(const kiv_write_lock&) = delete;
  kiv_write_lock& operator=(const kiv_write_lock&) = delete;
  bool ok() const { return ok_; }
  // The token of this hold, once ok().
  kiv_lock_token token() const {
    assert(ok_ && "token of a lock guard that failed");
    return kiv_lock_token(index_);
  }

 private:
  kiv_index* index_;
  bool locked_ = false;
  bool ok_ = false;
};

// A batch under one hold of the lock announces how many new records it may
// make (an upper bound): the ids are then advanced on disk a run at a time
// (at most OFF_REPAIR_SPENT_IDS ahead) instead of once per record. A crash
// leaves ids no record has, never one given twice; those the batch did not
// use are handed back when the lock guard releases the lock.
void kiv_reserve_ids_locked(kiv_index* index, long count);
// Lowers the durable next_id back to the next id not yet given, when a
// reservation ran ahead of it. 0 / -1 (the ids stay skipped, which is safe).
[[nodiscard]] int kiv_release_ids_locked(kiv_index* index);

// ---------------------------------------------------------------- saving

struct kiv_time_memo;

// Saves value under the keys text (keys separated by spaces or tabs). A
// value already stored gains the keys; a deleted one comes back (see
// kiv_put_at_k_resolved_locked). The id is returned once the record's line
// is on disk. Returns the id, -1 (nothing appended, or the line could not
// be forced to disk), or -4: the
// record line is stored but its `off` entry or a posting file could not be
// written, so recall by key may miss it until a compaction refiles it.
[[nodiscard]] long kiv_put(kiv_index* index, std::string_view keys, std::string_view value);
// A save with the record's time; used for the key time too (merges).
[[nodiscard]] long kiv_put_at(kiv_index* index, std::string_view keys, std::string_view value,
                              const char* time);
// time / key_time may be null (a local save: now, attaching always wins).
// A save with either (a record received from another device) carries no
// detach tokens: a "-KEY" token in its keys refuses it (-1) before anything
// is written, as does any token that breaks the key length rules.
[[nodiscard]] long kiv_put_at_k(kiv_index* index, std::string_view keys, std::string_view value,
                                const char* time, const char* key_time);
// The save itself; caller holds the lock and reloaded next_id. id_hint < 0:
// find the record by value; 0: the value is new; > 0: that record holds it.
[[nodiscard]] long kiv_put_at_k_resolved_locked(kiv_index* index, std::string_view keys,
                                                std::string_view value, const char* time,
                                                const char* key_time, long id_hint);
// Files the keys text onto record id: attaches keys, detaches -KEY tokens.
// memo (optional): kept in step with the key lines written, for a stamp
// that follows (mts_stamp).
[[nodiscard]] int kiv_post_keys_locked(kiv_index* index, std::string_view keys, long id, const char* key_time,
                                       int new_record, kiv_time_memo* memo = nullptr);

// 1 when some token breaks the key length rules (a detach token longer than
// 256 bytes with its '-', any other of 256 or more); its length (without the
// '-') and its first out_size-1 bytes are reported. 0 otherwise.
int kiv_keys_too_long(std::string_view keys, std::string* token_out, size_t out_size, size_t* len_out);
// 1 when the text can be the single tag of a tag-scoped operation.
int kiv_scope_key_ok(std::string_view key);

// ---------------------------------------------------------------- recall

typedef int (*kiv_id_cb)(long id, void* user);
typedef int (*kiv_value_cb)(long id, std::string_view value, void* user);

// Calls cb once per live record under all keys (any=0) or any key (any=1),
// ascending ids. At most 64 keys are used (callers refuse more). A non-zero
// cb result stops and is returned; -1 on a file error; else 0.
[[nodiscard]] int kiv_get(kiv_index* index, const std::string_view* keys, int count, int any, kiv_id_cb cb,
                          void* user);
// limit <= 0: exactly kiv_get. Otherwise only ids > after, at most limit.
[[nodiscard]] int kiv_get_page(kiv_index* index, const std::string_view* keys, int count, int any, long after,
                               long limit, kiv_id_cb cb, void* user);
// Passes the record's values in store order (deleted records not filtered).
// 0 / -1 (-1 only when the store cannot be read).
[[nodiscard]] int kiv_record(kiv_index* index, long id, kiv_value_cb cb, void* user);
// The value of the record's first line: 1 found, 0 not, -1 error.
[[nodiscard]] int kiv_first_value(const char* dir, long id, kiv_value_cb cb, void* user);
// Number of lines of the record, counting stops at 2.
int kiv_record_values(const char* dir, long id);

// The same walks with any callable (walk.h): f takes the callback's
// arguments without the user pointer.
template <class F>
[[nodiscard]] int kiv_get(kiv_index* index, const std::string_view* keys, int count, int any, F f) {
  return kiv_get(index, keys, count, any, kiv_walk<long>::thunk<F>, &f);
}
template <class F>
[[nodiscard]] int kiv_get_page(kiv_index* index, const std::string_view* keys, int count, int any, long after,
                               long limit, F f) {
  return kiv_get_page(index, keys, count, any, after, limit, kiv_walk<long>::thunk<F>, &f);
}
template <class F>
[[nodiscard]] int kiv_record(kiv_index* index, long id, F f) {
  return kiv_record(index, id, kiv_walk<long, std::string_view>::thunk<F>, &f);
}
template <class F>
[[nodiscard]] int kiv_first_value(const char* dir, long id, F f) {
  return kiv_first_value(dir, id, kiv_walk<long, std::string_view>::thunk<F>, &f);
}

// Repairs what an interrupted compaction left behind, never waiting: it
// looks without the lock and repairs only when the lock is free (else the
// writer holding it does). Called by kiv_open; writers use the _locked
// form under their own lock. 0 / -1.
[[nodiscard]] int compact_recover(kiv_index* index);

// Records the current time as the record's last local change (warns when
// it cannot). Expects the index lock held (asserted). memo: as for
// kiv_local_time, the record's side-file times read earlier under this lock.
void mts_stamp(kiv_index* index, long id, kiv_time_memo* memo = nullptr);
