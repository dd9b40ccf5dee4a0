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
// Live records by id.
std::map<long, record_view> view_of(const std::string& dir);
std::string describe(long id, const record_view& v);

// A small index with records of every kind the operations touch:
//   1 "/home/ann/notes.txt" under alpha beta
//   2 "https://example.org/a" under alpha
//   3 "call Marina back" under gamma beta, with a second link
//   4 "deleted one" under alpha, deleted
void make_fixture(const std::string& dir);

// Runs the proof_op helper.
kivtest::run_result run_op(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});

}  // namespace proof
