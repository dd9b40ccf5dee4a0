// key.cpp - canonical keys and posting-file names.
#include "engine/key.h"

#include <cstring>

#include "engine/store.h"
#include "platform/platform.h"

namespace {

// Turns a typed key into the form keys are compared by, and that form into the path of its posting
// file. key_encode folds the key, key_fsname escapes the bytes mapped_byte picks, key_prefix takes
// the shard from the escaped name, and key_post_path chains the three. key_fsdecode undoes the
// escaping but not the folding, which loses information. No state is kept between calls.
bool mapped_byte(unsigned char c) {
  return c == 0x22 || c == 0x2A || c == 0x3A || c == 0x3C || c == 0x3E || c == 0x3F;
}

}  // namespace

int key_encode(std::string_view key, std::string& out) {
  out.clear();
  if (key.empty()) return -1;
  size_t n = key.size() < KIV_CANON_MAX ? key.size() : KIV_CANON_MAX;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    // One byte out for each byte in, so the length never changes: "./A b" becomes "__a_b".
    if (c >= 'A' && c <= 'Z')
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    else if (c <= 0x20 || c == '/' || c == '\\' || c == '|' || c == 0x7F || (c == '.' && i == 0))
      out.push_back('_');
    else
      out.push_back(static_cast<char>(c));
  }
  return 0;
}

std::string key_canonical(std::string_view key) {
  std::string c;
  if (key.size() > KIV_CANON_MAX || key_encode(key, c) != 0) c.clear();
  return c;
}

int key_fsname(std::string_view canonical, std::string& out, size_t size) {
  out.clear();
  for (unsigned char c : canonical) {
    if (mapped_byte(c)) {
      if (out.size() + 3 + 1 > size) return -1;
      out.push_back(static_cast<char>(0xEF));
      out.push_back(static_cast<char>(0x80));
      // Mapped bytes are all below 0x40, so the OR gives a valid UTF-8 continuation byte and loses
      // nothing: '*' (0x2A) becomes EF 80 AA.
      out.push_back(static_cast<char>(0x80 | c));
    } else {
      if (out.size() + 1 + 1 > size) return -1;
      out.push_back(static_cast<char>(c));
    }
  }
  return 0;
}

int key_fsdecode(std::string_view name, std::string& out, size_t size) {
  out.clear();
  for (size_t i = 0; i < name.size();) {
    unsigned char a = static_cast<unsigned char>(name[i]);
    if (a == 0xEF && i + 2 < name.size() && static_cast<unsigned char>(name[i + 1]) == 0x80) {
      unsigned char x = static_cast<unsigned char>(name[i + 2]);
      // A sequence key_fsname could not have written, such as EF 80 81, is copied through byte by
      // byte.
      if (x >= 0x80 && x <= 0xBF && mapped_byte(x & 0x3F)) {
        if (out.size() + 1 + 1 > size) return -1;
        out.push_back(static_cast<char>(x & 0x3F));
        i += 3;
        continue;
      }
    }
    if (out.size() + 1 + 1 > size) return -1;
    out.push_back(static_cast<char>(a));
    ++i;
  }
  return 0;
}

int key_prefix(std::string_view name, std::string& out) {
  out.clear();
  if (name.empty()) return -1;
  unsigned char c = static_cast<unsigned char>(name[0]);
  size_t want;
  if (c < 0xE0)  // ASCII or a two-byte lead
    want = 2;
  else if (c < 0xF0)
    want = 3;
  else
    want = 4;
  if (c < 0x80) {
    out = name.substr(0, name.size() < 2 ? name.size() : 2);
    return 0;
  }
  out.push_back(static_cast<char>(c));
  for (size_t i = 1; i < want && i < name.size(); ++i) {
    unsigned char d = static_cast<unsigned char>(name[i]);
    // Stops at a broken sequence, so the shard takes no byte of the next character.
    if (d < 0x80 || d > 0xBF) break;
    out.push_back(static_cast<char>(d));
  }
  return 0;
}

std::string key_clean(std::string_view key) {
  std::string s(key);
  for (char& c : s)
    if (c == '|' || static_cast<unsigned char>(c) < 0x20) c = '_';
  return s;
}

bool key_fsname_fits(std::string_view key) {
  std::string canon, name;
  if (key_encode(key, canon) != 0) return true;
  // 85 mapped bytes make 255 and fit; 86 make 258 and do not.
  return key_fsname(canon, name) == 0 && name.size() <= KIV_FSNAME_MAX;
}

int key_post_path(const char* dir, std::string_view key, std::string& path, std::string* shard_dir) {
  std::string canon, name, shard;
  if (key_encode(key, canon) != 0) return 0;
  if (key_fsname(canon, name) != 0) return -1;
  // Also refuses every key that key_encode cut, since 511 bytes already exceed the limit.
  if (name.size() > KIV_FSNAME_MAX) return -1;
  if (key_prefix(name, shard) != 0) return 0;
  std::string rel = "idx/" + shard + "/" + name;
  if (!kiv_path(dir, rel, path)) return -1;
  if (shard_dir && !kiv_path(dir, "idx/" + shard, *shard_dir)) return -1;
  return 1;
}
