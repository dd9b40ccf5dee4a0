// tomb.cpp - record tombstones, the deleted-id set, the record stamp, and
// the field checks every side-file writer uses.
#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdint>
#include <unordered_map>

#include "engine/key.h"
#include "engine/kiv.h"
#include "engine/store.h"
#include "history/history.h"
#include "history/side.h"

// ---------------------------------------------------------------- field checks

bool hist_hash_ok(std::string_view hash) {
  if (hash.size() != 16) return false;
  for (char c : hash)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool hist_time_ok(std::string_view time) { return time.empty() || store_time_ok(time); }

bool hist_received_key_ok(std::string_view key, std::string* canonical_out) {
  // Every writer files a key in canonical form, where blanks are '_', and
  // the command line splits keys at blanks and refuses CR and LF, so no
  // device ever sends a key holding one: such a key is a damaged line,
  // and taking it would attach or remove a key nobody named. A leading '-'
  // survives encoding and would read as a detach.
  if (key.empty() || key.size() > KIV_KEY_MAX || key[0] == '-') return false;
  if (key.find_first_of(" \t\r\n") != std::string_view::npos) return false;
  std::string canon;
  if (key_encode(key, canon) != 0 || canon.empty()) return false;
  if (canonical_out) *canonical_out = std::move(canon);
  return true;
}

// ---------------------------------------------------------------- tomb lines

namespace {

constexpr const char* TOMB = "tomb";

struct tomb_fields {
  long id = 0;
  std::string_view time, hash;
  bool full = false;  // has the second '|' (so a HASH field)
};

tomb_fields tomb_split(std::string_view line) {
  tomb_fields f;
  f.id = side::lead_id(line);
  size_t a = line.find('|');
  if (a == std::string_view::npos) return f;
  size_t b = line.find('|', a + 1);
  if (b == std::string_view::npos) {
    f.time = line.substr(a + 1);
    return f;
  }
  f.time = line.substr(a + 1, b - a - 1);
  f.hash = line.substr(b + 1);
  f.full = true;
  return f;
}

bool tomb_path(const char* dir, std::string& p) { return side::path(dir, TOMB, p); }

std::string tomb_format(long id, std::string_view time, std::string_view hash) {
  std::string line = std::to_string(id);
  line += '|';
  line += time;
  line += '|';
  line += hash;
  line += '\n';
  return line;
}

bool tomb_fields_ok(long id, std::string_view time, std::string_view hash) {
  return id > 0 && id <= KIV_ID_MAX && hist_time_ok(time) && (hash.empty() || hist_hash_ok(hash));
}

}  // namespace

int tomb_append(const kiv_lock_token& lock, long id, std::string_view time, std::string_view hash) {
  if (!tomb_fields_ok(id, time, hash)) return -1;
  std::string p;
  if (!tomb_path(lock.dir(), p)) return -1;
  return side::append(p, tomb_format(id, time, hash));
}

int tomb_contains(const char* dir, long id) {
  std::string p;
  if (!tomb_path(dir, p)) return -1;
  return side::read(p, [&](std::string_view line) { return side::lead_id(line) == id ? 1 : 0; });
}

int tomb_lookup(const char* dir, long id, std::string* time_out) {
  if (time_out) time_out->clear();
  std::string p;
  if (!tomb_path(dir, p)) return -1;
  bool found = false;
  int r = side::read(p, [&](std::string_view line) {
    tomb_fields f = tomb_split(line);
    if (f.id == id) {
      found = true;
      if (time_out) time_out->assign(f.time);  // the last line decides
    }
    return 0;
  });
  if (r < 0) return -1;
  return found ? 1 : 0;
}

int tomb_lookup_hash(const char* dir, std::string_view hash, std::string* time_out, long* id_out) {
  if (time_out) time_out->clear();
  if (hash.empty()) return 0;
  std::string p;
  if (!tomb_path(dir, p)) return -1;
  bool found = false;
  int r = side::read(p, [&](std::string_view line) {
    // A match ends the line: most lines are passed over without a split.
    if (line.size() < hash.size() || line.substr(line.size() - hash.size()) != hash) return 0;
    tomb_fields f = tomb_split(line);
    if (f.full && f.hash == hash) {
      found = true;
      if (time_out) time_out->assign(f.time);
      if (id_out) *id_out = f.id;
    }
    return 0;
  });
  if (r < 0) return -1;
  return found ? 1 : 0;
}

// ---------------------------------------------------------------- held look-ups

namespace {

// The tombstones as read once for a hold (side::held_file): every whole
// line, and where each id's and each hash's lines start, in file order
// within each, so the last line of an id or a hash decides as it does for
// the readers above.
struct tomb_memo {
  side::held_file held;
  std::string text;
  std::vector<std::pair<long, uint32_t>> by_id;
  std::vector<std::pair<std::string_view, uint32_t>> by_hash;
};

thread_local tomb_memo t_memo;

std::string_view memo_line(const tomb_memo& m, uint32_t at) {
  std::string_view t(m.text);
  size_t nl = t.find('\n', at);
  return t.substr(at, nl - at);
}

// The memo for the hold INDEX is in, read now when it does not hold; null
// for the hold's first question, or when the file cannot be read (the
// plain reader answers then).
const tomb_memo* tomb_held(kiv_index* index) {
  assert(kiv_lock_held(index));
  std::string p;
  if (!tomb_path(index->dir, p)) return nullptr;
  tomb_memo& m = t_memo;
  if (side::held_valid(m.held, index, p)) return &m;
  if (!side::held_worth_keeping(m.held, index) || side::held_begin(m.held, index, p) != 0) return nullptr;
  m.text.clear();
  m.by_id.clear();
  m.by_hash.clear();
  int r = 0;
  if (m.held.info.exists) {
    r = side::read(p, [&](std::string_view line) {
      if (m.text.size() + line.size() + 1 > UINT32_MAX) return -1;
      auto at = static_cast<uint32_t>(m.text.size());
      m.text.append(line);
      m.text.push_back('\n');
      m.by_id.emplace_back(side::lead_id(line), at);
      return 0;
    });
  }
  if (r != 0) {
    side::held_drop(m.held);
    return nullptr;
  }
  // Views into the text are taken once it has stopped growing.
  for (const auto& [id, at] : m.by_id) {
    tomb_fields f = tomb_split(memo_line(m, at));
    if (f.full) m.by_hash.emplace_back(f.hash, at);
  }
  std::stable_sort(m.by_id.begin(), m.by_id.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::stable_sort(m.by_hash.begin(), m.by_hash.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return &m;
}

template <class V, class K>
const std::pair<K, uint32_t>* last_of(const V& v, const K& key) {
  auto hi = std::upper_bound(v.begin(), v.end(), key, [](const K& k, const auto& e) { return k < e.first; });
  if (hi == v.begin() || (hi - 1)->first != key) return nullptr;
  return &*(hi - 1);
}

}  // namespace

int tomb_lookup_locked(kiv_index* index, long id, std::string* time_out) {
  if (time_out) time_out->clear();
  const tomb_memo* m = tomb_held(index);
  // Not kept (the hold's first question, a file that is no regular file,
  // an error): the plain read answers, and reports what it refuses.
  if (!m) return tomb_lookup(index->dir, id, time_out);
  const auto* e = last_of(m->by_id, id);
  if (!e) return 0;
  if (time_out) time_out->assign(tomb_split(memo_line(*m, e->second)).time);
  return 1;
}

int tomb_lookup_hash_locked(kiv_index* index, std::string_view hash, std::string* time_out, long* id_out) {
  if (time_out) time_out->clear();
  if (hash.empty()) return 0;
  const tomb_memo* m = tomb_held(index);
  if (!m) return tomb_lookup_hash(index->dir, hash, time_out, id_out);
  const auto* e = last_of(m->by_hash, hash);
  if (!e) return 0;
  tomb_fields f = tomb_split(memo_line(*m, e->second));
  if (time_out) time_out->assign(f.time);
  if (id_out) *id_out = f.id;
  return 1;
}

int tomb_remove(const kiv_lock_token& lock, long id) {
  std::string p;
  if (!tomb_path(lock.dir(), p)) return -1;
  return side::rewrite(p, true, {}, [&](std::string_view line, std::string&) {
    return side::lead_id(line) == id ? side::keep::drop : side::keep::copy;
  });
}

int tomb_remove_hash(const kiv_lock_token& lock, std::string_view hash) {
  if (hash.empty()) return 0;
  std::string p;
  if (!tomb_path(lock.dir(), p)) return -1;
  return side::rewrite(p, true, {}, [&](std::string_view line, std::string&) {
    tomb_fields f = tomb_split(line);
    return f.full && f.hash == hash ? side::keep::drop : side::keep::copy;
  });
}

int tomb_restamp(const kiv_lock_token& lock, long id, std::string_view time, std::string_view hash) {
  if (!tomb_fields_ok(id, time, hash)) return -1;
  std::string p;
  if (!tomb_path(lock.dir(), p)) return -1;
  // One staging copy: the old lines go and the new one arrives in the same
  // rename, so no crash can leave the record without a tombstone.
  return side::rewrite(p, true, tomb_format(id, time, hash), [&](std::string_view line, std::string&) {
    return side::lead_id(line) == id ? side::keep::drop : side::keep::copy;
  });
}

int tomb_write_many(const kiv_lock_token& lock, const std::vector<tomb_entry>& restamp,
                    const std::vector<tomb_entry>& append) {
  if (restamp.empty() && append.empty()) return 0;
  std::string lines;
  tomb_set drop;
  for (const auto* group : {&restamp, &append})
    for (const tomb_entry& e : *group) {
      if (!tomb_fields_ok(e.id, e.time, e.hash)) return -1;
      lines += tomb_format(e.id, e.time, e.hash);
    }
  for (const tomb_entry& e : restamp) drop.insert(e.id);
  std::string p;
  if (!tomb_path(lock.dir(), p)) return -1;
  if (restamp.empty()) return side::append(p, lines);
  // One staging copy for every re-stamp and every new line together.
  return side::rewrite(p, true, lines, [&](std::string_view line, std::string&) {
    return drop.contains(side::lead_id(line)) ? side::keep::drop : side::keep::copy;
  });
}

int tomb_active(const char* dir) {
  std::string p;
  if (!tomb_path(dir, p)) return -1;
  return side::active(p);
}

int tomb_each(const char* dir, tomb_each_cb cb, void* user) {
  std::string p;
  if (!tomb_path(dir, p)) return -1;
  return side::read(p, [&](std::string_view line) {
    tomb_fields f = tomb_split(line);
    return cb(f.id, f.time, f.hash, user);
  });
}

// ---------------------------------------------------------------- the deleted-id set

int tomb_set_load(const char* dir, tomb_set& set) {
  set = tomb_set{};
  std::string p;
  if (!tomb_path(dir, p)) return -1;
  // Every recall loads the set; a long-lived server would parse the whole
  // file for each request. The last set loaded is kept per thread with the
  // identity of the file (device, inode, size, modification time) taken
  // before it was read, and used again only while the file still has that
  // identity: `tomb` changes by appends and by renames of a new copy, and
  // either changes it. What was read is never older than the identity, so
  // a change while reading only makes the next call read again.
  struct cached {
    std::string path;
    fs_info info;
    tomb_set set;
  };
  thread_local cached last;
  fs_info now;
  int st = fs_stat(p, now);
  if (st < 0) return -1;
  if (st == 0) return 0;  // no tombstones
  if (now.is_regular && last.path == p && last.info.dev == now.dev && last.info.ino == now.ino &&
      last.info.size == now.size && last.info.mtime_ns == now.mtime_ns) {
    set = last.set;
    return 0;
  }
  last.path.clear();
  int r = side::read(p, [&](std::string_view line) {
    set.insert(side::lead_id(line));
    return 0;
  });
  if (r < 0) {
    set = tomb_set{};
    return -1;
  }
  if (now.is_regular) last = cached{p, now, set};
  return 0;
}

// ---------------------------------------------------------------- record stamp

namespace {

// The local change time from the latest times held for a record: now, or
// one second past latest when that is not earlier; with !after_keys, at
// least keys_latest (a key change's edit slot reaches its own key line).
void local_time_from(const std::string& now, const std::string& latest, const std::string& keys_latest,
                     bool after_keys, std::string& out) {
  out = now;
  std::string next;
  if (latest >= out && store_ts_next_second(latest.substr(0, 20), next) == 0 && next > out) out = next;
  if (!after_keys && store_is_stamp(keys_latest.substr(0, 20)) && keys_latest.substr(0, 20) > out)
    out = keys_latest.substr(0, 20);
}

// Latest times per record: [0] what is passed, [1] key lines only reached.
struct held_times {
  std::string latest, keys_latest;
};

int later_key_lines(const char* dir, std::unordered_map<long, held_times>& held, bool after_keys) {
  auto later = [&](long kid, std::string_view time, std::string_view, std::string_view) {
    auto it = held.find(kid);
    if (it == held.end()) return 0;
    std::string& t = after_keys ? it->second.latest : it->second.keys_latest;
    if (time > std::string_view(t)) t.assign(time);
    return 0;
  };
  int kt = ktomb_active(dir), ka = katt_active(dir);
  if (kt > 0 && ktomb_each(dir, later) < 0) return -1;
  if (ka > 0 && katt_each(dir, later) < 0) return -1;
  return 0;
}

}  // namespace

namespace {

void time_memo_fill(const char* dir, long id, kiv_time_memo& m) {
  m = kiv_time_memo{};
  m.id = id;
  m.loaded = true;
  std::string t;
  auto later = [&](const std::string& x) {
    if (x > m.held) m.held = x;
  };
  if (mts_get(dir, id, &t) == 1) later(t);
  if (sts_get(dir, id, &t) == 1) later(t);
  if (tomb_lookup(dir, id, &t) == 1) later(t);
  auto lines_of = [&](bool att) {
    return [&m, id, att](long kid, std::string_view time, std::string_view, std::string_view key) {
      if (kid == id) m.lines.push_back({att, std::string(key), std::string(time)});
      return 0;
    };
  };
  // Unreadable key lines: dated by the rest (a failed ktomb read leaves
  // katt unread, as it always has).
  int kt = ktomb_active(dir), ka = katt_active(dir);
  if (kt > 0 && ktomb_each(dir, lines_of(false)) < 0) return;
  if (ka > 0) (void)katt_each(dir, lines_of(true));
}

bool time_memo_for(const kiv_time_memo* m, long id) { return m && m->loaded && m->id == id; }

}  // namespace

void kiv_time_memo_dropped(kiv_time_memo* memo, long id, bool att, std::string_view key) {
  if (!time_memo_for(memo, id)) return;
  // The files hold keys in canonical form and match a caller's key by it.
  std::string canon = key_canonical(key);
  std::erase_if(memo->lines,
                [&](const kiv_time_memo::key_line& l) { return l.att == att && l.key == canon; });
}

void kiv_time_memo_wrote(kiv_time_memo* memo, long id, bool att, std::string_view key, std::string_view time,
                         bool replace) {
  if (!time_memo_for(memo, id)) return;
  if (replace) kiv_time_memo_dropped(memo, id, att, key);
  memo->lines.push_back({att, key_canonical(key), std::string(time)});
}

int kiv_local_time(const char* dir, long id, std::string_view stored_time, std::string& out, bool after_keys,
                   kiv_time_memo* memo) {
  out.clear();
  std::string now;
  if (store_now(now) != 0) return -1;
  held_times h{std::string(stored_time), {}};
  if (id > 0) {
    kiv_time_memo own;
    kiv_time_memo& m = memo ? *memo : own;
    if (!time_memo_for(&m, id)) time_memo_fill(dir, id, m);
    if (m.held > h.latest) h.latest = m.held;
    std::string& t = after_keys ? h.latest : h.keys_latest;
    for (const auto& l : m.lines)
      if (l.time > t) t = l.time;
  }
  local_time_from(now, h.latest, h.keys_latest, after_keys, out);
  return 0;
}

int kiv_local_times(const char* dir, const std::vector<std::pair<long, std::string_view>>& recs,
                    std::unordered_map<long, std::string>& out, bool after_keys) {
  out.clear();
  std::string now;
  if (store_now(now) != 0) return -1;
  std::unordered_map<long, held_times> held;
  for (const auto& [id, stored] : recs) {
    if (id <= 0) continue;
    held_times& h = held[id];
    if (stored > std::string_view(h.latest)) h.latest.assign(stored);
  }
  std::string t;
  for (auto& [id, h] : held) {
    if (mts_get(dir, id, &t) == 1 && t > h.latest) h.latest = t;
    if (sts_get(dir, id, &t) == 1 && t > h.latest) h.latest = t;
  }
  // One pass over the deletions and each key file for the whole group.
  auto deleted_at = [&](long id, std::string_view time, std::string_view) {
    auto it = held.find(id);
    if (it != held.end() && time > std::string_view(it->second.latest)) it->second.latest.assign(time);
    return 0;
  };
  if (tomb_active(dir) > 0) (void)tomb_each(dir, deleted_at);
  (void)later_key_lines(dir, held, after_keys);
  for (auto& [id, h] : held) local_time_from(now, h.latest, h.keys_latest, after_keys, out[id]);
  return 0;
}

int del_stamp_checked(kiv_index* index, long id, std::string& time, std::string& hash, kiv_time_memo* memo) {
  time.clear();
  hash.clear();
  std::string buf;
  store_line line;
  int r = store_first_line(index->dir, id, buf, line);
  if (kiv_local_time(index->dir, r == 1 ? id : 0, r == 1 ? line.time : std::string_view{}, time, true,
                     memo) != 0)
    time.clear();
  if (r == 1) hash = content_hash(line.value);
  return r;
}

void del_stamp(kiv_index* index, long id, std::string& time, std::string& hash, kiv_time_memo* memo) {
  (void)del_stamp_checked(index, id, time, hash, memo);
}
