// The agent tools through the real server process: success, empty and
// refusal cases of recall, find, tags, timeline, due and save.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "engine/kiv.h"
#include "mcp_testutil.h"
#include "platform/platform.h"

using namespace mcptest;

namespace {

// Follows the name of the refused argument, limit or count, hence the leading blank.
constexpr const char* WHOLE = " must be a whole number from 1 to 1000, written as a number";

// Every tool() call is its own server process, so state passes between calls, and from put() to
// them, only through the index on disk. A new index numbers its records from 1 in the order they
// were put, and the expected rows rely on that.
class McpTools : public ::testing::Test {
 protected:
  kivtest::temp_dir tmp;
  std::string dir = index_dir(tmp);

  // Records saved through the engine directly: some values (locked ones,
  // document paths) are exactly what the save tool refuses to write.
  long put(const std::string& keys, const std::string& value) {
    kiv_index index;
    EXPECT_EQ(kiv_open(&index, dir.c_str()), 0);
    long id = kiv_put(&index, keys, value);
    kiv_close(&index);
    EXPECT_GT(id, 0) << value;
    return id;
  }
  json tool(const std::string& name, const json& args, server_opts o = {}) {
    return call_once(dir, name, args, o);
  }
  std::string text(const std::string& name, const json& args, server_opts o = {}) {
    return text_of(tool(name, args, o));
  }
  // A refusal's text ("" when the call was not refused).
  std::string refusal(const std::string& name, const json& args, server_opts o = {}) {
    json r = tool(name, args, o);
    // A JSON-RPC error has no result, so it gives "" as well: "" says that no tool refused, not
    // that the call succeeded.
    return is_error(r) ? text_of(r) : "";
  }
};

TEST_F(McpTools, RecallTakesKeysAsOneStringOrAnArray) {
  put("a b", "both");
  put("a", "only a");
  put("b", "only b");
  EXPECT_EQ(text("recall", {{"keys", "a b"}}), "1|both\n");
  EXPECT_EQ(text("recall", {{"keys", {"a", "b"}}}), "1|both\n");
  // A tab parts keys in the string form just as a blank does, and case is ignored.
  EXPECT_EQ(text("recall", {{"keys", "A\tB"}}), "1|both\n");
  // An array element is split at blanks too, so this asks for a and b, not for one key with a
  // blank in it.
  EXPECT_EQ(text("recall", {{"keys", {"a b"}}}), "1|both\n");
  EXPECT_EQ(text("recall", {{"keys", {"a", "b"}}, {"match", "any"}}), "1|both\n2|only a\n3|only b\n");
  EXPECT_EQ(text("recall", {{"keys", {"a", "b"}}, {"match", "all"}}), "1|both\n");
  json none = tool("recall", {{"keys", "nowhere"}});
  EXPECT_EQ(text_of(none), "no match");
  EXPECT_FALSE(is_error(none));
}

TEST_F(McpTools, RowLimitsStopWithTheStopLine) {
  for (int i = 0; i < 3; ++i) put("k", "v" + std::to_string(i));
  // Three records exist. A limit of 2 ends with this line and a limit of 3 does not, so reaching
  // the limit is not enough: there has to be a further row.
  const std::string stop = "(stopped at the limit; there may be more)\n";
  EXPECT_EQ(text("recall", {{"keys", "k"}, {"limit", 2}}), "1|v0\n2|v1\n" + stop);
  EXPECT_EQ(text("recall", {{"keys", "k"}, {"limit", 3}}), "1|v0\n2|v1\n3|v2\n");
  EXPECT_EQ(text("recall", {{"keys", "k"}, {"limit", 1000}}), "1|v0\n2|v1\n3|v2\n");
  EXPECT_EQ(text("find", {{"text", "V"}, {"limit", 1}}), "1|v0\n" + stop);
  // Timeline rows carry a time that changes from run to run, so only the id of the newest record
  // is compared.
  EXPECT_EQ(text("timeline", {{"count", 2}}).substr(0, 2), "3|");
  EXPECT_EQ(text("tags", {{"limit", 1}}), "3|k\n");
}

TEST_F(McpTools, RowLimitsMustBeWholeNumbersInRange) {
  put("k", "v");
  // Written as raw JSON so 2.50, 1e2 and huge integers reach the server as typed.
  const char* limits[] = {"0", "1001", "2.5", "1e2", "\"20\"", "-3", "18446744073709551716", "null", "true"};
  // 18446744073709551716 is 2^64 + 100, so cutting it to 64 bits would turn it into an acceptable
  // 100. 1e2 equals 100 but is refused for its spelling, and null is refused rather than taken as
  // an absent limit.
  for (const char* l : limits) {
    std::string line = std::string(
                           "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":"
                           "\"recall\",\"arguments\":{\"keys\":\"k\",\"limit\":") +
                       l + "}}}\n";
    session s = run_mcp(dir, line);
    ASSERT_EQ(s.replies.size(), 1u);
    EXPECT_TRUE(is_error(s.replies[0])) << l;
    EXPECT_EQ(text_of(s.replies[0]), std::string("limit") + WHOLE) << l;
  }
  EXPECT_EQ(refusal("timeline", {{"count", 0}}), std::string("count") + WHOLE);
  EXPECT_EQ(refusal("tags", {{"limit", 1001}}), std::string("limit") + WHOLE);
  EXPECT_EQ(refusal("find", {{"text", "v"}, {"limit", 2.5}}), std::string("limit") + WHOLE);
}

TEST_F(McpTools, KeysAreCheckedBeforeAnythingRuns) {
  json keys65 = json::array();
  for (int i = 0; i < 65; ++i) keys65.push_back("k" + std::to_string(i));
  json keys64 = keys65;
  keys64.erase(64);
  std::string long_key(256, 'x');
  // Braces around the text make a one-element array, bare text the string form. That matters for
  // the tab, which is refused inside an array element but separates keys in a string. The long
  // string holds 26 + 26 + 10 + 3 = 65 keys, counting a and A apart although lookup ignores case.
  // Rows with an empty refusal are the accepted side of a rule, such as 255 bytes against 256.
  struct {
    json keys;
    std::string refusal;
  } cases[] = {
      {keys65, "at most 64 keys in one call"},
      {std::string(
           "a b c d e f g h i j k l m n o p q r s t u v w x y z A B C D E F G H I J K L M N O P Q R S T U V "
           "W X Y Z 0 1 2 3 4 5 6 7 8 9 - + ="),
       "at most 64 keys in one call"},
      {keys64, ""},
      {{"a\tb"},
       "the index would file that key under another name: a key cannot hold '/', '\\', '|', a tab or any "
       "other "
       "control byte, or begin with '.': a\tb"},
      {{"a/b"},
       "the index would file that key under another name: a key cannot hold '/', '\\', '|', a tab or any "
       "other "
       "control byte, or begin with '.': a/b"},
      {".hidden",
       "the index would file that key under another name: a key cannot hold '/', '\\', '|', a tab or any "
       "other "
       "control byte, or begin with '.': .hidden"},
      {{"-x"},
       "a key cannot begin with '-': kiv reads that as detaching the key, and files nothing under it: -x"},
      {{"-"}, ""},
      {{long_key}, "a key is at most 255 bytes; that one is 256: " + std::string(40, 'x')},
      {{std::string(255, 'y')}, ""},
      {{"caf\xC3\xA9"}, ""},
      {5, "keys must be an array of strings (or one string with blanks between the keys)"},
      {{1, 2}, "keys must be an array of strings (or one string with blanks between the keys)"},
      {{"a", " "}, "keys holds an empty or non-string element"},
      {{"a", 3}, "keys holds an empty or non-string element"},
      {"", "recall needs at least one key"},
      {json::array(), "recall needs at least one key"},
  };
  // The index is empty, so accepted keys give "no match", which is not an error and so yields an
  // empty refusal.
  for (const auto& c : cases) EXPECT_EQ(refusal("recall", {{"keys", c.keys}}), c.refusal) << c.keys.dump();
  EXPECT_EQ(refusal("recall", json::object()), "recall needs at least one key");
}

TEST_F(McpTools, ArgumentsAreCheckedByName) {
  // An unknown argument refuses the call even when the others are valid, and the reply lists the
  // accepted names. count and limit may come together only if they are equal: 5 with 6 is refused,
  // 5 with 5 passes.
  struct {
    std::string tool;
    json args;
    std::string refusal;
  } cases[] = {
      {"recall", {{"keys", "a"}, {"key", "a"}}, "recall has no argument key; it takes keys match limit"},
      {"find", {{"text", "a"}, {"max", 1}}, "find has no argument max; it takes text limit"},
      {"tags", {{"prefix", "a"}}, "tags has no argument prefix; it takes limit"},
      {"timeline", {{"before", 3}}, "timeline has no argument before; it takes count limit"},
      {"due", {{"today", "2020-01-01"}}, "due has no argument today; it takes none"},
      {"recall", {{"keys", "a"}, {"match", 1}}, "match must be the string all or any"},
      {"recall",
       {{"keys", "a"}, {"match", "most"}},
       "match most is neither all (records under every key) nor any (under any of them)"},
      {"find", json::object(), "find needs text"},
      {"find", {{"text", ""}}, "find needs text"},
      {"find", {{"text", 3}}, "find needs text"},
      {"timeline", {{"count", 5}, {"limit", 6}}, "timeline takes count or limit, not both"},
      {"timeline", {{"count", 5}, {"limit", 5}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.tool, c.args), c.refusal) << c.tool << " " << c.args.dump();
  // Arguments that are not an object count as none.
  session s = run_mcp(dir,
                      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"due\","
                      "\"arguments\":[1]}}\n");
  ASSERT_EQ(s.replies.size(), 1u);
  EXPECT_EQ(text_of(s.replies[0]), "nothing is due");
}

TEST_F(McpTools, EmptyIndexAnswersAreNotErrors) {
  // A null args leaves the arguments member out of the call, so the last three rows also show that
  // these tools run without one.
  struct {
    std::string tool;
    json args;
    std::string text;
  } cases[] = {
      {"recall", {{"keys", "x"}}, "no match"},
      {"find", {{"text", "x"}}, "no match"},
      {"tags", nullptr, "the index has no keys yet"},
      {"timeline", nullptr, "the index is empty"},
      {"due", nullptr, "nothing is due"},
  };
  for (const auto& c : cases) {
    json r = tool(c.tool, c.args);
    EXPECT_EQ(text_of(r), c.text) << c.tool;
    EXPECT_FALSE(is_error(r)) << c.tool;
  }
}

TEST_F(McpTools, ListingsShowTheirRowForms) {
  // The ids are 1 to 4 in this order. work is on records 1 and 2, which puts it first in tags;
  // keys with equal counts follow by name.
  put("work phone", "call Marina back");
  put("work", "the Rome notes");
  put("due:2001-02-03 chores", "renew the permit");
  put("due:2999 later", "far away");
  EXPECT_EQ(text("tags", nullptr), "2|work\n1|chores\n1|due:2001-02-03\n1|due:2999\n1|later\n1|phone\n");
  EXPECT_EQ(text("find", {{"text", "rome"}}), "2|the Rome notes\n");
  std::string tl = text("timeline", {{"limit", 4}});
  ASSERT_EQ(tl.substr(0, 2), "4|");
  // id|time|keys|value, newest first
  size_t first_lf = tl.find('\n');
  std::string row = tl.substr(0, first_lf);
  // The time is not known in advance, so the parts after it are checked: the value from the last
  // bar on, then the keys between their bars.
  EXPECT_EQ(row.substr(row.rfind('|')), "|far away");
  EXPECT_NE(row.find("|due:2999 later|"), std::string::npos);
  // A due key is listed once its date has come: 2001-02-03 has, the year 2999 has not.
  std::string due = text("due", nullptr);
  EXPECT_EQ(due.substr(0, 2), "3|");
  EXPECT_NE(due.find("|due:2001-02-03 chores|renew the permit\n"), std::string::npos);
  EXPECT_EQ(due.find("far away"), std::string::npos);
}

TEST_F(McpTools, DueStopsAfterTwentyRows) {
  // 21 records meet a fixed limit of 20, so twenty rows and the stop line make 21 line feeds. The
  // last row shown is task 19, the twentieth saved, so the newest one is left out.
  for (int i = 0; i < 21; ++i) put("due:2000", "task " + std::to_string(i));
  std::string due = text("due", nullptr);
  EXPECT_EQ(std::count(due.begin(), due.end(), '\n'), 21);
  EXPECT_NE(due.find("|task 19\n(stopped at the limit; there may be more)\n"), std::string::npos);
}

TEST_F(McpTools, LockedAndEscapingValuesAreNeverShown) {
  // Filed under a past due key too, so due lists them as well.
  put("s due:2000", "kivc:bQUJDREVGR0g=");
  put("s due:2000", "blobs/../outside");
  put("s due:2000", "blobs/note.txt");
  put("s due:2000", "kivc:@blobs/x.kivc");
  // Rows are masked, not dropped: ids 1 to 4 all appear. A kivc: value keeps just its prefix, a
  // blobs/ path that climbs with .. is withheld whole, and an ordinary one is shown.
  const std::string shown =
      "1|kivc: (encrypted, hidden)\n2|[document path withheld: escapes the index]\n3|blobs/note.txt\n"
      "4|kivc: (encrypted, hidden)\n";
  EXPECT_EQ(text("recall", {{"keys", "s"}}), shown);
  // Each stored value holds a b, so find matches all four and must print the same rows as recall.
  EXPECT_EQ(text("find", {{"text", "b"}}), shown);
  for (const char* listing : {"timeline", "due"}) {
    std::string rows = text(listing, nullptr);
    // QUJD is a piece of the first stored value. The positive checks below are needed as well,
    // since an empty listing would pass these three.
    EXPECT_EQ(rows.find("QUJD"), std::string::npos) << listing;
    EXPECT_EQ(rows.find("outside"), std::string::npos) << listing;
    EXPECT_EQ(rows.find("x.kivc"), std::string::npos) << listing;
    EXPECT_NE(rows.find("|s due:2000|[document path withheld: escapes the index]\n"), std::string::npos)
        << listing;
    EXPECT_NE(rows.find("|s due:2000|kivc: (encrypted, hidden)\n"), std::string::npos) << listing;
    EXPECT_NE(rows.find("|s due:2000|blobs/note.txt\n"), std::string::npos) << listing;
  }
}

TEST_F(McpTools, SaveIsRefusedWithoutRw) {
  EXPECT_EQ(refusal("save", {{"value", "x"}, {"keys", "k"}}),
            "this index is read-only: restart the server as 'kiv --mcp rw' to save");
  // The read-only refusal comes before the argument check, or this would complain about bogus.
  EXPECT_EQ(refusal("save", {{"bogus", 1}}),
            "this index is read-only: restart the server as 'kiv --mcp rw' to save");
  EXPECT_EQ(text("recall", {{"keys", "k"}}), "no match");
}

TEST_F(McpTools, SaveRefusesBadValuesAndKeys) {
  const server_opts rw{true, false}, rw_shared{true, true};
  // A missing, empty or non-string value gets one message and a blank-only value another. With no
  // key given, the advice depends on shared: for the personal index the agent is told to ask which
  // keys to use, for a shared one to choose from those tags lists.
  struct {
    json args;
    server_opts o;
    std::string refusal;
  } cases[] = {
      {{{"keys", "k"}}, rw, "save needs a value"},
      {{{"value", ""}, {"keys", "k"}}, rw, "save needs a value"},
      {{{"value", 7}, {"keys", "k"}}, rw, "save needs a value"},
      {{{"value", " \t\r\n"}, {"keys", "k"}},
       rw,
       "save needs a value with something in it: this one is blank space only"},
      {{{"value", "kivc:abc"}, {"keys", "k"}}, rw, "reserved prefix; kiv writes these itself"},
      {{{"value", "blobs/../../etc/passwd"}, {"keys", "k"}}, rw, "reserved prefix; kiv writes these itself"},
      {{{"value", "x"}},
       rw,
       "save needs at least one key: ask which keys to file it under, several separated by spaces, and offer "
       "the "
       "keys tags already lists"},
      {{{"value", "x"}, {"keys", " "}},
       rw_shared,
       "save needs at least one key: choose from the keys tags already lists, several separated by spaces"},
      {{{"value", "x"}, {"keys", {"a|b"}}},
       rw,
       "the index would file that key under another name: a key cannot hold '/', '\\', '|', a tab or any "
       "other "
       "control byte, or begin with '.': a|b"},
      {{{"value", "x"}, {"keys", "k"}, {"tags", "k"}}, rw, "save has no argument tags; it takes value keys"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal("save", c.args, c.o), c.refusal) << c.args.dump();
  // All rows used the same index, as shared changes just HOME, so one look at the end covers them.
  EXPECT_EQ(text("tags", nullptr), "the index has no keys yet");  // nothing was touched
}

TEST_F(McpTools, SaveReportsNewAddedAndAlreadyHeld) {
  const server_opts rw{true, false};
  // Call 1 ends its value with two blanks and call 2 does not, yet both must reach record 1, so
  // trailing blanks go before values are compared. Call 3 adds a key to that record instead of
  // making a second one. In call 4 month 13 makes no date, which brings a note, not a refusal.
  std::string input = call(1, "save", {{"value", "call Marina back  "}, {"keys", {"work", "phone"}}}) +
                      call(2, "save", {{"value", "call Marina back"}, {"keys", "work phone"}}) +
                      call(3, "save", {{"value", "call Marina back"}, {"keys", {"Marina"}}}) +
                      call(4, "save", {{"value", "check due"}, {"keys", "due:2028-13 x"}});
  session s = run_mcp(dir, input, rw);
  ASSERT_EQ(s.replies.size(), 4u);
  for (const auto& r : s.replies) EXPECT_FALSE(is_error(r)) << r.dump();
  EXPECT_EQ(text_of(s.replies[0]), "saved as record 1 under work phone");
  EXPECT_EQ(text_of(s.replies[1]), "record 1 already holds this value under work phone; nothing added");
  EXPECT_EQ(text_of(s.replies[2]), "added Marina to existing record 1, now under work phone Marina");
  EXPECT_EQ(
      text_of(s.replies[3]),
      "saved as record 2 under due:2028-13 x; due:2028-13 is not a date, so it never comes due; a reminder "
      "is due:YYYY[-MM[-DD]]");
  // This is a new server, so the added key did reach the disk, and marina finds the key stored as
  // Marina.
  EXPECT_EQ(text("recall", {{"keys", "marina"}}), "1|call Marina back\n");
}

TEST_F(McpTools, SaveOfManyLinesMakesADocument) {
  json r = tool("save", {{"value", "line one\nline two\n"}, {"keys", "notes"}}, {true, false});
  ASSERT_FALSE(is_error(r));
  std::string t = text_of(r);
  const std::string head = "saved as record 1 under notes as document blobs/";
  // These checks must stop the test, because the path below is cut out by the lengths of head and
  // tail.
  ASSERT_EQ(t.substr(0, head.size()), head) << t;
  const std::string tail = " (find does not search inside documents)";
  ASSERT_EQ(t.substr(t.size() - tail.size()), tail);
  // The path starts with blobs/, the last 6 bytes of head. head is 48 bytes long, so rel begins at
  // 42 and runs up to tail.
  std::string rel = t.substr(head.size() - 6, t.size() - tail.size() - (head.size() - 6));
  // The final line feed is kept in a document, while the one-line value in the test above loses
  // its trailing blanks.
  EXPECT_EQ(kivtest::read_file(dir + "/" + rel), "line one\nline two\n");
  EXPECT_EQ(text("recall", {{"keys", "notes"}}), "1|" + rel + "\n");
}

}  // namespace
