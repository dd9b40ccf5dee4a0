// Plain payloads, bundles and the device identity through the calls that
// folder sync, the web transfers and the embedding use, on real index
// directories; what arrived is read back with the real kiv binary.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/kiv.h"
#include "sync/sync.h"
#include "testutil/testutil.h"

namespace {

using kivtest::temp_dir;

// An index in a temporary directory of its own, reached two ways: through the handle `ix` in this
// process and through the kiv binary on the same `dir`. `tmp` is declared first because `dir` is
// built from it, and because members go after the destructor body the handle is closed before the
// directory object is destroyed.
struct open_index {
  temp_dir tmp;
  kiv_index ix{};
  std::string dir = tmp / "ix";
  // A constructor cannot use ASSERT, so a failed open is recorded and the test still runs on.
  open_index() { EXPECT_EQ(kiv_open(&ix, dir.c_str()), 0); }
  ~open_index() { kiv_close(&ix); }
  kivtest::run_result kiv(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-f", dir});
    kivtest::run_opts o;
    // HOME points into the temporary directory, so the child process does not see the home
    // directory of whoever runs the tests.
    o.env["HOME"] = tmp.path();
    return kivtest::run_kiv(args, o);
  }
  std::string dump() const { return kiv({"--dump"}).out; }
};

// Builds a valid bundle from merge-stream text: the real binary imports the text into a scratch
// index, which is then exported under key bytes 1, 2, 3 (the rest zero) and counter 7. EdgeCases
// expects these same numbers back, so change them in both places. The scratch index is gone on
// return; only the bytes are kept.
std::string bundle_of(const std::string& stream) {
  open_index src;
  kivtest::run_opts o;
  o.env["HOME"] = src.tmp.path();
  o.input = stream;
  EXPECT_EQ(kivtest::run_kiv({"-f", src.dir, "--import"}, o).status, 0);
  uint8_t key[SYNC_KEY_BYTES] = {1, 2, 3};
  std::string b;
  EXPECT_EQ(sync_export_framed(&src.ix, key, 7, b), 0);
  return b;
}

// One merge-stream line: the letter A, the time, the keys parted by a blank, and the value. The
// tests search dumps for "the value" to tell whether it arrived, so no other record should contain
// that text.
const std::string kRecord = "A|2024-05-01T10:00:00Z|k1 k2|the value\n";

TEST(SyncPayload, PlainPayloadRoundTrips) {
  open_index a, b;
  // The binary writes these records after `a.ix` was opened, so the export below must pick up
  // changes made by another process.
  ASSERT_EQ(a.kiv({"-v", "one", "k"}).status, 0);
  // The bar also separates the fields of a stream line, so this value shows that one inside a
  // value survives the trip.
  ASSERT_EQ(a.kiv({"-v", "two|with bar", "k", "j"}).status, 0);
  std::string p;
  ASSERT_EQ(sync_export_plain(&a.ix, p), 0);
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p[0], '\x01');
  EXPECT_EQ(sync_import_plain(&b.ix, p.data(), p.size()), 0);
  EXPECT_EQ(b.dump(), a.dump());
}

// The edge cases of the wrappings, as one table: what the call returns and
// what the receiving index holds afterwards.
TEST(SyncPayload, EdgeCases) {
  std::string bundle = bundle_of(kRecord);
  ASSERT_GT(bundle.size(), SYNC_BUNDLE_HEADER);
  std::string short_body = bundle.substr(0, bundle.size() - 3);
  std::string flipped = bundle;
  flipped[bundle.size() - 5] ^= 0x20;
  std::string newer = bundle;
  // Byte 4 holds the version. A bundle that differs only there gives -2, while damaged bundles in
  // the table give -1.
  newer[4] = 2;
  std::string bad_magic = bundle;
  bad_magic[0] = 'X';
  std::string long_field = bundle;  // a length field beyond the buffer
  long_field[36] = '\x7f';

  struct row {
    const char* what;
    bool framed;
    std::string data;
    int result;
    bool arrives;
  };
  // The 0x01 row succeeds although nothing arrives: the mark with no records is a valid payload,
  // whereas zero bytes are refused with -2.
  const std::vector<row> rows = {
      {"the byte 0x01 alone", false, std::string("\x01", 1), 0, false},
      {"a bare merge stream", false, kRecord, 0, true},
      {"0x01 and a stream", false, "\x01" + kRecord, 0, true},
      {"an empty payload", false, "", -2, false},
      {"a first byte 0x02", false, "\x02" + kRecord, -2, false},
      {"a control byte first", false, "\x1f" + kRecord, -2, false},
      {"a bundle given as a payload", false, bundle, -2, false},
      {"a whole bundle", true, bundle, 0, true},
      {"a bundle whose body was cut short", true, short_body, -1, false},
      {"a bundle with a flipped body byte", true, flipped, -1, false},
      {"a bundle of a newer version", true, newer, -2, false},
      {"a bundle with a wrong magic", true, bad_magic, -1, false},
      {"a bundle with a length beyond its end", true, long_field, -1, false},
      {"a header alone", true, bundle.substr(0, SYNC_BUNDLE_HEADER - 1), -1, false},
      {"a plain payload given as a bundle", true, "\x01" + kRecord, -1, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Each row gets a fresh index, so a record accepted by one row cannot pass for an arrival in
    // the next.
    open_index ix;
    uint8_t key[SYNC_KEY_BYTES] = {};
    uint64_t counter = 0;
    int got = r.framed ? sync_import_framed(&ix.ix, r.data.data(), r.data.size(), key, &counter)
                       : sync_import_plain(&ix.ix, r.data.data(), r.data.size());
    EXPECT_EQ(got, r.result);
    std::string d = ix.dump();
    EXPECT_EQ(d.find("the value") != std::string::npos, r.arrives) << d;
    // The key and counter start at zero, so 7, 1 and 3 can only have come out of the bundle. After
    // a refusal their contents are not checked.
    if (r.framed && r.result == 0) {
      EXPECT_EQ(counter, 7u);
      EXPECT_EQ(key[0], 1);
      EXPECT_EQ(key[2], 3);
    }
  }
}

// A payload whose leading document lines name a file outside blobs/, or
// whose sizes are not plain digits inside the buffer, is refused whole:
// neither the document nor the records after it are written.
TEST(SyncPayload, DocumentLinesNamingOtherFilesAreRefusedWhole) {
  const std::string after = "A|2024-05-01T10:00:00Z|k|blobs/ok.txt\n" + kRecord;
  const std::vector<std::pair<const char*, std::string>> rows = {
      {"a parent step", "B|blobs/../escape.txt|3\nabc"},
      {"a sub-folder", "B|blobs/sub/x.txt|3\nabc"},
      {"a hidden name", "B|blobs/.hidden|3\nabc"},
      {"outside blobs/", "B|store|3\nabc"},
      {"an empty name", "B|blobs/|3\nabc"},
      {"a bar in the name", "B|blobs/a|b.txt|3\nabc"},
      {"a signed size", "B|blobs/x.txt|+3\nabc"},
      {"a negative size", "B|blobs/x.txt|-3\nabc"},
      {"a size with blanks", "B|blobs/x.txt| 3\nabc"},
      {"a size past the end", "B|blobs/x.txt|3000\nabc"},
      {"no line feed", "B|blobs/x.txt|3"},
  };
  for (const auto& [what, bad] : rows) {
    SCOPED_TRACE(what);
    open_index ix;
    // The literal is split after \x01 because B is a hex digit and would otherwise be read as part
    // of the escape. A sound document comes first, so the checks below also show that a later bad
    // line keeps an earlier good one from being written.
    std::string p =
        "\x01"
        "B|blobs/ok.txt|2\nok";
    // In the row without a line feed, the next record runs into the size: the line becomes
    // B|blobs/x.txt|3A|2024-05-01T10:00:00Z|k|blobs/ok.txt, whose size is no longer plain digits.
    p.append(bad).append(after);
    EXPECT_EQ(sync_import_plain(&ix.ix, p.data(), p.size()), -1);
    EXPECT_EQ(ix.dump(), "");
    EXPECT_FALSE(kivtest::file_exists(ix.dir + "/blobs/ok.txt"));
    // From the index directory, blobs/../escape.txt would land beside blobs/; the next check looks
    // one level higher.
    EXPECT_FALSE(kivtest::file_exists(ix.dir + "/escape.txt"));
    EXPECT_FALSE(kivtest::file_exists(ix.tmp / "escape.txt"));
  }
  // The sound form of the same payload arrives whole.
  open_index ix;
  // No line feed follows a document's bytes: after "ok" the next B starts at once, so only the
  // size 2 tells the reader where the document ends.
  std::string p =
      "\x01"
      "B|blobs/ok.txt|2\nokB|blobs/two.txt|3\nabc" +
      after;
  EXPECT_EQ(sync_import_plain(&ix.ix, p.data(), p.size()), 0);
  EXPECT_EQ(kivtest::read_file(ix.dir + "/blobs/ok.txt"), "ok");
  EXPECT_EQ(kivtest::read_file(ix.dir + "/blobs/two.txt"), "abc");
  EXPECT_NE(ix.dump().find("the value"), std::string::npos);
}

TEST(SyncPayload, TimesFromABundlePassTheClockChecks) {
  // A bundle carrying a record dated long ago and one far in the future.
  open_index ix;
  std::string p =
      "\x01"
      "A|1969-12-31T23:59:59Z|old|before the epoch\nA|2999-01-01T00:00:00Z|new|from the future\n" +
      kRecord;
  // Records with an unacceptable time are dropped one by one and the call still returns 0, unlike
  // a bad document line, which refuses the whole payload. The first time is one second before the
  // epoch.
  EXPECT_EQ(sync_import_plain(&ix.ix, p.data(), p.size()), 0);
  std::string d = ix.dump();
  EXPECT_EQ(d.find("before the epoch"), std::string::npos) << d;
  EXPECT_EQ(d.find("from the future"), std::string::npos) << d;
  EXPECT_NE(d.find("the value"), std::string::npos) << d;
}

TEST(SyncIdentity, LoadCreatesSavesAndReplacesInvalidOnes) {
  open_index ix;
  kiv_sync_ident a;
  ASSERT_EQ(ident_load(&ix.ix, a), 0);
  EXPECT_EQ(std::string(a.name).size(), 16u);
  EXPECT_EQ(is_bundle_name(std::string(a.name) + ".kivb"), 1);
  EXPECT_EQ(a.counter, 0u);
  std::string line = kivtest::read_file(ix.dir + "/syncid");
  // Name, blank, 32 key characters, blank, the one-digit counter 0 and a line feed: 52 characters.
  ASSERT_EQ(line.size(), 16u + 1 + 32 + 1 + 1 + 1) << line;
  kiv_sync_ident again;
  ASSERT_EQ(ident_load(&ix.ix, again), 0);
  EXPECT_STREQ(again.name, a.name);
  // The key is raw bytes that may include zeros, so it is compared by length and not as a string.
  EXPECT_EQ(std::memcmp(again.key, a.key, SYNC_KEY_BYTES), 0);

  const std::string name = "0123456789abcdef", key = "00112233445566778899aabbccddeeff";
  struct row {
    const char* what;
    std::string text;
    bool kept;
    uint64_t counter;
  };
  // A line is kept with its counter missing (read as 0) or with a further field after it. A
  // refused line loses its counter too: the rows ending in 3 expect 0.
  const std::vector<row> rows = {
      {"a full line", name + " " + key + " 42\n", true, 42},
      {"no counter", name + " " + key + "\n", true, 0},
      {"with a digest", name + " " + key + " 5 0badf00d:123\n", true, 5},
      {"an upper-case key", name + " 00112233445566778899AABBCCDDEEFF 3\n", false, 0},
      {"a key of 31 characters", name + " " + key.substr(1) + " 3\n", false, 0},
      {"a key of 33 characters", name + " " + key + "0 3\n", false, 0},
      {"a name of 15 characters", name.substr(1) + " " + key + " 3\n", false, 0},
      {"a name alone", name + "\n", false, 0},
      {"an empty file", "", false, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // The file is replaced under the same open handle, so each load has to read it again and not
    // rely on an earlier result.
    kivtest::write_file(ix.dir + "/syncid", r.text);
    kiv_sync_ident got;
    ASSERT_EQ(ident_load(&ix.ix, got), 0);
    EXPECT_EQ(std::string(got.name) == name, r.kept);
    EXPECT_EQ(got.counter, r.counter);
    if (!r.kept) {
      // The new identity is saved at once.
      kiv_sync_ident saved;
      // Had the replacement not been written, this load would meet the bad line again and make
      // another identity with a different name.
      ASSERT_EQ(ident_load(&ix.ix, saved), 0);
      EXPECT_STREQ(saved.name, got.name);
    }
  }
}

TEST(SyncIdentity, BundleNamesAndFolderList) {
  // A bundle name is exactly 16 lower-case hex digits plus .kivb; the rows below each break one
  // part of that, such as 15 digits, a g, or a trailing .tmp.
  EXPECT_EQ(is_bundle_name("0123456789abcdef.kivb"), 1);
  EXPECT_EQ(is_bundle_name("0123456789ABCDEF.kivb"), 0);
  EXPECT_EQ(is_bundle_name("0123456789abcdef.KIVB"), 0);
  EXPECT_EQ(is_bundle_name("0123456789abcde.kivb"), 0);
  EXPECT_EQ(is_bundle_name("0123456789abcdef.kivb.tmp"), 0);
  EXPECT_EQ(is_bundle_name("0123456789abcdeg.kivb"), 0);

  open_index ix;
  EXPECT_EQ(fold_known(&ix.ix, "/some/folder"), 0);
  EXPECT_EQ(fold_remember(&ix.ix, "/some/folder"), 0);
  // Remembering a folder twice succeeds but adds no second line, as the file contents checked
  // below show.
  EXPECT_EQ(fold_remember(&ix.ix, "/some/folder"), 0);
  EXPECT_EQ(fold_remember(&ix.ix, "/some/other"), 0);
  EXPECT_EQ(fold_remember(&ix.ix, ""), -1);
  EXPECT_EQ(fold_known(&ix.ix, "/some/folder"), 1);
  // Paths are matched whole, so a prefix of a remembered folder is not known.
  EXPECT_EQ(fold_known(&ix.ix, "/some/fold"), 0);
  EXPECT_EQ(fold_known(&ix.ix, ""), 0);
  EXPECT_EQ(kivtest::read_file(ix.dir + "/foldsync"), "/some/folder\n/some/other\n");
  EXPECT_EQ(sync_mark_peered(&ix.ix), 0);
  EXPECT_EQ(kivtest::read_file(ix.dir + "/synced"), "");
}

}  // namespace
