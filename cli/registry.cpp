// registry.cpp - the named-index registry and project commands: --switch,
// --indexes, --forget, --default, --project, --where. The registry itself
// (~/.kiv/config) is locate.h's; these commands only talk to the user.

#include <cstdio>
#include <string>

#include "cli/commands.h"
#include "cli/locate.h"
#include "engine/key.h"
#include "engine/store.h"
#include "platform/log.h"
#include "platform/platform.h"

namespace {

// Handles the commands that show and change the named indexes, the current index, the saved
// default and the default project. The names, the current index and the default go through the
// calls of locate.h, while the project is a one-line file in the index directory, checked by
// project_ok both when it is written and when it is read back. Given no operand, cmd_switch,
// cmd_default and cmd_project show the present state instead of changing it. Handlers stop through
// die, which does not return, so later steps can rely on the checks before them.
constexpr size_t k_project_max = 511;

}  // namespace

// Sets why only when it returns false. An empty project passes, which cmd_project needs, since an
// empty KEY clears the default.
bool project_ok(std::string_view project, std::string& why) {
  // The limit counts bytes, not characters: 511 bytes pass and 512 are refused.
  if (project.size() > k_project_max) {
    why = "a project is at most 511 bytes";
    return false;
  }
  // stored_project reads back only the first line, so a project with a line break would lose its
  // rest.
  if (project.find_first_of("\r\n") != std::string_view::npos) {
    why = "a project is one line";
    return false;
  }
  // Every token is tested, not just the first. The callback cannot stop the walk, so the flag
  // keeps the first offender for the message. A lone '-' passes because of the size test.
  bool detach = false;
  std::string bad;
  key_tokens(project, [&](std::string_view t) {
    if (!detach && t.size() > 1 && t[0] == '-') {
      detach = true;
      bad = std::string(t);
    }
  });
  if (detach) {
    why = "a project cannot begin with '-' (that is the detach operator): " + bad;
    return false;
  }
  return true;
}

namespace {

// The project stored in the index's `project` file (a bad one warns and
// counts as none). Empty: none.
std::string stored_project(kiv_call& c) {
  std::string path, text;
  if (!kiv_path(c.index.dir, "project", path)) return {};
  // Zero means there is nothing to read and stays silent; only a real read error warns, and the
  // save still goes on.
  int r = fs_read_file(path, text, 1 << 16);
  if (r == 0) return {};
  if (r < 0) {
    kiv_errf("kiv: warning: cannot read %s; saving without a project\n", path.c_str());
    return {};
  }
  // Without a newline, find gives npos and substr takes the whole text. "work  \r\n" is cut to
  // "work  \r" and then trimmed to "work"; a blank line becomes empty, which means no project.
  size_t nl = text.find('\n');
  std::string line = text.substr(0, nl);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\n')) line.pop_back();
  std::string why;
  if (!project_ok(line, why)) {
    kiv_errf("kiv: warning: ignoring the project in %s: %s\n", path.c_str(), why.c_str());
    return {};
  }
  return line;
}

}  // namespace

// A project given with the call wins even when it is empty, so -p '' means no project and the
// stored file is not read.
std::string call_project(kiv_call& c) {
  if (c.project) return *c.project;
  return stored_project(c);
}

int cmd_switch(kiv_call& c) {
  if (c.words.empty()) {
    std::string cur;
    int r = kiv_current_get(cur);
    if (r < 0) die("switch: cannot read ~/.kiv/config");
    if (r == 1 && cur != "home") {
      std::string dir;
      int p = kiv_index_path(cur, dir);
      if (p < 0) die("switch: cannot read ~/.kiv/config");
      // A current name with no registry entry (p is 0) is still shown, marked as unregistered,
      // rather than treated as an error.
      std::printf("%s\t%s\n", cur.c_str(), p == 1 ? dir.c_str() : "(unregistered)");
      return 0;
    }
    std::string home;
    if (kiv_home_path(home) != 0) die("no home dir");
    std::printf("home\t%s\n", home.c_str());
    return 0;
  }
  const std::string& name = c.words[0];
  if (c.create) {
    // 'home' skips the name check here so that it gets its own message further down, before
    // anything is registered.
    if (name != "home" && !kiv_index_name_ok(name))
      die("switch -c: '%s' is not a usable name: use 1 to 64 letters, digits, '.', '_' or '-',\n"
          "     not beginning with '.' or '-'",
          name.c_str());
    std::string dir;
    if (c.words.size() > 1) {
      dir = c.words[1];
      if (dir.size() >= KIV_PATH_MAX) die("switch -c: DIR too long");
    } else if (name != "home" && kiv_index_default_dir(name, dir) != 0) {
      die("switch -c: cannot form a default dir for '%s'", name.c_str());
    }
    if (name == "home") die("switch -c: cannot register '%s' ('home' is reserved)", name.c_str());
    std::string abs;
    // From here on only the resolved path is used. It is compared, checked, registered and opened
    // in one spelling, so a relative DIR matches an entry for the same place.
    if (dir.empty() || kiv_realpath(dir, abs) != 0) die("switch -c: cannot create index at %s", dir.c_str());
    // A name already registered elsewhere is never silently re-pointed.
    std::string had;
    // The same name at the same directory passes, so repeating the command is no error.
    int p = kiv_index_path(name, had);
    if (p < 0) die("switch -c: cannot read ~/.kiv/config");
    if (p == 1 && had != abs)
      die("switch -c: '%s' is already registered at %s\n"
          "     (switch to it: kiv --switch %s; or kiv --forget %s first)",
          name.c_str(), had.c_str(), name.c_str(), name.c_str());
    // A directory another user owns, or anyone may write, never becomes
    // a named index: every later call would write there.
    uint32_t owner = 0;
    // This has to come before kiv_index_add, so that a refused directory leaves no entry in the
    // registry.
    int t = kiv_dir_trust_of(abs, &owner);
    if (t == KIV_DIR_FOREIGN)
      die("switch -c: refusing %s: another user (uid %lu) owns it.\n"
          "     If it is yours: chown -R \"$(id -un)\" '%s'; else choose a directory of your own",
          abs.c_str(), static_cast<unsigned long>(owner), abs.c_str());
    if (t == KIV_DIR_WORLD_WRITABLE)
      die("switch -c: refusing %s: anyone may write it.\n     To fix: chmod o-w '%s'", abs.c_str(),
          abs.c_str());
    if (t < 0) die("switch -c: cannot create index at %s", abs.c_str());
    if (kiv_index_add(name, abs) != 0)
      die("switch -c: cannot register '%s' ('home' is reserved)", name.c_str());
    kiv_index created{};
    if (kiv_open(&created, abs.c_str()) != 0) die("switch -c: cannot create index at %s", abs.c_str());
    kiv_close(&created);
    kiv_errf("created index '%s' at %s\n", name.c_str(), abs.c_str());
  } else if (name != "home") {
    std::string dir;
    if (kiv_index_path(name, dir) != 1)
      die("switch: no index named '%s' (create: kiv --switch -c %s [DIR]; list: kiv --indexes)", name.c_str(),
          name.c_str());
  }
  // Both forms end here, after all their checks, so a refused switch leaves the previous index
  // current.
  if (kiv_current_set(name) != 0) die("switch: cannot set current to '%s'", name.c_str());
  std::printf("switched to %s\n", name.c_str());
  return 0;
}

int cmd_indexes(kiv_call&) {
  std::string home;
  if (kiv_home_path(home) != 0) die("no home dir");
  std::string current;
  int r = kiv_current_get(current);
  if (r < 0) die("indexes failed");
  // No saved current index counts as home. If the current name is no longer registered, neither
  // home nor any listed row gets the star.
  if (r == 0) current.clear();
  bool home_current = current.empty() || current == "home";
  std::printf("%c home\t%s\n", home_current ? '*' : ' ', home.c_str());
  r = kiv_index_list([&current](const char* name, const char* dir) {
    std::printf("%c %s\t%s\n", current == name ? '*' : ' ', name, dir);
    return 0;
  });
  if (r != 0) die("indexes failed");
  return 0;
}

int cmd_forget(kiv_call& c) {
  if (c.words.empty()) die("--forget needs a NAME");
  const std::string& name = c.words[0];
  std::string cur;
  int r = kiv_current_get(cur);
  if (r < 0) die("--forget: cannot read ~/.kiv/config");
  // Removing the current name would leave the current setting pointing at an unregistered index.
  if (r == 1 && cur == name) die("--forget: '%s' is the current index; switch away first", name.c_str());
  // Reporting "forgot" for a name that was never registered (a typo) would
  // leave the user believing the one they meant is gone.
  if (name != "home") {
    std::string dir;
    int p = config_get("index." + name, dir);  // also a hand-made line outside the name set
    if (p < 0) die("--forget: cannot read ~/.kiv/config");
    if (p == 0) die("--forget: no index named '%s' (list: kiv --indexes)", name.c_str());
  }
  if (kiv_index_remove(name) != 0) die("--forget: cannot remove '%s' ('home' is reserved)", name.c_str());
  std::printf("forgot '%s' (its data dir was left untouched)\n", name.c_str());
  return 0;
}

int cmd_default(kiv_call& c) {
  if (!c.words.empty()) {
    const std::string& path = c.words[0];
    // An empty path is passed on as well; that is how the default is cleared.
    if (kiv_default_set(path.c_str()) != 0) die("default: cannot write ~/.kiv/config");
    if (path.empty()) {
      std::printf("default index cleared\n");
    } else {
      // Shows the value the config now holds, which may differ from the typed one. If reading it
      // back fails, the typed path is shown, as the write itself succeeded.
      std::string stored;
      if (kiv_default_get(stored) != 1) stored = path;
      std::printf("default index: %s\n", stored.c_str());
    }
    return 0;
  }
  std::string dir;
  int r = kiv_default_get(dir);
  if (r < 0) die("default: cannot read ~/.kiv/config");
  std::printf("%s\n", r == 1 ? dir.c_str() : "(no saved default; using ~/.kiv)");
  return 0;
}

int cmd_project(kiv_call& c) {
  if (c.words.empty()) {
    // The default project, as the file holds it: a -p of this call is not
    // what later calls will use.
    std::string p = stored_project(c);
    std::printf("%s\n", p.empty() ? "(no default project)" : p.c_str());
    return 0;
  }
  const std::string& key = c.words[0];
  std::string why;
  if (!project_ok(key, why)) die("project: %s", why.c_str());
  std::string path;
  // The second call only tests that the longer staging name can be formed too. It overwrites path,
  // so the final name is built again before path is used.
  if (!kiv_path(c.index.dir, "project", path) || !kiv_path(c.index.dir, "project.tmp", path))
    die("project: cannot write");
  (void)kiv_path(c.index.dir, "project", path);
  // Under the index lock, so two calls never share the staging name.
  kiv_write_lock lock(&c.index);
  if (!lock.ok()) die("project: cannot write");
  if (key.empty()) {
    if (fs_remove(path) != 0) die("project: cannot write");
    std::printf("default project cleared\n");
    return 0;
  }
  // A crash leaves the old project file or the new one, never a torn line.
  staging_file st;
  // The chain stops at the first failure, so commit is reached only after the whole line has been
  // written.
  if (st.open(path + ".tmp", path) != 0 || st.write(key + "\n") != 0 || st.commit() != 0)
    die("project: cannot write");
  std::printf("default project: %s\n", key.c_str());
  return 0;
}

// Prints c.located rather than the directory in c.index, since its table row is marked registry
// and so may run when the named index has gone.
int cmd_where(kiv_call& c) {
  std::printf("%s\n", c.located.c_str());
  return 0;
}
