// compact.h - compaction (rewriting the index without what was deleted) and
// the repair of an interrupted one.
//
// A compaction pass, under the index lock, rewrites `store` without the
// lines of deleted records and without removed keys (those `ktomb` lists),
// rebuilds `off`, `multi` and the whole posting tree from the result, trims
// the side files (tomb and ktomb lines without a value hash, attachments of
// deleted records or removed keys), empties the time slots of deleted ids,
// deletes blobs/.incoming-* and hands the documents of dropped records to
// the on-discard callback (document values only, each once, and never one
// a kept line also holds). With forget_deleted (kiv_compact_purge) the value
// hashes in `tomb` and `ktomb` are forgotten as well and the edit log is
// purged. Record ids and times never change. `next_id` ends as the largest of
// its reloaded value, the highest id in the store plus one and the highest
// id with an `off` entry plus one, so an id is never handed out twice: a new
// record under the id of a dropped, tombstoned one would vanish at once.
//
// Memory. The pass streams: in a sound store first lines come in ascending
// id order (a record's further lines later, under the same id), so each
// kept record's `off` entry is written as its first line is met and its id
// appended to its keys' posting files in store order, which keeps every
// list sorted and free of repeats (keys that differ only in case are one
// key). Postings are sorted by file in bounded runs and compared with the
// old tree's files a batch of lists at a time. Where the old tree holds
// nothing but posting files, only the lists that changed are staged (a
// patch tree), together with the names of the old lists no key has any
// more; otherwise a whole new tree is staged, the equal lists hard-linked
// from the old one. First lines and multi-line records are told apart by
// bit sets of ids.
// What is held besides: the deleted ids, the (id, key) pairs of `ktomb` and
// the document values of dropped records. A store whose first lines are
// out of id order (damaged or hand-made), or with an id of 2^24 or more, is
// detected during the walk; the staging files are then removed and the
// pass starts again holding first lines and lists in memory.
//
// Staging names, all in the index directory:
//   store.new  off.new  multi.new   the rebuilt store and its companions
//   idx.new/                        the rebuilt posting tree; its file
//                                   ".compact-new" marks it as the new tree,
//                                   or ".compact-patch" as the changed lists
//                                   only, beside ".compact-drops" (the old
//                                   lists to drop, one SHARD/NAME a line)
//   idx.new/.sort/                  sorted runs of postings, merged into the
//                                   tree and removed before it is marked
//   idx.gone/                       a tree renamed away whole, or the old
//                                   copies of patched lists, being removed
//   tomb.new  ktomb.new  katt.new  edits.new   side-file copies
//   idx.bak/                        an old tree left by earlier versions,
//                                   which moved idx/ aside while rebuilding
//
// The commit protocol. Everything new is written first and made durable by
// one sync of the file system (not an fsync per file), with
// store.new created before any other staging file and removed after all of
// them, so its presence always means "not committed". Then: `off` is
// removed (a stale `off` must never point into the new store); store.new is
// renamed over `store` (the commit point); off.new and multi.new are renamed
// in; a whole tree: idx.new and idx/ are swapped in one atomic directory
// exchange, so a reader finds idx/ at every instant, old or new, and both
// hold every live record under its keys; the old tree, now at idx.new, is
// renamed to idx.gone whole, so a partly removed tree is never installed.
// A patch tree: each changed list's old file is linked into idx.gone and
// the new one renamed over it, the dropped lists are renamed into idx.gone,
// the shards are synced, and only then the marker goes. Each list of idx/
// is old or new at every instant, and either is right for the new store
// (an old list differs only by deleted ids and removed keys, which readers
// pass over); the renames free nothing, so no block is given back under
// the lock. The side
// files follow, each through its own staging copy. idx.gone is removed only
// after the lock is released (kiv_compact), so other writers do not wait
// for it; a crash before that leaves it to recovery.
//
// Recovery (compact_recover_locked) finds the state from the names alone:
//   store.new present   not committed: the staging tree is renamed away and
//                       removed, the staging files deleted (store.new last);
//                       the old store, idx/ and side files stand.
//   store.new absent    committed: off.new and multi.new are renamed in, a
//                       marked idx.new is exchanged with idx/ (or renamed to
//                       it), a patch tree is applied again (what is done is
//                       skipped), an unmarked idx.new is an old tree and is
//                       renamed away and removed, the marker is dropped.
//   idx.bak             an earlier version's interrupted pass: it replaces
//                       idx/.
//   idx.gone, side-file copies   removed, and so are the staging copies
//                       that other writers make only under the lock
//                       (NAME.tmp of tomb, ktomb, katt, edits, next_id,
//                       version, off): under the lock, such a copy can only
//                       be what a killed writer left before its rename.
// store.new is also the staging name of single store rewrites (edits): a
// leftover of one is simply deleted, which is what a rewrite that never
// reached its rename means.
//
// Locking: kiv_compact and kiv_compact_purge take the index lock;
// compact_locked and compact_recover_locked expect it held (asserted).
// compact_recover (kiv_open calls it) looks for leftovers without the lock
// and repairs them only when the lock is free at that instant: opening
// never waits for a writer. Every writer should
// call compact_recover_locked right after taking the lock, because a server
// keeps one handle open for days and may never open the index again.
//
// Results: 0 / -1; compact_recover_locked 1 repaired, 0 nothing to do, -1.
#pragma once

#include <string>
#include <string_view>

#include "engine/kiv.h"

// Compacts the index; the counts go to index->kept and index->dropped.
[[nodiscard]] int kiv_compact(kiv_index* index);
// The same, forgetting deleted value hashes and purging the edit log.
[[nodiscard]] int kiv_compact_purge(kiv_index* index);
// The pass; index->forget_deleted chooses the purge. Repairs leftovers of
// an interrupted pass first. On success the old posting tree is left whole
// at idx.gone: the caller removes it with compact_drop_old_tree once it has
// released the lock.
[[nodiscard]] int compact_locked(kiv_index* index);
// Removes the old posting tree a pass left at idx.gone; needs no lock.
void compact_drop_old_tree(const char* dir);

// Repairs what an interrupted compaction left (see above). 1 / 0 / -1.
[[nodiscard]] int compact_recover_locked(kiv_index* index);

// Where a stored key token is filed: 1 with rel = "SHARD/NAME" under idx/,
// 0 when the token is not filed (empty; 256 bytes or more; a file name past
// the file system's limit). The rule shared by compaction and the checker.
int compact_key_rel(std::string_view token, std::string& rel, std::string* canonical = nullptr);

// The bounds of the posting sort: bytes gathered before a sorted run is
// written, and runs merged at a time. For tests, so that a small index takes
// every path of the sort; 0 restores a default (4 MiB, 16).
void compact_sort_bounds(size_t buffer_bytes, size_t fanin);

// The name of the marker file inside a newly built posting tree.
inline constexpr std::string_view COMPACT_TREE_MARK = ".compact-new";
// The marker of a staging tree that holds only the changed lists, and the
// file beside it that names the old lists to drop.
inline constexpr std::string_view COMPACT_PATCH_MARK = ".compact-patch";
inline constexpr std::string_view COMPACT_PATCH_DROPS = ".compact-drops";
