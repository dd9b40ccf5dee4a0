// kiv_records passes exactly what kiv_record passes for each id in turn,
// with or without a usable `off`, multi-link records included.
#include "engine/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/edit.h"
#include "engine/kiv.h"
#include "platform/platform.h"
#include "testutil/index_fixture.h"

namespace {

class Records : public kivtest::index_test {
 protected:
  std::string one_by_one(const std::vector<long>& ids) {
    std::string s;
    for (long id : ids) {
      EXPECT_EQ(kiv_record(&ix, id, [](long i, std::string_view v, void* u) {
                  *static_cast<std::string*>(u) += std::to_string(i) + "=" + std::string(v) + ";";
                  return 0;
                }, &s), 0);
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
  EXPECT_EQ(kiv_records(&ix, {1, 2, 3}, [](long, std::string_view, void* u) { return ++*static_cast<int*>(u) == 2 ? 9 : 0; },
                        nullptr, &n),
            9);
  EXPECT_EQ(n, 2);
}

}  // namespace
