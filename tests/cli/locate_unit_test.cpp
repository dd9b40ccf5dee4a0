// The settings-file reader, config_set's refusals and serve_port, in process
// (the home base pointed at a temporary directory).

#include <gtest/gtest.h>

#include "cli/locate.h"
#include "testutil/testutil.h"

namespace {

// Points the home base at a temporary directory for one test, so that the settings functions work
// on a file of its own. The override outlives the fixture object unless it is cleared, so TearDown
// resets it; gtest calls TearDown even when the ASSERT in SetUp fails.
struct home_fixture : ::testing::Test {
  kivtest::temp_dir dir;
  std::string cfg;
  void SetUp() override {
    kiv_home_override(dir.path().c_str());
    ASSERT_EQ(config_set("seed", "1"), 0);  // creates ~/.kiv
    cfg = dir / ".kiv/config";
  }
  void TearDown() override { kiv_home_override(nullptr); }
};

using CliConfig = home_fixture;

// Each row replaces the whole file and asks for one name. Blanks around name and value are
// dropped, a carriage return too, but those inside "b c" stay. The line splits at its first '=',
// so "a = x = y" gives "x = y", and an empty value counts as not found.
TEST_F(CliConfig, ReadingLines) {
  struct row {
    const char* file;
    const char* name;
    int found;
    const char* value;
  } rows[] = {
      {"a = b\n", "a", 1, "b"},
      {"a=b", "a", 1, "b"},
      {"  \ta \t=\t  b c \t\r\n", "a", 1, "b c"},
      {"a = \n", "a", 0, ""},
      {"a = \na = late\n", "a", 0, ""},  // the first line decides
      {"a = first\na = late\n", "a", 1, "first"},
      {"# a = b\n", "a", 0, ""},
      {"  # a = b\n", "#", 0, ""},
      {"a b\n", "a b", 0, ""},
      {"= b\n", "", 0, ""},
      {"A = b\n", "a", 0, ""},  // names are case-sensitive
      {"a = x = y\n", "a", 1, "x = y"},
      {"index.w = /d\n", "index.w", 1, "/d"},
  };
  for (const auto& r : rows) {
    kivtest::write_file(cfg, r.file);
    std::string v;
    EXPECT_EQ(config_get(r.name, v), r.found) << r.file;
    if (r.found == 1) {
      EXPECT_EQ(v, r.value) << r.file;
    }
  }
  std::string long_name(512, 'n');
  kivtest::write_file(cfg, long_name + " = v\n");
  std::string v;
  // The line is there and well formed, yet a name of 512 characters is reported as not found.
  EXPECT_EQ(config_get(long_name, v), 0);
}

TEST_F(CliConfig, SetRefusesWhatWouldCorruptTheFile) {
  kivtest::write_file(cfg, "keep = me\n");
  // Written out, these names would read back as something else: "a=b" would split at its own '=',
  // "#a" would become a comment, and a line feed would make two lines.
  for (const char* name : {"", "a=b", " a", "a ", "#a", "a\nb", "a\x7f"})
    EXPECT_EQ(config_set(name, "v"), -1) << name;
  for (const char* value : {"a\nb", "a\rb", "\x01", " lead", "trail\t"})
    EXPECT_EQ(config_set("n", value), -1);
  EXPECT_EQ(kivtest::read_file(cfg), "keep = me\n");
  EXPECT_EQ(config_set("n", "v"), 0);
  // A second set replaces the line instead of adding one, which matters because the reader takes
  // the first match. An empty value removes the line.
  EXPECT_EQ(config_set("n", "w"), 0);
  EXPECT_EQ(kivtest::read_file(cfg), "keep = me\nn = w\n");
  EXPECT_EQ(config_set("n", ""), 0);
  EXPECT_EQ(kivtest::read_file(cfg), "keep = me\n");
  // More than the kept limit: refused, the file unchanged.
  std::string big = "keep = me\n# " + std::string(KIV_CONFIG_KEEP_MAX, 'x') + "\n";
  // The x's alone fill the limit; the first line, "# " and the last line feed put the file 13
  // bytes over it.
  kivtest::write_file(cfg, big);
  EXPECT_EQ(config_set("n", "v"), -1);
  EXPECT_EQ(kivtest::read_file(cfg), big);
}

TEST_F(CliConfig, RegistryNames) {
  for (const char* ok : {"w", "a.b_c-1", "W0"}) EXPECT_TRUE(kiv_index_name_ok(ok)) << ok;
  EXPECT_TRUE(kiv_index_name_ok(std::string(64, 'x')));
  // "home" is refused because it already names the home index, which kiv_index_path finds below
  // without any kiv_index_add. A name also becomes part of a directory name, .kiv-w for "w", so a
  // slash cannot be allowed.
  for (const char* bad : {"", "home", ".x", "-x", "a b", "a=b", "a/b", "..", "x\n"})
    EXPECT_FALSE(kiv_index_name_ok(bad)) << bad;
  EXPECT_FALSE(kiv_index_name_ok(std::string(65, 'x')));
  EXPECT_EQ(kiv_index_add("a=b", "/d"), -1);
  EXPECT_EQ(kiv_current_set("a\nb"), -1);
  EXPECT_EQ(kiv_index_add("w", "rel/dir"), 0);
  std::string d;
  ASSERT_EQ(kiv_index_path("w", d), 1);
  // The relative directory was made absolute, so the entry does not depend on where a later call
  // runs.
  EXPECT_EQ(d[0], '/');
  ASSERT_EQ(kiv_index_path("home", d), 1);
  EXPECT_EQ(d, dir / ".kiv");
  EXPECT_EQ(kiv_index_default_dir("w", d), 0);
  EXPECT_EQ(d, dir / ".kiv-w");
  EXPECT_EQ(kiv_index_default_dir("../w", d), -1);
}

TEST(CliServePort, LeadingNumberRule) {
  struct row {
    const char* text;
    int port;
  } rows[] = {
      {"8080", 8080},     {"80abc", 80},    {" 443", 443}, {"+22", 22},
      {"1", 1},           {"65535", 65535}, {"0", -1},     {"65536", -1},
      {"-5", -1},         {"abc", -1},      {"", -1},      {"99999999999999999999999", -1},
      {"4294967377", -1},  // would wrap to 81 in 32 bits
  };
  // The fallback 8765 must not come back for any row: text without a usable port gives -1, and
  // only a null pointer gives the fallback.
  for (const auto& r : rows) EXPECT_EQ(serve_port(r.text, 8765), r.port) << r.text;
  EXPECT_EQ(serve_port(nullptr, 8766), 8766);
}

}  // namespace
