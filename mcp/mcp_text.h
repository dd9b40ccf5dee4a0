// mcp_text.h - fixed texts of the agent server.
//
// The initialize instructions are INSTR_INDEX or INSTR_INDEX_SHARED, then
// INSTR_NOSAVE, INSTR_SAVE or INSTR_SAVE_SHARED, then INSTR_RECALL, then the
// index's path. The tools/list array is TOOLS (recall, find, tags, timeline,
// due: complete JSON objects separated by commas) followed, on a server that
// may save, by TOOL_SAVE + (TOOL_SAVE_REUSE or TOOL_SAVE_ASK) +
// TOOL_SAVE_TAIL: TOOL_SAVE opens the save entry up to the inside of its
// description string, the middle piece ends that description (plain text, no
// character that JSON escapes), and TOOL_SAVE_TAIL closes the string and
// the entry.
#pragma once

#include <string_view>

extern const std::string_view INSTR_INDEX;
extern const std::string_view INSTR_INDEX_SHARED;
extern const std::string_view INSTR_NOSAVE;
extern const std::string_view INSTR_SAVE;
extern const std::string_view INSTR_SAVE_SHARED;
extern const std::string_view INSTR_RECALL;

extern const std::string_view TOOLS;
extern const std::string_view TOOL_SAVE;
extern const std::string_view TOOL_SAVE_REUSE;
extern const std::string_view TOOL_SAVE_ASK;
extern const std::string_view TOOL_SAVE_TAIL;
