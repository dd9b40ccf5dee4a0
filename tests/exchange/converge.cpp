// converge.cpp - the convergence proof's world (see converge.h).
#include "converge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iterator>

#include "engine/store.h"

namespace converge {

namespace {
constexpr long kSkews[] = {0, -2, 1, 3, -3600};
}

long env_number(const char* name, long fallback) {
  const char* s = std::getenv(name);
  return s && *s ? std::atol(s) : fallback;
}

world::world(unsigned seed, int n, const options& o, transport& t) : rng(seed), opt(o), link(&t) {
  for (int i = 0; i < n; ++i) {
    auto d = std::make_unique<device>();
    d->skew = kSkews[i % 5];
    devs.push_back(std::move(d));
  }
}

int world::pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

kivtest::run_result world::run(device& d, const std::vector<std::string>& args, const std::string& input) {
  kivtest::run_opts o = d.env.opts(input);
  o.binary = KIV_TESTCLOCK_BINARY;
  o.env["KIV_TEST_NOW"] = std::to_string(now + d.skew);
  return kivtest::run_kiv(args, o);
}

void world::learn(device& to, const std::set<size_t>& from) {
  std::set<std::string> held;
  for (const auto& [v, keys] : state_of(to)) held.insert(v);
  std::map<std::string, std::string> gone = deletions(to);
  for (const std::string& v : values_seen())
    if (gone.count(content_hash(v))) held.insert(v);
  for (size_t i : from)
    if (held.count(log[i].value)) to.known.insert(i);
}

long world::stamp_for(device& d, const std::string& value) {
  long s = now + d.skew;
  for (size_t k : d.known)
    if (log[k].value == value && log[k].stamp + 1 > s) s = log[k].stamp + 1;
  return s;
}

void world::record(device& d, const std::string& value, bool live, std::vector<std::string> attach,
                   std::vector<std::string> remove) {
  log.push_back({value, live, stamp_for(d, value), std::move(attach), std::move(remove)});
  d.known.insert(log.size() - 1);
}

state world::state_of(device& d) {
  state out;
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
    out[value] = joined;
  }
  return out;
}

long world::id_of(device& d, const std::string& value) {
  auto f = run(d, {"--find", value});
  std::istringstream in(f.out);
  std::string line;
  while (std::getline(in, line)) {
    size_t bar = line.find('|');
    if (bar != std::string::npos && line.substr(bar + 1) == value) return std::atol(line.c_str());
  }
  return 0;
}

void world::step() {
  static const char* values[] = {"alpha", "beta|with bar", "gamma", "delta", "epsilon", "zeta"};
  static const char* keys[] = {"a", "b", "c", "d"};
  now += pick(2);  // events share a second half the time
  int who = pick(static_cast<int>(devs.size()));
  device& d = *devs[static_cast<size_t>(who)];
  int kind = pick(opt.wide ? (opt.more ? 16 : 14) : 10);
  if (kind >= 14) {
    more_step(who, kind);
    return;
  }
  if (kind >= 10) {
    wider_step(who, kind);
    return;
  }
  if (kind < 3) {
    link->step(*this, who);
    return;
  }
  std::string v;
  if (opt.wide && opt.more) {
    int n = pick(6 + static_cast<int>(docs.size()));
    v = n < 6 ? std::string(values[n]) : std::next(docs.begin(), n - 6)->first;
  } else {
    v = values[pick(6)];
  }
  if (kind < 6) {  // save (new, again with a key, or a deleted value back)
    std::string k = keys[pick(4)];
    // A document's path is saved again only where the document is live: a
    // deleted one's body is gone from this device.
    if (docs.count(v) && id_of(d, v) == 0) return;
    auto r = run(d, {"-v", v, k});
    ASSERT_EQ(r.status, 0) << r.err;
    record(d, v, true, {k});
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
    record(d, v, true, {}, {k});
    trace << "  " << who << " untag '" << v << "' " << k << " @" << log.back().stamp << "\n";
    return;
  }
  auto r = run(d, {"-y", "--compact"});
  ASSERT_EQ(r.status, 0) << r.err;
  trace << "  " << who << " compact\n";
}

std::map<std::string, std::string> world::deletions(device& d) {
  std::map<std::string, std::string> out;
  std::string p = d.env.home + "/.kiv/tomb";
  if (!kivtest::file_exists(p)) return out;
  std::istringstream in(kivtest::read_file(p));
  for (std::string line; std::getline(in, line);) {
    size_t a = line.find('|'), b = a == std::string::npos ? a : line.find('|', a + 1);
    if (b == std::string::npos) continue;
    out[line.substr(b + 1)] = line.substr(a + 1, b - a - 1);
  }
  return out;
}

std::set<std::string> world::values_seen() const {
  std::set<std::string> out;
  for (const change& c : log) out.insert(c.value);
  return out;
}

long epoch_of(const std::string& stamp) {
  std::tm tm{};
  if (!strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm)) return 0;
  return static_cast<long>(timegm(&tm));
}

std::vector<std::string> world::under(device& d, const std::string& key) {
  std::vector<std::string> out;
  for (auto& [v, k] : state_of(d))
    if (!links.count(v) && (" " + k).find(" " + key + " ") != std::string::npos) out.push_back(v);
  return out;
}

void world::more_step(int who, int kind) {
  static const char* values[] = {"alpha", "beta|with bar", "gamma", "delta", "epsilon", "zeta"};
  static const char* keys[] = {"a", "b", "c", "d"};
  device& d = *devs[static_cast<size_t>(who)];
  if (kind == 14) {  // a document under a key; its body holds a line that reads like a deletion
    std::string k = keys[pick(4)];
    std::string body = "document " + std::to_string(made++) + " of device " + std::to_string(who) + "\nD|" +
                       "2020-01-01T00:00:00Z|" + content_hash("alpha") + "\n";
    auto r = run(d, {"--doc", k}, body);
    ASSERT_EQ(r.status, 0) << r.err;
    size_t bar = r.out.find('|');
    ASSERT_NE(bar, std::string::npos) << r.out;
    std::string v = r.out.substr(bar + 1);
    while (!v.empty() && v.back() == '\n') v.pop_back();
    docs[v] = body;
    record(d, v, true, {k});
    trace << "  " << who << " doc '" << v << "' " << k << " @" << log.back().stamp << "\n";
    return;
  }
  // A further link on a record live here.
  std::string v = values[pick(6)];
  long id = id_of(d, v);
  if (id == 0) return;
  std::string l = "link " + std::to_string(made++);
  auto r = run(d, {"--add", std::to_string(id), "-v", l});
  ASSERT_EQ(r.status, 0) << r.err;
  links[l] = {v, log.size()};
  record(d, v, true);  // a change of the record: it survives a deletion made before it
  trace << "  " << who << " link '" << l << "' on '" << v << "' @" << log.back().stamp << "\n";
}

std::string world::check_more(device& d, const state& s) const {
  std::ostringstream out;
  for (const auto& [v, keys] : s) {
    auto doc = docs.find(v);
    if (doc == docs.end()) continue;
    std::string file = d.env.home + "/.kiv/" + v;
    std::string body = kivtest::file_exists(file) ? kivtest::read_file(file) : "(no file)";
    if (body != doc->second) out << "'" << v << "' holds '" << body << "', not '" << doc->second << "'\n";
  }
  for (const auto& [l, info] : links) {
    auto owner = s.find(info.owner), it = s.find(l);
    bool deleted_after = false;
    for (size_t i = info.at; i < log.size(); ++i)
      if (log[i].value == info.owner && !log[i].live) deleted_after = true;
    if (owner == s.end()) {
      if (it != s.end()) out << "'" << l << "' is live without its record '" << info.owner << "'\n";
    } else if (it == s.end()) {
      if (!deleted_after) out << "'" << l << "' is gone from its live record '" << info.owner << "'\n";
    } else if (it->second != owner->second) {
      out << "'" << l << "' is under '" << it->second << "', its record '" << info.owner << "' under '"
          << owner->second << "'\n";
    }
  }
  return out.str();
}

void world::wider_step(int who, int kind) {
  static const char* keys[] = {"a", "b", "c", "d"};
  device& d = *devs[static_cast<size_t>(who)];
  if (kind == 10) {  // --rename OLD NEW: a key change of each record under OLD
    std::string from = keys[pick(4)], to = keys[pick(4)];
    if (from == to) return;
    std::vector<std::string> hit = under(d, from);
    auto r = run(d, {"-y", "--rename", from, to});
    if (r.status != 0) return;  // nothing under OLD: nothing changed
    for (auto& v : hit) record(d, v, true, {to}, {from});
    trace << "  " << who << " rename " << from << " " << to << " (" << hit.size() << ") @" << (now + d.skew)
          << "\n";
    return;
  }
  if (kind == 11) {  // --del-under KEY: a deletion of each record under KEY
    std::string k = keys[pick(4)];
    std::vector<std::string> hit = under(d, k);
    std::map<std::string, std::string> before = deletions(d);
    auto r = run(d, {"-y", "--del-under", k});
    // A record under KEY that was deleted already is deleted again now: its
    // deletion is dated anew by the clock, as the index's file says.
    for (const auto& [hash, time] : deletions(d)) {
      auto was = before.find(hash);
      if (was == before.end() || was->second == time) continue;
      for (const std::string& v : values_seen())
        if (content_hash(v) == hash) {
          log.push_back({v, false, epoch_of(time)});
          d.known.insert(log.size() - 1);
          trace << "  " << who << " del-under " << k << " deletes '" << v << "' again @" << log.back().stamp
                << "\n";
        }
    }
    if (hit.empty()) return;
    ASSERT_EQ(r.status, 0) << r.err;
    for (auto& v : hit) record(d, v, false);
    trace << "  " << who << " del-under " << k << " (" << hit.size() << ") @" << (now + d.skew) << "\n";
    return;
  }
  if (kind == 12) {  // an index directory copied to a new device
    if (!opt.clones || devs.size() >= 5) return;
    auto c = std::make_unique<device>();
    std::error_code ec;
    std::filesystem::copy(
        d.env.home, c->env.home,
        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing, ec);
    ASSERT_FALSE(ec) << ec.message();
    c->skew = kSkews[(devs.size() + 2) % 5];
    c->known = d.known;
    devs.push_back(std::move(c));
    trace << "  " << who << " cloned to " << devs.size() - 1 << "\n";
    return;
  }
  if (pick(3) != 0) return;  // the full sync below is the costliest step
  // Every device syncs with every other, then forgets what was deleted.
  // Forgetting before all agree may bring an older copy back; after, the
  // deleted values are gone everywhere, so their history goes too.
  link->full_sync(*this);
  if (::testing::Test::HasFatalFailure()) return;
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
  link->renumbered(moved);
  for (auto it = links.begin(); it != links.end();) {
    if (!live.count(it->second.owner)) {
      it = links.erase(it);  // gone everywhere with its record
      continue;
    }
    size_t at = 0;
    for (const auto& [from, to] : moved)
      if (from < it->second.at) at = to + 1;
    it->second.at = at;
    ++it;
  }
  trace << "  all sync, compact --forget-deleted\n";
}

std::set<std::string> world::oracle() const {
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

std::string world::check_keys(const state& s) const {
  std::ostringstream out;
  for (const auto& [v, joined] : s) {
    if (links.count(v)) continue;  // a link has its record's keys (check_more)
    std::set<std::string> has;
    std::istringstream ks(joined);
    for (std::string k; ks >> k;) has.insert(k);
    long deleted = -1;  // the latest deletion of v
    struct last {
      long attached = -1, removed = -1;
    };
    std::map<std::string, last> keys;
    for (const change& c : log) {
      if (c.value != v) continue;
      if (!c.live) deleted = std::max(deleted, c.stamp);
      for (const auto& k : c.attach) keys[k].attached = std::max(keys[k].attached, c.stamp);
      for (const auto& k : c.remove) keys[k].removed = std::max(keys[k].removed, c.stamp);
    }
    for (const auto& k : has)
      if (!keys.count(k) || keys[k].attached < 0)
        out << "'" << v << "' has " << k << ", never attached to it\n";
    for (const auto& [k, l] : keys) {
      if (l.removed >= l.attached && has.count(k))
        out << "'" << v << "' has " << k << ", removed @" << l.removed << " after it was attached @"
            << l.attached << "\n";
      if (l.attached > l.removed && l.attached > deleted && !has.count(k))
        out << "'" << v << "' lacks " << k << ", attached @" << l.attached << " after its removal @"
            << l.removed << " and deletion @" << deleted << "\n";
    }
  }
  return out.str();
}

void run_scenario(transport& t, unsigned seed, const options& o) {
  std::mt19937 shape(seed);
  int n = 3 + static_cast<int>(shape() % 3);
  int steps = 20 + static_cast<int>(shape() % 20);
  world w(seed, n, o, t);
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (int i = 0; i < steps; ++i) {
    w.step();
    if (::testing::Test::HasFatalFailure()) {
      ADD_FAILURE() << "seed " << seed << "\n" << w.trace.str();
      return;
    }
  }
  // Changes stop: full syncs until nothing changes.
  w.now += 1;
  std::vector<state> states;
  bool same = false;
  for (int round = 0; round < 3 && !same; ++round) {
    t.full_sync(w);
    if (::testing::Test::HasFatalFailure()) {
      ADD_FAILURE() << "seed " << seed << "\n" << w.trace.str();
      return;
    }
    states.clear();
    for (auto& d : w.devs) states.push_back(w.state_of(*d));
    same = std::all_of(states.begin(), states.end(), [&](auto& s) { return s == states[0]; });
  }
  std::ostringstream got;
  for (size_t i = 0; i < states.size(); ++i) {
    got << "index " << i << ":";
    for (auto& [v, k] : states[i]) got << " [" << v << ": " << k << "]";
    got << "\n";
  }
  EXPECT_TRUE(same) << "seed " << seed << ": not converged after 3 full syncs\n"
                    << got.str() << w.trace.str();
  std::set<std::string> live;
  for (auto& [v, k] : states[0])
    if (!w.links.count(v)) live.insert(v);
  EXPECT_EQ(live, w.oracle()) << "seed " << seed << ": the oracle disagrees\n" << got.str() << w.trace.str();
  std::string keys = w.check_keys(states[0]);
  EXPECT_EQ(keys, "") << "seed " << seed << ": the keys disagree with the log\n"
                      << got.str() << w.trace.str();
  for (size_t i = 0; i < w.devs.size(); ++i)
    EXPECT_EQ(w.check_more(*w.devs[i], states[i]), "")
        << "seed " << seed << " index " << i << ": documents or links disagree\n"
        << got.str() << w.trace.str();
  if (std::getenv("KIV_CONVERGE_TRACE")) std::fprintf(stderr, "seed %u\n%s", seed, w.trace.str().c_str());
  // KIV_CONVERGE_KEEP=DIR keeps a failed scenario's homes as DIR/SEED/N.
  if (const char* keep = std::getenv("KIV_CONVERGE_KEEP"); keep && *keep && ::testing::Test::HasFailure())
    for (size_t i = 0; i < w.devs.size(); ++i) {
      std::error_code ec;
      std::string to = std::string(keep) + "/" + std::to_string(seed) + "/" + std::to_string(i);
      std::filesystem::create_directories(to, ec);
      std::filesystem::copy(w.devs[i]->env.home, to, std::filesystem::copy_options::recursive, ec);
    }
  for (size_t i = 0; i < w.devs.size(); ++i) {
    auto c = w.run(*w.devs[i], {"--check"});
    EXPECT_EQ(c.status, 0) << "seed " << seed << " index " << i << ": " << c.out << c.err;
  }
}

// ---------------------------------------------------------------- merge streams

void stream_transport::exchange(world& w, int from, int to) {
  device& a = *w.devs[static_cast<size_t>(from)];
  device& b = *w.devs[static_cast<size_t>(to)];
  auto e = w.run(a, {"--export"});
  ASSERT_EQ(e.status, 0) << e.err;
  auto i = w.run(b, {"--import"}, e.out);
  ASSERT_EQ(i.status, 0) << "import " << from << "->" << to << ": " << i.err << "\n" << w.trace.str();
  w.learn(b, a.known);
  w.trace << "  " << from << " -> " << to << "\n";
}

void stream_transport::step(world& w, int who) {
  int n = static_cast<int>(w.devs.size());
  exchange(w, who, (who + 1 + w.pick(n - 1)) % n);
}

void stream_transport::full_sync(world& w) {
  int n = static_cast<int>(w.devs.size());
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b)
      if (a != b) {
        exchange(w, a, b);
        if (::testing::Test::HasFatalFailure()) return;
      }
}

}  // namespace converge
