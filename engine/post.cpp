// post.cpp - posting files and the recall merge.
#include "engine/post.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <iterator>

#include "engine/key.h"
#include "engine/store.h"
#include "history/compact.h"
#include "history/history.h"
#include "platform/log.h"
#include "platform/platform.h"

namespace {

int read_ids(int fd, std::vector<long>& ids) { return read_id_lines(fd, ids); }

// Writes ids to the shard's staging copy and renames it over path. The
// staging name begins with '.', which no canonical key does, so it can never
// be another key's list.
int rewrite_list(const std::string& shard_dir, const std::string& path, const std::vector<long>& ids) {
  staging_file f;
  if (f.open(shard_dir + "/.post.tmp", path) != 0) return -1;
  std::string buf;
  for (long id : ids) {
    buf += std::to_string(id);
    buf.push_back('\n');
  }
  if (f.write(buf) != 0) return -1;
  return f.commit();
}

// Where id stands in a sorted list, read by binary search instead of
// whole: 1 present, 0 absent, 2 the list cannot be searched so (a torn
// tail, a line that is no id, ids out of order met on the way: read it
// whole), -1 a read error. `last` gets the list's last id (0: empty) and
// `size` the file's length; when 0 or 1 is answered the file is empty or
// ends with a whole line.
int search_list(int fd, long id, long& last, int64_t& size) {
  last = 0;
  size = fs_size(fd);
  if (size < 0) return -1;
  if (size == 0) return 0;
  constexpr int64_t kProbe = 64;  // an id line is at most 11 bytes
  char buf[kProbe * 2];
  // The last line first: a new record's id comes after it, and then the
  // list is not searched at all.
  int64_t from = size > kProbe ? size - kProbe : 0;
  int64_t got = fs_pread(fd, buf, static_cast<size_t>(size - from), from);
  if (got != size - from || buf[got - 1] != '\n') return 2;
  std::string_view tail(buf, static_cast<size_t>(got - 1));
  size_t nl = tail.rfind('\n');
  if (nl == std::string_view::npos && from > 0) return 2;
  std::string_view lastline = nl == std::string_view::npos ? tail : tail.substr(nl + 1);
  last = store_parse_id(lastline);
  if (last <= 0 || std::to_string(last).size() != lastline.size()) return 2;
  if (last < id) return 0;
  if (last == id) return 1;
  // Invariant: a line of id, if any, starts in [lo, hi); lo is a line start.
  int64_t lo = 0, hi = size;
  while (hi - lo > kProbe) {
    int64_t mid = lo + (hi - lo) / 2;
    int64_t n = fs_pread(fd, buf, sizeof buf, mid - 1);
    if (n < 0) return -1;
    std::string_view v(buf, static_cast<size_t>(n));
    size_t j = v.find('\n');
    if (j == std::string_view::npos) return 2;
    int64_t s = mid + static_cast<int64_t>(j);  // the first line start at or after mid
    if (s >= hi) {
      hi = mid;
      continue;
    }
    std::string_view rest = v.substr(j + 1);
    size_t e = rest.find('\n');
    if (e == std::string_view::npos) return 2;
    long at = store_parse_id(rest.substr(0, e));
    if (at <= 0 || std::to_string(at).size() != e) return 2;
    if (at == id) return 1;
    if (at < id)
      lo = s + static_cast<int64_t>(e) + 1;
    else
      hi = s;
  }
  if (hi <= lo) return 0;
  int64_t n = fs_pread(fd, buf, static_cast<size_t>(hi - lo), lo);
  if (n != hi - lo) return -1;
  std::string_view v(buf, static_cast<size_t>(n));
  while (!v.empty()) {
    size_t e = v.find('\n');
    if (e == std::string_view::npos) return 2;
    if (store_parse_id(v.substr(0, e)) == id) return 1;
    v.remove_prefix(e + 1);
  }
  return 0;
}

}  // namespace

int post_read_all(const char* dir, std::string_view key, std::vector<long>& ids) {
  ids.clear();
  std::string path;
  int p = key_post_path(dir, key, path, nullptr);
  if (p <= 0) return p;
  unique_fd fd;
  int o = fs_open(path, KIV_O_READ, fd);
  if (o <= 0) return o;
  return read_ids(fd.get(), ids);
}

int post_last_id(const char* dir, std::string_view key, long* last) {
  *last = 0;
  std::string path;
  int p = key_post_path(dir, key, path, nullptr);
  if (p <= 0) return p;
  unique_fd fd;
  int o = fs_open(path, KIV_O_READ, fd);
  if (o <= 0) return o;
  int64_t size = fs_size(fd.get());
  if (size < 0) return -1;
  // An id line is at most 11 bytes; a few more find the line feed before it.
  char tail[32];
  int64_t start = size > static_cast<int64_t>(sizeof tail) ? size - static_cast<int64_t>(sizeof tail) : 0;
  int64_t got = fs_pread(fd.get(), tail, static_cast<size_t>(size - start), start);
  if (got != size - start) return -1;
  std::string_view t(tail, static_cast<size_t>(got));
  if (!t.empty() && t.back() == '\n') t.remove_suffix(1);
  size_t nl = t.rfind('\n');
  if (nl != std::string_view::npos)
    t.remove_prefix(nl + 1);
  else if (start > 0)
    return 0;  // not an id list's tail
  *last = store_parse_id(t);
  return *last > 0 ? 1 : 0;
}

int post_append_locked(kiv_index* index, std::string_view key, long id) {
  assert(kiv_lock_held(index));
  std::string path, shard;
  int p = key_post_path(index->dir, key, path, &shard);
  if (p <= 0) return p;
  std::string idx;
  if (!kiv_path(index->dir, "idx", idx) || fs_mkdir(idx) != 0 || fs_mkdir(shard) != 0) return -1;
  // One write of the whole line; a torn last id is closed first, so "12"
  // followed by "13\n" can never read as 1213.
  return fs_append(path, std::to_string(id) + "\n");
}

// New records take the largest id so far, so filing them is one append.
// Inside a batch that holds its new records' filing back, theirs is noted
// for the batch's end instead.
int post_insert_locked(kiv_index* index, std::string_view key, long id) {
  assert(kiv_lock_held(index));
  post_deferral* d = index->deferred;
  if (d && d->holds(id) && d->add(key, id) == 0) return 0;
  return post_insert_many_locked(index, key, std::vector<long>{id});
}

int post_insert_many_locked(kiv_index* index, std::string_view key, const std::vector<long>& ids) {
  assert(kiv_lock_held(index));
  if (ids.empty()) return 0;
  std::string path, shard;
  int p = key_post_path(index->dir, key, path, &shard);
  if (p <= 0) return p;
  std::vector<long> add(ids);
  std::sort(add.begin(), add.end());
  add.erase(std::unique(add.begin(), add.end()), add.end());
  // One descriptor serves the search and the append. The list is opened
  // (made when missing) in place; only a missing directory on the way
  // sends the opening round by idx/ and the shard.
  unique_fd fd;
  int o = fs_open(path, KIV_O_WRITE | KIV_O_CREATE | KIV_O_APPEND, fd);
  if (o == 0) {
    std::string idx;
    if (!kiv_path(index->dir, "idx", idx) || fs_mkdir(idx) != 0 || fs_mkdir(shard) != 0) return -1;
    o = fs_open(path, KIV_O_WRITE | KIV_O_CREATE | KIV_O_APPEND, fd);
  }
  if (o != 1) return -1;
  // The common cases, told from the list's tail without reading it whole:
  // new records' ids, all after its last (one append), or one id the list
  // already holds (nothing to do).
  long last = 0;
  int64_t size = 0;
  int f = search_list(fd.get(), add.front(), last, size);
  if (f < 0) return -1;
  if (f == 1 && add.size() == 1) return 0;
  if (f == 0 && last < add.front()) {
    std::string lines;
    for (long id : add) {
      lines += std::to_string(id);
      lines.push_back('\n');
    }
    if (fs_append_fd_known(fd.get(), lines, size, false) != 0) return -1;
    return fd.close();
  }
  std::vector<long> have;
  if (read_ids(fd.get(), have) != 0) return -1;
  fd.reset();
  bool sorted =
      std::adjacent_find(have.begin(), have.end(), [](long a, long b) { return a >= b; }) == have.end();
  if (sorted && (have.empty() || have.back() < add.front())) {
    std::string lines;
    for (long id : add) lines += std::to_string(id) + "\n";
    return fs_append(path, lines);  // one write; a torn last id is closed first
  }
  std::vector<long> out;
  out.reserve(have.size() + add.size());
  std::sort(have.begin(), have.end());
  std::set_union(have.begin(), have.end(), add.begin(), add.end(), std::back_inserter(out));
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.size() == have.size() && sorted) return 0;
  return rewrite_list(shard, path, out);
}

int post_remove_locked(kiv_index* index, std::string_view key, long id) {
  return post_remove_many_locked(index, key, std::vector<long>{id});
}

int post_remove_many_locked(kiv_index* index, std::string_view key, const std::vector<long>& ids) {
  assert(kiv_lock_held(index));
  if (ids.empty()) return 0;
  if (post_deferral* d = index->deferred)
    for (long id : ids)
      if (d->holds(id)) d->drop(key, id);
  std::string path, shard;
  int p = key_post_path(index->dir, key, path, &shard);
  if (p <= 0) return p;
  unique_fd fd;
  int o = fs_open(path, KIV_O_READ, fd);
  if (o == 0) return 0;
  if (o < 0) return -1;
  std::vector<long> have;
  if (read_ids(fd.get(), have) != 0) return -1;
  fd.reset();
  std::vector<long> gone(ids);
  std::sort(gone.begin(), gone.end());
  std::vector<long> out;
  out.reserve(have.size());
  for (long v : have)
    if (!std::binary_search(gone.begin(), gone.end(), v)) out.push_back(v);
  if (out.size() == have.size()) return 0;
  if (out.empty()) return fs_remove(path);
  return rewrite_list(shard, path, out);
}

// ---------------------------------------------------------------- deferred filing

post_deferral::post_deferral(kiv_index* index) : index_(index) {
  assert(kiv_lock_held(index));
  if (index->deferred) return;  // one at a time: the outer one holds
  // A marker left by a batch whose repair failed keeps its claim as it is:
  // this batch then files as it goes.
  std::string marker;
  if (!kiv_path(index->dir, POST_UNFILED, marker) || fs_exists(marker)) return;
  first_ = index->next_id;
  open_ = true;
  index->deferred = this;
}

post_deferral::~post_deferral() {
  if (open_) (void)finish();
}

int post_deferral::add(std::string_view key, long id) {
  if (!marked_) {
    // Written after the batch's first store line and before anything else
    // it makes goes unfiled: a crash before it leaves that one line last in
    // the store, which the next writer's repair of the tail files.
    std::string marker;
    if (!kiv_path(index_->dir, POST_UNFILED, marker)) return 1;
    if (fs_append(marker, std::to_string(first_) + "\n") != 0) {
      (void)fs_remove(marker);
      index_->deferred = nullptr;
      open_ = false;
      return 1;
    }
    marked_ = true;
  }
  std::string c = key_canonical(key_clean(key));
  if (c.empty()) return 0;  // a key without a posting file
  pending_[c].push_back(id);
  return 0;
}

void post_deferral::drop(std::string_view key, long id) {
  auto it = pending_.find(key_canonical(key_clean(key)));
  if (it != pending_.end()) std::erase(it->second, id);
}

bool post_deferral::off_next(long id) const {
  return !off_held_.empty() && off_rewrites_ == store_rewrite_count() &&
         id == off_first_ + static_cast<long>(off_held_.size() / OFF_ENTRY);
}

int post_deferral::off_hold(long id, int64_t offset) {
  if (!open_ || !holds(id)) return 1;
  if (off_held_.empty()) {
    off_first_ = id;
    off_rewrites_ = store_rewrite_count();
  } else if (!off_next(id)) {
    return 1;
  }
  off_held_ += off_format(offset);
  return 0;
}

void post_deferral::off_flush() {
  if (off_held_.empty()) return;
  std::string held;
  held.swap(off_held_);
  // Only onto the `off` the entries follow: a store rewrite since (which
  // moves lines, and deletes or shifts `off`) makes them stale.
  std::string path;
  fs_info info;
  if (off_rewrites_ != store_rewrite_count() || !kiv_path(index_->dir, "off", path)) return;
  int s = fs_stat(path, info);
  int64_t size = s == 1 && info.is_regular ? info.size : -1;
  if (s == 0) size = 0;  // the first records of an index make it
  if (size != static_cast<int64_t>(off_first_ - 1) * OFF_ENTRY) return;
  if (fs_append(path, held) != 0) debug("could not append the offsets of a batch in '%s'", index_->dir);
}

int post_deferral::finish(std::vector<long>* unfiled) {
  if (!open_) return 0;
  off_flush();
  open_ = false;
  index_->deferred = nullptr;
  if (!marked_) return 0;
  bool failed = false;
  std::vector<long> lost;
  for (auto& [key, ids] : pending_) {
    if (ids.empty() || post_insert_many_locked(index_, key, ids) == 0) continue;
    failed = true;
    lost.insert(lost.end(), ids.begin(), ids.end());
  }
  pending_.clear();
  if (unfiled) {
    std::sort(lost.begin(), lost.end());
    lost.erase(std::unique(lost.begin(), lost.end()), lost.end());
    *unfiled = std::move(lost);
  }
  if (failed) return -1;  // the marker stays for the next writer
  std::string marker;
  // A kill here leaves every list written and the marker: its repair then
  // finds nothing to file.
  kiv_fault_point("unfiled-remove");
  if (!kiv_path(index_->dir, POST_UNFILED, marker) || fs_remove(marker) != 0) return -1;
  return 0;
}

int post_refile_locked(kiv_index* index) {
  assert(kiv_lock_held(index));
  assert(!index->deferred && "refiling inside a deferred batch");
  const char* dir = index->dir;
  std::string marker, text;
  if (!kiv_path(dir, POST_UNFILED, marker)) return -1;
  int r = fs_read_file(marker, text, 64);
  if (r == 0) return 0;
  if (r < 0) return -1;
  // A marker that is not one id and a line feed (cut short by a power cut)
  // says only that some batch did not finish: every record is refiled.
  long first = store_parse_id(text);
  if (first <= 0 || text != std::to_string(first) + "\n") first = 1;
  // The batch's records are the store's last lines: the walk starts at the
  // first one's line when `off` places it, else at the beginning.
  int64_t start = 0;
  {
    int64_t at = -1;
    std::string buf;
    store_line l;
    if (first > 1 && off_get(dir, first, &at) == 1 && store_line_at(dir, first, at, buf, l) == 1) start = at;
  }
  std::string path;
  if (!kiv_path(dir, "store", path)) return -1;
  unique_fd fd;
  int o = fs_open(path, KIV_O_READ, fd);
  if (o < 0) return -1;
  int kt = ktomb_active(dir);
  if (kt < 0) return -1;
  std::map<std::string, std::vector<long>> want;  // canonical key -> ids
  int rc = 0;
  if (o == 1 && store_scan(fd.get(), start, false, [&](std::string_view raw, int64_t) {
                  store_line l;
                  if (store_parse(raw, l) != 0 || l.id < first || l.id >= index->next_id) return 0;
                  key_tokens(l.keys, [&](std::string_view tok) {
                    std::string rel, canon;
                    if (rc != 0 || compact_key_rel(tok, rel, &canon) != 1) return;
                    int hidden = kt ? ktomb_contains(dir, l.id, tok) : 0;
                    if (hidden < 0) rc = -1;
                    if (hidden == 0) want[canon].push_back(l.id);
                  });
                  return rc;
                }) != 0)
    return -1;
  for (auto& [key, ids] : want)
    if (post_insert_many_locked(index, key, ids) != 0) return -1;
  kiv_fault_point("unfiled-remove");
  if (fs_remove(marker) != 0) return -1;
  debug("filed the records from id %ld on under their keys (a batch was interrupted)", first);
  return 1;
}

int post_open(const char* dir, std::string_view key, kiv_cursor& c) {
  post_close(c);
  std::string path;
  int p = key_post_path(dir, key, path, nullptr);
  if (p < 0) return -1;
  if (p == 0) return 0;
  int o = fs_open(path, KIV_O_READ, c.fd);
  if (o == 0) return 0;
  if (o < 0) return -1;  // an unreadable list is an error, never "no match"
  c.reader = std::make_unique<line_reader>(c.fd.get());
  return post_next(c);
}

int post_next(kiv_cursor& c) {
  c.valid = false;
  if (!c.reader) return 0;
  std::string l;
  for (;;) {
    int r = c.reader->read_line(l, 64);
    if (r == 0) return 0;
    if (r < 0) {
      if (c.reader->error()) return -1;
      continue;
    }
    long id = store_parse_id(l);
    if (id <= 0) continue;
    c.id = id;
    c.valid = true;
    return 0;
  }
}

void post_close(kiv_cursor& c) {
  c.reader.reset();
  c.fd.reset();
  c.valid = false;
}

namespace {

// Answers "is this id in the list?" for ascending ids by binary search over
// the bytes of one sorted posting file, so an all-keys recall reads a common
// key's list at a few places per id of the rare list instead of stepping
// through it whole. Lines are read the way post_next reads them: the leading
// digits are the id, a line of more than 63 bytes or one without an id is
// skipped. One block of the file is kept, so ids that lie close together
// (two lists of like size) cost a scan of memory, not a read each.
class post_probe {
 public:
  post_probe(int fd, int64_t size) : fd_(fd), size_(size) {}

  // 1 the id is in the list, 0 it is not, -1 a read error. Every line
  // before base_ holds an id below the last one asked.
  int has(long id) {
    int64_t lo = base_, hi = size_;
    // The answer's line starts in [lo, hi]. Halve while the range is wider
    // than one block and the cached block does not already reach the id.
    while (hi - lo > kBlock && !block_reaches(lo, id)) {
      int64_t mid = lo + (hi - lo) / 2;
      char b[kProbe];
      int64_t n = fs_pread(fd_, b, sizeof b, mid - 1);
      if (n < 0) return -1;
      const char* nl = static_cast<const char*>(std::memchr(b, '\n', static_cast<size_t>(n)));
      if (!nl) break;              // a long (damaged) line: scan instead
      int64_t s = mid + (nl - b);  // the first line start at or after mid
      if (s >= hi) break;
      size_t k = static_cast<size_t>(nl - b) + 1;
      const char* end = static_cast<const char*>(std::memchr(b + k, '\n', static_cast<size_t>(n) - k));
      if (!end && s + (n - static_cast<int64_t>(k)) < size_) break;  // line longer than the probe
      size_t len = end ? static_cast<size_t>(end - (b + k)) : static_cast<size_t>(n) - k;
      long v = len < kLineMax ? store_parse_id(std::string_view(b + k, len)) : 0;
      if (v <= 0) break;  // not an id line: let the scan skip it the usual way
      if (v < id)
        lo = s + static_cast<int64_t>(len) + 1;
      else
        hi = s;
    }
    return scan(lo, id);
  }

 private:
  static constexpr int64_t kBlock = 4096;
  static constexpr size_t kProbe = 48;
  static constexpr size_t kLineMax = 64;  // post_next reads lines of up to 63 bytes

  // Whether the cached block holds the line at lo and a line with an id of
  // at least `id` after it, so the scan needs no read.
  bool block_reaches(int64_t lo, long id) const {
    return lo >= blk_at_ && lo < blk_at_ + static_cast<int64_t>(blk_.size()) && blk_last_ >= id;
  }

  // Steps through whole lines from lo (a line start) to the first id of at
  // least `id`; base_ becomes that line's start (or the end).
  int scan(int64_t lo, long id) {
    int64_t pos = lo;
    bool skipping = false;  // inside a line too long to be an id line
    for (;;) {
      if (pos >= size_) {
        base_ = size_;
        return 0;
      }
      if (!(pos >= blk_at_ && pos < blk_at_ + static_cast<int64_t>(blk_.size())) || !has_line(pos)) {
        if (load(pos) != 0) return -1;
        if (blk_.empty()) {
          base_ = size_;
          return 0;
        }
      }
      size_t i = static_cast<size_t>(pos - blk_at_);
      size_t nl = blk_.find('\n', i);
      bool last = blk_at_ + static_cast<int64_t>(blk_.size()) >= size_;
      if (nl == std::string::npos && !last) {
        // No line end in a whole block: a damaged, overlong line.
        if (i == 0) {
          skipping = true;
          pos = blk_at_ + static_cast<int64_t>(blk_.size());
          continue;
        }
        if (load(pos) != 0) return -1;
        continue;
      }
      size_t len = (nl == std::string::npos ? blk_.size() : nl) - i;
      int64_t next = pos + static_cast<int64_t>(len) + 1;
      if (skipping) {
        skipping = false;
        pos = next;
        continue;
      }
      long v = len < kLineMax ? store_parse_id(std::string_view(blk_).substr(i, len)) : 0;
      if (v > 0 && v >= id) {
        base_ = pos;
        return v == id ? 1 : 0;
      }
      pos = next;
    }
  }

  bool has_line(int64_t pos) const {
    size_t i = static_cast<size_t>(pos - blk_at_);
    return blk_.find('\n', i) != std::string::npos || blk_at_ + static_cast<int64_t>(blk_.size()) >= size_;
  }

  // Reads the block at pos and notes the last whole id line in it.
  int load(int64_t pos) {
    blk_.resize(static_cast<size_t>(kBlock));
    int64_t n = fs_pread(fd_, blk_.data(), blk_.size(), pos);
    if (n < 0) {
      blk_.clear();
      return -1;
    }
    blk_.resize(static_cast<size_t>(n));
    blk_at_ = pos;
    blk_last_ = 0;
    // The last complete line's id bounds what this block can answer.
    size_t end = blk_.size();
    bool at_eof = pos + n >= size_;
    const char* b = blk_.data();
    size_t stop = end;
    while (stop > 0 && b[stop - 1] != '\n') --stop;
    bool nl = stop > 0;
    if (nl) --stop;                                       // the last line feed
    if (at_eof && end && b[end - 1] != '\n') stop = end;  // a last line without a line feed
    if (nl || at_eof) {
      size_t start = stop;
      while (start > 0 && b[start - 1] != '\n') --start;
      if (stop - start < kLineMax) blk_last_ = store_parse_id(std::string_view(b + start, stop - start));
    }
    return 0;
  }

  int fd_;
  int64_t size_;
  int64_t base_ = 0;
  std::string blk_;
  int64_t blk_at_ = -1;
  long blk_last_ = 0;
};

// The all-keys merge by probing: the list with the fewest bytes is streamed
// and each of its ids looked up in the others. Same results as stepping all
// lists side by side.
int merge_probe(kiv_cursor* cursors, int count, const tomb_set* dead, long after, long limit, kiv_id_cb cb,
                void* user) {
  int lead = 0;
  std::vector<int64_t> sizes(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    sizes[static_cast<size_t>(i)] = fs_size(cursors[i].fd.get());
    if (sizes[static_cast<size_t>(i)] < 0) return -1;
    if (sizes[static_cast<size_t>(i)] < sizes[static_cast<size_t>(lead)]) lead = i;
  }
  std::vector<post_probe> probes;
  probes.reserve(static_cast<size_t>(count - 1));
  for (int i = 0; i < count; ++i)
    if (i != lead) probes.emplace_back(cursors[i].fd.get(), sizes[static_cast<size_t>(i)]);
  kiv_cursor& c = cursors[lead];
  long last = 0, passed = 0;
  while (c.valid) {
    long m = c.id;
    if (m != last && m > after) {
      bool all = true;
      for (post_probe& p : probes) {
        int h = p.has(m);
        if (h < 0) return -1;
        if (h == 0) {
          all = false;
          break;
        }
      }
      if (all && !(dead && dead->contains(m))) {
        last = m;
        int r = cb(m, user);
        if (r != 0) return r;
        if (limit > 0 && ++passed >= limit) return 0;
      }
    }
    if (post_next(c) != 0) return -1;
  }
  return 0;
}

}  // namespace

int merge_run(kiv_cursor* cursors, int count, int any, const tomb_set* dead, long after, long limit,
              kiv_id_cb cb, void* user) {
  if (!any && count >= 2) {
    bool open = true;
    for (int i = 0; i < count; ++i)
      if (!cursors[i].valid) open = false;  // a list with no id: nothing is under all keys
    if (!open) return 0;
    return merge_probe(cursors, count, dead, after, limit, cb, user);
  }
  long last = 0;
  long passed = 0;
  for (;;) {
    long m = 0;
    bool have = false;
    for (int i = 0; i < count; ++i)
      if (cursors[i].valid && (!have || cursors[i].id < m)) {
        m = cursors[i].id;
        have = true;
      }
    if (!have) return 0;
    if (!any) {
      // Once one list is exhausted nothing further can be under all keys.
      for (int i = 0; i < count; ++i)
        if (!cursors[i].valid) return 0;
    }
    bool qualifies = m != last;
    if (!any) {
      for (int i = 0; i < count && qualifies; ++i)
        if (!cursors[i].valid || cursors[i].id != m) qualifies = false;
    }
    if (qualifies && m > after && !(dead && dead->contains(m))) {
      last = m;
      int r = cb(m, user);
      if (r != 0) return r;
      if (limit > 0 && ++passed >= limit) return 0;
    }
    for (int i = 0; i < count; ++i)
      if (cursors[i].valid && cursors[i].id == m && post_next(cursors[i]) != 0) return -1;
  }
}
