// mcp.cpp - framing, the JSON-RPC envelope, initialize, ping and tools/list.
//
// The loop keeps no session state: initialize is answered whenever it
// comes and nothing else depends on it. A request line is at most
// MCP_LINE_MAX bytes; the line, the value table and the output buffer are
// allocated once when the server starts, so a request allocates nothing.
#include "mcp/mcp.h"

#include <memory>
#include <string>

#include "mcp/mcp_server.h"
#include "mcp/mcp_text.h"
#include "platform/log.h"
#include "platform/platform.h"
#include "platform/stdio_lines.h"

namespace {

constexpr size_t MCP_LINE_MAX = 65535;

constexpr int RPC_PARSE_ERROR = -32700;
constexpr int RPC_INVALID_REQUEST = -32600;
constexpr int RPC_METHOD_NOT_FOUND = -32601;
constexpr int RPC_INVALID_PARAMS = -32602;

constexpr std::string_view PROTOCOL_DEFAULT = "2025-06-18";
constexpr std::string_view PROTOCOLS[] = {"2024-11-05", "2025-03-26", "2025-06-18"};

// Lives on the heap as one block for the whole run. Parsed strings and numbers in table point into
// line, so the values of a request hold only until the next line is read over them.
struct mcp_state {
  explicit mcp_state(int in_fd, int out_fd) : in(in_fd), out(out_fd) {}
  stdio_lines in;
  json_out out;
  json_table table;
  char line[MCP_LINE_MAX];
};

// Writes the id member from its table slot; a negative s.id, meaning no usable id was found,
// becomes null.
void write_id(mcp_server& s) {
  if (s.id < 0) {
    s.out->raw("null");
    return;
  }
  const json_value& v = s.table->v[s.id];
  if (v.kind == JSON_STRING) {
    s.out->raw_char('"');
    // Parsing decoded the id in place, so it has to be escaped again: an id sent as "a\nb" holds a
    // real line feed here, which would break the one-line reply.
    jout(*s.out, v.str());
    s.out->raw_char('"');
  } else {
    // A number exactly as written (7.50 stays 7.50); or null.
    s.out->raw(v.str());
  }
}

void reply_initialize(mcp_server& s, int params) {
  std::string_view asked, version = PROTOCOL_DEFAULT;
  // A listed version is echoed and any other falls back: "2024-11-05" comes back as sent,
  // "2020-01-01" yields "2025-06-18". Missing params arrive as -1, which jget_string turns into
  // false.
  if (jget_string(*s.table, params, "protocolVersion", &asked))
    for (std::string_view p : PROTOCOLS)
      if (asked == p) version = p;
  std::string path;
  if (kiv_realpath(s.index->dir, path) != 0) path = s.index->dir;
  json_out& o = *s.out;
  reply_head(s);
  o.raw(",\"result\":{\"protocolVersion\":\"");
  o.raw(version);
  o.raw("\",\"capabilities\":{\"tools\":{}},\"serverInfo\":{\"name\":\"kiv\",\"version\":\"");
  jout(o, kiv_version());
  o.raw("\"},\"instructions\":\"");
  // These pieces land inside an open JSON string, hence jout, which escapes; raw is for text that
  // is already JSON.
  jout(o, s.shared ? INSTR_INDEX_SHARED : INSTR_INDEX);
  jout(o, !s.rw ? INSTR_NOSAVE : s.shared ? INSTR_SAVE_SHARED : INSTR_SAVE);
  jout(o, INSTR_RECALL);
  jout(o, "\n\nThis index is at ");
  jout(o, path);
  jout(o, ".");
  o.raw("\"}");
  reply_end(s);
}

void reply_tools_list(mcp_server& s) {
  json_out& o = *s.out;
  reply_head(s);
  o.raw(",\"result\":{\"tools\":[");
  // No separator is written between these pieces, so the constants have to bring their own commas
  // and braces.
  o.raw(TOOLS);
  if (s.rw) {
    o.raw(TOOL_SAVE);
    o.raw(s.shared ? TOOL_SAVE_REUSE : TOOL_SAVE_ASK);
    o.raw(TOOL_SAVE_TAIL);
  }
  o.raw("]}");
  reply_end(s);
}

void dispatch(mcp_server& s, std::string_view method) {
  json_table& t = *s.table;
  // jparse empties the table and a container takes its slot before its children, so the request
  // object is at slot 0.
  int root = 0;
  int params = jget(t, root, "params");
  if (method == "initialize") {
    reply_initialize(s, params);
  } else if (method == "ping") {
    reply_head(s);
    s.out->raw(",\"result\":{}");
    reply_end(s);
  } else if (method == "tools/list") {
    reply_tools_list(s);
  } else if (method == "tools/call") {
    std::string_view name;
    if (!jget_string(t, params, "name", &name)) {
      reply_error(s, RPC_INVALID_PARAMS, "no tool named");
      return;
    }
    int args = jget(t, params, "arguments");
    if (args >= 0 && t.v[args].kind != JSON_OBJECT) args = -1;
    // A non-zero result gets an error reply here, so the tool must not have begun a reply of its
    // own in that case.
    if (mcp_tool_call(s, name, args) != 0) reply_error(s, RPC_INVALID_PARAMS, "unknown tool");
  } else {
    reply_error(s, RPC_METHOD_NOT_FOUND, "method not found");
  }
}

}  // namespace

// Handles one line, which parsing overwrites. The checks run in order: syntax, object, id,
// version, method; an error found before the id is accepted therefore carries a null id.
void mcp_handle_line(mcp_server& s, char* line, size_t len) {
  json_table& t = *s.table;
  s.id = -1;
  json_cursor c{line, line + len};
  int root = jparse(t, c);
  if (root < 0) {
    if (t.too_many) {
      char msg[64];
      (void)std::snprintf(msg, sizeof msg, "request too large: more than %d values", JSON_VALUES_MAX);
      reply_error(s, RPC_INVALID_REQUEST, msg);
    } else {
      reply_error(s, RPC_PARSE_ERROR, "parse error");
    }
    return;
  }
  // Catches text after a complete value, such as a second object on the same line.
  if (!json_only_space(c)) {
    reply_error(s, RPC_PARSE_ERROR, "parse error");
    return;
  }
  if (t.v[root].kind != JSON_OBJECT) {
    reply_error(s, RPC_INVALID_REQUEST, "invalid request: one request object per line, no batch");
    return;
  }
  int id = jget(t, root, "id");
  bool has_id = false;
  if (id >= 0) {
    const json_value& v = t.v[id];
    bool null_id = v.kind == JSON_LITERAL && v.lit == JSON_NULL;
    if (v.kind != JSON_STRING && v.kind != JSON_NUMBER && !null_id) {
      reply_error(s, RPC_INVALID_REQUEST, "invalid request: id must be a string, a number or null");
      return;
    }
    has_id = true;  // an explicit null id still asks for a reply
    s.id = id;
  }
  std::string_view version;
  // Tested before the notification case below, so a message without an id but with a wrong version
  // does get an error, with a null id.
  if (!jget_string(t, root, "jsonrpc", &version) || version != "2.0") {
    reply_error(s, RPC_INVALID_REQUEST, "invalid request: jsonrpc must be 2.0");
    return;
  }
  std::string_view method;
  if (jget_string(t, root, "method", &method)) {
    if (!has_id) return;  // a notification: nothing is done, nothing written
    dispatch(s, method);
    return;
  }
  if (jget(t, root, "result") >= 0 || jget(t, root, "error") >= 0) return;  // a client's response
  if (has_id) reply_error(s, RPC_INVALID_REQUEST, "invalid request");
}

// Leaves the reply object open after the id; the caller adds a result or error member, starting
// with a comma, and reply_end closes and flushes it.
void reply_head(mcp_server& s) {
  s.out->raw("{\"jsonrpc\":\"2.0\",\"id\":");
  write_id(s);
}

void reply_end(mcp_server& s) {
  s.out->raw("}\n");
  (void)s.out->flush();
}

void reply_error(mcp_server& s, int code, std::string_view message) {
  json_out& o = *s.out;
  reply_head(s);
  o.raw(",\"error\":{\"code\":");
  jout_long(o, code);
  o.raw(",\"message\":\"");
  jout(o, message);
  o.raw("\"}");
  reply_end(s);
}

// Stops inside an open JSON string. Until text_close ends it, further text has to go through jout,
// or a quote in it would end the string early.
void text_open(mcp_server& s) {
  reply_head(s);
  s.out->raw(",\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"");
}

void text_close(mcp_server& s, bool is_error) {
  s.out->raw("\"}]");
  if (is_error) s.out->raw(",\"isError\":true");
  s.out->raw("}");
  reply_end(s);
}

void text_reply(mcp_server& s, std::string_view text, bool is_error) {
  text_open(s);
  jout(*s.out, text);
  text_close(s, is_error);
}

int kiv_mcp_fds(kiv_index* index, int rw, int shared, int in_fd, int out_fd) {
  auto st = std::make_unique<mcp_state>(in_fd, out_fd);
  mcp_server s{index, rw ? 1 : 0, shared ? 1 : 0, &st->out, &st->table, -1};
  bool warned = false;
  for (;;) {
    size_t len = 0;
    unsigned flags = 0;
    int r = st->in.next(st->line, sizeof st->line, &len, &flags);
    if (r < 0) {
      kiv_err("kiv: mcp: cannot read standard input\n");
      return 1;
    }
    if (r == 0) return 0;
    // Lines refused for length or a NUL byte never reach mcp_handle_line, so the id is cleared
    // here too; a stale one would point at the previous request's slot.
    s.id = -1;
    if (flags & STDIO_LINE_TOO_LONG)
      reply_error(s, RPC_INVALID_REQUEST, "request too large");
    else if (flags & STDIO_LINE_NUL)
      reply_error(s, RPC_INVALID_REQUEST, "request holds a NUL byte");
    else if (len > 0)
      mcp_handle_line(s, st->line, len);
    if (st->out.failed() && !warned) {
      // The agent stopped reading; requests are still taken until the input
      // ends, so a writer on the other side never blocks on us.
      kiv_err("kiv: warning: mcp: standard output cannot be written; replies are dropped\n");
      warned = true;
    }
  }
}

int kiv_mcp(kiv_index* index, int rw, int shared) {
  return kiv_mcp_fds(index, rw, shared, KIV_STDIN_FD, KIV_STDOUT_FD);
}
