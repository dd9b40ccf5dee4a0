// compact.cpp - the compaction pass, its commit protocol and recovery.
#include "history/compact.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/idset.h"
#include "engine/key.h"
#include "engine/store.h"
#include "engine/vhint.h"
#include "history/history.h"
#include "history/side.h"
#include "platform/log.h"
#include "platform/platform.h"

namespace {

constexpr std::string_view INCOMING = ".incoming-";
constexpr size_t STAGE_FLUSH = 1 << 16;

// Every staging name of the pass, formed once.
struct compact_paths {
  std::string store, store_new, off, off_new, multi, multi_new;
  std::string idx, idx_new, idx_bak, idx_gone, mark_new, mark_idx, patch_new, drops_new;
  bool form(const char* dir) {
    return kiv_path(dir, "store", store) && kiv_path(dir, "store.new", store_new) &&
           kiv_path(dir, "off", off) && kiv_path(dir, "off.new", off_new) && kiv_path(dir, "multi", multi) &&
           kiv_path(dir, "multi.new", multi_new) && kiv_path(dir, "idx", idx) &&
           kiv_path(dir, "idx.new", idx_new) && kiv_path(dir, "idx.bak", idx_bak) &&
           kiv_path(dir, "idx.gone", idx_gone) &&
           kiv_path(dir, "idx.new/" + std::string(COMPACT_TREE_MARK), mark_new) &&
           kiv_path(dir, "idx/" + std::string(COMPACT_TREE_MARK), mark_idx) &&
           kiv_path(dir, "idx.new/" + std::string(COMPACT_PATCH_MARK), patch_new) &&
           kiv_path(dir, "idx.new/" + std::string(COMPACT_PATCH_DROPS), drops_new);
  }
};

// Staging copies that are only ever written under the index lock: the side
// copies of this pass and of the side-file rewrites, and the engine's own.
// Found under the lock, each is what a writer killed before its rename left,
// and the file it was to replace is whole. (Other *.tmp names, such as the
// settings file's, may be written without the index lock and are left be.)
constexpr const char* SIDE_COPIES[] = {"tomb.new",    "ktomb.new",   "katt.new", "edits.new",
                                       "tomb.tmp",    "ktomb.tmp",   "katt.tmp", "edits.tmp",
                                       "next_id.tmp", "version.tmp", "off.tmp"};

// A staging file written through a buffer, but renamed
// only by the commit sequence (which orders the renames itself).
class stage_out {
 public:
  int open(const std::string& path) {
    path_ = path;
    return fs_open(path, KIV_O_WRITE | KIV_O_CREATE | KIV_O_TRUNC, fd_) == 1 ? 0 : -1;
  }
  int write(std::string_view s) {
    buf_.append(s);
    written_ += static_cast<int64_t>(s.size());
    return buf_.size() >= STAGE_FLUSH ? flush() : 0;
  }
  int64_t written() const { return written_; }
  // Flush and close: after this the file is whole, though durable only
  // once the pass syncs the file system (one sync for every staging file).
  int finish() {
    if (flush() != 0) return -1;
    return fd_.close();
  }

 private:
  int flush() {
    if (buf_.empty()) return 0;
    // A crash here leaves a partial staging file, which recovery deletes.
    kiv_fault_point("compact-write");
    if (fs_write_all(fd_.get(), buf_.data(), buf_.size()) != 0) return -1;
    buf_.clear();
    return 0;
  }
  std::string path_, buf_;
  unique_fd fd_;
  int64_t written_ = 0;
};

int remove_file(const std::string& path) {
  if (!fs_exists(path)) return 0;
  kiv_fault_point("compact-remove");
  return fs_remove(path);
}

// Renames a tree away whole, then removes it: whatever a crash interrupts,
// the half-removed remains are at idx.gone, never under a name recovery
// would install.
int retire_tree(const std::string& tree, const std::string& gone, bool remove = true) {
  if (fs_remove_tree(gone) != 0) return -1;
  if (fs_exists(tree) && kiv_rename(tree, gone) != 0) return -1;
  return remove ? fs_remove_tree(gone) : 0;
}

// Rolls back an uncommitted pass: staging tree and files away, store.new
// last, so that until the very end the state still reads "not committed".
int rollback(const compact_paths& p, const char* dir) {
  int rc = 0;
  if (fs_exists(p.idx_new) && retire_tree(p.idx_new, p.idx_gone) != 0) rc = -1;
  if (remove_file(p.off_new) != 0) rc = -1;
  if (remove_file(p.multi_new) != 0) rc = -1;
  for (const char* n : SIDE_COPIES) {
    std::string s;
    if (!kiv_path(dir, n, s) || remove_file(s) != 0) rc = -1;
  }
  if (rc == 0 && remove_file(p.store_new) != 0) rc = -1;
  return rc;
}

// Runs job(i, scratch) for every i below n on a few threads, each with a
// scratch buffer of its own; -1 when any job failed (the others may have
// run). For many small file operations that each wait on the file system.
template <typename F>
int compact_parallel(size_t n, F&& job) {
  if (n == 0) return 0;
  const size_t most = static_cast<size_t>(std::clamp(2 * kiv_cpu_count(), 4, 16));
  const int workers = static_cast<int>(std::min(most, (n + 63) / 64));
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  kiv_parallel(workers, [&] {
    std::string scratch;
    for (size_t i = next++; i < n && !failed.load(std::memory_order_relaxed); i = next++)
      if (job(i, scratch) != 0) failed = true;
  });
  return failed ? -1 : 0;
}

// What the rebuilt lists make of the posting tree:
//   whole  a new tree at idx.new holding every list (the equal ones as hard
//          links), swapped with idx/ at the commit;
//   patch  the old tree holds nothing but posting files: idx.new holds only
//          the lists that changed, and the names of the old lists that are
//          gone (`drops`); at the commit each changed list is renamed over
//          its old file in idx/, the dropped ones renamed away;
//   kept   nothing changed: idx/ already is the new tree.
enum class tree_form { whole, patch, kept };
struct tree_plan {
  tree_form form = tree_form::whole;
  std::vector<std::string> drops;  // SHARD/NAME of old lists no key has now
};

// Applies a patch tree (tree_form::patch) to idx/: every list at idx.new
// is renamed over its old file, whose name is first linked into idx.gone
// so that the rename frees nothing under the lock; the dropped lists are
// renamed into idx.gone. Between two renames each list in idx/ is its old
// or its new form, and both are right for the new store (the old form
// differs only by ids of deleted records or by keys removed from a record,
// which readers pass over). The renames are made durable before the
// marker goes; until then a crash applies the rest again, which skips
// what is done. The old copies at idx.gone go with it after the lock.
int apply_patch(const compact_paths& p) {
  std::vector<std::string> rels;
  int r = fs_list_dir(p.idx_new, [&](const std::string& shard, bool is_dir) {
    if (!is_dir || shard[0] == '.') return 0;
    return fs_list_dir(p.idx_new + "/" + shard, [&](const std::string& name, bool sub_dir) {
      if (!sub_dir && name[0] != '.') rels.push_back(shard + "/" + name);
      return 0;
    });
  });
  if (r != 0) return -1;
  std::string text;
  if (fs_read_file(p.drops_new, text) < 0) return -1;
  std::vector<std::string> drops;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) break;  // a torn last name: never written whole, so never listed
    std::string_view rel(text.data() + at, nl - at);
    at = nl + 1;
    // Only names a pass writes: SHARD/NAME, neither part empty or hidden.
    // Anything else (a planted file) is never acted on.
    size_t slash = rel.find('/');
    if (slash == 0 || slash == std::string_view::npos || slash + 1 >= rel.size() ||
        rel.find('/', slash + 1) != std::string_view::npos || rel[slash + 1] == '.' || rel[0] == '.')
      continue;
    drops.emplace_back(rel);
  }
  // Every shard either side needs, made once before the threads start.
  std::unordered_set<std::string> shards;
  for (const auto* list : {&rels, &drops})
    for (const std::string& rel : *list) shards.insert(rel.substr(0, rel.find('/')));
  if (fs_mkdir(p.idx_gone) != 0) return -1;
  for (const std::string& sh : shards)
    if (fs_mkdir(p.idx_gone + "/" + sh) != 0 || fs_mkdir(p.idx + "/" + sh) != 0) return -1;
  if (release_bin::can_hold()) {
    // Each old list is held, then the new one renamed over it: the rename
    // frees nothing here (the detached holders free the old copies), and
    // one after the other the lists take a few system calls each, with no
    // other thread waiting on the same directory. A list that cannot be
    // held is linked away as below.
    release_bin bin;
    for (const std::string& rel : rels) {
      std::string cur = p.idx + "/" + rel;
      kiv_fault_point("compact-patch");
      if (!bin.hold(cur) && fs_link(cur, p.idx_gone + "/" + rel) < 0 && errno != EEXIST && errno != ENOENT)
        return -1;
      kiv_fault_point("compact-patch");
      if (kiv_rename_unflushed(p.idx_new + "/" + rel, cur) != 0) return -1;
    }
    rels.clear();
  }
  r = compact_parallel(rels.size(), [&](size_t i, std::string&) {
    const std::string& rel = rels[i];
    std::string cur = p.idx + "/" + rel, old = p.idx_gone + "/" + rel;
    kiv_fault_point("compact-patch");
    // Tried at once rather than looked at first: an old copy already
    // linked by an earlier, interrupted run is left (EEXIST), a new list
    // has no old file (ENOENT), and on a file system without hard links
    // the rename frees the old file itself.
    if (fs_link(cur, old) < 0 && errno != EEXIST && errno != ENOENT) return -1;
    kiv_fault_point("compact-patch");
    return kiv_rename_unflushed(p.idx_new + "/" + rel, cur);
  });
  if (r != 0) return -1;
  r = compact_parallel(drops.size(), [&](size_t i, std::string&) {
    std::string cur = p.idx + "/" + drops[i];
    if (!fs_exists(cur)) return 0;
    kiv_fault_point("compact-patch");
    return kiv_rename_unflushed(cur, p.idx_gone + "/" + drops[i]);
  });
  if (r != 0) return -1;
  for (const std::string& sh : shards)
    if (fs_fsync_dir(p.idx + "/" + sh) != 0) return -1;
  // A shard the drops emptied goes too (one still holding a list stays).
  std::unordered_set<std::string> emptied;
  for (const std::string& rel : drops) emptied.insert(rel.substr(0, rel.find('/')));
  for (const std::string& sh : emptied) {
    bool empty = true;
    if (fs_list_dir(p.idx + "/" + sh,
                    [&](const std::string&, bool) {
                      empty = false;
                      return 1;
                    }) >= 0 &&
        empty)
      (void)fs_rmdir(p.idx + "/" + sh);
  }
  if (remove_file(p.drops_new) != 0 || remove_file(p.patch_new) != 0) return -1;
  // Only the emptied shards are left.
  return fs_remove_tree(p.idx_new);
}

// Finishes a committed pass (store.new is gone): the companions and the new
// tree go in, the old tree goes away. Idempotent: every step checks what is
// still to do, so a crash at any point is finished by running it again.
// With keep_gone the old tree is left at idx.gone, whole, for the pass's
// caller to remove once the lock is released.
int roll_forward(const compact_paths& p, const char* dir, bool keep_gone = false) {
  if (fs_exists(p.off_new) && kiv_rename(p.off_new, p.off) != 0) return -1;
  if (fs_exists(p.multi_new) && kiv_rename(p.multi_new, p.multi) != 0) return -1;
  if (fs_exists(p.idx_new)) {
    if (fs_exists(p.patch_new)) {
      if (apply_patch(p) != 0) return -1;
    } else if (fs_exists(p.mark_new)) {
      // The new tree is still beside the old one: swap them in one step.
      if (fs_exists(p.idx)) {
        if (kiv_rename_exchange(p.idx_new, p.idx) != 0) return -1;
      } else if (kiv_rename(p.idx_new, p.idx) != 0) {
        return -1;
      }
    }
    // What is left at idx.new now is the old tree (or, without a marker on
    // either side, a tree no state of the protocol installs).
    if (fs_exists(p.idx_new) && retire_tree(p.idx_new, p.idx_gone, !keep_gone) != 0) return -1;
  }
  if (!keep_gone && fs_remove_tree(p.idx_gone) != 0) return -1;
  if (fs_exists(p.mark_idx) && remove_file(p.mark_idx) != 0) return -1;
  for (const char* n : SIDE_COPIES) {
    std::string s;
    if (!kiv_path(dir, n, s) || remove_file(s) != 0) return -1;
  }
  return 0;
}

// ---------------------------------------------------------------- the pass

// Ids below this get a bit in the pass's id sets (2 MiB each at most); a
// store with a larger id (only a damaged or hand-made one) is compacted by
// the in-memory method, which keeps sparse ids in sparse sets.
constexpr long DENSE_IDS = ID_SET_DENSE;

// Asked of the streaming walk when the store's first lines are not in
// ascending id order: appending in store order would then give unsorted
// posting lists, so the pass starts again with the in-memory method.
constexpr int OUT_OF_ORDER = 1;

// Writes the posting files of the new tree. Lists come whole and in
// ascending order of their files (the merge of the sorted runs, or the
// in-memory method's sorted lists), so one list is gathered at a time. A
// finished list whose bytes equal the same file of the old tree is not
// written. Once every list is known, finish() chooses the tree's form
// (tree_plan): where the old tree holds nothing but posting files, the
// staged tree keeps only the changed lists (a patch, applied at the
// commit), or nothing at all when none changed; otherwise the new tree
// gets a hard link to each equal old file, which costs neither a new
// inode's data nor, later, freeing the old one's. Posting files change only by appends and by
// renames of a new copy, and the old tree, once retired, is never read
// again, so sharing a file is safe. A list past LINK_BYTES_MAX is written as
// it grows, without comparing; a file system without hard links gets the
// equal lists copied.
class tree_writer {
 public:
  tree_writer(std::string root, std::string old_root)
      : root_(std::move(root)), old_root_(std::move(old_root)) {}
  int append(std::string_view rel, long id) {
    if (rel != rel_) {
      // Lists arrive grouped and in order; a file met again would be a
      // second list under one name.
      if (!rel_.empty() && rel < std::string_view(rel_)) return -1;
      if (end_list() != 0) return -1;
      rel_.assign(rel);
    }
    char digits[24];
    int n = std::snprintf(digits, sizeof digits, "%ld\n", id);
    buf_.append(digits, static_cast<size_t>(n));
    if (buf_.size() >= LINK_BYTES_MAX) {
      spilled_ = true;
      if (ensure_shard(rel_) != 0) return -1;
      int r = write_out(rel_, buf_);
      buf_.clear();
      return r;
    }
    return 0;
  }
  // Ends the last list and decides what the new tree is (tree_plan). The
  // whole form links the equal lists in, so the new tree is whole (not yet
  // durable: the caller syncs the file system once).
  int finish(tree_plan& plan) {
    plan = tree_plan{};
    if (end_list() != 0 || flush_batch() != 0) return -1;
    int m = survey_old_tree(plan.drops);
    if (m < 0) return -1;
    if (m == 1) {
      plan.form = written_ == 0 && plan.drops.empty() ? tree_form::kept : tree_form::patch;
      return 0;
    }
    plan.drops.clear();
    for (const std::string& rel : same_)
      if (ensure_shard(rel) != 0) return -1;
    return compact_parallel(same_.size(),
                            [&](size_t i, std::string& scratch) { return link_old(same_[i], scratch); });
  }

 private:
  static constexpr size_t LINK_BYTES_MAX = 1 << 20;
  // Finished lists are compared and written a batch at a time, on several
  // threads: each is a few system calls on a file of its own, and under
  // load the file system's latency, not the processor, bounds them.
  static constexpr size_t BATCH_BYTES = 1 << 20;
  static constexpr size_t BATCH_LISTS = 4096;

  struct finished_list {
    std::string rel, bytes;
  };

  int end_list() {
    if (rel_.empty()) return 0;
    int r = 0;
    if (spilled_) {
      // Written as it grew, so it is not compared: the rest goes the same way.
      ++written_;
      rebuilt_.insert(rel_);
      if (!buf_.empty()) r = write_out(rel_, buf_);
      buf_.clear();
    } else if (!buf_.empty()) {
      batch_bytes_ += buf_.size() + rel_.size();
      batch_.push_back({rel_, std::move(buf_)});
      buf_.clear();
      if (batch_bytes_ >= BATCH_BYTES || batch_.size() >= BATCH_LISTS) r = flush_batch();
    }
    spilled_ = false;
    rel_.clear();
    return r;
  }

  // Compares each list of the batch with the old tree's file and writes
  // those that differ; the equal ones are linked once every list is known.
  int flush_batch() {
    if (batch_.empty()) return 0;
    for (const finished_list& l : batch_)
      if (ensure_shard(l.rel) != 0) return -1;
    std::vector<char> same(batch_.size(), 0);
    std::atomic<long> written{0};
    int r = compact_parallel(batch_.size(), [&](size_t i, std::string& scratch) {
      if (same_as_old(batch_[i], scratch)) {
        same[i] = 1;
        return 0;
      }
      ++written;
      return write_out(batch_[i].rel, batch_[i].bytes);
    });
    written_ += written.load();
    for (size_t i = 0; i < batch_.size(); ++i) {
      rebuilt_.insert(batch_[i].rel);
      if (same[i]) same_.push_back(std::move(batch_[i].rel));
    }
    batch_.clear();
    batch_bytes_ = 0;
    return r;
  }

  // Makes the new tree's shard of rel once, before any thread files into it.
  int ensure_shard(const std::string& rel) {
    std::string shard = rel.substr(0, rel.find('/'));
    if (shard == shard_) return 0;
    std::string d = root_ + "/" + shard;
    if (fs_mkdir(d) != 0 && !fs_is_dir(d)) return -1;
    shard_ = shard;
    return 0;
  }

  // Whether the old tree's file of this list holds exactly its bytes.
  bool same_as_old(const finished_list& l, std::string& cmp) const {
    std::string old = old_root_ + "/" + l.rel;
    if (old.size() >= KIV_PATH_MAX) return false;
    unique_fd fd;
    // Never follow a link planted in the old tree, never wait on a FIFO.
    if (fs_open(old, KIV_O_READ | KIV_O_NOFOLLOW | KIV_O_NONBLOCK, fd) != 1) return false;
    cmp.resize(l.bytes.size() + 1);
    int64_t n = fs_pread_once(fd.get(), cmp.data(), cmp.size(), 0);
    return n == static_cast<int64_t>(l.bytes.size()) &&
           std::memcmp(cmp.data(), l.bytes.data(), l.bytes.size()) == 0;
  }

  // The new tree's name for the old file of this list: a hard link, or a
  // copy where the file system has none.
  int link_old(const std::string& rel, std::string& scratch) {
    std::string old = old_root_ + "/" + rel, to = root_ + "/" + rel;
    kiv_fault_point("compact-post");
    if (!no_links_.load(std::memory_order_relaxed)) {
      int l = fs_link(old, to);
      if (l == 0) return 0;
      if (l < 0) return -1;
      no_links_ = true;
    }
    unique_fd fd;
    if (fs_open(old, KIV_O_READ | KIV_O_NOFOLLOW | KIV_O_NONBLOCK, fd) != 1 ||
        fs_read_all(fd.get(), scratch) != 0)
      return -1;
    return write_out(rel, scratch);
  }

  // 1 when the old tree holds nothing but posting files (SHARD/NAME, no
  // name beginning with '.'), with the ones no rebuilt list has in drops;
  // 0 when it is missing or holds anything else (a staging copy, a marker,
  // a directory inside a shard), which only a whole new tree leaves
  // behind; -1 when it cannot be read.
  int survey_old_tree(std::vector<std::string>& drops) const {
    if (!fs_is_dir(old_root_)) return 0;
    bool other = false;
    int r = fs_list_dir(old_root_, [&](const std::string& shard, bool is_dir) {
      if (!is_dir || shard[0] == '.') {
        other = true;
        return 1;
      }
      return fs_list_dir(old_root_ + "/" + shard, [&](const std::string& name, bool sub_dir) {
        if (sub_dir || name[0] == '.') {
          other = true;
          return 1;
        }
        std::string rel = shard + "/" + name;
        if (!rebuilt_.count(rel)) drops.push_back(std::move(rel));
        return 0;
      });
    });
    if (other) return 0;
    return r != 0 ? -1 : 1;
  }

  // Appends bytes to the new tree's file rel (its shard already made).
  int write_out(const std::string& rel, std::string_view bytes) const {
    if (bytes.empty()) return 0;
    // A crash while the staging tree is written leaves store.new too, so
    // recovery removes the whole tree.
    kiv_fault_point("compact-post");
    std::string path = root_ + "/" + rel;
    if (path.size() >= KIV_PATH_MAX) return -1;
    constexpr unsigned flags = KIV_O_WRITE | KIV_O_CREATE | KIV_O_APPEND | KIV_O_NOFOLLOW;
    unique_fd fd;
    if (fs_open(path, flags, fd) != 1 || fs_write_all(fd.get(), bytes.data(), bytes.size()) != 0 ||
        fd.close() != 0)
      return -1;
    return 0;
  }

  std::string root_, old_root_;
  std::string rel_, shard_;  // the list being gathered, the last shard made
  std::string buf_;
  bool spilled_ = false;  // part of this list is already written
  std::atomic<bool> no_links_{false};
  std::vector<finished_list> batch_;  // finished lists not yet compared
  size_t batch_bytes_ = 0;
  std::vector<std::string> same_;            // lists equal to the old tree's files
  std::unordered_set<std::string> rebuilt_;  // every list's SHARD/NAME
  long written_ = 0;                         // lists written anew
};

constexpr size_t SORT_BYTES_DEFAULT = 4 << 20;  // the gathering buffer, offsets included
constexpr size_t SORT_FANIN_DEFAULT = 16;
size_t g_sort_bytes = SORT_BYTES_DEFAULT;
size_t g_sort_fanin = SORT_FANIN_DEFAULT;

// Orders the streaming walk's postings by file before they are written, so
// that each posting file is opened about once instead of once per eviction
// (with tens of thousands of keys, the writer's bounded cache alone reopens
// each file a dozen times). Postings are gathered in a bounded buffer; a full
// buffer is sorted by file (stable, so each list keeps its ascending ids) and
// written to a run file under the new tree's `.sort/` directory; finish()
// merges the runs by (file, id) into a tree_writer and removes them. The
// walk appends ids in ascending order, so the runs hold disjoint id ranges
// and the merge never sees one posting twice. The runs live inside the
// unmarked new tree, which recovery removes whole.
class post_sorter {
 public:
  post_sorter(std::string root, std::string old_root)
      : root_(std::move(root)), old_root_(std::move(old_root)), sort_dir_(root_ + "/.sort") {}
  int append(const std::string& rel, long id) {
    starts_.push_back({buf_.size(), rel.size()});
    buf_.append(rel);
    buf_.push_back('\t');
    buf_.append(std::to_string(id));
    buf_.push_back('\n');
    return buf_.size() + starts_.size() * sizeof(posting) >= g_sort_bytes ? spill() : 0;
  }
  int finish(tree_plan& plan) {
    if (spill() != 0) return -1;
    std::string().swap(buf_);
    std::vector<posting>().swap(starts_);
    // Few runs are merged at a time, so the readers' buffers stay bounded
    // however large the store: merged groups become runs again, in order.
    const auto fanin = static_cast<std::ptrdiff_t>(std::max<size_t>(g_sort_fanin, 2));
    while (runs_.size() > static_cast<size_t>(fanin)) {
      std::vector<std::string> group(runs_.begin(), runs_.begin() + fanin);
      std::string merged = sort_dir_ + "/" + std::to_string(serial_++);
      unique_fd out;
      if (fs_open(merged, KIV_O_WRITE | KIV_O_CREATE | KIV_O_TRUNC, out) != 1) return -1;
      std::string pending;
      int r = merge(group, [&](std::string_view rel, std::string_view line) -> int {
        (void)rel;
        pending.append(line);
        if (pending.size() < SORT_WRITE) return 0;
        return write_run(out.get(), pending);
      });
      if (r != 0 || write_run(out.get(), pending) != 0 || out.close() != 0) return -1;
      for (const auto& g : group)
        if (fs_remove(g) != 0) return -1;
      runs_.erase(runs_.begin(), runs_.begin() + fanin);
      runs_.insert(runs_.begin(), merged);
    }
    tree_writer posts(root_, old_root_);
    int r = merge(runs_, [&](std::string_view rel, std::string_view line) -> int {
      return posts.append(rel, store_parse_id(line.substr(rel.size() + 1)));
    });
    if (r != 0 || posts.finish(plan) != 0) return -1;
    for (const auto& run : runs_)
      if (fs_remove(run) != 0) return -1;
    runs_.clear();
    if (made_dir_ && fs_rmdir(sort_dir_) != 0) return -1;
    return 0;
  }

 private:
  static constexpr size_t SORT_WRITE = 64 << 10;  // bytes per write of a run

  static int write_run(int fd, std::string& pending) {
    if (pending.empty()) return 0;
    kiv_fault_point("compact-post");
    if (fs_write_all(fd, pending.data(), pending.size()) != 0) return -1;
    pending.clear();
    return 0;
  }
  static std::string_view rel_of(std::string_view line) { return line.substr(0, line.find('\t')); }

  // Sorts the buffer into a new run file.
  int spill() {
    if (starts_.empty()) return 0;
    std::string_view all(buf_);
    std::stable_sort(starts_.begin(), starts_.end(), [&](const posting& a, const posting& b) {
      return all.substr(a.at, a.rel_len) < all.substr(b.at, b.rel_len);
    });
    if (!made_dir_) {
      if (fs_mkdir(sort_dir_) != 0) return -1;
      made_dir_ = true;
    }
    std::string path = sort_dir_ + "/" + std::to_string(serial_++);
    unique_fd out;
    if (fs_open(path, KIV_O_WRITE | KIV_O_CREATE | KIV_O_TRUNC, out) != 1) return -1;
    runs_.push_back(path);
    std::string pending;
    for (const posting& p : starts_) {
      pending.append(all.substr(p.at, all.find('\n', p.at + p.rel_len) + 1 - p.at));
      if (pending.size() >= SORT_WRITE && write_run(out.get(), pending) != 0) return -1;
    }
    if (write_run(out.get(), pending) != 0 || out.close() != 0) return -1;
    buf_.clear();
    starts_.clear();
    return 0;
  }

  // Passes every line of `runs` in (file, id) order to emit(rel, line).
  template <typename F>
  int merge(const std::vector<std::string>& runs, F&& emit) {
    struct head {
      unique_fd fd;
      std::unique_ptr<line_reader> rd;
      std::string line;
      long id = 0;
    };
    std::vector<head> heads(runs.size());
    auto next = [&](head& h) -> int {  // 1 a line, 0 the run's end, -1 an error
      int r = h.rd->read_line(h.line, KIV_PATH_MAX + 32);
      if (r < 0 || (r == 1 && h.line.back() != '\n')) return -1;  // runs are whole lines
      if (r == 1) h.id = store_parse_id(h.line.substr(rel_of(h.line).size() + 1));
      return r;
    };
    auto later = [&](size_t a, size_t b) {  // a heap of run indexes, smallest (file, id) on top
      std::string_view ra = rel_of(heads[a].line), rb = rel_of(heads[b].line);
      return ra != rb ? ra > rb : heads[a].id > heads[b].id;
    };
    std::vector<size_t> heap;
    for (size_t i = 0; i < runs.size(); ++i) {
      if (fs_open(runs[i], KIV_O_READ, heads[i].fd) != 1) return -1;
      heads[i].rd = std::make_unique<line_reader>(heads[i].fd.get());
      int r = next(heads[i]);
      if (r < 0) return -1;
      if (r == 1) heap.push_back(i);
    }
    std::make_heap(heap.begin(), heap.end(), later);
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end(), later);
      head& h = heads[heap.back()];
      if (emit(rel_of(h.line), std::string_view(h.line)) != 0) return -1;
      int r = next(h);
      if (r < 0) return -1;
      if (r == 1)
        std::push_heap(heap.begin(), heap.end(), later);
      else
        heap.pop_back();
    }
    return 0;
  }

  std::string root_, old_root_, sort_dir_;
  struct posting {
    size_t at, rel_len;  // where its line starts in buf_, and the file name's length
  };
  std::string buf_;              // lines "SHARD/NAME\tID\n", in arrival order
  std::vector<posting> starts_;  // one per line of buf_
  std::vector<std::string> runs_;
  long serial_ = 0;
  bool made_dir_ = false;
};

// What both methods of the pass share: the inputs, the new store and what
// the walk learns.
struct pass_state {
  kiv_index* index;
  const tomb_set* dead;
  const std::unordered_set<std::string>* removed;  // "ID\nCANON" of ktomb lines
  bool filter_keys;
  stage_out* store_out;
  stage_out* off_out;
  stage_out* multi_out;
  // Document values of dropped records, handed to the on-discard callback
  // once the new store is in (and only if no kept line holds them).
  std::unordered_set<std::string> discards{};
  long highest_id = 0;
  long last_offset_id = 0;  // highest id with an `off` entry
  long kept = 0, dropped = 0;
  // Told every line written to store.new, so the new store comes with a
  // whole value hint and the first save after the pass need not walk it.
  vhint_builder* hint = nullptr;
};

std::string removed_key(long id, std::string_view canonical) {
  std::string s = std::to_string(id);
  s.push_back('\n');
  s.append(canonical);
  return s;
}

bool names_document(std::string_view value) {
  return value.substr(0, 6) == "blobs/" || value.substr(0, 6) == "kivc:@";
}

// The keys text without the keys `ktomb` removed from record id, joined
// with single spaces. -1 when it would reach the line buffer's size.
int filter_keys(const pass_state& st, long id, std::string_view keys, std::string& out) {
  out.clear();
  bool first = true;
  key_tokens(keys, [&](std::string_view tok) {
    std::string canon;
    if (key_encode(tok, canon) == 0 && st.removed->count(removed_key(id, canon))) return;
    if (!first) out.push_back(' ');
    out.append(tok);
    first = false;
  });
  return out.size() >= KIV_READ_BUF ? -1 : 0;
}

// Calls post(rel) once for every distinct file a kept record's keys are
// filed under: a record is posted once per key, whatever its case.
template <typename F>
int file_keys(long id, std::string_view keys, F&& post) {
  std::unordered_set<std::string> filed;
  int rc = 0;
  key_tokens(keys, [&](std::string_view tok) {
    std::string rel;
    if (tok.size() > KIV_KEY_MAX) {
      kiv_diagf(
          "kiv: warning: record %ld has a key of %lu bytes, past the %d-byte limit;\n"
          "     it is not filed under that key\n",
          id, static_cast<unsigned long>(tok.size()), static_cast<int>(KIV_KEY_MAX));
      return;
    }
    if (compact_key_rel(tok, rel) != 1) {
      kiv_diagf("kiv: warning: record %ld has a key whose file name is too long; it is not filed under it\n",
                id);
      return;
    }
    if (rc == 0 && filed.insert(rel).second && post(rel) != 0) rc = -1;
  });
  return rc;
}

// Counts a record at its first line and notes a dropped line's document;
// true when the line is a dropped record's.
bool drop_line(const store_line& l, bool first, pass_state& st) {
  bool dead = st.dead->contains(l.id);
  if (first) {
    if (dead)
      ++st.dropped;
    else
      ++st.kept;
  }
  // Handed to the on-discard callback only once the new store is in: a pass
  // that fails before that leaves every document where it was.
  if (dead && names_document(l.value)) st.discards.emplace(l.value);
  return dead;
}

// Writes a kept line to store.new: the keys without removed ones, a legacy
// line given a time when needed. keys is left pointing at the keys written
// (in line_keys or in l), at at the line's offset in store.new.
int write_line(const store_line& l, pass_state& st, std::string& line_keys, std::string_view& keys,
               int64_t& at) {
  keys = l.keys;
  if (st.filter_keys) {
    if (filter_keys(st, l.id, l.keys, line_keys) != 0) return -1;
    keys = line_keys;
  }
  std::string time(l.time);
  if (time.empty() && !keys.empty() && store_looks_like_ts(keys)) {
    // A legacy line whose remaining keys read as a time would come back as
    // a timed line with its value taken for keys: give it a real time.
    if (store_now(time) != 0) return -1;
  }
  at = st.store_out->written();
  if (st.hint) st.hint->add(vhint_hash(l.value), l.id);
  return st.store_out->write(store_format(l.id, time, keys, l.value));
}

// The streaming method. First lines come in ascending id order in a sound
// store (a record's further lines come later, under the same id), so the
// offset of each kept record is written as its first line is met and its id
// handed to the posting sort under each of its keys' files, which keeps
// every list sorted and free of repeats in bounded memory.
struct stream_state {
  pass_state* st;
  post_sorter* posts;
  id_set seen{DENSE_IDS};   // ids whose first line was met
  id_set multi{DENSE_IDS};  // kept ids already listed in multi.new
};

int stream_line(const store_line& l, stream_state& ss) {
  pass_state& st = *ss.st;
  if (l.id >= DENSE_IDS) return OUT_OF_ORDER;
  bool first = l.id > st.highest_id;
  if (!first && !ss.seen.contains(l.id)) return OUT_OF_ORDER;  // a first line after a higher id
  if (first) {
    ss.seen.insert(l.id);
    st.highest_id = l.id;
  }
  if (drop_line(l, first, st)) return 0;
  std::string line_keys;
  std::string_view keys;
  int64_t at = 0;
  if (write_line(l, st, line_keys, keys, at) != 0) return -1;
  if (!first) {
    if (!ss.multi.insert(l.id)) return 0;
    return st.multi_out->write(std::to_string(l.id) + "\n");
  }
  // Ids between the last entry and this one have no line: no-line entries.
  for (long id = st.last_offset_id + 1; id < l.id; ++id)
    if (st.off_out->write(off_format(-1)) != 0) return -1;
  if (st.off_out->write(off_format(at)) != 0) return -1;
  st.last_offset_id = l.id;
  return file_keys(l.id, keys, [&](const std::string& rel) { return ss.posts->append(rel, l.id); });
}

int fill_off(pass_state& st, long cover) {
  // Every id ever handed out gets an entry, so `off` is consistent.
  for (long id = st.last_offset_id + 1; id <= cover; ++id)
    if (st.off_out->write(off_format(-1)) != 0) return -1;
  return 0;
}

// The in-memory method, for a store whose first lines are out of order:
// first lines and posting lists are gathered, sorted and written at the end.
struct post_list {
  std::string rel;  // SHARD/NAME
  std::vector<long> ids;
};

struct memory_state {
  pass_state* st;
  std::vector<std::pair<long, int64_t>> first_lines{};  // id, offset in store.new
  std::unordered_map<long, int> lines_of{};             // stored lines per kept id
  std::unordered_map<std::string, size_t> list_of{};    // rel -> index in lists
  std::vector<post_list> lists{};
  std::unordered_set<long> seen{};
};

int memory_line(const store_line& l, memory_state& ms) {
  pass_state& st = *ms.st;
  bool first = ms.seen.insert(l.id).second;
  if (l.id > st.highest_id) st.highest_id = l.id;
  if (drop_line(l, first, st)) return 0;
  std::string line_keys;
  std::string_view keys;
  int64_t at = 0;
  if (write_line(l, st, line_keys, keys, at) != 0) return -1;
  ++ms.lines_of[l.id];
  if (!first) return 0;  // postings and the offset come from a record's first line
  ms.first_lines.emplace_back(l.id, at);
  return file_keys(l.id, keys, [&](const std::string& rel) {
    auto [it, fresh] = ms.list_of.emplace(rel, ms.lists.size());
    if (fresh) ms.lists.push_back({rel, {}});
    ms.lists[it->second].ids.push_back(l.id);
    return 0;
  });
}

int memory_finish(memory_state& ms, const compact_paths& p, long next_id, tree_plan& plan) {
  pass_state& st = *ms.st;
  std::sort(ms.first_lines.begin(), ms.first_lines.end());
  for (const auto& [id, at] : ms.first_lines) {
    for (long gap = st.last_offset_id + 1; gap < id; ++gap)
      if (st.off_out->write(off_format(-1)) != 0) return -1;
    if (st.off_out->write(off_format(at)) != 0) return -1;
    st.last_offset_id = id;
  }
  if (fill_off(st, std::max(st.last_offset_id, next_id - 1)) != 0) return -1;
  std::vector<long> multis;
  for (const auto& [id, n] : ms.lines_of)
    if (n > 1) multis.push_back(id);
  std::sort(multis.begin(), multis.end());
  for (long id : multis)
    if (st.multi_out->write(std::to_string(id) + "\n") != 0) return -1;
  std::sort(ms.lists.begin(), ms.lists.end(),
            [](const post_list& a, const post_list& b) { return a.rel < b.rel; });
  tree_writer posts(p.idx_new, p.idx);
  for (post_list& pl : ms.lists) {
    std::sort(pl.ids.begin(), pl.ids.end());
    pl.ids.erase(std::unique(pl.ids.begin(), pl.ids.end()), pl.ids.end());
    for (long id : pl.ids)
      if (posts.append(pl.rel, id) != 0) return -1;
  }
  return posts.finish(plan);
}

// Writes store.new, off.new, multi.new and the tree idx.new (marked as the
// new tree), all unsynced. When every rebuilt list equals the old tree's
// file and the old tree holds nothing else, no new tree is left at all:
// idx/ already is it, and the commit leaves it standing. 0, -1, or
// OUT_OF_ORDER when streaming found the store's first lines out of order
// (the staging files are then partial).
int build_staging(pass_state& st, const compact_paths& p, long next_id, bool streaming) {
  stage_out store_out, off_out, multi_out;
  // store.new first: its presence is what tells recovery "not committed".
  if (store_out.open(p.store_new) != 0 || off_out.open(p.off_new) != 0 || multi_out.open(p.multi_new) != 0)
    return -1;
  st.store_out = &store_out;
  st.off_out = &off_out;
  st.multi_out = &multi_out;
  if (fs_mkdir(p.idx_new) != 0) return -1;
  tree_plan plan;
  if (streaming) {
    post_sorter posts(p.idx_new, p.idx);
    stream_state ss{&st, &posts};
    // Sized for the ids handed out; a damaged next_id never sizes it past
    // the dense range (larger ids go to the in-memory method).
    long ids = std::min(next_id, DENSE_IDS);
    ss.seen.reserve(ids);
    ss.multi.reserve(ids);
    int w = store_each(st.index->dir, [&](const store_line& l, int64_t) { return stream_line(l, ss); });
    if (w != 0) return w == OUT_OF_ORDER ? OUT_OF_ORDER : -1;
    if (fill_off(st, std::max(st.last_offset_id, next_id - 1)) != 0 || posts.finish(plan) != 0) return -1;
  } else {
    memory_state ms{&st};
    int w = store_each(st.index->dir, [&](const store_line& l, int64_t) { return memory_line(l, ms); });
    if (w != 0 || memory_finish(ms, p, next_id, plan) != 0) return -1;
  }
  debug("compact: the posting tree is %s (%zu lists dropped)",
        plan.form == tree_form::kept    ? "kept"
        : plan.form == tree_form::patch ? "patched in place"
                                        : "rebuilt whole",
        plan.drops.size());
  if (plan.form == tree_form::kept) {
    // Nothing of the staging tree is needed; without it the commit keeps
    // idx/ (and a crash before the commit rolls back as ever).
    if (fs_remove_tree(p.idx_new) != 0) return -1;
  } else if (plan.form == tree_form::patch) {
    // The dropped names first, the marker last: a patch tree without its
    // marker is never applied.
    std::string drops;
    for (const std::string& rel : plan.drops) drops.append(rel).push_back('\n');
    unique_fd f, mark;
    if (fs_open(p.drops_new, KIV_O_WRITE | KIV_O_CREATE | KIV_O_TRUNC, f) != 1 ||
        fs_write_all(f.get(), drops.data(), drops.size()) != 0 || f.close() != 0)
      return -1;
    if (fs_open(p.patch_new, KIV_O_WRITE | KIV_O_CREATE | KIV_O_TRUNC, mark) != 1 || mark.close() != 0)
      return -1;
  } else {
    unique_fd mark;
    if (fs_open(p.mark_new, KIV_O_WRITE | KIV_O_CREATE | KIV_O_TRUNC, mark) != 1 || mark.close() != 0)
      return -1;
  }
  return store_out.finish() != 0 || off_out.finish() != 0 || multi_out.finish() != 0 ? -1 : 0;
}

void clear_incoming(const char* dir) {
  std::string blobs;
  if (!kiv_path(dir, "blobs", blobs)) return;
  std::vector<std::string> names;
  (void)fs_list_dir(blobs, [&](const std::string& name, bool) {
    if (name.compare(0, INCOMING.size(), INCOMING) == 0) names.push_back(name);
    return 0;
  });
  for (const std::string& n : names) (void)fs_remove_tree(std::string(blobs).append("/").append(n));
}

// ---------------------------------------------------------------- side files

// The third '|'-field of a tomb line ("ID|TIME|HASH"): its position, or
// npos when the line has no second '|'.
size_t tomb_hash_at(std::string_view line) {
  size_t a = line.find('|');
  if (a == std::string_view::npos) return a;
  size_t b = line.find('|', a + 1);
  return b == std::string_view::npos ? b : b + 1;
}

int rewrite_tomb(const char* dir, bool forget) {
  std::string p;
  if (!side::path(dir, "tomb", p)) return -1;
  return side::rewrite(p, ".new", false, "", [forget](std::string_view line, std::string& out) {
    size_t h = tomb_hash_at(line);
    if (h == std::string_view::npos || h >= line.size()) return side::keep::drop;
    if (!forget) return side::keep::copy;
    out.assign(line.substr(0, h));
    out.push_back('\n');
    return side::keep::drop;
  });
}

int rewrite_ktomb(const char* dir, bool forget) {
  std::string p;
  if (!side::path(dir, "ktomb", p)) return -1;
  return side::rewrite(p, ".new", false, "", [forget](std::string_view line, std::string& out) {
    kfile_line k;
    if (kfile_parse(line, k) != 0 || k.hash.empty()) return side::keep::drop;
    if (!forget) return side::keep::copy;
    out = std::to_string(k.id);
    out += '|';
    out += k.time;
    out += "||";
    out += k.key;
    out += '\n';
    return side::keep::drop;
  });
}

struct katt_filter {
  const char* dir;
  tomb_set dead;
  std::unordered_set<std::string> removed;
};

int rewrite_katt(const char* dir) {
  std::string p;
  if (!side::path(dir, "katt", p)) return -1;
  katt_filter f{dir, {}, {}};
  // The tombstones and key tombstones as they are now, after their own
  // rewrites; an unreadable one fails the pass and leaves `katt` alone.
  if (tomb_set_load(dir, f.dead) != 0) return -1;
  if (ktomb_each(dir, [&f](long id, std::string_view, std::string_view, std::string_view key) {
        std::string c;
        if (key_encode(key, c) == 0) f.removed.insert(removed_key(id, c));
        return 0;
      }) < 0)
    return -1;
  return side::rewrite(p, ".new", true, "", [&f](std::string_view line, std::string&) {
    kfile_line k;
    if (kfile_parse(line, k) != 0 || k.hash.empty() || f.dead.contains(k.id)) return side::keep::drop;
    std::string c;
    if (key_encode(k.key, c) != 0 || f.removed.count(removed_key(k.id, c))) return side::keep::drop;
    return side::keep::copy;
  });
}

}  // namespace

// ---------------------------------------------------------------- helpers

int compact_key_rel(std::string_view token, std::string& rel, std::string* canonical) {
  rel.clear();
  if (token.empty() || token.size() > KIV_KEY_MAX) return 0;
  std::string canon, name, shard;
  if (key_encode(token, canon) != 0) return 0;
  if (key_fsname(canon, name) != 0 || name.size() > KIV_FSNAME_MAX) return 0;
  if (key_prefix(name, shard) != 0) return 0;
  rel = shard + "/" + name;
  if (canonical) *canonical = std::move(canon);
  return 1;
}

// ---------------------------------------------------------------- recovery

namespace {

// 1 when any name an interrupted pass (or a killed writer's staging copy)
// leaves is present, 0 when none, -1 when a path is too long. Looks only:
// without the lock, what it finds may be a running writer's own work.
int leftovers_present(const compact_paths& p, const char* dir) {
  bool any = fs_exists(p.store_new) || fs_exists(p.off_new) || fs_exists(p.multi_new) ||
             fs_exists(p.idx_new) || fs_exists(p.idx_bak) || fs_exists(p.idx_gone) || fs_exists(p.mark_idx);
  for (const char* n : SIDE_COPIES) {
    std::string s;
    if (!kiv_path(dir, n, s)) return -1;
    any = any || fs_exists(s);
  }
  return any ? 1 : 0;
}

}  // namespace

int compact_recover_locked(kiv_index* index) {
  assert(kiv_lock_held(index));
  compact_paths p;
  if (!p.form(index->dir)) return -1;
  const char* dir = index->dir;
  int any = leftovers_present(p, dir);
  if (any <= 0) return any;
  bool legacy = fs_exists(p.idx_bak);
  if (legacy) {
    // An earlier version moved idx/ aside whole before rebuilding it; what
    // stands at idx/ is its partial rebuild.
    if (fs_exists(p.idx) && retire_tree(p.idx, p.idx_gone) != 0) return -1;
    if (kiv_rename(p.idx_bak, p.idx) != 0) return -1;
  }
  int r = fs_exists(p.store_new) ? rollback(p, dir) : roll_forward(p, dir);
  if (r != 0) return -1;
  if (legacy)
    debug("recovered idx/ from idx.bak (a compaction was interrupted)");
  else
    debug("recovered idx/ after an interrupted compaction");
  return 1;
}

int compact_recover(kiv_index* index) {
  compact_paths p;
  if (!p.form(index->dir)) return -1;
  // Look first, without the lock: an index with nothing to repair (the
  // usual case) is opened without touching the lock at all.
  int any = leftovers_present(p, index->dir);
  if (any <= 0) return any;
  // Then take the lock only if it is free this instant, and look again
  // under it. A held lock means a writer is at work: the names may be its
  // own staging, and if they are a dead writer's, the holder (like every
  // writer) repairs them before it changes anything. Meanwhile idx/ stands
  // whole at every instant of the swap, so a reader reads what is there.
  if (store_trylock(index) != 0) {
    debug("leftovers of a writer in '%s' are left to the one holding the lock", index->dir);
    return 0;
  }
  int r = compact_recover_locked(index);
  store_wunlock(index);
  return r < 0 ? -1 : 0;
}

// ---------------------------------------------------------------- the pass

namespace {

// What the pass reads before it writes anything: the deleted ids and the
// (id, key) pairs `ktomb` removes.
struct pass_inputs {
  bool filter_keys = false;  // `ktomb` is not empty
  tomb_set dead;
  std::unordered_set<std::string> removed;  // "ID\nCANON" of ktomb lines
};

int load_inputs(const char* dir, pass_inputs& in) {
  int kt = ktomb_active(dir);
  if (kt < 0) return -1;
  in.filter_keys = kt == 1;
  if (tomb_set_load(dir, in.dead) != 0) return -1;
  if (in.filter_keys &&
      ktomb_each(dir, [&in](long id, std::string_view, std::string_view, std::string_view key) {
        std::string c;
        if (key_encode(key, c) == 0) in.removed.insert(removed_key(id, c));
        return 0;
      }) < 0)
    return -1;
  return 0;
}

// Writes every staging file and the staging tree, then makes them durable
// in one sync, before the commit makes any of it live. The streaming method
// first; a damaged or hand-made store (first lines out of id order) is
// rolled back and staged again holding the lists in memory, so that they
// still come out sorted.
int stage_all(pass_state& st, const pass_inputs& in, const compact_paths& p, long next_id,
              vhint_builder& hint) {
  kiv_index* index = st.index;
  // The hint is written beside store.new; until the new store is in and
  // stamped, the old hint is unstamped and the next look-up would rebuild.
  if (hint.begin(index)) st.hint = &hint;
  int b = build_staging(st, p, next_id, true);
  if (b == OUT_OF_ORDER) {
    debug("compact: the store's records are out of id order; rebuilding in memory");
    if (rollback(p, index->dir) != 0) return -1;
    st = pass_state{index, &in.dead, &in.removed, in.filter_keys, nullptr, nullptr, nullptr};
    if (hint.begin(index)) st.hint = &hint;
    b = build_staging(st, p, next_id, false);
  }
  if (b != 0) return -1;
  // Its shards are synced with the rest of the staging files.
  (void)hint.finish();
  return fs_sync_filesystem(index->dir);
}

// Makes the staged state live. Returns with committed set once store.new is
// renamed over `store`; from there on a failure leaves the new store and
// recovery rolls forward.
int commit_staging(const compact_paths& p, const char* dir, vhint_builder& hint, bool& committed) {
  // A stale `off` must never point into the new store; until off.new is
  // in, readers walk (a crash here: `off` absent, the old store whole).
  // The old `off` and the old store are freed off the pass's path.
  release_bin bin;
  (void)bin.hold(p.off);
  if (remove_file(p.off) != 0) return -1;
  // The commit point: from here the new store stands and recovery rolls
  // forward.
  (void)bin.hold(p.store);
  if (kiv_rename(p.store_new, p.store) != 0) return -1;
  committed = true;
  // The store now in place is exactly the lines the hint was told of.
  hint.seal();
  // The old tree stays at idx.gone: removing tens of thousands of files is
  // no reason to keep other writers waiting, so kiv_compact removes it
  // after releasing the lock (a crash meanwhile leaves it to recovery).
  return roll_forward(p, dir, true);
}

// Hands the documents of dropped records to the on-discard callback. A
// value a kept line also holds (an index already damaged) keeps its
// document: the discard must never take a live record's file. The new
// store holds exactly the kept lines; if it cannot be read, nothing is
// discarded (a stray file is better than a lost one).
void discard_dropped(kiv_index* index, std::unordered_set<std::string>& discards) {
  if (!index->on_discard || discards.empty()) return;
  int w = store_each(index->dir, [&](const store_line& l, int64_t) {
    if (names_document(l.value)) discards.erase(std::string(l.value));
    return discards.empty() ? 1 : 0;
  });
  if (w >= 0)
    for (const std::string& v : discards) index->on_discard(v.c_str(), index->on_discard_data);
}

// Trims the side files to what the new store still needs, each through its
// own staging copy, and empties the time slots of deleted ids.
int trim_side_files(const kiv_lock_token& held, bool forget) {
  const char* dir = held.dir();
  if (rewrite_tomb(dir, forget) != 0) return -1;
  if (rewrite_ktomb(dir, forget) != 0) return -1;
  if (forget && edits_purge(held) != 0) return -1;
  if (rewrite_katt(dir) != 0) return -1;
  return mts_forget_dead(held);
}

// next_id ends past every id the pass met, so none is handed out twice.
int save_ids(kiv_index* index, long next_id, const pass_state& st) {
  long final_id = std::max({next_id, st.highest_id + 1, st.last_offset_id + 1});
  if (final_id > KIV_ID_MAX) final_id = KIV_ID_MAX;
  index->next_id = static_cast<int32_t>(final_id);
  if (store_save_next_id_locked(index) != 0 || store_write_version(index->dir) != 0) return -1;
  return 0;
}

}  // namespace

int compact_locked(kiv_index* index) {
  const kiv_lock_token held = kiv_held(index);
  const char* dir = index->dir;
  compact_paths p;
  if (!p.form(dir)) return -1;
  if (compact_recover_locked(index) < 0) return -1;
  // The lock guard reloaded next_id; another process may have saved since
  // this handle last looked, and its ids must never come round again.
  long next_id = index->next_id;

  pass_inputs in;
  if (load_inputs(dir, in) != 0) return -1;
  clear_incoming(dir);

  bool committed = false;
  struct guard {
    const compact_paths& p;
    const char* dir;
    bool& committed;
    ~guard() {
      if (!committed) (void)rollback(p, dir);
    }
  } undo{p, dir, committed};

  pass_state st{index, &in.dead, &in.removed, in.filter_keys, nullptr, nullptr, nullptr};
  vhint_builder hint;
  if (stage_all(st, in, p, next_id, hint) != 0) return -1;
  if (commit_staging(p, dir, hint, committed) != 0) return -1;
  discard_dropped(index, st.discards);
  if (trim_side_files(held, index->forget_deleted != 0) != 0) return -1;
  if (save_ids(index, next_id, st) != 0) return -1;
  index->kept = st.kept;
  index->dropped = st.dropped;
  debug("compacted: %ld kept, %ld dropped", st.kept, st.dropped);
  return 0;
}

void compact_drop_old_tree(const char* dir) {
  std::string gone;
  if (!kiv_path(dir, "idx.gone", gone)) return;
  // Unlocked: a writer that takes the lock meanwhile may remove the same
  // tree through its recovery; either remover finishes what the other left.
  // Freeing a file's blocks waits on the file system (a millisecond or more
  // each where blocks are discarded as they are freed), and a tree holds
  // tens of thousands of files: where files can be held they are freed by
  // detached holders, else they go on many threads at once, several per
  // processor: they wait, they do not compute. What is left
  // (the shards themselves, anything that is not a plain file) goes by the
  // tree removal after them.
  // Taken from the shards in turn, so that the threads work in different
  // directories at once rather than queue on one directory's lock.
  std::vector<std::vector<std::string>> shards;
  (void)fs_list_dir(gone, [&](const std::string& shard, bool is_dir) {
    if (!is_dir) return 0;
    std::string d = gone + "/" + shard;
    shards.emplace_back();
    return fs_list_dir(d, [&](const std::string& name, bool sub_dir) {
      if (!sub_dir) shards.back().push_back(d + "/" + name);
      return 0;
    });
  });
  std::vector<std::string> files;
  for (size_t i = 0, left = 1; left; ++i) {
    left = 0;
    for (auto& s : shards)
      if (i < s.size()) {
        files.push_back(std::move(s[i]));
        ++left;
      }
  }
  release_bin bin;
  if (!files.empty() && bin.hold(files[0])) {
    // A held file's removal frees nothing: one after the other they take a
    // few microseconds each, and the detached holders free them.
    for (size_t i = 0; i < files.size(); ++i) {
      kiv_fault_point("remove-tree");
      if (i > 0) (void)bin.hold(files[i]);
      (void)fs_remove(files[i]);
    }
    bin.release();
  } else if (files.size() > 1) {
    const size_t most = static_cast<size_t>(std::clamp(4 * kiv_cpu_count(), 8, 32));
    std::atomic<size_t> next{0};
    kiv_parallel(static_cast<int>(std::min(most, (files.size() + 31) / 32)), [&] {
      for (size_t i = next++; i < files.size(); i = next++) {
        kiv_fault_point("remove-tree");
        (void)fs_remove(files[i]);
      }
    });
  }
  if (fs_remove_tree(gone) != 0) debug("compact: could not remove the old posting tree (idx.gone)");
}

int kiv_compact(kiv_index* index) {
  int r;
  {
    kiv_write_lock lock(index);
    if (!lock.ok()) return -1;
    index->forget_deleted = 0;
    r = compact_locked(index);
  }
  compact_drop_old_tree(index->dir);
  return r;
}

int kiv_compact_purge(kiv_index* index) {
  int r;
  {
    kiv_write_lock lock(index);
    if (!lock.ok()) return -1;
    index->forget_deleted = 1;
    r = compact_locked(index);
    index->forget_deleted = 0;
  }
  compact_drop_old_tree(index->dir);
  return r;
}

void compact_sort_bounds(size_t buffer_bytes, size_t fanin) {
  g_sort_bytes = buffer_bytes ? buffer_bytes : SORT_BYTES_DEFAULT;
  g_sort_fanin = fanin ? fanin : SORT_FANIN_DEFAULT;
}
