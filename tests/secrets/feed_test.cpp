// The document and locked-value feeds, each run in a child process with its
// own standard input, output and error (they end the program on failure).
#include "exchange/feed.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "engine/kiv.h"
#include "platform/platform.h"
#include "secrets/kiv_crypto.h"
#include "secrets/secret.h"
#include "testutil/testutil.h"
#include "views/doc.h"

namespace {

using kivtest::read_file;
using kivtest::write_file;

// The status stays -1 unless the child exited by itself, so a crash by signal cannot pass for an
// exit code.
struct run {
  int status = -1;
  std::string out, err;
};

// The index directory is not created here; kiv_open does that in the first child. Several feeds in
// one test share the directory, so records and blobs add up from one run to the next.
struct FeedTest : ::testing::Test {
  kivtest::temp_dir tmp;
  std::string dir;
  void SetUp() override { dir = tmp / "idx"; }

  // Forks; the child opens the index, takes `input` on standard input and
  // answers from `answers` (KIV_TTY; none: no terminal at all), then runs fn.
  run feed(const std::string& input, const char* answers, const std::function<void(kiv_index*)>& fn) {
    write_file(tmp / "in", input);
    if (answers) write_file(tmp / "answers", answers);
    (void)std::fflush(nullptr);
    // The flush just before matters: text still buffered at the fork would be copied into the
    // child and written a second time, into the captured output.
    pid_t child = fork();
    if (child == 0) {
      setsid();  // no controlling terminal: /dev/tty does not open
      int in = open((tmp / "in").c_str(), O_RDONLY);
      // Truncating is needed because a test may call feed several times with the same temporary
      // directory, and old output must not show up in a later result.
      int out = open((tmp / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open((tmp / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      if (answers)
        setenv("KIV_TTY", (tmp / "answers").c_str(), 1);
      else
        unsetenv("KIV_TTY");
      kiv_index index{};
      // 99 sets a failed open apart from the statuses 1 and 2 that the tests expect from the
      // feeds.
      if (kiv_open(&index, dir.c_str()) != 0) _exit(99);
      fn(&index);
      kiv_close(&index);
      (void)std::fflush(nullptr);
      // Leaves without running the test program's own exit handlers, which belong to the parent.
      // _exit does not flush stdio either, hence the explicit flush before it.
      _exit(0);
    }
    run r;
    int st = 0;
    // The files are read only after the child has ended; before that the output could be
    // incomplete.
    waitpid(child, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = read_file(tmp / "out");
    r.err = read_file(tmp / "err");
    return r;
  }

  // The result of the listing is ignored, so if the directory cannot be listed the caller simply
  // sees no names.
  std::vector<std::string> blobs() {
    std::vector<std::string> names;
    (void)fs_list_dir(dir + "/blobs", [&](const std::string& n, bool) {
      names.push_back(n);
      return 0;
    });
    return names;
  }

  // Opens the index anew in the test process, so it sees what the child really stored. The
  // callback copies the value into a string because the view need not outlive the call or the
  // index.
  std::string value_of(long id) {
    kiv_index index{};
    EXPECT_EQ(kiv_open(&index, dir.c_str()), 0);
    std::string v;
    EXPECT_EQ(kiv_record(
                  &index, id,
                  [](long, std::string_view value, void* u) {
                    *static_cast<std::string*>(u) = value;
                    return 1;
                  },
                  &v),
              0);
    kiv_close(&index);
    return v;
  }
};

TEST_F(FeedTest, DocumentFromStandardInput) {
  // Mixed line ends, a zero byte and 0xff show that the document is kept byte for byte. The second
  // string needs its length of 2, as its first character is the zero byte.
  std::string body = std::string("note line 1\r\nnote line 2\n") + std::string("\0\xff", 2);
  auto r = feed(body, nullptr, [](kiv_index* i) { feed_doc(i, "rome"); });
  ASSERT_EQ(r.status, 0) << r.err;
  size_t bar = r.out.find('|');
  ASSERT_NE(bar, std::string::npos);
  long id = std::stol(r.out.substr(0, bar));
  // The output is the id, a bar, the path and a newline. From a size of 14 with the bar at 1, 14 -
  // 1 - 2 = 11 characters remain for the path, without the newline.
  std::string rel = r.out.substr(bar + 1, r.out.size() - bar - 2);
  EXPECT_EQ(rel.substr(rel.size() - 4), ".txt");
  EXPECT_EQ(read_file(dir + "/" + rel), body);
  EXPECT_EQ(value_of(id), rel);
}

TEST_F(FeedTest, BlankDocumentSavesNothing) {
  auto r = feed(" \n\t\r\n", nullptr, [](kiv_index* i) { feed_doc(i, "k"); });
  // Input with nothing but white space ends with status 2, while a failed save ends with 1.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "kiv: needs a value with something in it\n");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(blobs().empty());
}

TEST_F(FeedTest, DocumentWhoseSaveFailsIsRemoved) {
  // A key of 300 characters is refused by the put, which makes the save fail on purpose. No
  // document may be left behind that no record names.
  std::string long_key(300, 'k');
  auto r = feed("body\n", nullptr, [&](kiv_index* i) { feed_doc(i, long_key); });
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("kiv: doc: put failed"), std::string::npos) << r.err;
  EXPECT_TRUE(blobs().empty());
}

TEST_F(FeedTest, LockedValueFromStandardInput) {
  // 1023 characters is the longest secret accepted. The newline added below is stripped and does
  // not count towards the limit.
  std::string secret(1023, 's');
  auto r = feed(secret + "\n", "pw\npw\n", [](kiv_index* i) { feed_encrypt(i, "k", 1); });
  ASSERT_EQ(r.status, 0) << r.err;
  long id = std::stol(r.out);
  std::string v = value_of(id);
  ASSERT_EQ(secret_is_marked(v), 1);
  std::vector<char> back(2048);
  long n = secret_decrypt(v, "pw", 2, back.data(), back.size());
  // A failed decryption gives a negative length, which would turn into a huge size_t, so it is
  // replaced by an empty string that cannot match.
  EXPECT_EQ(std::string(back.data(), n > 0 ? static_cast<size_t>(n) : 0), secret);
  EXPECT_EQ(r.out.find('s'), std::string::npos);  // no clear text anywhere in the output
  // The messages may contain an s or even a double one, as in "passphrase", so only three in a row
  // are taken as a trace of the secret.
  EXPECT_EQ(r.err.find("sss"), std::string::npos);
}

TEST_F(FeedTest, LockedValueLimitsAndPrompts) {
  // Only one final newline is stripped, so 1023 characters with two newlines count as 1024 and are
  // too long. In the last row the value itself comes from the terminal, so the answers hold the
  // value first and then the passphrase twice.
  struct {
    std::string input;
    const char* answers;
    int from_stdin;
    int status;
    const char* message;
  } cases[] = {
      {std::string(1024, 's'), "pw\npw\n", 1, 1, "secret longer than 1023 bytes"},
      {std::string(1023, 's') + "\n\n", "pw\npw\n", 1, 1, "secret longer than 1023 bytes"},
      {"value\n", "pw\npx\n", 1, 1, "-e: the passphrases differ; nothing was saved"},
      {"value\n", nullptr, 1, 1, "-e: passphrase entry failed"},
      {"", nullptr, 0, 1, "-e: no value: no terminal to prompt on"},
      {"", "typed value\npw\npw\n", 0, 0, ""},
  };
  for (const auto& c : cases) {
    int fs = c.from_stdin;
    auto r = feed(c.input, c.answers, [fs](kiv_index* i) { feed_encrypt(i, "k", fs); });
    EXPECT_EQ(r.status, c.status) << c.message << " / " << r.err;
    // The empty message of the row that succeeds is found in any text, so this check passes there
    // whatever was printed.
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    if (c.status == 0) {
      std::vector<char> back(64);
      long n = secret_decrypt(value_of(std::stol(r.out)), "pw", 2, back.data(), back.size());
      EXPECT_EQ(std::string(back.data(), n > 0 ? static_cast<size_t>(n) : 0), "typed value");
    }
  }
}

TEST_F(FeedTest, LockedDocument) {
  // Exactly the largest size allowed; the same document with one more byte is refused further
  // down.
  std::string doc(FEED_DOC_SECRET_MAX, 'd');
  auto r = feed(doc, "pw\npw\n", [](kiv_index* i) { feed_encrypt_doc(i, "k"); });
  ASSERT_EQ(r.status, 0) << r.err;
  std::string v = value_of(std::stol(r.out));
  // The result is a view and not a copy, so the stored value is kept in a variable that lives as
  // long as the path is used.
  std::string_view rel = secret_blob_relpath(v);
  ASSERT_FALSE(rel.empty()) << v;
  EXPECT_EQ(rel.substr(rel.size() - 5), ".kivc");
  std::string env = read_file(dir + "/" + std::string(rel));
  kivc_bytes plain;
  ASSERT_EQ(kivc_decrypt(env.data(), env.size(), "pw", 2, nullptr, 0, plain), 0);
  EXPECT_EQ(plain.size(), doc.size());
  struct stat st;
  ASSERT_EQ(stat((dir + "/" + std::string(rel)).c_str(), &st), 0);
  // No permission bit may be set for the group or for others on the locked file.
  EXPECT_EQ(st.st_mode & 077, 0u);

  r = feed(doc + "x", "pw\npw\n", [](kiv_index* i) { feed_encrypt_doc(i, "k"); });
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("--doc -e: document exceeds 4194304 bytes; split it"), std::string::npos);
  r = feed("", "pw\npw\n", [](kiv_index* i) { feed_encrypt_doc(i, "k"); });
  EXPECT_NE(r.err.find("--doc -e: empty document on stdin"), std::string::npos);
  r = feed("doc", nullptr, [](kiv_index* i) { feed_encrypt_doc(i, "k"); });
  EXPECT_NE(r.err.find("--doc -e: passphrase entry failed (or crypto not built)"), std::string::npos);
  EXPECT_EQ(blobs().size(), 1u);  // none of the failures left a file
}

TEST_F(FeedTest, LockedDocumentWhoseSaveFailsIsShredded) {
  std::string long_key(300, 'k');
  auto r = feed("secret doc", "pw\npw\n", [&](kiv_index* i) { feed_encrypt_doc(i, long_key); });
  EXPECT_EQ(r.status, 1);
  // The failure comes from storing the record, after the passphrase was accepted, so the check
  // below shows that no locked file remains without a record.
  EXPECT_NE(r.err.find("--doc -e: store failed"), std::string::npos) << r.err;
  EXPECT_TRUE(blobs().empty());
}

}  // namespace

namespace {

// A record line that is stored but cannot be filed under its keys (here the
// posting directory is blocked by a plain file) names its document: the
// document must stay, never be shredded or removed.
TEST_F(FeedTest, StoredButNotFiledKeepsTheDocument) {
  // The directory is made by hand, before the first open, so that the plain file already stands in
  // the way when the child files the record.
  ASSERT_EQ(fs_mkdir(dir), 0);
  write_file(dir + "/idx", "not a directory");
  auto r = feed("locked body", "pw\npw\n", [](kiv_index* i) { feed_encrypt_doc(i, "k"); });
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("--doc -e: stored but not filed under its keys (run kiv --compact): blobs/"),
            std::string::npos)
      << r.err;
  ASSERT_EQ(blobs().size(), 1u);
  // The locked file is the raw envelope, not Base64: 11 bytes of text and 73 of overhead.
  EXPECT_EQ(read_file(dir + "/blobs/" + blobs()[0]).size(), 11u + 73u);
  r = feed("plain body", nullptr, [](kiv_index* i) { feed_doc(i, "k"); });
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("doc: stored but not filed"), std::string::npos) << r.err;
  // The blob of the first run is still there, and the plain document is kept beside it, although
  // both runs ended with status 1.
  EXPECT_EQ(blobs().size(), 2u);
}

}  // namespace
