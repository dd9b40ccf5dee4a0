#include "platform/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
