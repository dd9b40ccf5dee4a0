// The lock discipline is asserted in every build type, Release included: a
// `_locked` form called without the index lock stops the program at once
// instead of writing without it.
#include <gtest/gtest.h>

#include "engine/kiv.h"
#include "history/del.h"
#include "testutil/testutil.h"

namespace {

TEST(LockAssertDeathTest, LockedFormWithoutTheLockStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  kivtest::temp_dir tmp;
  const std::string dir = tmp / "ix";
  kiv_index ix{};
  ASSERT_EQ(kiv_open(&ix, dir.c_str()), 0);
  ASSERT_EQ(kiv_put(&ix, "k", "v"), 1);
  ASSERT_FALSE(kiv_lock_held(&ix));
  EXPECT_DEATH((void)kiv_del_locked(&ix, 1), "kiv_lock_held");
  {
    kiv_write_lock lock(&ix);
    ASSERT_TRUE(lock.ok());
    EXPECT_EQ(kiv_del_locked(&ix, 1), 0);
  }
  kiv_close(&ix);
}

}  // namespace
