// kfile.cpp - the keyed side files `ktomb` and `katt`.
#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdint>

#include "engine/key.h"
#include "engine/kiv.h"
#include "engine/store.h"
#include "history/history.h"
#include "history/side.h"

namespace {

// Stores records keyed by an id and a canonical key, one text line each with a time and an
// optional hash, in two side files that share the same code. A caller's key is made canonical and
// the path built, then the side layer streams, appends to or rewrites the file. Changes need a
// lock token, and the plain reads take only a directory. The ktomb and katt functions at the end
// just bind a file name to these general ones. Look-ups under the index lock may instead be
// answered from a sorted per-thread copy, which gives the same result as the plain read.
constexpr const char* KTOMB = "ktomb";
constexpr const char* KATT = "katt";

// The canonical form of a caller's key; false for a key that has none.
bool canon_key(std::string_view key, std::string& out) {
  out = key_canonical(key);
  return !out.empty();
}

// Joins the fields without escaping, so they must be checked beforehand. An empty hash keeps its
// bars: id 7 with key k gives "7|TIME||k", which still has three bars and parses as the long form.
std::string kfile_format(long id, std::string_view time, std::string_view hash, std::string_view key) {
  std::string line = std::to_string(id);
  line += '|';
  line += time;
  line += '|';
  line += hash;
  line += '|';
  line += key;
  line += '\n';
  return line;
}

// The time is required while the hash may be empty. Both are checked before any file is touched.
bool kfile_fields_ok(long id, std::string_view time, std::string_view hash) {
  return id > 0 && id <= KIV_ID_MAX && hist_time_ok(time) && (hash.empty() || hist_hash_ok(hash));
}

// True when the line is one of (id, canonical key); key null matches every
// key of id. Unparseable lines never match (rewrites copy them unchanged).
bool line_matches(std::string_view line, long id, const std::string* canon) {
  // The leading id first: most lines are another record's, and the id is
  // all a line of another record needs reading for.
  if (side::lead_id(line) != id) return false;
  kfile_line f;
  if (kfile_parse(line, f) != 0 || f.id != id) return false;
  return !canon || f.key == *canon;
}

}  // namespace

// Accepts two forms: "id|key" and "id|time|hash|key". Scanning stops at the third bar, so later
// bars belong to the key: "7|T|H|a|b" has the key "a|b". The key is a view into the line and lives
// only as long as the line's buffer.
int kfile_parse(std::string_view line, kfile_line& out) {
  // The short form sets neither time nor hash, so they must start out empty.
  out = kfile_line{};
  size_t bars = 0, p1 = 0, p3 = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '|') continue;
    ++bars;
    if (bars == 1) p1 = i;
    if (bars == 3) {
      p3 = i;
      break;
    }
  }
  // Two bars fit neither form: "7|a|b" is refused rather than guessed at.
  if (bars == 0 || bars == 2) return -1;
  // The id is not range-checked here. Text without digits gives 0 and more than 18 digits give -1,
  // so callers compare or filter it themselves.
  out.id = side::lead_id(line.substr(0, p1));
  if (bars == 1) {
    out.key = line.substr(p1 + 1);
  } else {
    size_t p2 = line.find('|', p1 + 1);
    out.time = line.substr(p1 + 1, p2 - p1 - 1);
    out.hash = line.substr(p2 + 1, p3 - p2 - 1);
    out.key = line.substr(p3 + 1);
  }
  while (!out.key.empty() && (out.key.back() == '\r' || out.key.back() == '\n')) out.key.remove_suffix(1);
  return 0;
}

// Does not look for an earlier line of the same pair. Duplicates may pile up, and kfile_lookup
// lets the last one decide.
int kfile_append(const kiv_lock_token& lock, const char* name, long id, std::string_view time,
                 std::string_view hash, std::string_view key) {
  std::string canon, p;
  if (!kfile_fields_ok(id, time, hash) || !canon_key(key, canon)) return -1;
  if (!side::path(lock.dir(), name, p)) return -1;
  return side::append(p, kfile_format(id, time, hash, canon));
}

// A non-zero result from the callback ends the walk and becomes the return value. The key passed
// to it views the reader's line buffer, so a callback must copy what it wants to keep.
int kfile_each(const char* dir, const char* name, kfile_each_cb cb, void* user) {
  std::string p;
  if (!side::path(dir, name, p)) return -1;
  return side::read(p, [&](std::string_view line) {
    kfile_line f;
    if (kfile_parse(line, f) != 0 || f.id < 0) return 0;
    return cb(f.id, f.time, f.hash, f.key, user);
  });
}

int kfile_lookup(const char* dir, const char* name, long id, std::string_view key, std::string* time_out) {
  if (time_out) time_out->clear();
  std::string canon, p;
  if (!canon_key(key, canon) || !side::path(dir, name, p)) return -1;
  bool found = false;
  int r = side::read(p, [&](std::string_view line) {
    kfile_line f;
    if (side::lead_id(line) == id && kfile_parse(line, f) == 0 && f.id == id && f.key == canon) {
      found = true;
      if (time_out) time_out->assign(f.time);  // the last line decides
    }
    // Going on after a match is what lets a later line overwrite the time found so far.
    return 0;
  });
  if (r < 0) return -1;
  return found ? 1 : 0;
}

int kfile_contains_in(const char* dir, const char* name, long id, std::string_view key) {
  std::string canon, p;
  if (!canon_key(key, canon) || !side::path(dir, name, p)) return -1;
  // Presence needs no last line, so the first match stops the read, and its 1 is what the read
  // returns.
  return side::read(p, [&](std::string_view line) { return line_matches(line, id, &canon) ? 1 : 0; });
}

int kfile_contains(const char* dir, long id, std::string_view key) {
  return kfile_contains_in(dir, KTOMB, id, key);
}

// Drops the pair's old lines and adds the new one as the tail of the same rewrite, so both take
// effect with one rename. The tail also creates a missing file.
int kfile_replace(const kiv_lock_token& lock, const char* name, long id, std::string_view time,
                  std::string_view hash, std::string_view key) {
  std::string canon, p;
  if (!kfile_fields_ok(id, time, hash) || !canon_key(key, canon)) return -1;
  if (!side::path(lock.dir(), name, p)) return -1;
  return side::rewrite(p, false, kfile_format(id, time, hash, canon),
                       [&](std::string_view line, std::string&) {
                         return line_matches(line, id, &canon) ? side::keep::drop : side::keep::copy;
                       });
}

// A null key drops every line of the id. When no line is left the file itself is deleted.
int kfile_remove(const kiv_lock_token& lock, const char* name, long id, const std::string_view* key) {
  std::string canon, p;
  if (key && !canon_key(*key, canon)) return -1;
  if (!side::path(lock.dir(), name, p)) return -1;
  const std::string* want = key ? &canon : nullptr;
  return side::rewrite(p, true, {}, [&](std::string_view line, std::string&) {
    return line_matches(line, id, want) ? side::keep::drop : side::keep::copy;
  });
}

int kfile_remove_many(const kiv_lock_token& lock, const char* name, const std::vector<long>& ids,
                      const std::string_view* key) {
  if (ids.empty()) return 0;
  std::string canon, p;
  if (key && !canon_key(*key, canon)) return -1;
  if (!side::path(lock.dir(), name, p)) return -1;
  // One pass over the file serves all ids, each line costing a binary search. Repeated ids do no
  // harm.
  std::vector<long> sorted(ids);
  std::sort(sorted.begin(), sorted.end());
  return side::rewrite(p, true, {}, [&](std::string_view line, std::string&) {
    kfile_line f;
    if (kfile_parse(line, f) != 0 || !std::binary_search(sorted.begin(), sorted.end(), f.id))
      return side::keep::copy;
    return (!key || f.key == canon) ? side::keep::drop : side::keep::copy;
  });
}

// Swaps the hash in the id's lines, whatever their key. Lines without a hash, lines already
// carrying the new one and lines later than up_to stay as they are; an empty up_to sets no limit.
int kfile_rehash(const kiv_lock_token& lock, const char* name, long id, std::string_view new_hash,
                 std::string_view up_to) {
  if (!hist_hash_ok(new_hash)) return -1;
  std::string p;
  if (!side::path(lock.dir(), name, p)) return -1;
  return side::rewrite(p, false, {}, [&](std::string_view line, std::string& out) {
    kfile_line f;
    if (kfile_parse(line, f) != 0 || f.id != id || f.hash.empty() || f.hash == new_hash ||
        (!up_to.empty() && f.time > up_to))
      return side::keep::copy;
    // Text in out takes the dropped line's place, so file order, and with it which line is last
    // for a pair, does not change.
    out = kfile_format(id, f.time, new_hash, f.key);
    return side::keep::drop;
  });
}

// Judged by size alone: a file holding nothing but unparseable lines still counts as active.
int kfile_active(const char* dir, const char* name) {
  std::string p;
  if (!side::path(dir, name, p)) return -1;
  return side::active(p);
}

// ---------------------------------------------------------------- held look-ups

namespace {

// A keyed file (ktomb or katt) as read once for a hold (side::held_file):
// every whole line, and for each line that parses, its (id, key) and where
// it starts, in file order within each pair, so the last line decides as
// it does for kfile_lookup.
struct kfile_memo {
  side::held_file held;
  // Owns the bytes that the entries' keys view, so it must not change while lines is in use.
  std::string text;
  struct entry {
    long id;
    std::string_view key;
    // Offset of the line in text, from which the time is parsed again on demand.
    uint32_t at;
  };
  std::vector<entry> lines;
};

// One copy per file and thread, so no locking is needed. Look-ups for different directories on one
// thread displace each other's copy.
thread_local kfile_memo k_memos[2];  // ktomb, katt

// Leaves out the offset on purpose: equal pairs must compare equal for the stable sort and
// upper_bound to find the last line.
bool entry_less(const kfile_memo::entry& a, const kfile_memo::entry& b) {
  return a.id != b.id ? a.id < b.id : a.key < b.key;
}

// Returns null when there is no copy to use, and the caller then reads the file. The index lock
// must be held. The pointer is good until this thread next refills the same copy.
const kfile_memo* kfile_held(kiv_index* index, const char* name) {
  assert(kiv_lock_held(index));
  std::string p;
  if (!side::path(index->dir, name, p)) return nullptr;
  kfile_memo& m = k_memos[std::string_view(name) == KATT ? 1 : 0];
  if (side::held_valid(m.held, index, p)) return &m;
  // With three look-ups in one hold, the first gets null, the second reads the copy and the third
  // reuses it. A write to either side file makes the copy stale, and the next look-up reads it
  // again. The identity is taken before the read, so that a change during it shows up later.
  if (!side::held_worth_keeping(m.held, index) || side::held_begin(m.held, index, p) != 0) return nullptr;
  m.text.clear();
  m.lines.clear();
  std::vector<uint32_t> starts;
  int r = 0;
  // A missing file gives a valid empty copy, which answers "not found" without opening anything.
  if (m.held.info.exists) {
    r = side::read(p, [&](std::string_view line) {
      // Offsets are 32 bits wide; a file too large for them is not kept.
      if (m.text.size() + line.size() + 1 > UINT32_MAX) return -1;
      starts.push_back(static_cast<uint32_t>(m.text.size()));
      m.text.append(line);
      m.text.push_back('\n');
      return 0;
    });
  }
  if (r != 0) {
    // held_begin has already marked the copy as good, so without this a half-read text would
    // answer the next look-up.
    side::held_drop(m.held);
    return nullptr;
  }
  // Views into the text are taken once it has stopped growing.
  std::string_view t(m.text);
  for (uint32_t at : starts) {
    std::string_view line = t.substr(at, t.find('\n', at) - at);
    kfile_line f;
    if (kfile_parse(line, f) == 0) m.lines.push_back({f.id, f.key, at});
  }
  // Stability keeps lines of the same pair in file order.
  std::stable_sort(m.lines.begin(), m.lines.end(), entry_less);
  return &m;
}

}  // namespace

static int kfile_lookup_locked(kiv_index* index, const char* name, long id, std::string_view key,
                               std::string* time_out) {
  if (time_out) time_out->clear();
  std::string canon;
  if (!canon_key(key, canon)) return -1;
  const kfile_memo* m = kfile_held(index, name);
  // Not kept (the hold's first question, a file that is no regular file,
  // an error): the plain read answers, and reports what it refuses.
  if (!m) return kfile_lookup(index->dir, name, id, key, time_out);
  kfile_memo::entry want{id, canon, 0};
  // Lands just past the last entry equal to the wanted pair, so the one before it is the deciding
  // line. With (7,a), (7,a), (9,b) and (7,a) wanted, hi is the third entry and hi - 1 the later
  // (7,a).
  auto hi = std::upper_bound(m->lines.begin(), m->lines.end(), want, entry_less);
  if (hi == m->lines.begin() || (hi - 1)->id != id || (hi - 1)->key != canon) return 0;
  if (time_out) {
    std::string_view t(m->text);
    uint32_t at = (hi - 1)->at;
    kfile_line f;
    if (kfile_parse(t.substr(at, t.find('\n', at) - at), f) == 0) time_out->assign(f.time);
  }
  return 1;
}

// ---------------------------------------------------------------- ktomb

int ktomb_lookup_locked(kiv_index* index, long id, std::string_view key, std::string* time_out) {
  return kfile_lookup_locked(index, KTOMB, id, key, time_out);
}

int ktomb_active(const char* dir) { return kfile_active(dir, KTOMB); }
int ktomb_append(const kiv_lock_token& lock, long id, std::string_view time, std::string_view hash,
                 std::string_view key) {
  return kfile_append(lock, KTOMB, id, time, hash, key);
}
// Leaves one line for the pair, where ktomb_append keeps the earlier ones.
int ktomb_set(const kiv_lock_token& lock, long id, std::string_view time, std::string_view hash,
              std::string_view key) {
  return kfile_replace(lock, KTOMB, id, time, hash, key);
}
int ktomb_each(const char* dir, kfile_each_cb cb, void* user) { return kfile_each(dir, KTOMB, cb, user); }
int ktomb_contains(const char* dir, long id, std::string_view key) {
  return kfile_contains_in(dir, KTOMB, id, key);
}
int ktomb_lookup(const char* dir, long id, std::string_view key, std::string* time_out) {
  return kfile_lookup(dir, KTOMB, id, key, time_out);
}
int ktomb_remove(const kiv_lock_token& lock, long id, std::string_view key) {
  // Most keys filed again were never removed: the file is left as it is
  // without being read again when this hold's copy has no line to drop.
  int had = ktomb_lookup_locked(lock.index(), id, key, nullptr);
  // Only a definite "not found" ends here. After an error the removal still runs and reports its
  // own result.
  if (had == 0) return 0;
  return kfile_remove(lock, KTOMB, id, &key);
}
int ktomb_rehash(const kiv_lock_token& lock, long id, std::string_view new_hash, std::string_view up_to) {
  return kfile_rehash(lock, KTOMB, id, new_hash, up_to);
}

// ---------------------------------------------------------------- katt

int katt_active(const char* dir) { return kfile_active(dir, KATT); }
int katt_lookup(const char* dir, long id, std::string_view key, std::string* time_out) {
  return kfile_lookup(dir, KATT, id, key, time_out);
}
int katt_lookup_locked(kiv_index* index, long id, std::string_view key, std::string* time_out) {
  return kfile_lookup_locked(index, KATT, id, key, time_out);
}
// Replaces the pair's lines, while katt_add puts another line after them.
int katt_set(const kiv_lock_token& lock, long id, std::string_view time, std::string_view hash,
             std::string_view key) {
  return kfile_replace(lock, KATT, id, time, hash, key);
}
int katt_add(const kiv_lock_token& lock, long id, std::string_view time, std::string_view hash,
             std::string_view key) {
  return kfile_append(lock, KATT, id, time, hash, key);
}
int katt_each(const char* dir, kfile_each_cb cb, void* user) { return kfile_each(dir, KATT, cb, user); }
// Goes straight to the rewrite without a look-up first; a null key forgets every key of the id.
int katt_forget(const kiv_lock_token& lock, long id, const std::string_view* key) {
  return kfile_remove(lock, KATT, id, key);
}
int katt_rehash(const kiv_lock_token& lock, long id, std::string_view new_hash, std::string_view up_to) {
  return kfile_rehash(lock, KATT, id, new_hash, up_to);
}
int katt_forget_many(const kiv_lock_token& lock, const std::vector<long>& ids, const std::string_view* key) {
  return kfile_remove_many(lock, KATT, ids, key);
}
