// vhint.cpp - the value hint.
#include "engine/vhint.h"

#include <cassert>
#include <cstdio>
#include <string>
#include <vector>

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

// The store's identity now; empty when it cannot be read.
std::string identity(const char* dir) {
  std::string sp;
  if (!kiv_path(dir, "store", sp)) return {};
  fs_info st;
  int s = fs_stat(sp, st);
  if (s < 0 || boot_id().empty()) return {};
  if (s == 0) return boot_id() + " none\n";
  char b[160];
  std::snprintf(b, sizeof b, " %llu %llu %lld %lld\n", static_cast<unsigned long long>(st.dev),
                static_cast<unsigned long long>(st.ino), static_cast<long long>(st.size),
                static_cast<long long>(st.mtime_ns));
  return boot_id() + b;
}

std::string hex16(uint64_t h) {
  char b[17];
  std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(h));
  return std::string(b, 16);
}

// 1 when record id has a line whose value equals value.
int record_holds(kiv_index* index, long id, std::string_view value) {
  std::string buf;
  store_line l;
  int64_t off = -1;
  int g = off_get(index->dir, id, &off);
  if (g < 0) return -1;
  if (g == 1) {
    int r = store_line_at(index->dir, id, off, buf, l);
    if (r < 0) return -1;
    if (r == 1 && l.value == value) return 1;
    int m = multi_contains(index->dir, id);
    if (m < 0) return -1;
    if (r == 1 && m == 0) return 0;
  }
  int w = store_each(
      index->dir, [&](const store_line& sl, int64_t) { return (sl.id == id && sl.value == value) ? 1 : 0; });
  if (w < 0) return -1;
  return w == 1 ? 1 : 0;
}

}  // namespace

bool vhint_valid_locked(kiv_index* index) {
  assert(kiv_lock_held(index));
  std::string sp, stamp;
  if (!hint_path(index->dir, "stamp", sp)) return false;
  if (fs_read_file(sp, stamp, 512) != 1) return false;
  std::string now = identity(index->dir);
  return !now.empty() && stamp == now;
}

int vhint_find_locked(kiv_index* index, std::string_view value, long* id_out) {
  assert(kiv_lock_held(index));
  *id_out = 0;
  if (!vhint_valid_locked(index)) return -2;
  uint64_t h = content_hash64(value);
  std::string sp, text;
  if (!hint_path(index->dir, shard_name(h), sp)) return -2;
  // A rebuild writes every shard file; one that is missing was removed
  // behind the stamp's back, so its absence proves nothing.
  int r = fs_read_file(sp, text);
  if (r <= 0) return -2;
  std::string want = hex16(h);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) break;  // a torn last entry says nothing
    std::string_view line(text.data() + pos, nl - pos);
    pos = nl + 1;
    if (line.size() < 18 || line.compare(0, 16, want) != 0 || line[16] != ' ') continue;
    long id = std::strtol(std::string(line.substr(17)).c_str(), nullptr, 10);
    if (id <= 0) continue;
    int v = record_holds(index, id, value);
    if (v < 0) return -1;
    if (v == 1) {
      *id_out = id;
      return 1;
    }
  }
  return 0;
}

void vhint_drop_locked(kiv_index* index) {
  std::string sp;
  if (hint_path(index->dir, "stamp", sp)) (void)fs_remove(sp);
}

void vhint_add_locked(kiv_index* index, uint64_t hash, long id) {
  assert(kiv_lock_held(index));
  std::string sp;
  unique_fd fd;
  // Never creates a shard: a missing one lost its entries, and a shard made
  // anew with this entry alone would vouch for absences it never saw.
  if (!hint_path(index->dir, shard_name(hash), sp) || fs_open(sp, KIV_O_WRITE | KIV_O_APPEND, fd) != 1 ||
      fs_append_fd(fd.get(), hex16(hash) + " " + std::to_string(id) + "\n") != 0 || fd.close() != 0)
    vhint_drop_locked(index);
}

void vhint_seal_locked(kiv_index* index) {
  assert(kiv_lock_held(index));
  std::string sp, now = identity(index->dir);
  if (!hint_path(index->dir, "stamp", sp)) return;
  unique_fd fd;
  // A torn or lost stamp only makes the hint stale; it needs no staging.
  if (now.empty() || fs_open(sp, KIV_O_WRITE | KIV_O_CREATE | KIV_O_TRUNC, fd) != 1 ||
      fs_write_all(fd.get(), now.data(), now.size()) != 0)
    vhint_drop_locked(index);
}

int vhint_rebuild_find_locked(kiv_index* index, std::string_view value, long* id_out) {
  assert(kiv_lock_held(index));
  *id_out = 0;
  const char* dir = index->dir;
  vhint_drop_locked(index);
  std::string hd;
  bool building = kiv_path(dir, "vhint", hd) && fs_mkdir(hd) == 0;
  std::string before = identity(dir);
  std::vector<unique_fd> fds(SHARDS);
  std::vector<std::string> bufs(SHARDS);
  for (int i = 0; building && i < SHARDS; ++i) {
    std::string sp;
    if (!hint_path(dir, shard_name(static_cast<uint64_t>(i) << 56), sp) ||
        fs_open(sp, KIV_O_WRITE | KIV_O_CREATE | KIV_O_TRUNC, fds[static_cast<size_t>(i)]) != 1)
      building = false;
  }
  auto flush = [&](size_t i) {
    if (building && !bufs[i].empty() && fs_write_all(fds[i].get(), bufs[i].data(), bufs[i].size()) != 0)
      building = false;
    bufs[i].clear();
  };
  long found = 0;
  int w = store_each(dir, [&](const store_line& l, int64_t) {
    if (!found && l.value == value) found = l.id;
    if (building) {
      uint64_t h = content_hash64(l.value);
      size_t s = static_cast<size_t>(h >> 56);
      bufs[s] += hex16(h);
      bufs[s].push_back(' ');
      bufs[s] += std::to_string(l.id);
      bufs[s].push_back('\n');
      if (bufs[s].size() >= 4096) flush(s);
    }
    return 0;
  });
  if (w < 0) return -1;
  for (size_t i = 0; i < bufs.size(); ++i) flush(i);
  for (auto& f : fds)
    if (f.valid() && f.close() != 0) building = false;
  // Seal only when the store did not change under the walk (it cannot,
  // under the lock, unless a program that ignores the lock wrote it).
  if (building && !before.empty() && identity(dir) == before) vhint_seal_locked(index);
  *id_out = found;
  return found ? 1 : 0;
}
