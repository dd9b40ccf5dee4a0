// store.cpp - the record store, off, next_id, version, lock and multi.
#include "engine/store.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "engine/idset.h"
#include "engine/result.h"
#include "engine/vhint.h"
#include "history/history.h"
#include "platform/log.h"
#include "platform/platform.h"

namespace {

// Leading decimal digits of text as a non-negative number, saturating at
// INT64_MAX; 0 when there are none. `all` tells whether digits ran to the end.
int64_t leading_number(std::string_view text, size_t* used = nullptr) {
  int64_t v = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    int d = text[i] - '0';
    if (v > (INT64_MAX - d) / 10)
      v = INT64_MAX;
    else
      v = v * 10 + d;
  }
  if (used) *used = i;
  return v;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void store_warn_overlong(int64_t offset) {
  kiv_diagf(
      "kiv: warning: the store line at byte %lld is longer than %d bytes; skipped as one corrupt line\n",
      static_cast<long long>(offset), static_cast<int>(KIV_LINE_MAX));
}

// Names a file of an index that is a link or not a regular file, once per
// file in a process: a long-lived server meets the same file on every request.
static void store_warn_refused(const std::string& path, fs_refusal why) {
  static std::mutex mu;
  static std::set<std::string> told;
  {
    std::lock_guard<std::mutex> g(mu);
    if (told.size() < 1024 && !told.insert(path).second) return;
  }
  if (why == FS_REFUSED_LINK)
    kiv_diagf("kiv: %s is a symbolic link; links inside an index directory are never followed\n",
              path.c_str());
  else
    kiv_diagf("kiv: %s is not a regular file; it is not read or written\n", path.c_str());
}

bool kiv_path(const char* dir, std::string_view name, std::string& out) {
  size_t dl = std::strlen(dir);
  if (dl + 1 + name.size() >= KIV_PATH_MAX) return false;
  out.assign(dir, dl);
  out.push_back('/');
  out.append(name);
  return true;
}

// ---------------------------------------------------------------- times and hashes

int store_looks_like_ts(std::string_view t) {
  auto d = [&](size_t i) { return i < t.size() && is_digit(t[i]); };
  auto at = [&](size_t i, char c) { return i < t.size() && t[i] == c; };
  auto end_or_bar = [&](size_t i) { return i == t.size() || t[i] == '|'; };
  if (t.size() < 10) return 0;
  if (!(d(0) && d(1) && d(2) && d(3) && at(4, '-') && d(5) && d(6) && at(7, '-') && d(8) && d(9))) return 0;
  if (end_or_bar(10)) return 1;
  if (!(at(10, 'T') && d(11) && d(12) && at(13, ':') && d(14) && d(15))) return 0;
  if (end_or_bar(16)) return 1;
  if (!(at(16, ':') && d(17) && d(18))) return 0;
  if (end_or_bar(19)) return 1;
  if (at(19, 'Z') && end_or_bar(20)) return 1;
  return 0;
}

bool store_time_ok(std::string_view t) {
  if (t.empty()) return true;
  if (t.size() > 23) return false;
  if (t.find_first_of("|\r\n") != std::string_view::npos) return false;
  if (!store_looks_like_ts(t)) return false;
  // The test accepts a stamp followed by '|'; a received time must end there.
  size_t n = t.size();
  return n == 10 || n == 16 || n == 19 || n == 20;
}

bool store_is_stamp(std::string_view t) {
  // The time test stops at a '|'; a stamp is the whole 20-character form.
  if (t.size() != 20 || t[19] != 'Z' || t.find('|') != std::string_view::npos || !store_looks_like_ts(t))
    return false;
  int mon = (t[5] - '0') * 10 + (t[6] - '0');
  int day = (t[8] - '0') * 10 + (t[9] - '0');
  return mon >= 1 && mon <= 12 && day >= 1 && day <= 31;
}

int store_now(std::string& out) {
  out.clear();
  kiv_tm tm{};
  if (kiv_utc_now(tm) != 0) return -1;
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.year, tm.mon, tm.mday, tm.hour,
                        tm.min, tm.sec);
  if (n != 20) return -1;
  out.assign(buf, 20);
  return 0;
}

int store_ts_next_second(std::string_view t, std::string& out) {
  out.clear();
  // The whole stamp form: the time test alone would let a '|' stand where
  // the hours or seconds are read.
  if (t.size() != 20 || !store_looks_like_ts(t) || t.find('|') != std::string_view::npos) return -1;
  auto num = [&](size_t i, size_t n) {
    int v = 0;
    for (size_t k = 0; k < n; ++k) v = v * 10 + (t[i + k] - '0');
    return v;
  };
  int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2);
  if (mo < 1 || mo > 12 || d < 1) return -1;
  static const int len[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  int mlen = len[mo - 1] + (mo == 2 && leap ? 1 : 0);
  if (++s >= 60) {
    s = 0;
    if (++mi >= 60) {
      mi = 0;
      if (++h >= 24) {
        h = 0;
        if (++d > mlen) {
          d = 1;
          if (++mo > 12) {
            mo = 1;
            ++y;
          }
        }
      }
    }
  }
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", y, mo, d, h, mi, s);
  if (n != 20) return -1;
  out.assign(buf, 20);
  return 0;
}

uint64_t content_hash64(std::string_view value) {
  uint64_t h = 0x14650fb0739d0383ULL;
  for (unsigned char c : value) {
    if (c == 0) break;  // values are texts: the hash runs to the terminating zero
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string content_hash(std::string_view value) { return hash_hex(content_hash64(value)); }

void hash_hex_to(char* out, uint64_t h) {
  static const char hex[] = "0123456789abcdef";
  for (int i = 15; i >= 0; --i) {
    out[i] = hex[h & 15];
    h >>= 4;
  }
}

std::string hash_hex(uint64_t h) {
  std::string s(16, '0');
  hash_hex_to(s.data(), h);
  return s;
}

// ---------------------------------------------------------------- parse and format

int store_parse(std::string_view line, store_line& out) {
  out = store_line{};
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  size_t bar = line.find('|');
  if (bar == std::string_view::npos) return -1;
  int64_t id = leading_number(line);
  if (id <= 0 || id > KIV_ID_MAX) return -1;
  out.id = static_cast<long>(id);
  std::string_view r = line.substr(bar + 1);
  if (r.size() >= 10 && store_looks_like_ts(r)) {
    size_t tb = r.find('|');
    if (tb == std::string_view::npos) {
      out.time = r;
      return 0;
    }
    out.time = r.substr(0, tb);
    r = r.substr(tb + 1);
  }
  size_t kb = r.find('|');
  if (kb == std::string_view::npos) {
    out.keys = r;
  } else {
    out.keys = r.substr(0, kb);
    out.value = r.substr(kb + 1);
  }
  return 0;
}

std::string store_format(long id, std::string_view time, std::string_view keys, std::string_view value) {
  std::string s = std::to_string(id);
  s.reserve(s.size() + time.size() + keys.size() + value.size() + 4);
  s.push_back('|');
  if (!time.empty()) {
    s.append(time);
    s.push_back('|');
  }
  s.append(keys);
  s.push_back('|');
  s.append(value);
  s.push_back('\n');
  return s;
}

// ---------------------------------------------------------------- open, lock, ids

int store_write_version(const char* dir) {
  std::string path, tmp;
  if (!kiv_path(dir, "version", path) || !kiv_path(dir, "version.tmp", tmp)) return -1;
  staging_file f;
  if (f.open(tmp, path) != 0) return -1;
  // A crash here leaves the old version file (or none), which the next open
  // raises again.
  if (f.write(std::to_string(KIV_FORMAT_VERSION) + "\n") != 0) return -1;
  return f.commit();
}

static void handle_init(kiv_index* index) {
  *index = kiv_index{};
  index->next_id = 1;
  index->lock_fd = -1;
  index->cursor_offset = -1;
  index->cursor_id = 0;
}

int store_open(kiv_index* index, const char* dir) {
  handle_init(index);
  size_t dl = std::strlen(dir);
  if (dl == 0 || dl >= KIV_DIR_MAX) return -1;
  std::memcpy(index->dir, dir, dl + 1);
  // New index directories are private to their owner.
  if (fs_mkdir(dir, 0700) != 0) return -1;
  std::string lock;
  if (!kiv_path(dir, "lock", lock)) return -1;
  // From here until store_close nothing inside the directory is reached
  // through a link, and no FIFO or device in place of a file is opened.
  fs_on_refusal(store_warn_refused);
  if (fs_confine(dir) != 0) return -1;
  index->confined = 1;
  unique_fd fd;
  if (fs_open(lock, KIV_O_WRITE | KIV_O_CREATE, fd, 0666) != 1) {
    // An index the user may only read (a read-only medium, another user's
    // files) still opens for reading: the lock is taken on a read-only
    // descriptor, and without a `lock` file the handle cannot lock at all,
    // so every writer fails while readers, which never lock, read on.
    int ro = fs_open(lock, KIV_O_READ, fd);
    if (ro < 0) {
      store_close(index);
      return -1;
    }
  }
  index->lock_fd = fd.valid() ? fd.release() : -1;
  auto fail = [&]() {
    store_close(index);
    return -1;
  };
  if (store_load_next_id(index) != 0) return fail();
  std::string vpath, text;
  if (!kiv_path(dir, "version", vpath)) return fail();
  int r = fs_read_file(vpath, text, 1 << 20);
  if (r < 0) return fail();
  std::string_view first(text);
  if (size_t nl = first.find('\n'); nl != std::string_view::npos) first = first.substr(0, nl);
  if (first.size() > 31) first = first.substr(0, 31);
  // The number as a signed decimal; anything unreadable counts as an old format.
  int64_t v = 0;
  bool neg = !first.empty() && first[0] == '-';
  size_t used = 0;
  v = leading_number(neg ? first.substr(1) : first, &used);
  if (neg && used > 0) return fail();
  if (v > KIV_FORMAT_VERSION) {
    kiv_diagf(
        "kiv: this index was written by a newer kiv (format v%lld; this one speaks v%d).\n"
        "     Your data is fine and nothing has been changed. Update kiv on this device\n"
        "     to open it -- opening it with this version could undo edits made on the others.\n",
        static_cast<long long>(v), KIV_FORMAT_VERSION);
    return fail();
  }
  if (r == 1 && used > 0 && v == KIV_FORMAT_VERSION) return 0;
  // Raising the format writes a file, under the lock (other openers share
  // the staging name). Opening never waits for it: while another process
  // holds the lock the raise is left to this handle's first writer, which
  // makes it before it changes anything, and readers read the old format
  // number's files, which are the same.
  if (store_trylock(index) != 0) {
    index->version_stale = 1;
    return 0;
  }
  int w = store_write_version(dir);
  store_wunlock(index);
  if (w != 0) return fail();
  return 0;
}

void store_close(kiv_index* index) {
  if (index->lock_fd >= 0) {
    unique_fd fd(index->lock_fd);
    index->lock_fd = -1;
    index->lock_depth = 0;
  }
  if (index->confined) {
    index->confined = 0;
    fs_unconfine(index->dir);
  }
}

namespace {

// A number for each hold of a lock in this process, never 0 and never
// given twice, so that what was read under one hold is never taken for
// what another hold would read.
uint64_t next_hold() {
  static std::atomic<uint64_t> holds{0};
  return holds.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Store writes made by this process under a lock: a line kept by
// store_first_line_locked is good only while none was made since.
std::atomic<uint64_t> store_writes{0};

void store_wrote() { store_writes.fetch_add(1, std::memory_order_relaxed); }

// Those of them that may move lines (every write but an append).
std::atomic<uint64_t> store_rewrites{0};

void store_rewrote() {
  store_wrote();
  store_rewrites.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

int store_wlock(kiv_index* index) {
  // The lock is not re-entrant: flock would let this descriptor take it
  // twice without waiting and the inner release would drop it early.
  assert(index->lock_depth == 0 && "nested index lock");
  if (index->lock_fd < 0) return -1;
  if (kiv_flock(index->lock_fd, KIV_LOCK_EX) != 0) return -1;
  index->lock_depth = 1;
  index->hold = next_hold();
  // What the last hold knew of the hint says nothing now: another writer
  // may have had the lock in between.
  vhint_forget(index);
  return 0;
}

int store_trylock(kiv_index* index) {
  assert(index->lock_depth == 0 && "nested index lock");
  if (index->lock_fd < 0) return -1;
  if (kiv_flock(index->lock_fd, KIV_LOCK_EX | KIV_LOCK_NB) != 0) return -1;
  index->lock_depth = 1;
  index->hold = next_hold();
  vhint_forget(index);
  return 0;
}

void store_wunlock(kiv_index* index) {
  if (index->lock_fd < 0) return;
  // The hint's stamp, kept in memory through the hold, goes to disk while
  // the lock still keeps other writers out.
  if (index->lock_depth > 0) vhint_stamp_locked(index);
  vhint_forget(index);
  index->lock_depth = 0;
  index->hold = 0;
  // Another writer may move next_id once the lock is gone.
  index->ids_reserved = 0;
  index->ids_wanted = 0;
  (void)kiv_flock(index->lock_fd, KIV_LOCK_UN);
}

long store_recover_next_id(const char* dir) {
  long max = 0;
  int r = store_each(dir, [&](const store_line& l, int64_t) {
    if (l.id > max) max = l.id;
    return 0;
  });
  if (r < 0) return -1;
  if (max >= KIV_ID_MAX) return KIV_ID_MAX;
  return max + 1;
}

// The smallest next id the rest of the index allows: ids of records that
// compaction removed from the store live on in `tomb`, `ktomb` and `katt`,
// and `off` and the slot files have covered every id handed out. A rebuilt
// next_id never goes below it, so a lost next_id can never give an id twice
// (a reused id would be born deleted, or with another record's history).
// -1 when one of those files exists but cannot be read.
static long side_id_floor(const char* dir) {
  long max = 0;
  auto see = [&](long id) {
    if (id > max) max = id < KIV_ID_MAX ? id : KIV_ID_MAX;
  };
  if (tomb_each(dir, [&](long id, std::string_view, std::string_view) {
        see(id);
        return 0;
      }) < 0)
    return -1;
  for (const char* name : {"ktomb", "katt"})
    if (kfile_each(dir, name, [&](long id, std::string_view, std::string_view, std::string_view) {
          see(id);
          return 0;
        }) < 0)
      return -1;
  const std::pair<const char*, int64_t> sized[] = {
      {"off", OFF_ENTRY}, {"mts", SLOT_WIDTH}, {"sts", SLOT_WIDTH}};
  for (const auto& [name, width] : sized) {
    std::string p;
    fs_info info;
    if (!kiv_path(dir, name, p)) return -1;
    int st = fs_stat(p, info);
    if (st < 0) return -1;
    if (st == 1 && info.is_regular) see(static_cast<long>(std::min<int64_t>(info.size / width, KIV_ID_MAX)));
  }
  return max >= KIV_ID_MAX ? KIV_ID_MAX : max + 1;
}

int store_load_next_id(kiv_index* index) {
  index->next_id = 1;
  index->ids_reserved = 0;
  std::string path, text;
  if (!kiv_path(index->dir, "next_id", path)) return -1;
  unique_fd nfd;
  int r = fs_open(path, KIV_O_READ, nfd);
  // A next_id that exists but cannot be read is an error, never "missing".
  if (r < 0) return -1;
  if (r == 1) {
    text.assign(64, '\0');
    int64_t got = fs_pread(nfd.get(), text.data(), text.size(), 0);
    if (got < 0) return -1;
    text.resize(static_cast<size_t>(got));
  }
  int64_t n = 0;
  if (r == 1) {
    size_t used = 0;
    n = leading_number(text, &used);
    // A number without its line feed may be a torn write: trust only a whole
    // line, and rebuild from the store otherwise.
    if (used == 0 || used > 63 || used >= text.size() || text[used] != '\n') n = 0;
  }
  if (n > 0) {
    std::string spath;
    if (!kiv_path(index->dir, "store", spath)) return -1;
    unique_fd fd;
    int o = fs_open(spath, KIV_O_READ, fd);
    int64_t last = n;
    if (o == 1) {
      int64_t size = fs_size(fd.get());
      if (size > 0) {
        int64_t start = size > 4096 ? size - 4096 : 0;
        std::string tail(static_cast<size_t>(size - start), '\0');
        int64_t got = fs_pread(fd.get(), tail.data(), tail.size(), start);
        if (got == static_cast<int64_t>(tail.size())) {
          std::string_view t(tail);
          // A torn last line (an append cut short) names no record: the
          // store is judged by its last whole line. Its first digits may
          // read as a small number that would make a stale next_id look
          // sound.
          if (!t.empty() && t.back() != '\n') {
            size_t cut = t.rfind('\n');
            t = cut == std::string_view::npos ? std::string_view{} : t.substr(0, cut + 1);
          }
          if (!t.empty() && t.back() == '\n') t.remove_suffix(1);
          size_t nl = t.rfind('\n');
          std::string_view lastline;
          if (nl != std::string_view::npos)
            lastline = t.substr(nl + 1);
          else if (start == 0)
            lastline = t;
          if (nl != std::string_view::npos || start == 0) last = leading_number(lastline);
        }
      }
    }
    if (last < n && n <= KIV_ID_MAX) {
      index->next_id = static_cast<int32_t>(n);
      return 0;
    }
  }
  long rec = store_recover_next_id(index->dir);
  if (rec < 0) return -1;
  long floor = side_id_floor(index->dir);
  if (floor < 0) return -1;
  index->next_id = static_cast<int32_t>(rec > floor ? rec : floor);
  return 0;
}

int store_save_next_id_locked(kiv_index* index, bool durable) {
  assert(kiv_lock_held(index));
  std::string path, tmp;
  if (!kiv_path(index->dir, "next_id", path) || !kiv_path(index->dir, "next_id.tmp", tmp)) return -1;
  staging_file f;
  if (f.open(tmp, path) != 0) {
    debug("next_id: cannot create %s: %s", tmp.c_str(), fs_error_text());
    return -1;
  }
  // Replaced whole through a rename: a crash leaves the old or the new
  // number, never a torn one that could hand out an id twice. A failed
  // buffered write is told by the commit.
  (void)f.write(std::to_string(index->next_id) + "\n");
  if ((durable ? f.commit() : f.commit_hint()) != 0) {
    debug("next_id: cannot write %s: %s", path.c_str(), fs_error_text());
    return -1;
  }
  if (durable) index->ids_reserved = index->next_id;
  return 0;
}

// ---------------------------------------------------------------- writing

int store_line_ok(long id, std::string_view time, std::string_view keys, std::string_view value) {
  if (value.find_first_of("\r\n") != std::string_view::npos ||
      keys.find_first_of("\r\n") != std::string_view::npos) {
    kiv_diag("kiv: value spans multiple lines -- use --doc for multi-line/large values\n");
    return -1;
  }
  size_t len = std::to_string(id).size() + 1 + (time.empty() ? 0 : time.size() + 1) + keys.size() + 1 +
               value.size() + 1;
  if (len > KIV_LINE_MAX) {
    kiv_diagf("kiv: record too long (%d bytes; max %d) -- use --doc for large values\n",
              static_cast<int>(len), static_cast<int>(KIV_LINE_MAX));
    return -1;
  }
  if (value.size() + 41 > KIV_LINE_MAX) {
    kiv_diagf("kiv: value too long to sync (%d bytes; max %d) -- use --doc\n", static_cast<int>(value.size()),
              static_cast<int>(KIV_VALUE_MAX));
    return -1;
  }
  return 0;
}

int store_append_locked(kiv_index* index, long id, std::string_view time, std::string_view keys,
                        std::string_view value, int64_t* offset_out) {
  assert(kiv_lock_held(index));
  store_wrote();
  if (offset_out) *offset_out = -1;
  if (store_line_ok(id, time, keys, value) != 0) return -1;
  std::string line = store_format(id, time, keys, value);
  std::string path;
  if (!kiv_path(index->dir, "store", path)) return -1;
  bool hinted = vhint_valid_locked(index);
  // The hint learns of the value first: a crash after this leaves an extra
  // entry, which verification rejects, never a missing one.
  vhint_add_locked(index, vhint_hash(value), id);
  // One write of the whole line (a torn tail closed first); a failure cuts
  // the file back, so no half line is left for the next append to join.
  int64_t at = -1;
  int r = fs_append(path, line, &at);
  if (r != 0) debug("store: cannot append record %ld: %s", id, fs_error_text());
  if (offset_out) *offset_out = at;
  // A failed append that could not be cut back may have left a fragment the
  // hint never saw: only a whole line keeps the hint complete.
  if (hinted && r == 0) vhint_seal_locked(index);
  // Forced to disk once per locked operation, before the lock goes and the
  // caller reports the record (store_sync_locked): a batch pays one flush.
  if (r == 0) index->store_unsynced = std::max(index->store_unsynced, at == 0 ? 2 : 1);
  return r;
}

int store_sync_locked(kiv_index* index) {
  assert(kiv_lock_held(index));
  if (index->store_unsynced == 0) return 0;
  std::string path;
  if (!kiv_path(index->dir, "store", path)) return -1;
  unique_fd fd;
  if (fs_open(path, KIV_O_READ, fd) != 1 || fs_datasync(fd.get()) != 0 ||
      // A store the append created is reachable after a power cut only
      // once its directory entry is on disk as well.
      (index->store_unsynced == 2 && fs_fsync_dir(index->dir) != 0)) {
    debug("store: cannot flush to disk: %s", fs_error_text());
    return -1;
  }
  index->store_unsynced = 0;
  return 0;
}

int store_last_line(const char* dir, std::string& buf, store_line& line) {
  std::string path;
  if (!kiv_path(dir, "store", path)) return -1;
  unique_fd fd;
  int o = fs_open(path, KIV_O_READ, fd);
  if (o <= 0) return o;
  int64_t size = fs_size(fd.get());
  if (size < 0) return -1;
  // A short look first (most lines are short), then room for the longest.
  for (int64_t want : {int64_t{4096}, static_cast<int64_t>(KIV_LINE_MAX) + 1}) {
    int64_t start = size > want ? size - want : 0;
    buf.assign(static_cast<size_t>(size - start), '\0');
    if (fs_pread(fd.get(), buf.data(), buf.size(), start) != static_cast<int64_t>(buf.size())) return -1;
    // A last line without its line feed is an append cut short: no record.
    if (buf.empty() || buf.back() != '\n') return 0;
    size_t nl = buf.size() > 1 ? buf.rfind('\n', buf.size() - 2) : std::string::npos;
    if (nl == std::string::npos && start > 0) continue;
    buf.erase(0, nl == std::string::npos ? 0 : nl + 1);
    return store_parse(buf, line) == 0 ? 1 : 0;
  }
  return 0;  // longer than any line may be
}

namespace {

// Builds `off` from the lines of a store in file order: entry N is the
// offset of record N's first line, 0 for an id without a line. Gives up
// (ok() false) when first lines are not in ascending id order or an id is
// not below next_id: such a store gets no `off`, which readers accept.
class off_builder {
 public:
  explicit off_builder(long next_id) : next_(next_id), seen_(next_id) {}
  void line(long id, int64_t offset) {
    if (!ok_) return;
    if (id <= 0 || id >= next_) {
      ok_ = false;
      return;
    }
    if (!seen_.insert(id)) return;  // a later line of a multi-link record
    if (id <= last_) {
      ok_ = false;
      return;
    }
    while (last_ + 1 < id) {
      out_ += off_format(-1);
      ++last_;
    }
    out_ += off_format(offset);
    last_ = id;
  }
  bool ok() const { return ok_; }
  // Pads to next_id - 1 and writes what is buffered into f.
  int flush(staging_file& f, bool final) {
    if (!ok_) return -1;
    if (final)
      while (last_ + 1 < next_) {
        out_ += off_format(-1);
        ++last_;
      }
    if (f.write(out_) != 0) return -1;
    out_.clear();
    return 0;
  }
  size_t pending() const { return out_.size(); }

 private:
  long next_;
  long last_ = 0;
  bool ok_ = true;
  id_set seen_;
  std::string out_;
};

}  // namespace

int off_repair_locked(kiv_index* index) {
  assert(kiv_lock_held(index));
  std::string offp, tmp, sp;
  if (!kiv_path(index->dir, "off", offp) || !kiv_path(index->dir, "off.tmp", tmp) ||
      !kiv_path(index->dir, "store", sp))
    return -1;
  fs_info oi;
  int s = fs_stat(offp, oi);
  if (s <= 0 || !oi.is_regular || oi.size % OFF_ENTRY != 0) return -1;
  long have = static_cast<long>(oi.size / OFF_ENTRY);
  if (have >= index->next_id - 1) return have == index->next_id - 1 ? 0 : -1;
  // The missing entries are those of the newest ids, whose lines (if any)
  // stand after the last known first line: scan only that tail.
  int64_t start = 0;
  {
    unique_fd fd;
    if (fs_open(offp, KIV_O_READ, fd) != 1) return -1;
    for (long id = have; id >= 1; --id) {
      char e[OFF_ENTRY];
      int64_t v = 0;
      if (fs_pread(fd.get(), e, OFF_ENTRY, static_cast<int64_t>(id - 1) * OFF_ENTRY) != OFF_ENTRY ||
          !off_parse_entry(e, v))
        return -1;
      if (v > 0) {
        start = v - 1;
        break;
      }
    }
  }
  unique_fd st;
  if (fs_open(sp, KIV_O_READ, st) < 0) return -1;
  // The repair is bounded by the store, never by next_id: each missing
  // entry is a line in the tail (4 bytes at the least, "1||\n") or an id a
  // failed save spent, a few at a time. A gap wider than that is a far
  // next_id (damage or a hand edit): `off` stays short, which readers
  // accept, rather than growing by gigabytes.
  int64_t tail = 0;
  if (st.valid()) {
    int64_t size = fs_size(st.get());
    if (size < 0) return -1;
    tail = size > start ? size - start : 0;
  }
  int64_t gap = static_cast<int64_t>(index->next_id) - 1 - have;
  if (gap > tail / 4 + OFF_REPAIR_SPENT_IDS) return -1;
  std::vector<int64_t> found(static_cast<size_t>(gap), -1);
  if (st.valid()) {
    int r = store_scan(st.get(), start, false, [&](std::string_view raw, int64_t off) {
      store_line l;
      if (store_parse(raw, l) != 0 || l.id <= have) return 0;  // older records and their links
      if (l.id >= index->next_id) return -1;
      auto& slot = found[static_cast<size_t>(l.id - have - 1)];
      if (slot < 0) slot = off;
      return 0;
    });
    if (r != 0) return -1;
  }
  std::string add;
  for (int64_t o : found) add += off_format(o);
  // Appended whole in one write; readers check every entry they use.
  return fs_append(offp, add);
}

int store_rewrite_line_locked(kiv_index* index, long id, const std::string* new_keys,
                              const std::string* new_time) {
  std::unordered_map<long, store_rewrite> one;
  store_rewrite& r = one[id];
  if (new_keys) {
    r.set_keys = true;
    r.keys = *new_keys;
  }
  if (new_time) {
    r.set_time = true;
    r.time = *new_time;
  }
  return store_rewrite_many_locked(index, one);
}

namespace {

// The new form of a changed record's line. 0 / -1 (the clock failed, or the
// line grew past the limit).
int rewritten_line(const store_line& l, const store_rewrite& c, std::string& stamp, std::string& line) {
  std::string_view time = c.set_time ? std::string_view(c.time) : l.time;
  std::string_view keys = c.set_keys ? std::string_view(c.keys) : l.keys;
  if (time.empty() && c.set_keys && store_looks_like_ts(keys)) {
    // A legacy line whose keys read as a time would come back as a timed
    // line; give it a real time instead.
    if (stamp.empty() && store_now(stamp) != 0) return -1;
    time = stamp;
  }
  line = store_format(l.id, time, keys, l.value);
  return line.size() > KIV_LINE_MAX ? -1 : 0;
}

}  // namespace

int store_only_line_locked(kiv_index* index, long id, std::string& raw, int64_t& start) {
  assert(kiv_lock_held(index));
  start = -1;
  // Without a whole `off` the entry cannot be trusted to be the first line,
  // and a multi-link record has further lines elsewhere in the store.
  if (!off_consistent(index)) return 0;
  int m = multi_contains(index->dir, id);
  if (m != 0) return m < 0 ? -1 : 0;
  int64_t off = -1;
  int g = off_get(index->dir, id, &off);
  if (g != 1) return g;
  store_line l;
  int r = store_line_at(index->dir, id, off, raw, l);
  if (r != 1) return r;
  // The reader caps a line at the limit; a longer one is not this line.
  if (raw.size() > KIV_LINE_MAX) return 0;
  start = off;
  return 1;
}

int off_shift_stage(const char* dir, const std::vector<store_splice>& splices, staging_file& out) {
  std::string path, tmp;
  if (!kiv_path(dir, "off", path) || !kiv_path(dir, "off.tmp", tmp)) return -1;
  unique_fd fd;
  int o = fs_open(path, KIV_O_READ, fd);
  if (o <= 0) return o;
  if (out.open(tmp, path) != 0) return -1;
  // shift[i]: how far an offset moves that lies after splice i's start and
  // not after splice i+1's (an entry at a splice's own start keeps the
  // shifts before it only: its line begins where it did, moved by those).
  std::vector<int64_t> shift(splices.size());
  int64_t acc = 0;
  for (size_t i = 0; i < splices.size(); ++i) {
    acc += static_cast<int64_t>(splices[i].line.size()) - splices[i].old_len;
    shift[i] = acc;
  }
  static constexpr size_t kBlock = static_cast<size_t>(OFF_ENTRY) * 4096;
  std::unique_ptr<char[]> block(new char[kBlock]);
  int64_t pos = 0;
  for (;;) {
    int64_t got = fs_pread(fd.get(), block.get(), kBlock, pos);
    if (got < 0) return -1;
    if (got == 0) break;
    if (got % OFF_ENTRY != 0) return -1;  // not a whole table: let it go
    for (int64_t i = 0; i < got; i += OFF_ENTRY) {
      char* e = block.get() + i;
      int64_t v = 0;
      if (!off_parse_entry(e, v) || v == 0) continue;
      int64_t at = v - 1;
      // The last splice that starts before this offset decides its shift.
      auto it = std::lower_bound(splices.begin(), splices.end(), at,
                                 [](const store_splice& sp, int64_t a) { return sp.start < a; });
      if (it == splices.begin()) continue;
      int64_t nv = at + shift[static_cast<size_t>(it - splices.begin()) - 1];
      if (nv < 0 || nv >= OFF_VALUE_MAX) {
        off_format_to(e, -1);
        continue;
      }
      // Only the low digits that differ are written: a shift by a line's
      // length change touches a few of the eleven.
      for (int64_t a = v, b = nv + 1, d = OFF_ENTRY - 2; a != b; a /= 10, b /= 10, --d)
        e[d] = static_cast<char>('0' + b % 10);
    }
    if (out.write(std::string_view(block.get(), static_cast<size_t>(got))) != 0) return -1;
    pos += got;
  }
  return 1;
}

int store_splice_locked(kiv_index* index, std::vector<store_splice> splices, const uint64_t* new_hash,
                        long new_id) {
  store_rewrote();
  assert(kiv_lock_held(index));
  if (splices.empty()) return 0;
  std::sort(splices.begin(), splices.end(),
            [](const store_splice& a, const store_splice& b) { return a.start < b.start; });
  for (size_t i = 1; i < splices.size(); ++i)
    if (splices[i].start < splices[i - 1].start + splices[i - 1].old_len) return -1;
  std::string path, tmp, offp;
  if (!kiv_path(index->dir, "store", path) || !kiv_path(index->dir, "store.new", tmp) ||
      !kiv_path(index->dir, "off", offp))
    return -1;
  unique_fd in;
  if (fs_open(path, KIV_O_READ, in) != 1) return -1;
  int64_t size = fs_size(in.get());
  if (size < 0) return -1;
  const store_splice& last = splices.back();
  if (last.start + last.old_len > size) return -1;
  staging_file out;
  if (out.open(tmp, path) != 0) return -1;
  // Unchanged bytes are copied as they stand (in the kernel where it can),
  // never read and parsed here: only the changed lines are new.
  int64_t at = 0;
  for (const store_splice& sp : splices) {
    if (out.copy_from(in.get(), at, sp.start - at) != 0 || out.write(sp.line) != 0) return -1;
    at = sp.start + sp.old_len;
  }
  if (at < size) {
    if (out.copy_from(in.get(), at, size - at) != 0) return -1;
    char tail = 0;
    // A torn last line is closed, as a line-by-line copy would.
    if (fs_pread(in.get(), &tail, 1, size - 1) != 1) return -1;
    if (tail != '\n' && out.write("\n") != 0) return -1;
  }
  // `off` keeps working through the edit: its shifted copy is staged first,
  // the old one goes before the new store is in, the copy follows it.
  staging_file offcopy;
  int oc = off_shift_stage(index->dir, splices, offcopy);
  bool hinted = vhint_valid_locked(index);
  // A new value is in the hint before its line is: a crash leaves an extra
  // entry, never a missing one.
  if (new_hash) vhint_add_locked(index, *new_hash, new_id);
  // The old `off` and the old store are freed off this command's path.
  release_bin bin;
  (void)bin.hold(offp);
  if (fs_remove(offp) != 0) return -1;
  if (out.commit() != 0) return -1;
  (void)bin.hold(std::move(in));
  if (hinted) vhint_seal_locked(index);
  // A crash before this leaves no `off`, which readers accept; every entry
  // is verified where it is used, so the copy need not wait for the disk.
  if (oc == 1 && offcopy.commit_hint() != 0) (void)fs_remove(offp);
  return 0;
}

int store_rewrite_many_locked(kiv_index* index, const std::unordered_map<long, store_rewrite>& changes) {
  store_rewrote();
  assert(kiv_lock_held(index));
  if (changes.empty()) return 0;
  {
    // Each changed record's one line found through `off`: the store is
    // spliced instead of read whole. Any record that cannot be placed so
    // (a multi-link one, no whole `off`) sends the rewrite the long way.
    std::vector<store_splice> splices;
    std::string stamp, raw;
    bool all = true;
    for (const auto& [id, c] : changes) {
      int64_t start = -1;
      int f = store_only_line_locked(index, id, raw, start);
      if (f < 0) return -1;
      if (f == 0) {
        all = false;
        break;
      }
      store_line l;
      if (store_parse(raw, l) != 0) return -1;
      store_splice sp;
      sp.start = start;
      sp.old_len = static_cast<int64_t>(raw.size());
      if (rewritten_line(l, c, stamp, sp.line) != 0) return -1;
      splices.push_back(std::move(sp));
    }
    if (all) return store_splice_locked(index, std::move(splices), nullptr, 0);
  }
  std::string path, tmp, offp;
  if (!kiv_path(index->dir, "store", path) || !kiv_path(index->dir, "store.new", tmp) ||
      !kiv_path(index->dir, "off", offp))
    return -1;
  unique_fd in;
  if (fs_open(path, KIV_O_READ, in) != 1) return -1;
  staging_file out;
  if (out.open(tmp, path) != 0) return -1;
  std::string stamp;
  line_reader rd(in.get());
  std::string raw;
  size_t found = 0;
  std::unordered_map<long, bool> seen;
  // `off` is rebuilt in the same pass, so reads by id stay one look-up.
  std::string offtmp;
  if (!kiv_path(index->dir, "off.tmp", offtmp)) return -1;
  staging_file offout;
  off_builder offb(index->next_id);
  bool build_off = offout.open(offtmp, offp) == 0;
  int64_t written = 0;
  for (;;) {
    // Lines are copied as they stand, whatever their length or form; only
    // the changed records' lines are parsed and rewritten.
    int r = rd.read_line(raw, SIZE_MAX);
    if (r == 0) break;
    if (r < 0) return -1;
    store_line l;
    auto it = changes.end();
    bool parsed = store_parse(raw, l) == 0;
    if (parsed) it = changes.find(l.id);
    if (build_off && parsed) offb.line(l.id, written);
    if (build_off && offb.pending() >= 65536 && offb.flush(offout, false) != 0) build_off = false;
    if (it == changes.end()) {
      if (out.write(raw) != 0) return -1;
      written += static_cast<int64_t>(raw.size());
      if (raw.back() != '\n') {
        if (out.write("\n") != 0) return -1;
        ++written;
      }
      continue;
    }
    if (!seen[l.id]) {
      seen[l.id] = true;
      ++found;
    }
    std::string line;
    if (rewritten_line(l, it->second, stamp, line) != 0) return -1;
    if (out.write(line) != 0) return -1;
    written += static_cast<int64_t>(line.size());
  }
  if (found != changes.size()) return -1;
  if (build_off && offb.flush(offout, true) != 0) build_off = false;
  bool hinted = vhint_valid_locked(index);  // values and ids do not change here
  // Offsets after a changed line move: drop `off` before the new store is
  // in, so no reader ever follows an old offset into the new file.
  release_bin bin;
  (void)bin.hold(offp);
  if (fs_remove(offp) != 0) return -1;
  if (out.commit() != 0) return -1;
  (void)bin.hold(std::move(in));
  if (hinted) vhint_seal_locked(index);
  // A crash before this leaves no `off`, which readers accept.
  if (build_off) (void)offout.commit();
  return 0;
}

int multi_append_locked(kiv_index* index, long id) {
  assert(kiv_lock_held(index));
  std::string path;
  if (!kiv_path(index->dir, "multi", path)) return -1;
  return fs_append(path, std::to_string(id) + "\n");
}

// ---------------------------------------------------------------- reading

int store_each_record_off(const char* dir, store_walk_cb cb, void* user) {
  std::string path;
  if (!kiv_path(dir, "store", path)) return -1;
  unique_fd fd;
  int o = fs_open(path, KIV_O_READ, fd);
  if (o == 0) return 0;
  if (o < 0) return -1;
  return store_scan(fd.get(), 0, true, [&](std::string_view raw, int64_t off) {
    store_line l;
    if (store_parse(raw, l) != 0) return 0;
    return cb(l, off, user);
  });
}

int store_find_value(kiv_index* index, std::string_view value, long* id_out) {
  *id_out = 0;
  if (kiv_lock_held(index)) {
    // Writers ask the value hint first; a stale hint is rebuilt by this walk.
    int h = vhint_find_locked(index, value, id_out);
    if (h != KIV_VHINT_NO_ANSWER) return h;
    return vhint_rebuild_find_locked(index, value, id_out);
  }
  int r = store_each(index->dir, [&](const store_line& l, int64_t) {
    if (l.value == value) {
      *id_out = l.id;
      return 1;
    }
    return 0;
  });
  if (r < 0) return -1;
  return r == 1 ? 1 : 0;
}

int store_line_at(const char* dir, long id, int64_t offset, std::string& buf, store_line& line) {
  if (offset < 0) return 0;
  std::string path;
  if (!kiv_path(dir, "store", path)) return -1;
  unique_fd fd;
  int o = fs_open(path, KIV_O_READ, fd);
  if (o == 0) return 0;
  if (o < 0) return -1;
  if (offset > 0) {
    // An entry is trusted only when it points at the start of a line.
    char prev = 0;
    if (fs_pread(fd.get(), &prev, 1, offset - 1) != 1 || prev != '\n') return 0;
  }
  line_reader rd(fd.get(), offset);
  int r = rd.read_line(buf, KIV_LINE_MAX);
  if (r != 1) return (r < 0 && rd.error()) ? -1 : 0;
  if (store_parse(buf, line) != 0 || line.id != id) return 0;
  return 1;
}

int store_value_seq(kiv_index* index, long id, std::string& buf, store_line& line) {
  std::string path;
  if (!kiv_path(index->dir, "store", path)) return -1;
  unique_fd fd;
  int o = fs_open(path, KIV_O_READ, fd);
  if (o == 0) return 0;
  if (o < 0) return -1;
  int64_t start = 0;
  if (index->cursor_offset >= 0 && index->cursor_id < id) {
    store_line cl;
    if (store_line_at(index->dir, index->cursor_id, index->cursor_offset, buf, cl) == 1)
      start = index->cursor_offset;
  }
  line_reader rd(fd.get(), start);
  bool skip_first = start > 0;
  for (;;) {
    int r = rd.read_line(buf, KIV_LINE_MAX);
    if (r == 0) return 0;
    if (r < 0) {
      if (rd.error()) return -1;
      store_warn_overlong(rd.offset());
      skip_first = false;
      continue;
    }
    if (skip_first) {
      skip_first = false;
      continue;
    }
    if (store_parse(buf, line) != 0) continue;
    if (line.id == id) {
      index->cursor_offset = rd.offset();
      index->cursor_id = static_cast<int32_t>(id);
      return 1;
    }
    if (line.id > id) return 0;
  }
}

int store_first_line(const char* dir, long id, std::string& buf, store_line& line) {
  int64_t off = -1;
  int g = off_get(dir, id, &off);
  if (g < 0) return -1;
  if (g == 1) {
    int r = store_line_at(dir, id, off, buf, line);
    if (r != 0) return r;
  }
  // The line is copied out of the walk itself: reading it again at its
  // offset could meet a store that a writer renamed in meanwhile.
  int w = store_each(dir, [&](const store_line& l, int64_t) {
    if (l.id != id) return 0;
    buf = store_format(l.id, l.time, l.keys, l.value);
    return 1;
  });
  if (w < 0) return -1;
  if (w != 1) return 0;
  return store_parse(buf, line) == 0 ? 1 : -1;
}

uint64_t store_rewrite_count() { return store_rewrites.load(std::memory_order_relaxed); }

int store_first_line_locked(kiv_index* index, long id, std::string& buf, store_line& line) {
  assert(kiv_lock_held(index));
  // One save asks for its record's line several times (to find the value,
  // to add keys, to date the change): it is read once and kept for the
  // hold while the store is the file it was read from. Within a hold only
  // this handle writes the store: its writes here are counted, and an
  // append changes the size and a rename the inode.
  struct kept {
    uint64_t hold = 0, writes = 0, dev = 0, ino = 0;
    int64_t size = 0, mtime = 0;
    long id = 0;
    std::string buf;
  };
  thread_local kept k;
  std::string sp;
  fs_info st;
  if (!kiv_path(index->dir, "store", sp)) return -1;
  int s = fs_stat(sp, st);
  if (s < 0) return -1;
  uint64_t w = store_writes.load(std::memory_order_relaxed);
  if (s == 1 && k.hold != 0 && k.hold == index->hold && k.id == id && k.writes == w && k.dev == st.dev &&
      k.ino == st.ino && k.size == st.size && k.mtime == st.mtime_ns) {
    buf = k.buf;
    return store_parse(buf, line) == 0 ? 1 : -1;
  }
  k.hold = 0;
  int r = store_first_line(index->dir, id, buf, line);
  if (r == 1 && s == 1) {
    k = kept{index->hold, w, st.dev, st.ino, st.size, st.mtime_ns, id, buf};
  }
  return r;
}

// ---------------------------------------------------------------- off and multi

void off_format_to(char* e, int64_t offset) {
  // An offset that needs more than the entry's 11 digits is written as "no
  // line": readers then walk the store, which is slow but right, whereas a
  // wider entry would shift every entry after it.
  uint64_t v = (offset < 0 || offset >= OFF_VALUE_MAX) ? 0 : static_cast<uint64_t>(offset) + 1;
  e[OFF_ENTRY - 1] = '\n';
  for (int i = OFF_ENTRY - 2; i >= 0; --i) {
    e[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

std::string off_format(int64_t offset) {
  std::string e(OFF_ENTRY, '0');
  off_format_to(e.data(), offset);
  return e;
}

bool off_parse_entry(const char* e, int64_t& v) {
  v = 0;
  if (e[OFF_ENTRY - 1] != '\n') return false;
  for (int i = 0; i < OFF_ENTRY - 1; ++i) {
    if (!is_digit(e[i])) return false;
    v = v * 10 + (e[i] - '0');
  }
  return true;
}

int off_get(const char* dir, long id, int64_t* offset_out) {
  *offset_out = -1;
  if (id <= 0) return 0;
  std::string path;
  if (!kiv_path(dir, "off", path)) return -1;
  unique_fd fd;
  int o = fs_open(path, KIV_O_READ, fd);
  if (o == 0) return 0;
  if (o < 0) return -1;
  char e[OFF_ENTRY];
  int64_t got = fs_pread(fd.get(), e, OFF_ENTRY, static_cast<int64_t>(id - 1) * OFF_ENTRY);
  int64_t v = 0;
  if (got != OFF_ENTRY || !off_parse_entry(e, v) || v == 0) return 0;
  *offset_out = v - 1;
  return 1;
}

int off_consistent(kiv_index* index) {
  std::string path;
  if (!kiv_path(index->dir, "off", path)) return 0;
  fs_info info;
  int s = fs_stat(path, info);
  if (s == 0) return index->next_id == 1 ? 1 : 0;
  if (s < 0) return 0;
  return info.size == static_cast<int64_t>(index->next_id - 1) * OFF_ENTRY ? 1 : 0;
}

int off_append_locked(kiv_index* index, int64_t offset) {
  assert(kiv_lock_held(index));
  std::string path;
  if (!kiv_path(index->dir, "off", path)) return -1;
  return fs_append(path, off_format(offset));
}

int off_shift_locked(kiv_index* index, int64_t after, int64_t delta) {
  assert(kiv_lock_held(index));
  if (delta == 0) return 0;
  std::string path;
  if (!kiv_path(index->dir, "off", path)) return -1;
  unique_fd fd;
  int o = fs_open(path, KIV_O_WRITE, fd);
  if (o == 0) return 0;
  if (o < 0) return -1;
  int64_t size = fs_size(fd.get());
  if (size < 0) return -1;
  std::string all(static_cast<size_t>(size), '\0');
  if (fs_pread(fd.get(), all.data(), all.size(), 0) != size) return -1;
  for (int64_t pos = 0; pos + OFF_ENTRY <= size; pos += OFF_ENTRY) {
    int64_t v = 0;
    if (!off_parse_entry(all.data() + pos, v) || v == 0 || v - 1 <= after) continue;
    int64_t nv = v - 1 + delta;
    std::string ne = off_format(nv < 0 ? -1 : nv);
    // Each entry is rewritten in place with its full fixed width; a reader
    // sees the old or the new number and verifies the line it points at.
    if (fs_pwrite(fd.get(), ne.data(), OFF_ENTRY, pos) != 0) return -1;
  }
  return fd.close();
}

long store_parse_id(std::string_view l) {
  // Walks call this for every line, so the range is checked once per digit
  // with a compare: KIV_ID_MAX has 10 digits, so v cannot overflow a long
  // before a digit past the range is seen.
  long v = 0;
  for (size_t i = 0; i < l.size() && is_digit(l[i]); ++i) {
    v = v * 10 + (l[i] - '0');
    if (v > KIV_ID_MAX) return 0;
  }
  return v;
}

int read_id_lines(int fd, std::vector<long>& ids) {
  line_reader rd(fd);
  std::string l;
  for (;;) {
    int r = rd.read_line(l, 64);
    if (r == 0) return 0;
    if (r < 0) {
      if (rd.error()) return -1;
      continue;
    }
    long id = store_parse_id(l);
    if (id > 0) ids.push_back(id);
  }
}

int multi_contains(const char* dir, long id) {
  std::string path;
  if (!kiv_path(dir, "multi", path)) return -1;
  unique_fd fd;
  int o = fs_open(path, KIV_O_READ, fd);
  if (o == 0) return 0;
  if (o < 0) return -1;
  std::vector<long> ids;
  if (read_id_lines(fd.get(), ids) != 0) return -1;
  return std::find(ids.begin(), ids.end(), id) != ids.end() ? 1 : 0;
}
