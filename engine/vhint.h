// vhint.h - the value hint: which record holds a value, without a walk.
//
// Saving must know whether a value is already stored; the store is the
// authority, but walking it costs a read of the whole file per save. The
// hint answers from one small file instead:
//
//   vhint/XX     (XX: first two hex digits of HASH, the value hash of the
//                value, vhint_hash) lines
//                "HASH ID\n": record ID has, or had, a line with that value.
//   vhint/stamp  "BOOT DEV INO SIZE MTIME TAIL x4\n": the store's identity
//                right after the last write that kept the hint complete
//                (TAIL: a hash of the store's last 4 KiB then, which tells
//                a store that only grew from one rewritten in place).
//
// A pure hint, never the authority:
//  - presence is verified against the store on every use (the record's
//    lines are read and compared byte for byte);
//  - absence is trusted only while the stamp matches the store as it is
//    now: any write the hint did not see (another program, a crash between
//    the store write and the stamp, a reboot that may have lost unflushed
//    hint lines, a compaction's new store) changes the identity, and the
//    next locked look-up walks the store and rebuilds the hint;
//  - entries are added before the store line they describe, so a crash
//    leaves an extra entry (rejected by verification), never a missing one.
// Deleting the directory at any time is safe.
//
// Every function expects the index lock held: the hint is only written
// and trusted by writers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kiv.h"
#include "platform/platform.h"

struct store_line;

// The hash the hint files values by: the value hash that names records
// across devices (content_hash64), so that a received hash finds its record
// through the hint as a value does.
uint64_t vhint_hash(std::string_view value);
// 1 found (id_out), 0 absent, -1 error, -2 the hint cannot answer (stale or
// missing): walk the store and rebuild.
[[nodiscard]] int vhint_find_locked(kiv_index* index, std::string_view value, long* id_out);
// The record holding the store line whose value hashes to hash, as a walk
// for the first line of that hash finds it: 1 (id_out; buf holds the line,
// line parsed from it), 0 no line of the store has the hash, -1 error,
// -2 the hint cannot answer (stale or missing, or two lines share the hash):
// walk the store.
[[nodiscard]] int vhint_find_hash_locked(kiv_index* index, uint64_t hash, long* id_out, std::string& buf,
                                         store_line& line);
// For each i below n with active[i]: the first store line whose value has
// hash want[i], as one walk for them all finds it. The hint answers each
// hash it can and one walk (stopping once every one is found) the rest.
// found(i, line) is called once for each entry that has such a line; the
// line is valid during the call only. 0, or -1 when the walk failed.
[[nodiscard]] int vhint_first_lines_locked(kiv_index* index, size_t n, const uint64_t* want,
                                           const char* active,
                                           const std::function<void(size_t, const store_line&)>& found);
// Walks the store once, rebuilding the hint, and reports the first line
// holding value: 1 / 0 / -1 (a failed rebuild only drops the hint).
[[nodiscard]] int vhint_rebuild_find_locked(kiv_index* index, std::string_view value, long* id_out);
// True when the stamp matches the store now (the hint is complete).
bool vhint_valid_locked(kiv_index* index);
// Records that record id holds a value with this hash (before its line is
// written). Failure drops the hint.
void vhint_add_locked(kiv_index* index, uint64_t hash, long id);
// After a store write that the hint has seen whole: stamp the store's new
// identity. Call only when vhint_valid_locked held before the write.
//
// Within one hold of the lock the stamp is kept in the handle and written
// once, by vhint_stamp_locked as the lock is released: a batch of saves
// pays one stamp, and a look-up between them one stat of the store. A crash
// before the write leaves the older stamp of a store that only grew, which
// the next look-up catches up from.
void vhint_seal_locked(kiv_index* index);
// Writes the stamp the handle holds, when the store is still as it was
// sealed. The lock guard's release runs it.
void vhint_stamp_locked(kiv_index* index);
// Forgets what the handle knew of the hint (taking or releasing the lock).
void vhint_forget(kiv_index* index);
// Makes the hint unusable until the next rebuild.
void vhint_drop_locked(kiv_index* index);

// A whole new hint, written beside a whole new store (a rebuild walk, a
// compaction writing store.new): begin() drops the stamp and empties every
// shard, add() is told every line of the new store, seal() stamps the store
// once it is in place. A failure anywhere only leaves the hint unstamped,
// to be rebuilt by the next look-up.
class vhint_builder {
 public:
  bool begin(kiv_index* index);
  void add(uint64_t hash, long id);
  // Flushes and closes the shards: true when every entry was written.
  bool finish();
  // finish(), then stamps the store as it is now.
  void seal();

 private:
  void flush(size_t shard);
  kiv_index* index_ = nullptr;
  bool building_ = false;
  std::vector<unique_fd> fds_;
  std::vector<std::string> bufs_;
  std::vector<int64_t> written_;
};
