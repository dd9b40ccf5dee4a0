// Convergence of merge streams: several indexes with skewed clocks make
// random changes and pipe their streams (--export | --import) between random
// pairs in random order; the world, its oracle and its checks are in
// converge.h. Scenarios are seeded; a failure prints its seed and its log of
// steps, then the smallest failing scenario its shrinking found, as a tape.
// KIV_CONVERGE_SCENARIOS and KIV_CONVERGE_SEED (environment) run a soak of
// many more (bench/converge-soak); KIV_CONVERGE_REPLAY replays a tape;
// KIV_CONVERGE_TRACE prints every log.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>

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
// Shrunk by the proof itself, kept as tapes:
//  - a value edited on a device whose clock is behind the one the record
//    came from was dated before the record, so the old value stayed live
//    beside the new one everywhere (3 steps, from seed 30193).
TEST(ExchangeConvergeRegression, EditOnADeviceWhoseClockIsBehind) {
  converge::stream_transport t;
  converge::replay_scenario(t, "5:0,0,4,3,2/1,0,0,3/0,4,16,3");
}
//  - a key renamed away on a device whose clock is behind was compared,
//    where the value had a later independent record, with that record's
//    time instead of when the key was attached there, and came back
//    everywhere (4 steps, from seed 70025).
TEST(ExchangeConvergeRegression, KeyRemovalAgainstALaterCopyOfTheValue) {
  converge::stream_transport t;
  converge::replay_scenario(t, "5:1,4,3,5,3/0,4,0,0/0,2,5,5,0/0,4,10,3,1");
}
//  - a record that survived a deletion and was then edited arrived on a
//    device that had deleted it as a new record dated at its survival,
//    so its keys were dated later there than where it came from and a key
//    renamed away in between came back everywhere (6 steps, from seed
//    90268).
TEST(ExchangeConvergeRegression, SurvivorArrivingNewKeepsItsKeysTime) {
  converge::stream_transport t;
  converge::replay_scenario(t, "3:1,0,4,2,2/0,1,13,0/1,0,6,2/1,1,12/0,3,10,2,3/1,2,18,2");
}
//  - a value deleted here after an edit made elsewhere came back here as
//    the edit's new value, and stayed when deletions were forgotten before
//    this device's deletion had followed the edit everywhere (5 steps,
//    from seed 150052).
TEST(ExchangeConvergeRegression, EditArrivingAfterALaterDeletion) {
  converge::stream_transport t;
  converge::replay_scenario(t, "4:1,0,5,1,3/1,0,2,2/1,0,18,1/0,3,7,1/0,0,13,0");
}

//  - a link added to a record on a device that had not yet seen either of
//    two edits that forked the record elsewhere: the link stays on the fork
//    whose edit reached its record first there, and the oracle had no
//    place for it (6 steps, from seed 120010).
TEST(ExchangeConvergeRegression, LinkOnARecordForkedByTwoEdits) {
  converge::stream_transport t;
  converge::replay_scenario(t, "3:1,2,12/1,3,4,4,3/1,0,13,0/1,1,16,4/1,0,18,4/0,3,15,4");
}

//  - two copies of a value saved apart merged into one record, then an
//    edit of the earlier copy took the later copy's keys along (4 steps,
//    from seed 100074): nothing is lost, and the oracle no longer expects
//    the record split back into its copies;
TEST(ExchangeConvergeRegression, EditOfOneOfTwoCopiesTakesTheirKeys) {
  converge::stream_transport t;
  converge::replay_scenario(t, "4:1,0,3,2,2/0,3,4,2,1/0,0,12/0,4,17,2");
}
//  - a deletion of a copy saved after an edit of another copy, on a device
//    that had not seen the edit, deletes the edited value too: a stream
//    names the deleted value only (4 steps, from seed 110114).
TEST(ExchangeConvergeRegression, DeletionOfALaterCopyFollowsTheEdit) {
  converge::stream_transport t;
  converge::replay_scenario(t, "3:0,1,4,4,3/0,2,3,4,3/1,1,18,4/1,2,7,4");
}

//  - a record that survived a deletion, through a key change made after
//    an edit elsewhere, arrived dated at its survival and was not replayed
//    into the edited value, so its old value came back beside it (5 steps,
//    from seed 190244).
TEST(ExchangeConvergeRegression, SurvivorOfADeletionFollowsAnEarlierEdit) {
  converge::stream_transport t;
  converge::replay_scenario(t, "5:1,2,3,4,1/0,4,13,0/0,2,7,4/1,3,10,1,0/1,4,17,4");
}

//  - a deletion made where a further link of the record had arrived in
//    its second is dated by the clock, not after the link (only the index
//    that added a link dates later changes after it), so a key change made
//    elsewhere a second later outlives it (7 steps, from seed 210173).
TEST(ExchangeConvergeRegression, ALinkReceivedDatesNothingLater) {
  converge::stream_transport t;
  converge::replay_scenario(t, "3:0,1,5,4,3/0,1,12/0,0,3,4,0/1,3,15,4/0,0,13,0/0,0,6,4/1,3,10,0,2");
}

//  - a key change of a record that its device then edited itself, before
//    it knew of another device's edit of the same record, is a change of
//    its own fork: it does not keep the other fork alive against a
//    deletion that fork lost (6 steps, from seed 190244 again).
TEST(ExchangeConvergeRegression, AChangeBeforeItsOwnForkBelongsToThatFork) {
  converge::stream_transport t;
  converge::replay_scenario(t, "5:1,2,3,4,1/0,4,13,0/0,2,7,4/1,3,10,1,0/1,4,17,4/1,3,17,4");
}

//  - a link deleted with its record, where an edit of another copy of the
//    value made later moved that copy on: the link is gone, not on the
//    edited value (5 steps, from seed 280118).
TEST(ExchangeConvergeRegression, ALinkDeletedWithItsCopyBeforeAnotherCopysEdit) {
  converge::stream_transport t;
  converge::replay_scenario(t, "4:0,3,5,4,0/0,1,5,4,3/1,3,18,4/0,1,15,4/0,1,11,3");
}

// The soak (bench/converge-soak): KIV_CONVERGE_SCENARIOS scenarios from
// KIV_CONVERGE_SEED; nothing without them. KIV_CONVERGE_REPLAY plays one
// tape instead (a shrunk failure prints its own).
TEST(ExchangeConvergeSoak, Scenarios) {
  if (const char* replay = std::getenv("KIV_CONVERGE_REPLAY"); replay && *replay) {
    converge::stream_transport t;
    (void)std::fprintf(stderr, "%s", converge::replay_scenario(t, replay).log.c_str());
    return;
  }
  long count = env_number("KIV_CONVERGE_SCENARIOS", 0);
  long first = env_number("KIV_CONVERGE_SEED", 1000);
  if (count == 0) GTEST_SKIP() << "set KIV_CONVERGE_SCENARIOS to soak";
  for (long s = 0; s < count; ++s) run_scenario(static_cast<unsigned>(first + s));
}

// Document names carry the wall-clock time they were made at and locked
// values a fresh random salt; two plays of one scenario differ only there.
std::string without_document_names(const std::string& log) {
  return std::regex_replace(log, std::regex("(blobs/|kivc:)[^' ]*"), "*");
}

// A seed's tape replayed is the same scenario, step for step, and draws the
// same again.
TEST(ExchangeConvergeTape, ReplayPlaysTheSameScenario) {
  converge::stream_transport t1, t2;
  converge::played seeded = converge::run_scenario(t1, 7);
  converge::played again = converge::replay_scenario(t2, seeded.tape);
  EXPECT_EQ(again.tape, seeded.tape);
  EXPECT_EQ(without_document_names(again.log), without_document_names(seeded.log));
  EXPECT_NE(seeded.log.find(" set '"), std::string::npos) << seeded.log;  // the seed edits a value
}

// Shrinking keeps exactly the steps a failure needs, in their order.
TEST(ExchangeConvergeTape, ShrinkKeepsOnlyTheStepsAFailureNeeds) {
  const std::vector<std::vector<int>> needs = {{7, 19}, {0}, {29}, {3, 14, 28}, {}};
  for (const auto& need : needs) {
    converge::tape t;
    for (int i = 0; i < 30; ++i) t.push_back({i, 1});
    auto fails = [&](const converge::tape& c) {
      size_t at = 0;
      for (const auto& step : c)
        if (at < need.size() && step[0] == need[at]) ++at;
      return at == need.size();
    };
    int replays = 0;
    converge::tape got = converge::shrink_tape(t, fails, 400, &replays);
    converge::tape want;
    for (int i : need) want.push_back({i, 1});
    EXPECT_EQ(got, want) << converge::tape_text(3, got);
    EXPECT_LT(replays, 400);
  }
}

// A tape's text reads back as the same tape; malformed texts are refused.
TEST(ExchangeConvergeTape, TextRoundTripsAndRefusesMalformedTapes) {
  converge::tape t = {{0, 1, 12}, {}, {3}};
  int n = 0;
  converge::tape back;
  ASSERT_TRUE(converge::tape_parse(converge::tape_text(4, t), n, back));
  EXPECT_EQ(n, 4);
  EXPECT_EQ(back, t);
  for (const char* bad : {"", "4", ":1,2", "9:1", "1:1", "3:1,-2", "3:1,,2", "3:x"})
    EXPECT_FALSE(converge::tape_parse(bad, n, back)) << bad;
}

}  // namespace
