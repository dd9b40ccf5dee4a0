// Fuzzes one request line through the whole agent server: framing rules,
// the JSON-RPC envelope and every read-only tool, on an index that holds a
// few records (one locked, one document path escaping blobs/).
//
// Invariants: the server writes nothing or exactly one line ending with a
// line feed; that line parses with the server's own reader as one object
// with "jsonrpc":"2.0" and an "id"; the locked value's text never appears
// unless the request brought it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/kiv.h"
#include "fuzz/fuzz.h"
#include "mcp/mcp_json.h"
#include "mcp/mcp_server.h"
#include "platform/platform.h"

namespace {

kiv_index* fuzz_index() {
  static kiv_index index;
  static bool ready = false;
  if (ready) return &index;
  fuzz_open_index(&index, fuzz_scratch("mcp") + "/index", false);
  fuzz_check(kiv_put(&index, "a b", "plain value") > 0);
  fuzz_check(kiv_put(&index, "a due:2000", "kivc:SECRETSECRET") > 0);
  fuzz_check(kiv_put(&index, "b", "blobs/../escape") > 0);
  ready = true;
  return &index;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65535 || std::memchr(data, '\n', size) || std::memchr(data, 0, size)) return 0;
  std::vector<char> line(data, data + size);
  static json_table table;
  std::string out;
  {
    json_out o(&out);
    mcp_server s{fuzz_index(), 0, 0, &o, &table, -1};
    mcp_handle_line(s, line.data(), line.size());
    fuzz_check(o.flush() == 0);
  }
  if (out.empty()) return 0;
  fuzz_check(out.back() == '\n');
  fuzz_check(out.find('\n') == out.size() - 1);
  // The locked value's text leaves only when the request itself carried it.
  if (std::string_view(reinterpret_cast<const char*>(data), size).find("SECRET") == std::string_view::npos)
    fuzz_check(out.find("SECRET") == std::string::npos);
  static json_table reply;
  json_cursor c{out.data(), out.data() + out.size()};
  int root = jparse(reply, c);
  fuzz_check(root == 0 && json_only_space(c));
  std::string_view v;
  fuzz_check(jget_string(reply, root, "jsonrpc", &v) && v == "2.0");
  fuzz_check(jget(reply, root, "id") >= 0);
  return 0;
}
