// history.h - the side files that make merging safe.
//
//   tomb   deleted records:          "ID|TIME|HASH\n"
//   ktomb  keys removed from records: "ID|TIME|HASH|KEY\n" (KEY canonical)
//   katt   key attachments:           "ID|TIME|HASH|KEY\n"
//   edits  value edits:               "TIME|OLD_HASH|NEW_VALUE\n"
//   mts    per-record last local change, fixed 21-byte slots
//   sts    per-record time a deleted record came back, same slots
//
// Merge meaning: between an addition and a removal of the same thing the
// later TIME wins and a tie goes to the removal; HASH finds the record on
// another device; ID means something only on the device that wrote it.
//
// All functions take the index directory. 0 / -1; look-ups 1 / 0 / -1. A
// missing file is empty; one that exists but cannot be opened is an error.
// Writers expect the index lock held by their caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/kiv.h"

// ---------------------------------------------------------------- tomb

[[nodiscard]] int tomb_append(const char* dir, long id, std::string_view time, std::string_view hash);
[[nodiscard]] int tomb_contains(const char* dir, long id);
// Time of the last line of id into time_out. 1 / 0 / -1.
[[nodiscard]] int tomb_lookup(const char* dir, long id, std::string* time_out);
[[nodiscard]] int tomb_lookup_hash(const char* dir, std::string_view hash, std::string* time_out, long* id_out);
[[nodiscard]] int tomb_remove(const char* dir, long id);
[[nodiscard]] int tomb_remove_hash(const char* dir, std::string_view hash);
int tomb_active(const char* dir);

// The deleted ids, read once per call (recall, listings, counts). A bit set
// sized by next_id.
struct tomb_set {
  std::vector<uint64_t> bits;
  bool any = false;
  bool contains(long id) const {
    if (!any || id <= 0) return false;
    size_t i = static_cast<size_t>(id);
    return i / 64 < bits.size() && ((bits[i / 64] >> (i % 64)) & 1u);
  }
  void add(long id);
};
// 0 / -1 (tomb exists but cannot be read).
[[nodiscard]] int tomb_set_load(const char* dir, tomb_set& set);

// ---------------------------------------------------------------- ktomb, katt

int ktomb_active(const char* dir);
int katt_active(const char* dir);
[[nodiscard]] int ktomb_append(const char* dir, long id, std::string_view time, std::string_view hash,
                               std::string_view key);
[[nodiscard]] int ktomb_contains(const char* dir, long id, std::string_view key);
[[nodiscard]] int ktomb_lookup(const char* dir, long id, std::string_view key, std::string* time_out);
[[nodiscard]] int ktomb_remove(const char* dir, long id, std::string_view key);
[[nodiscard]] int katt_lookup(const char* dir, long id, std::string_view key, std::string* time_out);
[[nodiscard]] int katt_set(const char* dir, long id, std::string_view time, std::string_view hash,
                           std::string_view key);
[[nodiscard]] int katt_add(const char* dir, long id, std::string_view time, std::string_view hash,
                           std::string_view key);
// key null: every attachment of the record.
[[nodiscard]] int katt_forget(const char* dir, long id, const std::string_view* key);

// The current time and the hash of the record's first line (empty when no
// line has that id).
void del_stamp(kiv_index* index, long id, std::string& time, std::string& hash);

// ---------------------------------------------------------------- time slots

[[nodiscard]] int mts_set(const char* dir, long id, std::string_view time);
[[nodiscard]] int sts_set(const char* dir, long id, std::string_view time);
[[nodiscard]] int sts_clear(const char* dir, long id);
