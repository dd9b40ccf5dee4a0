// index_fixture.h - a gtest fixture holding one open index in a fresh
// temporary directory: `ix` (the handle) and `dir` (its path).
#pragma once

#include <gtest/gtest.h>

#include <string>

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
};

}  // namespace kivtest
