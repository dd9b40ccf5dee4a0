// import.cpp - the merge stream's reader: import_run and its batches.
//
// The merge decisions themselves (who wins between an addition and a
// removal) live in the engine's merge forms; this file reads the lines,
// checks what it received, sends each kind to its form in the right order
// and in batches, and keeps the counts and messages.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/edit.h"
#include "engine/key.h"
#include "engine/post.h"
#include "engine/result.h"
#include "engine/store.h"
#include "exchange/stream.h"
#include "history/del.h"
#include "history/history.h"
#include "platform/log.h"
#include "platform/platform.h"
#include "views/doc.h"

namespace {

// Names the staged files of documents being received; shared by every import
// in the process.
std::atomic<unsigned> incoming_seq{0};

constexpr size_t LINE_MAX_BYTES = 65535;  // a line with its line feed
constexpr size_t SPOOL_FIELDS_MAX = 65507;

// ---------------------------------------------------------------- input

// Lines and raw bytes from one stdio stream, through one buffer.
class stream_in {
 public:
  explicit stream_in(std::FILE* in) : in_(in), buf_(new char[kBuf]) {}
  // 1 a line (line ends cut), 0 end of input, -1 the line did not fit in
  // 65,535 bytes (its rest was read and thrown away).
  int read_line(std::string& line) {
    line.clear();
    bool too_long = false;
    for (;;) {
      if (cur_ == end_ && fill() <= 0) {
        if (line.empty() && !too_long) return 0;
        break;
      }
      const char* p = static_cast<const char*>(std::memchr(buf_.get() + cur_, '\n', end_ - cur_));
      size_t take = p ? static_cast<size_t>(p - (buf_.get() + cur_)) + 1 : end_ - cur_;
      if (!too_long) {
        if (line.size() + take > LINE_MAX_BYTES) {
          too_long = true;
          line.clear();
        } else {
          line.append(buf_.get() + cur_, take);
        }
      }
      cur_ += take;
      if (p) break;
    }
    if (too_long) return -1;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return 1;
  }
  // Passes the next n bytes to f(data, len) in pieces; the number consumed
  // (less than n at the end of the input).
  template <class F>
  int64_t take(int64_t n, F&& f) {
    int64_t got = 0;
    while (got < n) {
      if (cur_ == end_ && fill() <= 0) break;
      size_t piece = end_ - cur_;
      if (static_cast<int64_t>(piece) > n - got) piece = static_cast<size_t>(n - got);
      f(buf_.get() + cur_, piece);
      cur_ += piece;
      got += static_cast<int64_t>(piece);
    }
    return got;
  }
  // Drops one leading byte 0x01 (the plain payload's marker).
  void drop_marker() {
    if (cur_ == end_ && fill() <= 0) return;
    if (buf_[cur_] == '\x01') ++cur_;
  }

 private:
  static constexpr size_t kBuf = 65536;
  int fill() {
    if (eof_) return 0;
    size_t n = std::fread(buf_.get(), 1, kBuf, in_);
    cur_ = 0;
    end_ = n;
    if (n == 0) eof_ = true;
    return static_cast<int>(n);
  }
  std::FILE* in_;
  std::unique_ptr<char[]> buf_;
  size_t cur_ = 0, end_ = 0;
  bool eof_ = false;
};

// ---------------------------------------------------------------- times

// Days since 1970-01-01 of a civil date, and back.
long days_from_civil(long y, unsigned m, unsigned d) {
  y -= m <= 2;
  long era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = static_cast<unsigned>(y - era * 400);
  unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long>(doe) - 719468;
}
void civil_from_days(long z, long& y, unsigned& m, unsigned& d) {
  z += 719468;
  long era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<long>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// One day after this device's now, as a stamp (empty when the clock fails:
// then no upper bound is applied).
std::string day_ahead() {
  std::string now;
  if (store_now(now) != 0 || now.size() != 20) return {};
  auto num = [&](size_t i, size_t n) {
    long v = 0;
    for (size_t k = 0; k < n; ++k) v = v * 10 + (now[i + k] - '0');
    return v;
  };
  long y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(
      days_from_civil(num(0, 4), static_cast<unsigned>(num(5, 2)), static_cast<unsigned>(num(8, 2))) + 1, y,
      m, d);
  char buf[32];
  if (std::snprintf(buf, sizeof buf, "%04ld-%02u-%02u%s", y, m, d, now.c_str() + 10) < 0) return {};
  return buf;
}

// SRC cut to what DST holds, always terminated (a fixed field of a batch
// entry).
void copy_cut(char* dst, size_t cap, std::string_view src) {
  size_t n = std::min(src.size(), cap - 1);
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

// ---------------------------------------------------------------- the run

class importer {
 public:
  importer(kiv_index* index, std::FILE* in, kiv_blobmap* map, import_counts& counts)
      : index_(index), dir_(index->dir), in_(in), map_(map), counts_(counts) {}
  ~importer() {
    if (spool_) (void)std::fclose(spool_);  // a scratch file, read only by this run
    if (table_state_ == 1) edits_mem_free(table_);
  }
  long run();

 private:
  // Line kinds by shape: "X|" and at least `bars` more '|'.
  static bool shaped(std::string_view l, char kind, int bars) {
    if (l.size() < 2 || l[0] != kind || l[1] != '|') return false;
    int n = 0;
    for (size_t i = 2; i < l.size() && n < bars; ++i)
      if (l[i] == '|') ++n;
    return n >= bars;
  }
  // Splits the text after "X|" into n fields, the last running to the end.
  static void fields(std::string_view l, std::string_view* out, int n) {
    std::string_view rest = l.substr(2);
    for (int i = 0; i < n - 1; ++i) {
      size_t p = rest.find('|');
      out[i] = rest.substr(0, p);
      rest.remove_prefix(p + 1);
    }
    out[n - 1] = rest;
  }

  bool time_ok(std::string_view t, std::string_view line, bool report_bad = false);
  std::string received_keys(std::string_view keys, std::string_view value);
  bool replay(std::string_view value, std::string_view after, std::string& out);
  std::vector<std::string> follow_edits(std::string_view hash, std::string_view time);
  bool deleted_before_edit(std::string_view value, std::string_view time);
  std::string replay_after(std::string_view value, std::string_view time);
  bool load_table();
  const std::string& rewrite_blob(std::string_view value, bool& rewritten);

  void line_a(std::string_view line);
  void put_one(const std::string& keys, const std::string& value, const std::string& time,
               const std::string& key_time);
  void count_put(long r, std::string_view value);
  void flush_a();
  void flush_d();
  void flush_t();
  void flush_m();
  void flush_k();
  void flush_e();
  int line_b(std::string_view line);
  void line_other(std::string_view line);

  kiv_index* index_;
  const char* dir_;
  stream_in in_;
  kiv_blobmap* map_;
  import_counts& counts_;
  long lost_ = 0;
  std::string limit_ = day_ahead();
  // The A batch: spooled lines, counted.
  std::FILE* spool_ = nullptr;
  int a_count_ = 0;
  std::string pending_c_time_, pending_c_hash_;
  bool pending_c_ = false;
  std::vector<kiv_del_entry> dels_;
  std::vector<kiv_attach_entry> atts_;
  // M lines in a row, applied under one lock and one walk of the store.
  std::vector<kiv_addval_entry> links_;
  // K lines in a row, the same way.
  std::vector<kiv_detach_entry> removals_;
  // E lines in a row, the same way.
  std::vector<kiv_edit_entry> edits_;
  bool edits_active_ = false;
  int table_state_ = 0;  // 0 not loaded, 1 loaded, -1 failed
  kiv_edits_mem table_;
  std::unordered_map<uint64_t, std::vector<int>> by_hash_;
  std::unordered_map<uint64_t, std::vector<int>> by_new_;  // the edits that made each value
  bool pre_v2_warned_ = false;
  std::string rewritten_;
};

bool importer::time_ok(std::string_view t, std::string_view line, bool report_bad) {
  if (!store_time_ok(t) || t.empty()) {
    // Only an A line reports a malformed time; the other kinds' merge forms
    // would refuse it without a word.
    if (report_bad) {
      kiv_diagf("import: not a timestamp, line skipped: %.40s\n", std::string(t).c_str());
      counts_.skipped++;
    }
    return false;
  }
  if (t < std::string_view("1970") || (!limit_.empty() && t > std::string_view(limit_))) {
    kiv_diagf(
        "import: time out of range (before 1970 or more than a day ahead of this device), line skipped: "
        "%.60s\n",
        std::string(line).c_str());
    counts_.skipped++;
    return false;
  }
  return true;
}

// The keys of a received record: a token beginning with '-' would remove a
// key in a save, so it is dropped with a message and the rest kept.
std::string importer::received_keys(std::string_view keys, std::string_view value) {
  std::string out;
  key_tokens(keys, [&](std::string_view t) {
    if (t.size() > 1 && t[0] == '-') {
      kiv_diagf("import: key '%.40s' skipped (a key from a stream never removes one): %.40s\n",
                std::string(t).c_str(), std::string(value).c_str());
      return;
    }
    if (!out.empty()) out.push_back(' ');
    out.append(t);
  });
  return out;
}

bool importer::load_table() {
  if (table_state_ == 0) {
    table_state_ = edits_mem_load(dir_, table_) == 0 ? 1 : -1;
    by_hash_.clear();
    by_new_.clear();
    if (table_state_ == 1)
      for (int i = 0; i < table_.count; ++i) {
        by_hash_[table_.hashes[static_cast<size_t>(i)]].push_back(i);
        by_new_[content_hash64(table_.values[static_cast<size_t>(i)])].push_back(i);
      }
  }
  return table_state_ == 1;
}

bool importer::replay(std::string_view value, std::string_view after, std::string& out) {
  if (!edits_active_ || !load_table()) return false;
  return edits_mem_lookup(table_, content_hash(value), after, &out) == 1;
}

// The hashes of the values that the edit log says replaced HASH at or
// before TIME, following each chain forward in time; HASH itself when no
// such edit is recorded. Two devices that edited the value before they met
// forked its record in two: a line dated after both edits is later than
// every change of either fork and reaches each of them.
std::vector<std::string> importer::follow_edits(std::string_view hash, std::string_view time) {
  std::vector<std::string> out;
  if (!edits_active_ || !hist_hash_ok(hash) || !load_table() || table_.count == 0) return {std::string(hash)};
  uint64_t start = 0;
  for (char c : hash) start = start * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  struct step {
    uint64_t cur;
    std::string hash, floor;  // edits are followed forward in time
    int depth;
  };
  std::vector<step> todo{{start, std::string(hash), {}, 0}};
  int visits = 0;
  while (!todo.empty() && ++visits <= 256) {
    step s = std::move(todo.back());
    todo.pop_back();
    bool went = false;
    auto it = s.depth < 32 ? by_hash_.find(s.cur) : by_hash_.end();
    if (it != by_hash_.end())
      for (int i : it->second) {
        std::string_view t = table_.times[static_cast<size_t>(i)];
        if (t > time || t < std::string_view(s.floor)) continue;
        std::string_view v = table_.values[static_cast<size_t>(i)];
        uint64_t next = content_hash64(v);
        if (next == s.cur) continue;
        todo.push_back({next, content_hash(v), std::string(t), s.depth + 1});
        went = true;
      }
    if (!went && std::find(out.begin(), out.end(), s.hash) == out.end()) out.push_back(s.hash);
  }
  if (out.empty()) out.emplace_back(hash);  // a history too tangled to follow
  if (out.size() == 1 && out[0] == hash) return out;
  // The old value may still be held here (the edit could not be applied in
  // place): then the line is meant for that record.
  kiv_write_lock lock(index_);
  if (lock.ok()) {
    // Only a live record counts: a deleted one holding the old value is
    // not the record the line is about.
    bool held = false;
    tomb_set dead;
    if (tomb_set_load(dir_, dead) == 0) {
      (void)store_each(dir_, [&](const store_line& l, int64_t) {
        if (!dead.contains(l.id) && content_hash(l.value) == hash) {
          held = true;
          return 1;
        }
        return 0;
      });
    }
    if (held) return {std::string(hash)};
  }
  return out;
}

// The time from which edits of an arriving A line's VALUE are replayed. A
// record announced by a C line was stored at the C line's time and only
// dated later (it survived a deletion, or its value was replaced): it has
// held VALUE since it was stored, or since the latest edit that made VALUE
// up to TIME, and an edit of VALUE made at or after that reaches it, as
// the same edit would reach it in place. Otherwise TIME.
std::string importer::replay_after(std::string_view value, std::string_view time) {
  if (!pending_c_ || time.empty() || content_hash(value) != pending_c_hash_ ||
      !(std::string_view(pending_c_time_) < time))
    return std::string(time);
  std::string after = pending_c_time_;
  if (!edits_active_ || !load_table()) return after;
  auto it = by_new_.find(content_hash64(value));
  if (it != by_new_.end())
    for (int i : it->second) {
      auto k = static_cast<size_t>(i);
      std::string_view t = table_.times[k];
      if (table_.values[k] == value && t <= time && t > std::string_view(after)) after.assign(t);
    }
  return after;
}

// Whether VALUE, arriving dated TIME, was made by an edit of a value that
// was deleted here after that edit and not before TIME: the deletion was
// made on the record the edit replaced elsewhere, so the edited record
// stays deleted here, as the deletion, once it reaches the editing device,
// deletes it there.
bool importer::deleted_before_edit(std::string_view value, std::string_view time) {
  if (time.empty() || !edits_active_ || !load_table() || table_.count == 0) return false;
  auto it = by_new_.find(content_hash64(value));
  if (it == by_new_.end()) return false;
  kiv_write_lock lock(index_);
  if (!lock.ok()) return false;
  for (int i : it->second) {
    auto k = static_cast<size_t>(i);
    if (table_.values[k] != value) continue;
    std::string dt;
    long tid = 0;
    if (tomb_lookup_hash(dir_, table_.olds[k], &dt, &tid) != 1) continue;
    std::string_view d(dt);
    if (d >= table_.times[k] && d >= time) return true;
  }
  return false;
}

const std::string& importer::rewrite_blob(std::string_view value, bool& rewritten) {
  rewritten = false;
  rewritten_.assign(value);
  if (!map_) return rewritten_;
  std::string_view v = value;
  std::string_view mark;
  if (v.substr(0, 6) == "kivc:@") {
    mark = v.substr(0, 6);
    v.remove_prefix(6);
  }
  const std::string* to = kiv_blobmap_get(map_, v);
  if (to) {
    rewritten_.assign(mark);
    rewritten_.append(*to);
    rewritten = true;
  }
  return rewritten_;
}

void importer::count_put(long r, std::string_view value) {
  if (r >= 0) {
    counts_.imported++;
  } else if (r == KIV_STORED_NOT_FILED) {
    kiv_diagf("import: stored but not filed under its keys (run kiv --compact): %s\n",
              std::string(value).c_str());
    counts_.imported++;
    counts_.failed++;
  } else {
    kiv_diagf("import: skipped (put failed): %s\n", std::string(value).c_str());
    counts_.skipped++;
    counts_.failed++;
  }
}

void importer::put_one(const std::string& keys, const std::string& value, const std::string& time,
                       const std::string& key_time) {
  long r = kiv_put_at_k(index_, keys, value, time.empty() ? nullptr : time.c_str(),
                        key_time.empty() ? nullptr : key_time.c_str());
  count_put(r, value);
}

void importer::line_a(std::string_view line) {
  std::string_view f[3];
  fields(line, f, 3);
  std::string time(f[0]);
  if (!time.empty() && !time_ok(time, line, true)) {
    pending_c_ = false;
    return;
  }
  std::string keys = received_keys(f[1], f[2]);
  std::string tok;
  size_t len = 0;
  if (kiv_keys_too_long(keys, &tok, 41, &len)) {
    kiv_diagf("import: skipped (key too long: %lu bytes, the limit is %d: %s): %.40s\n",
              static_cast<unsigned long>(len), static_cast<int>(KIV_KEY_MAX), tok.c_str(),
              std::string(f[2]).c_str());
    counts_.skipped++;
    pending_c_ = false;
    return;
  }
  std::string key_time = time;
  bool rewritten = false;
  std::string value = rewrite_blob(f[2], rewritten);
  if (!rewritten) {
    std::string replayed;
    if (replay(value, replay_after(value, time), replayed)) value = std::move(replayed);
  }
  if (pending_c_ && content_hash(value) == pending_c_hash_) key_time = pending_c_time_;
  pending_c_ = false;
  if (deleted_before_edit(value, time)) {
    counts_.imported++;  // applied: the value stays deleted
    return;
  }
  if (spool_ && time.size() + keys.size() + value.size() <= SPOOL_FIELDS_MAX) {
    bool ok = std::fprintf(spool_, "%s|%s|%s|", key_time.c_str(), time.c_str(), keys.c_str()) >= 0 &&
              std::fwrite(value.data(), 1, value.size(), spool_) == value.size() &&
              std::fputc('\n', spool_) != EOF && std::fflush(spool_) == 0 && !std::ferror(spool_);
    if (ok) {
      if (++a_count_ >= IMPORT_ABATCH) flush_a();
      return;
    }
    flush_a();
    (void)std::fclose(spool_);  // already failed; the rest goes one record at a time
    spool_ = nullptr;
    kiv_diag("import: the temp file failed, the rest goes one record at a time\n");
  } else {
    flush_a();
  }
  put_one(keys, value, time, key_time);
}

// Applies the spooled A lines under one hold of the lock. Each value is
// found through the value hint (checked against the store), so a batch
// costs its own lines, not a walk of the whole store.
void importer::flush_a() {
  if (a_count_ == 0) return;
  int n = a_count_;
  a_count_ = 0;
  if (!spool_ || std::fseek(spool_, 0, SEEK_SET) != 0) {
    lost_ += n;
    return;
  }
  {
    kiv_write_lock lock(index_);
    if (!lock.ok()) {
      lost_ += n;
    } else {
      // Each spooled line may make a new record: their ids are advanced on
      // disk a run at a time, and those left over handed back on release.
      kiv_reserve_ids_locked(index_, n);
      // The new records' lists are written once each at the batch's end.
      post_deferral filing(index_);
      stream_in rd(spool_);
      std::string l;
      for (int i = 0; i < n; ++i) {
        if (rd.read_line(l) != 1) {
          lost_ += n - i;
          break;
        }
        size_t p1 = l.find('|');
        size_t p2 = p1 == std::string::npos ? p1 : l.find('|', p1 + 1);
        size_t p3 = p2 == std::string::npos ? p2 : l.find('|', p2 + 1);
        if (p3 == std::string::npos) {
          lost_++;
          continue;
        }
        std::string key_time = l.substr(0, p1), time = l.substr(p1 + 1, p2 - p1 - 1);
        std::string_view keys(l.data() + p2 + 1, p3 - p2 - 1);
        std::string_view value(l.data() + p3 + 1, l.size() - p3 - 1);
        long r = kiv_put_at_k_resolved_locked(index_, keys, value, time.empty() ? nullptr : time.c_str(),
                                              key_time.empty() ? nullptr : key_time.c_str(), -1);
        count_put(r, value);
      }
      // A list that could not be written leaves its records stored but
      // unfiled (the marker stays, so the next writer files them).
      std::vector<long> unfiled;
      if (filing.finish(&unfiled) != 0)
        for (long id : unfiled) {
          std::string v;
          (void)kiv_first_value(dir_, id, [&](long, std::string_view value) {
            v.assign(value);
            return 0;
          });
          kiv_diagf("import: stored but not filed under its keys (run kiv --compact): %s\n", v.c_str());
          counts_.failed++;
        }
    }
  }
  if (spool_) std::rewind(spool_);
}

void importer::flush_d() {
  if (dels_.empty()) return;
  (void)kiv_merge_del_many(index_, dels_.data(), static_cast<int>(dels_.size()));
  dels_.clear();
}

void importer::flush_t() {
  if (atts_.empty()) return;
  (void)kiv_merge_attach_many(index_, atts_.data(), static_cast<int>(atts_.size()));
  atts_.clear();
}

void importer::flush_k() {
  if (removals_.empty()) return;
  (void)kiv_merge_detach_many(index_, removals_.data(), static_cast<int>(removals_.size()));
  removals_.clear();
}

void importer::flush_e() {
  if (edits_.empty()) return;
  (void)kiv_merge_edit_many(index_, edits_.data(), static_cast<int>(edits_.size()), nullptr);
  edits_.clear();
  if (table_state_ == 1) edits_mem_free(table_);
  table_state_ = 0;
  edits_active_ = true;
}

void importer::flush_m() {
  if (links_.empty()) return;
  (void)kiv_merge_addval_many(index_, links_.data(), static_cast<int>(links_.size()));
  links_.clear();
}

// A document: its bytes follow the line. 0 go on; -1 the size is not a
// plain number, so where the next line starts is unknown: the run stops.
int importer::line_b(std::string_view line) {
  size_t bar = line.rfind('|');
  std::string_view path = line.substr(2, bar - 2);
  std::string_view size_text = line.substr(bar + 1);
  int64_t size = 0;
  bool ok = !size_text.empty() && size_text.size() <= 18;
  for (char c : size_text) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    size = size * 10 + (c - '0');
  }
  if (!ok) {
    kiv_diagf("import: a document line without a valid size; the stream cannot be read past it: %.60s\n",
              std::string(line).c_str());
    counts_.failed++;
    return -1;
  }
  std::string where(path);
  std::string blobs, tmp;
  bool store = path.find('|') == std::string_view::npos && kiv_blob_rel_ok(path) &&
               path.substr(DOC_PREFIX.size(), 1) != ".";
  if (store && (!kiv_path(dir_, "blobs", blobs) || fs_mkdir(blobs) != 0)) store = false;
  // The staging name is unique in the process (imports may run on several
  // threads, each with its own importer) and made only when no file holds it,
  // so two imports never write into one staged file.
  unique_fd fd;
  if (store) {
    store = false;
    for (int attempt = 0; attempt < 16 && !store; ++attempt) {
      char name[64];
      if (std::snprintf(name, sizeof name, "blobs/.incoming-%d-%u.tmp", kiv_getpid(),
                        incoming_seq.fetch_add(1, std::memory_order_relaxed)) < 0 ||
          !kiv_path(dir_, name, tmp))
        break;
      store = fs_open(tmp, KIV_O_WRITE | KIV_O_CREATE | KIV_O_EXCL | KIV_O_NOFOLLOW, fd) == 1;
      if (!store) tmp.clear();
    }
  }
  bool written = store;
  int64_t got = in_.take(size, [&](const char* p, size_t n) {
    if (written && fs_write_all(fd.get(), p, n) != 0) written = false;
  });
  if (written && (got != size || fd.close() != 0)) written = false;
  fd.reset();
  std::string placed;
  if (written && kiv_doc_blob_place(dir_, path, tmp, placed) != 0) written = false;
  if (!written) {
    if (!tmp.empty()) (void)fs_remove(tmp);
    kiv_diagf("import: could not store %s\n", where.c_str());
    counts_.failed++;
    return 0;
  }
  if (placed != path && map_ && kiv_blobmap_add(map_, path, placed) != 0) {
    kiv_diagf("import: could not store %s\n", where.c_str());
    counts_.failed++;
  }
  return 0;
}

void importer::line_other(std::string_view line) {
  // An unknown kind from a newer version: passed over.
  size_t bar = line.find('|');
  if (bar != std::string_view::npos && bar >= 1 && bar <= 3 && !(line[0] >= '0' && line[0] <= '9')) {
    bool kind = true;
    for (size_t i = 0; i < bar; ++i)
      if (!((line[i] >= 'A' && line[i] <= 'Z') || (line[i] >= '0' && line[i] <= '9'))) kind = false;
    std::string_view t = line.substr(bar + 1);
    auto dig = [&](size_t i) { return i < t.size() && t[i] >= '0' && t[i] <= '9'; };
    bool ts = dig(0) && dig(1) && dig(2) && dig(3) && t.size() > 10 && t[4] == '-' && dig(5) && dig(6) &&
              t[7] == '-' && dig(8) && dig(9) && t[10] == 'T';
    if (kind && ts) {
      kiv_diagf("import: unknown '%.*s|' record, skipped (from a newer kiv?): %.60s\n", static_cast<int>(bar),
                line.data(), std::string(line).c_str());
      counts_.skipped++;
      return;
    }
  }
  std::string keys;
  std::string_view value;
  if (!parse_kv_line(line, keys, value)) {
    if (bar == std::string_view::npos) {
      kiv_diagf("import: no -v, skipped: %s\n", std::string(line).c_str());
      counts_.skipped++;
      return;
    }
    if (!pre_v2_warned_) {
      kiv_diag(
          "import: reading pre-v2 '|' lines. The current format is\n        KEY... -v VALUE  (see `kiv "
          "--help`).\n");
      pre_v2_warned_ = true;
    }
    bool kept = false;
    feed_old_line(line, keys, value, kept);
    if (kept) kiv_diagf("import: kept leading field as a key (was it an id?): %s\n", keys.c_str());
  }
  std::string k = received_keys(keys, value);
  std::string tok;
  size_t len = 0;
  if (kiv_keys_too_long(k, &tok, 41, &len)) {
    kiv_diagf("import: skipped (key too long: %lu bytes, the limit is %d: %s): %s\n",
              static_cast<unsigned long>(len), static_cast<int>(KIV_KEY_MAX), tok.c_str(),
              std::string(value).c_str());
    counts_.skipped++;
    return;
  }
  count_put(kiv_put(index_, k, value), value);
}

long importer::run() {
  spool_ = kiv_tmpfile();
  edits_active_ = edits_active(dir_) > 0;
  in_.drop_marker();
  long start = counts_.imported;
  std::string line;
  long result = 0;
  for (;;) {
    int r = in_.read_line(line);
    if (r == 0) break;
    if (r < 0) {
      kiv_diagf("import: line longer than %d bytes, skipped whole\n", static_cast<int>(LINE_MAX_BYTES));
      counts_.skipped++;
      continue;
    }
    std::string_view l(line);
    if (l.empty() || l[0] == '#') continue;
    // Further links are applied in order, before any line of another kind.
    if (!shaped(l, 'M', 2)) flush_m();
    if (!shaped(l, 'K', 2)) flush_k();
    if (!shaped(l, 'E', 2)) flush_e();

    if (shaped(l, 'D', 1)) {
      flush_t();
      flush_a();
      std::string_view f[2];
      fields(l, f, 2);
      if (!time_ok(f[0], l)) continue;
      for (const std::string& hash : follow_edits(f[1].substr(0, 16), f[0])) {
        kiv_del_entry e{};
        copy_cut(e.hash, sizeof e.hash, hash);
        copy_cut(e.time, sizeof e.time, f[0]);
        dels_.push_back(e);
        if (static_cast<int>(dels_.size()) >= IMPORT_DBATCH) flush_d();
      }
      continue;
    }
    flush_d();
    if (a_count_ > 0 && !shaped(l, 'A', 2) && !shaped(l, 'C', 1)) flush_a();

    if (shaped(l, 'E', 2)) {
      std::string_view f[3];
      fields(l, f, 3);
      if (!time_ok(f[0], l)) continue;
      // Tags read before an edit go to the record as it was then: an edit
      // applied first would leave them naming a value no record holds.
      flush_t();
      bool rewritten = false;
      std::string v = rewrite_blob(f[2], rewritten);
      edits_.push_back(kiv_edit_entry{std::string(f[1]), std::move(v), std::string(f[0])});
      if (static_cast<int>(edits_.size()) >= KIV_EDIT_BATCH) flush_e();
      continue;
    }
    if (shaped(l, 'T', 2)) {
      std::string_view f[3];
      fields(l, f, 3);
      if (!time_ok(f[0], l)) continue;
      for (std::string& hash : follow_edits(f[1].substr(0, 16), f[0])) {
        kiv_attach_entry e;
        e.hash = std::move(hash);
        e.key.assign(f[2].substr(0, 511));
        e.time.assign(f[0].substr(0, 23));
        atts_.push_back(std::move(e));
        if (static_cast<int>(atts_.size()) >= IMPORT_TBATCH) flush_t();
      }
      continue;
    }
    flush_t();
    if (shaped(l, 'C', 1)) {
      std::string_view f[2];
      fields(l, f, 2);
      if (!time_ok(f[0], l)) continue;
      pending_c_time_.assign(f[0].substr(0, 23));
      pending_c_hash_.assign(f[1].substr(0, 16));
      pending_c_ = true;
      continue;
    }
    if (shaped(l, 'A', 2)) {
      line_a(l);
      continue;
    }
    if (shaped(l, 'K', 2)) {
      std::string_view f[3];
      fields(l, f, 3);
      if (!time_ok(f[0], l)) continue;
      for (std::string& hash : follow_edits(f[1], f[0])) {
        removals_.push_back(kiv_detach_entry{std::move(hash), std::string(f[2]), std::string(f[0])});
        if (static_cast<int>(removals_.size()) >= KIV_DETACH_BATCH) flush_k();
      }
      continue;
    }
    if (shaped(l, 'B', 1)) {
      if (line_b(l) != 0) {
        result = -2;
        break;
      }
      continue;
    }
    if (shaped(l, 'M', 2)) {
      std::string_view f[3];
      fields(l, f, 3);
      if (!time_ok(f[0], l)) continue;
      bool rewritten = false;
      std::string v = rewrite_blob(f[2], rewritten);
      if (!rewritten) {
        std::string replayed;
        if (replay(v, f[0], replayed)) v = std::move(replayed);
      }
      links_.push_back(kiv_addval_entry{std::string(f[1]), std::move(v), std::string(f[0])});
      if (static_cast<int>(links_.size()) >= KIV_ADDVAL_BATCH) flush_m();
      continue;
    }
    if (counts_.imported == start && l.substr(0, 4) == "KIVB") {
      kiv_diag("import: this is a sync bundle, not an export stream.\n        use: kiv --sync-folder DIR\n");
      counts_.failed++;
      return -1;
    }
    line_other(l);
  }
  flush_e();
  flush_a();
  flush_m();
  flush_k();
  flush_d();
  flush_t();
  if (lost_ > 0) {
    kiv_diagf("import: %ld records lost to a failed temp file or allocation\n", lost_);
    counts_.skipped += lost_;
    counts_.failed += lost_;
  }
  if (result < 0) return result;
  return counts_.imported - start;
}

}  // namespace

// ---------------------------------------------------------------- human forms

int parse_kv_line(std::string_view line, std::string& keys, std::string_view& value) {
  for (size_t i = 0; i < line.size(); ++i) {
    if (i > 0 && line[i - 1] != ' ' && line[i - 1] != '\t') continue;
    size_t mark = 0;
    if (line.substr(i, 3) == "-v ")
      mark = 3;
    else if (line.substr(i, 8) == "--value ")
      mark = 8;
    if (mark == 0) continue;
    std::string_view k = line.substr(0, i);
    while (!k.empty() && (k.front() == ' ' || k.front() == '\t')) k.remove_prefix(1);
    while (!k.empty() && (k.back() == ' ' || k.back() == '\t')) k.remove_suffix(1);
    keys.assign(k);
    value = line.substr(i + mark);
    return 1;
  }
  return 0;
}

void feed_old_line(std::string_view line, std::string& keys, std::string_view& value, bool& kept_number) {
  kept_number = false;
  size_t b1 = line.find('|');
  size_t b2 = b1 == std::string_view::npos ? b1 : line.find('|', b1 + 1);
  bool digits = b1 != std::string_view::npos && b1 > 0;
  for (size_t i = 0; digits && i < b1; ++i)
    if (line[i] < '0' || line[i] > '9') digits = false;
  if (digits && b2 != std::string_view::npos) {
    keys.assign(line.substr(0, b1));
    keys.push_back(' ');
    keys.append(line.substr(b1 + 1, b2 - b1 - 1));
    value = line.substr(b2 + 1);
    kept_number = true;
    return;
  }
  keys.assign(line.substr(0, b1));
  value = b1 == std::string_view::npos ? std::string_view{} : line.substr(b1 + 1);
}

// ---------------------------------------------------------------- entry points

long import_run(kiv_index* index, std::FILE* in, kiv_blobmap* blobmap, import_counts& counts) {
  importer imp(index, in, blobmap, counts);
  return imp.run();
}

void feed_import_report(long imported, long skipped) {
  if (skipped <= 0)
    kiv_diagf("imported %ld\n", imported);
  else
    kiv_diagf("imported %ld, skipped %ld\n", imported, skipped);
}

long feed_import_stream(kiv_index* index, std::FILE* in, import_counts& counts) {
  kiv_blobmap map;
  long r = import_run(index, in, &map, counts);
  kiv_blobmap_free(&map);
  return r < 0 ? 0 : r;
}

int feed_import(kiv_index* index) {
  kiv_blobmap map;
  import_counts counts;
  long r = import_run(index, stdin, &map, counts);
  kiv_blobmap_free(&map);
  if (r == -1) return 1;
  feed_import_report(counts.imported, counts.skipped);
  return (r < 0 || counts.failed > 0) ? 1 : 0;
}
