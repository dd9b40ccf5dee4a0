// mcp_engine.h - the engine operations the agent tools call, one per tool.
//
// Each function here is the seam between a tool and exactly one engine
// operation, to which it forwards; the tools see one narrow set of calls
// with the argument forms they use.
//
//   mcp_tags_page   kiv_tags_page(dir, 0, none, limit, ...)  busiest first
//   mcp_timeline    kiv_timeline(index, before, count, none, none, ...)
//   mcp_due         kiv_due(dir, null today, ...)            oldest saved first
//   mcp_find        kiv_find(dir, text, file)                "%ld|%s\n" lines
//   mcp_doc_is_blob kiv_doc_is_blob(dir, value)
//   mcp_locked      secret_is_marked(value)
//   mcp_due_key_check due_key_check(key)
//   mcp_put_value   kiv_put_value(index, keys, text)
//
// None of them takes the index lock except mcp_put_value (through the save).
#pragma once

#include <cstdio>
#include <string_view>

#include "engine/kiv.h"

// Callbacks return 0 to go on; a non-zero result stops the walk and is
// returned.
using mcp_tag_cb = int (*)(std::string_view key, long count, void* user);
using mcp_row_cb = int (*)(long id, std::string_view time, std::string_view keys, std::string_view value,
                           void* user);

// Keys with a live count above 0, busiest first, equal counts in byte order
// of the key; at most limit when limit > 0. 0 / -1.
[[nodiscard]] int mcp_tags_page(kiv_index* index, long limit, mcp_tag_cb cb, void* user);
// Up to count live records with ids below before (<= 0: all), newest first,
// as (id, time, keys, value) of their first line. 0 / -1.
[[nodiscard]] int mcp_timeline(kiv_index* index, long before, long count, mcp_row_cb cb, void* user);
// The timeline row of every live record whose due key has come (today's
// date), ascending ids. 0 / -1.
[[nodiscard]] int mcp_due(kiv_index* index, mcp_row_cb cb, void* user);
// One "%ld|%s\n" line per stored line of a live record whose value contains
// text (ASCII case ignored), in store order. Lines written, or -1.
[[nodiscard]] long mcp_find(kiv_index* index, std::string_view text, std::FILE* out);
// 1 when value is a document path ("blobs/" and a plain file name) whose
// full path can be formed inside this index; else 0.
int mcp_doc_is_blob(kiv_index* index, std::string_view value);
// 1 when value is a locked value (begins with "kivc:"); else 0.
int mcp_locked(std::string_view value);
// -1 not a due: key (any case); 1 a valid date YYYY[-MM[-DD]]; 0 not a date.
int mcp_due_key_check(std::string_view key);
// Saves text as a value, or as a document when it holds an interior line
// feed or is too long for a store line. The record id, or negative;
// index->created tells whether a new record was made.
[[nodiscard]] long mcp_put_value(kiv_index* index, std::string_view keys, std::string_view text);
