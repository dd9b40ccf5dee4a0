// Documents: names and collisions, routing saves between inline values and
// documents, display, placing received files, clean-up, copies, and the
// files that are not what they seem (FIFOs, symbolic links).
#include "views/doc.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "engine/edit.h"
#include "engine/store.h"
#include "secrets/secret.h"
#include "testutil/index_fixture.h"
#include "testutil/testutil.h"

namespace {

using kivtest::file_exists;
using kivtest::read_file;
using kivtest::write_file;

// Fixture for tests that need an open index with documents. It registers kiv_doc_discard_cb, so
// replacing a value also cleans up the document it named, and creates blobs/ so that tests can
// plant files there by hand. The base SetUp comes first because the steps after it use ix and dir.
struct DocIndex : kivtest::index_test {
  void SetUp() override {
    index_test::SetUp();
    kiv_on_discard(&ix, kiv_doc_discard_cb, &ix);
    ASSERT_EQ(fs_mkdir(dir + "/blobs"), 0);
  }
  std::string at(const std::string& rel) const { return dir + "/" + rel; }
  // Lists bare names, without the blobs/ prefix. The callback returns 0 to go on to the next
  // entry.
  std::vector<std::string> blobs() const {
    std::vector<std::string> names;
    (void)fs_list_dir(dir + "/blobs", [&](const std::string& n, bool) {
      names.push_back(n);
      return 0;
    });
    return names;
  }
  // Fetches the first value of a record. The callback returns 1 to stop there, and kiv_record is
  // still expected to return 0, so stopping early is no error. An unknown id fails the expectation
  // and gives an empty string.
  std::string value_of(long id) {
    std::string v;
    EXPECT_EQ(kiv_record(
                  &ix, id,
                  [](long, std::string_view value, void* u) {
                    *static_cast<std::string*>(u) = value;
                    return 1;
                  },
                  &v),
              0);
    return v;
  }
};

// A document path is blobs/ in lower case followed by exactly one name. Just the names "." and
// ".." are refused for their dots, so "..x" passes; a slash, a backslash or a tab inside the name
// rules it out, while UTF-8 letters are fine.
TEST(DocPaths, WhatCountsAsADocumentPath) {
  const std::pair<const char*, int> cases[] = {
      {"blobs/a.txt", 1}, {"blobs/..x", 1},   {"blobs/\xc3\xa9t\xc3\xa9.txt", 1},
      {"blobs/", 0},      {"blobs/.", 0},     {"blobs/..", 0},
      {"blobs/a/b", 0},   {"blobs/a\\b", 0},  {"blobs/a\tb", 0},
      {"Blobs/a", 0},     {"/etc/passwd", 0}, {"blobs/../x", 0},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(kiv_blob_rel_ok(value), want) << value;
  std::string p;
  EXPECT_EQ(kiv_doc_is_blob("/d", "blobs/a.txt", &p), 1);
  EXPECT_EQ(p, "/d/blobs/a.txt");
  // Joined, the path would take 4090 + 1 + 11 = 4102 bytes. A path that long is reported as no
  // document instead of being cut.
  std::string long_dir(4090, 'd');
  EXPECT_EQ(kiv_doc_is_blob(long_dir.c_str(), "blobs/a.txt", &p), 0);
}

TEST(DocText, Utf8AndNul) {
  // Text means well-formed UTF-8 without a NUL, and the empty string qualifies. The NUL case is
  // built with an explicit length of 3, since a plain literal would end at the NUL and pass as
  // "a".
  const std::pair<std::string, int> cases[] = {
      {"", 1},
      {"plain text\n", 1},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 1},
      {std::string("a\0b", 3), 0},
      {"\xc0\x80", 0},          // overlong
      {"\xe0\x80\x80", 0},      // overlong
      {"\xf0\x80\x80\x80", 0},  // overlong
      {"\xed\xa0\x80", 0},      // surrogate
      {"\xf4\x90\x80\x80", 0},  // above U+10FFFF
      {"\x80", 0},              // stray continuation
      {"\xf8\x88\x80\x80\x80", 0},
      {"\xe2\x82", 0},  // cut short
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(kiv_doc_text_ok(text.data(), text.size()), want) << text;
}

// A newline is interior when something other than blanks follows it. So trailing blank lines do
// not count, while "\n x" does, although its first line is empty.
TEST(DocText, InteriorNewline) {
  EXPECT_EQ(has_interior_newline("one"), 0);
  EXPECT_EQ(has_interior_newline("one\n \t\r\n"), 0);
  EXPECT_EQ(has_interior_newline("one\ntwo"), 1);
  EXPECT_EQ(has_interior_newline("\n x"), 1);
}

TEST_F(DocIndex, NewNamesAreFreshAndExclusive) {
  std::string rel1, path1, rel2, path2;
  ASSERT_EQ(kiv_doc_blobname(dir.c_str(), rel1, path1), 0);
  ASSERT_EQ(kiv_doc_blobname_ext(dir.c_str(), "kivc", rel2, path2), 0);
  std::regex form(R"(blobs/\d{4}-\d{2}-\d{2}-\d{6}~[0-9a-f]{8}\.(txt|kivc))");
  EXPECT_TRUE(std::regex_match(rel1, form)) << rel1;
  EXPECT_TRUE(std::regex_match(rel2, form)) << rel2;
  // Cutting 4 bytes for .txt and 5 for .kivc leaves the stems. Both names may be made within the
  // same second, so the date and time part alone could be equal.
  EXPECT_NE(rel1.substr(0, rel1.size() - 4), rel2.substr(0, rel2.size() - 5));  // different tags
  EXPECT_EQ(path1, at(rel1));
  EXPECT_TRUE(file_exists(path1));  // the name is held by an empty file
  struct stat st;
  ASSERT_EQ(stat(path2.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);  // a locked document is the owner's only
}

// The bare name counts as number one, so the first collision gets -2. For "x" the link already
// holds x-2.txt: the first call takes the free x.txt, and the second skips the link and lands on
// x-3.txt.
TEST_F(DocIndex, CollisionsTakeTheNextNumber) {
  std::string rel, path;
  unique_fd fd;
  ASSERT_EQ(kiv_doc_blob_create_at(dir.c_str(), "2025-01-01-000000~abcd0123", "txt", rel, path, fd), 0);
  EXPECT_EQ(rel, "blobs/2025-01-01-000000~abcd0123.txt");
  ASSERT_EQ(kiv_doc_blob_create_at(dir.c_str(), "2025-01-01-000000~abcd0123", "txt", rel, path, fd), 0);
  EXPECT_EQ(rel, "blobs/2025-01-01-000000~abcd0123-2.txt");
  // A symbolic link holding a name is skipped like any taken name, never
  // written through.
  write_file(tmp / "outside", "keep");
  ASSERT_EQ(symlink((tmp / "outside").c_str(), at("blobs/x-2.txt").c_str()), 0);
  ASSERT_EQ(kiv_doc_blob_create_at(dir.c_str(), "x", "txt", rel, path, fd), 0);
  EXPECT_EQ(rel, "blobs/x.txt");
  ASSERT_EQ(kiv_doc_blob_create_at(dir.c_str(), "x", "txt", rel, path, fd), 0);
  EXPECT_EQ(rel, "blobs/x-3.txt");
  EXPECT_EQ(read_file(tmp / "outside"), "keep");
  // Every number taken: a failure.
  for (int n = 1; n <= DOC_COLLISION_MAX; n++)
    write_file(at("blobs/full" + (n > 1 ? "-" + std::to_string(n) : std::string()) + ".txt"), "");
  // The loop made full.txt for number 1, then full-2.txt and so on up to DOC_COLLISION_MAX, so no
  // candidate is left to try.
  EXPECT_EQ(kiv_doc_blob_create_at(dir.c_str(), "full", "txt", rel, path, fd), -1);
}

// kiv_put_value stores either the text itself or the path of a new document holding it. An
// interior newline or a length above DOC_INLINE_MAX sends the text to a document. value_of shows
// what was stored, and kiv_blob_rel_ok tells the two outcomes apart.
TEST_F(DocIndex, SavesRouteBetweenValuesAndDocuments) {
  // Only blanks after the first line: the first line, trimmed, inline.
  long id = kiv_put_value(&ix, "k", "first line \n \t\n");
  ASSERT_GT(id, 0);
  EXPECT_EQ(value_of(id), "first line");
  // Two lines: a document holding exactly the bytes.
  id = kiv_put_value(&ix, "k", "one\ntwo\n");
  ASSERT_GT(id, 0);
  std::string v = value_of(id);
  ASSERT_EQ(kiv_blob_rel_ok(v), 1) << v;
  EXPECT_EQ(read_file(at(v)), "one\ntwo\n");
  // The inline limit is the store's value limit.
  std::string at_limit(DOC_INLINE_MAX, 'a'), past(DOC_INLINE_MAX + 1, 'b');
  id = kiv_put_value(&ix, "k", at_limit);
  ASSERT_GT(id, 0);
  EXPECT_EQ(value_of(id), at_limit);
  id = kiv_put_value(&ix, "k", past);
  ASSERT_GT(id, 0);
  v = value_of(id);
  ASSERT_EQ(kiv_blob_rel_ok(v), 1);
  EXPECT_EQ(read_file(at(v)), past);
  // Trimming applies to inline values only. This document keeps its two trailing spaces, 70002
  // bytes in all.
  std::string big(70000, 'c');
  id = kiv_put_value(&ix, "k", big + "  ");
  ASSERT_GT(id, 0);
  EXPECT_EQ(read_file(at(value_of(id))), big + "  ");  // uncut
  // Text made of nothing but blanks would leave an empty value, so it is refused.
  EXPECT_EQ(kiv_put_value(&ix, "k", " \n\t "), -1);
}

// kiv_set_value_text names the old value as well as the id, and hands back in out what was stored:
// the trimmed text or a document path. That path is then the old value for the next replacement.
TEST_F(DocIndex, ReplacingTextRoutesAndCleansUp) {
  long id = kiv_put(&ix, "k", "old");
  ASSERT_GT(id, 0);
  std::string out;
  ASSERT_EQ(kiv_set_value_text(&ix, id, "old", "line one\nline two", &out), 0);
  ASSERT_EQ(kiv_blob_rel_ok(out), 1);
  EXPECT_EQ(read_file(at(out)), "line one\nline two");
  // Back to a short value: the document goes with the old value.
  std::string doc = out;
  ASSERT_EQ(kiv_set_value_text(&ix, id, doc, "short  ", &out), 0);
  EXPECT_EQ(out, "short");
  EXPECT_FALSE(file_exists(at(doc)));
  // A failed replacement leaves no new document behind.
  auto before = blobs().size();
  // The stored value is "short", so the old value given here does not match. The new text has two
  // lines and would need a document; the unchanged count shows that none is left over, and out is
  // emptied.
  EXPECT_NE(kiv_set_value_text(&ix, id, "not the value", "a\nb", &out), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(blobs().size(), before);
  EXPECT_EQ(kiv_set_value_text(&ix, id, "short", "   ", &out), -1);
}

// The return value is the length of the text shown when it comes from a document, and -1
// otherwise. A buffer of 16 holds 15 bytes and the NUL.
TEST_F(DocIndex, DisplayCutsOnCharacterBoundaries) {
  write_file(at("blobs/ten.txt"), "0123456789");
  write_file(at("blobs/twenty.txt"), "abcdefghijklmnopqrst");
  // 11 ASCII bytes then a 3-byte euro sign that straddles the 12-byte cut.
  write_file(at("blobs/euro.txt"), "abcdefghijk\xe2\x82\xac tail");
  char buf[16];
  EXPECT_EQ(kiv_doc_display(dir.c_str(), "blobs/ten.txt", buf, 16), 10);
  EXPECT_STREQ(buf, "0123456789");
  // Twenty bytes do not fit in 15, so 12 bytes of text and the 3-byte ellipsis fill the buffer
  // exactly.
  EXPECT_EQ(kiv_doc_display(dir.c_str(), "blobs/twenty.txt", buf, 16), 15);
  EXPECT_STREQ(buf, "abcdefghijkl\xe2\x80\xa6");
  // The euro sign would begin at the twelfth byte and run past the cut, so it is dropped whole: 11
  // + 3 = 14.
  EXPECT_EQ(kiv_doc_display(dir.c_str(), "blobs/euro.txt", buf, 16), 14);
  EXPECT_STREQ(buf, "abcdefghijk\xe2\x80\xa6");
  // Not a document, or a missing file: the value itself, cut to the buffer.
  EXPECT_EQ(kiv_doc_display(dir.c_str(), "a plain value that is long", buf, 16), -1);
  // -1 still comes with usable text here: the first 15 bytes of the value.
  EXPECT_STREQ(buf, "a plain value t");
  EXPECT_EQ(kiv_doc_display(dir.c_str(), "blobs/missing.txt", buf, 16), -1);
  EXPECT_STREQ(buf, "blobs/missing.t");
  // Four bytes or fewer: no room for the ellipsis, an empty result.
  char small[5] = "XXXX";
  for (size_t size : {size_t{1}, size_t{4}}) {
    EXPECT_EQ(kiv_doc_display(dir.c_str(), "blobs/twenty.txt", small, size), -1);
    EXPECT_STREQ(small, "");
  }
  // With size 0 there is no room even for the NUL, so the return value is the one thing to check.
  EXPECT_EQ(kiv_doc_display(dir.c_str(), "blobs/ten.txt", small, 0), -1);
}

// Returns 1 after printing the id, a bar and the document, and 0 when the value names no readable
// document. On 0 nothing is written, so a caller can still print the value its own way.
TEST_F(DocIndex, RecallPrintsTheDocumentBytes) {
  write_file(at("blobs/a.txt"), "line\nno newline at end");
  write_file(at("blobs/b.txt"), "ends\n");
  std::FILE* f = kiv_tmpfile();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(kiv_doc_recall_print(dir.c_str(), 3, "blobs/a.txt", f), 1);
  EXPECT_EQ(kiv_doc_recall_print(dir.c_str(), 4, "blobs/b.txt", f), 1);
  EXPECT_EQ(kiv_doc_recall_print(dir.c_str(), 5, "blobs/missing.txt", f), 0);
  EXPECT_EQ(kiv_doc_recall_print(dir.c_str(), 6, "plain", f), 0);
  std::rewind(f);
  char buf[256];
  size_t n = std::fread(buf, 1, sizeof buf, f);
  EXPECT_EQ(std::fclose(f), 0);
  // A newline is added after a.txt, which lacks one, but not after b.txt, which has its own. Ids 5
  // and 6 leave no trace.
  EXPECT_EQ(std::string(buf, n), "3|line\nno newline at end\n4|ends\n");
}

TEST_F(DocIndex, PlacingReceivedDocuments) {
  // Stands for a file just received. The same temporary name serves throughout, so a successful
  // placement has to take the file away before the next one is written.
  auto incoming = [&](const std::string& body) {
    std::string p = at("blobs/.incoming-1.tmp");
    write_file(p, body);
    return p;
  };
  std::string out;
  // A free name: moved there.
  std::string src = incoming("hello");
  ASSERT_EQ(kiv_doc_blob_place(dir.c_str(), "blobs/note.txt", src, out), 0);
  EXPECT_EQ(out, "blobs/note.txt");
  EXPECT_FALSE(file_exists(src));
  EXPECT_EQ(read_file(at("blobs/note.txt")), "hello");
  // The same bytes already there: the received file goes, the name stays.
  src = incoming("hello");
  ASSERT_EQ(kiv_doc_blob_place(dir.c_str(), "blobs/note.txt", src, out), 0);
  EXPECT_EQ(out, "blobs/note.txt");
  EXPECT_FALSE(file_exists(src));
  // Different bytes: never replaced; stem, '~', body hash, extension.
  src = incoming("other");
  ASSERT_EQ(kiv_doc_blob_place(dir.c_str(), "blobs/note.txt", src, out), 0);
  std::string want = "blobs/note~" + content_hash("other") + ".txt";
  EXPECT_EQ(out, want);
  EXPECT_EQ(read_file(at("blobs/note.txt")), "hello");
  EXPECT_EQ(read_file(at(want)), "other");
  // That hashed name taken by yet other bytes: numbered.
  write_file(at("blobs/x~" + content_hash("third")), "squatter");
  src = incoming("third");
  write_file(at("blobs/x"), "first");
  ASSERT_EQ(kiv_doc_blob_place(dir.c_str(), "blobs/x", src, out), 0);
  // Numbers after a hash start at -1, unlike the -2 of kiv_doc_blob_create_at.
  EXPECT_EQ(out, "blobs/x~" + content_hash("third") + "-1");
  // Unsafe names are refused and the received file stays for the caller.
  src = incoming("sneaky");
  // This is stricter than kiv_blob_rel_ok, which accepts blobs/..x: here a hidden name such as
  // blobs/.hidden is refused as well.
  for (const char* rel : {"blobs/.incoming-2.tmp", "blobs/.hidden", "blobs/../store", "store"})
    EXPECT_EQ(kiv_doc_blob_place(dir.c_str(), rel, src, out), -1) << rel;
  EXPECT_TRUE(file_exists(src));
}

// Three values are replaced in turn: a plain document, a locked one and a path outside the index.
// The first two lose their files through the callback that SetUp registered; the third is an
// ordinary value, and its file must survive.
TEST_F(DocIndex, DiscardRemovesShredsAndLeavesOthersAlone) {
  write_file(at("blobs/plain.txt"), "body");
  write_file(tmp / "outside.txt", "not ours");
  ASSERT_EQ(secret_encrypt_to_file("clear", 5, "pw", 2, at("blobs/locked.kivc")), 0);
  long plain = kiv_put(&ix, "k", "blobs/plain.txt");
  // A locked document is stored with kivc:@ before its path, so the clean-up has to recognise this
  // form as well as the bare path.
  long locked = kiv_put(&ix, "k", "kivc:@blobs/locked.kivc");
  long outside = kiv_put(&ix, "k", tmp / "outside.txt");
  ASSERT_GT(plain, 0);
  ASSERT_GT(locked, 0);
  ASSERT_GT(outside, 0);
  // Replacing a value hands the old one to the on-discard callback.
  ASSERT_EQ(kiv_set_value(&ix, plain, "blobs/plain.txt", "p2"), 0);
  ASSERT_EQ(kiv_set_value(&ix, locked, "kivc:@blobs/locked.kivc", "l2"), 0);
  ASSERT_EQ(kiv_set_value(&ix, outside, tmp / "outside.txt", "o2"), 0);
  EXPECT_FALSE(file_exists(at("blobs/plain.txt")));
  EXPECT_FALSE(file_exists(at("blobs/locked.kivc")));
  EXPECT_EQ(read_file(tmp / "outside.txt"), "not ours");
  // A value that is no document path leaves nothing to remove, and that counts as success.
  EXPECT_EQ(kiv_doc_discard(dir.c_str(), "blobs/../outside.txt"), 0);
}

// No one opens the other end of these FIFOs, so a plain blocking open for reading would wait for
// ever. If that came back, this test would hang instead of failing a check.
TEST_F(DocIndex, FifoInBlobsNeverHangs) {
  ASSERT_EQ(mkfifo(at("blobs/pipe.txt").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(at("blobs/pipe.kivc").c_str(), 0600), 0);
  std::string body;
  EXPECT_EQ(kiv_doc_read(dir.c_str(), "blobs/pipe.txt", body), -1);
  char buf[32];
  EXPECT_EQ(kiv_doc_display(dir.c_str(), "blobs/pipe.txt", buf, sizeof buf), -1);
  // A FIFO does not even equal itself, since there are no stored bytes to compare.
  EXPECT_EQ(files_equal(at("blobs/pipe.txt"), at("blobs/pipe.txt")), 0);
  std::string hash;
  EXPECT_EQ(blob_body_hash(at("blobs/pipe.txt"), hash), -1);
  // Shredding a FIFO opens nothing and removes the entry.
  EXPECT_EQ(secret_shred_blob(dir.c_str(), "kivc:@blobs/pipe.kivc"), 0);
  EXPECT_FALSE(file_exists(at("blobs/pipe.kivc")));
  EXPECT_EQ(kiv_doc_discard(dir.c_str(), "blobs/pipe.txt"), 0);
  EXPECT_FALSE(file_exists(at("blobs/pipe.txt")));
}

// Reading through a link is refused, while shredding and discarding act on the link itself. Had
// either removal reached the target, its bytes would be overwritten or gone, which the final read
// of the target rules out.
TEST_F(DocIndex, SymbolicLinksAreNeverFollowed) {
  write_file(tmp / "target", "precious bytes");
  ASSERT_EQ(symlink((tmp / "target").c_str(), at("blobs/link.txt").c_str()), 0);
  ASSERT_EQ(symlink((tmp / "target").c_str(), at("blobs/link.kivc").c_str()), 0);
  std::string body;
  EXPECT_EQ(kiv_doc_read(dir.c_str(), "blobs/link.txt", body), -1);
  unique_fd fd;
  EXPECT_EQ(kiv_blob_open(at("blobs/link.txt"), true, fd), -1);
  EXPECT_EQ(secret_shred_blob(dir.c_str(), "kivc:@blobs/link.kivc"), 0);
  EXPECT_EQ(kiv_doc_discard(dir.c_str(), "blobs/link.txt"), 0);
  EXPECT_EQ(read_file(tmp / "target"), "precious bytes");
  EXPECT_FALSE(file_exists(at("blobs/link.kivc")));
}

// Equal bytes alone do not make a copy. All files but X-2.txt share their content, yet the Y~1 and
// .md pairs are not reported. X-2.txt has a fitting name but other bytes, so it is left out too.
TEST_F(DocIndex, CopiesOfOneDocument) {
  for (const char* n : {"X.txt", "X-1.txt", "X-1-1.txt", "Y~1.txt", "Y~1-1.txt", "Z.md", "Z-1.md"})
    write_file(at(std::string("blobs/") + n), "same bytes");
  write_file(at("blobs/X-2.txt"), "different");
  // The ids follow the order of the list below, so ids[0] is X.txt, ids[1] is X-1.txt and ids[2]
  // is X-1-1.txt.
  std::vector<long> ids;
  for (const char* n : {"X.txt", "X-1.txt", "X-1-1.txt", "Y~1.txt", "Y~1-1.txt", "Z.md", "Z-1.md", "X-2.txt"})
    ids.push_back(kiv_put(&ix, "k", std::string("blobs/") + n));
  for (long id : ids) ASSERT_GT(id, 0);
  std::vector<std::string> pairs;
  long n = kiv_doc_copies(
      dir.c_str(),
      [](long k, std::string_view kp, long c, std::string_view cp, void* u) {
        static_cast<std::vector<std::string>*>(u)->push_back(std::to_string(k) + ":" + std::string(kp) + " " +
                                                             std::to_string(c) + ":" + std::string(cp));
        return 0;
      },
      &pairs);
  // The result counts the pairs reported. X-1-1.txt is paired with X.txt, the document at the root
  // of the chain, and not with X-1.txt.
  EXPECT_EQ(n, 2);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0], std::to_string(ids[0]) + ":blobs/X.txt " + std::to_string(ids[1]) + ":blobs/X-1.txt");
  EXPECT_EQ(pairs[1], std::to_string(ids[0]) + ":blobs/X.txt " + std::to_string(ids[2]) + ":blobs/X-1-1.txt");
  // A callback that stops the search makes it fail.
  EXPECT_EQ(
      kiv_doc_copies(
          dir.c_str(), [](long, std::string_view, long, std::string_view, void*) { return 1; }, nullptr),
      -1);
}

// -4: the record line is stored and names the new document, so the file
// stays; any other failure removes it.
TEST(DocPut, FileStaysExactlyWhenTheRecordNamesIt) {
  kivtest::temp_dir tmp;
  std::string dir = tmp / "idx";
  ASSERT_EQ(fs_mkdir(dir), 0);
  write_file(dir + "/idx", "not a directory");  // posting files cannot be written
  kiv_index index{};
  ASSERT_EQ(kiv_open(&index, dir.c_str()), 0);
  EXPECT_EQ(kiv_doc_put(&index, "k", "a\nb", 3), -4);
  // The 300-byte key is refused, so no record names this document and its file has to go.
  EXPECT_EQ(kiv_doc_put(&index, std::string(300, 'k'), "c\nd", 3), -1);
  std::vector<std::string> names;
  (void)fs_list_dir(dir + "/blobs", [&](const std::string& n, bool) {
    names.push_back(n);
    return 0;
  });
  // Two puts leave one file, and its content shows that it belongs to the call that returned -4.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(read_file(dir + "/blobs/" + names[0]), "a\nb");
  kiv_close(&index);
}

// Adding a key twice succeeds both times, but a lookup gives the first entry. A missing key gives
// a null pointer, and so does a lookup after the map has been freed.
TEST(DocBlobmap, AddGetFree) {
  kiv_blobmap map;
  ASSERT_EQ(kiv_blobmap_add(&map, "blobs/a", "blobs/a~1"), 0);
  ASSERT_EQ(kiv_blobmap_add(&map, "blobs/a", "blobs/a~2"), 0);
  ASSERT_NE(kiv_blobmap_get(&map, "blobs/a"), nullptr);
  EXPECT_EQ(*kiv_blobmap_get(&map, "blobs/a"), "blobs/a~1");
  EXPECT_EQ(kiv_blobmap_get(&map, "blobs/b"), nullptr);
  kiv_blobmap_free(&map);
  EXPECT_EQ(kiv_blobmap_get(&map, "blobs/a"), nullptr);
}

}  // namespace
