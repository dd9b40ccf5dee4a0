// Fuzzes key encoding and the key-to-file-name mapping.
//
// Properties checked on every input (the whole input as one key, and each
// token of it as key_tokens splits a keys text):
//  - key_encode gives at most 511 bytes, none of them a control, space,
//    '/', '\\', '|' or 0x7F, no leading '.', ASCII letters lower case, and
//    encoding its own output changes nothing;
//  - key_fsname writes none of the six mapped bytes, and key_fsdecode of it
//    gives the canonical key back (see the note on private-use input);
//  - key_prefix is a 1-4 byte prefix of the name;
//  - key_post_path, when it forms a path, puts it under DIR/idx/SHARD/.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/key.h"
#include "fuzz/fuzz.h"

namespace {

bool mapped(unsigned char c) {
  return c == 0x22 || c == 0x2A || c == 0x3A || c == 0x3C || c == 0x3E || c == 0x3F;
}

// A canonical key may itself hold the three bytes EF 80 (0x80|c) for one of
// the mapped bytes c (the private-use characters U+F022 ... U+F03F): its file
// name is then the same as that of the key with c itself, and decoding gives
// the latter. The round trip is only promised for keys without them.
bool holds_escape(std::string_view s) {
  for (size_t i = 0; i + 2 < s.size(); ++i) {
    auto a = static_cast<unsigned char>(s[i]), b = static_cast<unsigned char>(s[i + 1]),
         x = static_cast<unsigned char>(s[i + 2]);
    if (a == 0xEF && b == 0x80 && x >= 0x80 && x <= 0xBF && mapped(x & 0x3F)) return true;
  }
  return false;
}

void check_key(std::string_view key) {
  std::string canon;
  if (key_encode(key, canon) != 0) {
    fuzz_check(key.empty());
    return;
  }
  fuzz_check(!canon.empty() && canon.size() <= KIV_CANON_MAX);
  fuzz_check(canon.size() == (key.size() < KIV_CANON_MAX ? key.size() : KIV_CANON_MAX));
  fuzz_check(canon[0] != '.');
  for (unsigned char c : canon) {
    fuzz_check(c > 0x20 && c != '/' && c != '\\' && c != '|' && c != 0x7F);
    fuzz_check(!(c >= 'A' && c <= 'Z'));
  }
  std::string twice;
  fuzz_check(key_encode(canon, twice) == 0 && twice == canon);

  std::string name;
  fuzz_check(key_fsname(canon, name) == 0);  // 511 bytes * 3 + 1 always fit 1536
  for (unsigned char c : name) fuzz_check(!mapped(c));
  std::string back;
  fuzz_check(key_fsdecode(name, back) == 0);
  if (!holds_escape(canon)) fuzz_check(back == canon);

  // A too small output is refused, never cut.
  std::string small;
  if (name.size() >= 2) fuzz_check(key_fsname(canon, small, name.size()) == -1);

  std::string shard;
  fuzz_check(key_prefix(name, shard) == 0);
  fuzz_check(!shard.empty() && shard.size() <= 4 && name.compare(0, shard.size(), shard) == 0);

  std::string path, shard_dir;
  int r = key_post_path("/x", key, path, &shard_dir);
  fuzz_check(r == 1 || r == -1);
  if (r == 1) {
    fuzz_check(name.size() <= KIV_FSNAME_MAX);
    fuzz_check(shard_dir == "/x/idx/" + shard);
    fuzz_check(path == shard_dir + "/" + name);
  } else {
    fuzz_check(name.size() > KIV_FSNAME_MAX);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_key(text);
  key_tokens(text, [](std::string_view tok) {
    fuzz_check(!tok.empty() && tok.find_first_of(" \t") == std::string_view::npos);
    check_key(tok);
  });
  std::string clean = key_clean(text);
  fuzz_check(clean.size() == text.size());
  for (unsigned char c : clean) fuzz_check(c >= 0x20 && c != '|');
  return 0;
}
