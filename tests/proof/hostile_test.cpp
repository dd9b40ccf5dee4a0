// A hostile index directory: a link, FIFO, socket or device in place of one
// of the index's files or directories, met by every command family of the
// real binary, the web server's routes and the agent server's tools.
//
// For every case: no command hangs (each run is killed after a bound far
// above any honest run, and a kill fails the test), nothing outside the
// index changes (the link targets are compared byte for byte, their
// existence included), and at least one command refuses with a message that
// names the planted entry.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/store.h"
#include "engine/vhint.h"
#include "testutil/testutil.h"
#include "web_client.h"

namespace fsys = std::filesystem;

namespace {

constexpr int kBoundMs = 60000;  // a hang, not a slow run: ASan on two cores stays far below

// What is planted in place of the index entry.
enum class plant { link_file, link_dir, fifo, socket, device };

const char* plant_name(plant p) {
  switch (p) {
    case plant::link_file:
      return "link";
    case plant::link_dir:
      return "dirlink";
    case plant::fifo:
      return "fifo";
    case plant::socket:
      return "socket";
    case plant::device:
      return "device";
  }
  return "?";
}

struct hostile_case {
  std::string target;  // relative to the index directory
  plant what;
  // A leftover staging copy is removed at open (the link itself, never its
  // target), so no command needs to name it.
  bool staging = false;
};

void PrintTo(const hostile_case& c, std::ostream* os) { *os << c.target << " as " << plant_name(c.what); }

std::string case_name(const ::testing::TestParamInfo<hostile_case>& info) {
  std::string n;
  for (char c : info.param.target) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return n + "_" + plant_name(info.param.what);
}

// Every regular file and directory below root, with the bytes of each file:
// what "nothing outside changed" compares.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  if (!fsys::exists(fsys::symlink_status(root))) return out;
  for (const auto& e : fsys::recursive_directory_iterator(root)) {
    std::string rel = fsys::relative(e.path(), root).string();
    if (e.is_symlink())
      out[rel] = "<link>";
    else if (e.is_directory())
      out[rel] = "<dir>";
    else
      out[rel] = kivtest::read_file(e.path().string());
  }
  return out;
}

// The value-hint shard a save of value touches: the first two hex digits of
// the hint's hash.
std::string hint_shard(const std::string& value) {
  char hex[17];
  (void)std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(vhint_hash(value)));
  return std::string(hex, 2);
}

const std::string kNewValue = "newvalue";

// The index every case starts from, built once by the real binary: live
// records, a document, a deleted document, a removed key, an attached key,
// an edited value, a multi-link record and a reminder, so that every index
// file exists.
class fixture {
 public:
  kivtest::temp_dir root;
  std::string home = root / "home";
  std::string index = root / "ix";
  std::string doc;  // the live document's value (record 3)

  fixture() {
    fsys::create_directories(home);
    auto run = [&](std::vector<std::string> args, const std::string& input = {}) {
      args.insert(args.begin(), {"-f", index});
      kivtest::run_opts o;
      o.env["HOME"] = home;
      o.env["TMPDIR"] = root.path();
      o.input = input;
      o.stdin_null = input.empty();
      kivtest::run_result r = kivtest::run_kiv(args, o);
      EXPECT_EQ(r.status, 0) << r.err;
      return r.out;
    };
    run({"--init"});
    run({"-v", "alpha", "a", "b"});
    run({"-v", "beta", "a"});
    std::string out = run({"--doc", "docs"}, "line one\nline two\n");
    doc = out.substr(out.find('|') + 1);
    while (!doc.empty() && doc.back() == '\n') doc.pop_back();
    run({"-v", "gamma", "c"});
    run({"-v", "remind", "due:2020-01-01"});
    run({"--doc", "gone"}, "x\ny\n");
    run({"--del", "6", "-y"});
    run({"--update", "1", "c", "--", "-b"});
    run({"--set", "2", "-v", "beta", "-v", "beta2"});
    run({"--del", "4", "-y"});
    run({"--add", "1", "-v", "alpha2"});
  }
};

// Built once per test program and removed when that program exits, by the
// process that built it only: a forked child that exits must not remove it
// from under the parent.
fixture& shared_fixture() {
  static fixture* f = new fixture();
  static const pid_t owner = getpid();
  static const bool removed_at_exit = std::atexit([] {
                                        if (getpid() == owner) delete f;
                                      }) == 0;
  (void)removed_at_exit;
  return *f;
}

// One fresh copy of the fixture with the hostile entry planted, and the
// outside files a followed link would reach.
class hostile_index {
 public:
  kivtest::temp_dir root;
  std::string home = root / "home";
  std::string index = root / "ix";
  std::string outside = root / "outside";
  std::string planted;  // full path of the planted entry
  bool skipped = false;
  std::string skip_why;

  explicit hostile_index(const hostile_case& c, bool plant_now = true) {
    fixture& f = shared_fixture();
    fsys::create_directories(home);
    fsys::create_directories(outside);
    fsys::copy(f.index, index, fsys::copy_options::recursive | fsys::copy_options::copy_symlinks);
    // The user's own files that a followed link would reach: the documents
    // by the names the store gives them, beside the user's other files.
    std::string docs = outside + "/Documents";
    fsys::create_directories(docs);
    for (const auto& e : fsys::directory_iterator(index + "/blobs"))
      fsys::copy(e.path(), docs + "/" + e.path().filename().string());
    kivtest::write_file(docs + "/" + f.doc.substr(6), "the user's document\n");
    for (const char* n : {"2026-01-01-000000~8e9f7e4b.txt", "report.txt"})
      kivtest::write_file(docs + "/" + n, std::string("the user's ") + n + "\n");
    if (plant_now) plant_entry(c);
  }

  // Commands against the planted index, each bounded.
  kivtest::run_result run(std::vector<std::string> args, const std::string& input = {}) const {
    args.insert(args.begin(), {"-f", index});
    kivtest::run_opts o;
    o.env["HOME"] = home;
    o.env["TMPDIR"] = root.path();
    o.input = input;
    o.stdin_null = input.empty();
    o.kill_after_ms = kBoundMs;
    return kivtest::run_kiv(args, o);
  }

  void plant_entry(const hostile_case& c) {
    planted = index + "/" + c.target;
    fsys::path p(planted);
    switch (c.what) {
      case plant::link_file: {
        // The target holds the file's own bytes, so a followed link would
        // read as a working index and a write through it would show.
        std::string victim = outside + "/victim-file";
        if (fsys::exists(p))
          fsys::copy_file(p, victim);
        else
          kivtest::write_file(victim, "the user's file\n");
        fsys::remove(p);
        fsys::create_symlink(victim, p);
        break;
      }
      case plant::link_dir: {
        std::string victim = c.target == "blobs" ? outside + "/Documents" : outside + "/victim-dir";
        if (c.target != "blobs") fsys::copy(p, victim, fsys::copy_options::recursive);
        fsys::remove_all(p);
        fsys::create_symlink(victim, p);
        break;
      }
      case plant::fifo:
        fsys::remove(p);
        ASSERT_EQ(mkfifo(planted.c_str(), 0600), 0) << std::strerror(errno);
        break;
      case plant::socket: {
        fsys::remove(p);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        if (planted.size() >= sizeof a.sun_path) {
          skipped = true;
          skip_why = "socket path too long for a unix socket: " + planted;
          return;
        }
        std::memcpy(a.sun_path, planted.c_str(), planted.size() + 1);
        int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(s, 0);
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
        ::close(s);  // the socket file stays, with nobody listening
        break;
      }
      case plant::device:
        fsys::remove(p);
        // The null device's numbers: reads end at once, writes vanish.
        if (mknod(planted.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
          skipped = true;
          skip_why = std::string("cannot make a device node here (") + std::strerror(errno) + ")";
        }
        break;
    }
  }
};

class Hostile : public ::testing::TestWithParam<hostile_case> {};

// Each run: it ended by itself, with 0 or 1, and a failure names the entry.
// (--check reports what it finds on standard output.)
void expect_sound(const kivtest::run_result& r, const std::string& what, const std::string& named) {
  EXPECT_FALSE(r.killed) << what << " hung; stderr so far: " << r.err;
  EXPECT_TRUE(r.status == 0 || r.status == 1) << what << " ended with " << r.status << "\n" << r.err;
  if (r.status != 0 && !r.killed) {
    EXPECT_TRUE(r.err.find(named) != std::string::npos || r.out.find(named) != std::string::npos)
        << what << " failed without naming " << named << ":\n"
        << r.err;
  }
}

TEST_P(Hostile, every_command_family_refuses_without_hanging_or_reaching_outside) {
  const hostile_case& c = GetParam();
  const std::vector<std::vector<std::string>> commands = {
      {"a"},
      {"docs"},
      {"-v", kNewValue, "a", "z"},
      {"--update", "1", "newkey"},
      {"--set", "2", "-v", "beta2", "-v", "beta3"},
      {"--del", "3", "-y"},
      {"--tags"},
      {"--timeline"},
      {"--find", "al"},
      {"--due"},
      {"--dump"},
      {"--keys"},
      {"--stats"},
      {"--check"},
      {"--compact", "-y"},
  };
  int named = 0;
  for (const auto& args : commands) {
    hostile_index h(c);
    if (h.skipped) GTEST_SKIP() << h.skip_why;
    if (HasFatalFailure()) return;
    auto before = snapshot(h.outside);
    kivtest::run_result r = h.run(args);
    std::string what = "kiv " + args[0] + (args.size() > 1 ? " " + args[1] : "");
    expect_sound(r, what, c.target);
    bool check = args[0] == "--check";
    if (r.err.find("/" + c.target) != std::string::npos ||
        (check && r.out.find(c.target) != std::string::npos))
      named++;
    EXPECT_EQ(snapshot(h.outside), before) << what << " changed something outside the index";
    // Nothing that lies outside is ever shown as the index's own.
    EXPECT_EQ(r.out.find("the user's"), std::string::npos) << what << ": " << r.out;
  }
  if (!c.staging) {
    EXPECT_GT(named, 0) << "no command named " << c.target;
  }
}

TEST_P(Hostile, the_agent_server_answers_without_hanging_or_reaching_outside) {
  const hostile_case& c = GetParam();
  hostile_index h(c);
  if (h.skipped) GTEST_SKIP() << h.skip_why;
  auto before = snapshot(h.outside);
  auto call = [](int id, const std::string& tool, const std::string& args) {
    return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) +
           ",\"method\":\"tools/call\",\"params\":{\"name\":\"" + tool + "\",\"arguments\":" + args + "}}\n";
  };
  std::string input = call(1, "recall", "{\"keys\":\"a\"}") + call(2, "find", "{\"text\":\"al\"}") +
                      call(3, "tags", "{}") + call(4, "timeline", "{}") + call(5, "due", "{}") +
                      call(6, "save", "{\"value\":\"" + kNewValue + "\",\"keys\":\"a z\"}");
  kivtest::run_result r = h.run({"--mcp", "rw"}, input);
  expect_sound(r, "kiv --mcp rw", c.target);
  EXPECT_EQ(snapshot(h.outside), before) << "the agent server changed something outside the index";
  EXPECT_EQ(r.out.find("the user's"), std::string::npos) << r.out;
}

TEST_P(Hostile, the_web_server_keeps_answering_and_never_reaches_outside) {
  const hostile_case& c = GetParam();
  fixture& f = shared_fixture();
  // Planted while the server runs, the way a sync or another program would
  // change the directory under it.
  auto h = std::make_unique<hostile_index>(c, false);
  webtest::server_opts so;
  so.env["HOME"] = h->home;
  webtest::server srv(h->index, so);
  ASSERT_TRUE(srv.started()) << srv.log();
  h->plant_entry(c);
  if (h->skipped) GTEST_SKIP() << h->skip_why;
  auto before = snapshot(h->outside);
  struct call {
    const char* method;
    std::string target, body;
  };
  const std::vector<call> calls = {
      {"GET", "/api/get?keys=a", ""},
      {"GET", "/api/find?q=al", ""},
      {"GET", "/api/stats", ""},
      {"GET", "/api/keys", ""},
      {"GET", "/api/doc?v=" + webtest::qenc(f.doc), ""},
      {"GET", "/api/timeline", ""},
      {"GET", "/api/due", ""},
      {"GET", "/api/tags", ""},
      {"POST", "/api/put?keys=a+z", kNewValue},
      {"POST", "/api/update?id=1&keys=newkey", ""},
      {"POST", "/api/untag?keys=c", ""},
      {"POST", "/api/rename-tag?keys=a&to=aa", ""},
      {"POST", "/api/setvalue?id=2", "beta2\nbeta3"},
      {"POST", "/api/del?id=3", ""},
      {"POST", "/api/del-ids", "2"},
      {"POST", "/api/del-under?keys=c", ""},
      {"POST", "/api/compact", ""},
  };
  for (const call& k : calls) {
    webtest::response r = webtest::request(srv.port(), k.method, k.target, k.body);
    EXPECT_NE(r.status, 0) << k.method << " " << k.target << " got no answer; log:\n" << srv.log();
    EXPECT_EQ(r.body.find("the user's"), std::string::npos) << k.target << ": " << r.body;
    EXPECT_EQ(snapshot(h->outside), before) << k.target << " changed something outside the index";
  }
  // Still serving: nothing wedged it.
  EXPECT_EQ(webtest::request(srv.port(), "GET", "/api/version").status, 200) << srv.log();
  EXPECT_TRUE(srv.alive());
}

std::vector<hostile_case> all_cases() {
  const std::string posting = "idx/a/a";  // the posting file of key a, in its shard
  const std::vector<std::string> files = {
      "store", "off",  "next_id", "version", "lock", "multi",       "tomb",
      "ktomb", "katt", "edits",   "mts",     "sts",  "vhint/stamp", "vhint/" + hint_shard(kNewValue),
      posting};
  std::vector<hostile_case> out;
  for (const auto& t : files)
    for (plant p : {plant::link_file, plant::fifo, plant::socket, plant::device}) out.push_back({t, p});
  for (const char* d : {"blobs", "idx", "idx/a", "vhint"}) out.push_back({d, plant::link_dir});
  // Staging copies that a rewrite would create through a link.
  for (const char* t : {"tomb.tmp", "store.new", "version.tmp"})
    for (plant p : {plant::link_file, plant::fifo}) out.push_back({t, p, true});
  return out;
}

INSTANTIATE_TEST_SUITE_P(index_entries, Hostile, ::testing::ValuesIn(all_cases()), case_name);

}  // namespace
