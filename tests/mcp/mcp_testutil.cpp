/*
 * Turns lines of JSON into a finished server session that tests can inspect. index_dir() lays out
 * a home directory; run_mcp() makes sure an index exists there, runs kiv on the whole input and
 * splits its output into lines and parsed replies. request() and call() build the input, text_of()
 * and is_error() read the replies, and call_once() joins both ends for a single call. What lasts
 * between runs is the index directory, so later runs see earlier saves.
 */
#include "mcp_testutil.h"

#include <gtest/gtest.h>

#include "engine/kiv.h"
#include "platform/platform.h"

namespace mcptest {

std::string index_dir(const kivtest::temp_dir& tmp) {
  EXPECT_EQ(fs_mkdir(tmp / "home"), 0);
  return tmp / "home/.kiv";
}

session run_mcp(const std::string& dir, const std::string& input, server_opts o) {
  const std::string suffix = "/.kiv";
  EXPECT_EQ(dir.substr(dir.size() - suffix.size()), suffix) << "an index made by index_dir()";
  // Cutting the suffix gives HOME: tmp/home/.kiv becomes tmp/home, which shared then turns into
  // tmp/home-elsewhere.
  std::string home = dir.substr(0, dir.size() - suffix.size());
  if (o.shared) home += "-elsewhere";  // -f names an index other than the home one
  // index_dir() has already made the plain home, so this relies on fs_mkdir() returning 0 for a
  // directory that exists.
  EXPECT_EQ(fs_mkdir(home), 0);
  {
    kiv_index index;  // the server is started on an existing index only
    EXPECT_EQ(kiv_open(&index, dir.c_str()), 0);
    kiv_close(&index);
  }
  kivtest::run_opts ro;
  ro.input = input;
  ro.env["HOME"] = home;
  std::vector<std::string> args = {"-f", dir, "--mcp"};
  if (o.debug) args.insert(args.begin(), "-d");
  if (o.rw) args.push_back("rw");
  kivtest::run_result r = kivtest::run_kiv(args, ro);
  session s;
  s.status = r.status;
  s.out = r.out;
  s.err = r.err;
  size_t at = 0;
  while (at < s.out.size()) {
    size_t lf = s.out.find('\n', at);
    if (lf == std::string::npos) {
      ADD_FAILURE() << "reply without a line feed: " << s.out.substr(at, 200);
      break;
    }
    s.lines.push_back(s.out.substr(at, lf - at));
    at = lf + 1;
  }
  for (const auto& l : s.lines) {
    try {
      s.replies.push_back(json::parse(l));
    } catch (const json::exception& e) {
      ADD_FAILURE() << "reply is not valid JSON (" << e.what() << "): " << l.substr(0, 200);
      // A null takes the place of the broken reply so that replies[i] still belongs to lines[i].
      s.replies.push_back(json());
    }
  }
  return s;
}

std::string request(int id, const std::string& method, const json& params) {
  json j = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) j["params"] = params;
  return j.dump() + "\n";
}

std::string call(int id, const std::string& tool, const json& arguments) {
  json p = {{"name", tool}};
  if (!arguments.is_null()) p["arguments"] = arguments;
  return request(id, "tools/call", p);
}

std::string text_of(const json& reply) {
  if (!reply.contains("result") || !reply["result"].contains("content")) return "<no text result>";
  return reply["result"]["content"][0]["text"].get<std::string>();
}

bool is_error(const json& reply) {
  return reply.contains("result") && reply["result"].value("isError", false);
}

json call_once(const std::string& dir, const std::string& tool, const json& arguments, server_opts o) {
  session s = run_mcp(dir, call(1, tool, arguments), o);
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(s.replies.size(), 1u) << s.out;
  // EXPECT does not stop the test, so a session without replies still has to return something: a
  // null.
  return s.replies.empty() ? json() : s.replies[0];
}

}  // namespace mcptest
