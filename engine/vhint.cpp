// vhint.cpp - the value hint.
#include "engine/vhint.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/idset.h"
#include "engine/result.h"
#include "engine/store.h"
#include "platform/platform.h"

namespace {

constexpr int SHARDS = 256;

const std::string& boot_id() {
  static const std::string id = kiv_boot_id();
  return id;
}

bool hint_path(const char* dir, std::string_view name, std::string& out) {
  return kiv_path(dir, std::string("vhint/").append(name), out);
}

std::string shard_name(uint64_t h) {
  static const char hex[] = "0123456789abcdef";
  unsigned top = static_cast<unsigned>(h >> 56);
  return std::string{hex[top >> 4], hex[top & 15]};
}

constexpr int64_t TAIL_BYTES = 4096;

// FNV-1a of the last TAIL_BYTES bytes before `end` of the store: what lets
// a store that only grew be told from one rewritten in place.
bool tail_hash(int fd, int64_t end, uint64_t& out) {
  int64_t from = end > TAIL_BYTES ? end - TAIL_BYTES : 0;
  char buf[TAIL_BYTES];
  auto n = static_cast<size_t>(end - from);
  if (n > 0 && fs_pread(fd, buf, n, from) != static_cast<int64_t>(n)) return false;
  uint64_t h = 0x14650fb0739d0383ULL;
  for (size_t i = 0; i < n; ++i) {
    h ^= static_cast<unsigned char>(buf[i]);
    h *= 0x100000001b3ULL;
  }
  out = h;
  return true;
}

// What a stamp says of the store: "BOOT DEV INO SIZE MTIME TAIL\n", or
// "BOOT none\n" for no store.
struct store_ident {
  std::string boot;
  bool none = false;
  unsigned long long dev = 0, ino = 0, tail = 0;
  long long size = 0, mtime = 0;
};

std::string ident_text(const store_ident& i) {
  if (i.none) return i.boot + " none\n";
  char b[200];
  // "x4": entries keyed by the value hash; a stamp of another kind (such as
  // "x3", whose entries were keyed by another hash) never matches.
  // Five numbers of at most 20 characters each: the text always fits.
  int n =
      std::snprintf(b, sizeof b, " %llu %llu %lld %lld %016llx x4\n", i.dev, i.ino, i.size, i.mtime, i.tail);
  assert(n > 0 && static_cast<size_t>(n) < sizeof b);
  return i.boot + b;
}

// Reads one number of the stamp and the blank after it; false when the text
// there is not a whole number of that base.
template <class T>
bool ident_field(const char*& p, const char* end, T& out, int base = 10) {
  auto [next, ec] = std::from_chars(p, end, out, base);
  if (ec != std::errc() || next == end || *next != ' ') return false;
  p = next + 1;
  return true;
}

bool ident_parse(std::string_view text, store_ident& i) {
  size_t sp = text.find(' ');
  if (sp == std::string_view::npos || text.empty() || text.back() != '\n') return false;
  i.boot = std::string(text.substr(0, sp));
  std::string_view rest = text.substr(sp + 1);
  if (rest == "none\n") {
    i.none = true;
    return true;
  }
  // The shape ident_text writes: four decimal numbers, the tail as 16
  // hexadecimal digits, then "x4".
  const char* p = rest.data();
  const char* end = p + rest.size();
  if (!ident_field(p, end, i.dev) || !ident_field(p, end, i.ino) || !ident_field(p, end, i.size) ||
      !ident_field(p, end, i.mtime))
    return false;
  const char* tail = p;
  if (!ident_field(p, end, i.tail, 16) || p - tail != 17) return false;
  return std::string_view(p, static_cast<size_t>(end - p)) == "x4\n";
}

// The store's identity now; false when it cannot be read.
bool identity_of(const char* dir, store_ident& out) {
  out = store_ident{};
  out.boot = boot_id();
  std::string sp;
  if (out.boot.empty() || !kiv_path(dir, "store", sp)) return false;
  unique_fd fd;
  int o = fs_open(sp, KIV_O_READ, fd);
  if (o < 0) return false;
  if (o == 0) {
    out.none = true;
    return true;
  }
  fs_info st;
  if (fs_fstat(fd.get(), st) != 1) return false;
  out.dev = st.dev;
  out.ino = st.ino;
  out.size = st.size;
  out.mtime = st.mtime_ns;
  uint64_t t = 0;
  if (!tail_hash(fd.get(), st.size, t)) return false;
  out.tail = t;
  return true;
}

std::string identity(const char* dir) {
  store_ident i;
  return identity_of(dir, i) ? ident_text(i) : std::string();
}

// The handle's memory of a complete hint (see kiv_index): what a stat of the
// store must still say for it to hold. Only this handle writes the store
// while it holds the lock, and each of its writes changes the size or, by a
// rename, the inode.
bool store_stat(const char* dir, fs_info& st) {
  std::string sp;
  return kiv_path(dir, "store", sp) && fs_stat(sp, st) == 1 && st.is_regular;
}

bool memo_holds(kiv_index* index) {
  if (!index->hint_known) return false;
  fs_info st;
  return store_stat(index->dir, st) && st.dev == index->hint_dev && st.ino == index->hint_ino &&
         st.size == index->hint_size && st.mtime_ns == index->hint_mtime;
}

void memo_set(kiv_index* index, uint64_t dev, uint64_t ino, int64_t size, int64_t mtime) {
  index->hint_known = 1;
  index->hint_dev = dev;
  index->hint_ino = ino;
  index->hint_size = size;
  index->hint_mtime = mtime;
}

// Writes the stamp of the store as it is now; false when it could not.
bool write_stamp(kiv_index* index, const std::string& now) {
  std::string sp;
  if (!hint_path(index->dir, "stamp", sp)) return false;
  unique_fd fd;
  // A torn or lost stamp only makes the hint stale; it needs no staging. It
  // is overwritten and then cut, never truncated first: a file truncated to
  // nothing and written again is flushed on close by some file systems,
  // a wait on the disk in every save. A stamp left half old, half new
  // matches no store (its size, time and tail hash disagree) and is only
  // stale.
  return !now.empty() && fs_open(sp, KIV_O_WRITE | KIV_O_CREATE, fd) == 1 &&
         fs_pwrite(fd.get(), now.data(), now.size(), 0) == 0 &&
         fs_truncate(fd.get(), static_cast<int64_t>(now.size())) == 0;
}

// Appends one entry "HASH ID\n" to buf.
void entry_to(std::string& buf, uint64_t h, long id) {
  char e[40];
  hash_hex_to(e, h);
  e[16] = ' ';
  auto r = std::to_chars(e + 17, e + sizeof e - 1, id);
  *r.ptr = '\n';
  buf.append(e, static_cast<size_t>(r.ptr + 1 - e));
}

// Which hashes the hint holds, as bits in memory, for a process that asks
// many questions (an import): most received values are new, and without
// this each of them reads a whole shard, which grows with the store. Two
// bits per entry, set for every entry the shards held when it was made and
// for every entry added since; a hash whose bits are not both set has no
// entry, so the shard need not be read. Set bits only ever cost a read.
//
// It is complete only for the store it was made or last kept for (device,
// inode, size, change time). Within a hold each of this handle's writes
// goes through vhint_add_locked (the bits are set) and then
// vhint_seal_locked (the store it is kept for moves on); any other write
// changes the store under it and it is dropped. In a later hold it is used
// again only when the store is still that file, and the bytes before its
// end are as they were (the test the stamp uses), checked once per hold.
struct hint_bits {
  bool ready = false, tailed = false;
  // hold: the hold that last vouched for the bits; pending: the hold whose
  // added entries wait for the seal after their store write (0 none).
  uint64_t hold = 0, pending = 0, dev = 0, ino = 0, tail = 0;
  int64_t size = 0, mtime = 0;
  std::vector<uint64_t> bits;
  uint64_t mask = 0;
  size_t entries = 0;
  // Shard reads since it was dropped, and the count that builds it again.
  size_t reads = 0, build_at = 256;
};

// The most bits kept: 2 MiB, 16 bits an entry for a store of a million lines.
constexpr uint64_t BITS_MAX = uint64_t{1} << 24;

hint_bits& bits_of() {
  thread_local hint_bits b;
  return b;
}

void bits_drop() {
  hint_bits& b = bits_of();
  if (!b.ready) return;
  b.ready = false;
  b.pending = 0;
  b.bits = {};
  b.reads = 0;
}

void bits_set(hint_bits& b, uint64_t h) {
  uint64_t i = h & b.mask, j = (h >> 24) & b.mask;
  b.bits[i / 64] |= uint64_t{1} << (i % 64);
  b.bits[j / 64] |= uint64_t{1} << (j % 64);
  ++b.entries;
}

bool bits_has(const hint_bits& b, uint64_t h) {
  uint64_t i = h & b.mask, j = (h >> 24) & b.mask;
  return ((b.bits[i / 64] >> (i % 64)) & 1u) && ((b.bits[j / 64] >> (j % 64)) & 1u);
}

// True when the bits are complete for the store as it is now (for a hold
// other than the one that last kept them, once the store's tail is checked).
bool bits_live(kiv_index* index) {
  hint_bits& b = bits_of();
  if (!b.ready) return false;
  fs_info st;
  if (!store_stat(index->dir, st) || st.dev != b.dev || st.ino != b.ino || st.size != b.size ||
      st.mtime_ns != b.mtime) {
    bits_drop();
    return false;
  }
  if (b.hold == index->hold) return true;
  std::string sp;
  unique_fd fd;
  uint64_t t = 0;
  if (!b.tailed || !kiv_path(index->dir, "store", sp) || fs_open(sp, KIV_O_READ, fd) != 1 ||
      !tail_hash(fd.get(), b.size, t) || t != b.tail) {
    bits_drop();
    return false;
  }
  b.hold = index->hold;
  return true;
}

// Makes the bits from every shard, for the store now; the hint must be
// complete for it (vhint_valid_locked just held).
void bits_build(kiv_index* index) {
  hint_bits& b = bits_of();
  bits_drop();
  fs_info st;
  std::string stp;
  unique_fd fd;
  uint64_t tail = 0;
  if (!kiv_path(index->dir, "store", stp) || fs_open(stp, KIV_O_READ, fd) != 1 ||
      fs_fstat(fd.get(), st) != 1 || !tail_hash(fd.get(), st.size, tail))
    return;
  // Sized from the shards' lengths, then filled one shard at a time: the
  // shards of a large store are many times the bits.
  std::vector<std::string> paths(SHARDS);
  uint64_t bytes = 0;
  for (int i = 0; i < SHARDS; ++i) {
    std::string& sp = paths[static_cast<size_t>(i)];
    fs_info si;
    if (!hint_path(index->dir, shard_name(static_cast<uint64_t>(i) << 56), sp) || fs_stat(sp, si) != 1)
      return;
    bytes += static_cast<uint64_t>(si.size);
  }
  // About 16 bits an entry (an entry is about 24 bytes), room for the store
  // to double, and never past 2 MiB.
  uint64_t want = bytes / 24 * 32, n = uint64_t{1} << 16;
  while (n < want && n < BITS_MAX) n <<= 1;
  b.bits.assign(n / 64, 0);
  b.mask = n - 1;
  b.entries = 0;
  std::string t;
  for (const std::string& sp : paths) {
    if (fs_read_file(sp, t) != 1) {
      b.bits = {};
      return;
    }
    size_t pos = 0;
    while (pos + 17 <= t.size()) {
      size_t nl = t.find('\n', pos);
      if (nl == std::string::npos) break;
      uint64_t h = 0;
      auto [p, ec] = std::from_chars(t.data() + pos, t.data() + pos + 16, h, 16);
      if (ec == std::errc() && p == t.data() + pos + 16) bits_set(b, h);
      pos = nl + 1;
    }
  }
  b.ready = true;
  b.hold = index->hold;
  b.dev = st.dev;
  b.ino = st.ino;
  b.size = st.size;
  b.mtime = st.mtime_ns;
  b.tail = tail;
  b.tailed = true;
  b.build_at = 256;
}

bool catch_up(kiv_index* index);

// The further lines (links) of records, learnt by one walk of the store
// and kept for later questions: for each line whose id came earlier in the
// store, its id, the value hash of its value and where it starts. The walk
// is carried on from where it stopped while the store only grew, so a run
// of received links walks the store once, not once per link or per hold.
//
// Within a hold only this handle writes the store, and each of its writes
// that may move lines is counted (store_rewrite_count). Between holds
// another program may have written it: what was learnt is kept only while
// the store is the same file, no shorter, and the bytes just before the end
// of what was walked are as they were then (the test the hint's own stamp
// uses for a store that only grew), checked once per hold. Absence is what
// this must never get wrong (a link stored twice); every link it names is
// read again at its offset and compared before it is believed.
struct links_kept {
  uint64_t hold = 0, rewrites = 0, dev = 0, ino = 0, tail = 0;
  int64_t scanned = 0;
  id_set seen;
  std::unordered_multimap<long, std::pair<uint64_t, int64_t>> links;
};

// The kept links, brought up to date with the store; null when the store
// cannot be read.
const links_kept* links_now(kiv_index* index) {
  thread_local links_kept k;
  fs_info st;
  if (!store_stat(index->dir, st)) return nullptr;
  std::string sp;
  unique_fd fd;
  auto open_store = [&] {
    return fd.valid() || (kiv_path(index->dir, "store", sp) && fs_open(sp, KIV_O_READ, fd) == 1);
  };
  bool same =
      k.rewrites == store_rewrite_count() && k.dev == st.dev && k.ino == st.ino && st.size >= k.scanned;
  if (same && k.hold != index->hold) {
    uint64_t t = 0;
    same = k.scanned > 0 && open_store() && tail_hash(fd.get(), k.scanned, t) && t == k.tail;
    if (same) k.hold = index->hold;
  }
  if (!same || k.hold != index->hold) {
    k = links_kept{};
    k.hold = index->hold;
    k.rewrites = store_rewrite_count();
    k.dev = st.dev;
    k.ino = st.ino;
  }
  if (st.size == k.scanned) return &k;
  if (!open_store()) {
    k.hold = 0;
    return nullptr;
  }
  int64_t end = k.scanned;
  int r = store_scan(fd.get(), k.scanned, false, [&](std::string_view raw, int64_t off) {
    // Only whole lines: a torn tail is read again once it is whole.
    if (raw.empty() || raw.back() != '\n') return 1;
    end = off + static_cast<int64_t>(raw.size());
    store_line l;
    if (store_parse(raw, l) != 0) return 0;
    if (!k.seen.insert(l.id)) k.links.emplace(l.id, std::make_pair(vhint_hash(l.value), off));
    return 0;
  });
  uint64_t t = 0;
  if (r < 0 || !tail_hash(fd.get(), end, t)) {
    k.hold = 0;
    k.scanned = 0;
    return nullptr;
  }
  k.scanned = end;
  k.tail = t;
  return &k;
}

// Calls f(buf, line) for each further line of record id whose value has
// hash h, read again at its offset (f returns nonzero to stop). 0, -1, or
// KIV_VHINT_NO_ANSWER when the links cannot be learnt.
template <class F>
int each_link_of_hash(kiv_index* index, long id, uint64_t h, F&& f) {
  const links_kept* k = links_now(index);
  if (!k) return KIV_VHINT_NO_ANSWER;
  std::string buf;
  store_line l;
  auto [lo, hi] = k->links.equal_range(id);
  for (auto it = lo; it != hi; ++it) {
    if (it->second.first != h) continue;
    int a = store_line_at(index->dir, id, it->second.second, buf, l);
    if (a < 0) return -1;
    if (a == 1 && vhint_hash(l.value) == h && f(buf, l)) return 0;
  }
  return 0;
}

// 1 when record id has a line whose value equals value.
int record_holds(kiv_index* index, long id, std::string_view value) {
  std::string buf;
  store_line l;
  // The first line, kept for the save that goes on to file the record.
  int r = store_first_line_locked(index, id, buf, l);
  if (r < 0) return -1;
  if (r == 1 && l.value == value) return 1;
  int m = multi_contains(index->dir, id);
  if (m < 0) return -1;
  if (m == 0) return 0;  // one line, and it is not the value
  bool held = false;
  int e = each_link_of_hash(index, id, vhint_hash(value), [&](const std::string&, const store_line& sl) {
    return held = sl.value == value;
  });
  if (e == 0) return held ? 1 : 0;
  if (e == -1) return -1;
  int w = store_each(
      index->dir, [&](const store_line& sl, int64_t) { return (sl.id == id && sl.value == value) ? 1 : 0; });
  if (w < 0) return -1;
  return w == 1 ? 1 : 0;
}

// The ids the hint files under hash h, in the shard's order and without
// repeats: 1, or KIV_VHINT_NO_ANSWER when the hint cannot say.
int shard_ids(kiv_index* index, uint64_t h, std::vector<long>& ids) {
  ids.clear();
  if (!vhint_valid_locked(index) && !catch_up(index)) return KIV_VHINT_NO_ANSWER;
  hint_bits& b = bits_of();
  if (bits_live(index)) {
    if (!bits_has(b, h)) return 1;
    // Grown past its room: made again, larger, after as many reads.
    if (b.entries * 16 > b.mask + 1 && b.mask + 1 < BITS_MAX) bits_drop();
  }
  if (!b.ready && ++b.reads >= b.build_at) {
    bits_build(index);
    // A failed build is tried again only after twice the reads.
    if (!b.ready) b.build_at *= 2;
    if (b.ready && !bits_has(b, h)) return 1;
  }
  std::string sp, text;
  if (!hint_path(index->dir, shard_name(h), sp)) return KIV_VHINT_NO_ANSWER;
  // A rebuild writes every shard file; one that is missing was removed
  // behind the stamp's back, so its absence proves nothing.
  int r = fs_read_file(sp, text);
  if (r <= 0) return KIV_VHINT_NO_ANSWER;
  // The entries of HASH found by a search for "HASH " over the whole
  // shard, not line by line: a shard of a large store holds thousands of
  // entries, and a new value matches none of them.
  char want[17];
  hash_hex_to(want, h);
  want[16] = ' ';
  size_t pos = 0;
  while (pos < text.size()) {
    const void* m = kiv_memmem(text.data() + pos, text.size() - pos, want, sizeof want);
    if (!m) break;
    size_t at = static_cast<size_t>(static_cast<const char*>(m) - text.data());
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) break;  // a torn last entry says nothing
    pos = nl + 1;
    if (at > 0 && text[at - 1] != '\n') continue;  // inside another line
    std::string_view line(text.data() + at, nl - at);
    if (line.size() < 18) continue;
    long id = std::strtol(std::string(line.substr(17)).c_str(), nullptr, 10);
    if (id > 0 && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  return 1;
}

// The store only grew since the stamp (same file, same boot, the bytes
// before the stamped size as they were): lines appended without the hint
// seeing them whole (a crash between a line and its stamp, a writer that
// does not keep the hint) are hashed from the stamped size on, instead of
// the whole store. True when the hint is complete and stamped again.
bool catch_up(kiv_index* index) {
  const char* dir = index->dir;
  // The lines caught up with are hashed into the shards here, not into the
  // bits: those are made again from the shards when next worth it.
  bits_drop();
  std::string sp, text, stp;
  if (!hint_path(dir, "stamp", sp) || fs_read_file(sp, text, 512) != 1) return false;
  store_ident was, now;
  if (!ident_parse(text, was) || was.none || !identity_of(dir, now) || now.none) return false;
  if (was.boot != now.boot || was.dev != now.dev || was.ino != now.ino || now.size <= was.size) return false;
  unique_fd fd;
  if (!kiv_path(dir, "store", stp) || fs_open(stp, KIV_O_READ, fd) != 1) return false;
  uint64_t t = 0;
  if (!tail_hash(fd.get(), was.size, t) || t != was.tail) return false;
  std::vector<std::string> bufs(SHARDS);
  int r = store_scan(fd.get(), was.size, false, [&](std::string_view raw, int64_t) {
    store_line l;
    if (store_parse(raw, l) == 0) {
      uint64_t h = vhint_hash(l.value);
      entry_to(bufs[static_cast<size_t>(h >> 56)], h, l.id);
    }
    return 0;
  });
  if (r != 0) return false;
  for (int i = 0; i < SHARDS; ++i) {
    const std::string& b = bufs[static_cast<size_t>(i)];
    if (b.empty()) continue;
    std::string shp;
    unique_fd sfd;
    // A missing shard lost its entries: only a rebuild can vouch for it.
    if (!hint_path(dir, shard_name(static_cast<uint64_t>(i) << 56), shp) ||
        fs_open(shp, KIV_O_WRITE | KIV_O_APPEND, sfd) != 1 || fs_append_fd(sfd.get(), b) != 0 ||
        sfd.close() != 0) {
      vhint_drop_locked(index);
      return false;
    }
  }
  vhint_seal_locked(index);
  return vhint_valid_locked(index);
}

}  // namespace

uint64_t vhint_hash(std::string_view value) { return content_hash64(value); }

bool vhint_valid_locked(kiv_index* index) {
  assert(kiv_lock_held(index));
  if (memo_holds(index)) return true;
  // Anything the memory vouched for is gone with the store it described.
  index->hint_known = 0;
  index->hint_unstamped = 0;
  std::string sp, stamp;
  if (!hint_path(index->dir, "stamp", sp)) return false;
  if (fs_read_file(sp, stamp, 512) != 1) return false;
  store_ident i;
  if (!identity_of(index->dir, i) || stamp != ident_text(i)) return false;
  if (!i.none) memo_set(index, i.dev, i.ino, i.size, i.mtime);
  return true;
}

int vhint_find_locked(kiv_index* index, std::string_view value, long* id_out) {
  assert(kiv_lock_held(index));
  *id_out = 0;
  std::vector<long> ids;
  if (shard_ids(index, vhint_hash(value), ids) != 1) return KIV_VHINT_NO_ANSWER;
  for (long id : ids) {
    int v = record_holds(index, id, value);
    if (v < 0) return -1;
    if (v == 1) {
      *id_out = id;
      return 1;
    }
  }
  return 0;
}

int vhint_find_hash_locked(kiv_index* index, uint64_t hash, long* id_out, std::string& buf,
                           store_line& line) {
  assert(kiv_lock_held(index));
  *id_out = 0;
  std::vector<long> ids;
  if (shard_ids(index, hash, ids) != 1) return KIV_VHINT_NO_ANSWER;
  // Every line of the store has its entry, so the lines of this hash are
  // among those of the records named; each is read and its value hashed.
  int found = 0;
  long found_id = 0;
  auto take = [&](long id, const std::string& raw) {
    ++found;
    found_id = id;
    buf = raw;
  };
  for (long id : ids) {
    std::string b;
    store_line l;
    int r = store_first_line_locked(index, id, b, l);
    if (r < 0) return -1;
    // r == 0: the record has no line (an entry a crash left behind).
    if (r == 1 && vhint_hash(l.value) == hash) take(id, b);
    if (r == 0) continue;
    int m = multi_contains(index->dir, id);
    if (m < 0) return -1;
    if (m == 0) continue;
    int e = each_link_of_hash(index, id, hash, [&](const std::string& raw, const store_line&) {
      take(id, raw);
      return 0;
    });
    if (e != 0) return e;
  }
  if (found == 0) return 0;
  // Two lines of one hash: which comes first in the store is the walk's
  // to say.
  if (found > 1) return KIV_VHINT_NO_ANSWER;
  if (store_parse(buf, line) != 0) return KIV_VHINT_NO_ANSWER;
  *id_out = found_id;
  return 1;
}

int vhint_first_lines_locked(kiv_index* index, size_t n, const uint64_t* want, const char* active,
                             const std::function<void(size_t, const store_line&)>& found) {
  assert(kiv_lock_held(index));
  std::vector<char> walk(n, 0);
  size_t left = 0;
  std::string buf;
  store_line l;
  for (size_t i = 0; i < n; ++i) {
    if (!active[i]) continue;
    long id = 0;
    int f = vhint_find_hash_locked(index, want[i], &id, buf, l);
    if (f == 1) {
      found(i, l);
    } else if (f != 0) {
      // The hint cannot say, or failed to: the walk decides.
      walk[i] = 1;
      ++left;
    }
  }
  if (left == 0) return 0;
  int w = store_each(index->dir, [&](const store_line& sl, int64_t) {
    uint64_t h = content_hash64(sl.value);
    for (size_t i = 0; i < n; ++i)
      if (walk[i] && want[i] == h) {
        walk[i] = 0;
        --left;
        found(i, sl);
      }
    return left == 0 ? 1 : 0;
  });
  return w < 0 ? -1 : 0;
}

void vhint_forget(kiv_index* index) {
  index->hint_known = 0;
  index->hint_unstamped = 0;
}

void vhint_drop_locked(kiv_index* index) {
  vhint_forget(index);
  bits_drop();
  std::string sp;
  if (hint_path(index->dir, "stamp", sp)) (void)fs_remove(sp);
}

void vhint_add_locked(kiv_index* index, uint64_t hash, long id) {
  assert(kiv_lock_held(index));
  // The store is about to change: only a seal after it vouches again.
  hint_bits& b = bits_of();
  if (b.ready && (b.pending ? b.pending == index->hold && b.hold == index->hold : bits_live(index))) {
    bits_set(b, hash);
    b.pending = index->hold;
  } else {
    bits_drop();
  }
  index->hint_known = 0;
  std::string sp;
  unique_fd fd;
  // Never creates a shard: a missing one lost its entries, and a shard made
  // anew with this entry alone would vouch for absences it never saw.
  if (!hint_path(index->dir, shard_name(hash), sp) || fs_open(sp, KIV_O_WRITE | KIV_O_APPEND, fd) != 1 ||
      fs_append_fd(fd.get(),
                   [&] {
                     std::string e;
                     entry_to(e, hash, id);
                     return e;
                   }()) != 0 ||
      fd.close() != 0)
    vhint_drop_locked(index);
}

void vhint_seal_locked(kiv_index* index) {
  assert(kiv_lock_held(index));
  fs_info st;
  if (!store_stat(index->dir, st)) {
    // No store to vouch for (or none readable): stamp what there is now.
    vhint_forget(index);
    if (!write_stamp(index, identity(index->dir))) vhint_drop_locked(index);
    return;
  }
  memo_set(index, st.dev, st.ino, st.size, st.mtime_ns);
  index->hint_unstamped = 1;
  hint_bits& b = bits_of();
  if (b.ready && b.pending == index->hold && b.hold == index->hold) {
    b.pending = 0;
    b.dev = st.dev;
    b.ino = st.ino;
    b.size = st.size;
    b.mtime = st.mtime_ns;
    b.tailed = false;
  }
}

void vhint_stamp_locked(kiv_index* index) {
  assert(kiv_lock_held(index));
  if (!index->hint_unstamped) return;
  index->hint_unstamped = 0;
  // The stamp vouches only for the store the hint saw whole; after a
  // change it did not see, the older stamp stays and the next look-up
  // catches up or rebuilds.
  if (!memo_holds(index)) return;
  store_ident i;
  if (!identity_of(index->dir, i) || i.none || i.dev != index->hint_dev || i.ino != index->hint_ino ||
      i.size != index->hint_size || i.mtime != index->hint_mtime)
    return;
  if (!write_stamp(index, ident_text(i))) {
    vhint_drop_locked(index);
    return;
  }
  hint_bits& b = bits_of();
  if (b.ready && !b.pending && b.hold == index->hold && b.dev == i.dev && b.ino == i.ino &&
      b.size == i.size && b.mtime == i.mtime) {
    b.tail = i.tail;
    b.tailed = true;
  }
}

bool vhint_builder::begin(kiv_index* index) {
  assert(kiv_lock_held(index));
  index_ = index;
  building_ = false;
  fds_.clear();
  bufs_.clear();
  const char* dir = index->dir;
  // The old hint stops vouching for anything first: from here the shards
  // describe the store being written, not the one in place.
  vhint_drop_locked(index);
  std::string hd;
  if (!kiv_path(dir, "vhint", hd) || fs_mkdir(hd) != 0) return false;
  fds_.resize(SHARDS);
  bufs_.resize(SHARDS);
  for (int i = 0; i < SHARDS; ++i) {
    std::string sp;
    // Not truncated here but cut to their new length at the end: a file
    // truncated to nothing and written again is flushed by some file
    // systems when it is closed, which for 256 shards costs more than the
    // whole walk.
    if (!hint_path(dir, shard_name(static_cast<uint64_t>(i) << 56), sp) ||
        fs_open(sp, KIV_O_WRITE | KIV_O_CREATE, fds_[static_cast<size_t>(i)]) != 1)
      return false;
  }
  written_.assign(SHARDS, 0);
  building_ = true;
  return true;
}

void vhint_builder::flush(size_t i) {
  if (building_ && !bufs_[i].empty()) {
    if (fs_pwrite(fds_[i].get(), bufs_[i].data(), bufs_[i].size(), written_[i]) != 0) building_ = false;
    written_[i] += static_cast<int64_t>(bufs_[i].size());
  }
  bufs_[i].clear();
}

void vhint_builder::add(uint64_t hash, long id) {
  if (!building_) return;
  auto s = static_cast<size_t>(hash >> 56);
  entry_to(bufs_[s], hash, id);
  if (bufs_[s].size() >= 8192) flush(s);
}

bool vhint_builder::finish() {
  if (!building_) return false;
  for (size_t i = 0; i < bufs_.size(); ++i) {
    flush(i);
    if (building_ && fds_[i].valid() && fs_truncate(fds_[i].get(), written_[i]) != 0) building_ = false;
  }
  for (auto& f : fds_)
    if (f.valid() && f.close() != 0) building_ = false;
  return building_;
}

void vhint_builder::seal() {
  if (finish() && index_) vhint_seal_locked(index_);
  building_ = false;
}

int vhint_rebuild_find_locked(kiv_index* index, std::string_view value, long* id_out) {
  assert(kiv_lock_held(index));
  *id_out = 0;
  const char* dir = index->dir;
  vhint_builder b;
  bool building = b.begin(index);
  std::string before = identity(dir);
  long found = 0;
  int w = store_each(dir, [&](const store_line& l, int64_t) {
    if (!found && l.value == value) found = l.id;
    if (building) b.add(vhint_hash(l.value), l.id);
    return 0;
  });
  if (w < 0) return -1;
  // Seal only when the store did not change under the walk (it cannot,
  // under the lock, unless a program that ignores the lock wrote it).
  if (building && b.finish() && !before.empty() && identity(dir) == before) vhint_seal_locked(index);
  *id_out = found;
  return found ? 1 : 0;
}
