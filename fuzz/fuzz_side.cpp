// Fuzzes the side-file readers: tomb, ktomb / katt, edits and the slot files.
//
// The first input byte picks the file, the rest is its contents, written
// into a scratch index directory; then every reader of that file runs over
// it. Properties checked:
//  - kfile_parse never reads outside the line, and an accepted line's KEY
//    ends without CR/LF; each line file reader agrees with the others (an id
//    tomb_each reports is found by tomb_contains and by the loaded tomb_set;
//    a (id, key) kfile_each reports is found by kfile_lookup);
//  - edits_mem_load finds exactly the lines edits_each reports, and a
//    chain-following lookup ends (the pass limit) on any history;
//  - slot_get on any slot file gives 1 with a 20-character stamp, or 0 / -1.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/key.h"
#include "engine/store.h"
#include "fuzz/fuzz.h"
#include "history/history.h"
#include "platform/platform.h"

namespace {

void put(const std::string& name, std::string_view text) {
  std::string p = fuzz_scratch("side") + "/" + name;
  unique_fd fd;
  if (fs_open(p, KIV_O_WRITE | KIV_O_CREATE | KIV_O_TRUNC, fd) != 1) std::abort();
  if (!text.empty() && fs_write_all(fd.get(), text.data(), text.size()) != 0) std::abort();
}

void check_kfile_lines(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    kfile_line f;
    if (kfile_parse(line, f) == 0) {
      auto inside = [&](std::string_view p) {
        return p.empty() || (p.data() >= line.data() && p.data() + p.size() <= line.data() + line.size());
      };
      fuzz_check(inside(f.time) && inside(f.hash) && inside(f.key));
      fuzz_check(f.key.empty() || (f.key.back() != '\r' && f.key.back() != '\n'));
    }
    start = end + 1;
  }
}

void fuzz_tomb(const char* dir) {
  tomb_set set;
  int loaded = tomb_set_load(dir, set);
  fuzz_check(loaded == 0);
  std::vector<long> ids;
  std::vector<std::string> hashes;
  int r = tomb_each(dir, [&](long id, std::string_view, std::string_view hash) {
    if (id > 0 && ids.size() < 64) ids.push_back(id);
    if (hist_hash_ok(hash) && hashes.size() < 8) hashes.emplace_back(hash);
    return 0;
  });
  fuzz_check(r == 0);
  for (long id : ids) {
    fuzz_check(set.contains(id));
    fuzz_check(tomb_contains(dir, id) == 1);
    fuzz_check(tomb_lookup(dir, id, nullptr) == 1);
  }
  for (const std::string& h : hashes) {
    std::string t;
    long id = 0;
    fuzz_check(tomb_lookup_hash(dir, h, &t, &id) == 1);
  }
  fuzz_check(tomb_active(dir) >= 0);
}

void fuzz_kfile(const char* dir, const char* name) {
  struct item {
    long id;
    std::string key;
  };
  std::vector<item> seen;
  int r = kfile_each(dir, name, [&seen](long id, std::string_view, std::string_view, std::string_view key) {
    if (seen.size() < 32) seen.push_back({id, std::string(key)});
    return 0;
  });
  fuzz_check(r == 0);
  for (const item& it : seen) {
    // Keys are compared in canonical form; a key that does not encode is
    // never found, whatever the file holds.
    std::string canon;
    if (key_encode(it.key, canon) != 0 || canon != it.key) continue;
    fuzz_check(kfile_lookup(dir, name, it.id, it.key, nullptr) == 1);
    fuzz_check(kfile_contains_in(dir, name, it.id, it.key) == 1);
  }
}

void fuzz_edits(const char* dir) {
  int lines = 0;
  int r = edits_each(dir, [&lines](std::string_view, std::string_view, std::string_view) {
    ++lines;
    return 0;
  });
  fuzz_check(r == 0);
  kiv_edits_mem table;
  fuzz_check(edits_mem_load(dir, table) == 0);
  fuzz_check(table.count == lines);
  fuzz_check(table.times.size() == static_cast<size_t>(lines) &&
             table.olds.size() == static_cast<size_t>(lines));
  for (int i = 0; i < table.count && i < 16; ++i) {
    std::string out;
    int found = edits_mem_lookup(table, table.olds[static_cast<size_t>(i)], "", &out);
    fuzz_check(found == 0 || found == 1);
    (void)edits_known(dir, table.olds[static_cast<size_t>(i)], table.times[static_cast<size_t>(i)]);
  }
  edits_mem_free(table);
}

void fuzz_slots(const char* dir, const char* name, size_t size) {
  long slots = static_cast<long>(size / SLOT_WIDTH) + 2;
  for (long id = 0; id <= slots && id < 64; ++id) {
    std::string t;
    int r = slot_get(dir, name, id, &t);
    fuzz_check(r == 0 || r == 1);
    if (r == 1)
      fuzz_check(t.size() == 20 && store_looks_like_ts(t));
    else
      fuzz_check(t.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const names[] = {"tomb", "ktomb", "katt", "edits", "mts", "sts"};
  const char* name = names[data[0] % 6];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const char* dir = fuzz_scratch("side").c_str();
  for (const char* n : names) (void)fs_remove(fuzz_scratch("side") + "/" + n);
  put(name, text);
  switch (data[0] % 6) {
    case 0:
      fuzz_tomb(dir);
      break;
    case 1:
    case 2:
      check_kfile_lines(text);
      fuzz_kfile(dir, name);
      break;
    case 3:
      fuzz_edits(dir);
      break;
    default:
      fuzz_slots(dir, name, text.size());
      break;
  }
  return 0;
}
