// kiv_records passes exactly what kiv_record passes for each id in turn,
// with or without a usable `off`, multi-link records included.
#include "engine/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/edit.h"
#include "engine/kiv.h"
#include "engine/store.h"
#include "platform/platform.h"
#include "testutil/index_fixture.h"

namespace {

class Records : public kivtest::index_test {
 protected:
  std::string one_by_one(const std::vector<long>& ids) {
    std::string s;
    for (long id : ids) {
      EXPECT_EQ(kiv_record(
                    &ix, id,
                    [](long i, std::string_view v, void* u) {
                      *static_cast<std::string*>(u) += std::to_string(i) + "=" + std::string(v) + ";";
                      return 0;
                    },
                    &s),
                0);
      s += "|";
    }
    return s;
  }
  std::string batched(const std::vector<long>& ids) {
    std::string s;
    EXPECT_EQ(kiv_records(
                  &ix, ids,
                  [](long i, std::string_view v, void* u) {
                    *static_cast<std::string*>(u) += std::to_string(i) + "=" + std::string(v) + ";";
                    return 0;
                  },
                  [](long, void* u) {
                    *static_cast<std::string*>(u) += "|";
                    return 0;
                  },
                  &s),
              0);
    return s;
  }
};

TEST_F(Records, SameAsOneByOne) {
  for (int i = 1; i <= 30; ++i) ASSERT_EQ(kiv_put(&ix, "k", "v" + std::to_string(i)), i);
  for (long id : {3L, 7L, 20L}) {
    ASSERT_EQ(kiv_add(&ix, id, "link-a-" + std::to_string(id)), 0);
    ASSERT_EQ(kiv_add(&ix, id, "link-b-" + std::to_string(id)), 0);
  }
  std::vector<long> ids = {1, 3, 4, 7, 19, 20, 29, 30, 31};  // 31 has no line
  std::string want = one_by_one(ids);
  EXPECT_EQ(batched(ids), want);
  EXPECT_NE(want.find("7=v7;7=link-a-7;7=link-b-7;|"), std::string::npos);
  ASSERT_EQ(fs_remove(dir + "/off"), 0);  // the walking paths give the same
  EXPECT_EQ(batched(ids), want);
  ix.cursor_offset = -1;
  EXPECT_EQ(one_by_one(ids), want);
}

TEST_F(Records, StopsOnCallbackResult) {
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(kiv_put(&ix, "k", "v" + std::to_string(i)), i);
  int n = 0;
  EXPECT_EQ(
      kiv_records(
          &ix, {1, 2, 3},
          [](long, std::string_view, void* u) { return ++*static_cast<int*>(u) == 2 ? 9 : 0; }, nullptr, &n),
      9);
  EXPECT_EQ(n, 2);
}

// Lines close together are read many at a time: values long enough to run
// past a read's end (short, about a page, the largest allowed), lone far-off
// records, and an `off` entry that points into the middle of a line must all
// give what reading each record alone gives.
TEST_F(Records, DenseAndSparseLinesOfAnyLength) {
  const std::vector<size_t> lengths = {5, 4000, 4090, 4100, 9000, KIV_VALUE_MAX, 17, 65000, 3};
  long id = 0;
  for (int round = 0; round < 3; ++round)
    for (size_t n : lengths) {
      std::string v(n, static_cast<char>('a' + (id % 26)));
      v += std::to_string(id);
      if (v.size() > KIV_VALUE_MAX) v.resize(KIV_VALUE_MAX);
      ASSERT_EQ(kiv_put(&ix, "k", v), ++id);
    }
  ASSERT_EQ(kiv_add(&ix, 2, "link-2"), 0);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(kiv_put(&ix, "filler", "f" + std::to_string(i)), ++id);
  ASSERT_EQ(kiv_put(&ix, "k", "last"), ++id);
  std::vector<long> all;
  for (long i = 1; i <= id; ++i) all.push_back(i);
  std::vector<long> sparse = {1, 6, 14, 27, id};
  for (const auto& ids : {all, sparse}) EXPECT_EQ(batched(ids), one_by_one(ids));

  // An entry pointing inside a line is never trusted, even where the text
  // there reads as a line of the same record: B's entry is moved to a fake
  // line that A's value carries.
  long a = id + 1, b = id + 2;
  std::string fake = std::to_string(b) + "|2026-01-01T00:00:00Z|k|fake";
  ASSERT_EQ(kiv_put(&ix, "k", "x " + fake), a);
  ASSERT_EQ(kiv_put(&ix, "k", "real"), b);
  id = b;
  all.push_back(a);
  all.push_back(b);
  std::string off = kivtest::read_file(dir + "/off");
  size_t at = kivtest::read_file(dir + "/store").find("x " + fake) + 2;
  std::string moved = std::to_string(at + 1);
  moved = std::string(11 - moved.size(), '0') + moved + "\n";
  off.replace(static_cast<size_t>(b - 1) * OFF_ENTRY, OFF_ENTRY, moved);
  kivtest::write_file(dir + "/off", off);
  ix.cursor_offset = -1;
  std::string want = one_by_one(all);
  EXPECT_NE(want.find("|" + std::to_string(b) + "=real;|"), std::string::npos);
  EXPECT_EQ(batched(all), want);
}

}  // namespace
