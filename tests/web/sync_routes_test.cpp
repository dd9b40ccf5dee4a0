// The web API for sync and transfers, through real server processes: the
// shared folder, bundle download and upload, and link-file uploads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testutil/testutil.h"
#include "web_client.h"

using webtest::request;
using webtest::response;

namespace {

std::string bare(const std::string& status, const std::string& msg) {
  return "HTTP/1.0 " + status + "\r\nConnection: close\r\n\r\n" + msg;
}

std::string fixture(const std::string& name) {
  return std::string(KIV_SOURCE_DIR) + "/tests/exchange/fixtures/" + name;
}

// Runs a shell command line; its exit status.
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

class WebSync : public ::testing::Test {
 protected:
  kivtest::temp_dir root;
  std::string index_dir = root / "idx";
  std::unique_ptr<webtest::server> srv;
  void SetUp() override {
    std::filesystem::create_directories(root / "home");
    srv = start(index_dir);
    ASSERT_TRUE(srv->started()) << srv->log();
  }
  std::unique_ptr<webtest::server> start(const std::string& dir) {
    webtest::server_opts o;
    o.env["HOME"] = root / "home";
    return std::make_unique<webtest::server>(dir, o);
  }
  static response get(const webtest::server& s, const std::string& target) {
    return request(s.port(), "GET", target);
  }
  static response post(const webtest::server& s, const std::string& target, const std::string& body = {}) {
    return request(s.port(), "POST", target, body);
  }
  response get(const std::string& target) { return get(*srv, target); }
  response post(const std::string& target, const std::string& body = {}) { return post(*srv, target, body); }
  // A request whose head declares LENGTH bytes, followed by BODY only.
  response declared(const std::string& path, const std::string& length, const std::string& body = {}) {
    std::string raw = "POST " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(srv->port()) +
                      "\r\nContent-Length: " + length + "\r\n\r\n" + body;
    return webtest::exchange(srv->port(), raw, 20000, true);
  }
  void cli(const std::vector<std::string>& args) {
    kivtest::run_opts o;
    o.env["HOME"] = root / "home";
    o.stdin_null = true;
    std::vector<std::string> a{"-f", index_dir};
    a.insert(a.end(), args.begin(), args.end());
    kivtest::run_result r = kivtest::run_kiv(a, o);
    ASSERT_EQ(r.status, 0) << r.err;
  }
};

// ---------------------------------------------------------------- shared folder

TEST_F(WebSync, SharedFolderRefusals) {
  std::filesystem::create_directories(root / "shared");
  kivtest::write_file(root / "plain", "a file");
  struct {
    std::string body, answer;
  } cases[] = {
      {"", bare("400 Bad Request", "folder sync failed\n")},
      {" \t\r\n", bare("400 Bad Request", "folder sync failed\n")},
      // A relative path names no folder the page could mean: it is never
      // resolved against the server's working directory.
      {"shared", bare("400 Bad Request", "not a folder\n")},
      {"./shared", bare("400 Bad Request", "not a folder\n")},
      {root / "missing", bare("400 Bad Request", "no such folder\n")},
      {root / "plain", bare("400 Bad Request", "not a folder\n")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(post("/api/sync-folder", c.body).raw, c.answer) << c.body;
  }
  // The server runs in the index directory's parent: nothing was made there
  // or in the missing folder, and no folder was saved.
  EXPECT_FALSE(std::filesystem::exists(root / "missing"));
  EXPECT_TRUE(std::filesystem::is_empty(root / "shared"));
  EXPECT_EQ(get("/api/sync-folder").body, "");
}

TEST_F(WebSync, SharedFolderSyncsTwoLibrariesAndIsSaved) {
  const std::string shared = root / "shared";
  std::filesystem::create_directories(shared);
  EXPECT_EQ(post("/api/put?keys=mine", "from the first").status, 200);

  // Blanks and line ends around the path are cut; the saved folder is the
  // path as the page sent it.
  EXPECT_EQ(post("/api/sync-folder", "  " + shared + " \r\n").body, "synced\n");
  EXPECT_EQ(get("/api/sync-folder").body, shared);
  EXPECT_EQ(kivtest::read_file(index_dir + "/syncfolder"), shared + "\n");

  auto other = start(root / "idx2");
  ASSERT_TRUE(other->started()) << other->log();
  EXPECT_EQ(post(*other, "/api/put?keys=theirs", "from the second").status, 200);
  EXPECT_EQ(post(*other, "/api/sync-folder", shared).body, "synced\n");
  EXPECT_NE(get(*other, "/api/get?keys=mine").body.find("|from the first\n"), std::string::npos);
  EXPECT_EQ(post("/api/sync-folder", shared).body, "synced\n");
  EXPECT_NE(get("/api/get?keys=theirs").body.find("|from the second\n"), std::string::npos);

  // Emptied (an unmounted drive looks like this): refused until forced.
  for (const auto& e : std::filesystem::directory_iterator(shared)) std::filesystem::remove(e.path());
  EXPECT_EQ(post("/api/sync-folder", shared).raw, bare("400 Bad Request", "folder empty\n"));
  EXPECT_TRUE(std::filesystem::is_empty(shared));
  EXPECT_EQ(post("/api/sync-folder?force=1", shared).body, "synced\n");
  EXPECT_FALSE(std::filesystem::is_empty(shared));
}

// Passes that read nothing, and a folder others may write into, each get a
// word of their own rather than "folder sync failed".
TEST_F(WebSync, FolderPassesThatReadNothingSayWhy) {
  const std::string first = root / "first";
  std::filesystem::create_directories(first);
  ASSERT_EQ(post("/api/put?keys=mine", "from this device").status, 200);
  ASSERT_EQ(post("/api/sync-folder", first).body, "synced\n");
  std::string own;
  for (const auto& e : std::filesystem::directory_iterator(first)) own = e.path().filename().string();
  const std::string bundle = kivtest::read_file(first + "/" + own);
  std::string newer = bundle;
  newer[4] = 2;
  const std::string other =
      own == "0123456789abcdef.kivb" ? "fedcba9876543210.kivb" : "0123456789abcdef.kivb";
  struct row {
    const char* dir;
    std::string file;  // the other device's bundle, if any
    mode_t mode;
    const char* answer;
  };
  const row rows[] = {
      {"newer", newer, 0700, "newer bundles\n"},
      {"damaged", bundle.substr(0, bundle.size() - 1), 0700, "damaged bundles\n"},  // cut short
      {"open", "", 0777, "open to others\n"},
  };
  for (const row& r : rows) {
    const std::string dir = root / r.dir;
    std::filesystem::create_directories(dir);
    if (!r.file.empty()) kivtest::write_file(std::string(dir).append("/").append(other), r.file);
    ASSERT_EQ(chmod(dir.c_str(), r.mode), 0);
    EXPECT_EQ(post("/api/sync-folder", dir).raw, bare("400 Bad Request", r.answer)) << r.dir;
  }
  // Nothing was read from or written into the open folder until forced, and
  // no failed folder was saved.
  EXPECT_TRUE(std::filesystem::is_empty(root / "open"));
  EXPECT_EQ(get("/api/sync-folder").body, first);
  EXPECT_EQ(post("/api/sync-folder?force=1", root / "open").body, "synced\n");
}

// ---------------------------------------------------------------- bundles

TEST_F(WebSync, BundleRoundTripBetweenTwoServers) {
  // Together bigger than the request buffer, so both directions stream.
  for (char fill : {'x', 'y', 'z'}) {
    const std::string doc = "long note\n" + std::string(60000, fill) + "\n";
    EXPECT_EQ(post("/api/put?keys=notes", doc).status, 200);
  }
  EXPECT_EQ(post("/api/put?keys=work+phone", "call Marina back").status, 200);
  EXPECT_EQ(post("/api/put?keys=gone", "deleted later").status, 200);

  // The second device filed the same value under phone before the first one
  // removed that key: the removal is the later change, so it wins there. The
  // times are whole seconds, so the removal waits for the next one; in the
  // same second the two changes would tie.
  auto other = start(root / "idx2");
  ASSERT_TRUE(other->started()) << other->log();
  EXPECT_EQ(post(*other, "/api/put?keys=phone", "call Marina back").status, 200);
  const std::time_t filed = std::time(nullptr);
  while (std::time(nullptr) == filed) std::this_thread::sleep_for(std::chrono::milliseconds(20));

  EXPECT_EQ(post("/api/del?id=5").body, "deleted\n");
  EXPECT_EQ(post("/api/update?id=4&keys=-phone").body, "updated\n");

  response ex = get("/api/export-bundle");
  ASSERT_EQ(ex.status, 200) << ex.raw.substr(0, 200);
  EXPECT_EQ(ex.head,
            "HTTP/1.0 200 OK\r\nConnection: close\r\nContent-Type: application/octet-stream\r\n"
            "Content-Disposition: attachment; filename=\"kiv-export.kivb\"\r\nContent-Length: " +
                std::to_string(ex.body.size()) + "\r\n\r\n");
  ASSERT_GT(ex.body.size(), 180000u);
  EXPECT_EQ(ex.body[0], '\x01');

  // A download cut short (in the middle of a document's body) merges nothing.
  EXPECT_EQ(post(*other, "/api/import-bundle", ex.body.substr(0, 100000)).raw,
            bare("400 Bad Request", "import failed\n"));
  EXPECT_EQ(get(*other, "/api/get?keys=work").body, "");
  EXPECT_EQ(post(*other, "/api/import-bundle", ex.body).raw, get(*other, "/api/version").head + "merged\n");
  EXPECT_EQ(get(*other, "/api/get?keys=work").body, "1|call Marina back\n");
  // The key removed on the first device is removed here too.
  EXPECT_EQ(get(*other, "/api/get?keys=phone").body, "");
  EXPECT_EQ(get(*other, "/api/get?keys=gone").body, "");
  std::string notes = get(*other, "/api/timeline?key=notes").body;
  EXPECT_NE(notes.find("|notes|kivdoc:"), std::string::npos) << notes.substr(0, 200);

  // The same file again changes nothing and still merges.
  EXPECT_EQ(post(*other, "/api/import-bundle", ex.body).body, "merged\n");
}

TEST_F(WebSync, UploadLimits) {
  for (const std::string path : {"/api/import-bundle", "/api/import-links"}) {
    for (const std::string length : {"0", "67108865"}) {
      EXPECT_EQ(declared(path, length).raw, bare("400 Bad Request", "bad upload\n")) << path << " " << length;
    }
    EXPECT_EQ(post(path).raw, bare("400 Bad Request", "bad upload\n")) << path;
    // A body that stops short of its length: nothing more arrives.
    EXPECT_EQ(declared(path, "100000", "url\nhttps://a.example/\n").raw,
              bare("400 Bad Request", "import failed\n"))
        << path;
  }
  EXPECT_EQ(get("/api/get?keys=link").body, "");
  // The server is still serving.
  EXPECT_EQ(get("/api/sync-folder").status, 200);
}

// A payload read whole but not all stored (here a directory stands where a
// key's list goes) is answered as the failure it is, not as merged.
TEST_F(WebSync, AnUploadPartlyNotStoredIsAFailure) {
  ASSERT_TRUE(std::filesystem::create_directories(index_dir + "/idx/ke/kept"));
  const std::string payload =
      "\x01"
      "A|2025-03-01T09:30:00Z|kept|a record\n";
  EXPECT_EQ(post("/api/import-bundle", payload).raw, bare("400 Bad Request", "import failed\n"));
  EXPECT_EQ(get("/api/sync-folder").status, 200);
}

TEST_F(WebSync, AnUploadThatIsNotAPayloadMergesNothing) {
  const std::string good =
      "\x01"
      "A|2025-03-01T09:30:00Z|kept|a record\n";
  EXPECT_EQ(post("/api/import-bundle", good).body, "merged\n");
  ASSERT_EQ(get("/api/get?keys=kept").body, "1|a record\n");

  const std::string a_line = "A|2025-03-01T09:30:00Z|stray|half merged\n";
  struct {
    const char* what;
    std::string body;
  } cases[] = {
      {"a record, then a document whose body runs past the end",
       "\x01" + a_line + "B|blobs/x.txt|999\nshort"},
      {"a record, then a human line", "\x01" + a_line + "stray -v typed by hand\n"},
      {"a record, then a line of no kind", "\x01" + a_line + "just words\n"},
      {"a bare stream with an unknown line", a_line + "D|2025-03-01T09:30:00Z|nothex\n"},
      {"a link list", "url,title\nhttps://a.example/,A\n"},
      {"a document outside blobs/",
       "\x01"
       "B|../escape|1\nx" +
           a_line},
      {"a newer payload version", "\x02" + a_line},
      {"a folder-sync bundle", "KIVB\x01" + std::string(36, '\0') + "\x01" + a_line},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(post("/api/import-bundle", c.body).raw, bare("400 Bad Request", "import failed\n")) << c.what;
  }
  EXPECT_EQ(get("/api/get?keys=stray").body, "");
  EXPECT_FALSE(std::filesystem::exists(index_dir + "/../escape"));
  EXPECT_EQ(get("/api/tags").body, "1|kept\n");
}

// ---------------------------------------------------------------- link files

TEST_F(WebSync, LinkFiles) {
  const std::string pocket = kivtest::read_file(fixture("pocket.csv"));
  EXPECT_EQ(post("/api/import-links", pocket).raw,
            get("/api/version").head + "imported 2 skipped 0 new 2 under pocket\n");
  // Again: read, but nothing new.
  EXPECT_EQ(post("/api/import-links", pocket).body, "imported 2 skipped 0 new 0 under pocket\n");

  // A bookmarks file a browser wrote.
  response bm = post("/api/import-links", kivtest::read_file(fixture("firefox-bookmarks.html")));
  EXPECT_EQ(bm.status, 200) << bm.raw;
  EXPECT_EQ(bm.body.rfind("imported ", 0), 0u) << bm.body;
  EXPECT_NE(bm.body.find(" under bookmark\n"), std::string::npos) << bm.body;

  EXPECT_EQ(post("/api/import-links", kivtest::read_file(fixture("no-url.csv"))).raw,
            bare("400 Bad Request",
                 "no url column: expected a Pocket, Instapaper or Raindrop .csv, or a bookmarks .html\n"));

  // The same list as UTF-16 and zipped, made by the programs people use.
  const std::string utf16 = root / "pocket16.csv", zipped = root / "pocket.zip";
  ASSERT_EQ(sh("iconv -f UTF-8 -t UTF-16 '" + fixture("pocket.csv") + "' > '" + utf16 + "'"), 0);
  ASSERT_EQ(sh("cd '" + root.path() + "' && cp '" + fixture("pocket.csv") +
               "' list.csv && zip -q pocket.zip list.csv"),
            0);
  EXPECT_EQ(post("/api/import-links", kivtest::read_file(utf16)).raw,
            bare("400 Bad Request", "UTF-16 text: save it as UTF-8 first\n"));
  EXPECT_EQ(post("/api/import-links", kivtest::read_file(zipped)).raw,
            bare("400 Bad Request", "a zip: open it, then pick the .csv inside\n"));
}

TEST_F(WebSync, ALongLinkListStreamsPastTheRequestBuffer) {
  std::string csv = "url,title\n";
  for (int i = 0; i < 3000; ++i)
    csv += "https://l" + std::to_string(i) + ".example.org/page,Page " + std::to_string(i) + "\n";
  ASSERT_GT(csv.size(), 100000u);
  EXPECT_EQ(post("/api/import-links", csv).body, "imported 3000 skipped 0 new 3000 under link\n");
}

}  // namespace
