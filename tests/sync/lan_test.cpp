// The LAN exchange between real kiv processes on 127.0.0.1: every command
// pair, convergence across the wire, the one-tag form, and a hostile peer
// and host written here (raw sockets, and a proxy that tampers with what a
// real peer sends). The programs run as the test build of kiv, whose time
// limits the KIV_TEST_* variables shorten; the shipped program has none.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "converge.h"
#include "platform/net.h"
#include "platform/platform.h"
#include "testutil/testutil.h"

namespace {

using kivtest::kiv_env;
using kivtest::run_result;

constexpr long T0 = 1767225600;  // 2026-01-01T00:00:00Z

using kivtest::free_port;

// One device: its own HOME and index, run as the test build of kiv.
struct device {
  kiv_env env;
  std::map<std::string, std::string> extra;  // environment for every run
  long now = 0;                              // KIV_TEST_NOW when set
  device() { extra["KIV_TEST_LAN_MS"] = "20000"; }
  kivtest::run_opts opts(const std::string& input = {}) const {
    kivtest::run_opts o = env.opts(input);
    o.binary = KIV_TESTCLOCK_BINARY;
    for (auto& [k, v] : extra) o.env[k] = v;
    if (now) o.env["KIV_TEST_NOW"] = std::to_string(now);
    o.kill_after_ms = 90000;
    return o;
  }
  run_result run(const std::vector<std::string>& args, const std::string& input = {}) const {
    return kivtest::run_kiv(args, opts(input));
  }
  void save(const std::string& value, const std::vector<std::string>& keys) {
    std::vector<std::string> a = {"-v", value};
    a.insert(a.end(), keys.begin(), keys.end());
    run_result r = run(a);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::string dump() const { return run({"--dump"}).out; }
  std::string index_dir() const { return env.home + "/.kiv"; }
  long id_of(const std::string& value) const {
    run_result r = run({"--find", value});
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
      size_t bar = line.find('|');
      if (bar != std::string::npos && line.substr(bar + 1) == value)
        return std::strtol(line.c_str(), nullptr, 10);
    }
    return 0;
  }
};

// The lines of a dump, sorted, so two devices' states compare whatever
// their record ids.
std::string state(const device& d) {
  std::istringstream in(d.dump());
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) {
    // The keys in a canonical order and case.
    size_t m = l.find("-v ");
    if (m == std::string::npos) continue;
    std::istringstream ks(l.substr(0, m));
    std::vector<std::string> keys;
    for (std::string k; ks >> k;) {
      for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      keys.push_back(k);
    }
    std::sort(keys.begin(), keys.end());
    std::string joined;
    for (auto& k : keys) joined += k + " ";
    lines.push_back(l.substr(m + 3) + " <= " + joined);
  }
  std::sort(lines.begin(), lines.end());
  std::string s;
  for (auto& l : lines) s += l + "\n";
  return s;
}

// A kiv process in the background; its standard output goes to a file so
// the token can be read while it runs.
struct background {
  std::thread t;
  run_result res;
  std::string out_path;
  bool joined = false;
  void start(const device& d, const std::vector<std::string>& args) {
    start_with(d.opts(), d.env.root.path(), args);
  }
  void start_with(kivtest::run_opts o, const std::string& tmp, const std::vector<std::string>& args) {
    static std::atomic<int> serial{0};
    out_path = tmp + "/bg-" + std::to_string(++serial) + ".out";
    std::vector<std::string> a = {"-c", "out=$1; shift; exec \"$@\" >\"$out\"", "sh", out_path,
                                  KIV_TESTCLOCK_BINARY};
    a.insert(a.end(), args.begin(), args.end());
    o.binary = "/bin/sh";
    t = std::thread([this, a, o] { res = kivtest::run_kiv(a, o); });
  }
  std::string out() const { return kivtest::file_exists(out_path) ? kivtest::read_file(out_path) : ""; }
  // Waits (bounded) until standard output holds NEEDLE; the output so far.
  std::string wait_for(const std::string& needle, int ms = 30000) {
    int64_t until = kiv_monotonic_ms() + ms;
    for (;;) {
      std::string o = out();
      if (o.find(needle) != std::string::npos || kiv_monotonic_ms() > until) return o;
      kiv_sleep_ms(20);
    }
  }
  std::string token() {
    std::string o = wait_for("--token ");
    std::smatch m;
    std::regex re("--token ([0-9a-f]{32})");
    return std::regex_search(o, m, re) ? m[1].str() : "";
  }
  run_result& join() {
    if (!joined && t.joinable()) t.join();
    joined = true;
    res.out = out();
    return res;
  }
  ~background() {
    if (t.joinable()) t.join();
  }
};

std::string url(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// The host's printed command names its address; on loopback the test
// joins through 127.0.0.1 instead.
struct hosted {
  background host;
  int port = 0;
  std::string token;
  void start(const device& d, std::vector<std::string> args) {
    port = free_port();
    args.push_back(std::to_string(port));
    host.start(d, args);
    token = host.token();
  }
};

// ---------------------------------------------------------------- raw wire helpers

bool send_bytes(int fd, const std::string& s) { return net_send_all(fd, s.data(), s.size()) == 0; }

// Reads exactly n bytes within ms. false when the connection ends first.
bool recv_bytes(int fd, size_t n, std::string& out, int ms = 20000) {
  out.clear();
  char buf[65536];
  int64_t deadline = kiv_monotonic_ms() + ms;
  while (out.size() < n) {
    int64_t r = net_recv(fd, buf, std::min(sizeof buf, n - out.size()), deadline);
    if (r <= 0) return false;
    out.append(buf, static_cast<size_t>(r));
  }
  return true;
}

// Reads until the other side closes (bounded); true when it did.
bool recv_until_closed(int fd, std::string* all, int ms = 20000) {
  char buf[65536];
  int64_t deadline = kiv_monotonic_ms() + ms;
  for (;;) {
    int64_t r = net_recv(fd, buf, sizeof buf, deadline);
    if (r == 0) return true;
    if (r < 0) return false;
    if (all) all->append(buf, static_cast<size_t>(r));
  }
}

std::string be32(uint32_t v) {
  std::string s(4, '\0');
  s[0] = static_cast<char>(v >> 24);
  s[1] = static_cast<char>(v >> 16);
  s[2] = static_cast<char>(v >> 8);
  s[3] = static_cast<char>(v);
  return s;
}

uint32_t get_be32(const std::string& s, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// A proxy between a real peer and a real host: relays the challenge, the
// answer and the host's payload, and records both directions; what the
// peer sends after its answer is replaced by REPLACE when one is given
// (then the connection to the host is closed), so the host meets a peer
// that knew the token but sends something else.
struct proxy {
  int port = 0;
  unique_fd listener;
  std::thread t;
  std::string from_host, from_peer;
  std::function<std::string()> replace;  // null: relay everything
  std::atomic<bool> done{false};
  void start(int host_port) {
    ASSERT_EQ(net_listen(0, true, 4, listener), 0);
    port = net_local_port(listener.get());
    t = std::thread([this, host_port] { run(host_port); });
  }
  void run(int host_port) {
    unique_fd c;
    if (net_wait_readable(listener.get(), kiv_monotonic_ms() + 30000) != 1 ||
        net_accept(listener.get(), c) != 0) {
      done = true;
      return;
    }
    unique_fd h;
    if (net_connect("127.0.0.1", host_port, kiv_monotonic_ms() + 10000, h) != 0) {
      done = true;
      return;
    }
    // The challenge.
    std::string s;
    if (!recv_bytes(h.get(), 24, s) || !send_bytes(c.get(), s)) return finish();
    from_host += s;
    // The answer.
    if (!recv_bytes(c.get(), 32, s) || !send_bytes(h.get(), s)) return finish();
    from_peer += s;
    // The host's length and payload.
    if (!recv_bytes(h.get(), 4, s)) return finish();
    uint32_t n = get_be32(s, 0);
    from_host += s;
    if (!send_bytes(c.get(), s) || !recv_bytes(h.get(), n, s) || !send_bytes(c.get(), s)) return finish();
    from_host += s;
    if (replace) {
      std::string r = replace();
      (void)send_bytes(h.get(), r);
      h.reset();
      (void)recv_until_closed(c.get(), &from_peer);
      return finish();
    }
    // The peer's length and payload, until it closes.
    std::string rest;
    (void)recv_until_closed(c.get(), &rest);
    from_peer += rest;
    (void)send_bytes(h.get(), rest);
    (void)recv_until_closed(h.get(), nullptr);
    finish();
  }
  void finish() { done = true; }
  ~proxy() {
    if (t.joinable()) t.join();
  }
};

// ---------------------------------------------------------------- command pairs

TEST(SyncLan, ExportServeAndImportGoOneWay) {
  device a, b;
  a.save("only on the host", {"rome"});
  b.save("only on the peer", {"paris"});
  a.extra.erase("KIV_TEST_LAN_MS");  // the command line's own limit
  hosted h;
  h.start(a, {"--export", "--serve"});
  ASSERT_EQ(h.token.size(), 32u) << h.host.out();
  EXPECT_NE(h.host.out().find("    kiv --import http://"), std::string::npos) << h.host.out();
  EXPECT_NE(h.host.out().find("KIV LAN sync: serving one peer for up to 120s. On the other device run:\n\n"),
            std::string::npos);
  run_result p = b.run({"--import", url(h.port), "--token", h.token});
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out, "sync: merged from 127.0.0.1:" + std::to_string(h.port) + "\n");
  run_result& hr = h.host.join();
  EXPECT_EQ(hr.status, 0) << hr.err;
  // The one-way host only saw its payload leave.
  EXPECT_NE(hr.out.find("sync: this index was sent to a peer; the peer merges it on its side.\n"),
            std::string::npos)
      << hr.out;
  EXPECT_EQ(hr.out.find("merged successfully"), std::string::npos);
  EXPECT_NE(b.dump().find("only on the host"), std::string::npos);
  EXPECT_EQ(a.dump().find("only on the peer"), std::string::npos);
  EXPECT_TRUE(kivtest::file_exists(a.index_dir() + "/synced"));
  EXPECT_TRUE(kivtest::file_exists(b.index_dir() + "/synced"));
  // The token is kept nowhere.
  for (const device* d : {&a, &b}) {
    run_result g = kivtest::run_kiv({"-rl", h.token, d->env.home}, [] {
      kivtest::run_opts o;
      o.binary = "/bin/grep";
      return o;
    }());
    EXPECT_EQ(g.status, 1) << g.out;
  }
}

TEST(SyncLan, SyncServeAndSyncConvergeWithChangesOnBothSides) {
  device a, b;
  a.now = b.now = T0;
  for (const char* v :
       {"keep", "edit here", "edit there", "gone here", "gone there", "retag here", "retag there"})
    a.save(v, {"base", "old"});
  // Both start from the same records.
  run_result e = a.run({"--export"});
  ASSERT_EQ(b.run({"--import"}, e.out).status, 0);
  a.now = b.now = T0 + 100;
  ASSERT_EQ(a.run({"--set", std::to_string(a.id_of("edit here")), "-v", "edited here"}).status, 0);
  ASSERT_EQ(b.run({"--set", std::to_string(b.id_of("edit there")), "-v", "edited there"}).status, 0);
  ASSERT_EQ(a.run({"-y", "--del", std::to_string(a.id_of("gone here"))}).status, 0);
  ASSERT_EQ(b.run({"-y", "--del", std::to_string(b.id_of("gone there"))}).status, 0);
  ASSERT_EQ(a.run({"--update", std::to_string(a.id_of("retag here")), "new", "--", "-old"}).status, 0);
  ASSERT_EQ(b.run({"--update", std::to_string(b.id_of("retag there")), "fresh", "--", "-old"}).status, 0);
  a.save("new here", {"a"});
  b.save("new there|with bar", {"b"});
  a.now = b.now = T0 + 200;

  hosted h;
  h.start(a, {"--sync", "--serve"});
  ASSERT_EQ(h.token.size(), 32u) << h.host.out();
  EXPECT_NE(h.host.out().find("    kiv --sync http://"), std::string::npos);
  run_result p = b.run({"--sync", url(h.port), "--token", h.token});
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out, "sync: converged with 127.0.0.1:" + std::to_string(h.port) + "\n");
  run_result& hr = h.host.join();
  EXPECT_EQ(hr.status, 0) << hr.err;
  EXPECT_NE(hr.out.find("sync: a peer pulled and merged successfully.\n"), std::string::npos) << hr.out;

  std::string sa = state(a), sb = state(b);
  EXPECT_EQ(sa, sb);
  EXPECT_EQ(sa,
            "edited here <= base old \n"
            "edited there <= base old \n"
            "keep <= base old \n"
            "new here <= a \n"
            "new there|with bar <= b \n"
            "retag here <= base new \n"
            "retag there <= base fresh \n");
  EXPECT_EQ(a.run({"--check"}).status, 0);
  EXPECT_EQ(b.run({"--check"}).status, 0);
}

// The host changed a record after the peer deleted it: the host's copy
// survives the deletion that arrives, the host says one more round is
// needed (and exits 1), and a second round converges.
TEST(SyncLan, SurvivedRecordNeedsASecondRound) {
  device a, b;
  a.now = b.now = T0;
  a.save("contested", {"k"});
  a.save("plain", {"k"});
  ASSERT_EQ(b.run({"--import"}, a.run({"--export"}).out).status, 0);
  b.now = T0 + 10;
  ASSERT_EQ(b.run({"-y", "--del", std::to_string(b.id_of("contested"))}).status, 0);
  a.now = T0 + 20;
  ASSERT_EQ(a.run({"--update", std::to_string(a.id_of("contested")), "later"}).status, 0);
  a.now = b.now = T0 + 30;
  {
    hosted h;
    h.start(a, {"--sync", "--serve"});
    run_result p = b.run({"--sync", url(h.port), "--token", h.token});
    EXPECT_EQ(p.status, 0) << p.err;
    run_result& hr = h.host.join();
    EXPECT_EQ(hr.status, 1) << hr.out << hr.err;
    EXPECT_NE(hr.out.find("sync: exchanged with a peer. A record here outlived a delete that\n"
                          "      arrived in this round, and that news could not go out until the\n"
                          "      next one -- run the same command once more so both devices match.\n"),
              std::string::npos)
        << hr.out;
  }
  a.now = b.now = T0 + 40;
  {
    hosted h;
    h.start(a, {"--sync", "--serve"});
    run_result p = b.run({"--sync", url(h.port), "--token", h.token});
    EXPECT_EQ(p.status, 0) << p.err;
    run_result& hr = h.host.join();
    EXPECT_EQ(hr.status, 0) << hr.out << hr.err;
  }
  EXPECT_EQ(state(a), state(b));
  EXPECT_NE(state(a).find("contested <= k later"), std::string::npos) << state(a);
}

TEST(SyncLan, WrongTokenIsTurnedAwayAndTheHostKeepsWaiting) {
  device a, b;
  a.save("host record", {"k"});
  hosted h;
  h.start(a, {"--sync", "--serve"});
  for (int i = 0; i < 2; ++i) {
    run_result bad = b.run({"--sync", url(h.port), "--token", "00000000000000000000000000000000"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "sync: exchange with 127.0.0.1:" + std::to_string(h.port) +
                           " failed (wrong token, timeout, or no server there)\n");
  }
  EXPECT_EQ(b.dump().find("host record"), std::string::npos);
  run_result ok = b.run({"--sync", url(h.port), "--token", h.token});
  EXPECT_EQ(ok.status, 0) << ok.err;
  run_result& hr = h.host.join();
  EXPECT_EQ(hr.status, 0);
  // Said once, however many wrong answers came.
  const std::string msg = "sync: a device answered with the wrong token; still waiting.\n";
  size_t at = hr.err.find(msg);
  ASSERT_NE(at, std::string::npos) << hr.err;
  EXPECT_EQ(hr.err.find(msg, at + 1), std::string::npos) << hr.err;
}

TEST(SyncLan, TimeOverAndBadCalls) {
  device a, b;
  // Nobody comes: the host gives up at its deadline.
  a.extra["KIV_TEST_LAN_MS"] = "300";
  run_result h = a.run({"--sync", "--serve", std::to_string(free_port())});
  EXPECT_EQ(h.status, 1);
  EXPECT_EQ(h.err, "sync: no peer completed (timeout, wrong token, or error)\n");
  // Nobody hosts: the peer gives up.
  b.extra["KIV_TEST_LAN_MS"] = "300";
  run_result p = b.run({"--import", url(free_port()), "--token", "00000000000000000000000000000000"});
  EXPECT_EQ(p.status, 1);
  EXPECT_NE(p.err.find("failed (wrong token, timeout, or no server there)"), std::string::npos);
  // The port is taken.
  unique_fd taken;
  ASSERT_EQ(net_listen(0, false, 1, taken), 0);
  int busy = net_local_port(taken.get());
  run_result t = a.run({"--export", "--serve", std::to_string(busy)});
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.err, "sync: port " + std::to_string(busy) + " is in use (another host? pick another port)\n");
  struct row {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const row rows[] = {
      {{"--sync"},
       1,
       "kiv: usage: kiv --sync --serve [PORT]  |  kiv --sync <url> --token TOKEN  (either with --just "
       "TAG)\n"},
      {{"--sync", "--serve", "0"}, 2, "kiv: --serve: PORT must be 1..65535, not '0'\n"},
      {{"--export", "--serve", "65536"}, 2, "kiv: --serve: PORT must be 1..65535, not '65536'\n"},
      {{"--import", "http://127.0.0.1:0", "--token", "x"}, 1, "sync: bad url 'http://127.0.0.1:0'\n"},
      {{"--sync", "http://:5", "--token", "x"}, 1, "sync: bad url 'http://:5'\n"},
      {{"--import", "http://127.0.0.1"}, 1, "sync: needs <url> and --token TOKEN\n"},
      {{"--sync", "--serve", "9", "10"},
       2,
       "kiv: --sync --serve takes at most one PORT: '10' would be ignored, so nothing was done\n"},
      {{"--sync", "http://127.0.0.1:9", "http://127.0.0.1:10", "--token", "x"},
       2,
       "kiv: --sync takes one URL: 'http://127.0.0.1:10' would be ignored, so nothing was done\n"},
      {{"--sync", "--serve", "9", "--token", "x"},
       2,
       "kiv: --sync --serve makes its own token: --token would be ignored, so nothing was done\n"},
  };
  for (const row& r : rows) {
    run_result got = b.run(r.args);
    EXPECT_EQ(got.status, r.status) << r.args[0];
    EXPECT_EQ(got.err, r.err);
  }
}

// The token can be typed without echo instead of given on the command line.
TEST(SyncLan, TokenReadFromTheTerminal) {
  device a, b;
  a.save("typed token", {"k"});
  hosted h;
  h.start(a, {"--export", "--serve"});
  std::string tty = b.env.root.path() + "/answers";
  kivtest::write_file(tty, h.token + "\n");
  b.extra["KIV_TTY"] = tty;
  run_result p = b.run({"--import", url(h.port), "--token", "-"});
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(h.host.join().status, 0);
  EXPECT_NE(b.dump().find("typed token"), std::string::npos);
  // No answer at all.
  kivtest::write_file(tty, "");
  run_result none = b.run({"--import", url(free_port()), "--token", "-"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("sync: no token was read from the terminal\n"), std::string::npos);
}

// ---------------------------------------------------------------- one tag

TEST(SyncLan, JustOneTagAddsOnlyTheTagsRecords) {
  device a, b;
  a.now = b.now = T0;
  a.save("shared from a", {"rome", "venice"});
  a.save("not shared from a", {"venice"});
  b.save("shared from b", {"Rome"});
  b.save("not shared from b", {"paris"});
  b.save("both have it", {"rome"});
  a.save("both have it", {"other"});
  // A locked value under the tag stays home.
  {
    kivtest::run_opts o = a.opts("secret words\n");
    std::string tty = a.env.root.path() + "/pass";
    kivtest::write_file(tty, "pw\npw\n");
    o.env["KIV_TTY"] = tty;
    run_result r = kivtest::run_kiv({"-e", "-v", "-", "rome"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // A deletion under the tag does not travel.
  b.save("deleted on b", {"rome"});
  a.save("deleted on b", {"rome"});
  b.now = T0 + 5;
  ASSERT_EQ(b.run({"-y", "--del", std::to_string(b.id_of("deleted on b"))}).status, 0);
  a.now = b.now = T0 + 10;

  hosted h;
  h.start(a, {"--sync", "--serve", "--just", "rome"});
  ASSERT_EQ(h.token.size(), 32u) << h.host.out();
  std::string shown = h.host.out();
  EXPECT_NE(shown.find(" --token " + h.token + " --just rome\n\n"), std::string::npos) << shown;
  EXPECT_NE(
      shown.find("Tag rome: 2 items here go to the other device, and its items under the tag come here.\n"
                 "Nothing is deleted on either device. 1 locked item stays here.\n\n"),
      std::string::npos)
      << shown;
  run_result p = b.run({"--sync", url(h.port), "--token", h.token, "--just", "ROME"});
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_NE(p.out.find("Tag ROME: 2 items here go to the other device"), std::string::npos) << p.out;
  EXPECT_NE(
      p.out.find("sync: tag ROME: 2 sent, 1 arrived, 0 already here gained the tag. Nothing was deleted.\n"),
      std::string::npos)
      << p.out;
  run_result& hr = h.host.join();
  EXPECT_EQ(hr.status, 0) << hr.err;
  EXPECT_NE(
      hr.out.find("sync: tag rome: 2 sent, 1 arrived, 1 already here gained the tag. Nothing was deleted.\n"),
      std::string::npos)
      << hr.out;
  std::string sa = state(a), sb = state(b);
  EXPECT_NE(sa.find("shared from b <= rome \n"), std::string::npos) << sa;
  EXPECT_NE(sb.find("shared from a <= rome \n"), std::string::npos) << sb;  // venice stayed home
  EXPECT_NE(sb.find("both have it <= rome \n"), std::string::npos) << sb;
  EXPECT_NE(sa.find("both have it <= other rome \n"), std::string::npos) << sa;
  EXPECT_EQ(sb.find("not shared from a"), std::string::npos);
  EXPECT_EQ(sa.find("not shared from b"), std::string::npos);
  EXPECT_NE(sa.find("deleted on b <= rome \n"), std::string::npos) << sa;  // nothing deleted here
  EXPECT_EQ(sb.find("deleted on b"), std::string::npos) << sb;             // nor brought back there
  EXPECT_EQ(b.dump().find("kivc:"), std::string::npos);                    // the locked value stayed
  EXPECT_FALSE(kivtest::file_exists(b.index_dir() + "/synced"));
}

TEST(SyncLan, AnotherTagFailsTheAnswer) {
  device a, b;
  a.save("under rome", {"rome"});
  hosted h;
  h.start(a, {"--sync", "--serve", "--just", "rome"});
  run_result p = b.run({"--sync", url(h.port), "--token", h.token, "--just", "venice"});
  EXPECT_EQ(p.status, 1);
  EXPECT_NE(
      p.err.find("sync: exchange with 127.0.0.1:" + std::to_string(h.port) +
                 " failed (wrong token, timeout, or no server there, or the host is not syncing this tag)\n"),
      std::string::npos)
      << p.err;
  // Sixteen wrong answers spend the code; the host ends at the sixteenth.
  for (int i = 1; i < 16; ++i) {
    unique_fd c;
    ASSERT_EQ(net_connect("127.0.0.1", h.port, kiv_monotonic_ms() + 10000, c), 0);
    std::string ch;
    ASSERT_TRUE(recv_bytes(c.get(), 24, ch));
    ASSERT_TRUE(send_bytes(c.get(), std::string(32, 'x')));
    EXPECT_TRUE(recv_until_closed(c.get(), nullptr));  // closed, no length
  }
  run_result& hr = h.host.join();
  EXPECT_EQ(hr.status, 1);
  EXPECT_NE(hr.err.find("sync: a device answered with the wrong token or tag; still waiting.\n"),
            std::string::npos);
  EXPECT_NE(hr.err.find("sync: 16 wrong answers; this code is spent.\n"), std::string::npos) << hr.err;
  EXPECT_EQ(b.dump().find("under rome"), std::string::npos);
}

TEST(SyncLan, DocumentsTravelWithTheirFileAndNeverStayBehind) {
  device a, b;
  a.now = b.now = T0;
  std::string body = "line one\nline two\n" + std::string(70000, 'z') + "\n";
  ASSERT_EQ(a.run({"--doc", "rome", "notes"}, body).status, 0);
  ASSERT_EQ(a.run({"--doc", "rome"}, "second document\nwith two lines\n").status, 0);
  // b once had the second document and deleted it later than a stored it.
  ASSERT_EQ(b.run({"--import"}, a.run({"--export"}).out).status, 0);
  std::string second;
  {
    run_result d = b.run({"--dump"});
    std::istringstream in(d.out);
    for (std::string l; std::getline(in, l);) {
      size_t m = l.find("-v blobs/");
      if (m != std::string::npos &&
          kivtest::read_file(b.index_dir() + "/" + l.substr(m + 3)).find("second") == 0)
        second = l.substr(m + 3);
    }
  }
  ASSERT_FALSE(second.empty());
  b.now = T0 + 10;
  ASSERT_EQ(b.run({"-y", "--del", std::to_string(b.id_of(second))}).status, 0);
  ASSERT_FALSE(kivtest::file_exists(b.index_dir() + "/" + second));
  device c;  // a third device that never had either
  a.now = b.now = c.now = T0 + 20;
  for (device* peer : {&b, &c}) {
    hosted h;
    h.start(a, {"--sync", "--serve", "--just", "rome"});
    run_result p = peer->run({"--sync", url(h.port), "--token", h.token, "--just", "rome"});
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(h.host.join().status, 0);
  }
  // The deleted document's record did not merge on b, and its file was not left there.
  EXPECT_FALSE(kivtest::file_exists(b.index_dir() + "/" + second));
  EXPECT_EQ(b.dump().find(second), std::string::npos);
  // c holds both, with their bytes.
  run_result cat = c.run({"rome"});
  EXPECT_EQ(cat.status, 0);
  EXPECT_NE(cat.out.find("line one\nline two\n"), std::string::npos);
  std::string names;
  (void)fs_list_dir(c.index_dir() + "/blobs", [&](const std::string& n, bool) {
    names += n + "\n";
    return 0;
  });
  std::istringstream in(names);
  int files = 0;
  for (std::string n; std::getline(in, n);) {
    if (n.empty() || n[0] == '.') continue;
    ++files;
  }
  EXPECT_EQ(files, 2) << names;
  EXPECT_EQ(c.run({"--check"}).status, 0);
}

// ---------------------------------------------------------------- convergence

// The LAN exchange as a transport of the convergence proof (converge.h): a
// step is one two-way exchange, the device hosting and a random partner
// joining; a full sync runs device 0 with every other twice (after the first
// round device 0 holds everything, after the second every device does).
class lan_transport : public converge::transport {
 public:
  void step(converge::world& w, int who) override {
    int n = static_cast<int>(w.devs.size());
    exchange(w, who, (who + 1 + w.pick(n - 1)) % n);
  }
  void full_sync(converge::world& w) override {
    int n = static_cast<int>(w.devs.size());
    for (int round = 0; round < 2; ++round)
      for (int i = 1; i < n; ++i) {
        exchange(w, 0, i);
        if (::testing::Test::HasFatalFailure()) return;
      }
  }
  void exchange(converge::world& w, int host, int peer) {
    converge::device& a = *w.devs[static_cast<size_t>(host)];
    converge::device& b = *w.devs[static_cast<size_t>(peer)];
    kivtest::run_opts o = a.env.opts();
    o.env["KIV_TEST_NOW"] = std::to_string(w.now + a.skew);
    o.env["KIV_TEST_LAN_MS"] = "20000";
    o.kill_after_ms = 60000;
    background h;
    int port = free_port();
    h.start_with(o, a.env.root.path(), {"--sync", "--serve", std::to_string(port)});
    std::string token = h.token();
    ASSERT_EQ(token.size(), 32u) << h.out() << w.trace.str();
    run_result p = w.run(b, {"--sync", url(port), "--token", token});
    run_result& hr = h.join();
    ASSERT_EQ(p.status, 0) << p.err << w.trace.str();
    // 1: done, but a record of the host outlived a deletion (one more round).
    ASSERT_TRUE(hr.status == 0 || (hr.status == 1 && hr.out.find("outlived a delete") != std::string::npos))
        << hr.out << hr.err << w.trace.str();
    w.learn(b, a.known);
    w.learn(a, b.known);
    w.trace << "  " << host << " <-> " << peer << (hr.status ? " (one more round)" : "") << "\n";
  }
};

// Devices with skewed clocks change and exchange over the LAN in a random
// order; once the changes stop, full syncs bring every device to the
// oracle's state, and every index passes the checker.
TEST(SyncLan, DevicesConvergeOverTheWire) {
  converge::options o;
  o.clones = false;
  for (unsigned seed : {11u, 12u}) {
    lan_transport t;
    converge::run_scenario(t, seed, o);
  }
}

// ---------------------------------------------------------------- hostile peers

// A connection that never answers is dropped after its short limit; the
// real peer queued behind it is served. So are several at once.
TEST(SyncLanHostile, SilentConnectionsCannotHoldTheHost) {
  device a, b;
  a.extra["KIV_TEST_ANSWER_MS"] = "300";
  a.save("served despite them", {"k"});
  hosted h;
  h.start(a, {"--sync", "--serve"});
  std::vector<unique_fd> silent(6);
  for (auto& s : silent) ASSERT_EQ(net_connect("127.0.0.1", h.port, kiv_monotonic_ms() + 10000, s), 0);
  run_result p = b.run({"--sync", url(h.port), "--token", h.token});
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(h.host.join().status, 0);
  EXPECT_NE(b.dump().find("served despite them"), std::string::npos);
  // Each silent one was sent its challenge and then closed.
  for (auto& s : silent) {
    std::string all;
    EXPECT_TRUE(recv_until_closed(s.get(), &all, 5000));
    EXPECT_EQ(all.size(), 24u);
  }
}

// The answer's limit is one for the whole answer: bytes trickled in one at
// a time, each well within it, do not stretch it.
TEST(SyncLanHostile, TrickledAnswerCannotHoldTheHost) {
  device a, b;
  a.extra["KIV_TEST_ANSWER_MS"] = "500";
  a.save("served despite the trickle", {"k"});
  hosted h;
  h.start(a, {"--sync", "--serve"});
  unique_fd slow;
  ASSERT_EQ(net_connect("127.0.0.1", h.port, kiv_monotonic_ms() + 10000, slow), 0);
  std::atomic<bool> closed{false};
  std::thread trickle([&] {
    std::string ch;
    if (!recv_bytes(slow.get(), 24, ch)) return;
    for (int i = 0; i < 31 && !closed; ++i) {
      if (net_send_all(slow.get(), "x", 1) != 0) break;
      char c;
      if (net_recv(slow.get(), &c, 1, kiv_monotonic_ms() + 200) == 0) closed = true;
    }
  });
  // The real peer waits for its challenge far less long than the trickle
  // would last (31 bytes, 200 ms apart).
  b.extra["KIV_TEST_LAN_MS"] = "3000";
  run_result p = b.run({"--sync", url(h.port), "--token", h.token});
  trickle.join();
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(h.host.join().status, 0);
  EXPECT_TRUE(closed.load());
  EXPECT_NE(b.dump().find("served despite the trickle"), std::string::npos);
}

// The answer limit the command line uses, with nothing shortened.
TEST(SyncLanHostile, ASilentConnectionIsDroppedAfterTenSeconds) {
  device a, b;
  a.save("served after the limit", {"k"});
  hosted h;
  h.start(a, {"--sync", "--serve"});
  unique_fd silent;
  ASSERT_EQ(net_connect("127.0.0.1", h.port, kiv_monotonic_ms() + 10000, silent), 0);
  run_result p = b.run({"--sync", url(h.port), "--token", h.token});
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(h.host.join().status, 0);
  std::string all;
  EXPECT_TRUE(recv_until_closed(silent.get(), &all, 1000));
  EXPECT_EQ(all.size(), 24u);
}

// A peer that knew the token but sends something other than its sealed
// payload: the host reports the exchange half done, merges nothing, and
// its index stays usable.
TEST(SyncLanHostile, PeerPayloadsTheHostRefuses) {
  // A sealed payload from an earlier exchange, recorded on its way.
  std::string earlier;
  {
    device a, b;
    b.save("from an earlier exchange", {"old"});
    hosted h;
    h.start(a, {"--sync", "--serve"});
    proxy px;
    px.start(h.port);
    run_result p = b.run({"--sync", url(px.port), "--token", h.token});
    ASSERT_EQ(p.status, 0) << p.err;
    ASSERT_EQ(h.host.join().status, 0);
    px.t.join();
    earlier = px.from_peer.substr(32);
    ASSERT_GT(earlier.size(), 4u);
  }
  struct row {
    const char* name;
    std::function<std::string()> replace;
  };
  const row rows[] = {
      {"zero length", [] { return be32(0); }},
      {"oversized length", [] { return be32(67108865); }},
      {"largest length", [] { return be32(0xffffffffu); }},
      {"closing mid-payload", [] { return be32(100000) + std::string(10, 'p'); }},
      {"garbage", [] { return be32(200) + std::string(200, 'g'); }},
      {"replayed", [&] { return earlier; }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    device a, b;
    a.save("host record", {"k"});
    b.save("peer record", {"k"});
    std::string before = state(a);
    hosted h;
    h.start(a, {"--sync", "--serve"});
    proxy px;
    px.replace = r.replace;
    px.start(h.port);
    run_result p = b.run({"--sync", url(px.port), "--token", h.token});
    run_result& hr = h.host.join();
    px.t.join();
    EXPECT_EQ(hr.status, 1);
    EXPECT_NE(hr.err.find("sync: the other device got your records, but its own did not come back.\n"
                          "      Nothing was lost. Run the same command again to finish.\n"),
              std::string::npos)
        << hr.err;
    EXPECT_EQ(state(a), before);
    EXPECT_EQ(a.run({"--check"}).status, 0);
    a.save("still usable", {"k"});
  }
}

// ---------------------------------------------------------------- hostile hosts

// A host written here: sends a challenge, reads the answer, then does
// what BEHAVE says.
struct fake_host {
  unique_fd listener;
  int port = 0;
  std::thread t;
  void start(const std::function<void(int)>& behave) {
    ASSERT_EQ(net_listen(0, true, 4, listener), 0);
    port = net_local_port(listener.get());
    t = std::thread([this, behave] {
      unique_fd c;
      if (net_wait_readable(listener.get(), kiv_monotonic_ms() + 30000) != 1 ||
          net_accept(listener.get(), c) != 0)
        return;
      std::string s;
      if (!send_bytes(c.get(), std::string(24, 'c')) || !recv_bytes(c.get(), 32, s)) return;
      behave(c.get());
    });
  }
  ~fake_host() {
    if (t.joinable()) t.join();
  }
};

TEST(SyncLanHostile, HostPayloadsThePeerRefuses) {
  // A host's sealed payload from an earlier exchange.
  std::string earlier;
  {
    device a, b;
    a.save("from an earlier host", {"old"});
    hosted h;
    h.start(a, {"--export", "--serve"});
    proxy px;
    px.start(h.port);
    ASSERT_EQ(b.run({"--import", url(px.port), "--token", h.token}).status, 0);
    ASSERT_EQ(h.host.join().status, 0);
    px.t.join();
    earlier = px.from_host.substr(24);
  }
  struct row {
    const char* name;
    std::function<void(int)> behave;
  };
  const row rows[] = {
      {"stalling before the length", [](int fd) { (void)recv_until_closed(fd, nullptr, 30000); }},
      {"closing at once", [](int) {}},
      {"zero length", [](int fd) { (void)send_bytes(fd, be32(0)); }},
      {"oversized length", [](int fd) { (void)send_bytes(fd, be32(67108865)); }},
      {"closing mid-payload", [](int fd) { (void)send_bytes(fd, be32(5000) + std::string(100, 'p')); }},
      {"stalling mid-payload",
       [](int fd) {
         (void)send_bytes(fd, be32(5000) + std::string(100, 'p'));
         (void)recv_until_closed(fd, nullptr, 30000);
       }},
      {"garbage", [](int fd) { (void)send_bytes(fd, be32(300) + std::string(300, 'g')); }},
      {"replayed", [&](int fd) { (void)send_bytes(fd, earlier); }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    device b;
    b.extra["KIV_TEST_LAN_MS"] = "1500";  // the stalls end at the peer's time-out
    b.save("peer record", {"k"});
    std::string before = state(b);
    fake_host fh;
    fh.start(r.behave);
    run_result p = b.run({"--sync", url(fh.port), "--token", "0123456789abcdef0123456789abcdef"});
    EXPECT_EQ(p.status, 1);
    EXPECT_NE(p.err.find("failed (wrong token, timeout, or no server there)\n"), std::string::npos) << p.err;
    EXPECT_EQ(state(b), before);
    EXPECT_EQ(b.run({"--check"}).status, 0);
    b.save("still usable", {"k"});
  }
}

// ---------------------------------------------------------------- across a real interface

// Two network namespaces joined by a veth pair, made here inside a user
// namespace: the host prints its address from the interface list and the
// peer joins by exactly the command printed.
TEST(SyncLanNamespaces, ExchangeAcrossAVethPair) {
  run_result probe = kivtest::run_kiv(
      {"-c", "unshare -Urn true && command -v ip >/dev/null && command -v nsenter >/dev/null"}, [] {
        kivtest::run_opts o;
        o.binary = "/bin/sh";
        return o;
      }());
  if (probe.status != 0)
    GTEST_SKIP() << "this machine does not let an unprivileged test make network namespaces (unshare -Urn): "
                 << probe.err;
  device a, b;
  a.save("across the veth", {"k"});
  b.save("back across", {"j"});
  std::string root = a.env.root.path();
  std::string script = R"(
set -eu
KIV=$1; AHOME=$2; BHOME=$3; W=$4
unshare -n sh -c 'echo $$ > "$0/nspid"; while [ ! -e "$0/go" ]; do sleep 0.05; done; exec env HOME="$1" "$2" --sync --serve 8766 > "$0/host.out" 2> "$0/host.err"' "$W" "$AHOME" "$KIV" &
HOSTPID=$!
i=0; while [ ! -s "$W/nspid" ]; do sleep 0.05; i=$((i+1)); [ $i -lt 200 ]; done
NS=$(cat "$W/nspid")
ip link set lo up
ip link add kv0 type veth peer name kv1 netns "$NS"
ip addr add 10.77.0.1/24 dev kv0
ip link set kv0 up
nsenter -t "$NS" -n ip addr add 10.77.0.2/24 dev kv1
nsenter -t "$NS" -n ip link set kv1 up
nsenter -t "$NS" -n ip link set lo up
i=0; until nsenter -t "$NS" -n ip link show kv1 | grep -q 'state UP'; do sleep 0.05; i=$((i+1)); [ $i -lt 200 ]; done
touch "$W/go"
i=0; while ! grep -q -- '--token' "$W/host.out" 2>/dev/null; do sleep 0.05; i=$((i+1)); [ $i -lt 400 ]; done
CMD=$(grep -- '--token' "$W/host.out" | sed 's/^ *kiv //')
echo "PRINTED: $CMD"
set +e
HOME="$BHOME" "$KIV" $CMD
echo "PEER: $?"
wait $HOSTPID
echo "HOST: $?"
)";
  kivtest::run_opts o;
  o.binary = "/bin/sh";
  o.kill_after_ms = 90000;
  o.env["KIV_TEST_LAN_MS"] = "30000";
  run_result r = kivtest::run_kiv({"-c", "unshare -Urn sh -c \"$0\" sh \"$@\"", script, KIV_TESTCLOCK_BINARY,
                                   a.env.home, b.env.home, root},
                                  o);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("PRINTED: --sync http://10.77.0.2:8766 --token "), std::string::npos)
      << r.out << r.err;
  EXPECT_NE(r.out.find("sync: converged with 10.77.0.2:8766"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("PEER: 0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("HOST: 0"), std::string::npos) << r.out;
  EXPECT_EQ(state(a), state(b));
  EXPECT_NE(state(a).find("back across"), std::string::npos);
}

}  // namespace
