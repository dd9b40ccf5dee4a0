// driver.cpp - the kiv command line: parse one call, locate and open one
// index, run exactly one command, close, exit 0 / 1 / 2.
//
// Grammar: a bare word is always a key (or a command's operand), -v marks a
// value and a command is a --word. Options may stand anywhere among the bare
// words, "--" ends them, long options may be abbreviated to any unambiguous
// prefix; every word the parser knows is a row of the table in table.h
// (the short options are "f:odhyiv:k:p:cel"). The parser is our own
// so that it can refuse the one reading that would silently change a call:
// after --update, a word such as -venice is a detach token typed without
// "--", never "-v enice".
//
// Exit statuses: 0 success; 1 no match, nothing done, or an error (every
// die); 2 a usage error. Results go to standard output, every message to
// standard error.

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.h"
#include "cli/help.h"
#include "cli/locate.h"
#include "cli/table.h"
#include "engine/key.h"
#include "engine/kiv.h"
#include "platform/log.h"
#include "platform/platform.h"

namespace {

// ---------------------------------------------------------------- limits

constexpr int k_values_max = 64;
constexpr int k_keys_max = 64;
constexpr int k_timeline_max = 10000;

const char* const k_update_hint = "kiv: put -- before the first -KEY: kiv --update ID -- -KEY\n";
const char* const k_token_msg =
    "--token is used with: kiv --import <url> --token T  (or kiv --sync <url> --token T)";

[[noreturn]] void usage_error() {
  (void)usage_short(stderr);
  std::exit(2);
}

// A result that could not be written is a failure, never a success.
[[noreturn]] void exit_with(int status) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    kiv_err("kiv: cannot write standard output\n");
    std::exit(status == 0 ? 1 : status);
  }
  std::exit(status);
}

// The edit distance of a and b, an adjacent swap counting as one edit.
size_t typo_distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

// The long name closest to a word that names none, when it is close enough
// to be what was meant (one edit in four letters, at most three); the first
// in table order on a tie. Names the help does not list are never offered.
const char* nearest_long_name(std::string_view typed) {
  if (typed.empty() || typed.size() > 64) return nullptr;
  const char* best = nullptr;
  size_t best_d = std::min<size_t>(3, 1 + typed.size() / 4) + 1;
  for (const auto& o : cli_table()) {
    if (!o.name || o.hidden) continue;
    size_t d = typo_distance(typed, o.name);
    if (d < best_d) {
      best = o.name;
      best_d = d;
    }
  }
  return best;
}

// ---------------------------------------------------------------- parser

class parser {
 public:
  explicit parser(kiv_call& c) : c_(c) {}

  void run(int argc, char** argv) {
    bool options = true;
    for (int i = 1; i < argc; ++i) {
      std::string_view w = argv[i];
      if (!options || w.size() < 2 || w[0] != '-') {
        c_.words.emplace_back(w);
        continue;
      }
      if (w == "--") {
        options = false;
        continue;
      }
      if (w[1] == '-') {
        long_word(w.substr(2), argc, argv, i);
      } else {
        short_word(w, argc, argv, i);
      }
    }
  }

 private:
  void set_command(int cmd, std::string_view name) {
    if (c_.cmd != CMD_NONE) die("only one command at a time");
    c_.cmd = cmd;
    c_.cmd_name = std::string(name);
  }

  void act(const cli_entry& e, const char* arg, std::string_view name) {
    if (e.id == OPT_NONE) {
      set_command(e.cmd, name);
      return;
    }
    switch (e.id) {
      case 'f':
        // An empty DIR is no DIR: the location rules apply, as for --init.
        c_.dir = arg;
        c_.dir_given = !c_.dir.empty();
        break;
      case 'o':
        c_.any = true;
        break;
      case 'd':
        kiv_debug_flag = 1;
        break;
      case 'y':
        c_.yes = true;
        break;
      case 'i':
        c_.interactive = true;
        break;
      case 'e':
        c_.encrypt = true;
        break;
      case 'c':
        c_.create = true;
        break;
      case 'l':
        // After --update, -l is a detach token that lost its "--".
        if (c_.cmd == CMD_UPDATE) {
          kiv_err(k_update_hint);
          std::exit(2);
        }
        c_.long_form = true;
        break;
      case 'v':
        // --update never takes a value: a -v after it is a detach token that
        // lost its "--" (-venice read as -v enice), refused before a later
        // -h could end the call as if nothing were wrong.
        if (c_.cmd == CMD_UPDATE) {
          kiv_err(k_update_hint);
          std::exit(2);
        }
        if (static_cast<int>(c_.values.size()) >= k_values_max) die("too many -v values");
        c_.values.emplace_back(arg);
        break;
      case 'k':
        if (static_cast<int>(c_.keys.size()) >= k_keys_max) die("too many -k keys");
        c_.keys.emplace_back(arg);
        break;
      case 'p':
        c_.project = std::string(arg);
        break;
      case 'h':
        (void)usage_short(stdout);
        exit_with(0);
      case OPT_HELP:
        (void)usage_long(stdout);
        exit_with(0);
      case OPT_VERSION:
        std::printf("kiv %s\n", kiv_version());
        exit_with(0);
      case OPT_TOKEN:
        c_.token = std::string(arg);
        break;
      case OPT_JUST:
        c_.just = std::string(arg);
        break;
      case OPT_FORGET_DELETED:
        c_.forget_deleted = true;
        break;
      case OPT_SERVE:
        c_.serve = true;
        break;
      case OPT_JSON:
        c_.json = true;
        break;
      default:
        assert(false && "a table row whose action the parser lacks");
        break;
    }
  }

  // An unknown short letter: the two commands that take operands looking
  // like options explain themselves; everything else gets the usage.
  [[noreturn]] void bad_letter(char letter) {
    if (c_.cmd == CMD_UPDATE && std::strchr("fvkp", letter) == nullptr) {
      kiv_err(k_update_hint);
      std::exit(2);
    }
    if (c_.cmd == CMD_TIMELINE && letter >= '0' && letter <= '9') {
      kiv_errf("kiv: --timeline N is a count from 1 to %d\n", k_timeline_max);
      std::exit(2);
    }
    usage_error();
  }

  void long_word(std::string_view body, int argc, char** argv, int& i) {
    std::string_view name = body;
    std::optional<std::string_view> inline_arg;
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      inline_arg = body.substr(eq + 1);
    }
    const cli_entry* hit = cli_entry_named(name);
    int matches = hit ? 1 : 0;
    // Abbreviations: the older names first, the late ones only when no older
    // name fits.
    for (int late = 0; late < 2 && matches == 0; ++late)
      for (const auto& o : cli_table()) {
        if (o.name && o.late == (late == 1) && !name.empty() &&
            std::string_view(o.name).substr(0, name.size()) == name) {
          hit = &o;
          ++matches;
        }
      }
    std::string shown(body.substr(0, name.size()));
    if (matches == 0) {
      // A typo gets the nearest name and the way to the help, not the whole
      // usage: that would push the one line that matters off the screen.
      kiv_errf("kiv: unrecognized option '--%s'\n", shown.c_str());
      const char* near = nearest_long_name(name);
      if (near)
        kiv_errf("kiv: did you mean --%s? (run 'kiv --help' for every command)\n", near);
      else
        kiv_err("kiv: run 'kiv --help' for every command\n");
      std::exit(2);
    }
    if (matches > 1) {
      std::string alts;
      for (const auto& o : cli_table())
        if (o.name && o.late == hit->late && std::string_view(o.name).substr(0, name.size()) == name)
          alts += std::string(" '--") + o.name + "'";
      kiv_errf("kiv: option '--%s' is ambiguous; possibilities:%s\n", shown.c_str(), alts.c_str());
      usage_error();
    }
    std::string arg;
    if (!hit->takes_arg) {
      if (inline_arg) {
        kiv_errf("kiv: option '--%s' doesn't allow an argument\n", hit->name);
        usage_error();
      }
    } else if (inline_arg) {
      arg = std::string(*inline_arg);
    } else if (i + 1 < argc) {
      arg = argv[++i];
    } else {
      kiv_errf("kiv: option '--%s' requires an argument\n", hit->name);
      usage_error();
    }
    act(*hit, arg.c_str(), hit->name);
  }

  void short_word(std::string_view w, int argc, char** argv, int& i) {
    // After --update a word like -venice or -kyoto is a detach token that
    // lost its "--"; read as options it would save or re-key something else.
    if (c_.cmd == CMD_UPDATE && w.size() >= 3) {
      kiv_err(k_update_hint);
      std::exit(2);
    }
    for (size_t j = 1; j < w.size(); ++j) {
      char letter = w[j];
      const cli_entry* e = cli_entry_letter(letter);
      if (!e) {
        kiv_errf("kiv: invalid option -- '%c'\n", letter);
        bad_letter(letter);
      }
      if (!e->takes_arg) {
        act(*e, nullptr, {});
        continue;
      }
      std::string arg;
      if (j + 1 < w.size()) {
        arg = std::string(w.substr(j + 1));
      } else if (i + 1 < argc) {
        arg = argv[++i];
      } else {
        kiv_errf("kiv: option requires an argument -- '%c'\n", letter);
        usage_error();
      }
      act(*e, arg.c_str(), {});
      return;
    }
  }

  kiv_call& c_;
};

// ---------------------------------------------------------------- checks after parsing

void check_combinations(kiv_call& c) {
  if (c.serve) {
    if (c.cmd == CMD_NONE) {
      c.cmd = CMD_SERVE;
      c.cmd_name = "serve";
      if (c.token) die("%s", k_token_msg);
    } else if (c.cmd != CMD_EXPORT && c.cmd != CMD_SYNC) {
      die("--serve combines only with --export or --sync (or alone for the web GUI)");
    }
  }
  if (c.token && ((c.cmd != CMD_IMPORT && c.cmd != CMD_SYNC) || c.words.empty())) die("%s", k_token_msg);
  if (c.just) {
    if (c.cmd != CMD_SYNC) {
      kiv_err(
          "kiv: --just is used with --sync: kiv --sync --serve --just TAG  (or kiv --sync <url> --token T "
          "--just TAG)\n");
      std::exit(2);
    }
    if (!kiv_scope_key_ok(*c.just)) {
      kiv_err(
          "kiv: --just takes one tag of at most 255 bytes: no blank, comma or '|',\n"
          "     no leading '-', and not a due: tag\n");
      std::exit(2);
    }
  }
  if (c.cmd == CMD_NONE && c.values.empty() && !c.interactive && !c.encrypt && c.words.empty() &&
      c.keys.empty()) {
    (void)usage_short(stderr);
    if (kiv_console_own()) {
      kiv_err(
          "\nThis is the command line. For the window, open KIV from the Start menu, or double-click "
          "kiv-gui.exe.\nPress Enter to close.\n");
      (void)std::getchar();
    }
    std::exit(2);
  }
  // --update never takes a value: a -v anywhere in such a call is a detach
  // token typed without "--" (-venice read as -v enice).
  if (c.cmd == CMD_UPDATE && !c.values.empty()) {
    kiv_err(k_update_hint);
    std::exit(2);
  }
  // -l is a listing's long form: never a save's, where it would be dropped.
  bool listing = c.cmd == CMD_DUE || c.cmd == CMD_TIMELINE ||
                 (c.cmd == CMD_NONE && c.values.empty() && !c.interactive && !c.encrypt);
  if (c.long_form && !listing) {
    kiv_err("kiv: -l (--long) is used with a recall, --timeline or --due: kiv -l KEY...\n");
    std::exit(2);
  }
  if (c.json) {
    const cli_entry* e = cli_entry_of_command(c.cmd);
    bool recall = c.cmd == CMD_NONE && c.values.empty() && !c.interactive && !c.encrypt;
    if (!recall && !(e && e->json)) {
      kiv_err(
          "kiv: --json is used with a recall, --show, --timeline, --tags, --find or --due: kiv --json "
          "KEY...\n");
      std::exit(2);
    }
    if (c.long_form) {
      kiv_err("kiv: --json already gives every field: leave out -l\n");
      std::exit(2);
    }
  }
  if (c.project) {
    std::string why;
    if (!project_ok(*c.project, why)) die("-p: %s", why.c_str());
  }
}

// ---------------------------------------------------------------- nothing half done

[[noreturn]] void refuse_ignored(const std::string& what) {
  kiv_errf("kiv: %s, so nothing was done\n", what.c_str());
  std::exit(2);
}

void check_nothing_ignored(const kiv_call& c) {
  const std::string cmd = "--" + c.cmd_name;
  if (c.cmd == CMD_NONE) {
    // A save: -e and -i each read the value themselves.
    if (c.encrypt && c.interactive) refuse_ignored("-e saves one locked value: -i would be ignored");
    if (c.interactive && !c.values.empty())
      refuse_ignored("-i reads its values from standard input: -v '" + c.values[0] + "' would be ignored");
    return;
  }
  // Every command but the save ignores what only a save reads: two
  // commands in one call. What each command reads is its row's operands:
  // a call that carries more (a second ID, a -v beside --find) is refused
  // before the index is opened, since doing part of what was typed and
  // dropping the rest in silence would report success for something that
  // was not done.
  const cli_entry* rule = cli_entry_of_command(c.cmd);
  if (rule && rule->own_operands) rule = nullptr;
  bool values = rule && rule->values, encrypt = rule && rule->encrypt;
  if (!values && !c.values.empty())
    refuse_ignored("only one command at a time: " + cmd + " would ignore the save of -v '" + c.values[0] +
                   "'");
  if (!encrypt && c.encrypt)
    refuse_ignored("only one command at a time: " + cmd + " would ignore -e (a locked save)");
  if (c.interactive)
    refuse_ignored("only one command at a time: " + cmd + " would ignore -i (an interactive save)");
  if (!rule) return;  // the sync and link-import commands check their own operands
  if (c.cmd == CMD_EXPORT && c.serve) {
    if (c.words.size() > 1)
      refuse_ignored("--export --serve takes at most one PORT: '" + c.words[1] + "' would be ignored");
  } else if (c.cmd == CMD_SWITCH && c.create) {
    if (c.words.size() > 2)
      refuse_ignored("--switch -c takes NAME [DIR]: '" + c.words[2] + "' would be ignored");
  } else if (rule->words >= 0 && c.words.size() > static_cast<size_t>(rule->words)) {
    refuse_ignored(cmd + " takes " + rule->takes + ": '" + c.words[static_cast<size_t>(rule->words)] +
                   "' would be ignored");
  }
  if (!c.keys.empty()) {
    if (!rule->keys) refuse_ignored(cmd + " takes no -k KEY: -k '" + c.keys[0] + "' would be ignored");
    // One KEY, from a bare word or else from -k.
    if (rule->words == 1) {
      if (!c.words.empty())
        refuse_ignored(cmd + " takes " + rule->takes + ": -k '" + c.keys[0] + "' would be ignored");
      if (c.keys.size() > 1)
        refuse_ignored(cmd + " takes " + rule->takes + ": -k '" + c.keys[1] + "' would be ignored");
    }
  }
}

// ---------------------------------------------------------------- finding and opening

[[noreturn]] void die_open(const std::string& dir) {
  size_t slash = dir.rfind('/');
  std::string parent = (slash == std::string::npos || slash == 0) ? "." : dir.substr(0, slash);
  if (!fs_exists(parent)) die("cannot open index '%s': no directory '%s'", dir.c_str(), parent.c_str());
  die("cannot open index '%s' (in use, or unwritable)", dir.c_str());
}

// 1 when dir already holds an index (its version or its store).
bool is_index_dir(const std::string& dir) { return fs_exists(dir + "/version") || fs_exists(dir + "/store"); }

// 1 when the call may change files of the index (or, opening a directory
// that is no index yet, create them).
bool call_writes(const kiv_call& c) {
  if (c.cmd == CMD_NONE) return !c.values.empty() || c.interactive || c.encrypt;
  const cli_entry* e = cli_entry_of_command(c.cmd);
  if (!e) return true;
  switch (e->writes) {
    case WRITES_NEVER:
      return false;
    case WRITES_WITH_OPERAND:
      return !c.words.empty();
    case WRITES_ALWAYS:
      break;
  }
  return true;
}

// An index directory that another user owns, or that anyone may write, is
// never written: they could change the user's records, or plant files the
// next command acts on. Reading an index that is already there is allowed
// with a warning; a group-writable one only warns (a user's private group
// is common).
void guard_index_dir(const std::string& dir, bool writes) {
  uint32_t owner = 0;
  int t = kiv_dir_trust_of(dir, &owner);
  if (t < 0) die("cannot examine '%s'", dir.c_str());
  if (t == KIV_DIR_FOREIGN || t == KIV_DIR_WORLD_WRITABLE) {
    // Opening a directory that holds no index yet would create files there.
    if (writes || !is_index_dir(dir)) {
      if (t == KIV_DIR_FOREIGN)
        die("refusing to write %s: another user (uid %lu) owns it and could change it under you.\n"
            "     If it is yours: chown -R \"$(id -un)\" '%s'; else use an index of your own",
            dir.c_str(), static_cast<unsigned long>(owner), dir.c_str());
      die("refusing to write %s: anyone may write it, so anyone could change your records.\n"
          "     To fix: chmod o-w '%s'",
          dir.c_str(), dir.c_str());
    }
    if (t == KIV_DIR_FOREIGN)
      kiv_errf("kiv: warning: %s belongs to another user (uid %lu); reading only\n", dir.c_str(),
               static_cast<unsigned long>(owner));
    else
      kiv_errf("kiv: warning: anyone may write %s (to fix: chmod o-w '%s'); reading only\n", dir.c_str(),
               dir.c_str());
  } else if (t == KIV_DIR_GROUP_WRITABLE) {
    kiv_errf("kiv: warning: %s is writable by its group; unless that group is yours alone: chmod g-w '%s'\n",
             dir.c_str(), dir.c_str());
  }
}

// --init on a directory that was already there: an index is private, so
// a directory others can read is worth a word.
void init_privacy_note(const std::string& dir) {
  fs_info st;
  if (fs_stat(dir, st) == 1 && (st.mode & 044))
    kiv_errf("kiv: warning: %s can be read by other users; to keep your records private: chmod 700 '%s'\n",
             dir.c_str(), dir.c_str());
}

int run_init(kiv_call& c) {
  std::string target = c.dir.empty() ? ".kiv" : c.dir;
  if (target.size() >= KIV_PATH_MAX) die("cannot open index '%s' (path too long)", target.c_str());
  const bool existing = fs_is_dir(target);
  if (is_index_dir(target)) {
    kiv_errf("kiv: already an KIV index: %s\n", target.c_str());
    if (existing) init_privacy_note(target);
    return 0;
  }
  if (existing) {
    guard_index_dir(target, true);
    init_privacy_note(target);
  }
  if (kiv_open(&c.index, target.c_str()) != 0) die_open(target);
  kiv_close(&c.index);
  std::printf("initialized KIV index: %s\n", target.c_str());
  return 0;
}

// The registry commands work on ~/.kiv/config only; they must stay usable
// when the current named index has gone (to switch away from it).
bool registry_command(int cmd) {
  const cli_entry* e = cli_entry_of_command(cmd);
  return e && e->registry;
}

}  // namespace

bool cli_long_only_name(std::string_view name) {
  const cli_entry* e = cli_entry_named(name);
  return e && e->letter == 0;
}

// ---------------------------------------------------------------- entry

int kiv_main(int argc, char** argv) {
  kiv_force_binary_mode();
  // The engine's messages are the user's to read, on standard error.
  kiv_diag_set_sink(kiv_err);
  // A short-lived command hands the freeing of replaced files to a detached
  // holder, so it answers before a slow file system has let go of them.
  release_bin::allow_detached(true);
  static kiv_call c;  // holds the 4 KiB handle; one call per process
  parser(c).run(argc, argv);
  check_combinations(c);
  check_nothing_ignored(c);

  if (c.cmd == CMD_INIT) exit_with(run_init(c));

  int named = 0;
  if (kiv_locate_how(c.dir_given ? c.dir.c_str() : nullptr, c.located, &c.how, &named) != 0)
    die("cannot determine an index location (use -f DIR)");
  debug("index %s (how %d)", c.located.c_str(), c.how);
  bool missing = !fs_exists(c.located);
  if (c.dir_given && missing)
    die("no index at '%s' (create one: kiv --init -f %s)", c.located.c_str(), c.located.c_str());
  // A named index whose directory has gone (an unmounted drive) must not be
  // re-created empty under the user's feet; nor may an empty mount point
  // left where the drive was become one: a named index is only used when
  // its directory already holds an index. The registry commands still run
  // (without an open index), so the user can switch away or forget it.
  if (named && (missing || !is_index_dir(c.located))) {
    if (registry_command(c.cmd)) exit_with(run_command(c));
    die("no index at '%s' (create one: kiv --init -f %s)", c.located.c_str(), c.located.c_str());
  }
  if (!missing) guard_index_dir(c.located, call_writes(c));
  if (kiv_open(&c.index, c.located.c_str()) != 0) die_open(c.located);
  c.open = true;
  register_discard(c);
  int status = run_command(c);
  kiv_close(&c.index);
  c.open = false;
  exit_with(status);
}
