// mcp_engine.cpp - the tools' engine seam; see mcp_engine.h.
//
// Listings, documents, locked values and saving forward to the engine. The
// reminder and search operations here follow the contracts of the view
// modules that own them (due reminders, find): each is a plain walk over the
// files those modules read. Today's date for reminders is the UTC date, the
// one clock the platform layer offers.
#include "mcp/mcp_engine.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/key.h"
#include "engine/list.h"
#include "engine/post.h"
#include "engine/store.h"
#include "history/history.h"
#include "platform/platform.h"
#include "secrets/secret.h"
#include "views/doc.h"

namespace {

constexpr size_t DUE_KEYS_MAX = 64;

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

}  // namespace

int mcp_tags_page(kiv_index* index, long limit, mcp_tag_cb cb, void* user) {
  return kiv_tags_page(index->dir, 0, nullptr, limit, cb, user);
}

int mcp_timeline(kiv_index* index, long before, long count, mcp_row_cb cb, void* user) {
  // Counts beyond the listing's own cap are capped there; the tools ask for
  // at most 1001.
  int n = count > KIV_TIMELINE_MAX ? KIV_TIMELINE_MAX : static_cast<int>(count);
  return kiv_timeline(index, before, n, {}, {}, cb, user);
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

int mcp_doc_is_blob(kiv_index* index, std::string_view value) { return kiv_doc_is_blob(index->dir, value); }

int mcp_locked(std::string_view value) { return secret_is_marked(value); }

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
  return kiv_put_value(index, keys, text);
}
