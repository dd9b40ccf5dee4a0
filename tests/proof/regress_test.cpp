// Inputs the fuzzers found, kept as plain cases of the contract they broke.
#include <gtest/gtest.h>

#include <string>

#include "engine/store.h"

// The time test stops at a '|', so a date followed by a '|' and any 9 bytes
// passed it at the length of a stamp; slot files and merges rely on
// store_is_stamp refusing every such text.
TEST(proof_fuzz_regress, stamp_needs_the_whole_form) {
  const char* const bad[] = {"2023-12-31T23:52:59|", "2024-02-27|202n5-03-", "2024-02-27T10:00|00Z",
                             "2024-02-27|xxxxxxxxZ"};
  for (const char* t : bad) EXPECT_FALSE(store_is_stamp(t)) << t;
  EXPECT_TRUE(store_is_stamp("2023-12-31T23:52:59Z"));
  std::string next;
  ASSERT_EQ(store_ts_next_second("2023-12-31T23:59:59Z", next), 0);
  EXPECT_EQ(next, "2024-01-01T00:00:00Z");
}
