// Convergence of merge streams: several indexes with skewed clocks make
// random changes and pipe their streams (--export | --import) between random
// pairs in random order; the world, its oracle and its checks are in
// converge.h. Scenarios are seeded; a failure prints its seed and its log of
// steps. KIV_CONVERGE_SCENARIOS and KIV_CONVERGE_SEED (environment) run a
// soak of many more (bench/converge-soak); KIV_CONVERGE_TRACE prints every
// log.
#include <gtest/gtest.h>

#include "converge.h"

namespace {

using converge::env_number;

// wide: the wider operations; more: documents and links too. (The cases
// kept from before an operation existed replay without it, so their random
// draws stay the same.)
void run_scenario(unsigned seed, bool wide = true, bool more = true) {
  converge::stream_transport t;
  converge::options o;
  o.wide = wide;
  o.more = more;
  converge::run_scenario(t, seed, o);
}

// Six seeded scenarios in make test, one test each (a few seconds apiece).
class ExchangeConverge : public ::testing::TestWithParam<unsigned> {};
TEST_P(ExchangeConverge, Seed) { run_scenario(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Seeds, ExchangeConverge, ::testing::Range(1u, 7u));

// Scenarios the soak once failed, kept by name:
//  - a deletion made after receiving key attachments dated later than the
//    record's stored time was dated before them and lost to them;
//  - a value saved here earlier and merged with a copy created later
//    elsewhere was deleted here at a time before that copy's, so the copy
//    came back everywhere.
TEST(ExchangeConvergeRegression, DeletionAfterLaterAttachments) { run_scenario(5008, false); }
TEST(ExchangeConvergeRegression, DeletionAfterALaterCopyOfTheValue) { run_scenario(5057, false); }
//  - a key removal dated its edit slot a second past its own key line, so
//    a deletion elsewhere in the same second lost the tie it should win.
TEST(ExchangeConvergeRegression, KeyRemovalTiesWithADeletion) { run_scenario(5118, false); }
//  - a deleted value saved here again dated its keys and its edit slot a
//    second past the save, so a deletion elsewhere in the save's second
//    lost the tie it should win and the value came back everywhere.
TEST(ExchangeConvergeRegression, LocalRevivalTiesWithADeletion) { run_scenario(6010, false); }
//  - a deletion of every record under a tag was dated by the clock alone,
//    before the key change it was made on top of, and lost to it.
TEST(ExchangeConvergeRegression, TagDeletionAfterAKeyChange) { run_scenario(9028, true, false); }

// The soak (bench/converge-soak): KIV_CONVERGE_SCENARIOS scenarios from
// KIV_CONVERGE_SEED; nothing without them.
TEST(ExchangeConvergeSoak, Scenarios) {
  long count = env_number("KIV_CONVERGE_SCENARIOS", 0);
  long first = env_number("KIV_CONVERGE_SEED", 1000);
  if (count == 0) GTEST_SKIP() << "set KIV_CONVERGE_SCENARIOS to soak";
  for (long s = 0; s < count; ++s) run_scenario(static_cast<unsigned>(first + s));
}

}  // namespace
