// edits.cpp - the edit log `edits` and its in-memory chain table.
#include <cstdlib>
#include <unordered_map>

#include "engine/store.h"
#include "history/history.h"
#include "history/side.h"
#include "platform/platform.h"

namespace {

constexpr const char* EDITS = "edits";
constexpr int MAX_PASSES = 32;

// The fields are views into the line passed to edit_split, so they last only as long as that
// line's buffer.
struct edit_fields {
  std::string_view time, old_hash, value;
};

// TIME|OLD_HASH|NEW_VALUE; false when the line has fewer than two '|'.
bool edit_split(std::string_view line, edit_fields& f) {
  size_t a = line.find('|');
  if (a == std::string_view::npos) return false;
  // Only the first two '|' split the line, so a value may itself contain '|': "T|H|a|b" gives the
  // value "a|b".
  size_t b = line.find('|', a + 1);
  if (b == std::string_view::npos) return false;
  f.time = line.substr(0, a);
  f.old_hash = line.substr(a + 1, b - a - 1);
  f.value = line.substr(b + 1);
  return true;
}

// 16 hex digits (either case, as strtoull reads them) as a number.
bool hash_number(std::string_view text, uint64_t& out) {
  // Exactly 16 digits of 4 bits each fill the 64-bit result, so the shift below cannot lose a
  // digit.
  if (text.size() != 16) return false;
  uint64_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  out = v;
  return true;
}

// Relies on mask being a power of two minus one: with 32 buckets the mask is 31, and a hash ending
// in 0x2b lands in bucket 11.
unsigned bucket_of(const kiv_edits_mem& t, uint64_t h) {
  return static_cast<unsigned>(h & 0xffffffffu) & t.mask;
}

std::string edit_format(std::string_view time, std::string_view old_hash, std::string_view value) {
  std::string line;
  line.reserve(time.size() + old_hash.size() + value.size() + 3);
  line += time;
  line += '|';
  line += old_hash;
  line += '|';
  line += value;
  line += '\n';
  return line;
}

}  // namespace

int edits_append(const kiv_lock_token& lock, std::string_view time, std::string_view old_hash,
                 std::string_view new_value) {
  // hist_time_ok accepts an empty time, which an edit may not have, hence the separate test.
  if (time.empty() || !hist_time_ok(time) || !hist_hash_ok(old_hash)) return -1;
  // A line feed inside the value would end the line early, and the loader strips trailing CRs, so
  // neither could be read back intact.
  if (new_value.size() > KIV_VALUE_MAX || new_value.find_first_of("\r\n") != std::string_view::npos)
    return -1;
  std::string p;
  if (!side::path(lock.dir(), EDITS, p)) return -1;
  return side::append(p, edit_format(time, old_hash, new_value));
}

int edits_each(const char* dir, edits_each_cb cb, void* user) {
  std::string p;
  if (!side::path(dir, EDITS, p)) return -1;
  int r = side::read(p, [&](std::string_view line) {
    edit_fields f;
    if (!edit_split(line, f)) return 0;
    // Any non-zero callback result becomes 1, so a callback returning -1 is not mistaken for a
    // read error.
    return cb(f.time, f.old_hash, f.value, user) != 0 ? 1 : 0;
  });
  return r < 0 ? -1 : r;
}

int edits_active(const char* dir) {
  std::string p;
  if (!side::path(dir, EDITS, p)) return -1;
  return side::active(p);
}

int edits_latest(const char* dir, std::string_view old_hash, std::string& time) {
  time.clear();
  int a = edits_active(dir);
  if (a <= 0) return a;
  std::string p;
  if (!side::path(dir, EDITS, p)) return -1;
  int r = side::read(p, [&](std::string_view line) {
    edit_fields f;
    // Times compare as strings. time starts empty, so the first matching line with a non-empty
    // time is taken and later lines replace it only when strictly greater.
    if (edit_split(line, f) && f.old_hash == old_hash && f.time > std::string_view(time)) time.assign(f.time);
    return 0;
  });
  if (r < 0) return -1;
  return time.empty() ? 0 : 1;
}

int edits_known(const char* dir, std::string_view old_hash, std::string_view time) {
  std::string p;
  if (!side::path(dir, EDITS, p)) return -1;
  return side::read(p, [&](std::string_view line) {
    edit_fields f;
    return edit_split(line, f) && f.old_hash == old_hash && f.time >= time ? 1 : 0;
  });
}

void edits_mem_free(kiv_edits_mem& table) { table = kiv_edits_mem{}; }

int edits_mem_load(const char* dir, kiv_edits_mem& table) {
  // Emptying the table first means a missing or unreadable log leaves no entries from an earlier
  // load.
  edits_mem_free(table);
  std::string p, raw;
  if (!side::path(dir, EDITS, p)) return -1;
  int r = fs_read_file(p, raw);  // the whole log in one read
  if (r == 0) return 0;
  if (r < 0) return -1;
  // The views stored below point into this buffer, so text must not be changed while the table is
  // in use.
  table.text.assign(raw.begin(), raw.end());
  std::string_view all(table.text.data(), table.text.size());
  size_t pos = 0;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    if (nl == std::string_view::npos) break;  // a torn last line is not an edit
    std::string_view line = all.substr(pos, nl - pos);
    pos = nl + 1;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    edit_fields f;
    if (!edit_split(line, f)) continue;
    uint64_t h = 0;
    if (!hash_number(f.old_hash, h)) h = 0;
    // The four vectors grow together, so one index names the same line in all of them, even when
    // its hash did not parse.
    table.times.push_back(f.time);
    table.olds.push_back(f.old_hash);
    table.values.push_back(f.value);
    table.hashes.push_back(h);
  }
  // The cap keeps count within int and lets the bucket doubling below finish without overflowing
  // unsigned.
  if (table.times.size() > static_cast<size_t>(INT32_MAX / 4)) {
    edits_mem_free(table);
    return -1;
  }
  table.count = static_cast<int>(table.times.size());
  if (table.count == 0) return 0;
  // At least two buckets per entry keeps chains short: 8 entries get 16 buckets, 9 get 32.
  unsigned buckets = 16;
  if (table.count > 8)
    while (buckets < 2u * static_cast<unsigned>(table.count)) buckets <<= 1;
  table.mask = buckets - 1;
  table.heads.assign(buckets, -1);
  table.next.assign(static_cast<size_t>(table.count), -1);
  // Built from the back so every chain lists its entries in file order.
  for (int i = table.count - 1; i >= 0; --i) {
    unsigned b = bucket_of(table, table.hashes[static_cast<size_t>(i)]);
    table.next[static_cast<size_t>(i)] = table.heads[b];
    table.heads[b] = i;
  }
  return 0;
}

int edits_mem_lookup(const kiv_edits_mem& table, std::string_view hash_text, std::string_view after,
                     std::string* out) {
  // An empty table has no heads, so indexing them further down would read out of bounds.
  if (table.count == 0) return 0;
  uint64_t current = 0;
  if (!hash_number(hash_text, current)) return 0;
  std::string value, last;
  bool result = false;
  // Invariant: within a pass edits are followed forward in file order with
  // non-decreasing times; a later pass may go back in the file, but only to
  // strictly later times. The pass bound ends circular histories.
  for (int pass = 0; pass < MAX_PASSES; ++pass) {
    int floor = -1;
    bool progressed = false;
    int i = table.heads[bucket_of(table, current)];
    while (i != -1) {
      size_t k = static_cast<size_t>(i);
      std::string_view t = table.times[k];
      // Equal times pass only in pass 0, where floor already forces progress through the file;
      // later passes need a strictly later time, or edits of one second could be followed round
      // again.
      bool applies = i > floor && table.hashes[k] == current && t >= after &&
                     (pass == 0 ? t >= std::string_view(last) : t > std::string_view(last));
      if (!applies) {
        i = table.next[k];
        continue;
      }
      value.assign(table.values[k]);
      // The next step looks for edits whose old hash is that of the value just reached, so the
      // walk moves to another bucket.
      current = content_hash64(value);
      last.assign(t.substr(0, 23));
      floor = i;
      progressed = result = true;
      i = table.heads[bucket_of(table, current)];
    }
    // A pass without a step leaves current and last unchanged, so further passes would find
    // nothing either.
    if (!progressed) break;
  }
  if (!result) return 0;
  if (out) *out = std::move(value);
  return 1;
}

int edits_lookup(const char* dir, std::string_view hash_text, std::string_view after, std::string* out) {
  kiv_edits_mem table;
  if (edits_mem_load(dir, table) != 0) return -1;
  return edits_mem_lookup(table, hash_text, after, out);
}

// Every line keeps its time and old hash but gets its chain's final value: A to B and B to C
// become A to C and B to C, provided a live record holds C.
int edits_purge(const kiv_lock_token& lock) {
  int a = edits_active(lock.dir());
  if (a <= 0) return a;
  kiv_edits_mem table;
  if (edits_mem_load(lock.dir(), table) != 0) return -1;
  // The value each line's chain ends at, all taken from the log as it was.
  std::vector<std::string> finals(static_cast<size_t>(table.count));
  // The keys are views into finals, so those strings must not change or move while holder is in
  // use. An id of 0 means no record found yet.
  std::unordered_map<std::string_view, long> holder;  // final value -> first record storing it
  for (int i = 0; i < table.count; ++i) {
    size_t k = static_cast<size_t>(i);
    // When no chain can be followed, for example because the old hash is not 16 hex digits, the
    // line's own value counts as final.
    if (edits_mem_lookup(table, table.olds[k], {}, &finals[k]) != 1) finals[k].assign(table.values[k]);
  }
  for (const std::string& v : finals) holder.emplace(v, 0);
  // One store walk finds the first record of every final value.
  size_t unresolved = holder.size();
  int w = store_each(lock.dir(), [&](const store_line& line, int64_t) {
    auto it = holder.find(line.value);
    if (it != holder.end() && it->second == 0) {
      it->second = line.id;
      if (--unresolved == 0) return 1;
    }
    return 0;
  });
  if (w < 0) return -1;
  tomb_set dead;
  if (tomb_set_load(lock.dir(), dead) != 0) return -1;
  std::string p;
  if (!side::path(lock.dir(), EDITS, p)) return -1;
  staging_file stage;
  if (stage.open(p + ".new", p) != 0) return -1;
  for (int i = 0; i < table.count; ++i) {
    size_t k = static_cast<size_t>(i);
    long id = holder[finals[k]];
    // Drops a line whose final value no record stores, whose record is deleted, or whose chain
    // returns to its start: with A to B then a later B to A, the first line would only map A to
    // itself.
    if (id <= 0 || dead.contains(id) || content_hash(finals[k]) == table.olds[k]) continue;
    if (stage.write(edit_format(table.times[k], table.olds[k], finals[k])) != 0) return -1;
  }
  // A crash before the rename keeps the old log whole.
  return stage.commit();
}
