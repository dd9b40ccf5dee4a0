// The web API for records and the library, through a real server process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <filesystem>
#include <regex>

#include "testutil/testutil.h"
#include "web_client.h"

using webtest::request;
using webtest::response;

namespace {

// The short form of a refusal: no Content-Type and none of the protective headers of a 200.
// Comparing it with the raw response pins the status, the headers and the text at once.
std::string bare(const std::string& status, const std::string& msg) {
  return "HTTP/1.0 " + status + "\r\nConnection: close\r\n\r\n" + msg;
}
// A successful answer with nothing to say equals this string exactly, so comparing raw with it
// also proves that the body is empty.
const std::string kHead200 =
    "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nX-Content-Type-Options: nosniff\r\nX-Frame-Options: "
    "DENY\r\nContent-Security-Policy: default-src 'none'; script-src 'self' 'unsafe-inline'; style-src "
    "'self' "
    "'unsafe-inline'; connect-src 'self'; img-src 'self'; manifest-src 'self'\r\nConnection: close\r\n\r\n";

class WebRoutes : public ::testing::Test {
 protected:
  // The order of these members matters. index_dir is built from root, and srv, declared last, is
  // destroyed first, so the server object goes before the folder it works in.
  kivtest::temp_dir root;
  std::string index_dir = root / "idx";
  std::unique_ptr<webtest::server> srv;
  // Every test starts with its own server and an empty library, so ids begin at 1 and can be
  // written out in the expectations. A failed start ends the test here and prints the server's
  // log.
  void SetUp() override {
    srv = std::make_unique<webtest::server>(index_dir);
    ASSERT_TRUE(srv->started()) << srv->log();
  }
  // The target is sent as given, so callers must encode the values in it themselves; post does the
  // same.
  response get(const std::string& target) { return request(srv->port(), "GET", target); }
  response post(const std::string& target, const std::string& body = {}) {
    return request(srv->port(), "POST", target, body);
  }
  // Saves and returns the id of the record holding value.
  long save(const std::string& keys, const std::string& value) {
    response r = post("/api/put?keys=" + webtest::qenc(keys), value);
    EXPECT_EQ(r.status, 200) << r.raw;
    // Looks up by the first key alone. With a single key find returns npos, and substr then takes
    // the whole string.
    std::string lines = get("/api/get?keys=" + webtest::qenc(keys.substr(0, keys.find(' ')))).body;
    // The bar and the line feed around the value make it match a whole field, so v1 is not found
    // inside another value that merely ends in it.
    size_t at = lines.find("|" + value + "\n");
    if (at == std::string::npos) return -1;
    // Steps back to the line's start and lets stol stop at the bar. In "1|v1\n2|v2\n" the match
    // for v2 is at 6, the line feed before it at 4, so the number is read from 5 and gives 2.
    size_t start = lines.rfind('\n', at);
    return std::stol(lines.substr(start == std::string::npos ? 0 : start + 1));
  }
};

TEST_F(WebRoutes, VersionAndWhere) {
  // The exact text is pinned, so a change of engine or format number has to be made here as well.
  EXPECT_EQ(get("/api/version").raw, kHead200 + "engine: 0.3.48\nformat: v4\n");
  response r = get("/api/where");
  EXPECT_EQ(r.head, kHead200);
  // Compared as canonical paths, since the temporary folder may itself be reached through a
  // symbolic link.
  EXPECT_EQ(std::filesystem::path(r.body), std::filesystem::canonical(index_dir));
}

TEST_F(WebRoutes, SaveRecallAndMerge) {
  // The plus decodes to a blank and the blank separates keys, so this record is stored under work
  // and under phone.
  EXPECT_EQ(post("/api/put?keys=work+phone", "call Marina back").raw, kHead200 + "saved 1 record(s)\n");
  EXPECT_EQ(post("/api/put?keys=a", "alpha").body, "saved 1 record(s)\n");
  EXPECT_EQ(post("/api/put?keys=a+b", "beta").body, "saved 1 record(s)\n");
  // The same value again: the record gains the keys.
  EXPECT_EQ(post("/api/put?keys=home", "call Marina back").body, "merged with an existing record\n");
  EXPECT_EQ(get("/api/get?keys=home").body, "1|call Marina back\n");
  // A run of blanks is one separator; a tab is part of a key.
  EXPECT_EQ(get("/api/get?keys=a%20%20b").body, "3|beta\n");
  EXPECT_EQ(get("/api/get?keys=a%09b").body, "");
  // The record has both keys but is listed once.
  EXPECT_EQ(get("/api/get?keys=work+home&or=1").body, "1|call Marina back\n");
  EXPECT_EQ(get("/api/get?keys=a").body, "2|alpha\n3|beta\n");
  // after is an id and is itself left out: of records 2 and 3 only 3 remains.
  EXPECT_EQ(get("/api/get?keys=a&after=2&count=5").body, "3|beta\n");
  // count 0: every match, `after` not applied.
  EXPECT_EQ(get("/api/get?keys=a&count=0&after=5").body, "2|alpha\n3|beta\n");
  EXPECT_EQ(get("/api/get").raw, kHead200);
}

TEST_F(WebRoutes, AMultiLinkRecordGivesOneLinePerLink) {
  // Takes id 1, so that the record made by the command line below must get id 2.
  ASSERT_EQ(save("z", "solo"), 1);
  // Made by the command line while the server runs: one record, two links.
  kivtest::run_opts o;
  // Points the program at the temporary root as its home, so the run does not depend on the
  // settings of whoever runs the tests.
  o.env["HOME"] = root.path();
  o.stdin_null = true;
  kivtest::run_result r = kivtest::run_kiv(
      {"-f", index_dir, "-v", "http://a.example/", "-v", "http://b.example/", "links", "z"}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(get("/api/get?keys=links").body, "2|http://a.example/\n2|http://b.example/\n");
  // meta=1 puts the record's keys between id and value, and both links repeat them. z comes first
  // because two records hold it and links only one.
  EXPECT_EQ(get("/api/get?keys=z&meta=1").body,
            "1|z|solo\n2|z links|http://a.example/\n2|z links|http://b.example/\n");
}

TEST_F(WebRoutes, ReservedDocumentValuesAreRefused) {
  // Such a record would share another record's document file, and deleting
  // it would remove (or shred) that file.
  std::filesystem::create_directories(index_dir + "/blobs");
  // The file really exists, so a save that got through would point at it. Its content is read back
  // at the end to show that none of the refused requests touched it.
  kivtest::write_file(index_dir + "/blobs/note.txt", "a document");
  const std::string refused = bare("400 Bad Request", "reserved prefix; kiv writes these itself\n");
  EXPECT_EQ(post("/api/put?keys=x", "blobs/note.txt").raw, refused);
  EXPECT_EQ(post("/api/put?keys=x", "kivc:@blobs/note.txt").raw, refused);
  // The body is the old text, a line feed and the new text. No record 1 exists here, so getting
  // this message shows that the new text is judged before the record is looked up.
  EXPECT_EQ(post("/api/setvalue?id=1", "old\nblobs/note.txt").raw, refused);
  EXPECT_EQ(post("/api/setvalue?id=1", "old\nkivc:@blobs/note.txt").raw, refused);
  EXPECT_EQ(get("/api/get?keys=x").body, "");
  EXPECT_EQ(kivtest::read_file(index_dir + "/blobs/note.txt"), "a document");
  // Only the start counts.
  EXPECT_EQ(post("/api/put?keys=x", "see blobs/note.txt").body, "saved 1 record(s)\n");
}

TEST_F(WebRoutes, LockedSaveRefusals) {
  // With enc=1 the body is the password, a line feed and the note. A body without the line feed
  // cannot be split, and the refusal keeps it from being stored as plain text.
  EXPECT_EQ(post("/api/put?keys=s&enc=1", "no line feed").raw,
            bare("500 Internal Server Error", "nothing was saved\n"));
  EXPECT_EQ(post("/api/put?keys=s&enc=1", "\nthe note").raw,
            bare("400 Bad Request", "Enter a password to lock it.\n"));
  // 6001 letters is one above the limit that the message names.
  EXPECT_EQ(
      post("/api/put?keys=s&enc=1", "pw\n" + std::string(6001, 'n')).raw,
      bare("413 Payload Too Large",
           "A locked note holds about 6000 letters, fewer in other alphabets. Split it, or save it without a "
           "password.\n"));
  EXPECT_EQ(get("/api/get?keys=s").body, "");
  // Reveal without a line feed: an empty 200.
  EXPECT_EQ(post("/api/reveal", "nothing").raw, kHead200);
  // Text that is not locked gets the same empty 200 as a failed unlock; the route does not say
  // which it was.
  EXPECT_EQ(post("/api/reveal", "pw\nnot locked").raw, kHead200);
}

TEST_F(WebRoutes, DeleteRefusals) {
  save("a", "alpha");
  // An id that cannot exist is a bad request, while a well-formed id with no record, such as 7, is
  // a 404. That 404 carries a Content-Type, so it is written out instead of built with bare.
  EXPECT_EQ(post("/api/del?id=0").raw, bare("400 Bad Request", "cannot delete\n"));
  EXPECT_EQ(post("/api/del?id=-3").raw, bare("400 Bad Request", "cannot delete\n"));
  EXPECT_EQ(post("/api/del?id=7").raw,
            "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nno record 7\n");
  // These routes take exactly one key. A blank would make it two, and an empty value must not be
  // taken to mean every key.
  EXPECT_EQ(post("/api/untag?keys=a%20b").raw, bare("400 Bad Request", "cannot untag\n"));
  EXPECT_EQ(post("/api/untag?keys=").raw, bare("400 Bad Request", "cannot untag\n"));
  EXPECT_EQ(post("/api/rename-tag?keys=a&to=").raw, bare("400 Bad Request", "cannot rename\n"));
  EXPECT_EQ(post("/api/rename-tag?keys=a%09b&to=c").raw, bare("400 Bad Request", "cannot rename\n"));
  EXPECT_EQ(post("/api/del-under?keys=a%20b").raw, bare("400 Bad Request", "cannot delete\n"));
  EXPECT_EQ(post("/api/update?id=0&keys=x").raw, bare("400 Bad Request", "Couldn't update the tags.\n"));
  // No keys parameter at all is refused in the same way as a bad id, so an update with nothing to
  // do does not pass for a success.
  EXPECT_EQ(post("/api/update?id=1").raw, bare("400 Bad Request", "Couldn't update the tags.\n"));
  EXPECT_EQ(post("/api/setvalue?id=1", "no line feed").raw,
            bare("400 Bad Request", "Couldn't update the text.\n"));
  EXPECT_EQ(post("/api/setvalue?id=0", "a\nb").raw, bare("400 Bad Request", "Couldn't update the text.\n"));
  // Never-used ids and a malformed list: nothing to delete, still a 200.
  EXPECT_EQ(post("/api/del-ids", "98\n99\nx\n5").raw, kHead200 + "deleted 0\n");
  // Numbers not above 0 are skipped and the list goes on; a sign alone ends it.
  EXPECT_EQ(post("/api/del-ids", "-1\n0\n+1\n-\n1").raw, kHead200 + "deleted 1\n");
  // In the list above -1 and 0 are skipped, +1 deletes record 1 and the lone sign ends the
  // reading, which gives the count of 1.
  EXPECT_EQ(get("/api/get?keys=a").body, "");
  EXPECT_EQ(get("/api/keys?id=0").raw, kHead200);
  EXPECT_EQ(get("/api/doc?v=notadoc").raw, bare("404 Not Found", "not editable here\n"));
  // The value decodes to a path that starts with blobs/ and then climbs out of the folder. It gets
  // the same answer as a value that is no document at all.
  EXPECT_EQ(get("/api/doc?v=blobs%2F..%2F..%2Fetc%2Fpasswd").raw,
            bare("404 Not Found", "not editable here\n"));
}

TEST_F(WebRoutes, DeletingUntaggingRenaming) {
  // Asserted one by one because the rest of the test names these records by number: value vN has
  // id N.
  for (int i = 1; i <= 6; ++i) ASSERT_EQ(save("n", "v" + std::to_string(i)), i);
  // Record 6 gains the key m and no record 7 is made.
  ASSERT_EQ(post("/api/put?keys=m+n", "v6").body, "merged with an existing record\n");
  EXPECT_EQ(post("/api/del?id=2").raw, kHead200 + "deleted\n");
  // Once deleted, the record is gone for the route.
  EXPECT_EQ(post("/api/del?id=2").status, 404);
  EXPECT_EQ(post("/api/del?id=2").body, "no record 2\n");
  // 3 and 4 go; the list stops at x, so 5 stays.
  EXPECT_EQ(post("/api/del-ids", "3\n4\nx\n5\n").raw, kHead200 + "deleted 2\n");
  // Also shows that the listing keeps the ids of the survivors: nothing is renumbered after 2, 3
  // and 4 are gone.
  EXPECT_EQ(get("/api/get?keys=n").body, "1|v1\n5|v5\n6|v6\n");
  // Blanks, a tab and a carriage return around a number are accepted. Record 1 is deleted, while 2
  // was deleted before and adds nothing to the count.
  EXPECT_EQ(post("/api/del-ids", " 1\t\r\n2 99").body, "deleted 1\n");
  EXPECT_EQ(post("/api/rename-tag?keys=m&to=k").raw, kHead200 + "renamed 1\n");
  EXPECT_EQ(get("/api/get?keys=k").body, "6|v6\n");
  // Only the key goes. Record 6 stays under n, which is why the deletion under n below counts 2,
  // records 5 and 6.
  EXPECT_EQ(post("/api/untag?keys=k").raw, kHead200 + "untagged 1\n");
  EXPECT_EQ(get("/api/get?keys=k").body, "");
  EXPECT_EQ(post("/api/del-under?keys=n").raw, kHead200 + "deleted 2\n");
  EXPECT_EQ(get("/api/get?keys=n").body, "");
  // A key that no longer has records is no error; the count is simply 0.
  EXPECT_EQ(post("/api/del-under?keys=n").body, "deleted 0\n");
}

TEST_F(WebRoutes, LockedSaveAndReveal) {
  EXPECT_EQ(post("/api/put?keys=s&enc=1", "pw\nmy secret | with a bar").body, "saved 1 record(s)\n");
  std::string line = get("/api/get?keys=s").body;
  ASSERT_EQ(line.substr(0, 7), "1|kivc:") << line;
  ASSERT_EQ(line.back(), '\n');
  // Cuts the two characters of "1|" from the front and the line feed from the end, 3 in all,
  // leaving the locked text as it must be sent back.
  std::string locked = line.substr(2, line.size() - 3);
  EXPECT_EQ(line.find("my secret"), std::string::npos);
  EXPECT_EQ(post("/api/reveal", "pw\n" + locked).raw, kHead200 + "my secret | with a bar");
  // A wrong password gives an empty 200, and so does the right one with the last four characters
  // of the text cut off. The caller can tell from the empty body only that unlocking failed.
  EXPECT_EQ(post("/api/reveal", "wrong\n" + locked).raw, kHead200);
  EXPECT_EQ(post("/api/reveal", "pw\n" + locked.substr(0, locked.size() - 4)).raw, kHead200);
}

TEST_F(WebRoutes, EditingKeysAndText) {
  ASSERT_EQ(save("a b", "first"), 1);
  ASSERT_EQ(save("a", "second"), 2);
  // The value decodes to "c -b": a bare word adds a key and a leading minus removes one, so the
  // keys go from a b to a c.
  EXPECT_EQ(post("/api/update?id=1&keys=c+-b").raw, kHead200 + "updated\n");
  // Tag-listing order (busiest first), blank-separated, no final LF.
  EXPECT_EQ(get("/api/keys?id=1").raw, kHead200 + "a c");
  // An id without a record gives an empty 200, not the 404 that deleting gives.
  EXPECT_EQ(get("/api/keys?id=77").raw, kHead200);
  // The old text goes along so that the change applies only to what the caller last saw; the case
  // further down with an old text that does not match is refused.
  EXPECT_EQ(post("/api/setvalue?id=1", "first\nfirst edited").raw, kHead200 + "updated\n");
  EXPECT_EQ(get("/api/get?keys=c").body, "1|first edited\n");
  EXPECT_EQ(post("/api/setvalue?id=1", "first edited\nsecond").raw,
            bare("400 Bad Request",
                 "An item already holds that text: another one, or this one as another link.\n"));
  // Deleting record 2 does not free its text at once. The same edit is still refused, now with a
  // message that points to the clean-up.
  ASSERT_EQ(post("/api/del?id=2").body, "deleted\n");
  EXPECT_EQ(post("/api/setvalue?id=1", "first edited\nsecond").raw,
            bare("400 Bad Request", "A deleted item still holds that text. Run Free up space first.\n"));
  EXPECT_EQ(post("/api/setvalue?id=1", "not its value\nthird").raw,
            bare("400 Bad Request", "Couldn't update the text.\n"));
  // After three refused edits the record still has its keys and the text of the one edit that
  // succeeded.
  EXPECT_EQ(get("/api/get?keys=a&meta=1").body, "1|a c|first edited\n");
}

TEST_F(WebRoutes, Listings) {
  ASSERT_EQ(save("x a1 a2 a3", "one"), 1);
  ASSERT_EQ(save("x a4 a5 a6", "two"), 2);
  ASSERT_EQ(save("x y a7 a8", "three"), 3);
  // Keys are listed by falling count, and those with equal counts by name, so x leads with 3 and y
  // comes after a8.
  EXPECT_EQ(get("/api/tags").raw, kHead200 + "3|x\n1|a1\n1|a2\n1|a3\n1|a4\n1|a5\n1|a6\n1|a7\n1|a8\n1|y\n");
  EXPECT_EQ(get("/api/tags?count=2").body, "3|x\n1|a1\n");
  // The next page is asked for with the count and the key of the last line seen. Both are needed,
  // since many keys share a count: after 1 and a6 come a7 and a8.
  EXPECT_EQ(get("/api/tags?count=2&afterc=1&afterk=a6").body, "1|a7\n1|a8\n");
  // A prefix listing shows 6 unless the count is 1 to 32.
  EXPECT_EQ(get("/api/tags?prefix=a&count=50").body, "1|a1\n1|a2\n1|a3\n1|a4\n1|a5\n1|a6\n");
  EXPECT_EQ(get("/api/tags?prefix=a&count=32").body, "1|a1\n1|a2\n1|a3\n1|a4\n1|a5\n1|a6\n1|a7\n1|a8\n");
  EXPECT_EQ(get("/api/tags?prefix=a&count=2").body, "1|a1\n1|a2\n");

  const std::string tl = get("/api/timeline").body;
  // The fields are id, UTC time, keys and value. The time is matched by shape only, as it depends
  // on when the test runs, and the value may itself hold bars.
  std::regex line("([0-9]+)\\|([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z)\\|([^|]*)\\|(.*)");
  std::vector<std::string> rows;
  size_t pos = 0;
  while (pos < tl.size()) {
    size_t e = tl.find('\n', pos);
    // Each line, the last one included, must end in a line feed; without this check a missing one
    // would make pos wrap round.
    ASSERT_NE(e, std::string::npos);
    rows.push_back(tl.substr(pos, e - pos));
    pos = e + 1;
  }
  ASSERT_EQ(rows.size(), 3u) << tl;
  std::smatch m;
  // Newest first: the record saved last is in row 0 and the first one in row 2.
  ASSERT_TRUE(std::regex_match(rows[0], m, line)) << rows[0];
  EXPECT_EQ(m[1], "3");
  EXPECT_EQ(m[3], "x y a7 a8");
  EXPECT_EQ(m[4], "three");
  ASSERT_TRUE(std::regex_match(rows[2], m, line)) << rows[2];
  EXPECT_EQ(m[1], "1");
  // before is an id and excludes itself, so the newest record below 3 is 2.
  EXPECT_EQ(get("/api/timeline?count=1&before=3").body.substr(0, 2), "2|");
  const std::string under_y = get("/api/timeline?key=y").body;
  EXPECT_EQ(under_y.substr(0, 2), "3|");
  EXPECT_EQ(std::count(under_y.begin(), under_y.end(), '\n'), 1);
  EXPECT_EQ(get("/api/get?keys=x&meta=1&count=2").body, "1|x a1 a2 a3|one\n2|x a4 a5 a6|two\n");
}

TEST_F(WebRoutes, FindStatsAndDue) {
  ASSERT_EQ(save("k1", "apple pie"), 1);
  ASSERT_EQ(save("k2", "apple tart"), 2);
  ASSERT_EQ(save("k2", "banana"), 3);
  // The date is long past, so the record is due on whatever day the test runs.
  ASSERT_EQ(save("due:2000-01-01", "pay the bill"), 4);
  EXPECT_EQ(get("/api/find?q=apple").raw, kHead200 + "1|apple pie\n2|apple tart\n");
  EXPECT_EQ(get("/api/find?q=apple&key=k2").body, "2|apple tart\n");
  // An unknown key limits the search to nothing; it is not ignored, which would return both
  // apples.
  EXPECT_EQ(get("/api/find?q=apple&key=nokey").body, "");
  EXPECT_EQ(get("/api/find?q=zzz").body, "");
  // With meta=1 each line carries the record's keys, as a recall does.
  EXPECT_EQ(get("/api/find?q=apple&meta=1").raw, kHead200 + "1|k1|apple pie\n2|k2|apple tart\n");
  EXPECT_EQ(get("/api/find?q=apple&key=k2&meta=1").body, "2|k2|apple tart\n");
  EXPECT_EQ(get("/api/find?q=zzz&meta=1").body, "");
  response st = get("/api/stats");
  EXPECT_EQ(st.head, kHead200);
  EXPECT_NE(st.body.find("deleted:"), std::string::npos) << st.body;
  std::string due = get("/api/due").body;
  EXPECT_EQ(due.substr(0, 2), "4|") << due;
  // The bar, 12 letters and the line feed make 14 characters. What stands between the id and the
  // text is left open here.
  EXPECT_EQ(due.substr(due.size() - 14), "|pay the bill\n") << due;
}

// More matches than one batch of keys holds: every line keeps its own keys,
// multi-link records included.
TEST_F(WebRoutes, FindWithKeysAcrossBatches) {
  std::string lines;
  // Each line becomes a record of its own in this order, so the text "pear N" has id N + 1.
  for (int i = 0; i < 560; ++i) lines += "pear " + std::to_string(i) + "\n";
  kivtest::run_opts o;
  o.env["HOME"] = root.path();
  o.input = lines;
  ASSERT_EQ(kivtest::run_kiv({"-f", index_dir, "-v", "-", "fruit"}, o).status, 0);
  // The later runs must not be given the 560 lines again.
  o.input.clear();
  o.stdin_null = true;
  // The records changed here are 530 and 531, neighbours deep in the list. Their extra keys show
  // up on the wrong line if a batch pairs keys with the wrong ids.
  ASSERT_EQ(kivtest::run_kiv({"-f", index_dir, "--update", "530", "late"}, o).status, 0);
  ASSERT_EQ(kivtest::run_kiv({"-f", index_dir, "--add", "531", "-v", "pear link"}, o).status, 0);
  ASSERT_EQ(kivtest::run_kiv({"-f", index_dir, "--update", "531", "linked"}, o).status, 0);
  std::string body = get("/api/find?q=pear&meta=1").body;
  std::vector<std::string> got;
  for (size_t at = 0; at < body.size();) {
    size_t lf = body.find('\n', at);
    ASSERT_NE(lf, std::string::npos);
    got.push_back(body.substr(at, lf - at));
    at = lf + 1;
  }
  // 560 records and the second link of record 531.
  ASSERT_EQ(got.size(), 561u);
  EXPECT_EQ(got[0], "1|fruit|pear 0");
  EXPECT_EQ(got[529], "530|fruit late|pear 529");
  EXPECT_EQ(got[530], "531|fruit linked|pear 530");
  EXPECT_EQ(got[531], "532|fruit|pear 531");
  EXPECT_EQ(got[559], "560|fruit|pear 559");
  // The link came last in the store, after higher ids.
  EXPECT_EQ(got[560], "531|fruit linked|pear link");
  // Limited to one key, the later link is found as well.
  EXPECT_EQ(get("/api/find?q=pear&key=linked").body, "531|pear 530\n531|pear link\n");
  // Record 531 appears twice with other records' matches between its links in the full search, and
  // each time it must carry the same full key list.
  EXPECT_EQ(get("/api/find?q=pear&key=linked&meta=1").body,
            "531|fruit linked|pear 530\n531|fruit linked|pear link\n");
}

TEST_F(WebRoutes, Compaction) {
  ASSERT_EQ(save("a", "alpha"), 1);
  ASSERT_EQ(save("a", "beta"), 2);
  ASSERT_EQ(post("/api/del?id=1").body, "deleted\n");
  EXPECT_EQ(post("/api/compact").raw, kHead200 + "cleaned\n");
  // The surviving record keeps id 2, so ids that a page already shows stay valid after a clean-up.
  EXPECT_EQ(get("/api/get?keys=a").body, "2|beta\n");
  // Reads the raw store file, because a recall would hide a deleted record whose text is still on
  // disk.
  EXPECT_EQ(kivtest::read_file(index_dir + "/store").find("alpha"), std::string::npos);
  EXPECT_EQ(post("/api/compact?forget=1").raw, kHead200 + "cleaned and forgotten\n");
  EXPECT_EQ(get("/api/get?keys=a").body, "2|beta\n");
}

std::string unbase64(std::string_view b64) {
  // Decoded text is shorter than its base64 form, so the input's length is room enough; the real
  // length is set afterwards.
  std::string out(b64.size(), '\0');
  size_t len = 0;
  // Bad input returns a marker string instead of asserting, since a gtest assertion that returns
  // early works only in a void function. The caller's checks then fail and print the marker.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.data(), b64.size(),
                        nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return "<bad base64>";
  out.resize(len);
  return out;
}

TEST_F(WebRoutes, DocumentsShowEditAndGoWithTheirRecord) {
  // A text of more than one line is kept as a file under blobs, and the record only refers to it.
  ASSERT_EQ(post("/api/put?keys=d", "line one\nline two\n").body, "saved 1 record(s)\n");
  std::string line = get("/api/get?keys=d").body;
  ASSERT_EQ(line.substr(0, 9), "1|kivdoc:") << line;
  // Skips the 9 characters of "1|kivdoc:" and drops the final line feed, hence size minus 10.
  std::string shown = unbase64(std::string_view(line).substr(9, line.size() - 10));
  size_t lf = shown.find('\n');
  ASSERT_NE(lf, std::string::npos) << shown;
  // The first line of the decoded text is the document's path and everything after it is the
  // content, unchanged down to its last line feed.
  const std::string path = shown.substr(0, lf);
  EXPECT_EQ(path.substr(0, 6), "blobs/");
  EXPECT_EQ(shown.substr(lf + 1), "line one\nline two\n");
  EXPECT_EQ(get("/api/doc?v=" + webtest::qenc(path)).raw, kHead200 + "line one\nline two\n");

  // Too long, or not text: not editable here.
  kivtest::write_file(index_dir + "/blobs/big.txt", std::string(32769, 'b'));
  // 32768 bytes is the largest document that is still served; the file one byte longer is refused.
  kivtest::write_file(index_dir + "/blobs/edge.txt", std::string(32768, 'b'));
  // The length is given so that the NUL gets into the file; the bare literal would end after the
  // a.
  kivtest::write_file(index_dir + "/blobs/nul.txt", std::string("a\0b", 3));
  // The byte e9 at the end of a text is not valid UTF-8, so the file does not count as text.
  kivtest::write_file(index_dir + "/blobs/latin1.txt", "caf\xe9");
  for (const char* name : {"blobs/big.txt", "blobs/nul.txt", "blobs/latin1.txt", "blobs/missing.txt"})
    EXPECT_EQ(get(std::string("/api/doc?v=") + webtest::qenc(name)).raw,
              bare("404 Not Found", "not editable here\n"))
        << name;
  EXPECT_EQ(get("/api/doc?v=blobs%2Fedge.txt").body.size(), 32768u);

  // Deleting the record removes its document file.
  ASSERT_TRUE(kivtest::file_exists(index_dir + "/" + path));
  EXPECT_EQ(post("/api/del?id=1").body, "deleted\n");
  EXPECT_FALSE(kivtest::file_exists(index_dir + "/" + path));
}

// Whether a path is on this machine: one word, for absolute paths only,
// looked at without opening anything (a FIFO would hold an open forever).
TEST_F(WebRoutes, WhetherAPathExistsHere) {
  const std::string dir = std::filesystem::canonical(index_dir).string();
  kivtest::write_file(root / "file.txt", "twelve bytes");
  ASSERT_EQ(mkfifo((root / "pipe").c_str(), 0600), 0);
  // Links are followed: this one counts as there because its target is, and the next one does not
  // because its target is missing.
  std::filesystem::create_symlink(root / "file.txt", root / "link");
  std::filesystem::create_symlink(root / "gone", root / "dangling");
  const std::string yes = kHead200 + "yes\n", no = kHead200 + "no\n";
  const std::string refused = bare("400 Bad Request", "bad path\n");
  struct row {
    std::string raw_value;  // as sent in the query, already encoded
    std::string want;
  };
  // The refused rows are judged by their text alone. The one ending in /../idx names a folder that
  // exists and is still refused, and the last one is 4096 bytes long with its slash.
  const row rows[] = {
      {webtest::qenc(dir), yes},
      {webtest::qenc(root / "file.txt"), yes},  // no size, no kind: one word
      {webtest::qenc(root / "pipe"), yes},
      {webtest::qenc(root / "link"), yes},
      {webtest::qenc(root / "dangling"), no},
      {webtest::qenc(dir + "/nothing-here"), no},
      {webtest::qenc("/203.0.113.9/share/x"), no},
      {"", refused},
      {"relative/path", refused},
      {"blobs%2Fx.txt", refused},
      {webtest::qenc(dir + "/../idx"), refused},
      {webtest::qenc(dir + "/./x"), refused},
      {webtest::qenc(dir + "/.."), refused},
      {webtest::qenc(root / "file.txt") + "%00", refused},
      {webtest::qenc(root / "file.txt") + "%00%2Fmore", refused},
      {webtest::qenc("/" + std::string(4095, 'a')), refused},
  };
  for (const row& r : rows) EXPECT_EQ(get("/api/exists?v=" + r.raw_value).raw, r.want) << r.raw_value;
  // The last of a parameter given twice counts, in the NUL check too.
  EXPECT_EQ(get("/api/exists?v=%2Fx%00&v=" + webtest::qenc(dir)).raw, yes);
  // The same two values the other way round: now the NUL is in the one that counts.
  EXPECT_EQ(get("/api/exists?v=" + webtest::qenc(dir) + "&v=%2Fx%00").raw, refused);
  // Under the same guard as every other route.
  EXPECT_EQ(
      request(srv->port(), "GET", "/api/exists?v=" + webtest::qenc(dir), {}, "Sec-Fetch-Site: cross-site\r\n")
          .raw,
      bare("403 Forbidden", "cross-origin request refused\n"));
  // The route answers GET only; the same target by POST is simply not found.
  EXPECT_EQ(post("/api/exists?v=" + webtest::qenc(dir)).status, 404);
  // A path behind a directory the user may not search is neither here nor
  // gone. (Whoever runs as root searches everything.)
  if (geteuid() != 0) {
    std::filesystem::create_directory(root / "shut");
    kivtest::write_file(root / "shut/in.txt", "x");
    // With no permissions on the folder, a look at the file inside fails without telling whether
    // it exists, and that must be neither yes nor no.
    ASSERT_EQ(chmod((root / "shut").c_str(), 0), 0);
    EXPECT_EQ(get("/api/exists?v=" + webtest::qenc(root / "shut/in.txt")).raw, kHead200 + "unknown\n");
    // Opened again so that the temporary root can be cleared away with its contents.
    chmod((root / "shut").c_str(), 0700);
  }
}

TEST_F(WebRoutes, SwitchingTheLibrary) {
  // This record marks the first library: later recalls of a show which library is open.
  save("a", "alpha");
  const std::string open_now = get("/api/where").body;
  EXPECT_EQ(post("/api/store", "relative/path").raw,
            bare("400 Bad Request", "the index path must be absolute\n"));
  EXPECT_EQ(post("/api/store", "/tmp/a\x01b").raw,
            bare("400 Bad Request", "the index path holds a control byte\n"));
  EXPECT_EQ(post("/api/store", "/" + std::string(4095, 'p')).raw,
            bare("400 Bad Request", "the index path is too long\n"));
  kivtest::write_file(root / "plain", "x");
  EXPECT_EQ(post("/api/store", root / "plain").raw,
            bare("400 Bad Request", "that path is not a directory\n"));
  // Only the last part of a path may be missing. Here the parent is missing too, so nothing is
  // created.
  EXPECT_EQ(post("/api/store", root / "missing/child").raw,
            bare("400 Bad Request", "no such directory to create the index in\n"));
  // A folder anyone may write, or another user's, is never opened: they
  // could change the records under the user's feet.
  const std::string open_to_all = root / "open";
  std::filesystem::create_directories(open_to_all);
  // Set explicitly, because the umask may have taken the write bits away when the folder was made.
  ASSERT_EQ(chmod(open_to_all.c_str(), 0777), 0);
  EXPECT_EQ(post("/api/store", open_to_all).raw,
            bare("400 Bad Request", "anyone may write that folder (to fix: chmod o-w)\n"));
  // The lock file appears when an index is opened, so its absence shows that the refusal came
  // first.
  EXPECT_FALSE(kivtest::file_exists(open_to_all + "/lock"));
  const std::string theirs = root / "theirs";
  std::filesystem::create_directories(theirs);
  // Giving a folder away normally takes root's rights, so for other users this case is skipped
  // with a note. The group value of -1 leaves the group unchanged.
  if (chown(theirs.c_str(), 65534, static_cast<gid_t>(-1)) == 0) {
    EXPECT_EQ(post("/api/store", theirs).raw,
              bare("400 Bad Request", "that folder belongs to another user\n"));
    EXPECT_FALSE(kivtest::file_exists(theirs + "/lock"));
  } else {
    std::printf("skipped the other user's folder: chown to uid 65534 is not permitted here\n");
  }
  // Empty, or the path already open: nothing changes.
  EXPECT_EQ(post("/api/store", "").raw, kHead200 + open_now);
  // Blanks and line ends around the path are stripped before it is compared with the open one.
  EXPECT_EQ(post("/api/store", " \t" + open_now + "\r\n").raw, kHead200 + open_now);
  EXPECT_EQ(get("/api/get?keys=a").body, "1|alpha\n");

  // A new directory under an existing one: created and opened.
  const std::string other = root / "second";
  response r = post("/api/store", "  " + other + "\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(std::filesystem::path(r.body), std::filesystem::canonical(other));
  EXPECT_TRUE(kivtest::file_exists(other + "/lock"));
  // The new library is empty, so the record under a has not been carried over; it is found again
  // once the first library is reopened.
  EXPECT_EQ(get("/api/get?keys=a").body, "");
  EXPECT_EQ(get("/api/where").body, r.body);
  EXPECT_EQ(post("/api/store", open_now).body, open_now);
  EXPECT_EQ(get("/api/get?keys=a").body, "1|alpha\n");

  // An index this program cannot open: the previous one is open again,
  // with its document clean-up.
  const std::string newer = root / "newer";
  std::filesystem::create_directories(newer);
  // A version number that the program does not accept makes the opening fail after the path itself
  // has passed the checks.
  kivtest::write_file(newer + "/version", "99\n");
  EXPECT_EQ(post("/api/store", newer).raw, bare("400 Bad Request", "cannot open that index\n"));
  EXPECT_EQ(get("/api/where").body, open_now);
  // Two lines make this a document. Its file must vanish with the record, which shows that the
  // reopened library is fully working and not just named by the where route.
  ASSERT_EQ(post("/api/put?keys=doc", "one\ntwo\n").body, "saved 1 record(s)\n");
  std::vector<std::string> blobs;
  for (const auto& e : std::filesystem::directory_iterator(index_dir + "/blobs")) blobs.push_back(e.path());
  ASSERT_EQ(blobs.size(), 1u);
  EXPECT_EQ(post("/api/del-under?keys=doc").body, "deleted 1\n");
  EXPECT_FALSE(kivtest::file_exists(blobs[0]));
}

TEST_F(WebRoutes, TheChosenLibraryIsRemembered) {
  // The server's home is the temporary root, so its settings file is here.
  const std::string config = root / ".kiv/config";
  // The folder does not exist yet, and weakly_canonical, unlike canonical, accepts that.
  const std::string plain = std::filesystem::weakly_canonical(root / "plain-lib").string();
  ASSERT_EQ(post("/api/store", plain).status, 200);
  std::string text = kivtest::read_file(config);
  EXPECT_NE(text.find("index = " + plain + "\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("current ="), std::string::npos) << text;

  // A registered named index is made current instead.
  const std::string named = std::filesystem::weakly_canonical(root / "work-lib").string();
  // Overwrites the whole settings file, so the index line from the first switch is gone and only
  // the registration is left.
  kivtest::write_file(config, "index.work = " + named + "\n");
  ASSERT_EQ(post("/api/store", named).status, 200);
  text = kivtest::read_file(config);
  EXPECT_NE(text.find("current = work\n"), std::string::npos) << text;

  // The home index clears both choices.
  ASSERT_EQ(post("/api/store", std::filesystem::canonical(root.path()).string() + "/.kiv").status, 200);
  text = kivtest::read_file(config);
  EXPECT_EQ(text.find("current ="), std::string::npos) << text;
  // The search text has a blank after index, so the registration "index.work = " does not match
  // it. That line must survive, as the next check shows.
  EXPECT_EQ(text.find("index ="), std::string::npos) << text;
  EXPECT_NE(text.find("index.work = "), std::string::npos) << text;
}

}  // namespace
