// proof_view.h - what a user can see of each record, for before/after
// comparisons in the harnesses, and the shared fixture.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace proof {

struct record_view {
  std::vector<std::string> values;  // store order
  std::set<std::string> keys;       // canonical, removed keys left out
  bool operator==(const record_view&) const = default;
};
// Live records by id. A document value is shown as "document: BODY" (or
// "missing document PATH" when its file cannot be read).
std::map<long, record_view> view_of(const std::string& dir);
std::string describe(long id, const record_view& v);

// A small index with records of every kind the operations touch:
//   1 "/home/ann/notes.txt" under alpha beta
//   2 "https://example.org/a" under alpha
//   3 "call Marina back" under gamma beta, with a second link
//   4 "deleted one" under alpha, deleted
//   5 a document (two lines) under delta
//   6 "https://example.org/z" under alpha, zeta saved and then removed
//   7 a document under delta, deleted
void make_fixture(const std::string& dir);

// Opens the index (which repairs an interrupted compaction, as the next
// user's open would) and runs the invariant checker; the problems of kinds
// (kiv_check_kind) not in `allowed`, as "KIND: TEXT".
std::vector<std::string> check_problems(const std::string& dir, const std::set<int>& allowed = {});

// Runs the proof_op helper.
kivtest::run_result run_op(const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env = {});

}  // namespace proof
