// converge.cpp - the convergence proof's world (see converge.h).
#include "converge.h"

#include <gtest/gtest-spi.h>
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
const char* const kValues[] = {"alpha", "beta|with bar", "gamma", "delta", "epsilon", "zeta"};
const char* const kKeys[] = {"a", "b", "c", "d"};

// The failures of a replay while it shrinks, held back from the test.
::testing::TestPartResultArray* g_held = nullptr;
// The test's own results before the current play: only later ones stop it.
int g_parts_before = 0;

int parts_now() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info ? info->result()->total_part_count() : 0;
}
}  // namespace

bool stopped() {
  if (g_held) {
    for (int i = 0; i < g_held->size(); ++i)
      if (g_held->GetTestPartResult(i).fatally_failed()) return true;
    return false;
  }
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (!info) return ::testing::Test::HasFatalFailure();
  for (int i = g_parts_before; i < info->result()->total_part_count(); ++i)
    if (info->result()->GetTestPartResult(i).fatally_failed()) return true;
  return false;
}

std::string tape_text(int devices, const tape& t) {
  std::string out = std::to_string(devices) + ":";
  for (size_t i = 0; i < t.size(); ++i) {
    if (i) out += "/";
    for (size_t j = 0; j < t[i].size(); ++j) out += (j ? "," : "") + std::to_string(t[i][j]);
  }
  return out;
}

bool tape_parse(const std::string& text, int& devices, tape& t) {
  size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  devices = static_cast<int>(std::strtol(text.substr(0, colon).c_str(), nullptr, 10));
  if (devices < 2 || devices > 5) return false;
  t.clear();
  std::string rest = text.substr(colon + 1);
  if (rest.empty()) return true;
  std::istringstream steps(rest);
  for (std::string step; std::getline(steps, step, '/');) {
    t.emplace_back();
    std::istringstream draws(step);
    for (std::string d; std::getline(draws, d, ',');) {
      if (d.empty() || d.find_first_not_of("0123456789") != std::string::npos) return false;
      t.back().push_back(static_cast<int>(std::strtol(d.c_str(), nullptr, 10)));
    }
  }
  return true;
}

long env_number(const char* name, long fallback) {
  const char* s = std::getenv(name);
  return s && *s ? std::strtol(s, nullptr, 10) : fallback;
}

world::world(unsigned seed, int n, const options& o, transport& t) : rng(seed), opt(o), link(&t) {
  for (int i = 0; i < n; ++i) {
    auto d = std::make_unique<device>();
    d->skew = kSkews[i % 5];
    devs.push_back(std::move(d));
  }
}

int world::pick(int n) {
  if (n <= 0) return 0;
  int v;
  if (replay) {
    size_t s = drawn.empty() ? 0 : drawn.size() - 1;
    v = s < replay->size() && draw_at < (*replay)[s].size() ? (*replay)[s][draw_at] % n : 0;
    ++draw_at;
  } else {
    v = std::uniform_int_distribution<int>(0, n - 1)(rng);
  }
  if (!drawn.empty()) drawn.back().push_back(v);
  return v;
}

kivtest::run_result world::run(device& d, const std::vector<std::string>& args, const std::string& input,
                               bool tty) {
  kivtest::run_opts o = d.env.opts(input);
  o.binary = KIV_TESTCLOCK_BINARY;
  o.env["KIV_TEST_NOW"] = std::to_string(now + d.skew);
  if (tty) {
    std::string file = answers.path() + "/answers";
    if (!kivtest::file_exists(file)) kivtest::write_file(file, "passphrase\npassphrase\n");
    o.env["KIV_TTY"] = file;
  }
  return kivtest::run_kiv(args, o);
}

std::set<std::string> world::targets(size_t i, bool keys, bool* forked) const {
  const change& c = log[i];
  if (c.edited) return {c.value};  // an edit's own removal of the old value
  bool deletion = !c.live;
  std::set<std::string> out, seen;
  // A deletion names a value, not a record: where the value is still held
  // it deletes that record, elsewhere it follows the value's edits dated
  // at or before it, whichever copy of the value it was made on. That is a
  // limit of the stream, not a choice: a D line carries no record time, and
  // a copy deleted before it ever travelled left its stored time only on
  // the device that deleted it. A receiver that holds the edited value
  // sees the same line whether the deleted copy was the edited record
  // (which the deletion must beat) or a copy saved after the edit
  // elsewhere; nothing it holds (the edit's time against the deletion's,
  // its own record's times, its survival slot) tells the two apart.
  if (deletion && !keys) out.insert(c.value);
  std::vector<std::string> todo{c.value};
  while (!todo.empty()) {
    std::string u = todo.back();
    todo.pop_back();
    if (!seen.insert(u).second) continue;
    std::vector<const edit*> from;
    bool beside = false;  // u lives on beside the edits as a record of its own
    for (const edit& e : edits) {
      if (e.from != u) continue;
      // A save or a key change reaches the edited record only when that
      // record existed when the edit was made: a record of the old value
      // stored later (by its own time) is another record, which the edit
      // does not touch.
      bool reaches = c.record <= e.stamp && (keys || !forked_away(c, e));
      bool by_time = e.stamp <= c.stamp;
      if (deletion ? (by_time || (keys && reaches)) : (reaches && (keys || by_time))) {
        from.push_back(&e);
      } else if (keys && !deletion) {
        // The key change of a copy stored after the edit. Copies of one
        // value are one record wherever they meet (a stream names records
        // by value; the keys of an arriving copy are merged into the
        // record): where the edit met the merged record it took the
        // copy's keys along, where the copy was stored later than the edit
        // it stays the old value with them. Nothing is lost either way;
        // splitting the record back into its copies is not what a merge
        // does. So its key may be on both.
        from.push_back(&e);
        beside = true;
      }
      // A copy of u stored after the edit, met anywhere, merged the edited
      // record's keys into its own: a key change of u may stay on u too.
      if (keys && !deletion)
        for (const change& o : log)
          if (o.value == u && !o.edited && o.record > e.stamp) beside = true;
    }
    if ((from.size() > 1 || beside) && forked) *forked = true;
    if (from.empty() || beside) out.insert(u);
    for (const edit* e : from) todo.push_back(e->to);
  }
  return out;
}

bool world::forked_away(const change& c, const edit& e) const {
  if (!c.live) return false;
  for (const edit& mine : edits)
    if (&mine != &e && mine.from == e.from && mine.seq > c.seq && c.slot.count(mine.by) &&
        !mine.knew.count(static_cast<size_t>(&e - edits.data())))
      return true;
  return false;
}

std::set<std::string> world::final_values(const std::string& v, long record) const {
  std::set<std::string> out, seen;
  std::vector<std::string> todo{v};
  while (!todo.empty()) {
    std::string u = todo.back();
    todo.pop_back();
    if (!seen.insert(u).second) continue;
    bool went = false;
    for (const edit& e : edits)
      if (e.from == u && record <= e.stamp) {
        todo.push_back(e.to);
        went = true;
      }
    if (!went) out.insert(u);
  }
  return out;
}

long world::record_time(device& d, const std::string& v) {
  std::string p = d.env.home + "/.kiv/store";
  if (!kivtest::file_exists(p)) return 0;
  std::string store = kivtest::read_file(p);
  auto field = [](const std::string& line, int n) {
    size_t at = 0;
    for (int i = 0; i < n; ++i) {
      at = line.find('|', at);
      if (at == std::string::npos) return std::string();
      ++at;
    }
    return n < 3 ? line.substr(at, line.find('|', at) - at) : line.substr(at);
  };
  std::string id;
  std::istringstream in(store);
  for (std::string line; std::getline(in, line);)
    if (field(line, 3) == v) {
      id = field(line, 0);
      break;
    }
  if (id.empty()) return 0;
  std::istringstream again(store);
  for (std::string line; std::getline(again, line);)
    if (field(line, 0) == id) return epoch_of(field(line, 1));
  return 0;
}

std::string world::store_value(device& d, long id) {
  std::string p = d.env.home + "/.kiv/store";
  if (!kivtest::file_exists(p)) return {};
  std::istringstream in(kivtest::read_file(p));
  std::string prefix = std::to_string(id) + "|";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) != 0) continue;
    size_t a = line.find('|'), b = line.find('|', a + 1),
           c = b == std::string::npos ? b : line.find('|', b + 1);
    if (c != std::string::npos) return line.substr(c + 1);
  }
  return {};
}

void world::learn(device& to, const std::set<size_t>& from) {
  std::set<std::string> held;
  for (const auto& [v, keys] : state_of(to)) held.insert(v);
  std::map<std::string, std::string> gone = deletions(to);
  for (const std::string& v : values_seen())
    if (gone.count(content_hash(v))) held.insert(v);
  for (size_t i : from) {
    bool held_one = held.count(log[i].value) > 0;
    if (!held_one && !edits.empty())
      for (const std::string& v : targets(i, false)) held_one = held_one || held.count(v) > 0;
    if (held_one) to.known.insert(i);
  }
}

long world::stamp_for(device& d, const std::string& value) {
  long s = now + d.skew;
  for (size_t k : d.known) {
    if (log[k].link && !log[k].slot.count(&d)) continue;
    if (log[k].stamp + 1 > s && (log[k].value == value || (!edits.empty() && targets(k, false).count(value))))
      s = log[k].stamp + 1;
  }
  return s;
}

void world::record(device& d, const std::string& value, bool live, std::vector<std::string> attach,
                   std::vector<std::string> remove) {
  log.push_back(
      {value, live, stamp_for(d, value), std::move(attach), std::move(remove), false, record_time(d, value)});
  log.back().slot.insert(&d);
  log.back().seq = ++seq;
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
    if (bar != std::string::npos && line.substr(bar + 1) == value)
      return std::strtol(line.c_str(), nullptr, 10);
  }
  return 0;
}

std::string world::pick_value() {
  if (!opt.wide || !opt.more) return kValues[pick(6)];
  size_t more = opt.edits ? extra.size() : 0;
  size_t n = static_cast<size_t>(pick(6 + static_cast<int>(docs.size() + more)));
  if (n < 6) return kValues[n];
  if (n < 6 + docs.size()) return doc_order[n - 6];
  return extra[n - 6 - docs.size()];
}

void world::step() {
  drawn.emplace_back();
  draw_at = 0;
  const char* const* keys = kKeys;
  now += pick(2);  // events share a second half the time
  int who = pick(static_cast<int>(devs.size()));
  device& d = *devs[static_cast<size_t>(who)];
  int kind = pick(opt.wide ? (opt.more ? (opt.edits ? 21 : 16) : 14) : 10);
  if (kind >= 16) {
    edit_step(who, kind);
    return;
  }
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
  std::string v = pick_value();
  if (kind < 6) {  // save (new, again with a key, or a deleted value back)
    std::string k = keys[pick(4)];
    // A document's path is saved again only where the document is live: a
    // deleted one's body is gone from this device. So are edited and
    // locked values, which only an edit or a lock makes: a save of one
    // elsewhere would be a second record of it, and an edit that arrives
    // where its new value is already stored is only kept in the log. A
    // value edited away is never saved again: the stream names records by
    // value, so a new record of it could not be told from the edited one.
    if (retired.count(v)) return;
    bool made_only = docs.count(v) || std::find(extra.begin(), extra.end(), v) != extra.end();
    if (made_only && id_of(d, v) == 0) return;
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
  const char* const* values = kValues;
  const char* const* keys = kKeys;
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
    doc_order.push_back(v);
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
  links[l] = {v, log.size(), record_time(d, v)};
  record(d, v, true);  // a change of the record: it survives a deletion made before it
  log.back().link = true;
  trace << "  " << who << " link '" << l << "' on '" << v << "' @" << log.back().stamp << "\n";
}

std::string world::check_more(device& d, const state& s) {
  std::ostringstream out;
  for (const auto& [v, keys] : s) {
    auto doc = docs.find(v);
    if (doc == docs.end()) continue;
    std::string file = d.env.home + "/.kiv/" + (v.rfind("kivc:@", 0) == 0 ? v.substr(6) : v);
    std::string body = kivtest::file_exists(file) ? kivtest::read_file(file) : "(no file)";
    if (body != doc->second) out << "'" << v << "' holds '" << body << "', not '" << doc->second << "'\n";
  }
  for (const auto& [l, info] : links) {
    // The link's record, through its edits.
    std::set<std::string> forks = final_values(info.owner, info.record);
    // The values its record held on the way there: a deletion of one of
    // them, made on a copy of the record before an edit moved the record
    // on, deleted the link with that copy; whether the link had reached
    // the copy that was edited first depends on the order of exchanges.
    std::set<std::string> way{info.owner};
    for (bool grew = true; grew;) {
      grew = false;
      for (const edit& e : edits)
        if (way.count(e.from) && info.record <= e.stamp && way.insert(e.to).second) grew = true;
    }
    auto deleted_after = [&](const std::string& holder) {
      for (size_t i = info.at; i < log.size(); ++i)
        if (!log[i].live && !log[i].edited && (way.count(log[i].value) || targets(i, false).count(holder)))
          return true;
      return false;
    };
    auto it = s.find(l);
    std::string holder = forks.size() == 1 ? *forks.begin() : std::string();
    if (forks.size() > 1 && it == s.end()) {
      // Which fork held it is not known here; it was gone with that fork.
      bool untouched = std::all_of(forks.begin(), forks.end(),
                                   [&](const std::string& f) { return s.count(f) && !deleted_after(f); });
      if (untouched)
        out << "'" << l << "' is gone although every fork of its record '" << info.owner << "' lives\n";
      continue;
    }
    if (forks.size() > 1) {
      long id = id_of(d, l);
      std::string first = id ? store_value(d, id) : std::string();
      if (!forks.count(first)) {
        out << "'" << l << "' is on '" << first << "', not on a fork of its record '" << info.owner << "'\n";
        continue;
      }
      holder = first;
    }
    auto owner = s.find(holder);
    if (owner == s.end()) {
      if (it != s.end()) out << "'" << l << "' is live without its record '" << info.owner << "'\n";
    } else if (it == s.end()) {
      if (!deleted_after(holder))
        out << "'" << l << "' is gone from its live record '" << info.owner << "'\n";
    } else if (it->second != owner->second) {
      out << "'" << l << "' is under '" << it->second << "', its record '" << info.owner << "' under '"
          << owner->second << "'\n";
    }
  }
  return out.str();
}

void world::edit_step(int who, int kind) {
  device& d = *devs[static_cast<size_t>(who)];
  if (kind <= 18) {  // --set: a value of a record live here replaced by a new one
    std::string v = pick_value();
    if (docs.count(v)) return;
    // A record with further links is not edited: two devices that edit it
    // before they meet would each keep the links on their own fork.
    for (const auto& [l, info] : links)
      if (info.owner == v || final_values(info.owner, info.record).count(v)) return;
    long id = id_of(d, v);
    if (id == 0) return;
    std::string to = "edited " + std::to_string(made++);
    auto r = run(d, {"--set", std::to_string(id), "-v", v, "-v", to});
    ASSERT_EQ(r.status, 0) << r.err;
    long t = stamp_for(d, v);
    long r0 = record_time(d, to);  // the record keeps its own time through the edit
    std::set<size_t> knew;
    for (size_t j = 0; j < edits.size(); ++j)
      for (size_t k : d.known)
        if (log[k].seq == edits[j].seq) knew.insert(j);
    log.push_back({v, false, t, {}, {}, true, r0});
    log.back().seq = ++seq;
    d.known.insert(log.size() - 1);
    log.push_back({to, true, t, {}, {}, false, r0});
    log.back().slot.insert(&d);
    log.back().seq = ++seq;
    d.known.insert(log.size() - 1);
    edits.push_back({v, to, t, &d, seq, knew});
    retired.insert(v);
    extra.push_back(to);
    trace << "  " << who << " set '" << v << "' to '" << to << "' @" << t << "\n";
    return;
  }
  // A locked value (kind 19) or a locked document (20) under a key.
  std::string k = kKeys[pick(4)];
  std::string secret = "secret " + std::to_string(made++) + " of device " + std::to_string(who);
  bool doc = kind == 20;
  auto r = doc ? run(d, {"--doc", "-e", k},
                     secret + "\nD|2020-01-01T00:00:00Z|" + content_hash("gamma") + "\n", true)
               : run(d, {"-e", "-v", "-", k}, secret + "\n", true);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string v = store_value(d, std::strtol(r.out.c_str(), nullptr, 10));
  ASSERT_EQ(v.rfind(doc ? "kivc:@blobs/" : "kivc:", 0), 0u) << r.out << v;
  if (doc) {
    std::string file = d.env.home + "/.kiv/" + v.substr(6);
    ASSERT_TRUE(kivtest::file_exists(file)) << v;
    docs[v] = kivtest::read_file(file);
    doc_order.push_back(v);
  } else {
    extra.push_back(v);
  }
  record(d, v, true, {k});
  trace << "  " << who << (doc ? " locked doc (" : " locked (") << secret << ") " << k << " @"
        << log.back().stamp << "\n";
}

void world::wider_step(int who, int kind) {
  const char* const* keys = kKeys;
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
          log.push_back({v, false, epoch_of(time), {}, {}, false, record_time(d, v)});
          log.back().slot.insert(&d);
          log.back().seq = ++seq;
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
    for (change& ch : log)
      if (ch.slot.count(&d)) ch.slot.insert(c.get());
    devs.push_back(std::move(c));
    trace << "  " << who << " cloned to " << devs.size() - 1 << "\n";
    return;
  }
  if (pick(3) != 0) return;  // the full sync below is the costliest step
  // Every device syncs with every other, then forgets what was deleted.
  // Forgetting before all agree may bring an older copy back; after, the
  // deleted values are gone everywhere, so their history goes too.
  link->full_sync(*this);
  if (stopped()) return;
  for (auto& e : devs) {
    auto r = run(*e, {"-y", "--compact", "--forget-deleted"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::set<std::string> live = oracle();
  // The history of a live value includes the values it was edited from.
  std::set<std::string> keep = live;
  for (bool grew = true; grew;) {
    grew = false;
    for (const edit& e : edits)
      if (keep.count(e.to) && keep.insert(e.from).second) grew = true;
  }
  std::vector<change> kept;
  std::map<size_t, size_t> moved;
  for (size_t i = 0; i < log.size(); ++i)
    if (keep.count(log[i].value)) {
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
    std::set<std::string> forks = final_values(it->second.owner, it->second.record);
    if (std::none_of(forks.begin(), forks.end(), [&](const std::string& f) { return live.count(f) > 0; })) {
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
  for (size_t i = 0; i < log.size(); ++i) {
    const change& c = log[i];
    for (const std::string& v : targets(i, false)) {
      auto it = last.find(v);
      if (it == last.end() || c.stamp > it->second->stamp || (c.stamp == it->second->stamp && !c.live))
        last[v] = &c;
    }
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
    long deleted = -1;   // the latest deletion of v
    long survived = -1;  // the latest deletion of a value before v that v outlived
    struct last {
      long attached = -1, removed = -1;
      bool forked = false;  // a change of the key reached v through a fork
    };
    std::map<std::string, last> keys;
    // A value made by an edit has the keys of the record it was made on:
    // every key change of the values before it counts.
    for (size_t i = 0; i < log.size(); ++i) {
      const change& c = log[i];
      // The record's deletions, those before its edits included: a key it
      // had before one may or may not be there.
      if (!c.live && !c.edited && targets(i, true).count(v)) {
        deleted = std::max(deleted, c.stamp);
        // A deletion of a value before it was edited elsewhere: where it
        // was deleted the edit is only kept in the log, and the edited
        // value arrives as a record of its own, without the key history
        // the old value had there.
        if (!targets(i, false).count(v)) survived = std::max(survived, c.stamp);
      }
      if (c.attach.empty() && c.remove.empty()) continue;
      bool forked = false;
      if (!targets(i, true, &forked).count(v)) continue;
      for (const auto& k : c.attach) keys[k].attached = std::max(keys[k].attached, c.stamp);
      for (const auto& k : c.remove) keys[k].removed = std::max(keys[k].removed, c.stamp);
      for (const auto& k : c.attach) keys[k].forked = keys[k].forked || forked;
      for (const auto& k : c.remove) keys[k].forked = keys[k].forked || forked;
    }
    for (const auto& k : has)
      if (!keys.count(k) || keys[k].attached < 0)
        out << "'" << v << "' has " << k << ", never attached to it\n";
    for (const auto& [k, l] : keys) {
      // Where a record forked, which fork a later key change of the old
      // value reaches depends on the order edits arrived in.
      if (l.forked) continue;
      if (l.removed >= l.attached && l.removed > survived && has.count(k))
        out << "'" << v << "' has " << k << ", removed @" << l.removed << " after it was attached @"
            << l.attached << "\n";
      if (l.attached > l.removed && l.attached > deleted && !has.count(k))
        out << "'" << v << "' lacks " << k << ", attached @" << l.attached << " after its removal @"
            << l.removed << " and deletion @" << deleted << "\n";
    }
  }
  return out.str();
}

namespace {

// One play of a scenario: steps drawn from the seed, or the tape's steps.
// Reports its failures through gtest and returns the first check that
// failed ("" when none did): a shrinking replay must fail the same one.
std::string play(transport& t, unsigned seed, int n, int steps, const tape* replay, const options& o,
                 tape* drawn, std::string* log_out) {
  if (!g_held) g_parts_before = parts_now();
  world w(seed, n, o, t);
  w.replay = replay;
  std::string name = replay ? "replay" : "seed " + std::to_string(seed);
  auto done = [&](const std::string& failed) {
    if (drawn) *drawn = w.drawn;
    if (log_out) *log_out = w.trace.str();
    return failed;
  };
  for (int i = 0; i < steps; ++i) {
    w.step();
    if (stopped()) {
      ADD_FAILURE() << name << "\n" << w.trace.str();
      return done("step");
    }
  }
  // Changes stop: full syncs until nothing changes.
  w.now += 1;
  std::vector<state> states;
  bool same = false;
  for (int round = 0; round < 3 && !same; ++round) {
    t.full_sync(w);
    if (stopped()) {
      ADD_FAILURE() << name << "\n" << w.trace.str();
      return done("sync");
    }
    states.clear();
    for (auto& d : w.devs) states.push_back(w.state_of(*d));
    same = std::all_of(states.begin(), states.end(), [&](auto& s) { return s == states[0]; });
  }
  std::string failed;
  auto fail = [&](const char* what) {
    if (failed.empty()) failed = what;
  };
  std::ostringstream got;
  for (size_t i = 0; i < states.size(); ++i) {
    got << "index " << i << ":";
    for (auto& [v, k] : states[i]) got << " [" << v << ": " << k << "]";
    got << "\n";
  }
  if (!same) fail("converged");
  EXPECT_TRUE(same) << name << ": not converged after 3 full syncs\n" << got.str() << w.trace.str();
  std::set<std::string> live, want = w.oracle();
  for (auto& [v, k] : states[0])
    if (!w.links.count(v)) live.insert(v);
  if (live != want) fail("oracle");
  EXPECT_EQ(live, want) << name << ": the oracle disagrees\n" << got.str() << w.trace.str();
  std::string keys = w.check_keys(states[0]);
  if (!keys.empty()) fail("keys");
  EXPECT_EQ(keys, "") << name << ": the keys disagree with the log\n" << got.str() << w.trace.str();
  for (size_t i = 0; i < w.devs.size(); ++i) {
    std::string more = w.check_more(*w.devs[i], states[i]);
    if (!more.empty()) fail("more");
    EXPECT_EQ(more, "") << name << " index " << i << ": documents or links disagree\n"
                        << got.str() << w.trace.str();
  }
  if (std::getenv("KIV_CONVERGE_TRACE"))
    (void)std::fprintf(stderr, "%s\n%s", name.c_str(), w.trace.str().c_str());
  // KIV_CONVERGE_KEEP=DIR keeps a failed scenario's homes as DIR/SEED/N
  // (a tape's as DIR/replay/N; the replays of a shrinking keep nothing).
  if (const char* keep = std::getenv("KIV_CONVERGE_KEEP"); keep && *keep && !failed.empty() && !g_held)
    for (size_t i = 0; i < w.devs.size(); ++i) {
      std::error_code ec;
      std::string to = std::string(keep) + "/" + (replay ? std::string("replay") : std::to_string(seed)) +
                       "/" + std::to_string(i);
      std::filesystem::create_directories(to, ec);
      std::filesystem::copy(w.devs[i]->env.home, to, std::filesystem::copy_options::recursive, ec);
    }
  for (size_t i = 0; i < w.devs.size(); ++i) {
    auto c = w.run(*w.devs[i], {"--check"});
    if (c.status != 0) fail("check");
    EXPECT_EQ(c.status, 0) << name << " index " << i << ": " << c.out << c.err;
  }
  return done(failed);
}

// Whether the tape, replayed on a fresh transport, fails the same check;
// its failures are held back from the test.
bool still_fails(const transport& t, int n, const tape& cand, const options& o, const std::string& what) {
  std::unique_ptr<transport> f = t.fresh();
  ::testing::TestPartResultArray held;
  std::string failed;
  {
    ::testing::ScopedFakeTestPartResultReporter quiet(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &held);
    g_held = &held;
    failed = play(*f, 0, n, static_cast<int>(cand.size()), &cand, o, nullptr, nullptr);
    g_held = nullptr;
  }
  return failed == what;
}

}  // namespace

tape shrink_tape(tape best, const std::function<bool(const tape&)>& fails, int most, int* replays) {
  int tries = 0;
  for (size_t chunk = std::max<size_t>(best.size() / 2, 1);; chunk /= 2) {
    // Halves, quarters and so on once each; single steps until none goes.
    for (bool dropped = true; dropped && tries < most;) {
      dropped = false;
      for (size_t i = 0; i + chunk <= best.size() && tries < most;) {
        tape cand = best;
        cand.erase(cand.begin() + static_cast<long>(i), cand.begin() + static_cast<long>(i + chunk));
        ++tries;
        if (fails(cand)) {
          best = cand;
          dropped = true;
        } else {
          i += chunk;
        }
      }
      if (chunk > 1) break;
    }
    if (chunk <= 1) break;
  }
  if (replays) *replays = tries;
  return best;
}

namespace {

// Shrinks a failing scenario while the same check still fails; prints the
// smallest scenario found as a tape with its log.
void shrink(const transport& t, unsigned seed, int n, tape best, const options& o, const std::string& what) {
  size_t from = best.size();
  int replays = 0;
  best = shrink_tape(
      best, [&](const tape& cand) { return still_fails(t, n, cand, o, what); },
      static_cast<int>(env_number("KIV_CONVERGE_SHRINK_REPLAYS", 400)), &replays);
  // The smallest one once more, for its log (and its draws as replayed).
  std::unique_ptr<transport> f = t.fresh();
  tape replayed;
  std::string log;
  {
    ::testing::TestPartResultArray held;
    ::testing::ScopedFakeTestPartResultReporter quiet(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &held);
    g_held = &held;
    play(*f, 0, n, static_cast<int>(best.size()), &best, o, &replayed, &log);
    g_held = nullptr;
  }
  ADD_FAILURE() << "seed " << seed << " shrunk from " << from << " to " << best.size() << " steps ("
                << replays << " replays), still failing '" << what
                << "'; replay it with\n  KIV_CONVERGE_REPLAY='" << tape_text(n, replayed) << "'\n"
                << log;
}

}  // namespace

played run_scenario(transport& t, unsigned seed, const options& o) {
  std::mt19937 shape(seed);
  int n = 3 + static_cast<int>(shape() % 3);
  int steps = 20 + static_cast<int>(shape() % 20);
  SCOPED_TRACE("seed " + std::to_string(seed));
  tape drawn;
  played out;
  std::string failed = play(t, seed, n, steps, nullptr, o, &drawn, &out.log);
  out.tape = tape_text(n, drawn);
  if (failed.empty() || !t.fresh() || env_number("KIV_CONVERGE_SHRINK", 1) == 0) return out;
  shrink(t, seed, n, drawn, o, failed);
  return out;
}

played replay_scenario(transport& t, const std::string& text, const options& o) {
  int n = 0;
  tape steps, drawn;
  played out;
  EXPECT_TRUE(tape_parse(text, n, steps)) << text;
  if (n == 0) return out;
  SCOPED_TRACE("replay " + text);
  play(t, 0, n, static_cast<int>(steps.size()), &steps, o, &drawn, &out.log);
  out.tape = tape_text(n, drawn);
  return out;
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
        if (stopped()) return;
      }
}

}  // namespace converge
