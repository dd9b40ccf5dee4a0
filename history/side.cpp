// side.cpp - reading, appending and rewriting the side files.
#include "history/side.h"

#include <algorithm>
#include <atomic>
#include <climits>

#include "engine/kiv.h"
#include "engine/store.h"

namespace side {

namespace {

// Side-file writes made by this process: a held read is good only while
// none was made since (see held_file).
std::atomic<uint64_t> writes{0};

void wrote() { writes.fetch_add(1, std::memory_order_relaxed); }

bool same_identity(const fs_info& a, const fs_info& b) {
  if (a.exists != b.exists) return false;
  if (!a.exists) return true;
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime_ns == b.mtime_ns;
}

}  // namespace

bool held_valid(const held_file& memo, const kiv_index* index, const std::string& file) {
  if (memo.hold == 0 || !kiv_lock_held(index) || memo.hold != index->hold || memo.file != file ||
      memo.writes != writes.load(std::memory_order_relaxed))
    return false;
  fs_info now;
  int st = fs_stat(file, now);
  if (st < 0) return false;
  if (st == 0) now = fs_info{};
  return same_identity(memo.info, now);
}

int held_begin(held_file& memo, const kiv_index* index, const std::string& file) {
  held_drop(memo);
  if (!kiv_lock_held(index) || index->hold == 0) return -1;
  fs_info now;
  int st = fs_stat(file, now);
  if (st < 0 || (st == 1 && !now.is_regular)) return -1;
  if (st == 0) now = fs_info{};
  memo.info = now;
  memo.file = file;
  memo.writes = writes.load(std::memory_order_relaxed);
  memo.hold = index->hold;
  return 0;
}

void held_drop(held_file& memo) { memo.hold = 0; }

bool held_worth_keeping(held_file& memo, const kiv_index* index) {
  if (memo.asked == index->hold) return true;
  memo.asked = index->hold;
  return false;
}

bool path(const char* dir, std::string_view name, std::string& out) { return kiv_path(dir, name, out); }

int read_fn(const std::string& file, int (*cb)(std::string_view line, void* user), void* user) {
  unique_fd fd;
  int o = fs_open(file, KIV_O_READ, fd);
  if (o <= 0) return o;
  line_reader reader(fd.get());
  std::string line;
  for (;;) {
    int n = reader.read_line(line, READ_MAX);
    if (n == 0) return 0;
    if (n < 0) {
      if (reader.error()) return -1;
      continue;  // over-long: damage, never written by us
    }
    if (line.back() != '\n') return 0;  // torn last line
    std::string_view v(line);
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.remove_suffix(1);
    int r = cb(v, user);
    if (r != 0) return r;
  }
}

// Cuts an unterminated last line off an open file. 0 / -1.
static int cut_torn_tail(int fd) {
  int64_t size = fs_size(fd);
  if (size < 0) return -1;
  if (size == 0) return 0;
  char last = 0;
  if (fs_pread(fd, &last, 1, size - 1) != 1) return -1;
  if (last == '\n') return 0;
  // Scan back for the last line feed; everything after it is the fragment.
  char buf[4096];
  int64_t end = size;
  while (end > 0) {
    int64_t start = end > static_cast<int64_t>(sizeof buf) ? end - static_cast<int64_t>(sizeof buf) : 0;
    size_t n = static_cast<size_t>(end - start);
    if (fs_pread(fd, buf, n, start) != static_cast<int64_t>(n)) return -1;
    for (size_t i = n; i > 0; --i) {
      if (buf[i - 1] == '\n') return fs_truncate(fd, start + static_cast<int64_t>(i));
    }
    end = start;
  }
  return fs_truncate(fd, 0);
}

int append(const std::string& file, std::string_view line) {
  if (line.empty() || line.back() != '\n') return -1;
  wrote();
  unique_fd fd;
  if (fs_open(file, KIV_O_WRITE | KIV_O_CREATE | KIV_O_APPEND, fd) != 1) return -1;
  // The fragment belongs to an append that never returned; dropping it
  // loses nothing anyone was told was recorded.
  if (cut_torn_tail(fd.get()) != 0) return -1;
  // One write of the whole line; a failed one is cut back by fs_append_fd.
  if (fs_append_fd(fd.get(), line) != 0) return -1;
  return fd.close();
}

int rewrite_fn(const std::string& file, const char* suffix, bool remove_empty, std::string_view tail,
               keep (*cb)(std::string_view line, std::string& out, void* user), void* user) {
  std::string tmp = file + suffix;
  if (tmp.size() >= KIV_PATH_MAX) return -1;
  unique_fd src;
  int o = fs_open(file, KIV_O_READ, src);
  if (o < 0) return -1;
  // The staging copy is begun at the first change, with the lines before it
  // copied over then, so that a rewrite which changes nothing (the common
  // case of a removal that finds no line) writes nothing at all.
  staging_file stage;
  bool staged = false;
  auto begin_stage = [&](int64_t upto) -> int {
    if (staged) return 0;
    if (stage.open(tmp, file) != 0) return -1;
    staged = true;
    std::string buf;
    for (int64_t at = 0; at < upto;) {
      buf.resize(static_cast<size_t>(std::min<int64_t>(upto - at, 65536)));
      int64_t got = fs_pread(src.get(), buf.data(), buf.size(), at);
      if (got <= 0 || stage.write(std::string_view(buf.data(), static_cast<size_t>(got))) != 0) return -1;
      at += got;
    }
    return 0;
  };
  bool changed = !tail.empty();
  if (changed && begin_stage(0) != 0) return -1;
  long written = 0;
  if (o == 1) {
    line_reader reader(src.get());
    std::string line, out;
    for (;;) {
      int n = reader.read_line(line, READ_MAX);
      if (n == 0) break;
      if (n < 0) {
        if (reader.error()) return -1;  // stage discards itself
        changed = true;                 // an over-long line cannot be copied
        if (begin_stage(reader.offset()) != 0) return -1;
        continue;
      }
      if (line.back() != '\n') {
        changed = true;  // a torn last line is not carried over
        if (begin_stage(reader.offset()) != 0) return -1;
        break;
      }
      std::string_view v(line);
      while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.remove_suffix(1);
      out.clear();
      if (cb(v, out, user) == keep::copy) {
        if (staged && stage.write(line) != 0) return -1;
        ++written;
      } else {
        changed = true;
        if (begin_stage(reader.offset()) != 0) return -1;
        if (!out.empty()) {
          if (stage.write(out) != 0) return -1;
          ++written;
        }
      }
    }
  }
  if (!tail.empty()) {
    if (stage.write(tail) != 0) return -1;
    ++written;
  }
  if (!changed) return 0;  // nothing staged; the file stays byte for byte
  wrote();
  if (written == 0 && remove_empty) {
    stage.discard();
    return fs_remove(file);
  }
  // A crash before the rename leaves the old file; after it, the new one.
  return stage.commit();
}

int active(const std::string& file) {
  fs_info info;
  int s = fs_stat(file, info);
  if (s <= 0) return s;
  if (!info.is_regular) {
    fs_report_refusal(file, info.is_symlink ? FS_REFUSED_LINK : FS_REFUSED_NOT_REGULAR);
    return -1;
  }
  return info.size > 0 ? 1 : 0;
}

long lead_id(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool neg = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) neg = text[i++] == '-';
  long v = 0;
  size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (++digits > 18) return -1;  // no id has this many digits: never a match
    v = v * 10 + (text[i] - '0');
  }
  return neg ? -v : v;
}

}  // namespace side
