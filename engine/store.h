// store.h - the record store and its small companion files.
//
// Files of the index directory owned here:
//   store    one line per record value: "ID|TIME|KEYS|VALUE\n" (timed) or
//            "ID|KEYS|VALUE\n" (legacy, TIME empty). The authority: every
//            other file can be rebuilt from it and the side files.
//   off      fixed-width table, entry N at byte (N-1)*12: "%011ld\n" holding
//            the offset of record N's first line plus 1 (0 = no line). A hint
//            only: readers check the line found there and fall back to a walk.
//            Consistent when its size is exactly (next_id-1)*12.
//   next_id  "%ld\n", the id the next new record gets. Replaced through a
//            staging copy; a number without its line feed counts as missing
//            and is rebuilt from the store, never below an id that `tomb`,
//            `ktomb`, `katt`, `off` or the slot files still know (records
//            that compaction removed from the store leave them behind). A
//            next_id that exists but cannot be read fails the load.
//   version  "%d\n", the format number (4).
//   lock     empty; its exclusive lock serialises writers.
//   multi    one id per line, appended when a value is linked to a record.
//
// Crash argument: appends are one write of a whole line (a failed one is cut
// back); rewrites go through a staging copy and a rename, and every store
// rewrite deletes `off` before the new store is renamed in, so a stale `off`
// can never point into a different store. next_id is advanced before a new
// record's line is appended: a crash between the two leaves an id that no
// record has, never one given twice. In a batch it is durable before the
// lines it covers. A single save instead forces its line to disk before any
// other file names the id, and leaves next_id to be written back in its
// own time: a next_id that a power cut left behind the store's last whole
// line is seen as stale when it is loaded, and rebuilt from the store.
// Appended lines are forced to disk before the lock is released
// (store_sync_locked), so a reported record survives a power cut; the
// files derived from the store are
// repaired from it (a short `off` by the next save, a last record missing
// from its posting files by the next writer's lock guard).
//
// Locking: store_wlock / store_wunlock take and release the index lock;
// store_append_locked, store_rewrite_line_locked, off_* writers and
// multi_append_locked expect it held. Readers take no lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/kiv.h"
#include "engine/walk.h"
#include "platform/platform.h"

inline constexpr int KIV_FORMAT_VERSION = 4;
inline constexpr size_t KIV_READ_BUF = 65536;  // line buffer of every reader
inline constexpr int OFF_ENTRY = 12;
inline constexpr int64_t OFF_VALUE_MAX = 99999999999;  // 11 digits: offset + 1 must fit
// Ids without a line that an `off` repair fills beyond those the store's
// tail can hold: ids spent by saves that failed after advancing next_id,
// and the run a batch reserves ahead of its lines (one batch of new
// records, so that it writes next_id once).
inline constexpr int64_t OFF_REPAIR_SPENT_IDS = 256;

// "%s/%s" of the index directory; false when the result would not stay below
// 4096 bytes (an error, never a truncation).
[[nodiscard]] bool kiv_path(const char* dir, std::string_view name, std::string& out);

// ---------------------------------------------------------------- open, lock, ids

[[nodiscard]] int store_open(kiv_index* index, const char* dir);
void store_close(kiv_index* index);
[[nodiscard]] int store_wlock(kiv_index* index);
// Takes the lock only when it is free this instant: 0 taken, -1 held by
// another handle (or no lock file). For work that must never wait: repairs
// made at open, checks run beside a writer.
[[nodiscard]] int store_trylock(kiv_index* index);
void store_wunlock(kiv_index* index);
[[nodiscard]] int store_load_next_id(kiv_index* index);
// Writes next_id through a staging copy. durable: fsynced with its
// directory, and remembered in ids_reserved; otherwise the copy is renamed
// in without waiting for the disk, for a save that forces its own line to
// disk before anything names the new id (see the crash argument above).
[[nodiscard]] int store_save_next_id_locked(kiv_index* index, bool durable = true);
// Largest id on any valid store line + 1 (1 without a store); -1 when the
// store exists but cannot be read.
long store_recover_next_id(const char* dir);
[[nodiscard]] int store_write_version(const char* dir);

// ---------------------------------------------------------------- lines

struct store_line {
  long id = 0;
  std::string_view time, keys, value;
};

// Splits a line (trailing CR/LF ignored). 0 / -1 (invalid: no '|', id <= 0).
[[nodiscard]] int store_parse(std::string_view line, store_line& out);
// The time test: a date, optionally with hours:minutes[:seconds[Z]], ending
// the text or followed by '|'.
int store_looks_like_ts(std::string_view text);
// Exactly the 20-character stamp form "YYYY-MM-DDTHH:MM:SSZ" with a valid
// month and day: what slot files and merge inputs must carry.
bool store_is_stamp(std::string_view text);
// A time received from outside: empty, or passes the time test and ends
// there, at most 23 characters, no '|', CR or LF.
bool store_time_ok(std::string_view text);
[[nodiscard]] int store_now(std::string& out);
[[nodiscard]] int store_ts_next_second(std::string_view time, std::string& out);
// 16 lowercase hex digits of the FNV-1a variant that names values.
std::string content_hash(std::string_view value);
// A hash as 16 lowercase hex digits, the form every side file writes.
std::string hash_hex(uint64_t h);
// The same digits into out[0..15]; no terminator is written.
void hash_hex_to(char* out, uint64_t h);
uint64_t content_hash64(std::string_view value);

// Formats a line (timed when time is non-empty). No checks.
std::string store_format(long id, std::string_view time, std::string_view keys, std::string_view value);

// ---------------------------------------------------------------- writing

// Checks a line before anything is written: CR/LF (multi-line message),
// a line above 65,535 bytes, a value above 65,494 bytes; each refusal writes
// its message to standard error. 0 / -1.
[[nodiscard]] int store_line_ok(long id, std::string_view time, std::string_view keys,
                                std::string_view value);
// Appends one record line; offset_out gets where it starts. Refuses CR/LF
// (multi-line message), lines above 65,535 bytes and values above 65,494
// bytes (messages on standard error). 0 / -1.
[[nodiscard]] int store_append_locked(kiv_index* index, long id, std::string_view time, std::string_view keys,
                                      std::string_view value, int64_t* offset_out);
// Forces the lines this handle appended since the last call to disk
// (fdatasync; with the directory when the append created the store). The
// lock guard calls it before it releases the lock, so a record whose id
// was reported survives a power cut; nothing to do costs nothing. 0 / -1.
[[nodiscard]] int store_sync_locked(kiv_index* index);
// Rewrites every line of one record with new keys and/or time (null: keep).
// Other lines are copied byte for byte. Deletes `off`. 0 / -1 (no line of id).
[[nodiscard]] int store_rewrite_line_locked(kiv_index* index, long id, const std::string* new_keys,
                                            const std::string* new_time);
// The same for many records in one pass (renames, received attachments):
// one rewrite of the store however many records change. Every id must have
// a line, else nothing changes and the result is -1.
struct store_rewrite {
  bool set_keys = false, set_time = false;
  std::string keys, time;
};
[[nodiscard]] int store_rewrite_many_locked(kiv_index* index,
                                            const std::unordered_map<long, store_rewrite>& changes);
// One changed line of a store splice: the bytes [start, start + old_len)
// of the store are replaced by `line` (a whole line with its line feed).
struct store_splice {
  int64_t start = 0, old_len = 0;
  std::string line;
};
// The record's one line, when `off` is whole, the record is not multi-link
// and its entry verifies: 1 (raw holds the line as stored, start where it
// begins), 0 not placeable so (callers walk), -1 error.
[[nodiscard]] int store_only_line_locked(kiv_index* index, long id, std::string& raw, int64_t& start);
// Writes the store anew through store.new with the splices applied (they
// must not overlap): unchanged bytes are copied, never parsed; `off` is
// shifted by the length changes instead of rebuilt. new_hash (with new_id)
// names a value that the splices bring in, for the value hint. 0 / -1.
[[nodiscard]] int store_splice_locked(kiv_index* index, std::vector<store_splice> splices,
                                      const uint64_t* new_hash, long new_id);
[[nodiscard]] int multi_append_locked(kiv_index* index, long id);

// ---------------------------------------------------------------- reading

// Every valid line in file order, with the offset where it starts. A
// non-zero cb result stops and is returned; 0 at the end; -1 when the store
// exists but cannot be read. Over-long lines are skipped with a warning.
using store_walk_cb = int (*)(const store_line& line, int64_t offset, void* user);
[[nodiscard]] int store_each_record_off(const char* dir, store_walk_cb cb, void* user);
// The warning for a store line longer than 65,535 bytes at offset.
void store_warn_overlong(int64_t offset);
// Reads the store's lines from byte `start` of an open descriptor and calls
// f(raw line, its offset) for every whole one; over-long lines are skipped
// (with the warning when `warn`). A non-zero f result stops and is
// returned; 0 at the end; -1 on a read error.
template <class F>
int store_scan(int fd, int64_t start, bool warn, F&& f) {
  line_reader rd(fd, start);
  std::string raw;
  for (;;) {
    int r = rd.read_line(raw, KIV_LINE_MAX);
    if (r == 0) return 0;
    if (r < 0) {
      if (rd.error()) return -1;
      if (warn) store_warn_overlong(rd.offset());
      continue;
    }
    int c = f(std::string_view(raw), rd.offset());
    if (c != 0) return c;
  }
}
// The same with any callable.
template <class F>
int store_each(const char* dir, F f) {
  return store_each_record_off(dir, kiv_walk<const store_line&, int64_t>::thunk<F>, &f);
}
// The id of the first line whose value equals value byte for byte.
[[nodiscard]] int store_find_value(kiv_index* index, std::string_view value, long* id_out);
// Reads the line at offset; 1 when it is whole, parses and carries id (line
// filled), 0 when not, -1 when the store cannot be opened.
[[nodiscard]] int store_line_at(const char* dir, long id, int64_t offset, std::string& buf, store_line& line);
// First line of id, reading forward from the handle's cursor. 1 / 0 / -1.
[[nodiscard]] int store_value_seq(kiv_index* index, long id, std::string& buf, store_line& line);
// The store's last line: 1 when it is whole (ends with its line feed) and
// parses (line filled, viewing buf), 0 when there is none (no store, empty,
// a torn or invalid last line), -1 when the store cannot be read.
[[nodiscard]] int store_last_line(const char* dir, std::string& buf, store_line& line);
// The record's first line through `off`, else a walk. 1 / 0 / -1.
[[nodiscard]] int store_first_line(const char* dir, long id, std::string& buf, store_line& line);
// store_first_line for a writer holding the lock; the line last read is
// given again while neither the hold nor the store has changed.
[[nodiscard]] int store_first_line_locked(kiv_index* index, long id, std::string& buf, store_line& line);
// Store writes by this process that may have moved lines (every one but an
// append), counted: what was learnt of line offsets holds while it stays.
uint64_t store_rewrite_count();

// ---------------------------------------------------------------- off and multi

[[nodiscard]] int off_get(const char* dir, long id, int64_t* offset_out);
int off_consistent(kiv_index* index);
[[nodiscard]] int off_append_locked(kiv_index* index, int64_t offset);
[[nodiscard]] int off_shift_locked(kiv_index* index, int64_t after, int64_t delta);
// Completes an `off` left short (a crash between advancing next_id and
// appending the entry) from a scan of the store's tail. The entries it
// adds are bounded by the tail's size, never by next_id: a far next_id
// leaves `off` short. 0 consistent now, -1 not (missing, damaged, the tail
// out of order, or a gap wider than the tail can explain).
[[nodiscard]] int off_repair_locked(kiv_index* index);
std::string off_format(int64_t offset);           // the 12-byte entry (-1: zero)
void off_format_to(char* entry, int64_t offset);  // the same into 12 bytes
// Reads one 12-byte entry: true when it is 11 digits and a line feed; the
// stored number (offset + 1, or 0 for no line) goes to value.
bool off_parse_entry(const char* entry, int64_t& value);
int multi_contains(const char* dir, long id);

// Files of one id per line (posting files, `multi`): the id at the start of
// a line, 0 when there is none or it exceeds the id range.
long store_parse_id(std::string_view line);
// Every id > 0 of an open id-per-line file, in file order (lines over 64
// bytes are skipped). 0 / -1 on a read error.
[[nodiscard]] int read_id_lines(int fd, std::vector<long>& ids);

// kiv_post_keys_locked that collects changes of stored KEYS in `pending`
// instead of rewriting the store, so a batch of filings costs one rewrite
// (store_rewrite_many_locked). With pending null it is kiv_post_keys_locked.
[[nodiscard]] int kiv_post_keys_deferred_locked(kiv_index* index, std::string_view keys, long id,
                                                const char* key_time, int new_record,
                                                std::unordered_map<long, store_rewrite>* pending,
                                                kiv_time_memo* memo = nullptr);
