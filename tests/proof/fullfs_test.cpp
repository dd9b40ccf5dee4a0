// The full-disk harness: each write operation runs in a child whose file
// size limit (RLIMIT_FSIZE, SIGXFSZ ignored) stops the write that would
// grow one of the files past it, the way a full disk stops it. The limits
// tried are taken from a complete run: just below the size each growing
// file reaches, so every file's last write fails in turn. The operation
// must report failure, the index must keep its invariants with every
// record as before or as after, and no file may hold a torn line.
#include <gtest/gtest.h>

#include <ostream>
#include <set>

#include "proof_check.h"
#include "proof_view.h"
#include "testutil/testutil.h"

namespace {

struct op_case {
  const char* name;
  std::vector<std::string> args;
};
void PrintTo(const op_case& c, std::ostream* os) { *os << c.name; }

const op_case kOps[] = {
    {"put_new", {"put", "alpha delta", "a new value that is rather long so the store grows the most"}},
    {"put_existing", {"put", "zeta", "https://example.org/a"}},
    {"update", {"update", "1", "zeta -beta"}},
    {"add_link", {"add", "1", "a second link"}},
    {"set_value", {"set", "2", "https://example.org/a", "https://example.org/b-which-is-longer"}},
    {"del", {"del", "1"}},
    {"del_key", {"del-key", "alpha"}},
    {"untag", {"untag", "beta"}},
    {"rename", {"rename", "alpha", "omega"}},
    {"put_document", {"putval", "delta omega", "a new document\nsaved from a text of\nthree lines\n"}},
    // One batch of a merge stream, whose new records' lists are written at
    // its end.
    {"import_batch",
     {"import",
      "A|2026-12-01T00:00:01Z|alpha omega|imported one\n"
      "A|2026-12-01T00:00:02Z|omega|imported two\n"
      "A|2026-12-01T00:00:03Z|zeta delta|https://example.org/a\n"
      "A|2026-12-01T00:00:04Z|delta|imported three\n"}},
};

class full_disk : public ::testing::TestWithParam<op_case> {};

TEST_P(full_disk, every_growing_file) {
  const op_case& c = GetParam();
  kivtest::temp_dir tmp;
  std::string base = tmp / "base";
  proof::make_fixture(base);
  auto before = proof::view_of(base);
  auto sizes_before = proof::file_sizes(base);

  std::string done = tmp / "done";
  proof::copy_tree(base, done);
  std::vector<std::string> args{done};
  args.insert(args.end(), c.args.begin(), c.args.end());
  ASSERT_EQ(proof::run_op(args).status, 0);
  auto after = proof::view_of(done);

  // Just below what each file reaches, for the files the operation grows
  // (staging copies are new files, so the final size of their target).
  std::set<long> limits;
  for (const auto& [rel, size] : proof::file_sizes(done)) {
    auto b = sizes_before.find(rel);
    if (b == sizes_before.end() || size > b->second) limits.insert(size - 1);
  }
  ASSERT_FALSE(limits.empty());

  int refused = 0;
  for (long limit : limits) {
    SCOPED_TRACE(std::string(c.name) + " with files limited to " + std::to_string(limit) + " bytes");
    std::string dir = tmp / ("limit" + std::to_string(limit));
    proof::copy_tree(base, dir);
    std::vector<std::string> a{"--fsize", std::to_string(limit), dir};
    a.insert(a.end(), c.args.begin(), c.args.end());
    auto r = proof::run_op(a);
    auto seen = proof::view_of(dir);
    if (r.status == 0) {
      // The files it stopped were ones the operation could do without
      // (a staging copy of a side file larger than any final file, say).
      EXPECT_EQ(seen, after) << "reported success but did not finish\n" << r.out << r.err;
    } else {
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      ++refused;
      // A refused document save takes its new file away again (after -4
      // the stored record names it, so it stays).
      if (r.out.rfind("-4", 0) != 0) {
        std::set<std::string> blobs_now, blobs_before;
        for (const auto& [rel, size] : proof::file_sizes(dir))
          if (rel.rfind("blobs/", 0) == 0) blobs_now.insert(rel);
        for (const auto& [rel, size] : sizes_before)
          if (rel.rfind("blobs/", 0) == 0) blobs_before.insert(rel);
        EXPECT_EQ(blobs_now, blobs_before) << "a refused save left a document file behind";
      }
    }
    EXPECT_EQ(proof::join(proof::index_problems(dir)), "") << r.out << r.err;
    for (const auto& [id, rec] : seen) {
      auto b = before.find(id);
      auto af = after.find(id);
      bool ok = (b != before.end() && b->second.values == rec.values) ||
                (af != after.end() && af->second.values == rec.values);
      EXPECT_TRUE(ok) << "half-written record " << proof::describe(id, rec);
    }
    // Files the operation did not finish are back at their old length or
    // hold whole lines only (checked above); none is longer than the limit.
    for (const auto& [rel, size] : proof::file_sizes(dir))
      EXPECT_LE(size, std::max(limit, sizes_before[rel])) << rel;
  }
  EXPECT_GT(refused, 0) << "no limit stopped the operation";
}

INSTANTIATE_TEST_SUITE_P(proof, full_disk, ::testing::ValuesIn(kOps),
                         [](const ::testing::TestParamInfo<op_case>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
