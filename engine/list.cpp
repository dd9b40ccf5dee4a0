// list.cpp - key listings, the timeline and the dump.
#include "engine/list.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/idset.h"
#include "engine/key.h"
#include "engine/post.h"
#include "engine/store.h"
#include "history/history.h"
#include "history/side.h"
#include "platform/platform.h"

namespace {

// Threads that count posting files at once for a counted listing.
constexpr size_t TAG_THREADS_MAX = 8;

struct tag_entry {
  std::string key;
  long count;
};

bool tag_before(const tag_entry& a, const tag_entry& b) {
  if (a.count != b.count) return a.count > b.count;
  return a.key < b.key;
}

// Counts the live ids of an open posting file by block reads: each line
// feed ends a line; a line of at most 18 digits counts when not deleted.
// -1 on a read error.
long tag_count_fd(int fd, const tomb_set& dead) {
  char block[8192];
  int64_t pos = 0;
  long n = 0;
  long v = 0;
  int digits = 0;
  bool bad = false;
  for (bool more = true; more;) {
    int64_t got = fs_pread_once(fd, block, sizeof block, pos);
    if (got < 0) return -1;
    // A regular file reads short only at its end: a posting file smaller
    // than the block is counted from this one read.
    more = got == static_cast<int64_t>(sizeof block);
    pos += got;
    for (int64_t i = 0; i < got; ++i) {
      char c = block[i];
      if (c == '\n') {
        if (!dead.any() || (digits > 0 && !bad && !dead.contains(v))) ++n;
        v = 0;
        digits = 0;
        bad = false;
      } else if (c >= '0' && c <= '9' && !bad) {
        // Other characters on the line are ignored.
        if (++digits > 18)
          bad = true;
        else
          v = v * 10 + (c - '0');
      }
    }
  }
  return n;
}

// A list that vanished since the directory was read counts 0; one that
// exists but cannot be read (a link or anything but a file in its place
// among them) fails the listing (-1) rather than silently leaving its key
// out. The list is opened by its name in its open shard.
long tag_count(const fs_dir& shard, const std::string& name, const tomb_set& dead) {
  unique_fd fd;
  int o = shard.open_file(name, fd);
  if (o <= 0) return o;
  return tag_count_fd(fd.get(), dead);
}

// Walks the posting tree: f(shard_name, shard) for every shard directory
// whose name does not begin with '.' and that want(shard_name) accepts, in
// name order, each held open while f runs so that its lists are opened by
// name alone. A shard that is a link is no directory and is passed over;
// one that vanished meanwhile too. 0, or -1 when idx or a shard cannot be
// read.
template <class W, class F>
int each_shard(const char* dir, W&& want, F&& f) {
  std::string idx;
  if (!kiv_path(dir, "idx", idx)) return -1;
  std::vector<std::string> shards;
  int r = fs_list_dir(idx, [&](const std::string& name, bool is_dir) {
    if (is_dir && !name.empty() && name[0] != '.') shards.push_back(name);
    return 0;
  });
  if (r != 0) return -1;
  std::sort(shards.begin(), shards.end());
  std::string sp;
  for (const auto& s : shards) {
    if (!want(s)) continue;
    fs_dir shard;
    int o = shard.open(sp.assign(idx).append("/").append(s));
    if (o < 0) return -1;
    if (o == 0) continue;
    int rr = f(s, std::move(shard));
    if (rr != 0) return rr;
  }
  return 0;
}

// Calls f(name) for every file of an open shard whose name does not begin
// with '.'.
template <class F>
int each_file_in_shard(const fs_dir& shard, F&& f) {
  return shard.list([&](const std::string& name, bool is_dir) {
    if (is_dir || name.empty() || name[0] == '.') return 0;
    return f(name);
  });
}

// Gathers every key with its live count (count 0 left out) in counted
// order; dead is the deleted-id set, read once by the caller. Opening and
// reading tens of thousands of small files is what the listing costs, so
// several workers share it: each lists the next shard not yet taken,
// handing its names on in runs as it goes, and once no shard is left counts
// the runs still waiting, whoever listed them; at the end each sorts what
// it found, and the sorted parts are merged. The caller starts alone and
// starts the other workers only once it has listed enough names to be worth
// them, so a small tree costs no thread (where no thread can be had, it
// does it all). A worker with nothing to count waits while a shard is still
// being listed: only a lister, which never waits there, makes it wait. A
// lister counts waiting runs itself while many wait, so that the names held,
// and the shards held open for their runs, stay bounded however large the
// tree.
int gather_tags(const char* dir, const tomb_set& dead, std::vector<tag_entry>& out) {
  out.clear();
  std::string idx;
  if (!kiv_path(dir, "idx", idx)) return -1;
  std::vector<std::string> shard_names;
  if (fs_list_dir(idx, [&](const std::string& name, bool is_dir) {
        if (is_dir && !name.empty() && name[0] != '.') shard_names.push_back(name);
        return 0;
      }) != 0)
    return -1;
  struct named {
    std::string name, key;
  };
  // Names of one shard, counted together; the last run of a shard to be
  // counted closes it.
  struct run {
    std::shared_ptr<const fs_dir> shard;
    std::vector<named> names;
  };
  constexpr size_t RUN = 128;         // names handed on at a time
  constexpr size_t WAITING_MAX = 64;  // runs waiting before a lister counts
  constexpr size_t ALONE_MAX = 1024;  // names the caller lists before it starts the others
  const int workers = static_cast<int>(std::min(TAG_THREADS_MAX, static_cast<size_t>(kiv_cpu_count())));
  std::mutex mu;
  std::condition_variable more;  // a run waits, a lister ended, or the listing failed
  std::deque<run> waiting;       // guarded by mu
  int listing = 0;               // shards being listed; guarded by mu
  std::atomic<size_t> next_shard{0};
  std::atomic<bool> failed{false};  // a list could not be read, or too many keys
  std::atomic<size_t> found{0};
  // One part for each worker, the caller's first.
  std::vector<std::vector<tag_entry>> parts(static_cast<size_t>(workers));
  std::atomic<size_t> next_part{1};
  size_t listed_alone = 0;  // names the caller listed before it started the others
  bool shared = false;

  auto fail = [&] {
    failed = true;
    { std::lock_guard<std::mutex> g(mu); }
    more.notify_all();
  };
  auto count_run = [&](run& r, std::vector<tag_entry>& mine) {
    for (named& n : r.names) {
      long c = tag_count(*r.shard, n.name, dead);
      if (c < 0) return fail();
      if (c == 0) continue;
      if (found.fetch_add(1) >= KIV_LIST_KEYS_MAX) return fail();
      mine.push_back({std::move(n.key), c});
    }
    r = run{};  // lets go of the shard when this was its last run
  };
  // The next waiting run: true with it; false when none waits and (when it
  // may wait) no shard is being listed or left to list either.
  auto take = [&](run& r, bool may_wait) {
    std::unique_lock<std::mutex> lk(mu);
    if (may_wait)
      more.wait(lk, [&] {
        return failed.load() || !waiting.empty() || (listing == 0 && next_shard.load() >= shard_names.size());
      });
    if (failed.load() || waiting.empty()) return false;
    r = std::move(waiting.front());
    waiting.pop_front();
    return true;
  };
  // Hands a run on; while many wait, counts some first.
  auto hand_on = [&](run&& r, std::vector<tag_entry>& mine) {
    size_t now;
    {
      std::lock_guard<std::mutex> g(mu);
      waiting.push_back(std::move(r));
      now = waiting.size();
    }
    more.notify_one();
    for (run w; now >= WAITING_MAX && take(w, false); --now) count_run(w, mine);
  };
  std::unique_ptr<kiv_thread[]> others(new kiv_thread[static_cast<size_t>(workers - 1)]);
  std::function<void(std::vector<tag_entry>&, bool)> work;
  auto start_others = [&] {
    shared = true;
    for (int i = 1; i < workers; ++i)
      (void)others[static_cast<size_t>(i - 1)].start([&] {
        work(parts[next_part.fetch_add(1)], false);
        return 0;
      });
  };
  auto list_shard = [&](const std::string& name, std::vector<tag_entry>& mine, bool caller) {
    auto shard = std::make_shared<fs_dir>();
    int o = shard->open(idx + "/" + name);
    if (o < 0) return fail();
    if (o == 0) return;  // gone since idx was read
    run cur{shard, {}};
    int r = each_file_in_shard(*shard, [&](const std::string& file) {
      if (failed.load()) return 1;
      std::string key;
      if (key_fsdecode(file, key) != 0) return 0;
      cur.names.push_back({file, std::move(key)});
      if (caller && !shared && ++listed_alone >= ALONE_MAX) start_others();
      if (cur.names.size() >= RUN) {
        hand_on(std::move(cur), mine);
        cur = run{shard, {}};
      }
      return 0;
    });
    if (r < 0) fail();
    if (!cur.names.empty()) hand_on(std::move(cur), mine);
  };
  work = [&](std::vector<tag_entry>& mine, bool caller) {
    while (!failed.load()) {
      {
        std::lock_guard<std::mutex> g(mu);
        ++listing;
      }
      size_t s = next_shard.fetch_add(1);
      if (s < shard_names.size()) list_shard(shard_names[s], mine, caller);
      {
        std::lock_guard<std::mutex> g(mu);
        --listing;
      }
      more.notify_all();
      if (s >= shard_names.size()) break;
    }
    for (run r; take(r, true);) count_run(r, mine);
    if (!failed.load()) std::sort(mine.begin(), mine.end(), tag_before);
  };
  work(parts[0], true);
  for (int i = 1; i < workers; ++i)
    if (others[static_cast<size_t>(i - 1)].exists()) (void)others[static_cast<size_t>(i - 1)].join();
  if (failed) return -1;
  // Merges the sorted parts, each entry moved once.
  size_t total = 0;
  for (const auto& p : parts) total += p.size();
  out.reserve(total);
  using head = std::pair<std::vector<tag_entry>*, size_t>;  // a part and its next entry
  auto later = [](const head& a, const head& b) {
    return tag_before((*b.first)[b.second], (*a.first)[a.second]);
  };
  std::priority_queue<head, std::vector<head>, decltype(later)> heads(later);
  for (auto& p : parts)
    if (!p.empty()) heads.emplace(&p, 0);
  while (!heads.empty()) {
    head h = heads.top();
    heads.pop();
    out.push_back(std::move((*h.first)[h.second]));
    if (++h.second < h.first->size()) heads.push(h);
  }
  return 0;
}

bool in_range(std::string_view time, std::string_view from, std::string_view to) {
  if (from.empty() && to.empty()) return true;
  if (time.size() < 10) return false;
  std::string_view date = time.substr(0, 10);
  if (!from.empty() && date < from) return false;
  if (!to.empty() && date > to) return false;
  return true;
}

int clamp_count(int count) {
  if (count <= 0) return KIV_TIMELINE_DEFAULT;
  return count > KIV_TIMELINE_MAX ? KIV_TIMELINE_MAX : count;
}

// Removed keys per record, loaded once per listing when ktomb is in use.
struct removed_keys {
  bool active = false;
  std::unordered_map<long, std::unordered_set<std::string>> by_id;
  int load(const char* dir) {
    int a = ktomb_active(dir);
    if (a < 0) return -1;
    active = a == 1;
    if (!active) return 0;
    return ktomb_each(dir,
                      [this](long id, std::string_view, std::string_view, std::string_view key) {
                        by_id[id].insert(std::string(key));
                        return 0;
                      }) < 0
               ? -1
               : 0;
  }
  // The same for the records of one page only: the lines of other records
  // are passed over on their leading id, never parsed or kept.
  int load_for(const char* dir, std::vector<long> ids) {
    int a = ktomb_active(dir);
    if (a < 0) return -1;
    active = a == 1;
    if (!active || ids.empty()) return 0;
    std::sort(ids.begin(), ids.end());
    std::string p;
    if (!side::path(dir, "ktomb", p)) return -1;
    return side::read(p,
                      [&](std::string_view line) {
                        if (!std::binary_search(ids.begin(), ids.end(), side::lead_id(line))) return 0;
                        kfile_line f;
                        if (kfile_parse(line, f) == 0 && f.id >= 0) by_id[f.id].insert(std::string(f.key));
                        return 0;
                      }) < 0
               ? -1
               : 0;
  }
  std::string visible(long id, std::string_view stored) const {
    if (!active || stored.size() > KIV_KEYS_TEXT_MAX) return std::string(stored);
    auto it = by_id.find(id);
    if (it == by_id.end()) return std::string(stored);
    std::string out;
    key_tokens(stored, [&](std::string_view t) {
      std::string c;
      if (key_encode(key_clean(t), c) == 0 && it->second.count(c)) return;
      if (!out.empty()) out.push_back(' ');
      out.append(t);
    });
    return out;
  }
};

// Reads records' first lines by id with the store and `off` held open.
struct by_id_reader {
  const char* dir;
  bool use_off;
  unique_fd off, store;
  std::string buf;
  int open() {
    std::string sp, op;
    if (!kiv_path(dir, "store", sp) || !kiv_path(dir, "off", op)) return -1;
    if (fs_open(sp, KIV_O_READ, store) < 0) return -1;
    if (use_off && fs_open(op, KIV_O_READ, off) < 0) return -1;
    return 0;
  }
  // The `off` entry of id: 1 with its offset, 0 none, -1 a read error.
  int entry(long id, int64_t& at) {
    at = -1;
    if (!off.valid() || id <= 0) return 0;
    char e[OFF_ENTRY];
    int64_t v = 0;
    int64_t got = fs_pread(off.get(), e, OFF_ENTRY, static_cast<int64_t>(id - 1) * OFF_ENTRY);
    if (got < 0) return -1;
    if (got != OFF_ENTRY || !off_parse_entry(e, v) || v == 0) return 0;
    at = v - 1;
    return 1;
  }
  // 1 with the line, 0 no line, -1 error.
  int get(long id, int64_t known_offset, store_line& l) {
    int64_t at = known_offset;
    if (at < 0 && entry(id, at) < 0) return -1;
    if (at >= 0 && store.valid()) {
      char prev = '\n';
      if (at == 0 || (fs_pread(store.get(), &prev, 1, at - 1) == 1 && prev == '\n')) {
        line_reader rd(store.get(), at);
        if (rd.read_line(buf, KIV_LINE_MAX) == 1 && store_parse(buf, l) == 0 && l.id == id) return 1;
      }
    }
    return store_first_line(dir, id, buf, l);
  }
};

}  // namespace

// ---------------------------------------------------------------- case folding

uint32_t key_fold_cp(uint32_t c) {
  if ((c >= 65 && c <= 90) || (c >= 192 && c <= 214) || (c >= 216 && c <= 222) || (c >= 913 && c <= 929) ||
      (c >= 931 && c <= 937) || (c >= 1040 && c <= 1071))
    return c + 32;
  if (c >= 1024 && c <= 1039) return c + 80;
  if (((c >= 256 && c <= 311) || (c >= 330 && c <= 375)) && c % 2 == 0) return c + 1;
  if (((c >= 313 && c <= 328) || (c >= 377 && c <= 382)) && c % 2 == 1) return c + 1;
  return c;
}

uint32_t key_upper_cp(uint32_t c) {
  if ((c >= 97 && c <= 122) || (c >= 224 && c <= 246) || (c >= 248 && c <= 254) || (c >= 945 && c <= 961) ||
      (c >= 963 && c <= 969) || (c >= 1072 && c <= 1103))
    return c - 32;
  if (c >= 1104 && c <= 1119) return c - 80;
  if (((c >= 257 && c <= 312) || (c >= 331 && c <= 376)) && c % 2 == 1) return c - 1;
  if (((c >= 314 && c <= 329) || (c >= 378 && c <= 383)) && c % 2 == 0) return c - 1;
  return c;
}

uint32_t key_utf8_cp(std::string_view t, size_t& i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(t[k]); };
  unsigned char c = b(i);
  size_t n = 0;
  uint32_t cp = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    ++i;
    return c;
  }
  for (size_t k = 1; k < n; ++k) {
    if (i + k >= t.size() || (b(i + k) & 0xC0) != 0x80) {
      ++i;
      return c;
    }
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  i += n;
  return cp;
}

void key_utf8_put(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

int key_fold_prefix(std::string_view name, std::string_view prefix) {
  size_t i = 0, j = 0;
  while (j < prefix.size()) {
    if (i >= name.size()) return 0;
    if (key_fold_cp(key_utf8_cp(name, i)) != key_fold_cp(key_utf8_cp(prefix, j))) return 0;
  }
  return 1;
}

// ---------------------------------------------------------------- key listings

int kiv_keys(const char* dir, kiv_key_cb cb, void* user) {
  tomb_set dead;
  if (tomb_set_load(dir, dead) != 0) return -1;
  std::vector<std::string> names;
  bool too_many = false;
  auto every = [](const std::string&) { return true; };
  int r = each_shard(dir, every, [&](const std::string&, fs_dir&& shard) {
    return each_file_in_shard(shard, [&](const std::string& name) {
      if (dead.any()) {
        long n = tag_count(shard, name, dead);
        if (n < 0) return -1;
        if (n == 0) return 0;
      }
      std::string key;
      if (key_fsdecode(name, key) != 0) return 0;
      if (names.size() >= KIV_LIST_KEYS_MAX) {
        too_many = true;
        return 1;
      }
      names.push_back(std::move(key));
      return 0;
    });
  });
  if (too_many || r < 0) return -1;
  std::sort(names.begin(), names.end());
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0 && names[i] == names[i - 1]) continue;
    int c = cb(names[i], user);
    if (c != 0) return c;
  }
  return 0;
}

int kiv_tags_page(const char* dir, long after_count, const std::string_view* after_key, long limit,
                  kiv_tag_cb cb, void* user) {
  tomb_set dead;
  if (tomb_set_load(dir, dead) != 0) return -1;
  std::vector<tag_entry> tags;
  if (gather_tags(dir, dead, tags) != 0) return -1;
  long passed = 0;
  for (const auto& t : tags) {
    if (after_key) {
      if (t.count > after_count) continue;
      if (t.count == after_count && !after_key->empty() && !(std::string_view(t.key) > *after_key)) continue;
    }
    int c = cb(t.key, t.count, user);
    if (c != 0) return c;
    if (limit > 0 && ++passed >= limit) break;
  }
  return 0;
}

int kiv_tags(const char* dir, kiv_tag_cb cb, void* user) {
  return kiv_tags_page(dir, 0, nullptr, 0, cb, user);
}

int kiv_tags_prefix(const char* dir, std::string_view prefix, int max, kiv_tag_cb cb, void* user) {
  if (max < 1 || max > KIV_PREFIX_MAX || prefix.empty()) return -1;
  std::string canon;
  if (key_encode(prefix, canon) != 0) return -1;
  tomb_set dead;
  if (tomb_set_load(dir, dead) != 0) return -1;
  std::string idx;
  if (!kiv_path(dir, "idx", idx)) return -1;
  std::vector<tag_entry> top;
  std::unordered_set<std::string> in_top;
  auto scan = [&](const fs_dir& shard) {
    return each_file_in_shard(shard, [&](const std::string& name) {
      std::string key;
      if (key_fsdecode(name, key) != 0 || !key_fold_prefix(key, canon)) return 0;
      if (in_top.count(key)) return 0;
      long n = tag_count(shard, name, dead);
      if (n < 0) return -1;
      if (n == 0) return 0;
      tag_entry e{key, n};
      if (static_cast<int>(top.size()) >= max) {
        if (!tag_before(e, top.back())) return 0;
        in_top.erase(top.back().key);
        top.pop_back();
      }
      top.insert(std::upper_bound(top.begin(), top.end(), e, tag_before), e);
      in_top.insert(key);
      return 0;
    });
  };
  int r = 0;
  if (canon.size() == 1 && static_cast<unsigned char>(canon[0]) < 0x80) {
    auto begins_so = [&](const std::string& name) {
      std::string dec;
      return key_fsdecode(name, dec) == 0 && !dec.empty() &&
             key_fold_cp(static_cast<unsigned char>(dec[0])) == static_cast<unsigned char>(canon[0]);
    };
    r = each_shard(dir, begins_so,
                   [&](const std::string&, fs_dir&& shard) { return scan(shard) < 0 ? -1 : 0; });
  } else {
    std::vector<std::string> shards;
    auto add_shard = [&](const std::string& c) {
      std::string name, shard;
      if (key_fsname(c, name) != 0 || key_prefix(name, shard) != 0) return;
      if (std::find(shards.begin(), shards.end(), shard) == shards.end()) shards.push_back(shard);
    };
    add_shard(canon);
    size_t i = 0;
    uint32_t cp = key_utf8_cp(canon, i);
    if (cp >= 0x80) {
      uint32_t other = key_fold_cp(cp) != cp ? key_fold_cp(cp) : key_upper_cp(cp);
      if (other != cp) {
        std::string swapped;
        key_utf8_put(other, swapped);
        swapped += canon.substr(i);
        add_shard(swapped);
      }
    }
    std::string sp;
    for (const auto& s : shards) {
      fs_dir shard;
      int o = shard.open(sp.assign(idx).append("/").append(s));
      if (o < 0 || (o == 1 && scan(shard) < 0)) r = -1;
    }
  }
  if (r < 0) return -1;
  for (const auto& t : top) {
    int c = cb(t.key, t.count, user);
    if (c != 0) return c;
  }
  return 0;
}

int kiv_keys_of_ids(const char* dir, const long* ids, long count, kiv_key_of_id_cb cb, void* user) {
  if (!dir || !cb || count < 0 || (count > 0 && !ids)) return -1;
  tomb_set dead;
  if (tomb_set_load(dir, dead) != 0) return -1;
  std::vector<tag_entry> tags;
  if (gather_tags(dir, dead, tags) != 0) return -1;
  for (const auto& t : tags) {
    kiv_cursor c;
    if (post_open(dir, t.key, c) != 0) return -1;
    while (c.valid) {
      long id = c.id;
      if (!dead.contains(id)) {
        const long* p = std::lower_bound(ids, ids + count, id);
        if (p != ids + count && *p == id) {
          int r = cb(id, t.key, static_cast<long>(p - ids), user);
          if (r != 0) return r;
        }
      }
      if (post_next(c) != 0) return -1;
    }
  }
  return 0;
}

// ---------------------------------------------------------------- timeline

int kiv_visible_keys(const char* dir, long id, std::string_view stored, std::string& out) {
  removed_keys rk;
  if (rk.load(dir) != 0) return -1;
  out = rk.visible(id, stored);
  return 0;
}

namespace {

// Without a usable `off`: one walk notes the first line of every record in
// ids (records without a line are left out). 0 / -1.
int first_line_offsets(const char* dir, const std::vector<long>& ids,
                       std::unordered_map<long, int64_t>& offs) {
  std::unordered_set<long> want(ids.begin(), ids.end());
  int w = store_each(dir, [&](const store_line& l, int64_t off) {
    if (want.count(l.id) && !offs.count(l.id)) offs[l.id] = off;
    return 0;
  });
  return w < 0 ? -1 : 0;
}

}  // namespace
int kiv_timeline(kiv_index* index, long before, int count, std::string_view from, std::string_view to,
                 kiv_row_cb cb, void* user) {
  if (store_load_next_id(index) != 0) return -1;
  count = clamp_count(count);
  const char* dir = index->dir;
  tomb_set dead;
  if (tomb_set_load(dir, dead) != 0) return -1;
  removed_keys rk;
  long last = index->next_id - 1;
  long top = (before <= 0 || before - 1 > last) ? last : before - 1;
  int consistent = off_consistent(index);
  by_id_reader rd{dir, consistent == 1, {}, {}, {}};
  if (rd.open() != 0) return -1;
  int passed = 0;
  if (consistent) {
    // The page first (its lines kept while they are few bytes), then the
    // removed keys of its records only, then the rows.
    struct row {
      long id;
      int64_t off;
      std::string line;  // empty when not kept: read again
    };
    constexpr size_t HOLD_BYTES = 4 << 20;
    std::vector<row> rows;
    std::vector<long> ids;
    size_t held = 0;
    for (long id = top; id >= 1 && static_cast<int>(rows.size()) < count; --id) {
      if (dead.contains(id)) continue;
      int64_t off = -1;
      int e = rd.entry(id, off);
      if (e < 0) return -1;
      if (e == 0) continue;
      store_line l;
      int g = rd.get(id, off, l);
      if (g < 0) return -1;
      if (g == 0 || !in_range(l.time, from, to)) continue;
      bool keep = held + rd.buf.size() <= HOLD_BYTES;
      rows.push_back({id, off, keep ? rd.buf : std::string()});
      if (keep) held += rd.buf.size();
      ids.push_back(id);
    }
    if (rk.load_for(dir, ids) != 0) return -1;
    for (const row& r : rows) {
      store_line l;
      if (r.line.empty() || store_parse(r.line, l) != 0) {
        int g = rd.get(r.id, r.off, l);
        if (g < 0) return -1;
        if (g == 0) continue;
      }
      int c = cb(r.id, l.time, rk.visible(r.id, l.keys), l.value, user);
      if (c != 0) return c;
    }
    return 0;
  }
  // One walk keeps the `count` highest qualifying ids (a min-heap).
  long limit_id = before <= 0 ? index->next_id : before;
  id_set seen(index->next_id);
  using item = std::pair<long, int64_t>;
  std::priority_queue<item, std::vector<item>, std::greater<item>> heap;
  int w = store_each(dir, [&](const store_line& l, int64_t off) {
    if (!seen.insert(l.id)) return 0;  // a later line of a multi-link record
    if (l.id >= limit_id || dead.contains(l.id) || !in_range(l.time, from, to)) return 0;
    if (static_cast<int>(heap.size()) < count) {
      heap.push({l.id, off});
    } else if (heap.top().first < l.id) {
      heap.pop();
      heap.push({l.id, off});
    }
    return 0;
  });
  if (w < 0) return -1;
  std::vector<item> rows;
  while (!heap.empty()) {
    rows.push_back(heap.top());
    heap.pop();
  }
  std::sort(rows.begin(), rows.end(), [](const item& a, const item& b) { return a.first > b.first; });
  std::vector<long> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.push_back(r.first);
  if (rk.load_for(dir, ids) != 0) return -1;
  for (const auto& [id, off] : rows) {
    store_line l;
    int g = rd.get(id, off, l);
    if (g < 0) return -1;
    if (g == 0) continue;
    int c = cb(id, l.time, rk.visible(id, l.keys), l.value, user);
    if (c != 0) return c;
    if (++passed >= count) break;
  }
  return 0;
}

int kiv_timeline_key(kiv_index* index, std::string_view key, long before, int count, std::string_view from,
                     std::string_view to, kiv_row_cb cb, void* user) {
  if (key.empty()) return -1;
  if (store_load_next_id(index) != 0) return -1;
  const char* dir = index->dir;
  int consistent = off_consistent(index);
  if (before < 1) before = index->next_id;
  count = clamp_count(count);
  tomb_set dead;
  if (tomb_set_load(dir, dead) != 0) return -1;
  by_id_reader rd{dir, consistent == 1, {}, {}, {}};
  if (rd.open() != 0) return -1;
  int passed = 0;
  for (;;) {
    removed_keys rk;
    // The count highest live ids below before, from one read of the list.
    std::priority_queue<long, std::vector<long>, std::greater<long>> heap;
    kiv_cursor c;
    if (post_open(dir, key, c) != 0) return -1;
    long prev = 0;
    while (c.valid) {
      long id = c.id;
      if (id < before && id != prev && !dead.contains(id)) {
        if (static_cast<int>(heap.size()) < count)
          heap.push(id);
        else if (heap.top() < id) {
          heap.pop();
          heap.push(id);
        }
      }
      prev = id;
      if (post_next(c) != 0) return -1;
    }
    if (heap.empty()) return 0;
    std::vector<long> ids;
    while (!heap.empty()) {
      ids.push_back(heap.top());
      heap.pop();
    }
    std::sort(ids.begin(), ids.end(), std::greater<long>());
    size_t gathered = ids.size();
    before = ids.back();
    if (rk.load_for(dir, ids) != 0) return -1;
    std::unordered_map<long, int64_t> offs;
    if (!consistent && first_line_offsets(dir, ids, offs) != 0) return -1;
    for (long id : ids) {
      int64_t off = -1;
      if (!consistent) {
        auto it = offs.find(id);
        if (it == offs.end()) continue;
        off = it->second;
      }
      store_line l;
      int g = rd.get(id, off, l);
      if (g < 0) return -1;
      if (g == 0 || !in_range(l.time, from, to)) continue;
      int r = cb(id, l.time, rk.visible(id, l.keys), l.value, user);
      if (r != 0) return r;
      if (++passed >= count) return 0;
    }
    if (static_cast<int>(gathered) < count) return 0;
  }
}

int kiv_timeline_ids(kiv_index* index, const std::vector<long>& ids, kiv_row_cb cb, void* user) {
  if (ids.empty()) return 0;
  if (store_load_next_id(index) != 0) return -1;
  const char* dir = index->dir;
  tomb_set dead;
  if (tomb_set_load(dir, dead) != 0) return -1;
  removed_keys rk;
  if (rk.load_for(dir, ids) != 0) return -1;
  int consistent = off_consistent(index);
  by_id_reader rd{dir, consistent == 1, {}, {}, {}};
  if (rd.open() != 0) return -1;
  std::unordered_map<long, int64_t> offs;
  if (!consistent && first_line_offsets(dir, ids, offs) != 0) return -1;
  for (long id : ids) {
    if (dead.contains(id)) continue;
    int64_t off = -1;
    if (consistent) {
      int e = rd.entry(id, off);
      if (e < 0) return -1;
      if (e == 0) continue;  // no line was ever written for this id
    } else {
      auto it = offs.find(id);
      if (it == offs.end()) continue;
      off = it->second;
    }
    store_line l;
    int g = rd.get(id, off, l);
    if (g < 0) return -1;
    if (g == 0) continue;
    int c = cb(id, l.time, rk.visible(id, l.keys), l.value, user);
    if (c != 0) return c;
  }
  return 0;
}

// ---------------------------------------------------------------- dump

int kiv_dump(const char* dir, kiv_text_cb cb, void* user) {
  tomb_set dead;
  if (tomb_set_load(dir, dead) != 0) return -1;
  removed_keys rk;
  if (rk.load(dir) != 0) return -1;
  std::string line;
  return store_each(dir, [&](const store_line& l, int64_t) {
    if (dead.contains(l.id)) return 0;
    std::string keys = rk.visible(l.id, l.keys);
    line.clear();
    if (!keys.empty()) {
      line += keys;
      line.push_back(' ');
    }
    line += "-v ";
    line.append(l.value);
    line.push_back('\n');
    return cb(line, user);
  });
}
