// The id set: membership on both sides of the dense bound, first insertion
// told apart from a repeat, and bits that never grow past the bound.
#include "engine/idset.h"

#include <gtest/gtest.h>

namespace {

TEST(IdSet, MembershipOnBothSidesOfTheBound) {
  struct row {
    long bound;  // 0: the default
    long id;
    bool held;  // after one insert
  } rows[] = {
      {0, 1, true},
      {0, 63, true},
      {0, 64, true},
      {0, ID_SET_DENSE - 1, true},
      {0, ID_SET_DENSE, true},
      {0, 2000000000, true},
      {0, 0, false},
      {0, -4, false},
      {100, 99, true},
      {100, 100, true},
      {100, 1L << 40, true},
      {1, 1, true},
  };
  for (const auto& r : rows) {
    id_set s = r.bound ? id_set(r.bound) : id_set();
    EXPECT_FALSE(s.any());
    EXPECT_EQ(s.insert(r.id), r.held) << r.bound << " " << r.id;
    EXPECT_EQ(s.insert(r.id), false) << "a repeat is never new: " << r.id;
    EXPECT_EQ(s.contains(r.id), r.held) << r.id;
    EXPECT_EQ(s.any(), r.held) << r.id;
    for (long other : {r.id - 1, r.id + 1, r.id + 64}) {
      EXPECT_FALSE(s.contains(other)) << r.id << " then " << other;
    }
  }
}

// A huge id, as a damaged line carries, costs no bits; the bits stop at the
// bound however far a walk reaches, and a reservation does too.
TEST(IdSet, TheBitsStayWithinTheBound) {
  id_set s;
  ASSERT_TRUE(s.insert(2000000000));
  EXPECT_LE(s.dense_bytes(), 8u);
  ASSERT_TRUE(s.insert(ID_SET_DENSE - 1));
  EXPECT_EQ(s.dense_bytes(), static_cast<size_t>(ID_SET_DENSE / 8));
  for (long id = 1; id < 200; id += 3) ASSERT_TRUE(s.insert(id));
  EXPECT_EQ(s.dense_bytes(), static_cast<size_t>(ID_SET_DENSE / 8));
  for (long id = 1; id < 200; ++id) EXPECT_EQ(s.contains(id), (id - 1) % 3 == 0) << id;

  id_set small(1000);
  small.reserve(1L << 30);
  EXPECT_LE(small.dense_bytes(), 1000u / 8 + 8);
  ASSERT_TRUE(small.insert(999));
  ASSERT_TRUE(small.insert(5000000));
  EXPECT_LE(small.dense_bytes(), 1000u / 8 + 8);
  id_set copy = small;  // the deleted-id set is kept and handed out by copy
  EXPECT_TRUE(copy.contains(999));
  EXPECT_TRUE(copy.contains(5000000));
  EXPECT_FALSE(copy.contains(998));
}

}  // namespace
