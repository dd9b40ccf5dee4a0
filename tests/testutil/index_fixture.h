// index_fixture.h - a gtest fixture holding one open index in a fresh
// temporary directory: `ix` (the handle) and `dir` (its path), with the
// two look-ups most tests make.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "engine/kiv.h"
#include "testutil/testutil.h"

namespace kivtest {

class index_test : public ::testing::Test {
 protected:
  temp_dir tmp;
  kiv_index ix{};
  std::string dir;
  void SetUp() override {
    dir = tmp / "ix";
    ASSERT_EQ(kiv_open(&ix, dir.c_str()), 0);
  }
  void TearDown() override { kiv_close(&ix); }

  // The ids recall passes for keys (all of them, or any with any = 1).
  std::vector<long> get(const std::vector<std::string>& keys, int any = 0) {
    std::vector<std::string_view> v(keys.begin(), keys.end());
    std::vector<long> out;
    EXPECT_EQ(kiv_get(
                  &ix, v.data(), static_cast<int>(v.size()), any,
                  [](long id, void* u) {
                    static_cast<std::vector<long>*>(u)->push_back(id);
                    return 0;
                  },
                  &out),
              0);
    return out;
  }
  // The record's values in store order, each followed by ';'.
  std::string values(long id) {
    std::string s;
    EXPECT_EQ(kiv_record(
                  &ix, id,
                  [](long, std::string_view v, void* u) {
                    *static_cast<std::string*>(u) += std::string(v) + ";";
                    return 0;
                  },
                  &s),
              0);
    return s;
  }
};

}  // namespace kivtest
