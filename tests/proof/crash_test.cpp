// The crash harness: every write operation, killed at each of its write
// points in turn (KIV_FAULT_AT), must leave an index that keeps its
// invariants, in which every record is as it was before the operation or as
// the operation leaves it, and on which running the operation again
// completes it. Two oracles judge each state: the harness's own reading of
// the files (proof_check.h) and the engine's invariant checker (kiv_check),
// run after the index is opened again as its next user would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <ostream>
#include <set>

#include "engine/store.h"
#include "history/check.h"
#include "proof_check.h"
#include "proof_view.h"
#include "testutil/testutil.h"

using proof::index_problems;
using proof::join;
using proof::view_of;

namespace {

struct op_case {
  const char* name;
  std::vector<std::string> args;  // after DIR
  // Compaction changes files, not what a user sees of the records.
  bool changes_view = true;
  // A document save is not repeatable: each run writes a new file under a
  // new name, so a second run after a crash that stored the record makes a
  // second one. Its crash states are completed by a compaction (which files
  // a stored record under its keys) and must then be the state before or
  // the state after.
  bool repeatable = true;
};

// An hour after now: received edits must come after the fixture's lines
// (dated as it is made) and within a day of this device's clock.
std::string an_hour_ahead() {
  std::time_t t = std::time(nullptr) + 3600;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  (void)std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// One batch of received edits: a record's only line, a multi-link
// record's second line, and an edit for a record that is not here (kept in
// the log). (An edit of an edit would pass through a state the harness
// counts as half-changed: it judges each record by before and after only.)
std::string edits_stream() {
  std::string t = an_hour_ahead();
  auto e = [&](const std::string& old_value, const std::string& value) {
    return "E|" + t + "|" + content_hash(old_value) + "|" + value + "\n";
  };
  return e("https://example.org/a", "https://example.org/a2") +
         e("https://example.org/marina", "https://example.org/marina2") + e("not here", "nor this");
}

const op_case kOps[] = {
    {"put_new", {"put", "alpha delta", "a new value"}},
    {"put_existing", {"put", "zeta", "https://example.org/a"}},
    // A deleted value saved again: its store line is rewritten with the new
    // keys and its old keys are dropped from the posting files; a crash in
    // between must still leave a record that the next save files right.
    {"put_deleted", {"put", "omega", "deleted one"}},
    {"update_attach_detach", {"update", "1", "zeta -beta"}},
    {"add_link", {"add", "1", "a second link"}},
    {"set_value", {"set", "2", "https://example.org/a", "https://example.org/b"}},
    {"del", {"del", "1"}},
    {"del_key", {"del-key", "alpha"}},
    {"untag", {"untag", "beta"}},
    {"rename", {"rename", "alpha", "omega"}},
    {"compact", {"compact"}, false},
    {"compact_purge", {"purge"}, false},
    {"put_document",
     {"putval", "delta omega", "a new document\nsaved from a text of\nthree lines\n"},
     true,
     false},
    // One batch of a merge stream: new records (whose ids are advanced on
    // disk a run at a time), a value already here gaining keys, and a
    // deleted value that comes back with a later time.
    {"import_batch",
     {"import",
      "A|2026-12-01T00:00:01Z|alpha omega|imported one\n"
      "A|2026-12-01T00:00:02Z|omega|imported two\n"
      "A|2026-12-01T00:00:03Z|zeta delta|https://example.org/a\n"
      "A|2026-12-01T00:00:04Z|delta|imported three\n"
      "A|2026-12-01T00:00:05Z|omega|deleted one\n"
      "A|2026-12-01T00:00:06Z|beta|imported four\n"}},
    {"import_edits", {"import", edits_stream()}},
    {"put_long_text_document", {"putval", "omega", std::string(70000, 'x')}, true, false},
};

void PrintTo(const op_case& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> with_dir(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> a{dir};
  a.insert(a.end(), args.begin(), args.end());
  return a;
}

// Records by content, ids left out, for comparing two runs that may have
// used different ids.
std::multiset<std::string> contents(const std::map<long, proof::record_view>& v) {
  std::multiset<std::string> s;
  for (const auto& [id, r] : v) s.insert(proof::describe(0, r));
  return s;
}

// A crashed record is whole when its values are those of before or of
// after, and each of its keys is present or absent as before or as after:
// key edits are atomic per key (an update that attaches one key and
// detaches another does them one after the other), never half a key.
bool whole(const proof::record_view& rec, const proof::record_view* b, const proof::record_view* a) {
  bool values = (b && b->values == rec.values) || (a && a->values == rec.values);
  if (!values) return false;
  std::set<std::string> all = rec.keys;
  if (b) all.insert(b->keys.begin(), b->keys.end());
  if (a) all.insert(a->keys.begin(), a->keys.end());
  for (const std::string& k : all) {
    bool has = rec.keys.count(k) > 0;
    if (!((b && (b->keys.count(k) > 0) == has) || (a && (a->keys.count(k) > 0) == has))) return false;
  }
  return true;
}

// A killed writer's staging copy of a posting file (idx/SHARD/.post.tmp)
// stays until the next write in its shard or a compaction replaces or
// removes it; it is never read, so it is clutter, not damage.
std::vector<std::string> but_key_staging(std::vector<std::string> problems) {
  std::erase_if(problems, [](const std::string& p) {
    return p.rfind("leftover: idx/", 0) == 0 && p.find("/.post.tmp ") != std::string::npos;
  });
  return problems;
}

class crash : public ::testing::TestWithParam<op_case> {};

TEST_P(crash, every_write_point) {
  const op_case& c = GetParam();
  kivtest::temp_dir tmp;
  std::string base = tmp / "base";
  proof::make_fixture(base);
  ASSERT_EQ(join(index_problems(base)), "");
  ASSERT_EQ(join(proof::check_problems(base)), "");
  auto before = view_of(base);

  // A complete run: the state after, and the number of write points.
  std::string done = tmp / "done";
  proof::copy_tree(base, done);
  std::string count_file = tmp / "count";
  auto full = proof::run_op(with_dir(done, c.args), {{"KIV_FAULT_COUNT", count_file}});
  ASSERT_EQ(full.status, 0) << full.out << full.err;
  auto after = view_of(done);
  if (c.changes_view)
    ASSERT_NE(before, after) << "the operation changed nothing";
  else
    ASSERT_EQ(before, after) << "the operation changed what a user sees";
  ASSERT_EQ(join(index_problems(done)), "");
  ASSERT_EQ(join(proof::posting_mismatches(done)), "");
  ASSERT_EQ(join(proof::check_problems(done)), "");
  long points = std::strtol(kivtest::read_file(count_file).c_str(), nullptr, 10);
  ASSERT_GT(points, 0);

  std::vector<std::string> found;
  auto judge = [&](const std::string& where, const std::vector<std::string>& problems) {
    for (const std::string& p : problems) found.push_back(where + p);
  };
  for (long k = 1; k <= points && found.empty(); ++k) {
    std::string at = std::string(c.name) + " killed at write point " + std::to_string(k) + " of " +
                     std::to_string(points) + ": ";
    std::string dir = tmp / ("crash" + std::to_string(k));
    proof::copy_tree(base, dir);
    auto r = proof::run_op(with_dir(dir, c.args), {{"KIV_FAULT_AT", std::to_string(k)}});
    ASSERT_EQ(r.status, 99) << r.out << r.err;

    // A crash leaves its staging copy behind; the next writer or
    // compaction replaces or removes it, so only the files that count are
    // checked here.
    for (const std::string& p : index_problems(dir, false)) found.push_back(at + p);
    auto seen = view_of(dir);
    for (const auto& [id, rec] : seen) {
      auto b = before.find(id);
      auto a = after.find(id);
      if (!whole(rec, b == before.end() ? nullptr : &b->second, a == after.end() ? nullptr : &a->second))
        found.push_back(at + "half-changed record " + proof::describe(id, rec));
    }
    for (const auto& [id, rec] : before)
      if (!seen.count(id) && after.count(id)) found.push_back(at + "lost record " + proof::describe(id, rec));
    std::vector<std::string> behind = proof::posting_mismatches(dir);
    if (!behind.empty())
      std::printf("%sposting files behind the store until the next run:\n%s", at.c_str(),
                  join(behind).c_str());
    // The engine's checker, after the open that repairs an interrupted
    // compaction: only the posting files may be behind (the state a save
    // reports as -4).
    judge(at + "after reopening: ", but_key_staging(proof::check_problems(dir, {KIV_CHECK_POSTING})));

    // Running it again (or, for a save that is not repeatable, a
    // compaction) finishes the work.
    // (A second save or replacement may rightly refuse: the crash may have
    // come after the work was done. A compaction must succeed.)
    bool compaction = !c.repeatable || c.args[0] == "compact" || c.args[0] == "purge";
    auto again = proof::run_op(with_dir(dir, c.repeatable ? c.args : std::vector<std::string>{"compact"}));
    if (compaction && again.status != 0)
      found.push_back(at + "the compaction failed: " + again.out + again.err);
    std::string second = c.repeatable ? "after a second run: " : "after a compaction: ";
    const std::string where = at + second;
    for (const std::string& p : index_problems(dir, false)) found.push_back(where + p);
    for (const std::string& p : proof::posting_mismatches(dir)) found.push_back(where + p);
    judge(where, but_key_staging(proof::check_problems(dir)));
    auto now = contents(view_of(dir));
    if (now != contents(after) && (c.repeatable || now != contents(before))) {
      std::string got = where + "neither the state before nor after:";
      for (const auto& [id, rec] : view_of(dir)) got += " {" + proof::describe(id, rec) + "}";
      found.push_back(got);
    }
  }
  // Every finding fails the case: there is no list of faults to pass over.
  if (!found.empty()) ADD_FAILURE() << join(found);
}

// A save killed after its store line and before its postings: the record
// is in the store (the authority), and the next writer, whatever it does,
// files it under its keys before it changes anything, so nothing but a
// recall of the same value ever needs to repair it. Each crash state is
// followed by a save of another value, after which the index must be
// exactly sound: every posting file level with the store.
TEST(crash_next_writer, files_a_save_killed_before_its_postings) {
  kivtest::temp_dir tmp;
  std::string base = tmp / "base";
  proof::make_fixture(base);
  const std::vector<std::vector<std::string>> saves = {
      {"put", "alpha delta", "a new value"},
      {"putval", "delta omega", "a new document\nsaved from a text of\nthree lines\n"},
      // A batch files its new records at its end: a kill before that
      // leaves every one of them unfiled, not only the last.
      {"import",
       "A|2026-12-01T00:00:01Z|alpha omega|imported one\n"
       "A|2026-12-01T00:00:02Z|omega beta|imported two\n"
       "A|2026-12-01T00:00:03Z|delta|imported three\n"},
  };
  const std::vector<std::string> other = {"put", "epsilon", "an unrelated value"};
  for (const auto& save : saves) {
    std::string count_file = tmp / "count";
    std::string done = tmp / ("done-" + save[0]);
    proof::copy_tree(base, done);
    ASSERT_EQ(proof::run_op(with_dir(done, save), {{"KIV_FAULT_COUNT", count_file}}).status, 0);
    long points = std::strtol(kivtest::read_file(count_file).c_str(), nullptr, 10);
    ASSERT_GT(points, 0);
    bool behind_seen = false;
    for (long k = 1; k <= points; ++k) {
      std::string at =
          save[0] + " killed at write point " + std::to_string(k) + " of " + std::to_string(points);
      std::string dir = tmp / (save[0] + std::to_string(k));
      proof::copy_tree(base, dir);
      ASSERT_EQ(proof::run_op(with_dir(dir, save), {{"KIV_FAULT_AT", std::to_string(k)}}).status, 99) << at;
      behind_seen = behind_seen || !proof::posting_mismatches(dir).empty();
      auto o = proof::run_op(with_dir(dir, other));
      ASSERT_EQ(o.status, 0) << at << ": " << o.out << o.err;
      EXPECT_EQ(join(proof::posting_mismatches(dir)), "") << at << ", then another save";
      EXPECT_EQ(join(but_key_staging(proof::check_problems(dir))), "") << at << ", then another save";
    }
    // The harness reached the state this test is about.
    EXPECT_TRUE(behind_seen) << save[0] << ": no write point left the postings behind the store";
  }
}

// A single save does not wait for its next_id write: a power cut may lose
// it, while the store line, forced to disk before any other file names the
// id, stays. Every state the save passes through (killed at each write
// point, and complete) with next_id put back as it was before is given a
// save of another value: the two never share an id, the first value is
// found whole or not at all, and the index is sound.
TEST(crash_power_cut, a_lost_next_id_never_gives_an_id_twice) {
  kivtest::temp_dir tmp;
  std::string base = tmp / "base";
  proof::make_fixture(base);
  const std::string next_before = kivtest::read_file(base + "/next_id");
  const std::vector<std::string> save = {"put", "alpha delta", "a new value"};
  const std::vector<std::string> other = {"put", "epsilon", "an unrelated value"};
  std::string count_file = tmp / "count";
  std::string done = tmp / "done";
  proof::copy_tree(base, done);
  ASSERT_EQ(proof::run_op(with_dir(done, save), {{"KIV_FAULT_COUNT", count_file}}).status, 0);
  long points = std::strtol(kivtest::read_file(count_file).c_str(), nullptr, 10);
  ASSERT_GT(points, 0);
  size_t before = view_of(base).size();
  for (long k = 0; k <= points; ++k) {
    std::string at = k == 0 ? std::string("complete") : "killed at write point " + std::to_string(k);
    std::string dir = tmp / ("cut" + std::to_string(k));
    proof::copy_tree(base, dir);
    std::map<std::string, std::string> env;
    if (k > 0) env["KIV_FAULT_AT"] = std::to_string(k);
    ASSERT_EQ(proof::run_op(with_dir(dir, save), env).status, k > 0 ? 99 : 0) << at;
    kivtest::write_file(dir + "/next_id", next_before);
    auto o = proof::run_op(with_dir(dir, other));
    ASSERT_EQ(o.status, 0) << at << ": " << o.out << o.err;
    auto seen = view_of(dir);
    size_t saved = 0, others = 0;
    for (const auto& [id, rec] : seen) {
      if (rec.values == std::vector<std::string>{"a new value"}) ++saved;
      if (rec.values == std::vector<std::string>{"an unrelated value"}) {
        ++others;
        EXPECT_EQ(rec.keys, std::set<std::string>{"epsilon"}) << at;
      }
    }
    EXPECT_EQ(others, 1u) << at;
    EXPECT_LE(saved, 1u) << at;
    EXPECT_EQ(seen.size(), before + 1 + saved) << at;
    EXPECT_EQ(join(index_problems(dir, false)), "") << at;
    EXPECT_EQ(join(but_key_staging(proof::check_problems(dir, {KIV_CHECK_POSTING}))), "") << at;
  }
}

INSTANTIATE_TEST_SUITE_P(proof, crash, ::testing::ValuesIn(kOps),
                         [](const ::testing::TestParamInfo<op_case>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
