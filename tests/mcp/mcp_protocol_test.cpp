// The agent server's framing and JSON-RPC envelope, on raw lines through
// the real server process: what well-behaved clients never send included.
#include <gtest/gtest.h>

#include <string>

#include "engine/kiv.h"
#include "mcp/mcp_text.h"
#include "mcp_testutil.h"
#include "platform/platform.h"

using namespace mcptest;

namespace {

// Each test gets its own temporary directory, and each run() starts another server on it, so
// records saved by one run are there for the next.
class McpProtocol : public ::testing::Test {
 protected:
  kivtest::temp_dir tmp;
  // Members are initialised in declaration order and index_dir() reads tmp, so tmp has to stay
  // declared above dir.
  std::string dir = index_dir(tmp);
  session run(const std::string& input, server_opts o = {}) { return run_mcp(dir, input, o); }
};

// The id goes in as JSON text, so null and 9 are passed bare and a string id would need its own
// quotes. The message is not escaped. Lines are compared byte for byte, so the member order
// matters.
std::string error_line(const std::string& id, int code, const std::string& message) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"error\":{\"code\":" + std::to_string(code) +
         ",\"message\":\"" + message + "\"}}";
}

TEST_F(McpProtocol, PingIsAnsweredExactlyAndInputEndEndsTheServer) {
  session s = run(request(1, "ping"));
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
  EXPECT_EQ(s.err, "");
}

TEST_F(McpProtocol, IdsAreEchoedAsWritten) {
  // The number ids are compared as raw lines because parsing would hide the point: 7.50 and 7.5
  // are equal once parsed.
  session s =
      run("{\"jsonrpc\":\"2.0\",\"id\":7.50,\"method\":\"ping\"}\n"
          "{\"jsonrpc\":\"2.0\",\"id\":-1e3,\"method\":\"ping\"}\n"
          "{\"jsonrpc\":\"2.0\",\"id\":\"a\\\"b\\u00e9\",\"method\":\"ping\"}\n"
          "{\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"ping\"}\n"
          "{\"id\":\"\\ud83d\\ude00\",\"jsonrpc\":\"2.0\",\"method\":\"ping\"}\n"
          "{\"id\":\"\\ud83d\",\"jsonrpc\":\"2.0\",\"method\":\"ping\"}\n"
          "{\"id\":\"\xF8\x80\x80\",\"jsonrpc\":\"2.0\",\"method\":\"ping\"}\n");
  ASSERT_EQ(s.lines.size(), 7u) << s.out;
  EXPECT_EQ(s.lines[0], "{\"jsonrpc\":\"2.0\",\"id\":7.50,\"result\":{}}");
  EXPECT_EQ(s.lines[1], "{\"jsonrpc\":\"2.0\",\"id\":-1e3,\"result\":{}}");
  EXPECT_EQ(s.lines[2], "{\"jsonrpc\":\"2.0\",\"id\":\"a\\\"b\xC3\xA9\",\"result\":{}}");
  EXPECT_EQ(s.lines[3], "{\"jsonrpc\":\"2.0\",\"id\":null,\"result\":{}}");
  // The surrogate pair d83d de00 is one character, U+1F600, or F0 9F 98 80 in UTF-8. A high
  // surrogate without its partner becomes U+FFFD instead of failing the request. Both are compared
  // after parsing, so the reply may spell them raw or escaped.
  EXPECT_EQ(s.replies[4]["id"], "\xF0\x9F\x98\x80");
  EXPECT_EQ(s.replies[5]["id"], "\xEF\xBF\xBD");
  // F8 cannot begin a UTF-8 sequence and 80 cannot stand alone, so the three bytes give three
  // replacement characters. Comparing the raw line also pins that they are written as escapes.
  EXPECT_EQ(s.lines[6], "{\"jsonrpc\":\"2.0\",\"id\":\"\\ufffd\\ufffd\\ufffd\",\"result\":{}}");
}

TEST_F(McpProtocol, InitializeEchoesKnownVersionsAndFallsBack) {
  struct {
    json params;
    std::string version;
  } cases[] = {
      {{{"protocolVersion", "2024-11-05"}}, "2024-11-05"},
      {{{"protocolVersion", "2025-03-26"}}, "2025-03-26"},
      {{{"protocolVersion", "2025-06-18"}}, "2025-06-18"},
      {{{"protocolVersion", "2025-11-25"}}, "2025-06-18"},
      {{{"protocolVersion", 20250618}}, "2025-06-18"},
      {json::object(), "2025-06-18"},
      {nullptr, "2025-06-18"},
  };
  std::string input;
  // Every request has id 3 and goes to one server, so replies match cases by position. For the
  // null params request() leaves the member out, unlike the empty object in the row before it.
  for (const auto& c : cases) input += request(3, "initialize", c.params);
  session s = run(input);
  ASSERT_EQ(s.replies.size(), std::size(cases));
  std::string real;
  // The instructions name the resolved path, which differs from dir when the temporary directory
  // is reached through a symbolic link.
  ASSERT_EQ(kiv_realpath(dir, real), 0);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const json& r = s.replies[i]["result"];
    EXPECT_EQ(r["protocolVersion"], cases[i].version) << cases[i].params.dump();
    EXPECT_EQ(r["capabilities"], json::parse("{\"tools\":{}}"));
    EXPECT_EQ(r["serverInfo"]["name"], "kiv");
    EXPECT_EQ(r["serverInfo"]["version"], kiv_version());
  }
  std::string expected_head =
      "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{\"protocolVersion\":\"2024-11-05\","
      "\"capabilities\":{\"tools\":{}},\"serverInfo\":{\"name\":\"kiv\",\"version\":\"";
  EXPECT_EQ(s.lines[0].substr(0, expected_head.size()), expected_head);
  std::string instr = s.replies[0]["result"]["instructions"];
  EXPECT_EQ(instr, std::string(INSTR_INDEX) + std::string(INSTR_NOSAVE) + std::string(INSTR_RECALL) +
                       "\n\nThis index is at " + real + ".");
  // The whole line, byte for byte: the instructions escape only their line
  // feeds (the texts and the temporary path are plain ASCII).
  EXPECT_EQ(s.lines[0], expected_head + kiv_version() + "\"},\"instructions\":" + json(instr).dump() + "}}");
}

TEST_F(McpProtocol, InstructionsFollowSavingAndSharing) {
  // The opening depends on shared alone, but the saving text depends on both flags: sharing
  // changes it only when rw is on. Options are fixed when the process starts, so each row needs
  // its own server.
  struct {
    server_opts o;
    std::string_view opening, saving;
  } cases[] = {
      {{false, false}, INSTR_INDEX, INSTR_NOSAVE},
      {{true, false}, INSTR_INDEX, INSTR_SAVE},
      {{false, true}, INSTR_INDEX_SHARED, INSTR_NOSAVE},
      {{true, true}, INSTR_INDEX_SHARED, INSTR_SAVE_SHARED},
  };
  for (const auto& c : cases) {
    session s = run(request(1, "initialize"), c.o);
    ASSERT_EQ(s.replies.size(), 1u);
    std::string instr = s.replies[0]["result"]["instructions"];
    std::string want = std::string(c.opening) + std::string(c.saving) + std::string(INSTR_RECALL);
    EXPECT_EQ(instr.substr(0, want.size()), want);
  }
}

TEST_F(McpProtocol, ToolListHasFiveToolsOrSixWithSaving) {
  struct {
    server_opts o;
    std::vector<std::string> names;
    std::string_view save_end;
  } cases[] = {
      {{false, false}, {"recall", "find", "tags", "timeline", "due"}, {}},
      {{true, false}, {"recall", "find", "tags", "timeline", "due", "save"}, TOOL_SAVE_ASK},
      {{true, true}, {"recall", "find", "tags", "timeline", "due", "save"}, TOOL_SAVE_REUSE},
  };
  for (const auto& c : cases) {
    session s = run(request(2, "tools/list"), c.o);
    ASSERT_EQ(s.replies.size(), 1u);
    // Comparing with the shared constants shows that the pieces are joined in the right order, not
    // what they say; the parsed checks below cover that. TOOL_SAVE begins with the comma that
    // separates it from the entry before it, so it is appended directly.
    std::string entries(TOOLS);
    if (c.o.rw) entries += std::string(TOOL_SAVE) + std::string(c.save_end) + std::string(TOOL_SAVE_TAIL);
    EXPECT_EQ(s.out, "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"tools\":[" + entries + "]}}\n");
    const json& tools = s.replies[0]["result"]["tools"];
    ASSERT_EQ(tools.size(), c.names.size());
    for (size_t i = 0; i < tools.size(); ++i) {
      EXPECT_EQ(tools[i]["name"], c.names[i]);
      EXPECT_EQ(tools[i]["inputSchema"]["type"], "object");
      EXPECT_FALSE(tools[i]["description"].get<std::string>().empty());
    }
    // The chosen ending is JSON source text while the description is decoded, so the two match
    // only as long as the ending holds nothing that JSON escapes. Index 5 is save, the last of the
    // six.
    if (!c.save_end.empty()) {
      std::string d = tools[5]["description"];
      EXPECT_EQ(d.substr(d.size() - c.save_end.size()), c.save_end);
      EXPECT_EQ(tools[5]["inputSchema"]["required"], json::parse("[\"value\",\"keys\"]"));
    }
  }
}

TEST_F(McpProtocol, LineLimitIsExactAndTheServerResynchronises) {
  std::string ping = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}";
  // The limit counts the bytes before the line feed. ping is 40 bytes, so 65495 blanks make a line
  // of 65535, which is accepted, and one blank more makes 65536, which is refused. Trailing blanks
  // are valid JSON, so length is the only difference.
  std::string fits = ping + std::string(65535 - ping.size(), ' ');
  std::string over = ping + std::string(65536 - ping.size(), ' ');
  std::string far_over = ping + std::string(200000, ' ');
  // request() brings its own line feed, the padded lines do not. Five lines in must give exactly
  // five replies, so no leftover of a long line may be read as a request of its own.
  session s = run(fits + "\n" + over + "\n" + request(2, "ping") + far_over + "\n" + request(3, "ping"));
  ASSERT_EQ(s.lines.size(), 5u);
  EXPECT_EQ(s.lines[0], "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}");
  EXPECT_EQ(s.lines[1], error_line("null", -32600, "request too large"));
  EXPECT_EQ(s.lines[2], "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}");
  EXPECT_EQ(s.lines[3], error_line("null", -32600, "request too large"));
  EXPECT_EQ(s.lines[4], "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{}}");
}

TEST_F(McpProtocol, MalformedRequestsGetTheirErrors) {
  std::string values257 = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":[";
  for (int i = 0; i < 252; ++i) values257 += i ? ",0" : "0";
  values257 += "]}";  // object, 3 members, the array and 252 numbers: 257
  // Dropping the first 0 leaves 251 numbers and 256 values in all, the most that is accepted.
  // Member names do not count as values.
  std::string values256 = values257;
  values256.replace(values256.find("[0,"), 3, "[");
  // The code tells how far a line got: -32700 for text that is not JSON, -32600 for a line that
  // breaks a limit, holds a NUL or is no valid request, -32601 for an unknown method, -32602 for a
  // bad tool name. The id is null until a valid one has been read, so the rows with a wrong
  // jsonrpc still echo 9.
  struct {
    std::string line, reply;
  } cases[] = {
      {request(1, "ping").substr(0, 20) + std::string(1, '\0') + request(1, "ping").substr(20, 100),
       error_line("null", -32600, "request holds a NUL byte")},
      {"[" + request(1, "ping").substr(0, request(1, "ping").size() - 1) + "]",
       error_line("null", -32600, "invalid request: one request object per line, no batch")},
      {values257, error_line("null", -32600, "request too large: more than 256 values")},
      {values256, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}"},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"} x", error_line("null", -32700, "parse error")},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",}", error_line("null", -32700, "parse error")},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"\\x\",\"method\":\"ping\"}", error_line("null", -32700, "parse error")},
      {"\r", error_line("null", -32700, "parse error")},
      {"\"ping\"", error_line("null", -32600, "invalid request: one request object per line, no batch")},
      {"{\"jsonrpc\":\"2.0\",\"id\":true,\"method\":\"ping\"}",
       error_line("null", -32600, "invalid request: id must be a string, a number or null")},
      {"{\"jsonrpc\":\"2.0\",\"id\":[1],\"method\":\"ping\"}",
       error_line("null", -32600, "invalid request: id must be a string, a number or null")},
      {"{\"jsonrpc\":\"1.0\",\"id\":9,\"method\":\"ping\"}",
       error_line("9", -32600, "invalid request: jsonrpc must be 2.0")},
      {"{\"id\":9,\"method\":\"ping\"}", error_line("9", -32600, "invalid request: jsonrpc must be 2.0")},
      {"{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":5}", error_line("9", -32600, "invalid request")},
      {"{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"shutdown\"}", error_line("9", -32601, "method not found")},
      {"{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"tools/call\"}", error_line("9", -32602, "no tool named")},
      {"{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"tools/call\",\"params\":{\"name\":1}}",
       error_line("9", -32602, "no tool named")},
      {"{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"tools/call\",\"params\":{\"name\":\"erase\"}}",
       error_line("9", -32602, "unknown tool")},
  };
  for (const auto& c : cases) {
    // The NUL row still holds the line feed from request(), so the one added here makes an empty
    // line after it, which gets no reply and leaves the count at one. A fresh server for each row
    // ties the exit status to that row.
    session s = run(c.line + "\n");
    ASSERT_EQ(s.lines.size(), 1u) << c.line.substr(0, 80);
    EXPECT_EQ(s.lines[0], c.reply) << c.line.substr(0, 80);
    EXPECT_EQ(s.status, 0);
  }
}

TEST_F(McpProtocol, NotificationsResponsesAndEmptyLinesGetNoOutput) {
  std::string input =
      "\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":{\"name\":\"save\","
      "\"arguments\":{\"value\":\"quiet\",\"keys\":[\"n\"]}}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":5,\"result\":{}}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":6,\"error\":{\"code\":1,\"message\":\"x\"}}\n"
      "{\"jsonrpc\":\"2.0\"}\n";
  // Saving is switched on so that read-only mode cannot explain the missing record: the save is
  // dropped because its call carries no id.
  session s = run(input, {true, false});
  EXPECT_EQ(s.out, "");
  EXPECT_EQ(s.status, 0);
  // The notification had no effect: nothing was saved.
  json r = call_once(dir, "recall", {{"keys", "n"}});
  EXPECT_EQ(text_of(r), "no match");
}

TEST_F(McpProtocol, DiagnosticsGoToStandardErrorOnly) {
  // With the debug trace on, the engine talks while every tool runs; standard
  // output must still hold nothing but the replies (run_mcp checks that each
  // output line is one valid JSON reply).
  std::string input = call(1, "save", {{"value", "traced"}, {"keys", "t"}}) +
                      call(2, "recall", {{"keys", "t"}}) + call(3, "find", {{"text", "trace"}}) +
                      call(4, "tags") + call(5, "timeline") + call(6, "due") + "not json\n" +
                      request(7, "ping");
  session s = run(input, {.rw = true, .debug = true});
  EXPECT_EQ(s.status, 0);
  ASSERT_EQ(s.replies.size(), 8u) << s.out;
  EXPECT_EQ(text_of(s.replies[1]), "1|traced\n");
  EXPECT_EQ(s.lines[6], error_line("null", -32700, "parse error"));
  EXPECT_EQ(s.lines[7], "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{}}");
  // Without this check the loop below would pass on no output at all.
  ASSERT_FALSE(s.err.empty());
  size_t at = 0;
  while (at < s.err.size()) {
    EXPECT_EQ(s.err.compare(at, 5, "kiv: "), 0) << s.err.substr(at, 80);
    size_t lf = s.err.find('\n', at);
    // This must stop the test: npos + 1 wraps to 0, so going on would start again at the first
    // line and loop without end.
    ASSERT_NE(lf, std::string::npos);
    at = lf + 1;
  }
}

TEST_F(McpProtocol, LastLineWithoutLineFeedIsHandled) {
  session s = run("{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"ping\"}");
  EXPECT_EQ(s.out, "{\"jsonrpc\":\"2.0\",\"id\":4,\"result\":{}}\n");
  EXPECT_EQ(s.status, 0);
}

TEST_F(McpProtocol, TheEntryTakesOnlyRw) {
  session ok = run("");
  EXPECT_EQ(ok.status, 0);
  // run_mcp can pass no argument other than rw, so this starts kiv directly. The run above has
  // already created the index, so the failure comes from the argument and not from a missing
  // index.
  kivtest::run_opts ro;
  ro.env["HOME"] = tmp / "home";
  kivtest::run_result r = kivtest::run_kiv({"-f", dir, "--mcp", "ro"}, ro);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kiv: --mcp takes no argument, or 'rw' to allow saving\n");
}

TEST_F(McpProtocol, FixedTextsAreValidJson) {
  json tools = json::parse("[" + std::string(TOOLS) + "]");
  EXPECT_EQ(tools.size(), 5u);
  // TOOL_SAVE opens with a comma, which substr(1) removes so that the entry parses alone. Both
  // endings are tried, since one tool list carries just one of them.
  for (auto middle : {TOOL_SAVE_ASK, TOOL_SAVE_REUSE}) {
    json save =
        json::parse(std::string(TOOL_SAVE.substr(1)) + std::string(middle) + std::string(TOOL_SAVE_TAIL));
    EXPECT_EQ(save["name"], "save");
  }
}

}  // namespace
