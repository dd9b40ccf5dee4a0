#include "cli/locate.h"

#include <cstring>
#include <vector>

#include "platform/log.h"
#include "platform/platform.h"

namespace {

std::string g_home_override;  // empty: the user's home folder

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// No byte below 0x20 and no 0x7F: such a byte could end a settings line early
// or hide text on a terminal.
bool config_text_ok(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

// One parsed settings line; name empty when the line is not a setting.
struct config_line {
  std::string_view name, value;
};

config_line parse_config_line(std::string_view line) {
  config_line out;
  size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  line.remove_prefix(i);
  if (line.empty() || line[0] == '#' || line[0] == '\n' || line[0] == '\r') return out;
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return out;
  std::string_view name = line.substr(0, eq);
  while (!name.empty() && is_blank(name.back())) name.remove_suffix(1);
  if (name.empty() || name.size() > KIV_CONFIG_NAME_MAX) return out;
  std::string_view value = line.substr(eq + 1);
  while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && (is_blank(value.back()) || value.back() == '\r' || value.back() == '\n'))
    value.remove_suffix(1);
  out.name = name;
  out.value = value;
  return out;
}

// Splits text into lines, each with its line feed (a last line may lack it).
template <class F>
int for_each_line(std::string_view text, F&& f) {
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    size_t end = j == std::string_view::npos ? text.size() : j + 1;
    if (int r = f(text.substr(i, end - i))) return r;
    i = end;
  }
  return 0;
}

int config_path(std::string& out) {
  std::string home;
  if (kiv_home_path(home) != 0) return -1;
  out = home + "/config";
  return out.size() < KIV_PATH_MAX ? 0 : -1;
}

// The whole settings file: 1 read, 0 missing, -1 error.
int config_read(std::string& text) {
  std::string path;
  if (config_path(path) != 0) return -1;
  return fs_read_file(path, text, KIV_CONFIG_READ_MAX);
}

bool name_char_ok(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

bool name_chars_ok(std::string_view name) {
  if (name.empty() || name.size() > KIV_INDEX_NAME_MAX) return false;
  if (name[0] == '.' || name[0] == '-') return false;
  for (unsigned char c : name)
    if (!name_char_ok(c)) return false;
  return true;
}

bool is_home_name(std::string_view name) { return name.empty() || name == "home"; }

// An absolute form of a directory to store in the settings file, so that it
// means the same from any working directory.
int absolute_dir(std::string_view dir, std::string& out) {
  if (dir.empty() || dir.size() >= KIV_PATH_MAX) return -1;
  if (kiv_realpath(std::string(dir), out) != 0) return -1;
  return config_text_ok(out) ? 0 : -1;
}

// Holds the settings lock for a scope.
class config_lock {
 public:
  int take(const std::string& home) {
    std::string path = home + "/config.lock";
    if (path.size() >= KIV_PATH_MAX) return -1;
    if (fs_open(path, KIV_O_WRITE | KIV_O_CREATE | KIV_O_NOFOLLOW, fd_, 0600) != 1) return -1;
    if (kiv_flock(fd_.get(), KIV_LOCK_EX) != 0) return -1;
    locked_ = true;
    return 0;
  }
  ~config_lock() {
    if (locked_) (void)kiv_flock(fd_.get(), KIV_LOCK_UN);
  }

 private:
  unique_fd fd_;
  bool locked_ = false;
};

}  // namespace

// ---------------------------------------------------------------- home base

void kiv_home_override(const char* dir) { g_home_override = dir ? dir : ""; }

int kiv_home_base(std::string& out) {
  if (!g_home_override.empty()) return kiv_realpath(g_home_override, out);
  return kiv_home_dir(out);
}

int kiv_home_path(std::string& out) {
  std::string base;
  if (kiv_home_base(base) != 0) return -1;
  out = base == "/" ? "/.kiv" : base + "/.kiv";
  return out.size() < KIV_PATH_MAX ? 0 : -1;
}

// ---------------------------------------------------------------- settings file

int config_get(std::string_view name, std::string& value) {
  std::string text;
  int r = config_read(text);
  if (r <= 0) return r;
  int found = 0;
  (void)for_each_line(text, [&](std::string_view line) {
    config_line cl = parse_config_line(line);
    if (cl.name != name) return 0;
    // The first line carrying the name decides, even with an empty value.
    if (!cl.value.empty()) {
      value.assign(cl.value);
      found = 1;
    }
    return 1;
  });
  return found;
}

int config_set(std::string_view name, const char* value) {
  std::string_view v = value ? value : "";
  if (name.empty() || name.size() > KIV_CONFIG_NAME_MAX) return -1;
  if (is_blank(name[0]) || name[0] == '#' || name.find('=') != std::string_view::npos) return -1;
  if (is_blank(name.back())) return -1;
  if (!config_text_ok(name) || !config_text_ok(v)) return -1;
  // Trailing blanks would be lost on reading; leading ones too.
  if (!v.empty() && (is_blank(v.front()) || is_blank(v.back()))) return -1;

  std::string home;
  if (kiv_home_path(home) != 0) return -1;
  if (fs_mkdir(home, 0700) != 0) return -1;
  config_lock lock;
  if (lock.take(home) != 0) return -1;

  std::string path = home + "/config";
  std::string text;
  if (fs_read_file(path, text, KIV_CONFIG_READ_MAX) < 0) return -1;
  std::string kept;
  (void)for_each_line(text, [&](std::string_view line) {
    if (parse_config_line(line).name == name) return 0;
    kept.append(line);
    // A last line without its line feed gets one, so the new setting never
    // joins it.
    if (kept.back() != '\n') kept.push_back('\n');
    return 0;
  });
  if (kept.size() > KIV_CONFIG_KEEP_MAX) return -1;
  if (!v.empty()) {
    kept.append(name);
    kept.append(" = ");
    kept.append(v);
    kept.push_back('\n');
  }
  // A crash before the rename leaves the old file whole; the staging copy
  // removes itself on any failure.
  staging_file st;
  if (st.open(home + "/config.tmp", path, 0600) != 0) return -1;
  if (st.write(kept) != 0) return -1;
  return st.commit();
}

// ---------------------------------------------------------------- registry

bool kiv_index_name_ok(std::string_view name) { return name != "home" && name_chars_ok(name); }

int kiv_current_get(std::string& out) { return config_get("current", out); }

int kiv_current_set(std::string_view name) {
  if (is_home_name(name)) return config_set("current", nullptr);
  if (!kiv_index_name_ok(name)) return -1;
  return config_set("current", std::string(name).c_str());
}

int kiv_index_path(std::string_view name, std::string& out) {
  if (is_home_name(name)) return kiv_home_path(out) == 0 ? 1 : -1;
  if (!kiv_index_name_ok(name)) return 0;
  return config_get("index." + std::string(name), out);
}

int kiv_index_add(std::string_view name, std::string_view dir) {
  if (!kiv_index_name_ok(name)) return -1;
  std::string abs;
  if (absolute_dir(dir, abs) != 0) return -1;
  std::string setting = "index." + std::string(name);
  if (setting.size() >= KIV_INDEX_SETTING_MAX) return -1;
  return config_set(setting, abs.c_str());
}

int kiv_index_remove(std::string_view name) {
  if (is_home_name(name)) return -1;
  // A name outside the set can never have been written by us; a hand-made
  // line of that kind is still removable when it is a valid setting name.
  std::string setting = "index." + std::string(name);
  if (setting.size() >= KIV_INDEX_SETTING_MAX) return -1;
  return config_set(setting, nullptr);
}

int kiv_index_list(kiv_index_list_cb cb, void* user) {
  std::string text;
  int r = config_read(text);
  if (r < 0) return -1;
  if (r == 0) return 0;
  std::vector<std::string> seen;
  return for_each_line(text, [&](std::string_view line) {
    config_line cl = parse_config_line(line);
    if (cl.name.size() <= 6 || cl.name.substr(0, 6) != "index.") return 0;
    std::string name(cl.name.substr(6));
    // A hand-edited line whose name could never be registered ("index.home",
    // "index.../x") is not a named index: listing it would offer a name
    // that resolves elsewhere, or nowhere.
    if (!kiv_index_name_ok(name)) return 0;
    for (const auto& s : seen)
      if (s == name) return 0;  // a later duplicate never decides
    seen.push_back(name);
    if (cl.value.empty()) return 0;
    std::string dir(cl.value);
    return cb(name.c_str(), dir.c_str(), user);
  });
}

int kiv_index_default_dir(std::string_view name, std::string& out) {
  if (!kiv_index_name_ok(name)) return -1;
  std::string base;
  if (kiv_home_base(base) != 0) return -1;
  out = (base == "/" ? "" : base) + "/.kiv-" + std::string(name);
  return out.size() < KIV_PATH_MAX ? 0 : -1;
}

int kiv_default_get(std::string& out) { return config_get("index", out); }

int kiv_default_set(const char* dir) {
  if (!dir || !*dir) return config_set("index", nullptr);
  std::string abs;
  if (absolute_dir(dir, abs) != 0) return -1;
  return config_set("index", abs.c_str());
}

// ---------------------------------------------------------------- location

namespace {

// A found .kiv is trusted only when this user owns it (and the link to it,
// when it is one) and nobody else may write it: another user's /tmp/.kiv
// must never become this user's index.
bool trusted_dir(const std::string& path) {
  fs_info link;
  if (fs_lstat(path, link) != 1) return false;
  uint32_t me = kiv_user_id();
  if (link.is_symlink && link.uid != me) return false;
  fs_info st;
  if (fs_stat(path, st) != 1 || !st.is_dir) return false;
  return st.uid == me && (st.mode & 022) == 0;
}

// 1 found (out set), 0 none, -1 error.
int walk_up(const std::string& cwd, const std::string* home, std::string& out) {
  std::string d = cwd;
  while (!home || d != *home) {
    std::string cand = d == "/" ? "/.kiv" : d + "/.kiv";
    if (cand.size() >= KIV_PATH_MAX) return -1;
    if (fs_is_dir(cand)) {
      if (trusted_dir(cand)) {
        out = cand;
        return 1;
      }
      kiv_errf("kiv: warning: ignoring %s: not owned by you, or writable by others\n", cand.c_str());
    }
    if (d == "/") break;
    size_t slash = d.rfind('/');
    if (slash == std::string::npos) break;
    d = slash == 0 ? "/" : d.substr(0, slash);
  }
  return 0;
}

}  // namespace

int kiv_locate_how(const char* dir, std::string& out, int* how, int* named_out) {
  if (named_out) *named_out = 0;
  if (dir && *dir) {
    if (std::strlen(dir) >= KIV_PATH_MAX) return -1;
    out = dir;
    if (how) *how = KIV_HOW_GIVEN;
    return 0;
  }
  std::string home, cwd;
  bool have_home = kiv_home_base(home) == 0;
  if (kiv_getcwd(cwd) != 0) return -1;
  int w = walk_up(cwd, have_home ? &home : nullptr, out);
  if (w < 0) return -1;
  if (w == 1) {
    if (how) *how = KIV_HOW_WALKED;
    return 0;
  }
  std::string current;
  int c = kiv_current_get(current);
  if (c < 0) return -1;
  if (c == 1 && current != "home") {
    std::string named;
    int p = kiv_index_path(current, named);
    if (p < 0) return -1;
    if (p == 1) {
      if (named.size() >= KIV_PATH_MAX) return -1;
      out = named;
      if (how) *how = KIV_HOW_NAMED;
      if (named_out) *named_out = 1;
      return 0;
    }
    kiv_errf(
        "kiv: current index '%s' is not registered; using home (~/.kiv).\n"
        "     'kiv --indexes' to list, 'kiv --switch NAME' to fix.\n",
        current.c_str());
  } else if (c == 0) {
    std::string legacy;
    int l = kiv_default_get(legacy);
    if (l < 0) return -1;
    if (l == 1) {
      if (legacy.size() >= KIV_PATH_MAX) return -1;
      out = legacy;
      if (how) *how = KIV_HOW_NAMED;
      return 0;
    }
  }
  if (!have_home || kiv_home_path(out) != 0) return -1;
  if (how) *how = KIV_HOW_HOME;
  return 0;
}

int kiv_locate(const char* dir, char* out, size_t size) {
  std::string found;
  if (kiv_locate_how(dir, found, nullptr) != 0) return -1;
  if (!out || found.size() + 1 > size) return -1;
  std::memcpy(out, found.c_str(), found.size() + 1);
  return 0;
}

// ---------------------------------------------------------------- trust

int kiv_dir_trust_of(const std::string& dir, uint32_t* owner) {
  fs_info link;
  int l = fs_lstat(dir, link);
  if (l < 0) return -1;
  if (l == 0) return KIV_DIR_MISSING;
  const uint32_t me = kiv_user_id();
  fs_info st;
  int s = fs_stat(dir, st);
  if (s < 0) return -1;
  if (s == 0) return KIV_DIR_MISSING;  // a dangling link: opening fails on its own
  if (owner) *owner = st.uid;
  if (link.is_symlink && link.uid != me) {
    if (owner) *owner = link.uid;
    return KIV_DIR_FOREIGN;
  }
  if (st.uid != me) return KIV_DIR_FOREIGN;
  if (st.mode & 002) return KIV_DIR_WORLD_WRITABLE;
  if (st.mode & 020) return KIV_DIR_GROUP_WRITABLE;
  return KIV_DIR_OK;
}

// ---------------------------------------------------------------- ports

int serve_port(const char* text, int def) {
  if (!text) return def;
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool neg = false;
  if (*p == '+' || *p == '-') neg = *p++ == '-';
  long n = 0;
  bool big = false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (n > 65535) {
      big = true;  // keep reading digits; the value is out of range anyway
      continue;
    }
    n = n * 10 + (*p - '0');
  }
  if (neg || big || n < 1 || n > 65535) {
    kiv_errf("kiv: --serve: PORT must be 1..65535, not '%s'\n", text);
    return -1;
  }
  return static_cast<int>(n);
}

// ---------------------------------------------------------------- remembering

int kiv_index_remember(const char* path) {
  std::string home;
  if (kiv_index_path("home", home) == 1 && home == path) {
    int a = kiv_current_set("");
    int b = kiv_default_set(nullptr);
    return a == 0 && b == 0 ? 0 : -1;
  }
  std::string name;
  int r = kiv_index_list([&](const char* n, const char* dir) {
    if (std::string_view(dir) != path || std::strlen(n) > KIV_INDEX_SETTING_MAX) return 0;
    name = n;
    return 1;
  });
  if (r < 0) return -1;
  if (r == 1) return kiv_current_set(name);
  int a = kiv_current_set("");
  int b = kiv_default_set(path);
  return a == 0 && b == 0 ? 0 : -1;
}
