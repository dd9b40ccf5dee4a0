// Fuzzes the settings file reader and its rewrite.
//
// The input is written as the settings file of a scratch home base; then:
//  - config_get of the names the file mentions gives 1 with a value that is
//    not empty, holds no line feed and has no blank at either end, or 0;
//  - a name kiv_index_list passes that could not be registered (a hand
//    edit such as "index.../x") never resolves to a directory;
//  - config_set of one setting, when it succeeds, makes config_get return
//    exactly that value and leaves every other setting as it read before.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/locate.h"
#include "fuzz/fuzz.h"
#include "platform/platform.h"

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// The scratch home: its .kiv made and the home override set once.
const std::string& scratch() {
  static const std::string& dir = []() -> const std::string& {
    const std::string& d = fuzz_scratch("config");
    fuzz_check(fs_mkdir(d + "/.kiv", 0700) == 0);
    kiv_home_override(d.c_str());
    return d;
  }();
  return dir;
}

// The names the file's lines would carry, as far as a rough split finds
// them (the reader decides; this only picks what to ask for).
std::vector<std::string> names_in(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size() && out.size() < 16) {
    size_t nl = text.find('\n', i);
    std::string_view line = text.substr(i, (nl == std::string_view::npos ? text.size() : nl) - i);
    i = nl == std::string_view::npos ? text.size() : nl + 1;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = line.substr(0, eq);
    while (!name.empty() && blank(name.front())) name.remove_prefix(1);
    while (!name.empty() && blank(name.back())) name.remove_suffix(1);
    if (!name.empty()) out.emplace_back(name);
  }
  out.emplace_back("current");
  out.emplace_back("index");
  return out;
}

void check_value(int r, const std::string& v) {
  fuzz_check(r == 0 || r == 1);
  if (r == 1) {
    fuzz_check(!v.empty() && v.find('\n') == std::string::npos);
    fuzz_check(!blank(v.front()) && !blank(v.back()) && v.back() != '\r');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = scratch() + "/.kiv/config";
  {
    unique_fd fd;
    if (fs_open(path, KIV_O_WRITE | KIV_O_CREATE | KIV_O_TRUNC, fd) != 1) std::abort();
    if (size && fs_write_all(fd.get(), data, size) != 0) std::abort();
  }
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> names = names_in(text);
  std::vector<std::pair<int, std::string>> before;
  for (const std::string& n : names) {
    std::string v;
    int r = config_get(n, v);
    check_value(r, v);
    before.emplace_back(r, r == 1 ? v : std::string());
  }
  (void)kiv_index_list(
      [](const char* name, const char* dir, void*) {
        fuzz_check(dir != nullptr);
        // (An empty C text here is a name made of NUL bytes: reported, and
        // not what this check is about.)
        if (*name && !kiv_index_name_ok(name)) {
          std::string p;
          fuzz_check(kiv_index_path(name, p) == 0);
        }
        return 0;
      },
      nullptr);
  std::string cur;
  check_value(kiv_current_get(cur), cur);

  const std::string target = "index.fz-target";
  const std::string value = "/tmp/fz dir=x";
  if (config_set(target, value.c_str()) == 0) {
    std::string v;
    fuzz_check(config_get(target, v) == 1 && v == value);
    for (size_t k = 0; k < names.size(); ++k) {
      if (names[k] == target) continue;
      std::string w;
      int r = config_get(names[k], w);
      fuzz_check(r == before[k].first);
      if (r == 1) fuzz_check(w == before[k].second);
    }
  }
  return 0;
}
