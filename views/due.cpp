// due.cpp - due keys and the due listing.
#include "views/due.h"

#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "engine/key.h"
#include "engine/kiv.h"
#include "engine/post.h"
#include "engine/store.h"
#include "history/history.h"
#include "platform/platform.h"

namespace {

constexpr std::string_view DATE_SHAPE = "dddd-dd-dd";

bool digit(char c) { return c >= '0' && c <= '9'; }

int two_digits(std::string_view s, size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

// The local date "%Y-%m-%d", or "0000-00-00" when the clock cannot be read.
// Standard C++ only: the platform offers UTC, a reminder is due by the
// user's own calendar day.
std::string local_today() {
  std::time_t now = std::time(nullptr);
  if (now == static_cast<std::time_t>(-1)) return "0000-00-00";
  std::tm* tm = std::localtime(&now);
  char buf[32];
  if (!tm || std::strftime(buf, sizeof buf, "%Y-%m-%d", tm) != 10) return "0000-00-00";
  return std::string(buf, 10);
}

// 1 when the key's posting list holds an id that is not deleted (read only
// up to the first such id), 0 when not, -1 when the list cannot be read.
int has_live_id(const char* dir, std::string_view key, const tomb_set& dead) {
  kiv_cursor c;
  if (post_open(dir, key, c) != 0) return -1;
  while (c.valid) {
    if (!dead.contains(c.id)) return 1;
    if (post_next(c) != 0) return -1;
  }
  return 0;
}

}  // namespace

bool due_date_shape(std::string_view date) {
  if (date.size() != 4 && date.size() != 7 && date.size() != 10) return false;
  for (size_t i = 0; i < date.size(); ++i) {
    if (DATE_SHAPE[i] == 'd' ? !digit(date[i]) : date[i] != '-') return false;
  }
  return true;
}

int due_key_check(std::string_view key) {
  if (key.size() < DUE_PREFIX.size()) return -1;
  for (size_t i = 0; i < DUE_PREFIX.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != DUE_PREFIX[i]) return -1;
  }
  std::string_view date = key.substr(DUE_PREFIX.size());
  if (!due_date_shape(date)) return 0;
  if (date.size() >= 7) {
    int mon = two_digits(date, 5);
    if (mon < 1 || mon > 12) return 0;
  }
  if (date.size() == 10) {
    int day = two_digits(date, 8);
    if (day < 1 || day > 31) return 0;
  }
  return 1;
}

int due_month_days(int year, int month) {
  static constexpr int k_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : k_days[month - 1];
}

int due_key_impossible_day(std::string_view key) {
  if (due_key_check(key) != 1) return 0;
  std::string_view date = key.substr(DUE_PREFIX.size());
  if (date.size() != 10) return 0;
  int year = two_digits(date, 0) * 100 + two_digits(date, 2);
  return two_digits(date, 8) > due_month_days(year, two_digits(date, 5)) ? 1 : 0;
}

int kiv_due(const char* dir, const char* today, kiv_row_cb cb, void* user) {
  std::string day;
  if (!today || !today[0]) {
    day = local_today();
  } else {
    if (std::strlen(today) != 10) return -1;
    day = today;
  }
  std::string shard;
  if (!kiv_path(dir, "idx/du", shard)) return -1;
  if (!fs_is_dir(shard)) return 0;

  tomb_set dead;
  if (tomb_set_load(dir, dead) != 0) return -1;

  // The earliest distinct due dates in use, in string order.
  std::set<std::string> dates;
  bool failed = false;
  int l = fs_list_dir(shard, [&](const std::string& name, bool is_dir) {
    if (is_dir) return 0;
    std::string key;
    if (key_fsdecode(name, key) != 0) return 0;
    if (key.compare(0, DUE_PREFIX.size(), DUE_PREFIX) != 0) return 0;
    std::string_view date = std::string_view(key).substr(DUE_PREFIX.size());
    if (!due_date_shape(date)) return 0;
    if (date.compare(std::string_view(day).substr(0, date.size())) > 0) return 0;
    if (dates.size() >= DUE_KEYS_MAX && std::string(date) >= *dates.rbegin()) return 0;
    int live = has_live_id(dir, key, dead);
    if (live < 0) {
      failed = true;
      return 1;
    }
    if (live == 0) return 0;
    dates.emplace(date);
    if (dates.size() > DUE_KEYS_MAX) dates.erase(std::prev(dates.end()));
    return 0;
  });
  if (l < 0 || failed) return -1;
  if (dates.empty()) return 0;

  std::vector<std::string> keys;
  keys.reserve(dates.size());
  for (const std::string& d : dates) keys.push_back(std::string(DUE_PREFIX) + d);
  std::vector<std::string_view> views(keys.begin(), keys.end());

  // The recall and the timeline want a handle; a reading one needs only the
  // directory (no lock, nothing written).
  kiv_index reader{};
  size_t dl = std::strlen(dir);
  if (dl >= KIV_DIR_MAX) return -1;
  std::memcpy(reader.dir, dir, dl + 1);
  reader.lock_fd = -1;
  reader.next_id = 1;
  reader.cursor_offset = -1;

  // The recall gives the due records in ascending id order, each once; their
  // rows are then read with the tombstones and removed keys loaded once.
  std::vector<long> ids;
  int r = kiv_get(
      &reader, views.data(), static_cast<int>(views.size()), 1,
      [](long id, void* u) -> int {
        static_cast<std::vector<long>*>(u)->push_back(id);
        return 0;
      },
      &ids);
  if (r != 0) return -1;
  return kiv_timeline_ids(&reader, ids, cb, user);
}
