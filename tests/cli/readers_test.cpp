// Readers never wait for a writer: every command that only reads, the web
// server's reads and the agent server's reads answer while another process
// holds the index lock, with the answer they give when nobody does, and
// whatever that writer has left for the next one to repair.
//
// The lock is held by this test process on its own descriptor of `lock`,
// which excludes the kiv child as another writer would. Every run is bound
// by a kill far above an honest run, so a reader that waits fails the test
// instead of hanging it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_script.h"
#include "platform/platform.h"
#include "testutil/testutil.h"
#include "web_client.h"

namespace {

constexpr int kBoundMs = 20000;

// Holds the index lock for its lifetime, as a writer in another process does.
class held_lock {
 public:
  explicit held_lock(const std::string& dir) {
    EXPECT_EQ(fs_open(dir + "/lock", KIV_O_WRITE, fd_), 1);
    EXPECT_EQ(kiv_flock(fd_.get(), KIV_LOCK_EX | KIV_LOCK_NB), 0) << "the lock was already taken";
  }

 private:
  unique_fd fd_;
};

class Readers : public ::testing::Test {
 protected:
  kivtest::kiv_env env;
  std::string dir = env.home + "/.kiv";

  kivtest::run_result run(const std::vector<std::string>& args, const std::string& input = {}) {
    kivtest::run_opts o = env.opts(input);
    o.kill_after_ms = kBoundMs;
    std::vector<std::string> a = {"-f", dir};
    a.insert(a.end(), args.begin(), args.end());
    kivtest::run_result r = kivtest::run_kiv(a, o);
    EXPECT_FALSE(r.killed) << clitest::describe(a) << " waited for the lock";
    return r;
  }

  void SetUp() override {
    ASSERT_EQ(run({"--init"}).status, 0);
    ASSERT_EQ(run({"-v", "call Marina back", "work", "phone"}).out, "1\n");
    ASSERT_EQ(run({"-v", "https://example.org/plan", "work", "due:2020-01-02"}).out, "2\n");
    ASSERT_EQ(run({"-v", "gone soon", "work"}).out, "3\n");
    ASSERT_EQ(run({"--del", "3", "-y"}).status, 0);
  }
};

const std::vector<std::vector<std::string>> kReadCommands = {
    {"work"},
    {"work", "-o", "phone"},
    {"--tags"},
    {"--timeline"},
    {"--find", "marina"},
    {"--due"},
    {"--dump"},
    {"--keys"},
    {"--stats"},
    {"--check"},
};

TEST_F(Readers, EveryReadCommandAnswersWhileAWriterHoldsTheLock) {
  // The answers with the lock free, then the same answers while it is held.
  auto answers = [&]() {
    std::vector<kivtest::run_result> out;
    out.reserve(kReadCommands.size());
    for (const auto& args : kReadCommands) out.push_back(run(args));
    return out;
  };
  std::vector<kivtest::run_result> free_answers = answers();
  // The answers are the index's, not empty ones.
  EXPECT_EQ(free_answers[0].out, "1|call Marina back\n2|https://example.org/plan\n");
  EXPECT_EQ(free_answers[4].out, "1|call Marina back\n");
  EXPECT_NE(free_answers[5].out.find("https://example.org/plan"), std::string::npos);
  EXPECT_EQ(free_answers[9].status, 0) << free_answers[9].out << free_answers[9].err;

  held_lock writer(dir);
  std::vector<kivtest::run_result> held_answers = answers();
  for (size_t i = 0; i < kReadCommands.size(); ++i) {
    std::string what = clitest::describe(kReadCommands[i]);
    EXPECT_EQ(held_answers[i].status, free_answers[i].status) << what << ": " << held_answers[i].err;
    EXPECT_EQ(held_answers[i].out, free_answers[i].out) << what;
  }
}

// Leftovers of a killed writer (a staging copy, a half-removed old posting
// tree) and an old format number wait for a writer: a reader that finds
// them while the lock is held reads around them and repairs nothing; the
// first open that finds the lock free repairs them.
TEST_F(Readers, LeftoversFoundWhileTheLockIsHeldAreLeftForLater) {
  kivtest::write_file(dir + "/next_id.tmp", "9\n");
  ASSERT_EQ(fs_mkdir(dir + "/idx.gone"), 0);
  kivtest::write_file(dir + "/idx.gone/stray", "1\n");
  kivtest::write_file(dir + "/version", "3\n");
  {
    held_lock writer(dir);
    kivtest::run_result r = run({"work"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1|call Marina back\n2|https://example.org/plan\n");
    r = run({"--check"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(kivtest::file_exists(dir + "/next_id.tmp"));
    EXPECT_TRUE(kivtest::file_exists(dir + "/idx.gone/stray"));
    EXPECT_EQ(kivtest::read_file(dir + "/version"), "3\n");
  }
  kivtest::run_result r = run({"phone"});
  EXPECT_EQ(r.out, "1|call Marina back\n");
  EXPECT_FALSE(kivtest::file_exists(dir + "/next_id.tmp"));
  EXPECT_FALSE(kivtest::file_exists(dir + "/idx.gone"));
  EXPECT_EQ(kivtest::read_file(dir + "/version"), "4\n");
  EXPECT_EQ(run({"--check"}).status, 0);
}

// A check beside a writer reports what it finds, and says that a change in
// progress may be among it; with the lock free it says nothing more.
TEST_F(Readers, CheckBesideAWriterSaysAChangeMayShow) {
  ASSERT_EQ(fs_remove(dir + "/idx/ph/phone"), 0);
  kivtest::run_result free_check = run({"--check"});
  EXPECT_EQ(free_check.status, 1);
  EXPECT_NE(free_check.out.find("posting: "), std::string::npos) << free_check.out;
  EXPECT_EQ(free_check.err, "");
  held_lock writer(dir);
  kivtest::run_result r = run({"--check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, free_check.out);
  EXPECT_EQ(r.err,
            "kiv: warning: another process was changing the index during the check; what it was\n"
            "     changing may show as a problem -- run the check again once it is done\n");
}

// A far next_id (any legal value, up to the id limit) costs opening
// nothing in proportion to it: every read command answers as before under
// a 1 GiB address-space limit, and no file grows (a short `off` stays short:
// its repair is bounded by the store's size). A save then takes the far id.
TEST_F(Readers, FarNextIdIsOpenedWithoutGrowingAnything) {
  std::vector<kivtest::run_result> before;
  before.reserve(kReadCommands.size());
  for (const auto& args : kReadCommands) before.push_back(run(args));
  auto limited = [&](const std::vector<std::string>& args) {
    kivtest::run_opts o = env.opts();
    o.kill_after_ms = kBoundMs;
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer reserves terabytes of shadow memory: no limit there.
    std::vector<std::string> a = {"-f", dir};
#else
    o.binary = "/bin/sh";
    std::vector<std::string> a = {"-c", "ulimit -v 1048576 && exec \"$0\" \"$@\"", KIV_BINARY, "-f", dir};
#endif
    a.insert(a.end(), args.begin(), args.end());
    kivtest::run_result r = kivtest::run_kiv(a, o);
    EXPECT_FALSE(r.killed) << clitest::describe(a);
    return r;
  };
  for (const char* far : {"2147483647\n", "2000000000\n"}) {
    SCOPED_TRACE(far);
    kivtest::write_file(dir + "/next_id", far);
    const std::string off = kivtest::read_file(dir + "/off"), store = kivtest::read_file(dir + "/store");
    for (size_t i = 0; i < kReadCommands.size(); ++i) {
      kivtest::run_result r = limited(kReadCommands[i]);
      std::string what = clitest::describe(kReadCommands[i]);
      if (kReadCommands[i][0] == "--check") {
        // The checker rightly reports `off` short of the far next_id.
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("off: off has 36 bytes"), std::string::npos) << r.out;
        continue;
      }
      EXPECT_EQ(r.status, before[i].status) << what << ": " << r.err;
      EXPECT_EQ(r.out, before[i].out) << what;
    }
    EXPECT_EQ(kivtest::read_file(dir + "/off"), off);
    EXPECT_EQ(kivtest::read_file(dir + "/store"), store);
    EXPECT_EQ(kivtest::read_file(dir + "/next_id"), far);
  }
  // The far id is legal: a save takes it and a recall finds the record.
  kivtest::run_result r = limited({"-v", "far away", "work"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "2000000000\n");
  EXPECT_EQ(limited({"work", "-o", "nothing"}).out,
            "1|call Marina back\n2|https://example.org/plan\n2000000000|far away\n");
}

// An index the user may only read (here a read-only bind mount in a mount
// namespace of the test's own) opens for reading, with its `lock` file or
// without one: a reader needs no lock, so it never needs to create one.
// A save there fails as before.
TEST_F(Readers, ReadOnlyIndexIsReadWithOrWithoutALockFile) {
  kivtest::run_opts o = env.opts();
  o.kill_after_ms = kBoundMs;
  o.binary = "/usr/bin/unshare";
  auto in_ro = [&](const std::string& cmd) {
    const std::string script = "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && " + cmd;
    return kivtest::run_kiv({"-rm", "sh", "-c", script, dir}, o);
  };
  if (!kivtest::file_exists(o.binary) || in_ro("true").status != 0)
    GTEST_SKIP() << "no user and mount namespaces here to make a read-only index in";
  const std::string kiv = std::string("\"") + KIV_BINARY + "\" -f \"$0\" ";
  for (bool with_lock : {true, false}) {
    SCOPED_TRACE(with_lock ? "with a lock file" : "without a lock file");
    if (!with_lock) {
      ASSERT_EQ(fs_remove(dir + "/lock"), 0);
    }
    kivtest::run_result r = in_ro(kiv + "phone");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "1|call Marina back\n");
    r = in_ro(kiv + "-v 'not saved' phone");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(kivtest::file_exists(dir + "/lock"));
}

// The servers hold one handle for their whole life: neither their start
// nor a read request queues behind another process's writer.
TEST_F(Readers, ServersReadWhileAWriterHoldsTheLock) {
  const std::string want = "1|call Marina back\n2|https://example.org/plan\n";
  {
    webtest::server srv(dir);
    ASSERT_TRUE(srv.started()) << srv.log();
    held_lock writer(dir);
    webtest::response g = webtest::request(srv.port(), "GET", "/api/get?keys=work");
    EXPECT_EQ(g.status, 200) << g.raw;
    EXPECT_EQ(g.body, want);
  }
  {
    held_lock writer(dir);
    webtest::server srv(dir);
    ASSERT_TRUE(srv.started()) << "the server did not start while the lock was held: " << srv.log();
    webtest::response g = webtest::request(srv.port(), "GET", "/api/find?q=marina");
    EXPECT_EQ(g.status, 200) << g.raw;
    EXPECT_NE(g.body.find("call Marina back"), std::string::npos) << g.body;
  }
  held_lock writer(dir);
  kivtest::run_result m = run(
      {"--mcp"},
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"recall","arguments":{"keys":"phone"}}})"
      "\n");
  EXPECT_EQ(m.status, 0) << m.err;
  EXPECT_NE(m.out.find("call Marina back"), std::string::npos) << m.out;
}

}  // namespace
