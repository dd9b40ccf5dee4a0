#include "platform/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "testutil/testutil.h"

using kivtest::temp_dir;

TEST(Append, ClosesTornLineAndReportsOffset) {
  temp_dir d;
  std::string p = d / "f";
  kivtest::write_file(p, "12");  // a line cut short by a crash
  int64_t off = -1;
  ASSERT_EQ(fs_append(p, "13\n", &off), 0);
  EXPECT_EQ(kivtest::read_file(p), "12\n13\n");
  EXPECT_EQ(off, 3);
  ASSERT_EQ(fs_append(p, "14\n", &off), 0);
  EXPECT_EQ(off, 6);
}

// A copy with bytes of another file spliced in (copied in the kernel where
// it can), committed without waiting for the disk as hints are.
TEST(Staging, CopiedRangesAndHintCommit) {
  temp_dir d;
  kivtest::write_file(d / "src", "0123456789");
  kivtest::write_file(d / "t", "old\n");
  unique_fd in;
  ASSERT_EQ(fs_open(d / "src", KIV_O_READ, in), 1);
  staging_file s;
  ASSERT_EQ(s.open(d / ".t.tmp", d / "t"), 0);
  ASSERT_EQ(s.write("<"), 0);
  ASSERT_EQ(s.copy_from(in.get(), 2, 3), 0);
  ASSERT_EQ(s.write("|"), 0);
  ASSERT_EQ(s.copy_from(in.get(), 8, 2), 0);
  ASSERT_EQ(s.commit_hint(), 0);
  EXPECT_EQ(kivtest::read_file(d / "t"), "<234|89");
  EXPECT_FALSE(kivtest::file_exists(d / ".t.tmp"));
  staging_file past;
  ASSERT_EQ(past.open(d / ".t.tmp", d / "t"), 0);
  EXPECT_EQ(past.copy_from(in.get(), 8, 5), -1);  // the source ends first
  EXPECT_EQ(past.commit(), -1);
  EXPECT_EQ(kivtest::read_file(d / "t"), "<234|89");
}

TEST(Staging, UncommittedCopyRemovesItself) {
  temp_dir d;
  kivtest::write_file(d / "t", "old\n");
  {
    staging_file s;
    ASSERT_EQ(s.open(d / ".t.tmp", d / "t"), 0);
    ASSERT_EQ(s.write("new\n"), 0);
  }
  EXPECT_FALSE(kivtest::file_exists(d / ".t.tmp"));
  EXPECT_EQ(kivtest::read_file(d / "t"), "old\n");
  staging_file s;
  ASSERT_EQ(s.open(d / ".t.tmp", d / "t"), 0);
  ASSERT_EQ(s.write("new\n"), 0);
  ASSERT_EQ(s.commit(), 0);
  EXPECT_EQ(kivtest::read_file(d / "t"), "new\n");
  EXPECT_FALSE(kivtest::file_exists(d / ".t.tmp"));
}

TEST(LineReader, WholeTornAndOverlongLines) {
  temp_dir d;
  std::string big(70000, 'x');
  kivtest::write_file(d / "f", "a\n" + big + "\nb\nlast");
  unique_fd fd;
  ASSERT_EQ(fs_open(d / "f", KIV_O_READ, fd), 1);
  line_reader r(fd.get());
  std::string line;
  ASSERT_EQ(r.read_line(line, 65536), 1);
  EXPECT_EQ(line, "a\n");
  EXPECT_EQ(r.offset(), 0);
  EXPECT_EQ(r.read_line(line, 65536), -1);
  EXPECT_EQ(r.offset(), 2);
  EXPECT_FALSE(r.error());
  ASSERT_EQ(r.read_line(line, 65536), 1);
  EXPECT_EQ(line, "b\n");
  ASSERT_EQ(r.read_line(line, 65536), 1);
  EXPECT_EQ(line, "last");
  EXPECT_EQ(r.read_line(line, 65536), 0);
}

TEST(Open, MissingIsNotAnError) {
  temp_dir d;
  unique_fd fd;
  EXPECT_EQ(fs_open(d / "nope", KIV_O_READ, fd), 0);
  EXPECT_EQ(fs_open(d / "nope/deeper", KIV_O_READ, fd), 0);
  kivtest::write_file(d / "secret", "x");
  chmod((d / "secret").c_str(), 0);
  if (geteuid() != 0) {
    EXPECT_EQ(fs_open(d / "secret", KIV_O_READ, fd), -1);
  }
}

TEST(Lock, SecondDescriptorOfSameProcessIsExcluded) {
  temp_dir d;
  unique_fd a, b;
  ASSERT_EQ(fs_open(d / "lock", KIV_O_WRITE | KIV_O_CREATE, a), 1);
  ASSERT_EQ(fs_open(d / "lock", KIV_O_WRITE | KIV_O_CREATE, b), 1);
  ASSERT_EQ(kiv_flock(a.get(), KIV_LOCK_EX), 0);
  EXPECT_EQ(kiv_flock(b.get(), KIV_LOCK_EX | KIV_LOCK_NB), -1);
  ASSERT_EQ(kiv_flock(a.get(), KIV_LOCK_UN), 0);
  EXPECT_EQ(kiv_flock(b.get(), KIV_LOCK_EX | KIV_LOCK_NB), 0);
}

TEST(Rename, NoReplaceAndExchange) {
  temp_dir d;
  kivtest::write_file(d / "a", "A");
  kivtest::write_file(d / "b", "B");
  EXPECT_EQ(kiv_rename_noreplace(d / "a", d / "b"), 1);
  EXPECT_EQ(kivtest::read_file(d / "b"), "B");
  EXPECT_EQ(kiv_rename_exchange(d / "a", d / "b"), 0);
  EXPECT_EQ(kivtest::read_file(d / "a"), "B");
  EXPECT_EQ(kiv_rename(d / "a", d / "b"), 0);
  EXPECT_EQ(kivtest::read_file(d / "b"), "B");
}

TEST(Realpath, LexicalForMissingPath) {
  temp_dir d;
  std::string out;
  ASSERT_EQ(kiv_realpath(d.path() + "/x/../y/./z", out), 0);
  EXPECT_EQ(out, d.path() + "/y/z");
}

// Removing a tree goes through directory descriptors: nested directories,
// files, a FIFO and symbolic links all go, and a link's target outside the
// tree is never entered. A missing path is no error.
TEST(RemoveTree, RemovesEverythingAndFollowsNoLink) {
  kivtest::temp_dir tmp;
  std::string t = tmp / "tree", keep = tmp / "keep";
  ASSERT_EQ(fs_mkdir(t), 0);
  ASSERT_EQ(fs_mkdir(keep), 0);
  kivtest::write_file(keep + "/precious", "x");
  std::string d = t;
  for (int i = 0; i < 40; ++i) {
    d += "/d" + std::to_string(i);
    ASSERT_EQ(fs_mkdir(d), 0);
    kivtest::write_file(d + "/f", "y");
  }
  ASSERT_EQ(::symlink(keep.c_str(), (t + "/to-keep").c_str()), 0);
  ASSERT_EQ(::symlink((keep + "/precious").c_str(), (d + "/to-file").c_str()), 0);
  ASSERT_EQ(::mkfifo((t + "/fifo").c_str(), 0600), 0);
  EXPECT_EQ(fs_remove_tree(t), 0);
  EXPECT_FALSE(fs_exists(t));
  EXPECT_EQ(kivtest::read_file(keep + "/precious"), "x");
  EXPECT_EQ(fs_remove_tree(t), 0);
  // A symbolic link given as the tree is removed itself, not its target.
  ASSERT_EQ(::symlink(keep.c_str(), (tmp / "link").c_str()), 0);
  EXPECT_EQ(fs_remove_tree(tmp / "link"), 0);
  EXPECT_TRUE(fs_exists(keep + "/precious"));
}

// ---------------------------------------------------------------- confined directories

namespace {

struct refusal_log {
  std::vector<std::pair<std::string, fs_refusal>> seen;
};
refusal_log* g_log = nullptr;
void log_refusal(const std::string& path, fs_refusal why) {
  if (g_log) g_log->seen.emplace_back(path, why);
}

// A confined root (itself reached through a link, as a user's ~/.kiv may
// be) holding a file, a directory, links to a file and a directory outside,
// and a FIFO; resolved through openat2 or one component at a time.
class Confined : public ::testing::TestWithParam<bool> {
 protected:
  temp_dir d;
  std::string real = d / "real", root = d / "root", out = d / "outside";
  refusal_log log;
  void SetUp() override {
    fs_confine_force_walk(GetParam());
    ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((real + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(symlink(real.c_str(), root.c_str()), 0);
    kivtest::write_file(real + "/file", "mine\n");
    kivtest::write_file(out + "/victim", "theirs\n");
    ASSERT_EQ(symlink((out + "/victim").c_str(), (real + "/lnk").c_str()), 0);
    ASSERT_EQ(symlink(out.c_str(), (real + "/dlnk").c_str()), 0);
    ASSERT_EQ(mkfifo((real + "/fifo").c_str(), 0600), 0);
    g_log = &log;
    fs_on_refusal(log_refusal);
    ASSERT_EQ(fs_confine(root), 0);
  }
  void TearDown() override {
    fs_unconfine(root);
    fs_on_refusal(nullptr);
    g_log = nullptr;
    fs_confine_force_walk(false);
    EXPECT_EQ(kivtest::read_file(out + "/victim"), "theirs\n");
  }
  bool refused(const std::string& path, fs_refusal why) const {
    for (const auto& [p, w] : log.seen)
      if (p == path && w == why) return true;
    return false;
  }
};

TEST_P(Confined, links_below_the_root_are_refused_for_every_operation) {
  unique_fd fd;
  EXPECT_EQ(fs_open(root + "/lnk", KIV_O_READ, fd), -1);
  EXPECT_TRUE(refused(root + "/lnk", FS_REFUSED_LINK));
  EXPECT_EQ(fs_open(root + "/dlnk/victim", KIV_O_WRITE, fd), -1);
  EXPECT_TRUE(refused(root + "/dlnk", FS_REFUSED_LINK));
  EXPECT_EQ(fs_append(root + "/lnk", "more\n"), -1);
  EXPECT_EQ(fs_append(root + "/dlnk/new", "more\n"), -1);
  fs_info info;
  ASSERT_EQ(fs_stat(root + "/lnk", info), 1);  // there, and told as a link
  EXPECT_TRUE(info.is_symlink);
  EXPECT_FALSE(info.is_regular);
  EXPECT_EQ(fs_stat(root + "/dlnk/victim", info), -1);
  EXPECT_EQ(fs_mkdir(root + "/dlnk"), -1);
  EXPECT_EQ(fs_mkdir(root + "/dlnk/made"), -1);
  EXPECT_EQ(fs_remove(root + "/dlnk/victim"), -1);
  EXPECT_EQ(fs_list_dir(root + "/dlnk", [](const std::string&, bool) { return 0; }), -1);
  kivtest::write_file(real + "/moved", "m\n");
  EXPECT_EQ(kiv_rename(root + "/moved", root + "/dlnk/moved"), -1);
  staging_file st;
  EXPECT_NE(st.open(root + "/lnk", root + "/file"), 0);
  EXPECT_NE(st.open(root + "/dlnk/t.tmp", root + "/file"), 0);
  EXPECT_FALSE(kivtest::file_exists(out + "/made"));
  EXPECT_FALSE(kivtest::file_exists(out + "/moved"));
  EXPECT_FALSE(kivtest::file_exists(out + "/new"));
  EXPECT_FALSE(kivtest::file_exists(out + "/t.tmp"));
  EXPECT_EQ(fs_link(root + "/file", root + "/dlnk/hard"), -1);
  EXPECT_FALSE(kivtest::file_exists(out + "/hard"));
  EXPECT_EQ(fs_remove_tree(root + "/dlnk/victim"), -1);
  // Removing the link removes the link, never what it points to.
  EXPECT_EQ(fs_remove(root + "/lnk"), 0);
  EXPECT_FALSE(kivtest::file_exists(real + "/lnk"));
  EXPECT_EQ(fs_remove_tree(root + "/dlnk"), 0);
  EXPECT_FALSE(kivtest::file_exists(real + "/dlnk"));
  EXPECT_TRUE(kivtest::file_exists(out + "/victim"));
}

TEST_P(Confined, a_fifo_is_refused_at_once_and_files_work_as_before) {
  unique_fd fd;
  EXPECT_EQ(fs_open(root + "/fifo", KIV_O_READ, fd), -1);
  EXPECT_EQ(fs_open(root + "/fifo", KIV_O_WRITE | KIV_O_CREATE | KIV_O_APPEND, fd), -1);
  EXPECT_TRUE(refused(root + "/fifo", FS_REFUSED_NOT_REGULAR));
  std::string text;
  EXPECT_EQ(fs_read_file(root + "/fifo", text), -1);
  EXPECT_EQ(fs_open(root + "/sub", KIV_O_READ, fd), -1);  // a directory is no file either
  EXPECT_EQ(fs_open(root + "/missing", KIV_O_READ, fd), 0);
  EXPECT_EQ(fs_open(root + "/sub/missing", KIV_O_READ, fd), 0);
  ASSERT_EQ(fs_read_file(root + "/file", text), 1);
  EXPECT_EQ(text, "mine\n");
  ASSERT_EQ(fs_open(root + "/file", KIV_O_READ, fd), 1);
  EXPECT_EQ(fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);  // blocking again once checked
  ASSERT_EQ(fs_append(root + "/sub/new", "a\n"), 0);
  ASSERT_EQ(kiv_rename(root + "/sub/new", root + "/renamed"), 0);
  EXPECT_EQ(kivtest::read_file(real + "/renamed"), "a\n");
  ASSERT_EQ(fs_mkdir(root + "/sub/deeper"), 0);
  EXPECT_EQ(fs_mkdir(root + "/sub/deeper"), 0);  // already a directory
  int n = 0;
  EXPECT_EQ(fs_list_dir(root + "/sub", [&](const std::string&, bool) { return ++n, 0; }), 0);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(fs_remove_tree(root + "/sub"), 0);
  EXPECT_FALSE(kivtest::file_exists(real + "/sub"));
}

TEST_P(Confined, outside_the_root_and_after_unconfining_links_are_followed_as_before) {
  unique_fd fd;
  EXPECT_EQ(fs_open(out + "/victim", KIV_O_READ, fd), 1);
  std::string sibling = d / "root2";
  ASSERT_EQ(symlink((out + "/victim").c_str(), (d / "lnk2").c_str()), 0);
  EXPECT_EQ(fs_open(d / "lnk2", KIV_O_READ, fd), 1);  // a sibling of the root, not below it
  (void)sibling;
  fs_unconfine(root);
  EXPECT_EQ(fs_open(root + "/lnk", KIV_O_READ, fd), 1);
  ASSERT_EQ(fs_confine(root), 0);  // for TearDown
}

// An open directory's files are opened by one name each: a regular file
// opens, and a link (to a file or a directory outside), a FIFO (at once,
// never waiting), a directory or a name of more than one component is
// refused, below the confined root or elsewhere; a linked directory itself
// is refused as a directory to hold open.
TEST_P(Confined, an_open_directory_opens_its_files_by_name_and_follows_no_link) {
  fs_dir root_dir, sub, linked, missing, file;
  ASSERT_EQ(root_dir.open(root), 1);
  ASSERT_EQ(sub.open(root + "/sub"), 1);
  EXPECT_EQ(linked.open(root + "/dlnk"), -1);
  EXPECT_TRUE(refused(root + "/dlnk", FS_REFUSED_LINK));
  EXPECT_EQ(missing.open(root + "/missing"), 0);
  EXPECT_EQ(file.open(root + "/file"), 0);  // not a directory
  EXPECT_EQ(linked.list([](const std::string&, bool) { return 0; }), -1);
  std::vector<std::pair<std::string, bool>> entries;
  ASSERT_EQ(root_dir.list([&](const std::string& n, bool is_dir) {
    entries.emplace_back(n, is_dir);
    return 0;
  }),
            0);
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, bool>>{
                         {"dlnk", false}, {"fifo", false}, {"file", false}, {"lnk", false}, {"sub", true}}));
  struct row {
    const char* name;
    int result;
    bool refused_link, refused_other;
  } rows[] = {
      {"file", 1, false, false},   {"missing", 0, false, false}, {"lnk", -1, true, false},
      {"dlnk", -1, true, false},   {"fifo", -1, false, true},    {"sub", -1, false, true},
      {"sub/x", -1, false, false}, {"..", -1, false, false},     {".", -1, false, false},
      {"", -1, false, false},
  };
  for (const row& r : rows) {
    log.seen.clear();
    unique_fd fd;
    EXPECT_EQ(root_dir.open_file(r.name, fd), r.result) << r.name;
    EXPECT_EQ(fd.valid(), r.result == 1) << r.name;
    EXPECT_EQ(refused(root + "/" + r.name, FS_REFUSED_LINK), r.refused_link) << r.name;
    EXPECT_EQ(refused(root + "/" + r.name, FS_REFUSED_NOT_REGULAR), r.refused_other) << r.name;
  }
  unique_fd fd;
  ASSERT_EQ(root_dir.open_file("file", fd), 1);
  char buf[16];
  EXPECT_EQ(fs_pread(fd.get(), buf, sizeof buf, 0), 5);
  EXPECT_EQ(std::string(buf, 5), "mine\n");
  // Outside every confined root the files of an open directory follow no
  // link either.
  ASSERT_EQ(symlink((out + "/victim").c_str(), (d / "to-victim").c_str()), 0);
  fs_dir plain;
  ASSERT_EQ(plain.open(d.path()), 1);
  EXPECT_EQ(plain.open_file("to-victim", fd), -1);
  EXPECT_TRUE(refused(d / "to-victim", FS_REFUSED_LINK));
}

INSTANTIATE_TEST_SUITE_P(resolution, Confined, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "component_walk" : "openat2");
                         });

// A background job: its end is seen without waiting, its result and what
// it wrote arrive through the join, and a second job waits for the first.
TEST(Thread, EndedResultAndOneAtATime) {
  kiv_thread t;
  EXPECT_FALSE(t.exists());
  EXPECT_EQ(t.join(), -1);
  std::atomic<bool> go{false};
  int written = 0;
  ASSERT_EQ(t.start([&] {
    while (!go.load()) kiv_sleep_ms(1);
    written = 42;
    return 7;
  }),
            0);
  EXPECT_TRUE(t.exists());
  EXPECT_FALSE(t.ended());
  EXPECT_EQ(t.start([] { return 0; }), -1);  // one at a time
  go.store(true);
  while (!t.ended()) kiv_sleep_ms(1);
  EXPECT_TRUE(t.exists());
  EXPECT_EQ(t.join(), 7);
  EXPECT_EQ(written, 42);
  EXPECT_FALSE(t.exists());
  EXPECT_FALSE(t.ended());
  // Started again after the join; the destructor joins a job still there.
  ASSERT_EQ(t.start([] { return -5; }), 0);
  while (!t.ended()) kiv_sleep_ms(1);
  EXPECT_EQ(t.join(), -5);
  kiv_thread left;
  ASSERT_EQ(left.start([] { return 1; }), 0);
}

}  // namespace

// A copy longer than the stretches it is written out in comes out byte for
// byte, with a written piece between two copied ranges.
TEST(Staging, LongCopyInStretchesIsExact) {
  temp_dir d;
  std::string src;
  src.reserve(20u << 20);
  for (uint32_t i = 0; src.size() < (20u << 20); ++i) src += std::to_string(i * 2654435761u) + "\n";
  kivtest::write_file(d / "src", src);
  unique_fd in;
  ASSERT_EQ(fs_open(d / "src", KIV_O_READ, in), 1);
  staging_file s;
  ASSERT_EQ(s.open(d / ".t.tmp", d / "t"), 0);
  const int64_t cut = (9 << 20) + 7, size = static_cast<int64_t>(src.size());
  ASSERT_EQ(s.copy_from(in.get(), 0, cut), 0);
  ASSERT_EQ(s.write("<between>"), 0);
  ASSERT_EQ(s.copy_from(in.get(), cut, size - cut), 0);
  ASSERT_EQ(s.commit(), 0);
  EXPECT_TRUE(kivtest::read_file(d / "t") == src.substr(0, cut) + "<between>" + src.substr(cut));
}

// A held file outlives the removal of its last name (the removal does not
// free it), and once the bin is released it is freed by the detached
// holder without this process keeping anything open.
TEST(ReleaseBin, HeldFileIsFreedAfterReleaseNotAtRemoval) {
  temp_dir d;
  auto fds = [] {
    int n = 0;
    (void)fs_list_dir("/proc/self/fd", [&](const std::string&, bool) { return ++n, 0; });
    return n;
  };
  release_bin::allow_detached(true);  // as the command line does
  kivtest::write_file(d / "big", std::string(1 << 16, 'x'));
  kivtest::write_file(d / "other", "y\n");
  kivtest::end_watch big(d / "big");
  if (!big.watching()) GTEST_SKIP() << "no way to see a file's end here";
  const int before = fds();
  {
    release_bin bin;
    ASSERT_TRUE(bin.hold(d / "big"));
    unique_fd other;
    ASSERT_EQ(fs_open(d / "other", KIV_O_READ, other), 1);
    ASSERT_TRUE(bin.hold(std::move(other)));
    EXPECT_FALSE(bin.hold(d / "missing"));
    ASSERT_EQ(fs_remove(d / "big"), 0);
    ASSERT_EQ(fs_remove(d / "other"), 0);
    EXPECT_FALSE(kivtest::file_exists(d / "big"));
    EXPECT_FALSE(big.freed()) << "the removal freed a held file";
    bin.release();
    EXPECT_EQ(fds(), before) << "the release left a descriptor open here";
  }
  EXPECT_TRUE(big.freed_in_the_end()) << "the released file was never freed";
}
