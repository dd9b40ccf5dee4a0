// --json through the real binary: every line a JSON object a strict parser
// reads, with the fields the plain forms show.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "cli_script.h"

using namespace clitest;
using kivtest::kiv_env;
using json = nlohmann::ordered_json;

namespace {

// Each line of out, parsed strictly (invalid UTF-8 is a parse error here).
std::vector<json> lines_of(const std::string& out) {
  std::vector<json> got;
  size_t at = 0;
  // Empty output gives an empty vector and no failure, so a caller that expects lines has to check
  // the count or the content itself.
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    EXPECT_NE(nl, std::string::npos) << "a line without its line feed: " << out.substr(at);
    // gtest's ASSERT macros return void and cannot stand in a function with a result, so the loop
    // is left by hand; going on would compute the next start from npos.
    if (nl == std::string::npos) break;
    // With false as the third argument a bad line gives a discarded value instead of an exception.
    // The test then reports that line and still reads the ones after it.
    json j = json::parse(out.substr(at, nl - at), nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << out.substr(at, nl - at);
    got.push_back(j);
    at = nl + 1;
  }
  return got;
}

// The records as they print, the time checked for its shape and left out.
std::string records(const std::vector<json>& lines) {
  std::string s;
  const std::regex stamp("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ");
  // Each object is taken by copy, so erasing its time leaves the caller's lines as they were.
  for (json j : lines) {
    EXPECT_TRUE(j.contains("time"));
    if (j.contains("time")) {
      EXPECT_TRUE(j["time"].is_string() && std::regex_match(j["time"].get<std::string>(), stamp)) << j.dump();
      j.erase("time");
    }
    // ordered_json keeps the fields in the order they were read, so comparing this text also
    // checks the order of the fields, not just their values.
    s += j.dump() + "\n";
  }
  return s;
}

// The expected ids 1 to 5 are fixed here, and the tests below name records by them. Record 2 has
// two values, record 3 a quote, a tab and a backslash that JSON must escape, and records 4 and 5 a
// due: tag each. It needs an environment with nothing stored yet.
void seed(const kiv_env& env) {
  run_script(env.opts(), {
                             {{"-v", "hello world", "greet", "en"}, 0, exact("1\n"), none()},
                             {{"-v", "x", "-v", "y z", "multi"}, 0, exact("2\n"), none()},
                             {{"-v", "say \"hi\"\tthen\\go", "greet"}, 0, exact("3\n"), none()},
                             {{"-v", "pay rent", "due:2020-01-02", "home"}, 0, exact("4\n"), none()},
                             {{"-v", "file taxes", "due:2019", "home"}, 0, exact("5\n"), none()},
                         });
}

TEST(CliJson, EachListingGivesOneObjectPerLine) {
  kiv_env env;
  seed(env);
  const std::string r1 = R"({"id":1,"keys":["greet","en"],"values":["hello world"]})"
                         "\n";
  const std::string r2 = R"({"id":2,"keys":["multi"],"values":["x","y z"]})"
                         "\n";
  const std::string r3 = R"({"id":3,"keys":["greet"],"values":["say \"hi\"\tthen\\go"]})"
                         "\n";
  const std::string r4 =
      R"({"id":4,"keys":["due:2020-01-02","home"],"values":["pay rent"],"due":"2020-01-02"})"
      "\n";
  const std::string r5 = R"({"id":5,"keys":["due:2019","home"],"values":["file taxes"],"due":"2019"})"
                         "\n";
  auto plain = [](const std::string& r) {  // a record without its due field
    // The closing quote in the pattern keeps it from matching the tag "due:2020-01-02" among the
    // keys. Record 4 is cut after ["pay rent"] and gets its brace and line feed back, which works
    // only while due is the last field.
    size_t at = r.find(",\"due\"");
    return at == std::string::npos ? r : r.substr(0, at) + "}\n";
  };
  // The wanted text fixes the order as well: --timeline runs from the newest record back, a recall
  // by rising id. Only --due is expected to show the due field here; --timeline and --find go
  // through plain(). "Z" finds "y z", so case does not count, and "e" finds all but record 2.
  struct {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--json", "greet"}, r1 + r3},
      {{"greet", "--js"}, r1 + r3},
      {{"-o", "--json", "multi", "en"}, r1 + r2},
      {{"--show", "2", "--json"}, r2},
      {{"--timeline", "--json"}, plain(r5) + plain(r4) + r3 + r2 + r1},
      {{"--timeline", "2", "--json"}, plain(r5) + plain(r4)},
      {{"--find", "--json", "Z"}, r2},
      {{"--find", "--json", "e"}, r1 + r3 + plain(r4) + plain(r5)},
      {{"--due", "--json"}, r4 + r5},
  };
  // One environment serves all the cases, since none of these calls stores anything.
  for (const auto& c : cases) {
    auto r = env.run(c.args);
    EXPECT_EQ(r.status, 0) << describe(c.args) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(records(lines_of(r.out)), c.want) << describe(c.args);
  }
  // The tags carry no time.
  run_script(env.opts(),
             {
                 {{"--tags", "--json", "g"}, 0, exact("{\"key\":\"greet\",\"count\":2}\n"), none()},
                 {{"--tags", "--json"},
                  0,
                  has("{\"key\":\"greet\",\"count\":2}\n{\"key\":\"home\",\"count\":2}\n"),
                  none()},
             });
  auto tags = env.run({"--tags", "--json"});
  // The six are greet, en, multi, home and the two due: tags; greet and home count 2 because two
  // records carry each.
  EXPECT_EQ(lines_of(tags.out).size(), 6u) << tags.out;
  // Nothing found: status 1 and no line, as without --json.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--json", "nosuch"},
                                               {"--find", "--json", "nosuch"},
                                               {"--show", "9", "--json"}}) {
    auto r = env.run(args);
    EXPECT_EQ(r.status, 1) << describe(args);
    EXPECT_EQ(r.out, "");
  }
}

// Bytes that are not UTF-8 still give valid JSON: each becomes U+FFFD. A
// locked value is given as stored, never as its clear text.
TEST(CliJson, OddBytesAndLockedValuesStayValidAndClosed) {
  kiv_env env;
  // The bytes c3 a9 are a valid two-byte character and must come through unchanged. ff and fe can
  // never occur in UTF-8, so two replacement characters are expected, one for each byte.
  run_script(env.opts(), {{{"-v", "caf\xc3\xa9 \xff\xfe end", "odd"}, 0, exact("1\n"), none()}});
  std::string answers = env.root / "answers";
  kivtest::write_file(answers, "pw\npw\n");
  // The secret is handed over in the run's options, with "-" in its place among the arguments,
  // while the passphrase lines come from the file that KIV_TTY names.
  auto o = env.opts("the clear secret\n");
  o.env["KIV_TTY"] = answers;
  ASSERT_EQ(kivtest::run_kiv({"-e", "-v", "-", "odd"}, o).status, 0);
  auto r = env.run({"--json", "odd"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = lines_of(r.out);
  // Fatal, because the checks below index both lines.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["values"][0], "caf\xc3\xa9 \xef\xbf\xbd\xef\xbf\xbd end");
  // rfind with position 0 can match only at the start, so this asks whether the value begins with
  // the prefix.
  EXPECT_EQ(lines[1]["values"][0].get<std::string>().rfind("kivc:", 0), 0u);
  // The whole output is searched, so the clear text would be caught in any field.
  EXPECT_EQ(r.out.find("clear secret"), std::string::npos);
}

TEST(CliJson, OnlyWithTheListingsThatHaveIt) {
  kiv_env env;
  // The records must be there first: the refused --del 1 needs a record 1 that it could have
  // deleted, and the last step shows it again.
  seed(env);
  const std::string where =
      "kiv: --json is used with a recall, --show, --timeline, --tags, --find or --due: kiv --json KEY...\n";
  run_script(env.opts(),
             {
                 {{"--json", "-v", "new", "k"}, 2, none(), exact(where)},
                 {{"--json", "--stats"}, 2, none(), exact(where)},
                 {{"--json", "--dump"}, 2, none(), exact(where)},
                 {{"--json", "--del", "1"}, 2, none(), exact(where)},
                 {{"--json", "-l", "greet"},
                  2,
                  none(),
                  exact("kiv: --json already gives every field: leave out -l\n")},
                 {{"--json=1", "greet"}, 2, none(), has("kiv: option '--json' doesn't allow an argument\n")},
                 // Nothing was saved or deleted by the refusals.
                 {{"k"}, 1, none(), none()},
                 {{"--show", "1"}, 0, has("value: hello world\n"), none()},
             });
}

}  // namespace
