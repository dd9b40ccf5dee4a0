// mcp_server.h - what the protocol loop and the tools share.
//
// One request at a time: the loop parses a line into `table`, sets `id`, and
// hands tools/call to mcp_tool_call. Every reply is written with the reply_
// functions into `out` and ends with reply_end, which flushes it.
#pragma once

#include <string_view>

#include "engine/kiv.h"
#include "mcp/mcp_json.h"

struct mcp_server {
  kiv_index* index;
  int rw;
  int shared;
  json_out* out;
  json_table* table;
  int id;  // the request id's value in table, or -1 (absent: written null)
};

// Handles one request line (without its line feed, at most 65,535 bytes,
// no NUL): writes its one reply, or nothing for a notification or a
// client's response. The line is decoded in place.
void mcp_handle_line(mcp_server& s, char* line, size_t len);

// "{\"jsonrpc\":\"2.0\",\"id\":" and the id as received (null when absent).
void reply_head(mcp_server& s);
// "}\n" and a flush.
void reply_end(mcp_server& s);
// A whole error reply.
void reply_error(mcp_server& s, int code, std::string_view message);
// The head of a tool text result, up to the inside of the text string;
// the text itself goes through jout(*s.out, ...).
void text_open(mcp_server& s);
// Closes the text, adds "isError":true for a refusal, ends the reply.
void text_close(mcp_server& s, bool is_error);
// A whole tool result of one text.
void text_reply(mcp_server& s, std::string_view text, bool is_error);

// Runs the tool `name` with its arguments (a value index, or -1 for none).
// 0 answered; -1 no such tool (nothing written).
[[nodiscard]] int mcp_tool_call(mcp_server& s, std::string_view name, int args);
