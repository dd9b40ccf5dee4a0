// mcp_testutil.h - running the agent server on piped lines.
//
// run_mcp starts `kiv -f DIR --mcp [rw]` on an index directory made by
// index_dir (HOME/.kiv of a temporary HOME), writes the input, closes
// standard input and collects every output line. Every line must be one
// valid JSON reply ending with a line feed (checked with nlohmann-json, so
// invalid UTF-8 or a stray byte fails the test).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace mcptest {

using nlohmann::json;

struct server_opts {
  bool rw = false;
  // Served with another HOME, so the index is a project or group index
  // rather than the home one.
  bool shared = false;
  // Started with -d, so the engine writes its debug trace (to standard
  // error) while the server answers.
  bool debug = false;
};

// HOME/.kiv inside tmp: served as the personal index unless shared is set.
std::string index_dir(const kivtest::temp_dir& tmp);

struct session {
  int status = -1;
  std::string out, err;
  std::vector<std::string> lines;  // without their line feeds
  std::vector<json> replies;
};

session run_mcp(const std::string& dir, const std::string& input, server_opts o = {});

// One request line (with its line feed).
std::string request(int id, const std::string& method, const json& params = nullptr);
std::string call(int id, const std::string& tool, const json& arguments = nullptr);

// The text of a tool result, and whether it is a refusal.
std::string text_of(const json& reply);
bool is_error(const json& reply);

// Runs one tool call on a fresh server and returns its single reply.
json call_once(const std::string& dir, const std::string& tool, const json& arguments, server_opts o = {});

}  // namespace mcptest
