// records.h - reading the values of many records at once.
//
// kiv_record reads one record: one `off` look-up for a single-value record,
// but a walk of the store for a multi-link record (its further values were
// appended later, anywhere after its first line), and a read of `multi` to
// tell the two apart. A recall that passes thousands of records would repeat
// both per record. kiv_records does the same for a batch of ids with one read
// of `multi`, the store and `off` held open, and at most one forward pass over
// the store for all multi-link records of the batch together.
//
// Takes no lock; reads only. Values of multi-link records in the batch are
// held in memory until passed (a batch is bounded by its caller).
#pragma once

#include <vector>

#include "engine/kiv.h"

// For each id of `ids` (ascending, each once), in order: every value of the
// record in store order through `cb`, then `done(id, user)` when given (so a
// caller can tell a record without any line). A non-zero result of either
// stops and is returned; -1 when a file cannot be read; else 0.
[[nodiscard]] int kiv_records(kiv_index* index, const std::vector<long>& ids, kiv_value_cb cb, kiv_id_cb done,
                              void* user);
// The same walk with any callables (walk.h): value(id, value), and
// done(id) when given.
template <class F>
[[nodiscard]] int kiv_records(kiv_index* index, const std::vector<long>& ids, F value) {
  return kiv_records(index, ids, kiv_walk<long, std::string_view>::thunk<F>, nullptr, &value);
}
template <class F, class G>
[[nodiscard]] int kiv_records(kiv_index* index, const std::vector<long>& ids, F value, G done) {
  struct both {
    F& value;
    G& done;
  } fs{value, done};
  return kiv_records(
      index, ids,
      [](long id, std::string_view v, void* user) { return static_cast<both*>(user)->value(id, v); },
      [](long id, void* user) { return static_cast<both*>(user)->done(id); }, &fs);
}
// The ids listed in `multi`, sorted and unique. 0 / -1 (missing: empty).
[[nodiscard]] int multi_load(const char* dir, std::vector<long>& ids);
