// mcp_engine.cpp - the tools' engine seam; see mcp_engine.h.
//
// The listing, reminder, search and document operations here follow the
// contracts of the engine modules that will own them (counted listings and
// the timeline, due reminders, find, documents, locked values); each is a
// plain walk over the files those modules read, without their indexes and
// caches. Today's date for reminders is the UTC date, the one clock the
// platform layer offers.
#include "mcp/mcp_engine.h"

#include <sodium.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/key.h"
#include "engine/post.h"
#include "engine/store.h"
#include "history/history.h"
#include "platform/platform.h"

namespace {

constexpr size_t DOC_VALUE_LIMIT = 65495;  // a longer one-line text becomes a document
constexpr size_t DUE_KEYS_MAX = 64;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool contains_folded(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return true;
  if (needle.size() > hay.size()) return false;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() && lower(hay[i + k]) == lower(needle[k])) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

// Live count of one posting file.
long live_count(const char* dir, std::string_view key, const tomb_set& dead) {
  std::vector<long> ids;
  if (post_read_all(dir, key, ids) != 0) return 0;
  long n = 0;
  for (long id : ids)
    if (!dead.contains(id)) ++n;
  return n;
}

// Date part of a due key in the shape dddd[-dd[-dd]], or empty.
std::string_view due_date_part(std::string_view key) {
  if (key.size() < 4) return {};
  for (int i = 0; i < 4; ++i)
    if (lower(key[i]) != "due:"[i]) return {};
  std::string_view d = key.substr(4);
  if (d.size() != 4 && d.size() != 7 && d.size() != 10) return {};
  static constexpr std::string_view shape = "dddd-dd-dd";
  for (size_t i = 0; i < d.size(); ++i) {
    if (shape[i] == 'd' ? (d[i] < '0' || d[i] > '9') : d[i] != '-') return {};
  }
  return d;
}

int two(std::string_view s, size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

bool has_interior_newline(std::string_view t) {
  size_t lf = t.find('\n');
  if (lf == std::string_view::npos) return false;
  for (size_t i = lf + 1; i < t.size(); ++i)
    if (t[i] != '\t' && t[i] != '\n' && t[i] != '\r' && t[i] != ' ') return true;
  return false;
}

// Writes text as a new document file; rel gets its value ("blobs/NAME").
int write_document(kiv_index* index, std::string_view text, std::string& rel, std::string& path) {
  std::string blobs;
  if (!kiv_path(index->dir, "blobs", blobs) || fs_mkdir(blobs) != 0) return -1;
  kiv_tm tm{};
  if (kiv_utc_now(tm) != 0) return -1;
  unsigned char tag[4];
  randombytes_buf(tag, sizeof tag);
  char stem[64];
  std::snprintf(stem, sizeof stem, "%04d-%02d-%02d-%02d%02d%02d~%02x%02x%02x%02x", tm.year, tm.mon, tm.mday,
                tm.hour, tm.min, tm.sec, tag[0], tag[1], tag[2], tag[3]);
  for (int n = 1; n <= 9999; ++n) {
    rel = std::string("blobs/") + stem + (n == 1 ? std::string() : "-" + std::to_string(n)) + ".txt";
    if (!kiv_path(index->dir, rel, path)) return -1;
    unique_fd fd;
    int r = fs_open(path, KIV_O_WRITE | KIV_O_CREATE | KIV_O_EXCL, fd);
    if (r != 1) {
      if (fs_exists(path)) continue;  // taken: try the next number
      return -1;
    }
    if (fs_write_all(fd.get(), text.data(), text.size()) != 0 || fd.close() != 0) {
      (void)fs_remove(path);
      return -1;
    }
    return 0;
  }
  return -1;
}

}  // namespace

int mcp_tags_page(kiv_index* index, long limit, mcp_tag_cb cb, void* user) {
  tomb_set dead;
  if (tomb_set_load(index->dir, dead) != 0) return -1;
  std::string idx;
  if (!kiv_path(index->dir, "idx", idx)) return -1;
  std::vector<std::pair<std::string, long>> tags;
  int r = fs_list_dir(idx, [&](const std::string& shard, bool is_dir) {
    if (!is_dir || shard.empty() || shard[0] == '.') return 0;
    return fs_list_dir(idx + "/" + shard, [&](const std::string& name, bool sub_dir) {
      if (sub_dir || name.empty() || name[0] == '.') return 0;
      std::string key;
      if (key_fsdecode(name, key) != 0) return 0;
      long n = live_count(index->dir, key, dead);
      if (n > 0) tags.emplace_back(std::move(key), n);
      return 0;
    });
  });
  if (r < 0) return -1;
  std::sort(tags.begin(), tags.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  long passed = 0;
  for (const auto& [key, n] : tags) {
    if (limit > 0 && passed >= limit) break;
    int c = cb(key, n, user);
    if (c != 0) return c;
    ++passed;
  }
  return 0;
}

int mcp_timeline(kiv_index* index, long before, long count, mcp_row_cb cb, void* user) {
  if (store_load_next_id(index) != 0) return -1;
  if (count <= 0) count = 500;
  if (count > 10000) count = 10000;
  if (before <= 0 || before > index->next_id) before = index->next_id;
  tomb_set dead;
  if (tomb_set_load(index->dir, dead) != 0) return -1;
  // The first line of each wanted id, with its offset.
  std::vector<std::pair<long, int64_t>> first;
  std::unordered_set<long> seen;
  int r = store_each(index->dir, [&](const store_line& l, int64_t off) {
    if (l.id < before && !dead.contains(l.id) && seen.insert(l.id).second) first.emplace_back(l.id, off);
    return 0;
  });
  if (r < 0) return -1;
  std::sort(first.begin(), first.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string buf;
  long passed = 0;
  for (const auto& [id, off] : first) {
    if (passed >= count) break;
    store_line line;
    if (store_line_at(index->dir, id, off, buf, line) != 1) continue;
    int c = cb(id, line.time, line.keys, line.value, user);
    if (c != 0) return c;
    ++passed;
  }
  return 0;
}

int mcp_due(kiv_index* index, mcp_row_cb cb, void* user) {
  kiv_tm tm{};
  char today[16] = "0000-00-00";
  if (kiv_utc_now(tm) == 0) std::snprintf(today, sizeof today, "%04d-%02d-%02d", tm.year, tm.mon, tm.mday);
  std::string du;
  if (!kiv_path(index->dir, "idx/du", du)) return -1;
  tomb_set dead;
  if (tomb_set_load(index->dir, dead) != 0) return -1;
  std::vector<std::string> dates;
  int r = fs_list_dir(du, [&](const std::string& name, bool is_dir) {
    if (is_dir || name.empty() || name[0] == '.') return 0;
    std::string key;
    if (key_fsdecode(name, key) != 0) return 0;
    std::string_view d = due_date_part(key);
    if (d.empty() || d.compare(std::string_view(today, d.size())) > 0) return 0;
    if (live_count(index->dir, key, dead) == 0) return 0;
    dates.emplace_back(d);
    return 0;
  });
  if (r < 0) return -1;
  std::sort(dates.begin(), dates.end());
  dates.erase(std::unique(dates.begin(), dates.end()), dates.end());
  if (dates.size() > DUE_KEYS_MAX) dates.resize(DUE_KEYS_MAX);
  if (dates.empty()) return 0;
  std::vector<std::string> keys;
  for (const auto& d : dates) keys.push_back("due:" + d);
  std::vector<std::string_view> views(keys.begin(), keys.end());
  struct ctx {
    kiv_index* index;
    mcp_row_cb cb;
    void* user;
    int failed = 0;
  } c{index, cb, user};
  return kiv_get(
      index, views.data(), static_cast<int>(views.size()), 1,
      [](long id, void* u) {
        auto* x = static_cast<ctx*>(u);
        return mcp_timeline(x->index, id + 1, 1, x->cb, x->user);
      },
      &c);
}

long mcp_find(kiv_index* index, std::string_view text, std::FILE* out) {
  tomb_set dead;
  if (tomb_set_load(index->dir, dead) != 0) return -1;
  long n = 0;
  int r = store_each(index->dir, [&](const store_line& l, int64_t) {
    if (!contains_folded(l.value, text) || dead.contains(l.id)) return 0;
    if (std::fprintf(out, "%ld|%.*s\n", l.id, static_cast<int>(l.value.size()), l.value.data()) < 0) return -1;
    ++n;
    return 0;
  });
  return r < 0 ? -1 : n;
}

int mcp_doc_is_blob(kiv_index* index, std::string_view value) {
  if (!starts_with(value, "blobs/")) return 0;
  std::string_view name = value.substr(6);
  if (name.empty() || name == "." || name == "..") return 0;
  for (char c : name)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return 0;
  std::string path;
  return kiv_path(index->dir, value, path) ? 1 : 0;
}

int mcp_locked(std::string_view value) { return starts_with(value, "kivc:") ? 1 : 0; }

int mcp_due_key_check(std::string_view key) {
  if (key.size() < 4) return -1;
  for (int i = 0; i < 4; ++i)
    if (lower(key[i]) != "due:"[i]) return -1;
  std::string_view d = due_date_part(key);
  if (d.empty()) return 0;
  if (d.size() >= 7 && (two(d, 5) < 1 || two(d, 5) > 12)) return 0;
  if (d.size() == 10 && (two(d, 8) < 1 || two(d, 8) > 31)) return 0;
  return 1;
}

long mcp_put_value(kiv_index* index, std::string_view keys, std::string_view text) {
  std::string_view cut = text;
  while (!cut.empty() && (cut.back() == ' ' || cut.back() == '\t' || cut.back() == '\r' || cut.back() == '\n'))
    cut.remove_suffix(1);
  bool doc = has_interior_newline(text);
  if (!doc && cut.empty()) return -1;
  if (!doc && cut.size() <= DOC_VALUE_LIMIT) return kiv_put(index, keys, cut);
  std::string rel, path;
  if (write_document(index, text, rel, path) != 0) return -1;
  long id = kiv_put(index, keys, rel);
  // -4: the record names the file even though a posting write failed.
  if (id < 0 && id != -4) (void)fs_remove(path);
  return id;
}
