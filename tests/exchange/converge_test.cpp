// Convergence: several indexes with skewed clocks make random changes and
// exchange their merge streams (--export | --import) between random pairs in
// random order. Once the changes stop, a few rounds of exchange between all
// pairs must bring every index to the same state, that state must be the
// one an oracle computes from the global log of changes (the later change
// wins, a tie goes to the removal), and every index must pass --check.
//
// The oracle dates each change as the index does: the device's clock, or
// one second after the latest change of that value the device already knew
// of when that is not earlier. What a device knows grows with each stream it
// imports.
//
// Scenarios are seeded; a failure prints its seed and its log of steps.
// KIV_CONVERGE_SCENARIOS and KIV_CONVERGE_SEED (environment) run a soak of
// many more (bench/converge-soak); KIV_CONVERGE_TRACE prints every log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli_script.h"

using kivtest::kiv_env;

namespace {

constexpr long T0 = 1767225600;  // 2026-01-01T00:00:00Z

struct change {
  std::string value;
  bool live;  // a save or a key change (live) or a deletion (removal)
  long stamp;
};

struct device {
  kiv_env env;
  long skew = 0;
  std::set<size_t> known;  // indexes into the global log
};

struct world {
  std::vector<std::unique_ptr<device>> devs;
  std::vector<change> log;
  long now = T0;  // the global clock
  std::ostringstream trace;
  std::mt19937 rng;
  bool wide;  // the wider operations too (the cases kept from before them replay without)

  world(unsigned seed, int n, bool wide_ops) : rng(seed), wide(wide_ops) {
    static const long skews[] = {0, -2, 1, 3, -3600};
    for (int i = 0; i < n; ++i) {
      auto d = std::make_unique<device>();
      d->skew = skews[i % 5];
      devs.push_back(std::move(d));
    }
  }
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

  kivtest::run_result run(device& d, const std::vector<std::string>& args, const std::string& input = {}) {
    kivtest::run_opts o = d.env.opts(input);
    o.binary = KIV_TESTCLOCK_BINARY;
    o.env["KIV_TEST_NOW"] = std::to_string(now + d.skew);
    return kivtest::run_kiv(args, o);
  }

  // The stamp the device gives a change of value.
  long stamp_for(device& d, const std::string& value) {
    long s = now + d.skew;
    for (size_t k : d.known)
      if (log[k].value == value && log[k].stamp + 1 > s) s = log[k].stamp + 1;
    return s;
  }
  void record(device& d, const std::string& value, bool live) {
    log.push_back({value, live, stamp_for(d, value)});
    d.known.insert(log.size() - 1);
  }

  // Live values on a device: value -> id and its keys (canonical, sorted).
  std::map<std::string, std::pair<long, std::string>> state(device& d) {
    std::map<std::string, std::pair<long, std::string>> out;
    auto r = run(d, {"--dump"});
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
      size_t m = line.find("-v ");
      if (m == std::string::npos) continue;
      std::string value = line.substr(m + 3);
      std::istringstream ks(line.substr(0, m));
      std::vector<std::string> keys;
      for (std::string k; ks >> k;) {
        for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        keys.push_back(k);
      }
      std::sort(keys.begin(), keys.end());
      keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
      std::string joined;
      for (auto& k : keys) joined += k + " ";
      out[value] = {0, joined};
    }
    return out;
  }
  long id_of(device& d, const std::string& value) {
    auto f = run(d, {"--find", value});
    std::istringstream in(f.out);
    std::string line;
    while (std::getline(in, line)) {
      size_t bar = line.find('|');
      if (bar != std::string::npos && line.substr(bar + 1) == value) return std::atol(line.c_str());
    }
    return 0;
  }

  void exchange(int from, int to) {
    device& a = *devs[static_cast<size_t>(from)];
    device& b = *devs[static_cast<size_t>(to)];
    auto e = run(a, {"--export"});
    ASSERT_EQ(e.status, 0) << e.err;
    auto i = run(b, {"--import"}, e.out);
    ASSERT_EQ(i.status, 0) << "import " << from << "->" << to << ": " << i.err << "\n" << trace.str();
    b.known.insert(a.known.begin(), a.known.end());
    trace << "  " << from << " -> " << to << "\n";
  }

  void step() {
    static const char* values[] = {"alpha", "beta|with bar", "gamma", "delta", "epsilon", "zeta"};
    static const char* keys[] = {"a", "b", "c", "d"};
    now += pick(2);  // events share a second half the time
    int who = pick(static_cast<int>(devs.size()));
    device& d = *devs[static_cast<size_t>(who)];
    int kind = pick(wide ? 14 : 10);
    if (kind >= 10) {
      wider_step(who, kind);
      return;
    }
    if (kind < 3) {
      exchange(who, (who + 1 + pick(static_cast<int>(devs.size()) - 1)) % static_cast<int>(devs.size()));
      return;
    }
    std::string v = values[pick(6)];
    if (kind < 6) {  // save (new, again with a key, or a deleted value back)
      std::string k = keys[pick(4)];
      auto r = run(d, {"-v", v, k});
      ASSERT_EQ(r.status, 0) << r.err;
      record(d, v, true);
      trace << "  " << who << " save '" << v << "' " << k << " @" << log.back().stamp << "\n";
      return;
    }
    long id = id_of(d, v);
    if (kind < 8) {
      if (id == 0) return;
      auto r = run(d, {"-y", "--del", std::to_string(id)});
      ASSERT_EQ(r.status, 0) << r.err;
      record(d, v, false);
      trace << "  " << who << " del '" << v << "' @" << log.back().stamp << "\n";
      return;
    }
    if (kind < 9) {
      if (id == 0) return;
      std::string k = keys[pick(4)];
      auto r = run(d, {"--update", std::to_string(id), "--", "-" + k});
      if (r.status != 0) return;  // the record lacked the key: nothing changed
      record(d, v, true);
      trace << "  " << who << " untag '" << v << "' " << k << " @" << log.back().stamp << "\n";
      return;
    }
    auto r = run(d, {"-y", "--compact"});
    ASSERT_EQ(r.status, 0) << r.err;
    trace << "  " << who << " compact\n";
  }

  // The values live on a device under KEY (canonical).
  std::vector<std::string> under(device& d, const std::string& key) {
    std::vector<std::string> out;
    for (auto& [v, k] : state(d))
      if ((" " + k.second).find(" " + key + " ") != std::string::npos) out.push_back(v);
    return out;
  }

  // Operations beyond saves, deletions and key removals: a tag renamed on
  // every record, every record under a tag deleted, an index copied to a
  // new device, and deletions forgotten by every device once all agree.
  void wider_step(int who, int kind) {
    static const char* keys[] = {"a", "b", "c", "d"};
    device& d = *devs[static_cast<size_t>(who)];
    if (kind == 10) {  // --rename OLD NEW: a key change of each record under OLD
      std::string from = keys[pick(4)], to = keys[pick(4)];
      if (from == to) return;
      std::vector<std::string> hit = under(d, from);
      auto r = run(d, {"-y", "--rename", from, to});
      if (r.status != 0) return;  // nothing under OLD: nothing changed
      for (auto& v : hit) record(d, v, true);
      trace << "  " << who << " rename " << from << " " << to << " (" << hit.size() << ") @" << (now + d.skew) << "\n";
      return;
    }
    if (kind == 11) {  // --del-under KEY: a deletion of each record under KEY
      std::string k = keys[pick(4)];
      std::vector<std::string> hit = under(d, k);
      auto r = run(d, {"-y", "--del-under", k});
      if (hit.empty()) return;
      ASSERT_EQ(r.status, 0) << r.err;
      for (auto& v : hit) record(d, v, false);
      trace << "  " << who << " del-under " << k << " (" << hit.size() << ") @" << (now + d.skew) << "\n";
      return;
    }
    if (kind == 12) {  // an index directory copied to a new device
      if (devs.size() >= 5) return;
      auto c = std::make_unique<device>();
      std::error_code ec;
      std::filesystem::copy(d.env.home, c->env.home,
                            std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing,
                            ec);
      ASSERT_FALSE(ec) << ec.message();
      static const long skews[] = {0, -2, 1, 3, -3600};
      c->skew = skews[(devs.size() + 2) % 5];
      c->known = d.known;
      devs.push_back(std::move(c));
      trace << "  " << who << " cloned to " << devs.size() - 1 << "\n";
      return;
    }
    if (pick(3) != 0) return;  // the full sync below is the costliest step
    // Every device syncs with every other, then forgets what was deleted.
    // Forgetting before all agree may bring an older copy back; after,
    // the deleted values are gone everywhere, so their history goes too.
    all_pairs();
    for (auto& e : devs) {
      auto r = run(*e, {"-y", "--compact", "--forget-deleted"});
      ASSERT_EQ(r.status, 0) << r.err;
    }
    std::set<std::string> live = oracle();
    std::vector<change> kept;
    std::map<size_t, size_t> moved;
    for (size_t i = 0; i < log.size(); ++i)
      if (live.count(log[i].value)) {
        moved[i] = kept.size();
        kept.push_back(log[i]);
      }
    log = kept;
    for (auto& e : devs) {
      std::set<size_t> k;
      for (size_t i : e->known)
        if (moved.count(i)) k.insert(moved[i]);
      e->known = k;
    }
    trace << "  all sync, compact --forget-deleted\n";
  }

  void all_pairs() {
    int n = static_cast<int>(devs.size());
    for (int a = 0; a < n; ++a)
      for (int b = 0; b < n; ++b)
        if (a != b) exchange(a, b);
  }

  std::set<std::string> oracle() const {
    std::map<std::string, const change*> last;
    for (const change& c : log) {
      auto it = last.find(c.value);
      if (it == last.end() || c.stamp > it->second->stamp || (c.stamp == it->second->stamp && !c.live))
        last[c.value] = &c;
    }
    std::set<std::string> live;
    for (auto& [v, c] : last)
      if (c->live) live.insert(v);
    return live;
  }
};

void run_scenario(unsigned seed, bool wide = true) {
  std::mt19937 shape(seed);
  int n = 3 + static_cast<int>(shape() % 3);
  int steps = 20 + static_cast<int>(shape() % 20);
  world w(seed, n, wide);
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (int i = 0; i < steps; ++i) {
    w.step();
    if (::testing::Test::HasFatalFailure()) {
      ADD_FAILURE() << "seed " << seed << "\n" << w.trace.str();
      return;
    }
  }
  // Changes stop: rounds of all-pairs exchange until nothing changes.
  w.now += 1;
  std::vector<std::map<std::string, std::pair<long, std::string>>> states;
  bool same = false;
  for (int round = 0; round < 3 && !same; ++round) {
    w.all_pairs();
    states.clear();
    for (auto& d : w.devs) states.push_back(w.state(*d));
    same = std::all_of(states.begin(), states.end(), [&](auto& s) { return s == states[0]; });
  }
  std::ostringstream got;
  for (size_t i = 0; i < states.size(); ++i) {
    got << "index " << i << ":";
    for (auto& [v, k] : states[i]) got << " [" << v << ": " << k.second << "]";
    got << "\n";
  }
  EXPECT_TRUE(same) << "seed " << seed << ": not converged after 3 rounds\n" << got.str() << w.trace.str();
  std::set<std::string> live;
  for (auto& [v, k] : states[0]) live.insert(v);
  std::set<std::string> want = w.oracle();
  EXPECT_EQ(live, want) << "seed " << seed << ": the oracle disagrees\n" << got.str() << w.trace.str();
  if (std::getenv("KIV_CONVERGE_TRACE")) std::fprintf(stderr, "seed %u\n%s", seed, w.trace.str().c_str());
  for (size_t i = 0; i < w.devs.size(); ++i) {
    auto c = w.run(*w.devs[i], {"--check"});
    EXPECT_EQ(c.status, 0) << "seed " << seed << " index " << i << ": " << c.out << c.err;
  }
}

long env_number(const char* name, long fallback) {
  const char* s = std::getenv(name);
  return s && *s ? std::atol(s) : fallback;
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
TEST(ExchangeConvergeRegression, TagDeletionAfterAKeyChange) { run_scenario(9028); }

// The soak (bench/converge-soak): KIV_CONVERGE_SCENARIOS scenarios from
// KIV_CONVERGE_SEED; nothing without them.
TEST(ExchangeConvergeSoak, Scenarios) {
  long count = env_number("KIV_CONVERGE_SCENARIOS", 0);
  long first = env_number("KIV_CONVERGE_SEED", 1000);
  if (count == 0) GTEST_SKIP() << "set KIV_CONVERGE_SCENARIOS to soak";
  for (long s = 0; s < count; ++s) run_scenario(static_cast<unsigned>(first + s));
}

}  // namespace
