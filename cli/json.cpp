// json.cpp - the --json form of the listings: one object per line.
//
// The text is made by nlohmann-json. Values and keys are bytes; JSON text is
// UTF-8, so bytes that do not form valid UTF-8 are written as U+FFFD (the
// library's replace mode) and every line stays valid JSON. A value that
// needs its exact bytes back is best read with the plain forms.

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cli/commands.h"
#include "engine/list.h"
#include "engine/records.h"

namespace {

using json = nlohmann::ordered_json;  // fields in the order written

struct json_row {
  std::string time;
  std::vector<std::string> keys;
  std::vector<std::string> values;
  bool listed = false;  // the timeline has a row for it: live, with a line
};

using json_rows = std::unordered_map<long, json_row>;

int print_line(const json& j) {
  std::string text = j.dump(-1, ' ', false, json::error_handler_t::replace);
  text.push_back('\n');
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : -1;
}

}  // namespace

int cli_json_records(kiv_index* index, const std::vector<long>& ids, const std::vector<std::string>* due) {
  std::vector<long> sorted(ids);
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  json_rows rows;
  rows.reserve(sorted.size());
  int r = kiv_timeline_ids(index, sorted,
                           [&rows](long id, std::string_view time, std::string_view keys, std::string_view) {
                             json_row& row = rows[id];
                             row.listed = true;
                             row.time.assign(time);
                             size_t at = 0;
                             while (at < keys.size()) {
                               size_t sp = keys.find(' ', at);
                               if (sp == std::string_view::npos) sp = keys.size();
                               if (sp > at) row.keys.emplace_back(keys.substr(at, sp - at));
                               at = sp + 1;
                             }
                             return 0;
                           });
  if (r != 0) return -1;
  r = kiv_records(index, sorted, [&rows](long id, std::string_view value) {
    auto it = rows.find(id);
    if (it != rows.end()) it->second.values.emplace_back(value);
    return 0;
  });
  if (r != 0) return -1;
  for (size_t i = 0; i < ids.size(); ++i) {
    auto it = rows.find(ids[i]);
    if (it == rows.end() || !it->second.listed) continue;
    const json_row& row = it->second;
    json j = {{"id", ids[i]}};
    j["time"] = row.time.empty() ? json(nullptr) : json(row.time);
    j["keys"] = row.keys;
    j["values"] = row.values;
    if (due && i < due->size()) j["due"] = (*due)[i];
    if (print_line(j) != 0) return -1;
  }
  return 0;
}

int cli_json_tag(std::string_view key, long count) {
  return print_line(json{{"key", std::string(key)}, {"count", count}});
}
