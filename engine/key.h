// key.h - keys, their canonical form and their posting-file names.
//
// Keys compare by canonical form: ASCII letters folded to lower case;
// controls, space, '/', '\\', '|' and 0x7F become '_'; a leading '.' becomes
// '_' (so no canonical key names a dot file: names beginning with '.' are
// free for the engine's own transient files); every other byte unchanged.
// A posting file lives at idx/SHARD/NAME where NAME is the canonical key with
// the six bytes " * : < > ? written as EF 80 (0x80|byte), and SHARD is its
// first two bytes (or first UTF-8 character).
#pragma once

#include <string>
#include <string_view>

inline constexpr size_t KIV_CANON_MAX = 511;
inline constexpr size_t KIV_FSNAME_MAX = 255;  // the file system's name limit

// 0 / -1 (empty key). Longer input is cut at 511 bytes.
[[nodiscard]] int key_encode(std::string_view key, std::string& out);
// The canonical form of key, or empty when it has none: an empty key, or
// one above KIV_CANON_MAX bytes (its cut form would be another key's). The
// form every comparison of keys uses, so that a key that does not encode
// never matches, and is never filed as, some other key.
std::string key_canonical(std::string_view key);
// 0 / -1 (does not fit size, counting a terminator).
[[nodiscard]] int key_fsname(std::string_view canonical, std::string& out, size_t size = 1536);
[[nodiscard]] int key_fsdecode(std::string_view name, std::string& out, size_t size = 512);
// 0 / -1 (empty name).
[[nodiscard]] int key_prefix(std::string_view name, std::string& out);
// The posting path of a key: 1 formed, 0 the key has no posting file (empty),
// -1 the path does not fit, or the file name would exceed 255 bytes.
[[nodiscard]] int key_post_path(const char* dir, std::string_view key, std::string& path,
                                std::string* shard_dir);
// False when the key's posting-file name would exceed the file system's
// 255-byte name limit (each mapped byte takes three): such a key is refused
// before anything is written. A key that does not encode has no posting
// file and fits.
bool key_fsname_fits(std::string_view key);
// Splits a keys text at runs of spaces and tabs.
template <class F>
void key_tokens(std::string_view text, F&& f) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\t') ++j;
    if (j > i) f(text.substr(i, j - i));
    i = j;
  }
}
// '|' and bytes below 0x20 become '_' (how keys are stored and filed).
std::string key_clean(std::string_view key);
