// edit.cpp - record edits and their merge forms.
#include "engine/edit.h"

#include <cassert>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/key.h"
#include "engine/result.h"
#include "engine/store.h"
#include "engine/vhint.h"
#include "history/history.h"
#include "platform/log.h"
#include "platform/platform.h"

namespace {

inline constexpr size_t DISCARD_COPY_MAX = 4096;

// A time later than now is replaced by now (a peer's clock may run ahead).
std::string cap_to_now(const char* time) {
  std::string now;
  if (store_now(now) == 0 && std::string_view(time) > std::string_view(now)) return now;
  return time;
}

// Writes the shifted copy of `off` to off.tmp: every offset after `after`
// moves by delta. 1 written, 0 no `off`, -1 error.
int off_shift_copy(const char* dir, int64_t after, int64_t delta, staging_file& out) {
  std::string path, tmp;
  if (!kiv_path(dir, "off", path) || !kiv_path(dir, "off.tmp", tmp)) return -1;
  unique_fd fd;
  int o = fs_open(path, KIV_O_READ, fd);
  if (o <= 0) return o;
  if (out.open(tmp, path) != 0) return -1;
  char block[OFF_ENTRY * 1024];
  int64_t pos = 0;
  for (;;) {
    int64_t got = fs_pread(fd.get(), block, sizeof block, pos);
    if (got < 0) return -1;
    if (got == 0) break;
    if (got % OFF_ENTRY != 0) return -1;  // not a whole table: let it go
    for (int64_t i = 0; i < got; i += OFF_ENTRY) {
      char* e = block + i;
      int64_t v = 0;
      if (off_parse_entry(e, v) && v != 0 && v - 1 > after) {
        std::string ne = off_format(v - 1 + delta < 0 ? -1 : v - 1 + delta);
        std::memcpy(e, ne.data(), OFF_ENTRY);
      }
    }
    if (out.write(std::string_view(block, static_cast<size_t>(got))) != 0) return -1;
    pos += got;
  }
  return 1;
}

// The record's line with its value replaced; refuses (with the message) a
// line above the limit. 0 / -1.
int replaced_line(long id, const store_line& l, std::string_view new_value, std::string& line) {
  line = store_format(id, l.time, l.keys, new_value);
  if (line.size() <= KIV_LINE_MAX) return 0;
  kiv_diagf("kiv: record too long (%d bytes; max %d) -- use --doc for large values\n",
            static_cast<int>(line.size()), static_cast<int>(KIV_LINE_MAX));
  return -1;
}

}  // namespace

// ---------------------------------------------------------------- linking

int add_link_locked(kiv_index* index, long id, std::string_view value, int stamp, const char* merge_time) {
  assert(kiv_lock_held(index));
  const char* dir = index->dir;
  int dead = tomb_contains(dir, id);
  if (dead != 0) return -1;
  // The record's keys from its first line and the value's holder from the
  // value hint (checked against the store), not from a walk of the store.
  std::string keys, buf;
  store_line first;
  int f = store_first_line(dir, id, buf, first);
  if (f < 0) return -1;
  bool have = f == 1;
  if (have) keys.assign(first.keys);
  long holder = 0;
  if (store_find_value(index, value, &holder) < 0) return -1;
  if (holder == id) return 0;
  if (holder != 0) return KIV_VALUE_HELD;
  if (!have) return -1;
  std::string time;
  // A local link is dated after everything the index holds for the record,
  // its own stored time included. The line's time and the stamp read the
  // record's side-file times once: the link's lines change none of them.
  kiv_time_memo memo;
  if (merge_time && merge_time[0] && store_time_ok(merge_time)) {
    time = merge_time;
  } else {
    // And after the latest edit that replaced the value elsewhere: a link
    // dated at or before it would be replayed, wherever it arrives, into
    // what the value was edited to, which is stored already.
    std::string edited;
    if (edits_latest(dir, content_hash(value), edited) < 0) return -1;
    std::string_view base = std::string_view(edited) > first.time ? std::string_view(edited) : first.time;
    if (kiv_local_time(index->dir, id, base, time, true, &memo) != 0) time.clear();
  }
  if (store_line_ok(id, time, keys, value) != 0) return -1;
  if (multi_append_locked(index, id) != 0) return -1;
  // A crash after the multi line and before the store line leaves a record
  // listed as multi-link with one value: readers then walk, which is correct.
  if (store_append_locked(index, id, time, keys, value, nullptr) != 0) return -1;
  debug("add: appended link to id=%ld", id);
  if (stamp) mts_stamp(index, id, &memo);
  return 0;
}

int kiv_add(kiv_index* index, long id, std::string_view value) {
  kiv_write_lock lock(index);
  if (!lock.ok()) return -1;
  int r = add_link_locked(index, id, value, 1, nullptr);
  // A link reported added is on disk.
  if (r == 0 && store_sync_locked(index) != 0) return -1;
  return r;
}

// ---------------------------------------------------------------- replacing

namespace {

// Which of the record's lines an edit replaces: the one holding the old
// value, given as the value itself or as its hash.
struct old_match {
  const std::string_view* value = nullptr;
  uint64_t hash = 0;  // when value is null
  bool operator()(std::string_view v) const { return value ? v == *value : content_hash64(v) == hash; }
};

// What the replacement left for the steps after it.
struct replaced_info {
  bool first_line = false;  // the record's first value was replaced
  std::string discarded;    // the old value, for on_discard (empty: too long to copy)
};

void note_replaced(const store_line& l, bool first, replaced_info& info) {
  info.first_line = first;
  if (l.value.size() < DISCARD_COPY_MAX) info.discarded = std::string(l.value);
}

// A record with one line, placed through `off`: only that line is new and
// the rest of the store is copied as it stands. 1 replaced; 0 the record
// has more lines, or its line does not hold the old value; -1.
int replace_only_line_locked(kiv_index* index, long id, const old_match& old, std::string_view new_value,
                             replaced_info& info) {
  std::string raw;
  int64_t start = -1;
  int f = store_only_line_locked(index, id, raw, start);
  if (f < 0) return -1;
  store_line l;
  if (f != 1 || store_parse(raw, l) != 0 || !old(l.value)) return 0;
  store_splice sp;
  sp.start = start;
  sp.old_len = static_cast<int64_t>(raw.size());
  if (replaced_line(id, l, new_value, sp.line) != 0) return -1;
  note_replaced(l, true, info);
  uint64_t nh = vhint_hash(new_value);
  std::vector<store_splice> one;
  one.push_back(std::move(sp));
  return store_splice_locked(index, std::move(one), &nh, id) == 0 ? 1 : -1;
}

// Otherwise the store is copied line by line with the matching line of the
// record replaced, and `off` shifted behind it. 0 / -1 (also when no line
// of the record holds the old value).
int replace_by_walk_locked(kiv_index* index, long id, const old_match& old, std::string_view new_value,
                           replaced_info& info) {
  const char* dir = index->dir;
  std::string spath, tmp, offp;
  if (!kiv_path(dir, "store", spath) || !kiv_path(dir, "store.new", tmp) || !kiv_path(dir, "off", offp))
    return -1;
  unique_fd in;
  if (fs_open(spath, KIV_O_READ, in) != 1) return -1;
  staging_file out;
  if (out.open(tmp, spath) != 0) return -1;
  line_reader rd(in.get());
  std::string raw;
  bool replaced = false, seen = false;
  int64_t offset = -1, delta = 0;
  for (;;) {
    int r = rd.read_line(raw, SIZE_MAX);
    if (r == 0) break;
    if (r < 0) return -1;
    store_line l;
    bool mine = !replaced && store_parse(raw, l) == 0 && l.id == id;
    if (mine) {
      if (old(l.value)) {
        std::string line;
        if (replaced_line(id, l, new_value, line) != 0) return -1;
        size_t old_len = raw.size() + (raw.back() == '\n' ? 0 : 1);
        offset = rd.offset();
        delta = static_cast<int64_t>(line.size()) - static_cast<int64_t>(old_len);
        note_replaced(l, !seen, info);
        replaced = true;
        if (out.write(line) != 0) return -1;
        continue;
      }
      seen = true;
    }
    if (out.write(raw) != 0) return -1;
    if (raw.back() != '\n' && out.write("\n") != 0) return -1;
  }
  if (!replaced) return -1;
  // `off` keeps working through the edit: its shifted copy is staged first,
  // the old one goes before the new store is in, the copy follows it.
  staging_file offcopy;
  int oc = off_shift_copy(dir, offset, delta, offcopy);
  bool hinted = vhint_valid_locked(index);
  vhint_add_locked(index, vhint_hash(new_value), id);
  if (fs_remove(offp) != 0) return -1;
  if (out.commit() != 0) return -1;
  if (hinted) vhint_seal_locked(index);
  if (oc == 1 && offcopy.commit() != 0) (void)fs_remove(offp);
  return 0;
}

// The history of a replacement made in the store: the edit for other
// devices, the end of a deletion of the new value, the survival slot moved
// up to the edit, and the key history moved to the new first value.
void record_replacement_locked(kiv_index* index, long id, const std::string& old_hash,
                               std::string_view new_value, const char* edit_time, bool first_line) {
  const kiv_lock_token held = kiv_held(index);
  const char* dir = index->dir;
  std::string nhash = content_hash(new_value);
  if (edit_time && edit_time[0]) {
    if (edits_append(held, edit_time, old_hash, new_value) != 0)
      kiv_diagf(
          "kiv: warning: record %ld was edited, but the edit could not\n"
          "     be recorded for other devices; they keep the old value\n",
          id);
  }
  std::string tt;
  long tid = 0;
  if (tomb_lookup_hash(dir, nhash, &tt, &tid) == 1) (void)tomb_remove_hash(held, nhash);
  if (edit_time && edit_time[0]) {
    std::string back;
    int g = sts_get(dir, id, &back);
    if (g == 0 || (g == 1 && back < std::string_view(edit_time))) (void)sts_set(held, id, edit_time);
  }
  if (first_line) {
    // Key tombstones and attachments name the record by its first value.
    // Those dated after the edit were made on the old value by a device
    // that did not know the edit: they keep naming it, so that where the
    // value was also edited another way (its record forked) they reach
    // every fork, as they would have had they travelled before the edit.
    std::string_view up_to = edit_time ? std::string_view(edit_time) : std::string_view{};
    if (ktomb_rehash(held, id, nhash, up_to) != 0 || katt_rehash(held, id, nhash, up_to) != 0)
      kiv_diagf("kiv: warning: record %ld: its key history could not be moved to the new value\n", id);
  }
}

}  // namespace

int set_value_core_locked(kiv_index* index, long id, const std::string_view* old_value,
                          const std::string_view* old_hash, std::string_view new_value, const char* edit_time,
                          int stamp, kiv_time_memo* memo) {
  assert(kiv_lock_held(index));
  if ((old_value == nullptr) == (old_hash == nullptr)) return -1;
  if (store_line_ok(id, "", "", new_value) != 0) return -1;
  old_match old;
  if (old_hash) {
    if (!hist_hash_ok(*old_hash)) return -1;
    old.hash = std::stoull(std::string(*old_hash), nullptr, 16);
  } else {
    old.value = old_value;
  }
  replaced_info info;
  int only = replace_only_line_locked(index, id, old, new_value, info);
  if (only < 0) return -1;
  if (only == 0 && replace_by_walk_locked(index, id, old, new_value, info) != 0) return -1;
  if (stamp) mts_stamp(index, id, memo);
  record_replacement_locked(index, id, old_hash ? std::string(*old_hash) : content_hash(*old_value),
                            new_value, edit_time, info.first_line);
  if (index->on_discard && !info.discarded.empty())
    index->on_discard(info.discarded.c_str(), index->on_discard_data);
  debug("set_value: id=%ld value replaced", id);
  return 0;
}

int kiv_set_value(kiv_index* index, long id, std::string_view old_value, std::string_view new_value) {
  if (new_value.find_first_of("\r\n") != std::string_view::npos) {
    kiv_diag("kiv: value spans multiple lines -- use --doc for multi-line/large values\n");
    return -1;
  }
  if (old_value == new_value) return 0;
  kiv_write_lock lock(index);
  if (!lock.ok()) return -1;
  if (tomb_contains(index->dir, id) != 0) return -1;
  long holder = 0;
  int f = store_find_value(index, new_value, &holder);
  if (f < 0) return -1;
  if (f == 1) {
    if (holder == id) return KIV_VALUE_HELD;
    int d = tomb_contains(index->dir, holder);
    if (d < 0) return -1;
    return d == 1 ? KIV_VALUE_HELD_DELETED : KIV_VALUE_HELD;
  }
  // Dated after the record's own time too: an edit dated before a record
  // that arrived from a device with a clock ahead would lose to that copy.
  std::string now, buf;
  store_line first;
  std::string_view stored =
      store_first_line(index->dir, id, buf, first) == 1 ? first.time : std::string_view{};
  // And after the latest edit that replaced the new value elsewhere, as a
  // save of such a value is: an edit dated at or before that one would be
  // replayed into what the value was edited to wherever it arrives.
  std::string edited;
  if (edits_latest(index->dir, content_hash(new_value), edited) < 0) return -1;
  if (std::string_view(edited) > stored) stored = edited;
  // The edit time and the stamp read the record's side-file times once:
  // nothing in between changes them.
  kiv_time_memo memo;
  if (kiv_local_time(index->dir, id, stored, now, true, &memo) != 0) now.clear();
  return set_value_core_locked(index, id, &old_value, nullptr, new_value, now.c_str(), 1, &memo);
}

// ---------------------------------------------------------------- keys

int kiv_update(kiv_index* index, long id, std::string_view keys) {
  kiv_write_lock lock(index);
  if (!lock.ok()) return -1;
  if (tomb_contains(index->dir, id) != 0) return -1;
  std::string buf;
  store_line l;
  if (store_first_line(index->dir, id, buf, l) != 1) return -1;
  // The key stamps and the edit stamp read the record's side-file times once.
  kiv_time_memo memo;
  if (kiv_post_keys_locked(index, keys, id, nullptr, 0, &memo) != 0) return -1;
  mts_stamp(index, id, &memo);
  debug("update: id=%ld keys='%s'", id, std::string(keys).c_str());
  return 0;
}

int record_has_key(const char* dir, long id, std::string_view canonical) {
  std::string buf;
  store_line l;
  int r = store_first_line(dir, id, buf, l);
  if (r < 0) return -1;
  if (r == 0) return 0;
  bool match = false;
  key_tokens(l.keys, [&](std::string_view t) {
    std::string c;
    if (!match && key_encode(key_clean(t), c) == 0 && c == canonical) match = true;
  });
  if (!match) return 0;
  int k = ktomb_contains(dir, id, canonical);
  if (k < 0) return -1;
  return k == 1 ? 0 : 1;
}

// ---------------------------------------------------------------- merge forms

namespace {

// Applies one received attachment to a known record; store KEYS changes are
// collected in pending. 0 / -1.
int att_apply_locked(kiv_index* index, long id, std::string_view hash, std::string_view key, const char* time,
                     std::unordered_map<long, store_rewrite>* pending) {
  const kiv_lock_token held = kiv_held(index);
  const char* dir = index->dir;
  int dead = tomb_contains(dir, id);
  if (dead < 0) return -1;
  if (dead == 1) return 0;
  std::string at, kt;
  int ha = katt_lookup(dir, id, key, &at);
  if (ha < 0) return -1;
  if (ha == 1 && !(at < std::string_view(time))) return 0;
  int hk = ktomb_lookup(dir, id, key, &kt);
  if (hk < 0) return -1;
  if (hk == 1 && !kt.empty() && !(kt < std::string_view(time))) return 0;
  if (ha == 0 && hk == 0) {
    // A key the record's own line carries is dated by the record's time:
    // an attachment dated no later changes nothing, and recording it would
    // date the key earlier than it is.
    std::string buf;
    store_line l;
    if (store_first_line(dir, id, buf, l) != 1) return -1;
    if (!(l.time < std::string_view(time)) && record_has_key(dir, id, key_canonical(key)) == 1) return 0;
  }
  if ((ha == 1 ? katt_set(held, id, time, hash, key) : katt_add(held, id, time, hash, key)) != 0) return -1;
  if (kiv_post_keys_deferred_locked(index, key, id, time, 0, pending) != 0) {
    std::string_view kv(key);
    (void)katt_forget(held, id, &kv);
    return -1;
  }
  return 0;
}

}  // namespace

int kiv_merge_put_key(kiv_index* index, std::string_view tag, std::string_view value, const char* time) {
  if (!index || value.empty() || !time || !kiv_scope_key_ok(tag) || !store_time_ok(time) || !time[0])
    return -1;
  std::string t = cap_to_now(time);
  index->created = 0;
  kiv_write_lock lock(index);
  if (!lock.ok()) return -1;
  const char* dir = index->dir;
  long rid = 0;
  int f = store_find_value(index, value, &rid);
  if (f < 0) return -1;
  int dead = 0;
  if (f == 1) {
    dead = tomb_contains(dir, rid);
    if (dead < 0) return -1;
    if (kiv_record_values(dir, rid) > 1) return 0;  // multi-link records are left alone
    if (dead == 0) {
      std::string canon;
      if (key_encode(tag, canon) != 0) return -1;
      int has = record_has_key(dir, rid, canon);
      if (has < 0) return -1;
      if (has == 1) return 0;
      if (att_apply_locked(index, rid, content_hash(value), tag, t.c_str(), nullptr) != 0) return -1;
      has = record_has_key(dir, rid, canon);
      return has < 0 ? -1 : has;
    }
  }
  long r = kiv_put_at_k_resolved_locked(index, tag, value, t.c_str(), t.c_str(), f == 1 ? rid : 0);
  if (r <= 0) return -1;
  if (index->created) return 2;
  if (f == 1 && dead == 1) {
    int still = tomb_contains(dir, rid);
    if (still < 0) return -1;
    return still == 0 ? 1 : 0;
  }
  return 0;
}

// The record whose line of value hash want comes first in the store, found
// through the value hint: 1 (id_out), 0 none, -1, or KIV_VHINT_NO_ANSWER
// (walk the store instead).
static int first_of_hash_hinted(kiv_index* index, uint64_t want, long* id_out) {
  std::string buf;
  store_line l;
  *id_out = 0;
  return vhint_find_hash_locked(index, want, id_out, buf, l);
}

static int merge_addval(kiv_index* index, std::string_view first_hash, std::string_view value,
                        const char* time, const std::string* canonical_tag) {
  if (first_hash.empty() || value.empty() || !hist_hash_ok(first_hash)) return -1;
  if (time && !store_time_ok(time)) return -1;
  kiv_write_lock lock(index);
  if (!lock.ok()) return -1;
  const char* dir = index->dir;
  uint64_t want = std::stoull(std::string(first_hash), nullptr, 16);
  long id = 0;
  bool stored = false;
  int f = first_of_hash_hinted(index, want, &id);
  if (f < 0 && f != KIV_VHINT_NO_ANSWER) return -1;
  if (f == KIV_VHINT_NO_ANSWER) {
    uint64_t vh = content_hash64(value);
    int w = store_each(dir, [&](const store_line& l, int64_t) {
      uint64_t h = content_hash64(l.value);
      if (!id && h == want) id = l.id;
      if (h == vh && l.value == value) stored = true;
      return 0;
    });
    if (w < 0) return -1;
  } else if (id) {
    long holder = 0;
    int s = store_find_value(index, value, &holder);
    if (s < 0) return -1;
    stored = s == 1;
  }
  if (!id || stored) return 0;
  int dead = tomb_contains(dir, id);
  if (dead < 0) return -1;
  if (dead == 1) return 0;
  if (canonical_tag && record_has_key(dir, id, *canonical_tag) != 1) return 0;
  return add_link_locked(index, id, value, 0, time) == 0 ? 0 : -1;
}

int kiv_merge_addval(kiv_index* index, std::string_view first_hash, std::string_view value,
                     const char* time) {
  return merge_addval(index, first_hash, value, time, nullptr);
}

int kiv_merge_addval_many(kiv_index* index, const kiv_addval_entry* entries, int count) {
  if (!index || count < 0 || count > KIV_ADDVAL_BATCH || (count > 0 && !entries)) return -1;
  if (count == 0) return 0;
  int rc = 0;
  auto n = static_cast<size_t>(count);
  std::vector<int> ok(n, 0);
  std::vector<uint64_t> want(n, 0);
  for (size_t i = 0; i < n; ++i) {
    const auto& e = entries[i];
    if (!e.value.empty() && hist_hash_ok(e.first_hash) && (e.time.empty() || store_time_ok(e.time))) {
      ok[i] = 1;
      want[i] = std::stoull(e.first_hash, nullptr, 16);
    } else {
      rc = -1;
    }
  }
  kiv_write_lock lock(index);
  if (!lock.ok()) return -1;
  const char* dir = index->dir;
  // The first line of each first hash, as each entry's own walk would find
  // it (through the value hint where it answers); a link added below is
  // told to the entries after it.
  std::vector<long> ids(n, 0);
  std::vector<char> active(ok.begin(), ok.end());
  if (vhint_first_lines_locked(index, n, want.data(), active.data(),
                               [&](size_t i, const store_line& l) { ids[i] = l.id; }) != 0)
    return -1;
  for (size_t i = 0; i < n; ++i) {
    if (!ok[i] || !ids[i]) continue;
    const auto& e = entries[i];
    long holder = 0;
    int f = store_find_value(index, e.value, &holder);
    if (f < 0) {
      rc = -1;
      continue;
    }
    if (f == 1) continue;  // stored somewhere already
    int dead = tomb_contains(dir, ids[i]);
    if (dead < 0) rc = -1;
    if (dead != 0) continue;
    if (add_link_locked(index, ids[i], e.value, 0, e.time.empty() ? nullptr : e.time.c_str()) != 0) {
      rc = -1;
      continue;
    }
    // The new line comes after every line the walk saw: it is the first of
    // its hash only for an entry that found none.
    uint64_t h = content_hash64(e.value);
    for (size_t j = i + 1; j < n; ++j)
      if (ok[j] && !ids[j] && want[j] == h) ids[j] = ids[i];
  }
  return rc;
}

int kiv_merge_addval_key(kiv_index* index, std::string_view first_hash, std::string_view value,
                         const char* time, std::string_view tag) {
  if (!time || !time[0] || !store_time_ok(time) || !kiv_scope_key_ok(tag)) return -1;
  std::string canon;
  if (key_encode(tag, canon) != 0) return -1;
  std::string t = cap_to_now(time);
  return merge_addval(index, first_hash, value, t.c_str(), &canon);
}

int kiv_merge_attach(kiv_index* index, std::string_view hash, std::string_view key, const char* time) {
  // The fields go over whole, never cut to their widths: a 17-character
  // hash cut to 16 would name another record, so the checks of
  // kiv_merge_attach_many must see exactly what was received.
  kiv_attach_entry e;
  e.hash = std::string(hash);
  e.key = std::string(key);
  e.time = time ? std::string(time) : std::string();
  return kiv_merge_attach_many(index, &e, 1);
}

int kiv_merge_attach_many(kiv_index* index, const kiv_attach_entry* entries, int count) {
  if (!index || count < 0 || count > KIV_ATTACH_BATCH || (count > 0 && !entries)) return -1;
  if (count == 0) return 0;
  int rc = 0;
  // Entries that fail validation are skipped and counted as failures before
  // anything is written; they never reach a side file.
  std::vector<int> ok(static_cast<size_t>(count), 0);
  std::vector<uint64_t> want(static_cast<size_t>(count), 0);
  for (int i = 0; i < count; ++i) {
    const auto& e = entries[i];
    if (hist_hash_ok(e.hash) && hist_received_key_ok(e.key) && !e.time.empty() && store_time_ok(e.time)) {
      ok[static_cast<size_t>(i)] = 1;
      want[static_cast<size_t>(i)] = std::stoull(e.hash, nullptr, 16);
    } else {
      rc = -1;
    }
  }
  kiv_write_lock lock(index);
  if (!lock.ok()) return -1;
  std::vector<long> ids(static_cast<size_t>(count), 0);
  std::vector<char> active(ok.begin(), ok.end());
  if (vhint_first_lines_locked(index, static_cast<size_t>(count), want.data(), active.data(),
                               [&](size_t i, const store_line& l) { ids[i] = l.id; }) != 0)
    return -1;
  std::unordered_map<long, store_rewrite> pending;
  for (int i = 0; i < count; ++i) {
    auto u = static_cast<size_t>(i);
    if (!ok[u] || !ids[u]) continue;
    if (att_apply_locked(index, ids[u], entries[i].hash, entries[i].key, entries[i].time.c_str(), &pending) !=
        0)
      rc = -1;
  }
  // One rewrite of the store for every record whose KEYS grew.
  if (!pending.empty() && store_rewrite_many_locked(index, pending) != 0) rc = -1;
  return rc;
}

int kiv_merge_edit(kiv_index* index, std::string_view old_hash, std::string_view new_value,
                   const char* edit_time) {
  if (!index || !edit_time) return -1;
  kiv_edit_entry e{std::string(old_hash), std::string(new_value), std::string(edit_time)};
  int r = -1;
  (void)kiv_merge_edit_many(index, &e, 1, &r);
  return r;
}

namespace {

// The first store line holding a value of a wanted hash, as one walk saw it.
struct edit_line {
  int64_t at = -1;  // its offset in the walked store; -1 none
  long id = 0;
  std::string time;
};

}  // namespace

int kiv_merge_edit_many(kiv_index* index, const kiv_edit_entry* entries, int count, int* results) {
  if (!index || count < 0 || count > KIV_EDIT_BATCH || (count > 0 && !entries)) return -1;
  auto n = static_cast<size_t>(count);
  std::vector<int> res(n, 0);
  std::vector<char> go(n, 0), formed(n, 0);
  std::vector<uint64_t> want(n, 0);
  bool any = false;
  for (size_t i = 0; i < n; ++i) {
    const auto& e = entries[i];
    // The edit time decides against the record's line and is written into
    // the edit log and the slots: a text that is not a time is refused
    // before anything is looked at, never applied unrecorded.
    if (e.time.empty() || e.value.find_first_of("\r\n") != std::string::npos || !store_time_ok(e.time)) {
      res[i] = -1;
    } else if (content_hash(e.value) != e.old_hash) {
      go[i] = 1;
      any = true;
      if (hist_hash_ok(e.old_hash)) {
        formed[i] = 1;
        want[i] = std::stoull(e.old_hash, nullptr, 16);
      }
    }
  }
  if (any) {
    kiv_write_lock lock(index);
    const char* dir = index->dir;
    // One walk finds the first line of every wanted hash, as each entry's
    // own walk would. An applied edit changes one line's value in place
    // (same place, id and time): the line is then the first of the new
    // value's hash when it comes before the one the walk saw, and the old
    // hash's first line is unknown until walked again ("stale").
    std::unordered_map<uint64_t, edit_line> first;
    std::unordered_set<uint64_t> stale;
    bool walked = false;
    auto walk_from = [&](size_t from) {
      first.clear();
      stale.clear();
      walked = false;
      size_t left = 0;
      for (size_t j = from; j < n; ++j)
        if (go[j] && formed[j] && first.emplace(want[j], edit_line{}).second) {
          // A hash the value hint knows no line of is left out of the walk:
          // an edit whose old value is gone everywhere walks nothing.
          long id = 0;
          std::string buf;
          store_line l;
          if (vhint_find_hash_locked(index, want[j], &id, buf, l) != 0) ++left;
        }
      if (left == 0) {
        walked = true;
        return true;
      }
      int w = store_each(dir, [&](const store_line& l, int64_t off) {
        auto it = first.find(content_hash64(l.value));
        if (it == first.end() || it->second.at >= 0) return 0;
        it->second = edit_line{off, l.id, std::string(l.time)};
        return --left == 0 ? 1 : 0;
      });
      walked = w >= 0;
      return walked;
    };
    for (size_t i = 0; i < n; ++i) {
      if (!go[i]) continue;
      if (!lock.ok()) {
        res[i] = -1;
        continue;
      }
      const auto& e = entries[i];
      if (formed[i]) {
        int k = edits_known(dir, e.old_hash, e.time);
        if (k != 0) {
          res[i] = k < 0 ? -1 : 0;
          continue;
        }
      }
      edit_line line;
      if (formed[i]) {
        if ((!walked || stale.count(want[i]) > 0) && !walk_from(i)) {
          res[i] = -1;
          continue;
        }
        line = first[want[i]];
      }
      if (line.id) {
        int dead = tomb_contains(dir, line.id);
        if (dead < 0) {
          res[i] = -1;
          continue;
        }
        if (dead == 0 && !(std::string_view(e.time) < std::string_view(line.time))) {
          long holder = 0;
          int f = store_find_value(index, e.value, &holder);
          if (f < 0) {
            res[i] = -1;
            continue;
          }
          if (f == 0) {
            std::string_view oh(e.old_hash);
            if (set_value_core_locked(index, line.id, nullptr, &oh, e.value, e.time.c_str(), 0) != 0) {
              res[i] = -1;
              walked = false;  // the store is as the failure left it
              continue;
            }
            res[i] = 1;
            stale.insert(want[i]);
            uint64_t nh = content_hash64(e.value);
            auto it = first.find(nh);
            if (it != first.end() && stale.count(nh) == 0 && (it->second.at < 0 || line.at < it->second.at))
              it->second = line;
            continue;
          }
        }
      }
      // Kept so it can still reach a record that arrives later, or travel on.
      res[i] = formed[i] && edits_append(lock.token(), e.time, e.old_hash, e.value) != 0 ? -1 : 0;
    }
  }
  int rc = 0;
  for (size_t i = 0; i < n; ++i) {
    if (results) results[i] = res[i];
    if (res[i] < 0) rc = -1;
  }
  return rc;
}
