// Folder sync through the real kiv binary: each device is its own HOME with
// its own index, the shared folder a temporary directory; an outside mover
// is played by the test copying, cutting or corrupting files in it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_script.h"
#include "converge.h"
#include "testutil/testutil.h"
#include "web/web_client.h"

namespace fs = std::filesystem;
using clitest::exact;
using clitest::has;
using kivtest::kiv_env;
using kivtest::temp_dir;

namespace {

struct device {
  kiv_env env;
  std::string index() const { return env.home + "/.kiv"; }
  kivtest::run_result run(const std::vector<std::string>& args, const std::string& input = {}) const {
    return env.run(args, input);
  }
  kivtest::run_result pass(const std::string& folder, bool yes = false) const {
    std::vector<std::string> a = {"--sync-folder", folder};
    if (yes) a.push_back("-y");
    return run(a);
  }
  void save(const std::string& value, const std::string& keys = "k") const {
    ASSERT_EQ(run({"-v", value, keys}).status, 0);
  }
  std::string name() const {
    std::string s = kivtest::read_file(index() + "/syncid");
    return s.substr(0, s.find(' '));
  }
  // The index's contents, independent of record ids and store order.
  std::string state() const {
    std::istringstream in(run({"--dump"}).out);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (auto& l : lines) out += l + "\n";
    return out;
  }
  bool checks() const { return run({"--check"}).status == 0; }
};

std::string bundle_path(const std::string& folder, const device& d) {
  return folder + "/" + d.name() + ".kivb";
}

std::vector<std::string> bundles(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

const std::string kNotice = "hold this index unencrypted";

TEST(FolderSync, FirstPassWritesAPrivateBundleAndSaysWhatItShares) {
  device a;
  temp_dir f;
  a.save("alpha");
  auto r = a.pass(f.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "synced folder: " + f.path() + "\n");
  EXPECT_NE(r.err.find("sync: the bundles in " + f.path() + " " + kNotice), std::string::npos) << r.err;
  std::vector<std::string> files = bundles(f.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0], a.name() + ".kivb");
  struct stat st {};
  ASSERT_EQ(::stat(bundle_path(f.path(), a).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The folder is remembered by its real path; the next pass says nothing
  // more about what it shares.
  EXPECT_EQ(kivtest::read_file(a.index() + "/foldsync"), fs::canonical(f.path()).string() + "\n");
  r = a.pass(f.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find(kNotice), std::string::npos) << r.err;
  EXPECT_EQ(kivtest::read_file(a.index() + "/syncid").find(" 2 "), 32u + 17) << a.name();
}

// The own bundle is the index's merge stream in its frame, byte for byte:
// the header's length and CRC-32 describe the body, and the body is the
// payload marker followed by what --export writes. (A pass builds it in a
// temporary file and copies it, so its size costs no memory.)
TEST(FolderSync, OwnBundleIsTheExportInItsFrame) {
  device a;
  temp_dir f;
  a.save("alpha", "k1 k2");
  a.save("beta");
  ASSERT_EQ(a.run({"--doc", "notes"}, "a document\nof two lines\n").status, 0);
  ASSERT_EQ(a.run({"-y", "--del", "2"}).status, 0);
  ASSERT_EQ(a.pass(f.path()).status, 0);
  std::string bundle = kivtest::read_file(bundle_path(f.path(), a));
  auto e = a.run({"--export"});
  ASSERT_EQ(e.status, 0) << e.err;
  ASSERT_EQ(bundle.size(), 41 + 1 + e.out.size());
  EXPECT_EQ(bundle.substr(0, 5), std::string("KIVB\x01", 5));
  auto le = [&](size_t at, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i)
      v = (v << 8) | static_cast<unsigned char>(bundle[at + static_cast<size_t>(i)]);
    return v;
  };
  std::string body = bundle.substr(41);
  EXPECT_EQ(le(21, 8), 1u);  // the first bundle this device wrote
  EXPECT_EQ(le(29, 8), body.size());
  EXPECT_EQ(le(37, 4), crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
  EXPECT_EQ(body, "\x01" + e.out);
  EXPECT_FALSE(fs::exists(bundle_path(f.path(), a) + ".tmp"));
}

// The own bundle is written through a fresh private staging copy: a file
// or link planted under the staging name is replaced, never written
// through, and the result is still 0600.
TEST(FolderSync, StagingCopyIsFreshAndPrivate) {
  device a;
  temp_dir f, outside;
  a.save("alpha");
  ASSERT_EQ(a.pass(f.path()).status, 0);
  std::string own = bundle_path(f.path(), a);
  kivtest::write_file(outside / "target", "untouched");
  ASSERT_EQ(::symlink((outside / "target").c_str(), (own + ".tmp").c_str()), 0);
  ASSERT_EQ(::chmod(own.c_str(), 0644), 0);
  ASSERT_EQ(a.pass(f.path()).status, 0);
  EXPECT_EQ(kivtest::read_file(outside / "target"), "untouched");
  EXPECT_FALSE(fs::exists(fs::symlink_status(own + ".tmp")));
  struct stat st {};
  ASSERT_EQ(::stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FolderSync, GuardsAndTheirMessages) {
  device a, b;
  temp_dir f;
  a.save("from a");
  b.save("from b");
  kivtest::run_opts o = a.env.opts();
  const std::string& dir = f.path();

  // A missing folder is never created.
  std::string missing = f / "not-there";
  clitest::run_step(
      o, {{"--sync-folder", missing},
          1,
          exact(""),
          exact("kiv: no such folder: " + missing +
                "\n       create it first, or check the drive is plugged in.\n       (kiv will not "
                "create it: a typo would look like a\n        working backup that never receives "
                "anything)\n")});
  EXPECT_FALSE(fs::exists(missing));
  // A file in place of the folder.
  kivtest::write_file(f / "plain", "x");
  clitest::run_step(
      o, {{"--sync-folder", f / "plain"}, 1, exact(""), exact("kiv: not a folder: " + f / "plain" + "\n")});
  fs::remove(f / "plain");
  clitest::run_step(o,
                    {{"--sync-folder"},
                     1,
                     exact(""),
                     exact("kiv: usage: kiv --sync-folder FOLDER  (a folder a mover like Syncthing keeps in "
                           "sync)\n")});
  clitest::run_step(o, {{"--sync-folder", dir, "extra"}, 2, exact(""), has("would be ignored")});

  // A known folder emptied: refused and nothing written; -y accepts it.
  ASSERT_EQ(a.pass(dir).status, 0);
  fs::remove(bundle_path(dir, a));
  kivtest::write_file(f / "notes.txt", "not a bundle");
  kivtest::write_file(f / (a.name() + ".kivb.tmp"), "half");
  clitest::run_step(
      o, {{"--sync-folder", dir},
          1,
          exact(""),
          exact("kiv: no device bundles in: " + dir +
                "\n       we have synced with that folder before and it is empty now,\n       so the "
                "drive may not be mounted, or it was emptied or replaced.\n       check it, then pass "
                "-y to sync with it as it is now.\n")});
  EXPECT_FALSE(fs::exists(bundle_path(dir, a)));
  clitest::run_step(o,
                    {{"--sync-folder", dir, "-y"}, 0, exact("synced folder: " + dir + "\n"), clitest::any()});
  EXPECT_TRUE(fs::exists(bundle_path(dir, a)));
  EXPECT_FALSE(fs::exists(f / (a.name() + ".kivb.tmp")));  // the leftover staging copy was replaced

  // Only a newer version's bundle: nothing merged, own still written.
  ASSERT_EQ(b.pass(dir).status, 0);
  std::string bb = kivtest::read_file(bundle_path(dir, b));
  std::string newer = bb;
  newer[4] = 2;
  kivtest::write_file(bundle_path(dir, b), newer);
  fs::remove(bundle_path(dir, a));
  device c;
  c.save("from c");
  kivtest::run_opts oc = c.env.opts();
  clitest::run_step(
      oc, {{"--sync-folder", dir},
           1,
           exact(""),
           has("sync: 1 bundle here came from a NEWER kiv; update this device or its records will not "
               "arrive\nkiv: nothing could be read from: " +
               dir +
               "\n       this device's own records were written there, but every\n       bundle in "
               "that folder comes from a NEWER kiv. Update this\n       device: until you do, the "
               "other devices' records cannot\n       arrive here.\n")});
  EXPECT_TRUE(fs::exists(bundle_path(dir, c)));
  EXPECT_EQ(c.state(), "k -v from c\n");

  // Only damaged ones: a cut bundle, then a flipped byte.
  fs::remove(bundle_path(dir, c));
  kivtest::write_file(bundle_path(dir, b), bb.substr(0, bb.size() / 2));
  device d;
  kivtest::run_opts od = d.env.opts();
  const std::string damaged_msg =
      "sync: 1 bundle could not be read (partial or damaged); the next pass retries\n"
      "kiv: nothing could be read from: " +
      dir +
      "\n       this device's own records were written there, but the other\n       "
      "bundles are damaged or half-written. If another device is\n       writing right "
      "now, run it again in a moment.\n";
  clitest::run_step(od, {{"--sync-folder", dir}, 1, exact(""), has(damaged_msg)});
  EXPECT_TRUE(fs::exists(bundle_path(dir, d)));
  fs::remove(bundle_path(dir, d));
  std::string flipped = bb;
  flipped[bb.size() - 2] ^= 1;
  kivtest::write_file(bundle_path(dir, b), flipped);
  clitest::run_step(od, {{"--sync-folder", dir, "-y"}, 1, exact(""), has(damaged_msg)});
  // The mover finishes: the next pass merges it.
  kivtest::write_file(bundle_path(dir, b), bb);
  clitest::run_step(od, {{"--sync-folder", dir}, 0, exact("synced folder: " + dir + "\n"), clitest::any()});
  EXPECT_EQ(d.state(), "k -v from a\nk -v from b\n");
}

TEST(FolderSync, UnwritableFolderKeepsWhatWasMerged) {
  device a, b;
  temp_dir f;
  const std::string& dir = f.path();
  a.save("from a");
  b.save("from b");
  ASSERT_EQ(a.pass(dir).status, 0);
  ASSERT_EQ(b.pass(dir).status, 0);  // b knows its name now
  // b's bundle cannot be replaced: a non-empty directory holds its name.
  std::string own = bundle_path(dir, b);
  fs::remove(own);
  fs::create_directory(own);
  kivtest::write_file(own + "/x", "x");
  const std::string msg =
      "kiv: cannot write into: " + dir +
      "\n       anything the folder had to offer was merged, but this\n       device's own bundle "
      "could not be written -- the drive may be\n       read-only or full, so the other devices "
      "will not see this one.\n";
  clitest::run_step(b.env.opts(), {{"--sync-folder", dir}, 1, exact(""), has(msg)});
  EXPECT_EQ(b.state(), "k -v from a\nk -v from b\n");
  EXPECT_FALSE(fs::exists(own + ".tmp"));
  fs::remove_all(own);
  // A read-only folder, where permissions bind this user.
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
    clitest::run_step(b.env.opts(), {{"--sync-folder", dir}, 1, exact(""), has(msg)});
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  }
}

// A folder this user cannot read: a known folder that cannot be listed for
// the empty-folder check, and a folder whose status cannot be read (its
// parent cannot be searched), even with -y. Permissions bind only a user
// without root's override, so as root the passes run as an unprivileged
// user (setpriv) on an index and folder handed to that user.
TEST(FolderSync, UnreadableFolderIsRefused) {
  device a;
  temp_dir f;
  const std::string& parent = f.path();
  const std::string dir = parent + "/bundles";
  fs::create_directory(dir);
  a.save("v");
  kivtest::run_opts o = a.env.opts();
  std::vector<std::string> prefix;
  if (::geteuid() == 0) {
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "running as root without setpriv to drop it";
    const uid_t nobody = 65534;
    for (const std::string& top : {a.env.root.path(), parent}) {
      ASSERT_EQ(::chown(top.c_str(), nobody, nobody), 0);
      for (const auto& e : fs::recursive_directory_iterator(top))
        ASSERT_EQ(::lchown(e.path().c_str(), nobody, nobody), 0);
    }
    o.binary = "/usr/bin/setpriv";
    prefix = {"--reuid=65534", "--regid=65534", "--clear-groups", KIV_BINARY};
  }
  auto pass = [&](std::vector<std::string> args) {
    args.insert(args.begin(), prefix.begin(), prefix.end());
    return kivtest::run_kiv(args, o);
  };
  auto first = pass({"--sync-folder", dir});
  if (first.status != 0 && ::geteuid() == 0)
    GTEST_SKIP() << "the unprivileged user cannot reach the test's directories: " << first.err;
  ASSERT_EQ(first.status, 0) << first.err;
  // Known, and cannot be listed.
  ASSERT_EQ(::chmod(dir.c_str(), 0), 0);
  auto r = pass({"--sync-folder", dir});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kiv: cannot read folder: " + dir + ": Permission denied\n");
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  // Its status cannot be read: refused even with -y, and nothing merged.
  ASSERT_EQ(::chmod(parent.c_str(), 0), 0);
  r = pass({"--sync-folder", dir, "-y"});
  ASSERT_EQ(::chmod(parent.c_str(), 0700), 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kiv: cannot read folder: " + dir + ": Permission denied\n");
  // Readable again: the next pass goes through.
  r = pass({"--sync-folder", dir});
  EXPECT_EQ(r.status, 0) << r.err;
  // Hand everything back so the temporary directories can be removed.
  if (::geteuid() == 0)
    for (const std::string& top : {a.env.root.path(), parent}) {
      ASSERT_EQ(::chown(top.c_str(), 0, 0), 0);
      for (const auto& e : fs::recursive_directory_iterator(top))
        ASSERT_EQ(::lchown(e.path().c_str(), 0, 0), 0);
    }
}

// Another local user who can write the folder could plant a bundle: such
// a folder is refused unless -y, and nothing is read or written.
TEST(FolderSync, FolderOthersCanWriteIsRefusedUnlessConfirmed) {
  device a, b;
  temp_dir f;
  const std::string& dir = f.path();
  b.save("planted");
  ASSERT_EQ(b.pass(dir).status, 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  a.save("mine");
  clitest::run_step(
      a.env.opts(),
      {{"--sync-folder", dir},
       1,
       exact(""),
       exact("kiv: other users can write into: " + dir +
             "\n       any of them could plant a bundle there whose records this\n       index would "
             "take in. Make the folder yours alone (chmod o-w),\n       or pass -y to sync with it "
             "anyway.\n")});
  EXPECT_EQ(a.state(), "k -v mine\n");
  EXPECT_EQ(bundles(dir).size(), 1u);
  auto r = a.pass(dir, true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(a.state(), "k -v mine\nk -v planted\n");
}

// ---------------------------------------------------------------- clones

void copy_index(const device& from, const device& to) {
  fs::remove_all(to.index());
  fs::copy(from.index(), to.index(), fs::copy_options::recursive);
}

void expect_distinct_and_converged(const std::vector<const device*>& ds) {
  std::set<std::string> names;
  for (const device* d : ds) names.insert(d->name());
  EXPECT_EQ(names.size(), ds.size());
  for (const device* d : ds) {
    EXPECT_EQ(d->state(), ds[0]->state());
    EXPECT_TRUE(d->checks());
  }
}

// Two copies of one index directory pass at the same counter, each into
// its own copy of the folder; the mover then keeps one of the two bundles
// under their shared name. The copy whose bundle lost must still receive
// the other's records and move to a name of its own.
TEST(FolderSync, CloneAtEqualCounterIsDetected) {
  device a, b;
  temp_dir fa, fb;
  a.save("shared");
  ASSERT_EQ(a.pass(fa.path()).status, 0);
  copy_index(a, b);
  fs::copy(fa.path(), fb.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  a.save("only a");
  b.save("only b");
  ASSERT_EQ(a.pass(fa.path()).status, 0);
  ASSERT_EQ(b.pass(fb.path()).status, 0);
  ASSERT_EQ(a.name(), b.name());
  // The mover settles the conflict for b's copy.
  fs::copy_file(bundle_path(fb.path(), b), bundle_path(fa.path(), a), fs::copy_options::overwrite_existing);
  auto mover = [&] {
    for (const auto& d : {fa.path(), fb.path()})
      for (const auto& e : fs::directory_iterator(d)) {
        std::string other = (d == fa.path() ? fb.path() : fa.path()) + "/" + e.path().filename().string();
        if (!fs::exists(other)) fs::copy_file(e.path(), other);
      }
  };
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(a.pass(fa.path()).status, 0);
    mover();
    ASSERT_EQ(b.pass(fb.path()).status, 0);
    mover();
  }
  EXPECT_NE(a.state().find("only b"), std::string::npos);
  EXPECT_NE(b.state().find("only a"), std::string::npos);
  expect_distinct_and_converged({&a, &b});
}

TEST(FolderSync, CloneAtDifferentCountersAndRestoredBackupConverge) {
  device a, b, backup, c;
  temp_dir f;
  const std::string& dir = f.path();
  a.save("first");
  ASSERT_EQ(a.pass(dir).status, 0);
  copy_index(a, backup);
  ASSERT_EQ(a.pass(dir).status, 0);
  ASSERT_EQ(a.pass(dir).status, 0);
  copy_index(a, b);  // a clone one pass behind a
  a.save("a after the copy");
  ASSERT_EQ(a.pass(dir).status, 0);
  b.save("b after the copy");
  c.save("from c");
  for (int round = 0; round < 2; ++round)
    for (const device* d : {&b, &a, &c}) ASSERT_EQ(d->pass(dir).status, 0) << d->pass(dir).err;
  expect_distinct_and_converged({&a, &b, &c});
  // a is restored from a backup older than the bundle it last wrote.
  copy_index(backup, a);
  a.save("after the restore");
  for (int round = 0; round < 2; ++round)
    for (const device* d : {&a, &b, &c}) ASSERT_EQ(d->pass(dir).status, 0);
  expect_distinct_and_converged({&a, &b, &c});
  EXPECT_NE(c.state().find("after the restore"), std::string::npos);
  EXPECT_NE(a.state().find("b after the copy"), std::string::npos);
}

// ---------------------------------------------------------------- convergence

// Folder sync as a transport of the convergence proof (converge.h): a step
// is one device's pass over the shared folder, a full sync two rounds of
// every device passing in turn (after the first, the last device holds
// everything; after the second, every device does). What a pass merges is
// what the intact bundles in the folder carried: each bundle's bytes are
// remembered with what its writer knew when it wrote them.
//
// The mover is slow: after a pass, now and then another device's bundle is
// seen cut short, with a flipped byte, half replaced (the new header on the
// old body), or beside a leftover staging copy, while some device passes;
// the damaged bundle is counted as such and merged on a later pass, once the
// mover has caught up.
class folder_transport : public converge::transport {
 public:
  void step(converge::world& w, int who) override {
    pass(w, who);
    if (::testing::Test::HasFatalFailure()) return;
    std::vector<std::string> present;
    for (const auto& n : bundles(dir_.path()))
      if (n.size() == 21 && n.substr(16) == ".kivb") present.push_back(n);
    if (present.size() < 2 || w.pick(2) != 0) return;
    int reader = w.pick(static_cast<int>(w.devs.size()));
    std::string own = own_name(*w.devs[static_cast<size_t>(reader)]);
    present.erase(std::remove(present.begin(), present.end(), own), present.end());
    if (present.empty()) return;
    std::string victim =
        dir_.path() + "/" + present[static_cast<size_t>(w.pick(static_cast<int>(present.size())))];
    std::string good = kivtest::read_file(victim);
    if (good.size() <= 48) return;
    std::string bad = good;
    switch (w.pick(4)) {
      case 0:
        bad = good.substr(0, good.size() * 2 / 3);
        break;
      case 1:
        bad[good.size() - 1 - static_cast<size_t>(w.pick(8))] ^= 0x10;
        break;
      case 2:
        bad = good.substr(0, 41) + std::string(good.size() - 41, 'x');
        break;
      default:
        kivtest::write_file(victim + ".tmp", good.substr(0, 20));
        break;
    }
    kivtest::write_file(victim, bad);
    w.trace << "  mover leaves " << victim.substr(victim.size() - 21)
            << (bad == good ? " beside a .tmp" : " damaged") << "\n";
    kivtest::run_result r = pass(w, reader);
    if (bad != good) {
      EXPECT_NE(r.err.find("could not be read (partial or damaged)"), std::string::npos) << r.err;
    }
    kivtest::write_file(victim, good);  // the mover catches up
  }

  void full_sync(converge::world& w) override {
    for (int round = 0; round < 2; ++round)
      for (int i = 0; i < static_cast<int>(w.devs.size()); ++i) {
        kivtest::run_result r = pass(w, i);
        ASSERT_EQ(r.status, 0) << r.err << w.trace.str();
      }
  }

  void renumbered(const std::map<size_t, size_t>& moved) override {
    for (auto& [bytes, knew] : carried_) {
      std::set<size_t> k;
      for (size_t i : knew)
        if (moved.count(i)) k.insert(moved.at(i));
      knew = k;
    }
  }

 private:
  temp_dir dir_;
  std::map<std::string, std::set<size_t>> carried_;  // bundle bytes -> what its writer knew

  static std::string own_name(converge::device& d) {
    std::string p = d.env.home + "/.kiv/syncid";
    if (!kivtest::file_exists(p)) return {};
    std::string s = kivtest::read_file(p);
    return s.substr(0, s.find(' ')) + ".kivb";
  }

  kivtest::run_result pass(converge::world& w, int who) {
    converge::device& d = *w.devs[static_cast<size_t>(who)];
    std::string own = own_name(d);
    std::set<size_t> got;
    for (const auto& n : bundles(dir_.path())) {
      if (n == own) continue;
      auto it = carried_.find(kivtest::read_file(dir_.path() + "/" + n));
      if (it != carried_.end()) got.insert(it->second.begin(), it->second.end());
    }
    kivtest::run_result r = w.run(d, {"--sync-folder", dir_.path(), "-y"});
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.err;
    w.learn(d, got);
    own = own_name(d);
    if (!own.empty() && kivtest::file_exists(dir_.path() + "/" + own))
      carried_[kivtest::read_file(dir_.path() + "/" + own)] = d.known;
    w.trace << "  " << who << " passes (" << r.status << ")\n";
    return r;
  }
};

// Devices with skewed clocks change and pass in a random order while the
// mover is slow; once the changes stop, full syncs bring every device to
// the oracle's state, and every index passes the checker. Copies of an index
// directory have their own tests above.
TEST(FolderSync, DevicesConvergeInRandomPassOrder) {
  converge::options o;
  o.clones = false;
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    folder_transport t;
    converge::run_scenario(t, seed, o);
  }
}

// Two passes over one index at once: they run one after the other, so the
// folder ends with one valid bundle of this device at counter 2.
TEST(FolderSync, TwoPassesAtOnceOnOneIndex) {
  device a, b;
  temp_dir f;
  const std::string& dir = f.path();
  for (int i = 0; i < 40; ++i) a.save("value " + std::to_string(i));
  ASSERT_EQ(a.pass(dir).status, 0);
  kivtest::run_result r1, r2;
  std::thread t1([&] { r1 = a.pass(dir); });
  std::thread t2([&] { r2 = a.pass(dir); });
  t1.join();
  t2.join();
  EXPECT_EQ(r1.status, 0) << r1.err;
  EXPECT_EQ(r2.status, 0) << r2.err;
  EXPECT_EQ(bundles(dir), std::vector<std::string>{a.name() + ".kivb"});
  EXPECT_NE(kivtest::read_file(a.index() + "/syncid").find(" 3 "), std::string::npos);
  // The next pass sees its own bundle as its own (no new identity).
  std::string name = a.name();
  ASSERT_EQ(a.pass(dir).status, 0);
  EXPECT_EQ(a.name(), name);
  auto r = b.pass(dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(b.state(), a.state());
}

// A pass while the web server holds the same index open and saves into it.
TEST(FolderSync, PassWhileTheWebServerHasTheIndexOpen) {
  device a, b;
  temp_dir f;
  const std::string& dir = f.path();
  b.save("from b");
  ASSERT_EQ(b.pass(dir).status, 0);
  a.save("before");
  webtest::server_opts so;
  so.env["HOME"] = a.env.home;
  webtest::server srv(a.index(), so);
  ASSERT_TRUE(srv.started()) << srv.log();
  std::thread saver([&] {
    for (int i = 0; i < 20; ++i)
      webtest::request(srv.port(), "POST", "/api/put?keys=web", "web value " + std::to_string(i));
  });
  auto r = a.pass(dir);
  saver.join();
  EXPECT_EQ(r.status, 0) << r.err;
  auto g = webtest::request(srv.port(), "GET", "/api/get?keys=k");
  EXPECT_NE(g.body.find("from b"), std::string::npos) << g.raw;
  ASSERT_EQ(a.pass(dir).status, 0);
  ASSERT_EQ(b.pass(dir).status, 0);
  EXPECT_EQ(b.state(), a.state());
  EXPECT_NE(b.state().find("web value 19"), std::string::npos);
  EXPECT_TRUE(a.checks());
}

}  // namespace
