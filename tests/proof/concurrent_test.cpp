// Concurrent use: 8 writer processes (saves with overlapping values, key
// edits, deletions), a compaction loop and 2 lock-free readers recalling
// throughout, for a bounded time; then the invariants hold (the harness's
// reading and the engine's checker), every save that reported an id is
// found under that id unless a writer deleted it, no id was reported for
// two values, and no reader ever saw a value its record did not hold. And two
// handles in one process, on two threads, exclude each other through the
// lock. Seeds come from KIV_PROOF_SEED (default fixed) and are printed on
// failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "engine/kiv.h"
#include "engine/store.h"
#include "history/history.h"
#include "platform/platform.h"
#include "proof_check.h"
#include "proof_view.h"
#include "testutil/testutil.h"

namespace {

unsigned base_seed() {
  const char* s = std::getenv("KIV_PROOF_SEED");
  return s ? static_cast<unsigned>(std::strtoul(s, nullptr, 10)) : 20250301u;
}

TEST(proof_concurrent, writers_and_readers) {
  constexpr int kWriters = 8, kReaders = 2, kCompactor = kWriters + kReaders;
  const long ms = 3000;
  unsigned seed = base_seed();
  SCOPED_TRACE("KIV_PROOF_SEED=" + std::to_string(seed));
  kivtest::temp_dir tmp;
  std::string dir = tmp / "index";
  proof::make_fixture(dir);

  std::vector<kivtest::run_result> results(kCompactor + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i <= kCompactor; ++i) {
    threads.emplace_back([&, i] {
      std::vector<std::string> a{dir};
      if (i < kWriters)
        a.insert(a.end(), {"writer", std::to_string(i), std::to_string(seed + static_cast<unsigned>(i)),
                           std::to_string(ms)});
      else if (i < kCompactor)
        a.insert(a.end(),
                 {"reader", std::to_string(seed + 100u + static_cast<unsigned>(i)), std::to_string(ms)});
      else
        a.insert(a.end(), {"compactor", std::to_string(seed + 200u), std::to_string(ms)});
      results[static_cast<size_t>(i)] = proof::run_op(a);
    });
  }
  for (auto& t : threads) t.join();

  const auto& comp = results[kCompactor];
  EXPECT_EQ(comp.status, 0) << "compactor:\n" << comp.out << comp.err;
  EXPECT_NE(comp.out.find("compactions "), std::string::npos) << comp.out;
  EXPECT_EQ(comp.out.find("compactions 0\n"), std::string::npos) << "no compaction ran";
  EXPECT_EQ(comp.out.find("err "), std::string::npos) << comp.out;

  // What the writers did: (id, value) pairs each record held at some
  // moment (writers never link or replace values, so one value per id).
  std::set<std::pair<long, std::string>> held;
  std::map<long, std::string> value_of;
  std::set<long> deleted;
  long puts = 0;
  for (int i = 0; i < kWriters; ++i) {
    const auto& r = results[static_cast<size_t>(i)];
    ASSERT_EQ(r.status, 0) << "writer " << i << ":\n" << r.err;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("err ", 0) == 0) ADD_FAILURE() << "writer " << i << ": " << line;
      if (line.rfind("del ", 0) == 0) deleted.insert(std::strtol(line.c_str() + 4, nullptr, 10));
      if (line.rfind("put ", 0) != 0) continue;
      size_t sp = line.find(' ', 4);
      long id = std::strtol(line.c_str() + 4, nullptr, 10);
      std::string v = line.substr(sp + 1);
      held.emplace(id, v);
      ++puts;
      auto [it, fresh] = value_of.emplace(id, v);
      if (!fresh && it->second != v)
        ADD_FAILURE() << "id " << id << " reported for two values: '" << it->second << "' and '" << v << "'";
    }
  }
  ASSERT_GT(puts, 0);
  for (const auto& [id, vals] : proof::view_of(dir))
    for (const auto& v : vals.values) held.emplace(id, v);  // the fixture's and the final state

  for (int i = kWriters; i < kWriters + kReaders; ++i) {
    const auto& r = results[static_cast<size_t>(i)];
    EXPECT_EQ(r.status, 0) << "reader " << i << ":\n" << r.err;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("err ", 0) == 0) ADD_FAILURE() << "reader " << i << ": " << line;
      if (line.rfind("saw ", 0) != 0) continue;
      size_t sp = line.find(' ', 4);
      long id = std::strtol(line.c_str() + 4, nullptr, 10);
      if (!held.count({id, line.substr(sp + 1)}))
        ADD_FAILURE() << "reader " << i << " saw a value never held: " << line;
    }
  }

  EXPECT_EQ(proof::join(proof::index_problems(dir)), "");
  EXPECT_EQ(proof::join(proof::posting_mismatches(dir)), "");
  EXPECT_EQ(proof::join(proof::check_problems(dir)), "");
  tomb_set dead;
  ASSERT_EQ(tomb_set_load(dir.c_str(), dead), 0);
  auto view = proof::view_of(dir);
  int missing = 0;
  for (const auto& [id, v] : value_of) {
    // Only a writer's own values are deleted, and only by that writer;
    // a compaction may have dropped the record and forgotten its tombstone,
    // so a deleted id is told by the writers' reports.
    if (deleted.count(id)) continue;
    auto it = view.find(id);
    bool ok = it != view.end() &&
              std::find(it->second.values.begin(), it->second.values.end(), v) != it->second.values.end();
    if (!ok && ++missing <= 10) ADD_FAILURE() << "saved as " << id << " and not found: " << v;
  }
  EXPECT_EQ(missing, 0);
  std::printf("seed %u: %ld saves reported, %zu deletions, %s\n", seed, puts, deleted.size(),
              comp.out.substr(0, comp.out.find('\n')).c_str());
}

// Two handles on one directory in one process: while one thread holds the
// lock, the other's writer waits; neither ever runs inside the other.
TEST(proof_threads, two_handles_exclude_each_other) {
  kivtest::temp_dir tmp;
  std::string dir = tmp / "index";
  constexpr int kRounds = 40;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<long> ids[2];
  auto work = [&](int t) {
    kiv_index ix{};
    ASSERT_EQ(kiv_open(&ix, dir.c_str()), 0);
    for (int i = 0; i < kRounds; ++i) {
      {
        kiv_write_lock lock(&ix);
        ASSERT_TRUE(lock.ok());
        if (inside.fetch_add(1) != 0) overlap = true;
        kiv_sleep_ms(1);  // widen the window a second holder would use
        if (inside.fetch_sub(1) != 1) overlap = true;
      }
      long id =
          kiv_put(&ix, "thread" + std::to_string(t), "value " + std::to_string(t) + "-" + std::to_string(i));
      ASSERT_GT(id, 0);
      ids[t].push_back(id);
    }
    kiv_close(&ix);
  };
  {
    kiv_index ix{};
    ASSERT_EQ(kiv_open(&ix, dir.c_str()), 0);  // create it before the race
    kiv_close(&ix);
  }
  std::thread a(work, 0), b(work, 1);
  a.join();
  b.join();
  EXPECT_FALSE(overlap.load()) << "both handles held the lock at once";
  std::set<long> all(ids[0].begin(), ids[0].end());
  all.insert(ids[1].begin(), ids[1].end());
  EXPECT_EQ(all.size(), static_cast<size_t>(2 * kRounds)) << "an id was given twice";
  EXPECT_EQ(*all.rbegin(), 2 * kRounds);
  EXPECT_EQ(proof::join(proof::index_problems(dir)), "");
  EXPECT_EQ(proof::join(proof::posting_mismatches(dir)), "");
}

}  // namespace
