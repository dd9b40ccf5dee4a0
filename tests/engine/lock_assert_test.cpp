// The lock discipline is asserted in every build type, Release included: a
// `_locked` form called without the index lock stops the program at once
// instead of writing without it. The history writers are held to it by the
// compiler as well: they take the lock's token, never a directory.
#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <type_traits>

#include "engine/kiv.h"
#include "history/del.h"
#include "history/history.h"
#include "testutil/testutil.h"

namespace {

// Only the lock guard and kiv_held make a token, and a directory is no
// token: a history writer called without the lock does not compile.
static_assert(!std::is_constructible_v<kiv_lock_token, kiv_index*>);
static_assert(!std::is_convertible_v<const char*, const kiv_lock_token&>);
static_assert(!std::is_copy_constructible_v<kiv_lock_token>);
static_assert(
    !std::is_invocable_v<decltype(tomb_append), const char*, long, std::string_view, std::string_view>);
static_assert(std::is_invocable_v<decltype(tomb_append), const kiv_lock_token&, long, std::string_view,
                                  std::string_view>);
static_assert(!std::is_invocable_v<decltype(mts_set), const char*, long, std::string_view>);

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

// A token made without the lock, or used after its hold ended, stops the
// program before the writer touches a file.
TEST(LockAssertDeathTest, ATokenWithoutItsHoldStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  kivtest::temp_dir tmp;
  const std::string dir = tmp / "ix";
  kiv_index ix{};
  ASSERT_EQ(kiv_open(&ix, dir.c_str()), 0);
  EXPECT_DEATH((void)kiv_held(&ix), "kiv_held without the index lock");
  std::optional<kiv_write_lock> lock;
  lock.emplace(&ix);
  ASSERT_TRUE(lock->ok());
  const kiv_lock_token token = lock->token();
  ASSERT_EQ(tomb_append(token, 1, "", ""), 0);
  lock.reset();
  EXPECT_DEATH((void)tomb_append(token, 2, "", ""), "history writer without the index lock");
  EXPECT_EQ(tomb_contains(dir.c_str(), 2), 0);
  kiv_close(&ix);
}

}  // namespace
