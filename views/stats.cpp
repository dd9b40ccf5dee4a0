// stats.cpp - counting records, keys and deletions.
#include "views/stats.h"

#include <string>

#include "engine/kiv.h"
#include "engine/store.h"
#include "history/history.h"
#include "platform/platform.h"

namespace {

// The leading decimal number of a line, saturating above KIV_ID_MAX (a
// damaged line must not wrap into a small id); 0 when there is none.
int64_t leading_id(const std::string& line) {
  int64_t v = 0;
  for (char c : line) {
    if (c < '0' || c > '9') break;
    if (v > KIV_ID_MAX / 10) return static_cast<int64_t>(KIV_ID_MAX) + 1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Calls f(leading id) for every line of NAME with a positive leading id.
// 0 (also for a missing file) / -1 on an open or read failure. Lines past
// the reader's buffer are skipped as one damaged line.
template <class F>
int each_leading_id(const char* dir, const char* name, F&& f) {
  std::string path;
  if (!kiv_path(dir, name, path)) return -1;
  unique_fd fd;
  int o = fs_open(path, KIV_O_READ, fd);
  if (o == 0) return 0;
  if (o < 0) return -1;
  line_reader rd(fd.get());
  std::string line;
  for (;;) {
    int r = rd.read_line(line, KIV_READ_BUF);
    if (r == 0) return 0;
    if (r < 0) {
      if (rd.error()) return -1;
      continue;
    }
    int64_t id = leading_id(line);
    if (id > 0) f(id);
  }
}

}  // namespace

int kiv_count_live(const char* dir, long* count_out) {
  *count_out = 0;
  tomb_set dead;
  if (tomb_set_load(dir, dead) != 0) return -1;
  long last = 0, n = 0;
  if (each_leading_id(dir, "store", [&](int64_t id) {
        if (id <= last) return;
        last = id;
        if (!dead.contains(id)) ++n;
      }) != 0)
    return -1;
  *count_out = n;
  return 0;
}

int stats_count_keys(const char* dir, long* count_out) {
  *count_out = 0;
  std::string idx;
  if (!kiv_path(dir, "idx", idx)) return -1;
  long n = 0;
  bool failed = false;
  int l = fs_list_dir(idx, [&](const std::string& shard, bool is_dir) {
    if (shard.empty() || shard[0] == '.' || !is_dir) return 0;
    std::string sub = idx + "/" + shard;
    if (sub.size() >= KIV_PATH_MAX) {
      failed = true;
      return 1;
    }
    if (fs_list_dir(sub, [&](const std::string& name, bool) {
          if (!name.empty() && name[0] != '.') ++n;
          return 0;
        }) != 0) {
      failed = true;
      return 1;
    }
    return 0;
  });
  if (l < 0 || failed) return -1;
  *count_out = n;
  return 0;
}

int stats_count_ids(const char* dir, long* count_out) {
  *count_out = 0;
  long prev = 0, n = 0;
  if (each_leading_id(dir, "tomb", [&](int64_t id) {
        if (id == prev) return;
        prev = id;
        ++n;
      }) != 0)
    return -1;
  *count_out = n;
  return 0;
}

int stats_count_stored_deleted(const char* dir, long* count_out) {
  *count_out = 0;
  tomb_set dead;
  if (tomb_set_load(dir, dead) != 0) return -1;
  if (!dead.any()) return 0;
  long last = 0, n = 0;
  if (each_leading_id(dir, "store", [&](int64_t id) {
        if (id <= last) return;
        last = id;
        if (dead.contains(id)) ++n;
      }) != 0)
    return -1;
  *count_out = n;
  return 0;
}

int kiv_stats(const char* dir, std::FILE* out) {
  long records = 0, keys = 0, deleted = 0;
  // "deleted:" counts what a compaction would free: deleted records whose
  // lines are still stored. A deletion record kept after its lines went
  // (for other devices) frees nothing, so it must not be offered again.
  if (kiv_count_live(dir, &records) != 0 || stats_count_keys(dir, &keys) != 0 ||
      stats_count_stored_deleted(dir, &deleted) != 0)
    return -1;
  std::string text = "records: " + std::to_string(records) + "\nkeys: " + std::to_string(keys) +
                     "\ndeleted: " + std::to_string(deleted) + "\n";
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size()) return -1;
  return 0;
}
