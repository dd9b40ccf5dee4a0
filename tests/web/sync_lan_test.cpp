// The LAN sync routes of the web API between real server processes. The
// sync port is fixed, so every test runs in a network namespace of its own
// (made here, skipped where the machine does not allow one), holding the
// loopback interface and one end of a veth pair with a private address and a
// documentation address that stands for a computer outside the home
// network. Nothing leaves the namespace: it has no route anywhere else.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>

#include "testutil/testutil.h"
#include "web_client.h"

using webtest::request;
using webtest::response;

namespace {

const std::string kLanAddress = "10.77.0.1";     // the private address the host shows
const std::string kFarAddress = "198.51.100.7";  // not a home-network address
constexpr long T0 = 1767225600;                  // 2026-01-01T00:00:00Z, for the prepared histories

std::string bare(const std::string& status, const std::string& msg) {
  return "HTTP/1.0 " + status + "\r\nConnection: close\r\n\r\n" + msg;
}

// Writes one of the namespace's own files; false when it cannot.
bool write_proc(const char* path, const std::string& text) {
  FILE* f = std::fopen(path, "w");
  if (!f) return false;
  bool put = std::fputs(text.c_str(), f) >= 0;
  return std::fclose(f) == 0 && put;
}

// Moves this test process (single-threaded here) into a user and network
// namespace of its own; the servers it starts inherit it. Empty on
// success, else why not.
std::string enter_private_network() {
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
  // setgroups is only there on kernels that need it denied before an
  // unprivileged gid_map; the two maps are what the servers' files need.
  (void)write_proc("/proc/self/setgroups", "deny");
  if (!write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
      !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
    return std::string("the user namespace's maps: ") + std::strerror(errno);
  const std::string cmd =
      "ip link set lo up && ip link add kivlan0 type veth peer name kivlan1 && ip addr add " + kLanAddress +
      "/24 dev kivlan0 && ip addr add " + kFarAddress +
      "/24 dev kivlan0 && ip link set kivlan0 up && ip link set kivlan1 up";
  if (std::system(cmd.c_str()) != 0) return "the ip command could not set up the namespace's interfaces";
  return {};
}

class WebLan : public ::testing::Test {
 protected:
  kivtest::temp_dir root;
  std::unique_ptr<webtest::server> a, b;
  void SetUp() override {
    std::string why = enter_private_network();
    if (!why.empty()) GTEST_SKIP() << "no network namespace for the fixed sync port on this machine: " << why;
    std::filesystem::create_directories(root / "home");
  }
  void TearDown() override {
    // A data race in the host thread shows in the server's log when it is
    // built with ThreadSanitizer; any sanitizer report fails the test.
    for (auto* s : {&a, &b}) {
      if (!*s) continue;
      std::string log = (*s)->log();
      EXPECT_EQ(log.find("ThreadSanitizer"), std::string::npos) << log;
      EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log;
      EXPECT_EQ(log.find("runtime error:"), std::string::npos) << log;
    }
  }
  std::unique_ptr<webtest::server> start(const std::string& name) {
    webtest::server_opts o;
    o.env["HOME"] = root / "home";
    auto s = std::make_unique<webtest::server>(root / name, o);
    EXPECT_TRUE(s->started()) << s->log();
    return s;
  }
  static response get(const webtest::server& s, const std::string& target) {
    return request(s.port(), "GET", target);
  }
  static response post(const webtest::server& s, const std::string& target, const std::string& body = {}) {
    return request(s.port(), "POST", target, body);
  }
  static std::string ok(const std::string& body) {
    return "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nX-Content-Type-Options: "
           "nosniff\r\nX-Frame-Options: "
           "DENY\r\nContent-Security-Policy: default-src 'none'; script-src 'self' 'unsafe-inline'; "
           "style-src "
           "'self' 'unsafe-inline'; connect-src 'self'; img-src 'self'; manifest-src 'self'\r\nConnection: "
           "close\r\n\r\n" +
           body;
  }
  // Starts a host run on S; its token.
  static std::string host(const webtest::server& s, const std::string& query = {}) {
    response r = post(s, "/api/sync/host" + query);
    std::smatch m;
    std::regex form("http://" + std::regex_replace(kLanAddress, std::regex("\\."), "\\.") +
                    ":8766\n([0-9a-f]{32})\n");
    EXPECT_EQ(r.status, 200) << r.raw;
    if (!std::regex_match(r.body, m, form)) {
      ADD_FAILURE() << r.body;
      return {};
    }
    return m[1];
  }
  // The status word once the host run has ended (the run ends by itself
  // within its session's time-outs; the loop only waits for that).
  static std::string final_status(const webtest::server& s) {
    for (int i = 0; i < 600; ++i) {
      std::string w = get(s, "/api/sync/status").body;
      if (w != "waiting\n") return w;
      usleep(50 * 1000);
    }
    return "still waiting\n";
  }
  kivtest::run_result cli(const std::string& dir, const std::vector<std::string>& args, long now = 0) {
    kivtest::run_opts o;
    o.env["HOME"] = root / "home";
    o.stdin_null = true;
    o.kill_after_ms = 90000;
    if (now) {
      o.env["KIV_TEST_NOW"] = std::to_string(now);
      o.binary = KIV_TESTCLOCK_BINARY;
    }
    std::vector<std::string> all{"-f", root / dir};
    all.insert(all.end(), args.begin(), args.end());
    return kivtest::run_kiv(all, o);
  }
};

TEST_F(WebLan, HostStatesAndAWholeSync) {
  a = start("a");
  b = start("b");
  EXPECT_EQ(get(*a, "/api/sync/status").raw, ok("timeout\n"));
  EXPECT_EQ(post(*a, "/api/put?keys=here", "only on a").status, 200);
  EXPECT_EQ(post(*b, "/api/put?keys=there", "only on b").status, 200);

  for (const std::string& tag :
       std::vector<std::string>{"due:2024", "-x", std::string(256, 't'), "a+b", "", "x%7Cy"})
    EXPECT_EQ(post(*a, "/api/sync/host?tag=" + tag).raw, bare("400 Bad Request", "bad tag\n")) << tag;
  EXPECT_EQ(get(*a, "/api/sync/status").body, "timeout\n");

  const std::string token = host(*a);
  EXPECT_EQ(get(*a, "/api/sync/status").raw, ok("waiting\n"));
  EXPECT_EQ(post(*a, "/api/sync/host").raw, bare("409 Conflict", "a sync host is already waiting\n"));

  // Refusals of the joining side, none of which reaches any host.
  const std::string url = "http://" + kLanAddress + ":8766";
  struct {
    std::string query, body, answer;
  } refusals[] = {
      {"", url + token, "bad url\n"},
      {"", "http://:8766\n" + token, "bad url\n"},
      {"", "http://" + kLanAddress + ":99999\n" + token, "bad url\n"},
      {"", "http://8.8.8.8:8766\n" + token, "not local\n"},
      {"", "http://" + kFarAddress + ":8766\n" + token, "not local\n"},
      {"?tag=due:2024", url + "\n" + token, ""},
  };
  for (const auto& r : refusals) {
    response got = post(*b, "/api/sync/join" + r.query, r.body);
    if (r.answer.empty())
      EXPECT_EQ(got.raw, bare("400 Bad Request", "bad tag\n"));
    else
      EXPECT_EQ(got.raw, ok(r.answer)) << r.body;
  }
  // A wrong token is turned away; the host goes on waiting for the right one.
  EXPECT_EQ(post(*b, "/api/sync/join", url + "\n" + std::string(32, '0')).body,
            "could not connect or wrong token\n");
  EXPECT_EQ(get(*a, "/api/sync/status").body, "waiting\n");

  // far=1 reaches an address outside the home network (inside this test's
  // namespace); trailing blanks and line ends of the token are cut.
  EXPECT_EQ(post(*b, "/api/sync/join?far=1", "http://" + kFarAddress + ":8766\n" + token + " \r\n").raw,
            ok("merged\n"));
  EXPECT_EQ(final_status(*a), "synced\n");
  EXPECT_EQ(get(*a, "/api/sync/status").body, "synced\n");  // the outcome stays
  for (auto* s : {a.get(), b.get()}) {
    EXPECT_NE(get(*s, "/api/get?keys=here").body.find("|only on a\n"), std::string::npos);
    EXPECT_NE(get(*s, "/api/get?keys=there").body.find("|only on b\n"), std::string::npos);
  }

  // A new run gets a fresh token; a peer that takes without giving leaves
  // the host half done.
  const std::string again = host(*a);
  EXPECT_NE(again, token);
  EXPECT_EQ(post(*a, "/api/sync/host").status, 409);
  kivtest::run_result p = cli("b", {"--import", url, "--token", again});
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(final_status(*a), "half\n");
}

TEST_F(WebLan, ARecordThatOutlivedADeletionAsksForAnotherRound) {
  // The host changed a record after the other device deleted it.
  ASSERT_EQ(cli("a", {"--init"}).status, 0);
  ASSERT_EQ(cli("b", {"--init"}).status, 0);
  ASSERT_EQ(cli("a", {"-v", "contested", "k"}, T0).status, 0);
  kivtest::run_result e = cli("a", {"--export"}, T0);
  ASSERT_EQ(e.status, 0);
  kivtest::run_opts in;
  in.env["HOME"] = root / "home";
  in.input = e.out;
  ASSERT_EQ(kivtest::run_kiv({"-f", root / "b", "--import"}, in).status, 0);
  ASSERT_EQ(cli("b", {"-y", "--del", "1"}, T0 + 10).status, 0);
  ASSERT_EQ(cli("a", {"--update", "1", "later"}, T0 + 20).status, 0);
  a = start("a");
  b = start("b");
  const std::string url = "http://" + kLanAddress + ":8766\n";
  EXPECT_EQ(post(*b, "/api/sync/join", url + host(*a)).body, "merged\n");
  EXPECT_EQ(final_status(*a), "again\n");
  EXPECT_EQ(post(*b, "/api/sync/join", url + host(*a)).body, "merged\n");
  EXPECT_EQ(final_status(*a), "synced\n");
  EXPECT_EQ(get(*b, "/api/get?keys=later").body, get(*a, "/api/get?keys=later").body);
  EXPECT_NE(get(*b, "/api/get?keys=later").body.find("|contested\n"), std::string::npos);
}

TEST_F(WebLan, OneTagWithItsCountsShownFirst) {
  a = start("a");
  b = start("b");
  EXPECT_EQ(post(*a, "/api/put?keys=work", "a work note").status, 200);
  EXPECT_EQ(post(*a, "/api/put?keys=work+home", "filed twice").status, 200);
  EXPECT_EQ(post(*a, "/api/put?keys=work&enc=1", "pw\nlocked one").status, 200);
  EXPECT_EQ(post(*a, "/api/put?keys=private", "stays here").status, 200);
  EXPECT_EQ(post(*b, "/api/put?keys=work", "from b").status, 200);
  EXPECT_EQ(post(*b, "/api/put?keys=elsewhere", "a work note").status, 200);

  // What would go (the locked item stays), and the locked items.
  EXPECT_EQ(get(*a, "/api/tag-count?tag=work").raw, ok("2 1\n"));
  EXPECT_EQ(get(*a, "/api/tag-count?tag=nothing").body, "0 0\n");
  for (const std::string q : {"", "?tag=", "?tag=due:2024", "?tag=a%20b"})
    EXPECT_EQ(get(*a, "/api/tag-count" + q).raw, bare("400 Bad Request", "bad tag\n")) << q;

  EXPECT_EQ(get(*a, "/api/sync/local").raw, ok("bad url\n"));
  EXPECT_EQ(get(*a, "/api/sync/local?url=http%3A%2F%2F192.168.1.5%3A8766").body, "local\n");
  EXPECT_EQ(get(*a, "/api/sync/local?url=http%3A%2F%2F8.8.8.8%3A8766").body, "far\n");
  EXPECT_EQ(get(*a, "/api/sync/local?url=http%3A%2F%2F%3A8766").body, "bad url\n");

  const std::string token = host(*a, "?tag=work");
  // A peer naming another tag fails the answer.
  const std::string url = "http://" + kLanAddress + ":8766\n";
  EXPECT_EQ(post(*b, "/api/sync/join?tag=home", url + token).body, "could not connect or wrong token\n");
  response j = post(*b, "/api/sync/join?tag=work", url + token);
  // Each side counts from where it stands: sent, arrived, own items that
  // gained the tag.
  EXPECT_EQ(j.raw, ok("merged 1 1 1\n"));
  EXPECT_EQ(final_status(*a), "synced 2 1 0\n");
  // Only the tag's unlocked items crossed, filed under the tag alone.
  EXPECT_NE(get(*b, "/api/get?keys=work").body.find("|filed twice\n"), std::string::npos);
  EXPECT_EQ(get(*b, "/api/get?keys=home").body, "");
  EXPECT_EQ(get(*b, "/api/get?keys=private").body, "");
  EXPECT_EQ(get(*b, "/api/get?keys=work").body.find("kivc:"), std::string::npos);
  EXPECT_NE(get(*a, "/api/get?keys=work").body.find("|from b\n"), std::string::npos);
}

TEST_F(WebLan, AHostTurnedAwayTooOftenTimesOut) {
  a = start("a");
  b = start("b");
  (void)host(*a, "?tag=work");
  const std::string url = "http://" + kLanAddress + ":8766\n";
  for (int i = 0; i < 16 && get(*a, "/api/sync/status").body == "waiting\n"; ++i)
    EXPECT_EQ(post(*b, "/api/sync/join?tag=work", url + std::string(32, 'f')).body,
              "could not connect or wrong token\n");
  EXPECT_EQ(final_status(*a), "timeout\n");
  // A run can start again from there.
  EXPECT_FALSE(host(*a).empty());
  EXPECT_EQ(get(*a, "/api/sync/status").body, "waiting\n");
  // Stopped while that host waits, the server ends at once and cleanly:
  // the host is told to stop and its thread joined.
  EXPECT_EQ(a->terminate(), 0) << a->log();
}

}  // namespace
