// locate.h - where the index of a call lives: the home base, the settings
// file, the named-index registry and the location rules.
//
// The home base is the user's home folder (kiv_home_dir), or the directory
// given to kiv_home_override for the whole process. The home index is
// "%s/.kiv" under it, and its file `config` is the settings file: plain
// text, one "NAME = VALUE" line per setting. Reading a line: leading blanks
// (spaces, tabs) are skipped; an empty line or one beginning with '#' is not
// a setting; NAME is the text before the first '=' less trailing blanks (at
// most 511 bytes, never empty); VALUE starts after the '=' and its blanks and
// loses trailing blanks, CR and LF. Names compare exactly; the first line
// carrying a name decides it; an empty VALUE means "not set".
//
// Settings used here:
//   current       the name of the current named index
//   index         the legacy single default index directory
//   index.NAME    the directory of the named index NAME
//
// Writing (config_set) takes an exclusive lock on `config.lock` beside the
// file, reads the file, and replaces it through a complete staging copy
// `config.tmp` renamed over it: concurrent writers never lose each other's
// settings, and a crash leaves the old file or the new one, never a mix.
// Readers take no lock. Every other line (comments, unknown settings) is
// kept in order.
//
// Registry names (NAME of index.NAME and of `current`) are 1 to 64 bytes of
// letters, digits, '.', '_' and '-', not beginning with '.' or '-'; "home"
// is reserved for the home index. A name outside that set can never be
// registered or made current, so no name can smuggle '=', a line break or a
// path into the settings file. Directories are stored as absolute paths.
//
// Results: 0 / -1; look-ups 1 found / 0 not set / -1 error (a missing
// settings file is "not set"). Paths are checked against KIV_PATH_MAX.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/walk.h"

inline constexpr size_t KIV_CONFIG_NAME_MAX = 511;      // a setting's NAME
inline constexpr size_t KIV_CONFIG_KEEP_MAX = 262143;   // bytes a rewrite may keep
inline constexpr size_t KIV_CONFIG_READ_MAX = 1 << 20;  // a larger file is an error
inline constexpr size_t KIV_INDEX_NAME_MAX = 64;        // a registry name
inline constexpr size_t KIV_INDEX_SETTING_MAX = 512;    // "index.%s" must fit below

// ---------------------------------------------------------------- home base

// Replaces the home base for the whole process; null or empty restores the
// user's home folder. Not thread-safe: call it before anything else.
void kiv_home_override(const char* dir);
// The home base. 0 / -1.
[[nodiscard]] int kiv_home_base(std::string& out);
// The home index "%s/.kiv". 0 / -1.
[[nodiscard]] int kiv_home_path(std::string& out);

// ---------------------------------------------------------------- settings file

// The first setting of name: 1 (value set, never empty) / 0 / -1.
[[nodiscard]] int config_get(std::string_view name, std::string& value);
// Sets (value non-empty) or removes (value null or empty) a setting; creates
// the home index directory (mode 0700) when missing. Refuses a name that is
// empty, over 511 bytes, begins with a blank or '#', or holds '='; refuses a
// name or value holding a byte below 0x20 or 0x7F; fails when the lines kept
// would pass 262,143 bytes. 0 / -1.
[[nodiscard]] int config_set(std::string_view name, const char* value);

// ---------------------------------------------------------------- registry

// 1 when name may be registered: the character set above, not "home".
bool kiv_index_name_ok(std::string_view name);

// The current name: 1 / 0 / -1.
[[nodiscard]] int kiv_current_get(std::string& out);
// Sets current; empty or "home" removes it; any other name outside the
// registry name set is refused. 0 / -1.
[[nodiscard]] int kiv_current_set(std::string_view name);
// The directory of a named index; empty or "home" gives the home index (1).
// A name outside the name set is never registered (0). 1 / 0 / -1.
[[nodiscard]] int kiv_index_path(std::string_view name, std::string& out);
// Registers name at dir (made absolute). Refuses "home", an empty dir and a
// name outside the name set. 0 / -1.
[[nodiscard]] int kiv_index_add(std::string_view name, std::string_view dir);
// Removes the registration; refuses empty and "home". 0 / -1.
[[nodiscard]] int kiv_index_remove(std::string_view name);
// Calls cb(name, dir, user) for every registered index in file order (the
// first setting of each name; empty values skipped). A non-zero cb result
// stops the walk and is returned; 0 at the end (also for a missing file);
// -1 when the file cannot be read.
typedef int (*kiv_index_list_cb)(const char* name, const char* dir, void* user);
[[nodiscard]] int kiv_index_list(kiv_index_list_cb cb, void* user);
// The same walk with any callable f(name, dir) (walk.h).
template <class F>
[[nodiscard]] int kiv_index_list(F f) {
  return kiv_index_list(kiv_walk<const char*, const char*>::thunk<F>, &f);
}
// "%s/.kiv-%s" under the home base: the directory of a new named index when
// none is chosen. 0 / -1 (a name outside the name set, or too long).
[[nodiscard]] int kiv_index_default_dir(std::string_view name, std::string& out);
// The legacy default directory: 1 / 0 / -1.
[[nodiscard]] int kiv_default_get(std::string& out);
// Sets it (made absolute), or removes it for null or empty. 0 / -1.
[[nodiscard]] int kiv_default_set(const char* dir);

// ---------------------------------------------------------------- location

enum kiv_locate_kind {
  KIV_HOW_GIVEN = 1,   // -f
  KIV_HOW_WALKED = 2,  // a trusted .kiv at or above the current directory
  KIV_HOW_NAMED = 3,   // the current named index or the legacy default
  KIV_HOW_HOME = 4,    // ~/.kiv
};

// Finds the index directory. A non-empty dir is the answer unchanged (how
// 1). Otherwise: the nearest "%s/.kiv" directory at or above the current
// directory, below the home base (which is never searched); a found .kiv is
// taken only when it is owned by this user and not writable by group or
// others (else a warning is written and the walk goes on); then the current
// named index (an unregistered current name warns and falls to the home
// index); then, when no current name is set, the legacy default; then the
// home index. how (may be null) receives the kiv_locate_kind; named_out
// (may be null) is set to 1 when the answer is a registered named index.
// 0 / -1.
[[nodiscard]] int kiv_locate_how(const char* dir, std::string& out, int* how, int* named_out = nullptr);
// The same into a caller buffer, for the embedding API: -1 also when the
// answer does not fit size bytes with its terminator.
[[nodiscard]] int kiv_locate(const char* dir, char* out, size_t size);

// ---------------------------------------------------------------- trust

// How far an existing index directory may be trusted with this user's
// records. Another user who owns it, or anyone at all when anyone may write
// it, could change or plant files under the user's feet.
enum kiv_dir_trust {
  KIV_DIR_MISSING = 0,     // not there (opening creates it, private)
  KIV_DIR_OK,              // owned by this user, writable by nobody else
  KIV_DIR_GROUP_WRITABLE,  // its group may write it (often a private group)
  KIV_DIR_FOREIGN,         // another user owns it (or the link naming it)
  KIV_DIR_WORLD_WRITABLE,  // anyone may write it
};
// The trust of dir (a link is followed; a link another user owns counts as
// foreign). owner, when given, receives the owner's uid. -1 when it cannot
// be examined.
[[nodiscard]] int kiv_dir_trust_of(const std::string& dir, uint32_t* owner = nullptr);

// ---------------------------------------------------------------- ports

// Without text: def. Otherwise the text's leading decimal number (leading
// blanks and one sign allowed, as atoi reads it, but never overflowing) must
// be 1..65535; else "kiv: --serve: PORT must be 1..65535, not '%s'" goes to
// standard error and the result is -1.
[[nodiscard]] int serve_port(const char* text, int def);

// Remembers the index at PATH as the one later calls open (home index: both
// choices cleared; a named index with this path: made current; else the path
// made the default). The web page's library switch calls it through the
// server's remember callback. 0 / -1.
int kiv_index_remember(const char* path);
