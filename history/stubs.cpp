// Placeholder side files: nothing is recorded and nothing is found, which
// keeps saving and recall working until the real side files are built.
#include "history/history.h"

// Most of these functions ignore their arguments and return 0 without touching their output
// parameters, so a caller must not read a time, id or value after a 0. Only the set and stamp
// functions change anything, and that is the caller's own object; no state is kept between calls.
int tomb_append(const char*, long, std::string_view, std::string_view) { return 0; }
int tomb_contains(const char*, long) { return 0; }
int tomb_lookup(const char*, long, std::string*) { return 0; }
int tomb_lookup_hash(const char*, std::string_view, std::string*, long*) { return 0; }
int tomb_remove(const char*, long) { return 0; }
int tomb_remove_hash(const char*, std::string_view) { return 0; }
int tomb_active(const char*) { return 0; }
// Keeps one bit per id, so memory follows the largest id: 130 grows bits to 3 words and sets bit 2
// of word 2. The id must not be negative, as the cast would make it a huge index.
void tomb_set::add(long id) {
  size_t i = static_cast<size_t>(id);
  if (bits.size() <= i / 64) bits.resize(i / 64 + 1);
  // The 64-bit one matters: shifting a plain int by 32 or more is undefined.
  bits[i / 64] |= uint64_t{1} << (i % 64);
  any = true;
}
int tomb_set_load(const char*, tomb_set& set) {
  // Replacing the whole set drops ids left from an earlier load.
  set = tomb_set{};
  return 0;
}
int ktomb_active(const char*) { return 0; }
int katt_active(const char*) { return 0; }
int ktomb_append(const char*, long, std::string_view, std::string_view, std::string_view) { return 0; }
int ktomb_contains(const char*, long, std::string_view) { return 0; }
int ktomb_lookup(const char*, long, std::string_view, std::string*) { return 0; }
int ktomb_remove(const char*, long, std::string_view) { return 0; }
int katt_lookup(const char*, long, std::string_view, std::string*) { return 0; }
int katt_set(const char*, long, std::string_view, std::string_view, std::string_view) { return 0; }
int katt_add(const char*, long, std::string_view, std::string_view, std::string_view) { return 0; }
int katt_forget(const char*, long, const std::string_view*) { return 0; }
// Clearing both strings keeps a reused buffer from passing on another record's stamp.
void del_stamp(kiv_index*, long, std::string& time, std::string& hash) {
  time.clear();
  hash.clear();
}
int mts_set(const char*, long, std::string_view) { return 0; }
int sts_set(const char*, long, std::string_view) { return 0; }
int sts_clear(const char*, long) { return 0; }
