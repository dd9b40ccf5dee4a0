// Locked values and documents: the stored forms, locking and unlocking,
// shredding, and revealing on a real (pseudo-)terminal.
#include "secrets/secret.h"

#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "secrets/b64.h"
#include "secrets/kiv_crypto.h"
#include "testutil/testutil.h"

namespace {

using kivtest::file_exists;
using kivtest::read_file;
using kivtest::write_file;

// The room is the 5-character prefix and the Base64 of the envelope, which is 73 bytes longer than
// the text. The encoded size already includes the terminator.
std::string lock(const std::string& plain, const std::string& pass) {
  std::vector<char> out(b64_encoded_size(plain.size() + 73) + 5);
  long n = secret_encrypt(plain.data(), plain.size(), pass.data(), pass.size(), out.data(), out.size());
  EXPECT_GT(n, 0);
  return n > 0 ? std::string(out.data(), static_cast<size_t>(n)) : std::string();
}

// Passes exactly room as the capacity, so a test can set the limit to the byte; the vector is one
// larger. A failure becomes "<fail>", which no plaintext in these tests equals.
std::string unlock(const std::string& text, const std::string& pass, size_t room = 65536) {
  std::vector<char> out(room + 1);
  long n = secret_decrypt(text, pass.data(), pass.size(), out.data(), room);
  return n < 0 ? "<fail>" : std::string(out.data(), static_cast<size_t>(n));
}

TEST(Secret, StoredForms) {
  // The mark is matched with its colon and in lower case only; nothing needs to follow it.
  const std::pair<const char*, int> marked[] = {
      {"kivc:", 1}, {"kivc:abc", 1}, {"kivc", 0}, {"KIVC:x", 0}, {"", 0}};
  for (const auto& [v, want] : marked) EXPECT_EQ(secret_is_marked(v), want) << v;
  EXPECT_EQ(secret_blob_relpath("kivc:@blobs/a.kivc"), "blobs/a.kivc");
  // The path must be a single name directly under blobs/. A further slash or ".." gives an empty
  // result, so a stored value cannot point outside that directory.
  EXPECT_EQ(secret_blob_relpath("kivc:@blobs/a/b"), "");
  EXPECT_EQ(secret_blob_relpath("kivc:@blobs/.."), "");
  EXPECT_EQ(secret_blob_relpath("kivc:blobs/a"), "");
  // "kivc:@" + a bad path is an inline value whose Base64 is invalid.
  EXPECT_EQ(unlock("kivc:@blobs/a/b", "pw"), "<fail>");
}

TEST(Secret, LockAndUnlock) {
  std::string text = lock("call Marina back", "pw");
  ASSERT_EQ(text.substr(0, 5), "kivc:");
  // The 16 characters make an envelope of 89 bytes, or 30 groups and 120 Base64 characters. With
  // the prefix that is 125; the 1 taken off is the terminator.
  EXPECT_EQ(text.size(), 5 + b64_encoded_size(16 + 73) - 1);
  EXPECT_EQ(unlock(text, "pw"), "call Marina back");
  // Room for exactly the 16 characters is enough: the output needs no space for a terminator.
  EXPECT_EQ(unlock(text, "pw", 16), "call Marina back");
  EXPECT_EQ(unlock(text, "pw", 15), "<fail>");  // one byte short
  EXPECT_EQ(unlock(text, "wrong"), "<fail>");
  std::string flipped = text;
  // Picks a different but valid Base64 character, so decoding still works and the tag has to catch
  // the change. Character 40 is the 36th after the prefix and belongs to byte 26 of the envelope,
  // inside the salt.
  flipped[40] = flipped[40] == 'A' ? 'B' : 'A';
  EXPECT_EQ(unlock(flipped, "pw"), "<fail>");
  EXPECT_EQ(unlock("kivc:", "pw"), "<fail>");
  // One byte below the 73 an envelope needs, so this is valid Base64 that is too short to open.
  char short_env[72] = {};
  char b64[128];
  ASSERT_GT(b64_encode(short_env, sizeof short_env, b64, sizeof b64), 0);
  EXPECT_EQ(unlock(std::string("kivc:") + b64, "pw"), "<fail>");
  EXPECT_EQ(unlock("plain value", "pw"), "<fail>");
}

TEST(Secret, OutputSizeIsCheckedFirst) {
  std::string plain(6000, 'p');
  std::vector<char> out(8106);
  // 6000 + 73 bytes take 2025 groups, or 8100 characters. With the prefix that is 8105, and the
  // terminator needs one more, so a buffer of 8105 is refused and 8106 is just enough.
  EXPECT_EQ(secret_encrypt(plain.data(), plain.size(), "pw", 2, out.data(), 8105), -1);
  EXPECT_EQ(secret_encrypt(plain.data(), plain.size(), "pw", 2, out.data(), 8106), 8105);
  EXPECT_EQ(secret_encrypt("x", 1, "pw", 2, out.data(), 5), -1);
}

TEST(Secret, EncryptToFileAndShred) {
  kivtest::temp_dir tmp;
  const std::string& dir = tmp.path();
  ASSERT_EQ(fs_mkdir(dir + "/blobs"), 0);
  std::string path = dir + "/blobs/a.kivc";
  ASSERT_EQ(secret_encrypt_to_file("document body", 13, "pw", 2, path), 0);
  std::string env = read_file(path);
  // In a file the envelope is stored as raw bytes, without the prefix or Base64.
  ASSERT_EQ(env.size(), 13u + 73u);
  kivc_bytes plain;
  ASSERT_EQ(kivc_decrypt(env.data(), env.size(), "pw", 2, nullptr, 0, plain), 0);
  EXPECT_EQ(std::string(plain.begin(), plain.end()), "document body");
  // A second name for the same file shows what shredding did to the bytes.
  ASSERT_EQ(link(path.c_str(), (tmp / "witness").c_str()), 0);
  // Shredding overwrites the content before it removes the name. The hard link keeps the file's
  // data reachable, so all 86 bytes can be checked for zero afterwards.
  EXPECT_EQ(secret_shred_blob(dir.c_str(), "kivc:@blobs/a.kivc"), 0);
  EXPECT_FALSE(file_exists(path));
  EXPECT_EQ(read_file(tmp / "witness"), std::string(86, '\0'));
  // Missing: the deletion is still tried, and fails.
  EXPECT_EQ(secret_shred_blob(dir.c_str(), "kivc:@blobs/a.kivc"), -1);
  // Not a locked document, or no directory: nothing happens.
  write_file(dir + "/blobs/plain.txt", "x");
  // A value without the mark is no locked document, and 0 here means there was nothing to do. The
  // file is read again below to show that it was left alone.
  EXPECT_EQ(secret_shred_blob(dir.c_str(), "blobs/plain.txt"), 0);
  EXPECT_EQ(secret_shred_blob(nullptr, "kivc:@blobs/plain.txt"), 0);
  EXPECT_EQ(read_file(dir + "/blobs/plain.txt"), "x");
  // A symbolic link where the file should be is refused.
  ASSERT_EQ(symlink((tmp / "witness").c_str(), (dir + "/blobs/l.kivc").c_str()), 0);
  // Writing through the link would replace the content of whatever it points to.
  EXPECT_EQ(secret_encrypt_to_file("x", 1, "pw", 2, dir + "/blobs/l.kivc"), -1);
}

TEST(Secret, RevealLineAndContext) {
  kivtest::temp_dir tmp;
  unique_fd fd;
  ASSERT_EQ(fs_open(tmp / "out", KIV_O_WRITE | KIV_O_CREATE, fd), 1);
  ASSERT_EQ(secret_reveal_write(fd.get(), 42, "clear", 5), 0);
  // A negative length stands for a failed decryption: the failure message is written, and the call
  // itself still returns 0.
  ASSERT_EQ(secret_reveal_write(fd.get(), 42, nullptr, -1), 0);
  fd.reset();
  EXPECT_EQ(read_file(tmp / "out"), "42 = clear\nkiv: cannot decrypt (wrong passphrase or tampered)\n");
  // The result can only be foreseen when standard output is not a terminal; run by hand in one,
  // the check is skipped.
  if (!isatty(1)) {
    EXPECT_EQ(secret_reveal_context(), 0);
  }
}

// Runs secret_reveal in a child whose controlling terminal is a fresh
// pseudo-terminal, types `typed` at the prompt and returns what the terminal
// showed and the result.
struct reveal_run {
  std::string shown;
  int status = -1;
};
reveal_run reveal_on_pty(long id, const std::string& value, const std::string& dir,
                         const std::string& typed) {
  reveal_run r;
  int master = -1;
  // forkpty makes the new terminal the child's controlling terminal and its standard input, output
  // and error, while the parent reads and types at the master end.
  pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
  if (child < 0) return r;
  if (child == 0) {
    // With KIV_TTY set in the environment of the test run, the child could take its answers from
    // there and not from this terminal.
    unsetenv("KIV_TTY");
    _exit(secret_reveal(id, value, dir.c_str()) == 0 ? 0 : 1);
  }
  auto read_until = [&](const std::string& want) {
    // Searches everything received so far, since the prompt may arrive split over several reads.
    // The 20-second wait keeps a stuck child from blocking the test run for good.
    while (want.empty() || r.shown.find(want) == std::string::npos) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) break;
      char b[512];
      ssize_t n = read(master, b, sizeof b);
      // Once the child's end is closed, read reports an error or end of file, and that is what
      // ends the final drain.
      if (n <= 0) break;
      r.shown.append(b, static_cast<size_t>(n));
    }
  };
  // Typing waits for the prompt, because a terminal echoes what arrives while echo is still on,
  // and the check for an unseen passphrase would then fail.
  read_until("passphrase: ");
  if (write(master, typed.data(), typed.size()) < 0) return r;
  int st = 0;
  read_until(std::string());  // an empty target never matches: drain until the child closes the terminal
  // Waiting comes after the drain: a child with more output than the terminal can buffer would
  // block in its write and not exit.
  waitpid(child, &st, 0);
  close(master);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(Secret, RevealWritesToTheTerminal) {
  kivtest::temp_dir tmp;
  const std::string& dir = tmp.path();
  ASSERT_EQ(fs_mkdir(dir + "/blobs"), 0);
  std::string value = lock("the clear text", "pw");
  auto ok = reveal_on_pty(7, value, dir, "pw\n");
  EXPECT_EQ(ok.status, 0);
  EXPECT_NE(ok.shown.find("7 = the clear text"), std::string::npos) << ok.shown;
  // The terminal turns a newline into carriage return and newline, so an echoed passphrase would
  // stand just before the line that starts with the id.
  EXPECT_EQ(ok.shown.find("pw\r\n7"), std::string::npos);  // the passphrase was not echoed
  auto bad = reveal_on_pty(7, value, dir, "nope\n");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.shown.find("kiv: cannot decrypt (wrong passphrase or tampered)"), std::string::npos);
  EXPECT_EQ(bad.shown.find("the clear text"), std::string::npos);

  // The same reveal also works for a document: the value only names the file, and the directory
  // passed along is needed to find it.
  ASSERT_EQ(secret_encrypt_to_file("doc clear", 9, "pw", 2, dir + "/blobs/d.kivc"), 0);
  auto doc = reveal_on_pty(8, "kivc:@blobs/d.kivc", dir, "pw\n");
  EXPECT_EQ(doc.status, 0);
  EXPECT_NE(doc.shown.find("8 = doc clear"), std::string::npos) << doc.shown;
  // No such file exists, so the reveal fails with its own message, distinct from the one for a
  // wrong passphrase.
  auto missing = reveal_on_pty(9, "kivc:@blobs/gone.kivc", dir, "pw\n");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.shown.find("kiv: encrypted blob is missing or unreadable"), std::string::npos);
}

}  // namespace
