// The time slots and the edit log: slot layout, damaged sizes, effective
// times, the chain-following look-up and the purge.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "engine/kiv.h"
#include "engine/store.h"
#include "history/history.h"
#include "testutil/index_fixture.h"
#include "testutil/testutil.h"

using kivtest::file_exists;
using kivtest::read_file;
using kivtest::temp_dir;
using kivtest::write_file;

namespace {

constexpr const char* T1 = "2025-03-01T09:30:00Z";
constexpr const char* T2 = "2025-03-02T09:30:00Z";
constexpr const char* T3 = "2025-03-03T09:30:00Z";
const std::string EMPTY = std::string(20, ' ') + "\n";

struct SlotTest : ::testing::Test {
  temp_dir tmp;
  kivtest::locked_dir lk{tmp.path()};
  const char* dir() const { return tmp.path().c_str(); }
  kiv_lock_token held() { return lk.token(); }
  std::string mts() const { return tmp / "mts"; }
};

TEST_F(SlotTest, LayoutAndReading) {
  std::string t;
  EXPECT_EQ(mts_get(dir(), 3, &t), 0);  // missing file
  ASSERT_EQ(mts_set(held(), 3, T1), 0);
  EXPECT_EQ(read_file(mts()), EMPTY + EMPTY + T1 + "\n");  // 63 bytes, two empty slots first
  EXPECT_EQ(mts_get(dir(), 3, &t), 1);
  EXPECT_EQ(t, T1);
  EXPECT_EQ(mts_get(dir(), 1, &t), 0);
  EXPECT_EQ(mts_get(dir(), 4, &t), 0);
  ASSERT_EQ(mts_set(held(), 1, T2), 0);  // in place: the other slots stay
  EXPECT_EQ(read_file(mts()), std::string(T2) + "\n" + EMPTY + T1 + "\n");
  ASSERT_EQ(mts_clear(held(), 10), 0);  // outside the file: nothing changes
  EXPECT_EQ(read_file(mts()).size(), 63u);
  ASSERT_EQ(mts_clear(held(), 1), 0);
  EXPECT_EQ(mts_get(dir(), 1, &t), 0);
  EXPECT_EQ(mts_clear(held(), 0), 0);
  EXPECT_EQ(sts_clear(held(), 5), 0);  // a missing file

  const struct {
    long id;
    std::string time;
  } bad[] = {{0, T1},
             {-1, T1},
             {1, "2025-03-01T09:30:00"},
             {1, "2025-03-01T09:30:00Z "},
             {1, "2025-13-01T09:30:00Z"},
             {1, "2025-03-01T09:30|00Z"},
             {1, ""}};
  std::string before = read_file(mts());
  for (const auto& b : bad) EXPECT_EQ(mts_set(held(), b.id, b.time), -1) << b.id << " '" << b.time << "'";
  EXPECT_EQ(read_file(mts()), before);  // a refused set never touches the file
}

// Far ids: a gap of empty slots larger than one write, alone and in a batch,
// leaves every slot where it belongs and the others empty.
TEST_F(SlotTest, FarIdsFillTheirGapsWithEmptySlots) {
  const long far = 200000, farther = 400001;
  ASSERT_EQ(mts_set(held(), 2, T1), 0);
  ASSERT_EQ(mts_set(held(), far, T2), 0);
  ASSERT_EQ(slot_set_many(held(), "mts", {3, far + 1, farther}, T3), 0);
  std::string f = read_file(mts());
  ASSERT_EQ(f.size(), static_cast<size_t>(farther) * SLOT_WIDTH);
  std::string t;
  const struct {
    long id;
    const char* want;  // nullptr: empty
  } cases[] = {{1, nullptr},           {2, T1},      {3, T3},       {4, nullptr},
               {far - 1, nullptr},     {far, T2},    {far + 1, T3}, {far + 2, nullptr},
               {farther - 1, nullptr}, {farther, T3}};
  for (const auto& c : cases) {
    EXPECT_EQ(mts_get(dir(), c.id, &t), c.want ? 1 : 0) << c.id;
    if (c.want) {
      EXPECT_EQ(t, c.want) << c.id;
    }
  }
  size_t set = 0;
  for (size_t at = 0; at < f.size(); at += SLOT_WIDTH) set += f.compare(at, SLOT_WIDTH, EMPTY) != 0;
  EXPECT_EQ(set, 5u);
}

// A slot file that exists but is not a file (a directory in its place) is
// an error for every slot, never "empty": a merged deletion must not take
// an unreadable slot for "no local change".
TEST_F(SlotTest, ADirectoryInPlaceOfASlotFileIsAnError) {
  ASSERT_EQ(mkdir(mts().c_str(), 0700), 0);
  std::string t;
  for (long id : {1L, 3L, 100000L}) EXPECT_EQ(mts_get(dir(), id, &t), -1) << id;
  EXPECT_EQ(mts_set(held(), 1, T1), -1);
  EXPECT_EQ(mts_effective(dir(), 100000, T1, &t), -1);
}

TEST_F(SlotTest, SlotContentsThatReadAsEmpty) {
  const std::string cases[] = {
      EMPTY,
      std::string(T1) + "X",  // a stamp not followed by a line feed
      std::string(20, '\0') + "\n",
      "2025-03-01T09:30|00Z\n",
      "2025-03-01 garbage..\n",
  };
  for (const auto& c : cases) {
    write_file(mts(), std::string(T2) + "\n" + c);
    std::string t;
    EXPECT_EQ(mts_get(dir(), 2, &t), 0) << c;
    EXPECT_EQ(t, "");
    EXPECT_EQ(mts_get(dir(), 1, &t), 1);
  }
}

TEST_F(SlotTest, APartialTailKeepsTheWholeSlots) {
  // 50 bytes: two whole slots and an 8-byte tail of a write cut short.
  write_file(mts(), std::string(T1) + "\n" + T2 + "\n" + "2025-03-");
  std::string t;
  EXPECT_EQ(mts_get(dir(), 1, &t), 1);
  EXPECT_EQ(t, T1);
  EXPECT_EQ(mts_get(dir(), 2, &t), 1);
  EXPECT_EQ(mts_get(dir(), 3, &t), 0);   // only the tail reads as empty
  EXPECT_EQ(mts_clear(held(), 3), 0);    // the tail is no slot to clear
  ASSERT_EQ(mts_set(held(), 1, T3), 0);  // the next write cuts the tail first
  EXPECT_EQ(read_file(mts()), std::string(T3) + "\n" + T2 + "\n");
  write_file(mts(), std::string(T1) + "\n" + "2025-03-");
  ASSERT_EQ(mts_set(held(), 3, T3), 0);  // cut to 21, then an empty slot 2 and slot 3
  EXPECT_EQ(read_file(mts()), std::string(T1) + "\n" + EMPTY + T3 + "\n");
}

TEST_F(SlotTest, EffectiveTimesAndForgettingDeadSlots) {
  std::string out;
  ASSERT_EQ(mts_effective(dir(), 1, "2025-01-01T00:00:00Z", &out), 0);
  EXPECT_EQ(out, "2025-01-01T00:00:00Z");
  ASSERT_EQ(mts_set(held(), 1, "2025-02-01T00:00:00Z"), 0);
  ASSERT_EQ(mts_effective(dir(), 1, "2025-01-01T00:00:00Z", &out), 0);
  EXPECT_EQ(out, "2025-02-01T00:00:00Z");  // the mts time; sts empty
  ASSERT_EQ(sts_set(held(), 1, "2025-03-01T00:00:00Z"), 0);
  ASSERT_EQ(mts_effective(dir(), 1, "", &out), 0);
  EXPECT_EQ(out, "2025-03-01T00:00:00Z");
  ASSERT_EQ(sts_effective(dir(), 1, "2025-04-01T00:00:00Z", &out), 0);
  EXPECT_EQ(out, "2025-04-01T00:00:00Z");
  EXPECT_EQ(sts_active(dir()), 1);

  ASSERT_EQ(mts_set(held(), 2, T1), 0);
  ASSERT_EQ(mts_set(held(), 3, T1), 0);
  ASSERT_EQ(tomb_append(held(), 1, T2, ""), 0);
  ASSERT_EQ(tomb_append(held(), 3, T2, ""), 0);
  ASSERT_EQ(mts_forget_dead(held()), 0);
  std::string t;
  EXPECT_EQ(mts_get(dir(), 1, &t), 0);
  EXPECT_EQ(mts_get(dir(), 2, &t), 1);
  EXPECT_EQ(mts_get(dir(), 3, &t), 0);
  EXPECT_EQ(sts_get(dir(), 1, &t), 0);
  EXPECT_EQ(read_file(mts()).size(), 63u);  // never shortened
}

// ---------------------------------------------------------------- edit log

struct EditTest : ::testing::Test {
  temp_dir tmp;
  kivtest::locked_dir lk{tmp.path()};
  const char* dir() const { return tmp.path().c_str(); }
  kiv_lock_token held() { return lk.token(); }
  std::string h(const char* v) const { return content_hash(v); }
  void log(const char* time, const std::string& old_hash, const char* value) {
    ASSERT_EQ(edits_append(held(), time, old_hash, value), 0);
  }
};

TEST_F(EditTest, AppendChecksItsFields) {
  EXPECT_EQ(edits_append(held(), "", h("a"), "b"), -1);
  EXPECT_EQ(edits_append(held(), "x|y", h("a"), "b"), -1);
  EXPECT_EQ(edits_append(held(), T1, "0123", "b"), -1);
  EXPECT_EQ(edits_append(held(), T1, h("a"), "two\nlines"), -1);
  EXPECT_EQ(edits_append(held(), T1, h("a"), std::string(KIV_VALUE_MAX + 1, 'v')), -1);
  EXPECT_EQ(edits_active(dir()), 0);
  log(T1, h("a"), "b|with bar");
  EXPECT_EQ(read_file(tmp / "edits"), std::string(T1) + "|" + h("a") + "|b|with bar\n");
  struct got {
    std::string value;
  } g;
  ASSERT_EQ(edits_each(
                dir(),
                [](std::string_view, std::string_view, std::string_view v, void* u) {
                  static_cast<got*>(u)->value = v;
                  return 0;
                },
                &g),
            0);
  EXPECT_EQ(g.value, "b|with bar");              // everything after the second bar
  EXPECT_EQ(edits_known(dir(), h("a"), T1), 1);  // equal time counts as known
  EXPECT_EQ(edits_known(dir(), h("a"), T2), 0);
  EXPECT_EQ(edits_known(dir(), h("b"), T1), 0);
}

TEST_F(EditTest, ChainLookup) {
  log(T1, h("A"), "B");
  log(T2, h("B"), "C");
  std::string out = "untouched";
  EXPECT_EQ(edits_lookup(dir(), h("A"), "", &out), 1);
  EXPECT_EQ(out, "C");  // A -> B -> C
  out = "untouched";
  EXPECT_EQ(edits_lookup(dir(), h("A"), T2, &out), 0);  // A->B is earlier than T2
  EXPECT_EQ(out, "untouched");
  EXPECT_EQ(edits_lookup(dir(), h("A"), T1, &out), 1);  // an edit in the value's own second reaches it
  EXPECT_EQ(out, "C");
  EXPECT_EQ(edits_lookup(dir(), h("B"), T1, &out), 1);
  EXPECT_EQ(out, "C");
  EXPECT_EQ(edits_lookup(dir(), "nothex", "", &out), 0);
}

TEST_F(EditTest, ChainsDoNotFollowEarlierEditsBackAndCyclesEnd) {
  log(T2, h("A"), "B");
  log(T1, h("B"), "A");  // back to A, but earlier
  std::string out;
  EXPECT_EQ(edits_lookup(dir(), h("A"), "", &out), 1);
  EXPECT_EQ(out, "B");

  temp_dir cyc;
  kivtest::locked_dir cyc_lk{cyc.path()};
  // A -> B -> A -> B ... at increasing times: bounded by the pass limit.
  const char* times[] = {"2025-01-01T00:00:01Z", "2025-01-01T00:00:02Z", "2025-01-01T00:00:03Z",
                         "2025-01-01T00:00:04Z"};
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(edits_append(cyc_lk.token(), times[i], h(i % 2 ? "B" : "A"), i % 2 ? "A" : "B"), 0);
  EXPECT_EQ(edits_lookup(cyc.path().c_str(), h("A"), "", &out), 1);
  EXPECT_EQ(out, "A");
}

TEST_F(EditTest, ShortHashIsOnlyReachedFromZero) {
  write_file(tmp / "edits", std::string(T1) + "|0123456789abcde|X\n" + T1 + "|short\n");
  kiv_edits_mem m;
  ASSERT_EQ(edits_mem_load(dir(), m), 0);
  ASSERT_EQ(m.count, 1);
  EXPECT_EQ(m.hashes[0], 0u);
  EXPECT_EQ(m.mask, 15u);
  std::string out;
  EXPECT_EQ(edits_mem_lookup(m, "0000000000000000", "", &out), 1);
  EXPECT_EQ(out, "X");
  EXPECT_EQ(edits_mem_lookup(m, "0123456789abcde", "", &out), 0);
  edits_mem_free(m);
  EXPECT_EQ(m.count, 0);
}

TEST_F(EditTest, BucketCountFollowsTheEntryCount) {
  for (int i = 0; i < 9; ++i) log(T1, h(std::to_string(i).c_str()), "v");
  kiv_edits_mem m;
  ASSERT_EQ(edits_mem_load(dir(), m), 0);
  EXPECT_EQ(m.count, 9);
  EXPECT_EQ(m.mask, 31u);  // smallest power of two >= 18
}

TEST_F(EditTest, PurgeCollapsesChainsOntoLiveValues) {
  kiv_index index{};
  ASSERT_EQ(kiv_open(&index, dir()), 0);
  long c = kiv_put(&index, "k", "C");
  long other = kiv_put(&index, "k", "Z");
  ASSERT_GT(c, 0);
  ASSERT_GT(other, 0);
  log(T1, h("A"), "B");
  log(T2, h("B"), "C");
  log(T3, h("Y"), "gone");  // no record holds "gone"
  log(T3, h("Z"), "Z");     // an edit to itself
  ASSERT_EQ(edits_purge(held()), 0);
  EXPECT_EQ(read_file(tmp / "edits"), std::string(T1) + "|" + h("A") + "|C\n" + T2 + "|" + h("B") + "|C\n");
  EXPECT_FALSE(file_exists(tmp / "edits.new"));

  ASSERT_EQ(tomb_append(held(), c, T3, h("C")), 0);  // C's record deleted: both lines go
  ASSERT_EQ(edits_purge(held()), 0);
  EXPECT_EQ(read_file(tmp / "edits"), "");
  kiv_close(&index);
}

TEST_F(EditTest, PurgeFailureLeavesTheLogAlone) {
  log(T1, h("A"), "B");
  std::string before = read_file(tmp / "edits");
  ASSERT_EQ(::mkdir((tmp / "tomb").c_str(), 0700), 0);  // the tomb cannot be read
  EXPECT_EQ(edits_purge(held()), -1);
  EXPECT_EQ(read_file(tmp / "edits"), before);
  EXPECT_FALSE(file_exists(tmp / "edits.new"));
}

}  // namespace

namespace {

// Slots only move forward: setting an earlier time keeps the later one, so
// the order in which two devices' streams are merged cannot lower a
// record's edit or survival time.
TEST_F(SlotTest, SettingNeverLowersASlot) {
  for (const char* name : {"mts", "sts"}) {
    auto set = name[0] == 'm' ? mts_set : sts_set;
    auto get = name[0] == 'm' ? mts_get : sts_get;
    ASSERT_EQ(set(held(), 4, T2), 0);
    ASSERT_EQ(set(held(), 4, T1), 0);
    std::string got;
    ASSERT_EQ(get(dir(), 4, &got), 1);
    EXPECT_EQ(got, T2) << name;
    ASSERT_EQ(set(held(), 4, T3), 0);
    ASSERT_EQ(get(dir(), 4, &got), 1);
    EXPECT_EQ(got, T3) << name;
  }
}

}  // namespace
