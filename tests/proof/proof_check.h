// proof_check.h - the invariants every index must keep, checked from the
// files alone, for the crash, full-disk and concurrency harnesses.
//
// index_problems(dir) lists what is wrong (empty: nothing):
//  - every store line ends with a line feed and parses; ids are below
//    next_id; the lines of one id carry one KEYS text; a record with several
//    lines is listed in `multi`;
//  - a value is held by one record;
//  - when `off` is consistent (size (next_id-1)*12) each entry points at
//    the first line of its id, or is zero for an id without a line;
//  - every posting file is whole, strictly ascending, and names only ids
//    that have a line (or a tombstone);
//  - tombstoned ids are below next_id;
//  - (staging true) no staging copy (NAME.tmp, NAME.new, idx/.../.NAME.tmp, idx.new,
//    idx.bak, idx.gone) is left.
// posting_mismatches(dir) compares the posting files with a rebuild: each
// holds exactly the live records whose stored KEYS carry the key and whose
// key tombstones do not remove it (deleted records may still be listed). A
// crash between a store change and the posting files it implies leaves a
// mismatch (the state a save reports as -4); running the operation again or
// a compaction brings them level, so the harnesses tell it apart from
// corruption.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace proof {

struct index_state {
  long next_id = 1;
  std::map<long, std::vector<std::string>> values;  // id -> values in store order
  std::map<long, std::string> keys;                 // id -> stored KEYS
  std::set<long> dead;                              // tombstoned ids
  std::map<std::string, std::set<long>> postings;   // canonical key -> ids filed
  std::set<std::pair<long, std::string>> removed;   // (id, canonical key) in ktomb
};

// Reads everything; problems found while reading go to problems.
index_state read_index(const std::string& dir, std::vector<std::string>& problems, bool staging = true);
std::vector<std::string> index_problems(const std::string& dir, bool staging = true);
std::vector<std::string> posting_mismatches(const std::string& dir);

// Copies a directory tree (regular files and directories).
void copy_tree(const std::string& from, const std::string& to);
// Sizes of every regular file under dir, by relative path.
std::map<std::string, long> file_sizes(const std::string& dir);
std::string join(const std::vector<std::string>& lines, size_t max = 20);

}  // namespace proof
