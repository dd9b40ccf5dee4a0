// stats.h - three counts over an index: live records, keys, deletions.
//
// Each count is one sequential pass over `store`, `idx/` or `tomb` and
// takes no lock; a concurrent writer may make the counts reflect a mix of
// old and new states. A missing file counts 0; a file that exists and
// cannot be read fails the count (-1), never counts as empty.
#pragma once

#include <cstdio>

// Writes "records: %ld\n", "keys: %ld\n", "deleted: %ld\n" (deleted records
// still stored: stats_count_stored_deleted) to OUT. 0, or -1
// with nothing written when any count fails (or OUT fails).
[[nodiscard]] int kiv_stats(const char* dir, std::FILE* out);

// Live records: each record is counted at its first stored line (a line
// counts only when its leading id is greater than every id seen before, so
// the further lines of a multi-link record, appended later, never count)
// unless `tomb` holds it. 0 / -1.
[[nodiscard]] int kiv_count_live(const char* dir, long* count_out);

// Posting files: the entries not beginning with '.' in every directory of
// idx/ whose name does not begin with '.'. A key whose records are all
// deleted still counts until compaction removes its file. 0 / -1.
[[nodiscard]] int stats_count_keys(const char* dir, long* count_out);

// Deletions: the `tomb` lines with a positive leading id, a line not counted
// when its id equals the previous counted line's (only adjacent repeats
// collapse). 0 / -1.
[[nodiscard]] int stats_count_ids(const char* dir, long* count_out);
// Deleted records whose lines are still in the store (each counted at its
// first line): what a compaction would free, and what "deleted:" reports.
// 0 / -1.
[[nodiscard]] int stats_count_stored_deleted(const char* dir, long* count_out);
