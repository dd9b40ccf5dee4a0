// kiv.cpp - opening, saving, filing keys and recall.
#include "engine/kiv.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "engine/key.h"
#include "engine/post.h"
#include "engine/result.h"
#include "engine/store.h"
#include "history/compact.h"
#include "history/history.h"
#include "platform/log.h"
#include "platform/platform.h"

// ---------------------------------------------------------------- open / close

int kiv_open(kiv_index* index, const char* dir) {
  if (store_open(index, dir) != 0) {
    debug("cannot open index '%s' (in use, or unwritable)", dir);
    return -1;
  }
  if (compact_recover(index) != 0) debug("could not recover a staged idx/ in '%s'", dir);
  std::string offp, unfiled;
  bool off_short = !off_consistent(index) && kiv_path(dir, "off", offp) && fs_exists(offp);
  bool batch_cut = kiv_path(dir, POST_UNFILED, unfiled) && fs_exists(unfiled);
  if ((off_short || batch_cut) && store_trylock(index) == 0) {
    // An `off` left short by a crash between a save's next_id and its entry
    // is completed now, and the records of a batch cut short before its
    // lists were written are filed, so readers after this open find them.
    // Only when the lock is free: opening never waits for a writer.
    if (store_load_next_id(index) == 0) {
      if (off_short && off_repair_locked(index) == 0) debug("completed off in '%s'", dir);
      if (batch_cut && post_refile_locked(index) < 0)
        debug("could not file the records of an interrupted batch in '%s'", dir);
    }
    store_wunlock(index);
  }
  debug("opened index '%s', next_id=%ld", dir, static_cast<long>(index->next_id));
  return 0;
}

void kiv_close(kiv_index* index) {
  if (index) store_close(index);
}

void kiv_on_discard(kiv_index* index, kiv_discard_cb cb, void* data) {
  if (!index) return;
  index->on_discard = cb;
  index->on_discard_data = data;
}

const char* kiv_version() { return "0.3.48"; }

long kiv_version_number() {
  long parts[3] = {0, 0, 0};
  int part = 0;
  for (const char* p = kiv_version(); *p; ++p) {
    if (*p >= '0' && *p <= '9') {
      parts[part] = parts[part] * 10 + (*p - '0');
    } else if (*p == '.') {
      if (++part > 2) break;
    } else {
      break;
    }
  }
  return parts[0] * 1000000 + parts[1] * 1000 + parts[2];
}

namespace {

// Files the store's last record under each of its keys that does not list
// it: a save killed after its store line and before its postings left a
// record no key finds, and no other write would ever file it. Only the tail
// needs looking at, because every writer runs this before it appends. A
// key is filed when its list's last id is at least the record's (a new
// record takes the largest id; a further link of an older record was filed
// with its first line), hidden by a key tombstone, or never filed at all
// (256 bytes or more, too long a file name). The usual case costs one read
// of the store's tail and one of each key's list tail. 0 / -1.
int file_tail_locked(kiv_index* index) {
  assert(kiv_lock_held(index));
  const char* dir = index->dir;
  std::string buf;
  store_line l;
  int t = store_last_line(dir, buf, l);
  if (t <= 0) return t;
  if (l.id >= index->next_id) return 0;  // a damaged tail: not this repair's to judge
  std::vector<std::string> missing;
  int rc = 0;
  key_tokens(l.keys, [&](std::string_view tok) {
    std::string rel;
    if (rc != 0 || compact_key_rel(tok, rel) != 1) return;
    long last = 0;
    int p = post_last_id(dir, tok, &last);
    if (p < 0) rc = -1;
    if (p == 1 && last >= l.id) return;
    missing.emplace_back(tok);
  });
  if (rc != 0 || missing.empty()) return rc;
  int kt = ktomb_active(dir);
  if (kt < 0) return -1;
  for (const std::string& k : missing) {
    int hidden = kt ? ktomb_contains(dir, l.id, k) : 0;
    if (hidden < 0) return -1;
    if (hidden == 1) continue;
    if (post_insert_locked(index, k, l.id) != 0) return -1;
  }
  debug("filed record %ld under its keys (its save was interrupted)", l.id);
  return 0;
}

}  // namespace

kiv_write_lock::kiv_write_lock(kiv_index* index) : index_(index) {
  if (store_wlock(index) != 0) return;
  locked_ = true;
  // A compaction killed in another process is finished or rolled back
  // before this writer changes anything: the servers keep one handle open
  // for days, so the repair at open is not enough.
  if (compact_recover_locked(index) < 0) return;
  // Another process may have saved since this handle last looked.
  if (store_load_next_id(index) != 0) return;
  // An old format number that opening could not raise without waiting is
  // raised before anything is written in the new format.
  if (index->version_stale) {
    if (store_write_version(index->dir) != 0) return;
    index->version_stale = 0;
  }
  // A failed repair leaves the records as the crash left them (found
  // through the store, refiled by a compaction, or by the next writer while
  // the marker stays); this writer's own work goes on.
  if (post_refile_locked(index) < 0)
    debug("could not file the records of an interrupted batch in '%s'", index->dir);
  if (file_tail_locked(index) != 0)
    debug("could not file the last record of '%s' under its keys", index->dir);
  ok_ = true;
}

kiv_write_lock::~kiv_write_lock() {
  if (!locked_) return;
  if (kiv_release_ids_locked(index_) != 0) debug("could not hand back the ids reserved in '%s'", index_->dir);
  // Callers that report a record check the flush themselves first; this
  // catches every other writer that appended to the store.
  if (store_sync_locked(index_) != 0)
    kiv_diag(
        "kiv: warning: the store could not be forced to disk; the last change may not survive a power cut\n");
  store_wunlock(index_);
}

void kiv_reserve_ids_locked(kiv_index* index, long count) {
  assert(kiv_lock_held(index));
  index->ids_wanted = static_cast<int32_t>(std::clamp<long>(count, 0, KIV_ID_MAX));
}

int kiv_release_ids_locked(kiv_index* index) {
  assert(kiv_lock_held(index));
  index->ids_wanted = 0;
  // Ids from next_id up to the durable one were reserved and never given:
  // no line, `off` entry or side file names them, so lowering is safe.
  if (index->ids_reserved <= index->next_id) return 0;
  return store_save_next_id_locked(index);
}

// ---------------------------------------------------------------- keys

namespace {

bool is_detach(std::string_view tok) { return tok.size() > 1 && tok[0] == '-'; }

// A token that breaks the length rules: a detach token longer than 256 bytes
// with its '-', any other token of 256 bytes or more.
bool token_too_long(std::string_view tok) {
  if (is_detach(tok)) return tok.size() > KIV_KEY_MAX + 1;
  return tok.size() > KIV_KEY_MAX;
}

bool fsname_fits(std::string_view key) { return key_fsname_fits(key); }

int refuse_fsname(std::string_view key) {
  std::string canon, name;
  (void)key_encode(key, canon);
  (void)key_fsname(canon, name);
  kiv_diagf("kiv: key too long for a file name (%zu bytes as a file name; max %zu): %.40s\n", name.size(),
            KIV_FSNAME_MAX, std::string(key).c_str());
  return -1;
}

// 1 the attach wins, 0 it loses, -1 error.
int attach_wins(kiv_index* index, long id, std::string_view key, const char* key_time, int ktomb_in_use) {
  if (!key_time || !ktomb_in_use) return 1;
  std::string t;
  int r = ktomb_lookup_locked(index, id, key, &t);
  if (r < 0) return -1;
  if (r == 1 && !t.empty()) return t < std::string_view(key_time) ? 1 : 0;
  return 1;
}

}  // namespace

int kiv_keys_too_long(std::string_view keys, std::string* token_out, size_t out_size, size_t* len_out) {
  int found = 0;
  key_tokens(keys, [&](std::string_view tok) {
    if (found || !token_too_long(tok)) return;
    found = 1;
    std::string_view k = is_detach(tok) ? tok.substr(1) : tok;
    if (len_out) *len_out = k.size();
    if (token_out) *token_out = std::string(k.substr(0, out_size > 0 ? out_size - 1 : 0));
  });
  return found;
}

int kiv_scope_key_ok(std::string_view key) {
  if (key.empty() || key[0] == '-' || key.size() > KIV_KEY_MAX) return 0;
  if (key.find_first_of(" \t\r\n,|") != std::string_view::npos) return 0;
  std::string c;
  if (key_encode(key, c) != 0) return 0;
  return c.compare(0, 4, "due:") == 0 ? 0 : 1;
}

void mts_stamp(kiv_index* index, long id, kiv_time_memo* memo) {
  assert(kiv_lock_held(index));
  // Dated after everything this index already holds for the record, so a
  // change made after an exchange never ties with the state it was made on.
  std::string now, buf;
  store_line l;
  std::string_view stored;
  if (store_first_line(index->dir, id, buf, l) == 1) stored = l.time;
  if (kiv_local_time(index->dir, id, stored, now, false, memo) != 0) return;
  if (mts_set(kiv_held(index), id, now) != 0)
    kiv_diagf(
        "kiv: warning: could not record the edit time of record %ld\n"
        "     (the index may be full or read-only); if another device\n"
        "     deleted this record, the next sync may undo this edit\n",
        id);
}

// ---------------------------------------------------------------- filing keys

int kiv_post_keys_locked(kiv_index* index, std::string_view keys, long id, const char* key_time,
                         int new_record, kiv_time_memo* memo) {
  return kiv_post_keys_deferred_locked(index, keys, id, key_time, new_record, nullptr, memo);
}

namespace {

// The tokens of KEYS, each checked against the length and file-name
// rules. 0, or -1 (a refusal already reported for a name too long).
int post_keys_tokens(std::string_view keys, std::vector<std::string_view>& toks) {
  bool bad = false;
  key_tokens(keys, [&](std::string_view t) {
    if (token_too_long(t)) bad = true;
    toks.push_back(t);
  });
  if (bad) return -1;
  for (auto t : toks) {
    std::string_view k = is_detach(t) ? t.substr(1) : t;
    if (!fsname_fits(k)) return refuse_fsname(k);
  }
  return 0;
}

// Whether each attaching token wins over a key tombstone dated at or after
// KEY_TIME, asked once: the line update and the filing both need it, and
// each answer is a read of the key tombstones. 0 / -1.
int post_keys_wins(kiv_index* index, long id, const std::vector<std::string_view>& toks, const char* key_time,
                   int ktomb_in_use, std::vector<int>& wins) {
  wins.assign(toks.size(), 1);
  for (size_t i = 0; i < toks.size(); ++i) {
    if (is_detach(toks[i])) continue;
    wins[i] = attach_wins(index, id, toks[i], key_time, ktomb_in_use);
    if (wins[i] < 0) return -1;
  }
  return 0;
}

// What the record's first line said before its keys were brought up to
// date: for each winning attaching token whether the line already carried
// the key, and the line's stored time (what it dates the keys of its own
// line by) and value hash; time stays empty when no token won.
struct post_keys_line {
  std::vector<int> carried;
  std::string time, hash;
};

// Brings the record's stored KEYS up to date with the winning keys not yet
// in it: rewritten in place, or noted in PENDING for the caller's one
// splice of the store. 0 / -1.
int post_keys_update_line_locked(kiv_index* index, long id, const std::vector<std::string_view>& toks,
                                 const std::vector<int>& wins,
                                 std::unordered_map<long, store_rewrite>* pending, post_keys_line& before) {
  assert(kiv_lock_held(index));
  before.carried.assign(toks.size(), 0);
  bool have_line = false;
  std::string stored;
  std::unordered_set<std::string> canon;
  bool changed = false;
  for (size_t i = 0; i < toks.size(); ++i) {
    std::string_view t = toks[i];
    if (is_detach(t) || wins[i] == 0) continue;
    if (!have_line) {
      std::string buf;
      store_line l;
      if (store_first_line_locked(index, id, buf, l) != 1) return -1;
      before.time.assign(l.time);
      before.hash = content_hash(l.value);
      auto p = pending ? pending->find(id) : decltype(pending->end()){};
      if (pending && p != pending->end() && p->second.set_keys)
        stored = p->second.keys;
      else
        stored = std::string(l.keys);
      key_tokens(stored, [&](std::string_view s) { canon.insert(key_canonical(s)); });
      have_line = true;
    }
    std::string k = key_clean(t);
    std::string c = key_canonical(k);
    if (!c.empty() && canon.count(c)) before.carried[i] = 1;
    if (c.empty() || canon.count(c)) continue;
    if (!stored.empty()) stored.push_back(' ');
    stored += k;
    if (stored.size() > KIV_KEYS_TEXT_MAX + 1) return -1;
    canon.insert(c);
    changed = true;
  }
  if (!changed) return 0;
  if (pending) {
    store_rewrite& w = (*pending)[id];
    w.set_keys = true;
    w.keys = stored;
    return 0;
  }
  return store_rewrite_line_locked(index, id, &stored, nullptr);
}

// Removes KEY (a detach token without its '-') from record id. 0 / -1.
int post_keys_detach_locked(kiv_index* index, long id, std::string_view token, int katt_in_use,
                            kiv_time_memo* memo) {
  const kiv_lock_token held = kiv_held(index);
  std::string k = key_clean(token);
  int had = ktomb_lookup_locked(index, id, k, nullptr);
  if (had < 0) return -1;
  // The key tombstone first: the stored KEYS keep K, and a compaction
  // refiles every stored key it does not hide, so a crash between the
  // two must leave the tombstone, never only the shorter posting list.
  if (had == 0) {
    std::string time, hash;
    del_stamp(index, id, time, hash, memo);
    if (ktomb_append(held, id, time, hash, k) != 0) return -1;
    kiv_time_memo_wrote(memo, id, false, k, time, false);
  }
  if (post_remove_locked(index, k, id) != 0) return -1;
  if (katt_in_use) {
    std::string_view kv(k);
    if (katt_forget(held, id, &kv) != 0) return -1;
    kiv_time_memo_dropped(memo, id, true, k);
  }
  return 0;
}

// Files record id under the attaching token T: its list, the end of a key
// tombstone, and its attachment time: for a local change now, for a
// received one the time it came with when the record's line does not date
// it so (carried: the line held the key before; before: what the line
// said). 0 / -1.
int post_keys_attach_locked(kiv_index* index, long id, std::string_view t, const char* key_time,
                            int new_record, int ktomb_in_use, bool carried, const post_keys_line& before,
                            kiv_time_memo* memo) {
  const kiv_lock_token held = kiv_held(index);
  std::string k = key_clean(t);
  if (post_insert_locked(index, k, id) != 0) return -1;
  // A brand-new id has no key lines (ids are never reused, and the next
  // id never goes below one that `ktomb` still names).
  if (new_record) return 0;
  if (ktomb_in_use) {
    if (ktomb_remove(held, id, k) != 0) return -1;
    kiv_time_memo_dropped(memo, id, false, k);
  }
  if (!key_time) {
    std::string old, time, hash;
    int had = katt_lookup_locked(index, id, k, &old);
    if (had < 0) return -1;
    del_stamp(index, id, time, hash, memo);
    if ((had == 1 ? katt_set(held, id, time, hash, k) : katt_add(held, id, time, hash, k)) != 0) return -1;
    kiv_time_memo_wrote(memo, id, true, k, time, had == 1);
    return 0;
  }
  if (before.time.empty()) return 0;
  // A received key is dated here by its attachment line, or by the
  // record's stored time when it came with the record's own line. One
  // merged from a copy saved at another time keeps the time it came with,
  // earlier or later than the record's, so a removal is compared with when
  // the key was attached, as on the device it came from.
  std::string old;
  int had = katt_lookup_locked(index, id, k, &old);
  if (had < 0) return -1;
  std::string_view kt(key_time);
  bool later = had == 1 ? kt > std::string_view(old) : (!carried || kt > std::string_view(before.time));
  if (!later || kt == std::string_view(before.time)) return 0;
  if ((had == 1 ? katt_set(held, id, kt, before.hash, k) : katt_add(held, id, kt, before.hash, k)) != 0)
    return -1;
  kiv_time_memo_wrote(memo, id, true, k, kt, had == 1);
  return 0;
}

}  // namespace

int kiv_post_keys_deferred_locked(kiv_index* index, std::string_view keys, long id, const char* key_time,
                                  int new_record, std::unordered_map<long, store_rewrite>* pending,
                                  kiv_time_memo* memo) {
  assert(kiv_lock_held(index));
  // Every stamp below reads the record's side-file times once, and each
  // key line written or dropped here is told to the memo.
  kiv_time_memo own;
  if (!memo) memo = &own;
  if (keys.size() > KIV_KEYS_TEXT_MAX) return -1;
  // A received key time is written into side files: it must be a time.
  if (key_time && !store_time_ok(key_time)) return -1;
  int kt = ktomb_active(index->dir);
  if (kt < 0) return -1;
  int ka = katt_active(index->dir);
  if (ka < 0) return -1;
  std::vector<std::string_view> toks;
  if (post_keys_tokens(keys, toks) != 0) return -1;

  // A brand-new id was never asked about: it has no key tombstones, and
  // its line was written with its keys.
  std::vector<int> wins(toks.size(), 1);
  post_keys_line before;
  if (!new_record) {
    if (post_keys_wins(index, id, toks, key_time, kt, wins) != 0) return -1;
    if (post_keys_update_line_locked(index, id, toks, wins, pending, before) != 0) return -1;
  }

  for (size_t i = 0; i < toks.size(); ++i) {
    std::string_view t = toks[i];
    int r = 0;
    // Cleaning changes no key's canonical form: the answer for the token
    // as typed is the answer for its cleaned key.
    if (is_detach(t))
      r = post_keys_detach_locked(index, id, t.substr(1), ka, memo);
    else if (wins[i] != 0)
      r = post_keys_attach_locked(index, id, t, key_time, new_record, kt,
                                  i < before.carried.size() && before.carried[i] != 0, before, memo);
    if (r != 0) return -1;
  }
  return 0;
}

// ---------------------------------------------------------------- saving

long kiv_put(kiv_index* index, std::string_view keys, std::string_view value) {
  return kiv_put_at_k(index, keys, value, nullptr, nullptr);
}

long kiv_put_at(kiv_index* index, std::string_view keys, std::string_view value, const char* time) {
  return kiv_put_at_k(index, keys, value, time, time);
}

long kiv_put_at_k(kiv_index* index, std::string_view keys, std::string_view value, const char* time,
                  const char* key_time) {
  index->created = 0;
  kiv_write_lock lock(index);
  if (!lock.ok()) return -1;
  long r = kiv_put_at_k_resolved_locked(index, keys, value, time, key_time, -1);
  // The id goes back to be reported only once its line is on disk: a save
  // that printed its id survives a power cut (the store is the authority;
  // what is derived from it is refiled by the next writer or a compaction).
  if (r != -1 && store_sync_locked(index) != 0) return -1;
  return r;
}

namespace {

// The keys text of a save as its line stores it (into STORED), every
// token checked first. 0, -1 refused, or the refusal of a key too long for a
// file name.
long put_stored_keys(std::string_view keys, bool merged, std::string& stored) {
  // The stored keys: kept tokens joined by single spaces, cleaned. Every
  // token is checked here, detach tokens too, so a save that filing would
  // refuse is refused before its line is written. A merged save (a time
  // from another device) carries no detach tokens: a received "-x" must
  // never remove a key.
  bool bad = false;
  key_tokens(keys, [&](std::string_view t) {
    if (token_too_long(t) || (merged && is_detach(t))) bad = true;
    if (is_detach(t)) return;
    if (!stored.empty()) stored.push_back(' ');
    stored.append(t);
  });
  if (bad || stored.size() > KIV_KEYS_TEXT_MAX) return -1;
  stored = key_clean(stored);
  bool fits = true;
  std::string_view unfit;
  key_tokens(keys, [&](std::string_view t) {
    std::string_view k = is_detach(t) ? t.substr(1) : t;
    if (fits && !fsname_fits(k)) {
      fits = false;
      unfit = k;
    }
  });
  if (!fits) return refuse_fsname(unfit);
  return 0;
}

// A save that names a deleted record: it comes back with only this save's
// keys (unless the deletion is later than a received TIME). 0 (the record
// back, or left deleted when its deletion wins), -1 failed; REVIVED tells
// whether a local save rewrote its line's time.
int put_revive_locked(kiv_index* index, std::string_view keys, const std::string& stored, long id,
                      const char* time, const char* key_time, bool& revived) {
  const kiv_lock_token held = kiv_held(index);
  const char* dir = index->dir;
  std::string new_time;
  if (time) {
    std::string ttime;
    if (tomb_lookup_locked(index, id, &ttime) < 0) return -1;
    if (std::string_view(time) <= std::string_view(ttime)) return 0;  // the deletion wins
  } else if (kiv_local_time(dir, id, {}, new_time) != 0) {
    new_time.clear();
  }
  // A deleted record comes back with only the keys of this save. Its
  // lines and lists are reset while it is still deleted; removing the
  // tombstone is the one write that brings it back, so a save that
  // fails (a line grown too long) or a crash before it leaves the record
  // deleted, never live with its old keys.
  std::string buf;
  store_line l;
  if (store_first_line(dir, id, buf, l) != 1) return -1;
  std::unordered_set<std::string_view> keep;
  key_tokens(stored, [&](std::string_view s) { keep.insert(s); });
  std::string old = key_clean(l.keys);
  std::vector<std::string> drop;
  key_tokens(old, [&](std::string_view s) {
    if (s.size() <= KIV_CANON_MAX && !keep.count(s)) drop.emplace_back(s);
  });
  // The old keys' lists first: the keys to drop are read from the
  // stored line, so once that line is rewritten a crash could no longer
  // tell which lists still hold the record.
  for (const auto& k : drop)
    if (post_remove_locked(index, k, id) != 0) return -1;
  // The keys it does not come back with were removed by the deletion:
  // a key tombstone at the deletion's time says so, or an older copy of
  // the record arriving later would file them again, and send them on
  // dated at this record's new time.
  if (!drop.empty()) {
    std::string dtime, had, hash = content_hash(l.value);
    if (tomb_lookup_locked(index, id, &dtime) < 0) return -1;
    if (store_is_stamp(dtime.substr(0, 20)))
      for (const auto& k : drop) {
        std::string c = key_clean(k);
        int kt_had = ktomb_lookup_locked(index, id, c, &had);
        if (kt_had < 0) return -1;
        if (kt_had == 1 && had >= dtime) continue;
        if ((kt_had == 1 ? ktomb_set(held, id, dtime, hash, c) : ktomb_append(held, id, dtime, hash, c)) != 0)
          return -1;
        std::string_view cv(c);
        if (katt_forget(held, id, &cv) != 0) return -1;
      }
  }
  if (store_rewrite_line_locked(index, id, &stored, new_time.empty() ? nullptr : &new_time) != 0) return -1;
  // File the new keys while the record is still deleted, so the
  // tombstone's removal is the one write that brings it back whole.
  // A local save brings the record back and files its keys as one
  // change dated NEW_TIME: keys dated a second later would beat a
  // deletion made elsewhere in that same second, which must win.
  const char* kt = key_time;
  if (!time && !new_time.empty()) kt = new_time.c_str();
  if (kiv_post_keys_locked(index, keys, id, kt, 0) != 0) return -1;
  if (tomb_remove(held, id) != 0) return -1;
  revived = !new_time.empty();
  if (!time) {
    if (sts_clear(held, id) != 0) return -1;
  } else if (time[0] && sts_set(held, id, time) != 0) {
    kiv_diagf(
        "kiv: warning: record %ld came back, but the time it\n"
        "     came back at could not be recorded; another device\n"
        "     may delete it again on the next sync\n",
        id);
  }
  return 0;
}

// A save that names a live record: its keys are filed, and a received
// later TIME moves the record's edit slot forward. 0 or -1.
int put_live_locked(kiv_index* index, std::string_view keys, long id, const char* time, const char* key_time,
                    kiv_time_memo& memo) {
  const kiv_lock_token held = kiv_held(index);
  if (kiv_post_keys_locked(index, keys, id, key_time, 0, &memo) != 0) return -1;
  // A live record merged with a copy stored later elsewhere: that later
  // time is what this index now knows of the record, so an older
  // deletion must not remove it, and a deletion made here afterwards
  // is dated after it (the edit slot only moves forward).
  if (time && store_is_stamp(time)) {
    std::string buf;
    store_line l;
    if (store_first_line_locked(index, id, buf, l) == 1 && std::string_view(time) > l.time &&
        mts_set(held, id, time) != 0)
      debug("could not record the merged time of record %ld", id);
  }
  return 0;
}

// A save of a value no record holds: a new id, its line, `off` and its
// lists. The id, KIV_STORED_NOT_FILED when the line is stored but not all
// filed, the id of a deleted copy whose deletion wins, or -1.
long put_new_locked(kiv_index* index, std::string_view keys, const std::string& stored,
                    std::string_view value, const char* time, const char* key_time) {
  const kiv_lock_token held = kiv_held(index);
  const char* dir = index->dir;
  std::string hash = content_hash(value);
  std::string ttime;
  long tid = 0;
  int th = tomb_lookup_hash_locked(index, hash, &ttime, &tid);
  if (th < 0) return -1;
  if (th == 1 && time && std::string_view(time) <= std::string_view(ttime)) return tid;  // the deletion wins
  if (index->next_id >= KIV_ID_MAX) {
    kiv_diagf("kiv: this index has used every record id (the largest is %ld); nothing was saved\n",
              static_cast<long>(KIV_ID_MAX));
    return -1;
  }
  long id = index->next_id;
  std::string now;
  if (!time) {
    // A local save of a value deleted elsewhere is dated after that
    // deletion, and one of a value edited away after that edit: an edit
    // reaches a copy of its old value stored in its own second.
    std::string after = th == 1 ? ttime : std::string(), edited;
    if (edits_latest(dir, hash, edited) < 0) return -1;
    if (edited > after) after = edited;
    if (kiv_local_time(dir, 0, after, now) != 0) now.clear();
  } else {
    now = time;
  }
  // A received record whose keys are dated before its time (it survived a
  // deletion where it came from) is stored as it is held there: its line
  // at the keys' time and its survival slot at its own, so its keys are
  // not dated later here than there.
  bool survived = key_time && time && time[0] && store_is_stamp(key_time) && store_is_stamp(time) &&
                  std::string_view(key_time) < std::string_view(time);
  if (survived) now = key_time;
  // Refuse a line that cannot be stored before an id is spent on it, and
  // before the deletion of an earlier copy of the value is forgotten.
  if (store_line_ok(id, now, stored, value) != 0) return -1;
  if (th == 1 && tomb_remove_hash(held, hash) != 0) return -1;
  // A batch holding its new records' `off` entries knows `off` is whole up
  // to them; otherwise the file is looked at (with what the batch holds
  // written first, so it is read as it stands).
  post_deferral* batch = index->deferred && index->deferred->holds(id) ? index->deferred : nullptr;
  int consistent = batch && batch->off_next(id) ? 1 : -1;
  if (consistent < 0) {
    if (batch) batch->off_flush();
    consistent = off_consistent(index);
    // An `off` left one entry short by a crash is completed from the store's
    // tail instead of being given up until the next compaction.
    if (!consistent && off_repair_locked(index) == 0) consistent = off_consistent(index);
  }
  // next_id is past this id before the line exists: a crash in between
  // leaves ids that no record has, never one given twice. A batch that
  // announced more new records advances it a run at a time, durably, since
  // its lines reach the disk only at its end. A single save needs no wait
  // for next_id: its line is on disk before any other file names the id,
  // and a next_id left behind that line by a power cut is rebuilt when it
  // is loaded (store_load_next_id).
  bool single = index->ids_wanted == 0;
  if (id + 1 > index->ids_reserved) {
    long run = index->ids_wanted > 1 ? std::min<long>(index->ids_wanted, OFF_REPAIR_SPENT_IDS) : 1;
    long top = std::min<long>(id + run, KIV_ID_MAX);
    index->next_id = static_cast<int32_t>(top);
    int s = store_save_next_id_locked(index, !single);
    index->next_id = static_cast<int32_t>(id);
    if (s != 0) return -1;
  }
  index->next_id = static_cast<int32_t>(id + 1);
  if (index->ids_wanted > 0) index->ids_wanted--;
  int64_t offset = -1;
  if (store_append_locked(index, id, now, stored, value, &offset) != 0) return -1;
  // A failed flush stays pending: the caller's own flush before it reports
  // the record tries again and fails the save.
  if (single) (void)store_sync_locked(index);
  long rc = id;
  // From here the record exists; a failure below leaves it findable through
  // the store, and a compaction refiles it.
  // The -d trace names the system's cause, read at once after the failure.
  if (consistent && !(batch && batch->off_hold(id, offset) == 0) && off_append_locked(index, offset) != 0) {
    debug("off: cannot add stored record %ld: %s", id, fs_error_text());
    rc = KIV_STORED_NOT_FILED;
  }
  if (kiv_post_keys_locked(index, keys, id, key_time, 1) != 0) {
    debug("posting: cannot file stored record %ld under its keys: %s", id, fs_error_text());
    rc = KIV_STORED_NOT_FILED;
  }
  if (survived && sts_set(held, id, time) != 0)
    kiv_diagf(
        "kiv: warning: record %ld came back, but the time it\n"
        "     came back at could not be recorded; another device\n"
        "     may delete it again on the next sync\n",
        id);
  debug("put: new id=%ld", id);
  index->created = 1;
  return rc;
}

}  // namespace

long kiv_put_at_k_resolved_locked(kiv_index* index, std::string_view keys, std::string_view value,
                                  const char* time, const char* key_time, long id_hint) {
  assert(kiv_lock_held(index));
  index->created = 0;
  if (keys.size() > KIV_KEYS_TEXT_MAX) return -1;
  if (time && !store_time_ok(time)) return -1;
  if (key_time && !store_time_ok(key_time)) return -1;

  std::string stored;
  long refused = put_stored_keys(keys, time != nullptr || key_time != nullptr, stored);
  if (refused != 0) return refused;

  long id = 0;
  if (id_hint < 0) {
    int f = store_find_value(index, value, &id);
    if (f < 0) return -1;
    if (f == 0) id = 0;
  } else {
    id = id_hint;
  }
  if (id <= 0) return put_new_locked(index, keys, stored, value, time, key_time);

  int dead = tomb_lookup_locked(index, id, nullptr);
  if (dead < 0) return -1;
  // For a live record: its side-file times, read by the first stamp and
  // used again by the last (a deleted one changes `tomb` in between).
  kiv_time_memo memo;
  bool revived = false;
  if (dead == 1) {
    if (put_revive_locked(index, keys, stored, id, time, key_time, revived) != 0) return -1;
  } else if (put_live_locked(index, keys, id, time, key_time, memo) != 0) {
    return -1;
  }
  // A record brought back by a local save is dated by its rewritten line.
  if (!time && !revived) mts_stamp(index, id, dead == 1 ? nullptr : &memo);
  return id;
}

// ---------------------------------------------------------------- recall

int kiv_get(kiv_index* index, const std::string_view* keys, int count, int any, kiv_id_cb cb, void* user) {
  return kiv_get_page(index, keys, count, any, 0, 0, cb, user);
}

int kiv_get_page(kiv_index* index, const std::string_view* keys, int count, int any, long after, long limit,
                 kiv_id_cb cb, void* user) {
  if (count <= 0) return 0;
  if (count > KIV_GET_KEYS_MAX) count = KIV_GET_KEYS_MAX;
  tomb_set dead;
  if (tomb_set_load(index->dir, dead) != 0) return -1;
  std::vector<kiv_cursor> cursors(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i)
    if (post_open(index->dir, keys[i], cursors[static_cast<size_t>(i)]) != 0) return -1;
  int r = merge_run(cursors.data(), count, any, &dead, limit > 0 ? after : 0, limit, cb, user);
  if (limit > 0 && r > 0) return 0;
  return r;
}

int kiv_record(kiv_index* index, long id, kiv_value_cb cb, void* user) {
  const char* dir = index->dir;
  int m = multi_contains(dir, id);
  if (m < 0) return -1;
  std::string buf;
  store_line l;
  if (m == 0) {
    int64_t off = -1;
    int g = off_get(dir, id, &off);
    if (g < 0) return -1;
    if (g == 1 && store_line_at(dir, id, off, buf, l) == 1) {
      index->cursor_offset = off;
      index->cursor_id = static_cast<int32_t>(id);
      (void)cb(id, l.value, user);
      return 0;
    }
    int s = store_value_seq(index, id, buf, l);
    if (s < 0) return -1;
    if (s == 1) {
      (void)cb(id, l.value, user);
      return 0;
    }
  }
  int w = store_each(dir,
                     [&](const store_line& sl, int64_t) { return sl.id == id ? cb(id, sl.value, user) : 0; });
  return w < 0 ? -1 : 0;
}

int kiv_first_value(const char* dir, long id, kiv_value_cb cb, void* user) {
  std::string buf;
  store_line l;
  int r = store_first_line(dir, id, buf, l);
  if (r != 1) return r;
  (void)cb(id, l.value, user);
  return 1;
}

int kiv_record_values(const char* dir, long id) {
  int n = 0;
  (void)store_each(dir, [&](const store_line& l, int64_t) {
    if (l.id == id && ++n > 1) return 1;
    return 0;
  });
  return n > 2 ? 2 : n;
}
