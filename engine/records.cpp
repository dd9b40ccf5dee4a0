// records.cpp - the values of many records in one pass.
#include "engine/records.h"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "engine/store.h"
#include "platform/platform.h"

int multi_load(const char* dir, std::vector<long>& ids) {
  ids.clear();
  std::string path;
  if (!kiv_path(dir, "multi", path)) return -1;
  unique_fd fd;
  int o = fs_open(path, KIV_O_READ, fd);
  if (o == 0) return 0;
  if (o < 0) return -1;
  if (read_id_lines(fd.get(), ids) != 0) return -1;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return 0;
}

int kiv_records(kiv_index* index, const std::vector<long>& ids, kiv_value_cb cb, kiv_id_cb done, void* user) {
  const char* dir = index->dir;
  std::vector<long> multi;
  if (multi_load(dir, multi) != 0) return -1;
  std::string sp, op;
  if (!kiv_path(dir, "store", sp) || !kiv_path(dir, "off", op)) return -1;
  unique_fd store, off;
  if (fs_open(sp, KIV_O_READ, store) < 0 || fs_open(op, KIV_O_READ, off) < 0) return -1;
  std::string buf;

  // The first-line offset of id through `off`, checked: -1 when unknown.
  auto first_offset = [&](long id) -> int64_t {
    if (!off.valid() || !store.valid()) return -1;
    char e[OFF_ENTRY];
    int64_t v = 0;
    if (fs_pread(off.get(), e, OFF_ENTRY, static_cast<int64_t>(id - 1) * OFF_ENTRY) != OFF_ENTRY ||
        !off_parse_entry(e, v) || v == 0)
      return -1;
    return v - 1;
  };
  // The line at an offset, trusted only when it starts a line and carries
  // the id; the byte before it comes with the same read.
  auto line_at = [&](long id, int64_t at, store_line& l) -> bool {
    line_reader rd(store.get(), at > 0 ? at - 1 : 0);
    if (at > 0 && (rd.read_line(buf, 1) != 1 || buf != "\n")) return false;
    return rd.read_line(buf, KIV_LINE_MAX) == 1 && store_parse(buf, l) == 0 && l.id == id;
  };

  // All values of the batch's multi-link records, from one forward pass that
  // starts at the earliest of their first lines.
  std::vector<long> wanted;
  for (long id : ids)
    if (std::binary_search(multi.begin(), multi.end(), id)) wanted.push_back(id);
  std::unordered_map<long, std::vector<std::string>> held;
  std::vector<uint64_t> want_bits;
  for (long id : wanted) {
    auto u = static_cast<size_t>(id);
    if (want_bits.size() <= u / 64) want_bits.resize(u / 64 + 1, 0);
    want_bits[u / 64] |= uint64_t{1} << (u % 64);
  }
  auto is_wanted = [&](long id) {
    auto u = static_cast<size_t>(id);
    return id > 0 && u / 64 < want_bits.size() && ((want_bits[u / 64] >> (u % 64)) & 1u);
  };
  if (!wanted.empty() && store.valid()) {
    int64_t start = -1;
    for (long id : wanted) {
      int64_t at = first_offset(id);
      store_line l;
      if (at < 0 || !line_at(id, at, l)) {
        start = 0;
        break;
      }
      if (start < 0 || at < start) start = at;
    }
    int r = store_scan(store.get(), start < 0 ? 0 : start, false, [&](std::string_view raw, int64_t) {
      // Most lines of the pass belong to other records: their id decides
      // before anything else is parsed.
      if (!is_wanted(store_parse_id(raw))) return 0;
      store_line l;
      if (store_parse(raw, l) == 0 && is_wanted(l.id)) held[l.id].emplace_back(l.value);
      return 0;
    });
    if (r != 0) return -1;
  }

  for (long id : ids) {
    if (is_wanted(id)) {
      auto it = held.find(id);
      if (it != held.end())
        for (const auto& v : it->second) {
          int c = cb(id, v, user);
          if (c != 0) return c;
        }
    } else {
      store_line l;
      int64_t at = first_offset(id);
      if (at >= 0 && line_at(id, at, l)) {
        int c = cb(id, l.value, user);
        if (c != 0) return c;
      } else {
        // No usable offset: read forward from the handle's cursor, which
        // makes a run of ascending ids one pass; a full walk as a last resort.
        int sq = store_value_seq(index, id, buf, l);
        if (sq < 0) return -1;
        if (sq == 1) {
          int c = cb(id, l.value, user);
          if (c != 0) return c;
        } else {
          int c = 0;
          int w = store_each(dir, [&](const store_line& sl, int64_t) -> int {
            if (sl.id != id) return 0;
            c = cb(id, sl.value, user);
            return c != 0 ? 2 : 0;
          });
          if (w < 0) return -1;
          if (c != 0) return c;
        }
      }
    }
    if (done) {
      int c = done(id, user);
      if (c != 0) return c;
    }
  }
  return 0;
}
