// del.cpp - deleting and untagging, locally and as received.
#include "history/del.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/key.h"
#include "engine/post.h"
#include "engine/records.h"
#include "engine/result.h"
#include "engine/store.h"
#include "engine/vhint.h"
#include "history/history.h"
#include "history/side.h"
#include "platform/log.h"
#include "platform/platform.h"

namespace {

// Hands every value of a deleted record to the on-discard callback. Called
// only after the record's tomb line is written.
void discard_values_locked(kiv_index* index, long id) {
  assert(kiv_lock_held(index));
  if (!index->on_discard) return;
  std::vector<std::string> values;
  if (kiv_record(
          index, id,
          [](long, std::string_view v, void* u) {
            static_cast<std::vector<std::string>*>(u)->emplace_back(v);
            return 0;
          },
          &values) != 0)
    kiv_diagf(
        "kiv: warning: the documents of deleted record %ld could not be listed; compaction keeps them\n", id);
  for (const std::string& v : values) index->on_discard(v.c_str(), index->on_discard_data);
}

// Clean-ups after a tomb line: a stale slot of a deleted record is harmless
// (compaction clears it), so failures are not the deletion's.
void clear_slots(const kiv_lock_token& held, long id) {
  (void)mts_clear(held, id);
  (void)sts_clear(held, id);
}

// Every id removed from key's posting list; -1 at the first failure.
// One rewrite of the list however many ids go.
int remove_postings_locked(kiv_index* index, std::string_view key, const std::vector<long>& ids) {
  return post_remove_many_locked(index, key, ids);
}

// Calls f(id, value) for the values of the records in ids (ascending, each
// once), in store order per record; first_only: only each record's first
// line. Takes whichever reads fewer bytes: the records one by one through
// `off` (a block read each), or one walk of the store, stopping early when
// only first lines are wanted and all are found. 0 / -1 (a file cannot be
// read; f may have been called for some records).
template <class F>
int group_values(kiv_index* index, const std::vector<long>& ids, bool first_only, F&& f) {
  if (ids.empty()) return 0;
  const char* dir = index->dir;
  std::string sp;
  if (!kiv_path(dir, "store", sp)) return -1;
  fs_info info;
  int st = fs_stat(sp, info);
  if (st < 0) return -1;
  if (st == 0) return 0;
  if (static_cast<double>(ids.size()) * KIV_READ_BUF < static_cast<double>(info.size)) {
    struct ctx {
      F& f;
      bool first_only;
      long last = 0;
    } c{f, first_only};
    return kiv_records(
        index, ids,
        [](long id, std::string_view v, void* u) {
          auto* x = static_cast<ctx*>(u);
          if (x->first_only && x->last == id) return 0;
          x->last = id;
          x->f(id, v);
          return 0;
        },
        nullptr, &c);
  }
  id_set wanted, seen;
  for (long id : ids) wanted.insert(id);
  size_t left = ids.size();
  int r = store_each(dir, [&](const store_line& l, int64_t) {
    if (!wanted.contains(l.id)) return 0;
    if (first_only && !seen.insert(l.id)) return 0;
    f(l.id, l.value);
    return first_only && --left == 0 ? 1 : 0;
  });
  return r < 0 ? -1 : 0;
}

// One line of a keyed file: ID|TIME|HASH|key.
struct keyed_add {
  long id;
  std::string time, hash;
};

// One line ID|TIME|HASH|key per entry of add, appended in one write; when
// drop is not empty, in one staging rewrite that also drops every line of
// (id in drop, key) - the batched form of kfile_replace / kfile_append for
// one key. key is canonical. 0 / -1 (nothing written).
int keyed_put_many(const kiv_lock_token& held, const char* name, const std::string& key,
                   const std::vector<keyed_add>& add, const std::vector<long>& drop) {
  if (add.empty() && drop.empty()) return 0;
  if (key.empty()) return -1;
  std::string lines;
  for (const auto& [id, time, hash] : add) {
    if (id <= 0 || id > KIV_ID_MAX || !hist_time_ok(time) || !(hash.empty() || hist_hash_ok(hash))) return -1;
    lines += std::to_string(id);
    lines += '|';
    lines += time;
    lines += '|';
    lines += hash;
    lines += '|';
    lines += key;
    lines += '\n';
  }
  std::string p;
  if (!side::path(held.dir(), name, p)) return -1;
  if (drop.empty()) return side::append(p, lines);
  std::vector<long> sorted(drop);
  std::sort(sorted.begin(), sorted.end());
  return side::rewrite(p, false, lines, [&](std::string_view line, std::string&) {
    kfile_line f;
    if (kfile_parse(line, f) != 0 || f.key != key || !std::binary_search(sorted.begin(), sorted.end(), f.id))
      return side::keep::copy;
    return side::keep::drop;
  });
}

// Every id of ids into key's list, in one write of the list.
int post_insert_group_locked(kiv_index* index, std::string_view key, const std::vector<long>& ids) {
  return post_insert_many_locked(index, key, ids);
}

// The edit slot of every id, each dated as mts_stamp dates one record
// (after everything the index holds for it, reaching its own key lines),
// with one open of the slot file; when that fails, record by record, so
// each failure gets its warning.
void mts_stamp_group_locked(kiv_index* index, const std::vector<long>& ids,
                            const std::unordered_map<long, std::string>& stored) {
  assert(kiv_lock_held(index));
  if (ids.empty()) return;
  std::vector<std::pair<long, std::string_view>> recs;
  for (long id : ids) {
    auto it = stored.find(id);
    recs.emplace_back(id, it == stored.end() ? std::string_view{} : std::string_view(it->second));
  }
  std::unordered_map<long, std::string> when;
  if (kiv_local_times(index->dir, recs, when, false) != 0) return;  // as mts_stamp: nothing without a clock
  std::vector<std::pair<long, std::string>> slots;
  slots.reserve(ids.size());
  for (long id : ids) slots.emplace_back(id, when[id]);
  if (slot_set_each(kiv_held(index), "mts", slots) != 0)
    for (long id : ids) mts_stamp(index, id);
}

std::vector<long> unique_ids(const std::vector<long>& ids) {
  std::vector<long> out;
  std::unordered_set<long> seen;
  for (long id : ids)
    if (id > 0 && seen.insert(id).second) out.push_back(id);
  return out;
}

}  // namespace

// ---------------------------------------------------------------- kiv_del

int kiv_del_locked(kiv_index* index, long id) {
  const kiv_lock_token held = kiv_held(index);
  const char* dir = index->dir;
  int dead = tomb_contains(dir, id);
  if (dead < 0) return -1;
  if (dead == 1) {
    debug("del: id=%ld already tombstoned", id);
    return 0;
  }
  std::string now, hash;
  int s = del_stamp_checked(index, id, now, hash);
  if (s < 0) return -1;  // an unreadable store is no proof the record is absent
  if (s == 0) {
    debug("del: id=%ld has no record", id);
    return 0;
  }
  // The one write that deletes: after it the record is deleted, before it
  // nothing has changed.
  if (tomb_append(held, id, now, hash) != 0) return -1;
  clear_slots(held, id);
  (void)katt_forget(held, id, nullptr);
  discard_values_locked(index, id);
  debug("del: tombstoned id=%ld", id);
  return 0;
}

int kiv_del(kiv_index* index, long id) {
  kiv_write_lock lock(index);
  if (!lock.ok()) return -1;
  return kiv_del_locked(index, id);
}

// ---------------------------------------------------------------- kiv_del_key

int kiv_del_key_locked(kiv_index* index, std::string_view key) {
  const kiv_lock_token held = kiv_held(index);
  const char* dir = index->dir;
  std::vector<long> listed;
  if (post_read_all(dir, key, listed) != 0) return -1;
  tomb_set dead;
  if (tomb_set_load(dir, dead) != 0) return -1;
  std::vector<long> ids = unique_ids(listed);
  std::vector<long> sorted(ids);
  std::sort(sorted.begin(), sorted.end());

  // The first-line hash of every record, from one pass; a record without
  // one has no line (a stale posting entry). An unreadable store is no
  // proof that records are absent: nothing is written.
  std::unordered_map<long, std::string> hashes;
  hashes.reserve(sorted.size());
  if (group_values(index, sorted, true, [&](long id, std::string_view v) { hashes[id] = content_hash(v); }) !=
      0)
    return -1;
  std::string now;
  if (store_now(now) != 0) now.clear();

  std::vector<tomb_entry> restamp, fresh;
  std::vector<long> touched, newly;
  for (long id : ids) {
    auto h = hashes.find(id);
    if (dead.contains(id)) {
      // A record whose lines are gone keeps its old line, hash and all.
      if (h != hashes.end()) restamp.push_back(tomb_entry{id, now, h->second});
    } else {
      if (h == hashes.end()) continue;  // a stale posting entry: no record to delete
      // Dated as a single deletion: after everything this index holds for
      // the record, so a deletion made after an exchange never loses to
      // the changes the exchange brought.
      std::string when, unused;
      del_stamp(index, id, when, unused);
      fresh.push_back(tomb_entry{id, when.empty() ? now : when, h->second});
      newly.push_back(id);
    }
    touched.push_back(id);
  }
  // The one write that deletes the group: one append of every new line, or,
  // with re-stamps, one staging rewrite that also replaces their lines
  // (never "remove, then append"). Before it nothing has changed.
  if (tomb_write_many(held, restamp, fresh) != 0) return -1;

  // Clean-ups: a stale slot or attachment of a deleted record is harmless
  // (compaction clears them), so failures are not the deletion's.
  (void)slot_clear_many(held, "mts", touched);
  (void)slot_clear_many(held, "sts", touched);
  (void)katt_forget_many(held, touched, nullptr);

  // Documents only now that every tombstone is written.
  if (index->on_discard && !newly.empty()) {
    std::sort(newly.begin(), newly.end());
    std::string v;
    if (group_values(index, newly, false, [&](long, std::string_view value) {
          v.assign(value);
          index->on_discard(v.c_str(), index->on_discard_data);
        }) != 0)
      kiv_diagf(
          "kiv: warning: the documents of %zu deleted records could not all be listed; compaction keeps "
          "them\n",
          newly.size());
  }
  int count = static_cast<int>(fresh.size());
  debug("del_key: '%.*s' tombstoned %d records", static_cast<int>(key.size()), key.data(), count);
  return count;
}

int kiv_del_key(kiv_index* index, std::string_view key) {
  kiv_write_lock lock(index);
  if (!lock.ok()) return -1;
  return kiv_del_key_locked(index, key);
}

// ---------------------------------------------------------------- untag and rename

namespace {

struct rec_info {
  bool has_line = false;
  std::string time, keys, hash;
};

// Pairs (id, canonical key) present in a keyed file, for the given keys.
int keyed_ids(const char* dir, bool katt, const std::string& k1, const std::string& k2,
              std::unordered_set<long>& with_k1, std::unordered_set<long>& with_k2) {
  auto note = [&](long id, std::string_view, std::string_view, std::string_view key) {
    if (key == k1) with_k1.insert(id);
    if (!k2.empty() && key == k2) with_k2.insert(id);
    return 0;
  };
  return katt ? katt_each(dir, note) : ktomb_each(dir, note);
}

bool rename_key_ok(std::string_view k) {
  if (k.empty() || k[0] == '-' || k.size() >= 256) return false;
  // A key whose posting-file name the file system cannot hold is refused
  // with the rest, before the store is rewritten.
  return k.find_first_of(" \t\r\n,|") == std::string_view::npos && key_fsname_fits(k);
}

// What an untag or rename reads before it writes: the listed records, the
// deleted ones, which already have a key line for either key, and the
// first store line of each.
struct untag_state {
  std::string old_c, new_c;  // canonical; new_c empty for an untag
  std::vector<long> ids;     // listed under the old key, each once
  tomb_set dead;
  std::unordered_set<long> kt_old, kt_new, ka_old, ka_new;
  std::unordered_map<long, rec_info> recs;
  bool rename() const { return !new_c.empty(); }
};

// The groups of the write steps, in the order one record would take them.
struct untag_groups {
  std::vector<long> live, renew_kt, renew_ka, forget_old;
  std::vector<std::pair<long, std::string>> attach, hide;
};

// Reads everything the writes depend on; the store in one walk for the
// first line of every listed record. 0 / -1.
int untag_load(const char* dir, untag_state& s) {
  std::vector<long> listed;
  if (post_read_all(dir, s.old_c, listed) != 0) return -1;
  s.ids = unique_ids(listed);
  if (s.ids.empty()) return 0;
  if (tomb_set_load(dir, s.dead) != 0) return -1;
  if (keyed_ids(dir, false, s.old_c, s.new_c, s.kt_old, s.kt_new) < 0) return -1;
  if (keyed_ids(dir, true, s.old_c, s.new_c, s.ka_old, s.ka_new) < 0) return -1;
  for (long id : s.ids) s.recs.emplace(id, rec_info{});
  size_t left = s.recs.size();
  return store_each(dir,
                    [&](const store_line& l, int64_t) {
                      auto it = s.recs.find(l.id);
                      if (it == s.recs.end() || it->second.has_line) return 0;
                      it->second.has_line = true;
                      it->second.time.assign(l.time);
                      it->second.keys.assign(l.keys);
                      it->second.hash = content_hash(l.value);
                      return --left == 0 ? 1 : 0;
                    }) < 0
             ? -1
             : 0;
}

// The new key goes into the stored KEYS of every live record first, in
// one rewrite: the store is the authority, so a crash after it leaves
// records that carry both keys, never neither. The key update files the
// encoded new key, as the key-update operand of an untag or rename is
// built from encoded keys. 0 / -1.
int rename_store_keys_locked(kiv_index* index, const untag_state& s) {
  std::unordered_map<long, store_rewrite> changes;
  for (long id : s.ids) {
    const rec_info& r = s.recs.at(id);
    if (s.dead.contains(id) || !r.has_line) continue;
    bool present = false;
    key_tokens(r.keys, [&](std::string_view t) {
      if (key_canonical(t) == s.new_c) present = true;
    });
    if (present) continue;
    std::string keys = r.keys.empty() ? s.new_c : r.keys + " " + s.new_c;
    if (keys.size() > KIV_KEYS_TEXT_MAX) return -1;
    store_rewrite& w = changes[id];
    w.set_keys = true;
    w.keys = std::move(keys);
  }
  return store_rewrite_many_locked(index, changes) != 0 ? -1 : 0;
}

// Each step below covers the whole group: attach the new key before the
// old one is detached, so a record is reachable by one key or the other at
// every step.
untag_groups untag_plan(untag_state& s) {
  untag_groups g;
  for (long id : s.ids) {
    const rec_info& r = s.recs.at(id);
    bool is_live = !s.dead.contains(id) && r.has_line;
    if (is_live) {
      g.live.push_back(id);
      if (s.rename()) {
        g.attach.emplace_back(id, r.hash);
        if (s.kt_new.count(id)) g.renew_kt.push_back(id);
        if (s.ka_new.count(id)) g.renew_ka.push_back(id);
      }
    }
    // A deleted record gets the key tombstone too, so a later come-back
    // does not revive the key; a stale entry (no line) gets none.
    if ((is_live || r.has_line || s.dead.contains(id)) && !s.kt_old.count(id)) {
      g.hide.emplace_back(id, r.hash);
      s.kt_old.insert(id);
    }
    if (s.ka_old.count(id)) g.forget_old.push_back(id);
  }
  return g;
}

// Writes the key lines, postings and stamps of the groups. Each record's
// key lines are dated as a key change of that one record is: after
// everything this index holds for it, so a tag removed or renamed on top
// of merged state never ties with or loses to the keys it removes. 0 / -1.
int untag_write_locked(kiv_index* index, const untag_state& s, const untag_groups& g) {
  const kiv_lock_token held = kiv_held(index);
  const char* dir = index->dir;
  std::vector<std::pair<long, std::string_view>> dated;
  std::unordered_map<long, std::string> stored;
  for (const auto& group : {g.attach, g.hide})
    for (const auto& [id, hash] : group) dated.emplace_back(id, s.recs.at(id).time);
  for (long id : g.live) stored[id] = s.recs.at(id).time;
  std::unordered_map<long, std::string> when;
  if (kiv_local_times(dir, dated, when) != 0) return -1;
  auto with_times = [&](const std::vector<std::pair<long, std::string>>& group) {
    std::vector<keyed_add> out;
    out.reserve(group.size());
    for (const auto& [id, hash] : group) out.push_back(keyed_add{id, when[id], hash});
    return out;
  };
  if (s.rename()) {
    if (post_insert_group_locked(index, s.new_c, g.live) != 0) return -1;
    std::string_view nv(s.new_c);
    if (!g.renew_kt.empty() && kfile_remove_many(held, "ktomb", g.renew_kt, &nv) != 0) return -1;
    if (keyed_put_many(held, "katt", s.new_c, with_times(g.attach), g.renew_ka) != 0) return -1;
  }
  if (keyed_put_many(held, "ktomb", s.old_c, with_times(g.hide), {}) != 0) return -1;
  mts_stamp_group_locked(index, g.live, stored);
  std::string_view ov(s.old_c);
  if (katt_forget_many(held, g.forget_old, &ov) != 0) return -1;
  if (remove_postings_locked(index, s.old_c, s.ids) != 0) return -1;
  return 0;
}

// The common walk. new_key empty: untag. Holds the lock throughout; every
// step reads what the files say now, so a rerun after a failure continues.
int untag_core_locked(kiv_index* index, std::string_view key, std::string_view new_key) {
  assert(kiv_lock_held(index));
  bool rename = !new_key.empty();
  if (key.empty() || key.size() > KIV_CANON_MAX) return -1;
  untag_state s;
  s.old_c = key_canonical(key);
  if (rename) s.new_c = key_canonical(new_key);
  if (s.old_c.empty() || (rename && (s.new_c.empty() || s.new_c == s.old_c))) return -1;
  if (untag_load(index->dir, s) != 0) return -1;
  if (s.ids.empty()) {
    debug("untag_key: '%s' detached from 0 records", s.old_c.c_str());
    return 0;
  }
  if (rename && rename_store_keys_locked(index, s) != 0) return -1;
  untag_groups g = untag_plan(s);
  if (untag_write_locked(index, s, g) != 0) return -1;
  int count = static_cast<int>(g.live.size());
  debug("untag_key: '%s' detached from %d records", s.old_c.c_str(), count);
  return count;
}

}  // namespace

int kiv_untag_key_locked(kiv_index* index, std::string_view key) { return untag_core_locked(index, key, {}); }

int kiv_untag_key(kiv_index* index, std::string_view key) {
  if (key.empty() || key_canonical(key).empty()) return -1;
  kiv_write_lock lock(index);
  if (!lock.ok()) return -1;
  return kiv_untag_key_locked(index, key);
}

int kiv_rename_key_locked(kiv_index* index, std::string_view old_key, std::string_view new_key) {
  assert(kiv_lock_held(index));
  if (old_key.empty() || !rename_key_ok(new_key)) return -1;
  return untag_core_locked(index, old_key, new_key);
}

int kiv_rename_key(kiv_index* index, std::string_view old_key, std::string_view new_key) {
  // Refused before the lock is even taken.
  if (old_key.empty() || !rename_key_ok(new_key)) return -1;
  std::string a = key_canonical(old_key), b = key_canonical(new_key);
  if (a.empty() || b.empty() || a == b) return -1;
  kiv_write_lock lock(index);
  if (!lock.ok()) return -1;
  return kiv_rename_key_locked(index, old_key, new_key);
}

// ---------------------------------------------------------------- received deletions

namespace {

// A received time: non-empty, the time test, ending there.
bool received_time_ok(std::string_view t) { return !t.empty() && store_time_ok(t); }

}  // namespace

int kiv_merge_del_many_locked(kiv_index* index, const kiv_del_entry* entries, int count, int* skipped) {
  const kiv_lock_token held = kiv_held(index);
  if (skipped) *skipped = 0;
  if (!entries || count < 0 || count > KIV_MERGE_DEL_MAX) return -1;
  const char* dir = index->dir;
  struct match {
    std::string_view hash, time;
    long id = 0;
    std::string rec_time;
  };
  std::vector<match> m;
  for (int i = 0; i < count; ++i) {
    const kiv_del_entry& e = entries[i];
    std::string_view h(e.hash, ::strnlen(e.hash, sizeof e.hash));
    std::string_view t(e.time, ::strnlen(e.time, sizeof e.time));
    // Unterminated fields are not texts; bad ones are never written.
    if (h.size() == sizeof e.hash || t.size() == sizeof e.time || !hist_hash_ok(h) || !received_time_ok(t)) {
      if (skipped) ++*skipped;
      continue;
    }
    m.push_back(match{h, t, 0, {}});
  }
  if (m.empty()) return 0;
  // Each hash's record: the first store line of that hash, found through
  // the value hint where it answers, by one walk otherwise.
  std::vector<uint64_t> want(m.size());
  std::vector<char> active(m.size(), 1);
  for (size_t i = 0; i < m.size(); ++i) want[i] = std::stoull(std::string(m[i].hash), nullptr, 16);
  if (vhint_first_lines_locked(index, m.size(), want.data(), active.data(),
                               [&](size_t i, const store_line& l) {
                                 m[i].id = l.id;
                                 m[i].rec_time.assign(l.time);
                               }) != 0)
    return -1;
  tomb_set dead;
  if (tomb_set_load(dir, dead) != 0) return -1;
  int rc = 0;
  for (const match& x : m) {
    if (x.id == 0 || dead.contains(x.id)) continue;
    std::string eff;
    if (mts_effective(dir, x.id, x.rec_time, &eff) != 0) {
      rc = -1;  // the latest local change is unknown: deciding would be a guess
      continue;
    }
    if (x.time < std::string_view(eff)) {
      // The record changed here after the deletion: it survives. Record a
      // survival time after the deletion so the other device takes it back.
      std::string s;
      if (store_ts_next_second(x.time, s) != 0 || s > eff) s = eff;
      if (s <= x.rec_time) continue;  // its own time already beats the deletion
      std::string st;
      int g = sts_get(dir, x.id, &st);
      if (g < 0) {
        rc = -1;
        continue;
      }
      if (g == 1 && s <= st) continue;
      ++index->survived;
      if (sts_set(held, x.id, s) != 0)
        kiv_diagf(
            "kiv: warning: record %ld survived a delete from another\n     device, but that could not be "
            "recorded; that device\n     may delete it again on the next sync\n",
            x.id);
      continue;
    }
    // The deletion is as late as the latest change or later; a tie goes to
    // the deletion.
    if (tomb_append(held, x.id, x.time, x.hash) != 0) {
      rc = -1;
      continue;
    }
    dead.insert(x.id);
    clear_slots(held, x.id);
    (void)katt_forget(held, x.id, nullptr);
    discard_values_locked(index, x.id);
  }
  return rc;
}

int kiv_merge_del_many(kiv_index* index, const kiv_del_entry* entries, int count, int* skipped) {
  if (skipped) *skipped = 0;
  if (!index || !entries || count < 0 || count > KIV_MERGE_DEL_MAX) return -1;
  if (count == 0) return 0;
  kiv_write_lock lock(index);
  if (!lock.ok()) return -1;
  return kiv_merge_del_many_locked(index, entries, count, skipped);
}

int kiv_merge_del(kiv_index* index, std::string_view hash, std::string_view time) {
  if (!index) return -1;
  if (!hist_hash_ok(hash) || !received_time_ok(time)) return KIV_MERGE_REFUSED;
  kiv_del_entry e{};
  hash.copy(e.hash, 16);
  time.copy(e.time, 23);
  return kiv_merge_del_many(index, &e, 1);
}

// ---------------------------------------------------------------- received key removals

namespace {

// A received key removal for the record found to hold HASH (id 0: none
// here), whose first line is dated rec_time and holds the keys rec_keys.
// 0 / -1.
int detach_found_locked(kiv_index* index, std::string_view hash, const std::string& canon,
                        std::string_view time, long id, const std::string& rec_time,
                        const std::string& rec_keys) {
  const kiv_lock_token held = kiv_held(index);
  const char* dir = index->dir;
  bool stored = false;  // the record's stored KEYS hold the key
  key_tokens(rec_keys, [&](std::string_view t) {
    if (key_canonical(t) == canon) stored = true;
  });
  if (id == 0) return 0;
  int d = tomb_contains(dir, id);
  if (d < 0) return -1;
  if (d == 1) return 0;
  std::string had;
  int k = ktomb_lookup(dir, id, canon, &had);
  if (k < 0) return -1;
  // The key was attached when its attachment line says, earlier or later
  // than the record's own time when it was merged from another copy of the
  // value; a key of the record's own line, at the record's time.
  std::string ref = rec_time, att;
  int a = katt_lookup(dir, id, canon, &att);
  if (a < 0) return -1;
  if (a == 1) ref = att;
  // A record that does not carry the key (it never had it, or it is
  // hidden) keeps the removal whatever its own time: it hides nothing, and
  // a copy of the key dated before the removal that arrives later must
  // lose to it here as it did where the key was removed, or this index
  // would send the key on dated at its own record's time and bring it back.
  bool carried = stored && k == 0;
  if (carried && time < std::string_view(ref)) return 0;             // the attachment is later: it stays
  if (!carried && a == 1 && std::string_view(att) > time) return 0;  // attached after the removal
  if (k == 1) {
    if (!had.empty() && std::string_view(had) >= time) return 0;  // already removed, as late or later
    // Keep the later removal time, or attachments flap between devices.
    if (ktomb_set(held, id, time, hash, canon) != 0) return -1;
  } else if (ktomb_append(held, id, time, hash, canon) != 0) {
    return -1;
  }
  // The key tombstone already hides the key; these make recall agree.
  int rc = 0;
  if (post_remove_locked(index, canon, id) != 0) rc = -1;
  std::string_view cv(canon);
  if (a == 1 && katt_forget(held, id, &cv) != 0) rc = -1;
  return rc;
}

}  // namespace

int kiv_merge_detach_locked(kiv_index* index, std::string_view hash, std::string_view key,
                            std::string_view time) {
  assert(kiv_lock_held(index));
  std::string canon;
  if (!hist_hash_ok(hash) || !received_time_ok(time) || !hist_received_key_ok(key, &canon))
    return KIV_MERGE_REFUSED;
  long id = 0;
  std::string rec_time, rec_keys;
  if (store_each(index->dir, [&](const store_line& l, int64_t) {
        if (content_hash(l.value) != hash) return 0;
        id = l.id;
        rec_time.assign(l.time);
        rec_keys.assign(l.keys);
        return 1;
      }) < 0)
    return -1;
  return detach_found_locked(index, hash, canon, time, id, rec_time, rec_keys);
}

int kiv_merge_detach_many(kiv_index* index, const kiv_detach_entry* entries, int count) {
  if (!index || count < 0 || count > KIV_DETACH_BATCH || (count > 0 && !entries)) return -1;
  if (count == 0) return 0;
  auto n = static_cast<size_t>(count);
  std::vector<std::string> canon(n);
  std::vector<uint64_t> want(n, 0);
  std::vector<int> ok(n, 0);
  int left = 0;
  for (size_t i = 0; i < n; ++i) {
    const auto& e = entries[i];
    if (hist_hash_ok(e.hash) && received_time_ok(e.time) && hist_received_key_ok(e.key, &canon[i])) {
      ok[i] = 1;
      want[i] = std::stoull(e.hash, nullptr, 16);
      ++left;
    }
  }
  if (left == 0) return 0;
  kiv_write_lock lock(index);
  if (!lock.ok()) return -1;
  // A key removal changes no store line, so every entry's record is found
  // first, as each entry's own walk would find it: the first line of its
  // hash (through the value hint where it answers).
  std::vector<long> ids(n, 0);
  std::vector<std::string> times(n), keys(n);
  std::vector<char> active(ok.begin(), ok.end());
  if (vhint_first_lines_locked(index, n, want.data(), active.data(), [&](size_t i, const store_line& l) {
        ids[i] = l.id;
        times[i].assign(l.time);
        keys[i].assign(l.keys);
      }) != 0)
    return -1;
  int rc = 0;
  for (size_t i = 0; i < n; ++i)
    if (ok[i] && detach_found_locked(index, entries[i].hash, canon[i], entries[i].time, ids[i], times[i],
                                     keys[i]) != 0)
      rc = -1;
  return rc;
}

int kiv_merge_detach(kiv_index* index, std::string_view hash, std::string_view key, std::string_view time) {
  if (!index || hash.empty() || key.empty() || time.empty()) return -1;
  kiv_write_lock lock(index);
  if (!lock.ok()) return -1;
  return kiv_merge_detach_locked(index, hash, key, time);
}
