// records.cpp - the values of many records in one pass.
#include "engine/records.h"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "engine/idset.h"
#include "engine/store.h"
#include "platform/platform.h"

int multi_load(const char* dir, std::vector<long>& ids) {
  ids.clear();
  std::string path;
  if (!kiv_path(dir, "multi", path)) return -1;
  unique_fd fd;
  int o = fs_open(path, KIV_O_READ, fd);
  if (o == 0) return 0;
  if (o < 0) return -1;
  // A long-lived server reads the list for every request: the last one
  // read is kept per thread with the identity of the file it came from
  // (device, inode, size, modification time, taken from the open file
  // before reading it), and used again only while that identity holds.
  // The list changes by appending or by a rename of a new copy, both of
  // which change the identity.
  struct cached {
    std::string path;
    fs_info info;
    std::vector<long> ids;
  };
  thread_local cached last;
  fs_info now;
  bool known = fs_fstat(fd.get(), now) == 1;
  if (known && last.path == path && last.info.dev == now.dev && last.info.ino == now.ino &&
      last.info.size == now.size && last.info.mtime_ns == now.mtime_ns) {
    ids = last.ids;
    return 0;
  }
  if (read_id_lines(fd.get(), ids) != 0) return -1;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (known) last = cached{path, now, ids};
  return 0;
}

namespace {

// The batch's files and what the phases learn of them.
struct batch {
  kiv_index* index;
  const std::vector<long>& ids;
  unique_fd store, off;
  std::string buf;
  std::vector<int64_t> firsts;                              // first-line offset per id of ids (-1: unknown)
  id_set multi_ids;                                         // ids of the batch listed in `multi`
  std::unordered_map<long, std::vector<std::string>> held;  // their values

  bool is_multi(long id) const { return multi_ids.contains(id); }

  // The line at an offset, trusted only when it starts a line and carries
  // the id; the byte before it comes with the same read.
  bool line_at(long id, int64_t at, store_line& l) {
    line_reader rd(store.get(), at > 0 ? at - 1 : 0);
    if (at > 0 && (rd.read_line(buf, 1) != 1 || buf != "\n")) return false;
    return rd.read_line(buf, KIV_LINE_MAX) == 1 && store_parse(buf, l) == 0 && l.id == id;
  }
};

// First-line offsets of the whole batch from `off`. Ids ascend, so each read
// covers a run of nearby entries: the entries between two wanted ids are read
// only when they are fewer than a block.
void read_first_offsets(batch& b) {
  const std::vector<long>& ids = b.ids;
  b.firsts.assign(ids.size(), -1);
  if (!b.off.valid() || !b.store.valid()) return;
  constexpr int64_t k_off_block = 65536 / OFF_ENTRY;  // entries per read at most
  std::string blk;
  int64_t blk_first = 0, blk_count = 0;  // entry indexes held in blk
  for (size_t i = 0; i < ids.size(); ++i) {
    int64_t entry = ids[i] - 1;
    if (entry < 0) continue;
    if (entry < blk_first || entry >= blk_first + blk_count) {
      size_t j = i;
      while (j + 1 < ids.size() && ids[j + 1] > ids[j] && ids[j + 1] - 1 - entry < k_off_block) ++j;
      int64_t want = ids[j] - 1 - entry + 1;
      blk.resize(static_cast<size_t>(want * OFF_ENTRY));
      int64_t got = fs_pread(b.off.get(), blk.data(), blk.size(), entry * OFF_ENTRY);
      blk_first = entry;
      blk_count = got > 0 ? got / OFF_ENTRY : 0;
      if (entry >= blk_first + blk_count) continue;  // past the end of `off`
    }
    int64_t v = 0;
    if (off_parse_entry(blk.data() + (entry - blk_first) * OFF_ENTRY, v) && v != 0) b.firsts[i] = v - 1;
  }
}

// All values of the batch's multi-link records, from one forward pass that
// starts at the earliest of their first lines. 0 / -1.
int hold_multi_values(batch& b, const std::vector<long>& multi) {
  bool any = false;
  for (long id : b.ids)
    if (std::binary_search(multi.begin(), multi.end(), id)) {
      b.multi_ids.insert(id);
      any = true;
    }
  if (!any || !b.store.valid()) return 0;
  int64_t start = -1;
  for (size_t i = 0; i < b.ids.size(); ++i) {
    if (!b.is_multi(b.ids[i])) continue;
    int64_t at = b.firsts[i];
    store_line l;
    if (at < 0 || !b.line_at(b.ids[i], at, l)) {
      start = 0;
      break;
    }
    if (start < 0 || at < start) start = at;
  }
  int r = store_scan(b.store.get(), start < 0 ? 0 : start, false, [&](std::string_view raw, int64_t) {
    // Most lines of the pass belong to other records: their id decides
    // before anything else is parsed.
    if (!b.is_multi(store_parse_id(raw))) return 0;
    store_line l;
    if (store_parse(raw, l) == 0 && b.is_multi(l.id)) b.held[l.id].emplace_back(l.value);
    return 0;
  });
  return r != 0 ? -1 : 0;
}

// Single-value records are read through a window over the store: where the
// batch's lines lie close together (a common key), one read serves many of
// them; a lone line costs one small read, as it would alone.
class store_window {
 public:
  explicit store_window(batch& b) : b_(b) {}

  // The line at firsts[i] from the window, trusted on the same terms as
  // batch::line_at; false when the window cannot tell (the caller then
  // reads the line alone).
  bool line(size_t i, store_line& l) {
    if (i >= end_ || b_.firsts[i] < at_) plan(i);
    int64_t at = b_.firsts[i];
    if (at - at_ >= static_cast<int64_t>(win_.size())) return false;
    auto from = static_cast<size_t>(at - at_);
    if (at > 0 && (from == 0 || win_[from - 1] != '\n')) return false;
    size_t nl = win_.find('\n', from);
    if (nl == std::string::npos || nl + 1 - from > KIV_LINE_MAX) return false;
    return store_parse(std::string_view(win_).substr(from, nl + 1 - from), l) == 0 && l.id == b_.ids[i];
  }

 private:
  static constexpr int64_t k_tail = 4096;           // read past the last planned line start
  static constexpr int64_t k_per_line = 16384;      // bytes read per wanted line at most, on average
  static constexpr int64_t k_window_max = 1 << 20;  // bytes per read at most

  // Reads the window that starts at the line of ids[i] and takes in the
  // following single-value lines while the read stays worth it.
  void plan(size_t i) {
    const std::vector<long>& ids = b_.ids;
    const std::vector<int64_t>& firsts = b_.firsts;
    int64_t start = firsts[i] > 0 ? firsts[i] - 1 : 0;
    int64_t last = firsts[i];
    size_t n = 1, j = i + 1;
    for (; j < ids.size(); ++j) {
      if (b_.is_multi(ids[j]) || firsts[j] < 0) continue;
      if (firsts[j] < last) break;
      int64_t span = firsts[j] + k_tail - start;
      if (span > k_window_max || span > static_cast<int64_t>(n + 1) * k_per_line) break;
      last = firsts[j];
      ++n;
    }
    win_.resize(static_cast<size_t>(last + k_tail - start));
    int64_t got = fs_pread(b_.store.get(), win_.data(), win_.size(), start);
    win_.resize(got > 0 ? static_cast<size_t>(got) : 0);
    at_ = start;
    end_ = j;
  }

  batch& b_;
  std::string win_;
  int64_t at_ = 0;
  size_t end_ = 0;  // ids[..end_) are planned into the current window
};

// The value of the single-value record ids[i], through cb: from the window
// or its own read at a known offset; without one, read forward from the
// handle's cursor (a run of ascending ids is then one pass), a full walk as
// the last resort. cb's non-zero result, -1 on a read error, else 0.
int pass_single(batch& b, store_window& win, size_t i, kiv_value_cb cb, void* user) {
  long id = b.ids[i];
  store_line l;
  int64_t at = b.firsts[i];
  if (at >= 0 && (win.line(i, l) || b.line_at(id, at, l))) return cb(id, l.value, user);
  int sq = store_value_seq(b.index, id, b.buf, l);
  if (sq < 0) return -1;
  if (sq == 1) return cb(id, l.value, user);
  int c = 0;
  int w = store_each(b.index->dir, [&](const store_line& sl, int64_t) -> int {
    if (sl.id != id) return 0;
    c = cb(id, sl.value, user);
    return c != 0 ? 2 : 0;
  });
  if (w < 0) return -1;
  return c;
}

}  // namespace

int kiv_records(kiv_index* index, const std::vector<long>& ids, kiv_value_cb cb, kiv_id_cb done, void* user) {
  const char* dir = index->dir;
  std::vector<long> multi;
  if (multi_load(dir, multi) != 0) return -1;
  batch b{index, ids, {}, {}, {}, {}, {}, {}};
  std::string sp, op;
  if (!kiv_path(dir, "store", sp) || !kiv_path(dir, "off", op)) return -1;
  if (fs_open(sp, KIV_O_READ, b.store) < 0 || fs_open(op, KIV_O_READ, b.off) < 0) return -1;
  read_first_offsets(b);
  if (hold_multi_values(b, multi) != 0) return -1;

  store_window win(b);
  for (size_t i = 0; i < ids.size(); ++i) {
    long id = ids[i];
    if (b.is_multi(id)) {
      auto it = b.held.find(id);
      if (it != b.held.end())
        for (const auto& v : it->second) {
          int c = cb(id, v, user);
          if (c != 0) return c;
        }
    } else {
      int c = pass_single(b, win, i, cb, user);
      if (c != 0) return c;
    }
    if (done) {
      int c = done(id, user);
      if (c != 0) return c;
    }
  }
  return 0;
}
