// The host and peer calls as the web page's background host and the
// embedding API make them: in one process, on threads, each with its own
// handle; and the tag payload's reader on payloads written here.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/edit.h"
#include "engine/kiv.h"
#include "history/del.h"
#include "platform/net.h"
#include "platform/platform.h"
#include "sync/lan.h"
#include "sync/sync.h"
#include "sync/tag.h"
#include "testutil/testutil.h"

namespace {

using kivtest::temp_dir;

// Host and peer are handed this same 32-digit hex value in each exchange below.
const char* kToken = "00112233445566778899aabbccddeeff";

// A fresh index in its own temporary directory, held open for as long as the object lives. The
// destructor body closes the handle before the members go, so the directory is still there when
// kiv_close runs.
struct open_index {
  temp_dir tmp;
  kiv_index ix{};
  std::string dir = tmp / "ix";
  // EXPECT rather than ASSERT: a fatal assertion returns from the enclosing function, which a
  // constructor does not allow.
  open_index() { EXPECT_EQ(kiv_open(&ix, dir.c_str()), 0); }
  ~open_index() { kiv_close(&ix); }
  long put(const std::string& keys, const std::string& value) { return kiv_put(&ix, keys, value); }
  // Reads the index through a separate kiv process while this handle stays open, so tests see what
  // reached the directory and not the state of the handle. HOME points into the temporary
  // directory to keep the user's own index out of it.
  std::string dump() const {
    kivtest::run_opts o;
    o.env["HOME"] = tmp.path();
    return kivtest::run_kiv({"-f", dir, "--dump"}, o).out;
  }
};

using kivtest::free_port;

// Hosts on a port the system picks; the port is known once it listens.
struct host_thread {
  // Atomic because the host thread stores the port while the test polls it; zero means not
  // listening yet.
  std::atomic<int> port{0};
  std::atomic<bool> stop{false};
  // 99 and the 9s below are values no test expects, so a result or count that was never written
  // shows up as a failure.
  int result = 99;
  uint32_t counts[3] = {9, 9, 9};
  std::thread t;
  // The index is borrowed: declare the open_index before the host_thread, so that the host is
  // joined before the handle closes. Port 0 asks the system for a free port, which comes back
  // through the control block; that block lives on the thread's stack for the whole call.
  void start(kiv_index* ix, const char* tag, int seconds, int twoway) {
    t = std::thread([this, ix, tag, seconds, twoway] {
      sync_lan_control ctl;
      ctl.stop = &stop;
      ctl.bound_port = &port;
      result = sync_serve_ctl(ix, 0, kToken, tag, seconds, twoway, counts, &ctl);
    });
    // A host that fails before listening leaves the port at 0 and this loop runs its full ten
    // seconds, so callers check the port before they connect.
    int64_t until = kiv_monotonic_ms() + 10000;
    while (port.load() == 0 && kiv_monotonic_ms() < until) kiv_sleep_ms(5);
  }
  // The result is plain data written by the host thread, so it may be read only after the join. A
  // second call just returns it again.
  int join() {
    if (t.joinable()) t.join();
    return result;
  }
  // Stop is raised before joining because a failed assertion can leave a test while the host still
  // waits; with a limit of 0 seconds the join would otherwise never return.
  ~host_thread() {
    stop = true;
    if (t.joinable()) t.join();
  }
};

// Both sides hold a different value under the same key, and each must end up with the other's as
// well.
TEST(SyncLanLib, TwoWayOnThreads) {
  open_index a, b;
  ASSERT_GT(a.put("k", "from a"), 0);
  ASSERT_GT(b.put("k", "from b"), 0);
  host_thread h;
  h.start(&a.ix, nullptr, 30, 1);
  ASSERT_GT(h.port.load(), 0);
  EXPECT_EQ(sync_pull(&b.ix, "127.0.0.1", h.port.load(), kToken, 10, 1), 0);
  EXPECT_EQ(h.join(), 0);
  EXPECT_NE(a.dump().find("from b"), std::string::npos);
  EXPECT_NE(b.dump().find("from a"), std::string::npos);
}

// The peer may start first: it retries its connection until the host listens.
TEST(SyncLanLib, PeerStartedBeforeTheHost) {
  open_index a, b;
  ASSERT_GT(a.put("k", "host side"), 0);
  // The peer needs the number before any host exists, so the port cannot be left to the system
  // here.
  int port = free_port();
  int pulled = 99;
  std::thread peer([&] { pulled = sync_pull(&b.ix, "127.0.0.1", port, kToken, 20, 0); });
  // Gives the peer time to try a port where nothing listens yet.
  kiv_sleep_ms(400);
  int served = sync_serve(&a.ix, port, kToken, 20, 0);
  peer.join();
  EXPECT_EQ(served, 0);
  EXPECT_EQ(pulled, 0);
  EXPECT_NE(b.dump().find("host side"), std::string::npos);
}

// Two exchanges at once, each pair on its own threads and handles.
TEST(SyncLanLib, TwoExchangesAtOnce) {
  open_index a1, b1, a2, b2;
  ASSERT_GT(a1.put("k", "pair one"), 0);
  ASSERT_GT(a2.put("k", "pair two"), 0);
  host_thread h1, h2;
  h1.start(&a1.ix, nullptr, 30, 1);
  h2.start(&a2.ix, "k", 30, 1);
  int p1 = 99, p2 = 99;
  uint32_t c2[3] = {};
  std::thread t1([&] { p1 = sync_pull(&b1.ix, "127.0.0.1", h1.port.load(), kToken, 10, 1); });
  // The host offers "k" and the peer asks for "K": tags match whatever their case. The single
  // record then counts as sent on the host and arrived on the peer, with the opposite counts at 0
  // although the host was started two-way.
  std::thread t2([&] { p2 = sync_pull_tag(&b2.ix, "127.0.0.1", h2.port.load(), kToken, "K", 10, c2); });
  t1.join();
  t2.join();
  EXPECT_EQ(p1, 0);
  EXPECT_EQ(p2, 0);
  EXPECT_EQ(h1.join(), 0);
  EXPECT_EQ(h2.join(), 0);
  EXPECT_NE(b1.dump().find("pair one"), std::string::npos);
  EXPECT_NE(b2.dump().find("pair two"), std::string::npos);
  EXPECT_EQ(c2[SYNC_COUNT_SENT], 0u);
  EXPECT_EQ(c2[SYNC_COUNT_ARRIVED], 1u);
  EXPECT_EQ(h2.counts[SYNC_COUNT_SENT], 1u);
  EXPECT_EQ(h2.counts[SYNC_COUNT_ARRIVED], 0u);
}

// A waiting host stops when asked; with no time limit it waits until then.
TEST(SyncLanLib, StopEndsAWaitWithoutLimit) {
  open_index a;
  host_thread h;
  h.start(&a.ix, nullptr, 0, 1);
  ASSERT_GT(h.port.load(), 0);
  kiv_sleep_ms(300);
  // Still listening: a connection is taken and challenged.
  unique_fd c;
  ASSERT_EQ(net_connect("127.0.0.1", h.port.load(), kiv_monotonic_ms() + 5000, c), 0);
  char ch[24];
  EXPECT_EQ(net_recv(c.get(), ch, sizeof ch, kiv_monotonic_ms() + 5000), 24);
  // Dropping the connection after the 24-byte challenge is not an exchange, so the host still ends
  // with -1 once stopped.
  c.reset();
  h.stop = true;
  EXPECT_EQ(h.join(), -1);
}

TEST(SyncLanLib, RefusedCalls) {
  open_index a;
  unique_fd taken;
  ASSERT_EQ(net_listen(0, false, 1, taken), 0);
  int busy = net_local_port(taken.get());
  // A port in use gives -2, bad arguments give -1. The next call has both problems and expects -1,
  // so the arguments come first.
  EXPECT_EQ(sync_serve(&a.ix, busy, kToken, 1, 1), -2);
  EXPECT_EQ(sync_serve(nullptr, busy, kToken, 1, 1), -1);
  EXPECT_EQ(sync_serve(&a.ix, free_port(), nullptr, 1, 1), -1);
  // Port 0 is refused here, though host_thread may use it: this call has no control block to
  // report the chosen port.
  EXPECT_EQ(sync_serve(&a.ix, 0, kToken, 1, 1), -1);
  EXPECT_EQ(sync_serve_tag(&a.ix, free_port(), kToken, "due:2030", 1, nullptr), -1);
  EXPECT_EQ(sync_serve_tag(&a.ix, free_port(), kToken, "a,b", 1, nullptr), -1);
  EXPECT_EQ(sync_serve_tag(&a.ix, free_port(), kToken, nullptr, 1, nullptr), -1);
  EXPECT_EQ(sync_pull(&a.ix, nullptr, 8766, kToken, 1, 1), -1);
  EXPECT_EQ(sync_pull(&a.ix, "127.0.0.1", 0, kToken, 1, 1), -1);
  EXPECT_EQ(sync_pull(&a.ix, "127.0.0.1", 8766, nullptr, 1, 1), -1);
  EXPECT_EQ(sync_pull_tag(&a.ix, "127.0.0.1", 8766, kToken, "-x", 1, nullptr), -1);
  long sent = 7, locked = 7;
  EXPECT_EQ(sync_tag_count(&a.ix, "due:2030", &sent, &locked), -1);
  EXPECT_EQ(sync_tag_count(nullptr, "rome", &sent, &locked), -1);
}

// Of five records, "one" and "two" carry the tag in some case and count as sent; "three" lacks it,
// the kivc: value counts as locked instead, and the deleted one counts nowhere.
TEST(SyncLanLib, TagCount) {
  open_index a;
  ASSERT_GT(a.put("rome", "one"), 0);
  ASSERT_GT(a.put("Rome venice", "two"), 0);
  ASSERT_GT(a.put("venice", "three"), 0);
  ASSERT_GT(a.put("rome", "kivc:AAAA"), 0);
  long gone = a.put("rome", "deleted");
  ASSERT_GT(gone, 0);
  ASSERT_EQ(kiv_del(&a.ix, gone), 0);
  long sent = 0, locked = 0;
  EXPECT_EQ(sync_tag_count(&a.ix, "ROME", &sent, &locked), 0);
  EXPECT_EQ(sent, 2);
  EXPECT_EQ(locked, 1);
  EXPECT_EQ(sync_tag_count(&a.ix, "paris", &sent, &locked), 0);
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(locked, 0);
}

// What a tag payload may hold: anything but leading documents and record
// lines refuses it whole.
TEST(SyncLanLib, TagPayloadReader) {
  // A result of 0 means the payload was read, even if single lines were skipped; -1 means it was
  // refused after its marker, -2 that the marker is absent.
  struct row {
    const char* name;
    std::string payload;
    int result;
    std::vector<std::string> present, absent;
  };
  const std::string A = "A|2024-05-01T10:00:00Z|rome|";
  // The marker stands in a literal of its own because a hex escape takes in every hex digit that
  // follows: "\x01A" would be one escape, not the marker and an A.
  const row rows[] = {
      {"records", "\x01" + A + "first\n" + A + "second\n", 0, {"rome -v first", "rome -v second"}, {}},
      {"a deletion among them",
       "\x01" + A + "first\nD|2024-05-01T10:00:00Z|0123456789abcdef\n",
       -1,
       {},
       {"first"}},
      {"an edit before them",
       "\x01"
       "E|2024-05-01T10:00:00Z|0123456789abcdef|x\n" +
           A + "first\n",
       -1,
       {},
       {"first"}},
      {"an empty line", "\x01" + A + "first\n\n", -1, {}, {"first"}},
      {"no final line feed", "\x01" + A + "first\n" + A + "second", -1, {}, {"first"}},
      {"a document outside blobs",
       "\x01"
       "B|../x|1\nz" +
           A + "first\n",
       -1,
       {},
       {"first"}},
      {"a document running past the end",
       "\x01"
       "B|blobs/d.txt|99\nzz",
       -1,
       {},
       {}},
      {"not a tag payload", A + "first\n", -2, {}, {"first"}},
      {"empty", "", -2, {}, {}},
      {"only the marker", "\x01", 0, {}, {}},
      {"another tag and a locked value",
       "\x01"
       "A|2024-05-01T10:00:00Z|venice|other tag\n" +
           A + "kivc:AAAA\n" + A + "kept\n",
       0,
       {"rome -v kept"},
       {"other tag", "kivc:"}},
      {"a bad time",
       "\x01"
       "A|yesterday|rome|bad time\n" +
           A + "kept\n",
       0,
       {"rome -v kept"},
       {"bad time"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    open_index b;
    // Preset to 7 so that a refused payload must set the arrived count to 0 itself.
    long arrived = 7, gained = 7;
    EXPECT_EQ(import_plain_tag(&b.ix, "rome", r.payload.data(), r.payload.size(), &arrived, &gained),
              r.result);
    std::string d = b.dump();
    for (const auto& p : r.present) EXPECT_NE(d.find(p), std::string::npos) << p << "\n" << d;
    for (const auto& p : r.absent) EXPECT_EQ(d.find(p), std::string::npos) << p << "\n" << d;
    // The present list doubles as the expected count, so a row must name each arriving record
    // exactly once: "records" lists two and expects 2.
    EXPECT_EQ(arrived, static_cast<long>(r.result == 0 ? r.present.size() : 0));
    // Nothing was left in blobs/ by a refused payload.
    if (r.result != 0) {
      EXPECT_FALSE(kivtest::file_exists(b.dir + "/blobs/d.txt"));
    }
  }
}

// A value replaced here after the arriving line's time does not come back
// as a second record; a record here gains the tag.
TEST(SyncLanLib, TagPayloadRespectsEditsAndGains) {
  open_index b;
  long id = b.put("rome", "old value");
  ASSERT_GT(id, 0);
  // This edit happens now, later than the 2024 time on the arriving line, so the old value must
  // not return.
  ASSERT_EQ(kiv_set_value(&b.ix, id, "old value", "new value"), 0);
  // The same value arrives under "rome": the record gains that key and no second one is made,
  // hence arrived 0 and gained 1.
  ASSERT_GT(b.put("other", "already here"), 0);
  std::string p =
      "\x01"
      "A|2024-05-01T10:00:00Z|rome|old value\nA|2024-05-01T10:00:00Z|rome|already here\n";
  long arrived = 0, gained = 0;
  EXPECT_EQ(import_plain_tag(&b.ix, "rome", p.data(), p.size(), &arrived, &gained), 0);
  EXPECT_EQ(arrived, 0);
  EXPECT_EQ(gained, 1);
  std::string d = b.dump();
  EXPECT_EQ(d.find("old value"), std::string::npos) << d;
  EXPECT_NE(d.find("new value"), std::string::npos);
  EXPECT_NE(d.find("other rome -v already here"), std::string::npos) << d;
}

// The tag payload built here: only the tag as key, documents first.
TEST(SyncLanLib, TagPayloadWriter) {
  open_index a;
  ASSERT_GT(a.put("rome venice", "two keys"), 0);
  ASSERT_GT(a.put("venice", "elsewhere"), 0);
  std::string p;
  long sent = 0;
  ASSERT_EQ(export_plain_tag(&a.ix, "Rome", p, &sent), 0);
  // Asked for as "Rome", the tag is written as "rome", and the record's other key, "venice", stays
  // behind.
  EXPECT_EQ(sent, 1);
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p[0], '\x01');
  EXPECT_NE(p.find("|rome|two keys\n"), std::string::npos) << p;
  EXPECT_EQ(p.find("venice"), std::string::npos) << p;
  EXPECT_EQ(p.find("elsewhere"), std::string::npos);
  EXPECT_EQ(export_plain_tag(&a.ix, "due:2030", p, &sent), -1);
}

}  // namespace
