// mcp_tools.cpp - the tools behind tools/call: recall, find, tags, timeline,
// due and save.
//
// Each tool checks its arguments strictly, runs one engine operation and
// answers with one text result of plain lines. Refusals are tool results
// with isError, never JSON-RPC errors, and are decided before any row is
// written; a refused call leaves the index untouched. Rows go straight into
// the reply as the engine calls back: the engine is asked for one row more
// than the limit, and that extra row is what turns into the stop line.
#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>

#include "engine/kiv.h"
#include "engine/list.h"
#include "mcp/mcp_server.h"
#include "platform/platform.h"
#include "secrets/secret.h"
#include "views/doc.h"
#include "views/due.h"
#include "views/find.h"

namespace {

constexpr long ROWS_MAX = 1000;
constexpr int KEYS_MAX = KIV_GET_KEYS_MAX;  // 64
constexpr long DUE_ROWS = 20;
constexpr size_t FIND_LINE_MAX = 65576;
constexpr std::string_view STOP_LINE = "(stopped at the limit; there may be more)\n";
constexpr std::string_view LOCKED_SHOWN = "kivc: (encrypted, hidden)";
constexpr std::string_view ESCAPING_SHOWN = "[document path withheld: escapes the index]";

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim_end(std::string_view v) {
  while (!v.empty() && is_blank(v.back())) v.remove_suffix(1);
  return v;
}

// ---------------------------------------------------------------- refusals

// A refusal is written as pieces, so argument text of any length goes out
// through jout without a bounded format buffer.
void refuse(mcp_server& s, std::initializer_list<std::string_view> pieces) {
  text_open(s);
  for (std::string_view p : pieces) jout(*s.out, p);
  text_close(s, true);
}

std::string num(long n) { return std::to_string(n); }

// ---------------------------------------------------------------- shown values

// A locked value never leaves the server; a document path that does not
// name a file inside this index is withheld rather than handed to an agent
// that might open it.
void write_value(mcp_server& s, std::string_view value) {
  if (secret_is_marked(value))
    jout(*s.out, LOCKED_SHOWN);
  else if (starts_with(value, "blobs/") && !kiv_doc_is_blob(s.index->dir, value))
    jout(*s.out, ESCAPING_SHOWN);
  else
    jout(*s.out, value);
}

// ---------------------------------------------------------------- argument checks

// Every member name of args must be one of names.
bool args_ok(mcp_server& s, std::string_view tool, int args, std::initializer_list<std::string_view> names) {
  const json_table& t = *s.table;
  if (args < 0) return true;
  for (int k = t.v[args].first_child; k >= 0; k = t.v[k].next) {
    std::string_view n = t.v[k].member_name();
    if (std::find(names.begin(), names.end(), n) != names.end()) continue;
    text_open(s);
    jout(*s.out, tool);
    jout(*s.out, " has no argument ");
    jout(*s.out, n);
    jout(*s.out, "; it takes ");
    if (names.size() == 0) jout(*s.out, "none");
    bool first = true;
    for (std::string_view a : names) {
      if (!first) jout(*s.out, " ");
      jout(*s.out, a);
      first = false;
    }
    text_close(s, true);
    return false;
  }
  return true;
}

// A row limit: absent takes def; present must be a number written as a
// whole number from 1 to ROWS_MAX. The integer value saturates in the
// reader, so no written number can wrap into range.
bool rows_arg(mcp_server& s, int args, std::string_view name, long def, long* out) {
  const json_table& t = *s.table;
  int k = jget(t, args, name);
  if (k < 0) {
    *out = def;
    return true;
  }
  const json_value& v = t.v[k];
  if (v.kind != JSON_NUMBER || !v.whole || v.ival < 1 || v.ival > ROWS_MAX) {
    refuse(s, {name, " must be a whole number from 1 to ", num(ROWS_MAX), ", written as a number"});
    return false;
  }
  *out = static_cast<long>(v.ival);
  return true;
}

struct key_list {
  std::string_view keys[KEYS_MAX];
  int n = 0;
  long total = 0;  // keys seen, also beyond KEYS_MAX
  void add(std::string_view k) {
    if (n < KEYS_MAX) keys[n++] = k;
    ++total;
  }
};

// Splits at blanks (and tabs when tabs_split); returns the tokens added.
int split_keys(std::string_view text, bool tabs_split, key_list& out) {
  int added = 0;
  size_t i = 0;
  auto sep = [&](char c) { return c == ' ' || (tabs_split && c == '\t'); };
  while (i < text.size()) {
    while (i < text.size() && sep(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !sep(text[j])) ++j;
    if (j > i) {
      out.add(text.substr(i, j - i));
      ++added;
    }
    i = j;
  }
  return added;
}

bool key_byte_bad(unsigned char b) { return b <= 32 || b == '/' || b == '\\' || b == '|' || b == 0x7F; }

// The keys argument of recall and save, with every key checked.
bool keys_arg(mcp_server& s, int args, key_list& out) {
  const json_table& t = *s.table;
  int k = jget(t, args, "keys");
  if (k < 0) return true;
  const json_value& v = t.v[k];
  static constexpr std::string_view NOT_KEYS =
      "keys must be an array of strings (or one string with blanks between the keys)";
  if (v.kind == JSON_STRING) {
    split_keys(v.str(), true, out);
  } else if (v.kind == JSON_ARRAY) {
    int bad = 0, good = 0;
    // A tab inside an element stays in the key (and is refused below): an
    // element is one key, split only where the agent put blanks.
    for (int e = v.first_child; e >= 0; e = t.v[e].next) {
      if (t.v[e].kind == JSON_STRING && split_keys(t.v[e].str(), false, out) > 0)
        ++good;
      else
        ++bad;
    }
    if (bad > 0 && good == 0) {
      refuse(s, {NOT_KEYS});
      return false;
    }
    if (bad > 0) {
      refuse(s, {"keys holds an empty or non-string element"});
      return false;
    }
  } else {
    refuse(s, {NOT_KEYS});
    return false;
  }
  if (out.total > KEYS_MAX) {
    refuse(s, {"at most ", num(KEYS_MAX), " keys in one call"});
    return false;
  }
  for (int i = 0; i < out.n; ++i) {
    std::string_view key = out.keys[i];
    if (key.size() > 1 && key[0] == '-') {
      refuse(
          s,
          {"a key cannot begin with '-': kiv reads that as detaching the key, and files nothing under it: ",
           key.substr(0, 60)});
      return false;
    }
    bool bad = key[0] == '.';
    for (char c : key) bad = bad || key_byte_bad(static_cast<unsigned char>(c));
    if (bad) {
      refuse(s,
             {"the index would file that key under another name: a key cannot hold '/', '\\', '|', a tab or "
              "any other control byte, or begin with '.': ",
              key.substr(0, 60)});
      return false;
    }
    if (key.size() > KIV_KEY_MAX) {
      refuse(s, {"a key is at most ", num(KIV_KEY_MAX), " bytes; that one is ",
                 num(static_cast<long>(key.size())), ": ", key.substr(0, 40)});
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------- rows

struct rows {
  mcp_server* s;
  long limit;
  long count = 0;
  bool stopped = false;
  // True when a row may be written; false (and stopped) for the row past
  // the limit.
  bool take() {
    if (count >= limit) {
      stopped = true;
      return false;
    }
    ++count;
    return true;
  }
  void finish(std::string_view empty_text) {
    if (stopped) jout(*s->out, STOP_LINE);
    if (count == 0 && !stopped) jout(*s->out, empty_text);
  }

  // The walks' rows; each returns 1 to stop the walk past the limit.
  int value_row(long id, std::string_view value) {
    if (!take()) return 1;
    jout_long(*s->out, id);
    jout(*s->out, "|");
    write_value(*s, value);
    jout(*s->out, "\n");
    return 0;
  }
  int record_rows(long id) {
    if (stopped) return 1;
    (void)kiv_record(s->index, id,
                     [this](long got, std::string_view value) { return value_row(got, value); });
    return stopped ? 1 : 0;
  }
  int timeline_row(long id, std::string_view time, std::string_view keys, std::string_view value) {
    if (!take()) return 1;
    json_out& o = *s->out;
    jout_long(o, id);
    jout(o, "|");
    jout(o, time);
    jout(o, "|");
    jout(o, keys);
    jout(o, "|");
    write_value(*s, value);
    jout(o, "\n");
    return 0;
  }
  int tag_row(std::string_view key, long n) {
    if (!take()) return 1;
    jout_long(*s->out, n);
    jout(*s->out, "|");
    jout(*s->out, key);
    jout(*s->out, "\n");
    return 0;
  }
  // timeline_row as a callable for the row walks.
  auto timeline_rows() {
    return [this](long id, std::string_view time, std::string_view keys, std::string_view value) {
      return timeline_row(id, time, keys, value);
    };
  }
};

// ---------------------------------------------------------------- the tools

void tool_recall(mcp_server& s, int args) {
  const json_table& t = *s.table;
  if (!args_ok(s, "recall", args, {"keys", "match", "limit"})) return;
  key_list keys;
  if (!keys_arg(s, args, keys)) return;
  if (keys.n == 0) return refuse(s, {"recall needs at least one key"});
  int any = 0;
  int m = jget(t, args, "match");
  if (m >= 0) {
    if (t.v[m].kind != JSON_STRING) return refuse(s, {"match must be the string all or any"});
    std::string_view mv = t.v[m].str();
    if (mv == "any")
      any = 1;
    else if (mv != "all")
      return refuse(s,
                    {"match ", mv, " is neither all (records under every key) nor any (under any of them)"});
  }
  long limit;
  if (!rows_arg(s, args, "limit", 200, &limit)) return;
  text_open(s);
  rows r{&s, limit};
  (void)kiv_get_page(s.index, keys.keys, keys.n, any, 0, limit + 1,
                     [&r](long id) { return r.record_rows(id); });
  r.finish("no match");
  text_close(s, false);
}

void tool_find(mcp_server& s, int args) {
  const json_table& t = *s.table;
  if (!args_ok(s, "find", args, {"text", "limit"})) return;
  std::string_view text;
  if (!jget_string(t, args, "text", &text) || text.empty()) return refuse(s, {"find needs text"});
  long limit;
  if (!rows_arg(s, args, "limit", 50, &limit)) return;
  std::unique_ptr<std::FILE, file_closer> f(kiv_tmpfile());
  if (!f) return refuse(s, {"find: no temporary file"});
  if (kiv_find(s.index->dir, text, f.get()) < 0 || std::fflush(f.get()) != 0) {
    // Not "no match": the agent must not conclude the text is absent.
    return refuse(s, {"find failed: the index could not be read"});
  }
  std::rewind(f.get());
  std::string buf(FIND_LINE_MAX + 2, '\0');
  text_open(s);
  rows r{&s, limit};
  bool any_line = false;
  while (std::fgets(buf.data(), static_cast<int>(buf.size()), f.get())) {
    std::string_view line(buf.data());
    bool whole = !line.empty() && line.back() == '\n';
    if (!whole && line.size() == buf.size() - 1) {
      // Longer than any store line can make; its rest is skipped, never
      // shown as a line of its own.
      int c;
      while ((c = std::fgetc(f.get())) != EOF && c != '\n') {
      }
    }
    while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (r.count >= limit) {
      r.stopped = true;
      break;
    }
    any_line = true;
    size_t bar = line.find('|');
    if (bar == std::string_view::npos) {
      jout(*s.out, line);
      jout(*s.out, "\n");
      continue;
    }
    ++r.count;
    jout(*s.out, line.substr(0, bar + 1));
    write_value(s, line.substr(bar + 1));
    jout(*s.out, "\n");
  }
  if (r.stopped) jout(*s.out, STOP_LINE);
  if (!any_line && !r.stopped) jout(*s.out, "no match");
  text_close(s, false);
}

void tool_tags(mcp_server& s, int args) {
  if (!args_ok(s, "tags", args, {"limit"})) return;
  long limit;
  if (!rows_arg(s, args, "limit", 200, &limit)) return;
  text_open(s);
  rows r{&s, limit};
  (void)kiv_tags_page(s.index->dir, 0, nullptr, limit + 1,
                      [&r](std::string_view key, long n) { return r.tag_row(key, n); });
  r.finish("the index has no keys yet");
  text_close(s, false);
}

void tool_timeline(mcp_server& s, int args) {
  const json_table& t = *s.table;
  if (!args_ok(s, "timeline", args, {"count", "limit"})) return;
  long count = 20, limit = 20;
  if (!rows_arg(s, args, "count", 20, &count)) return;
  if (!rows_arg(s, args, "limit", 20, &limit)) return;
  bool has_count = jget(t, args, "count") >= 0, has_limit = jget(t, args, "limit") >= 0;
  if (has_count && has_limit && count != limit) return refuse(s, {"timeline takes count or limit, not both"});
  long n = has_count ? count : limit;
  text_open(s);
  rows r{&s, n};
  (void)kiv_timeline(s.index, 0, static_cast<int>(n + 1), {}, {}, r.timeline_rows());
  r.finish("the index is empty");
  text_close(s, false);
}

void tool_due(mcp_server& s, int args) {
  if (!args_ok(s, "due", args, {})) return;
  text_open(s);
  rows r{&s, DUE_ROWS};
  (void)kiv_due(s.index->dir, nullptr, r.timeline_rows());
  r.finish("nothing is due");
  text_close(s, false);
}

// ---------------------------------------------------------------- save

// 1 when a record under all the keys already holds value (as saved: its
// trailing blanks cut).
bool held_under(kiv_index* index, const key_list& keys, std::string_view value) {
  bool found = false;
  (void)kiv_get_page(index, keys.keys, keys.n, 0, 0, 0, [&](long id) {
    (void)kiv_record(index, id, [&](long, std::string_view v) {
      found = v == value;
      return found ? 1 : 0;
    });
    return found ? 1 : 0;
  });
  return found;
}

void tool_save(mcp_server& s, int args) {
  const json_table& t = *s.table;
  if (!s.rw) return refuse(s, {"this index is read-only: restart the server as 'kiv --mcp rw' to save"});
  if (!args_ok(s, "save", args, {"value", "keys"})) return;
  std::string_view value;
  if (!jget_string(t, args, "value", &value) || value.empty()) return refuse(s, {"save needs a value"});
  if (trim_end(value).empty())
    return refuse(s, {"save needs a value with something in it: this one is blank space only"});
  if (starts_with(value, "kivc:") || starts_with(value, "blobs/"))
    return refuse(s, {"reserved prefix; kiv writes these itself"});
  key_list keys;
  if (!keys_arg(s, args, keys)) return;
  if (keys.n == 0) {
    if (s.shared)
      return refuse(
          s, {"save needs at least one key: choose from the keys tags already lists, several separated "
              "by spaces"});
    return refuse(
        s, {"save needs at least one key: ask which keys to file it under, several separated by spaces, "
            "and offer the keys tags already lists"});
  }
  std::string joined;
  for (int i = 0; i < keys.n; ++i) {
    size_t add = keys.keys[i].size() + (joined.empty() ? 0 : 1);
    if (joined.size() + add > KIV_KEYS_TEXT_MAX) break;
    if (!joined.empty()) joined += ' ';
    joined += keys.keys[i];
  }
  const bool held = held_under(s.index, keys, trim_end(value));

  long id = kiv_put_value(s.index, joined, value);
  if (id < 0) return refuse(s, {"save failed: the index refused this value"});

  text_open(s);
  json_out& o = *s.out;
  if (s.index->created) {
    jout(o, "saved as record ");
    jout_long(o, id);
    jout(o, " under ");
    jout(o, joined);
  } else {
    std::string now;
    int r = kiv_timeline(s.index, id + 1, 1, {}, {},
                         [&now](long, std::string_view, std::string_view keys_now, std::string_view) {
                           now = std::string(keys_now);
                           return 0;  // the walk passes one row; a non-zero result would read as a failure
                         });
    if (r != 0 || now.empty()) now = joined;
    if (held) {
      jout(o, "record ");
      jout_long(o, id);
      jout(o, " already holds this value under ");
      jout(o, now);
      jout(o, "; nothing added");
    } else {
      jout(o, "added ");
      jout(o, joined);
      jout(o, " to existing record ");
      jout_long(o, id);
      jout(o, ", now under ");
      jout(o, now);
    }
  }
  if (value.find('\n') != std::string_view::npos) {
    std::string path;
    (void)kiv_record(s.index, id, [&path](long, std::string_view v) {
      if (!starts_with(v, "blobs/")) return 0;
      path = std::string(v);
      return 1;
    });
    if (!path.empty()) {
      jout(o, " as document ");
      write_value(s, path);
      jout(o, " (find does not search inside documents)");
    }
  }
  for (int i = 0; i < keys.n; ++i) {
    if (due_key_check(keys.keys[i]) == 0) {
      jout(o, "; ");
      jout(o, keys.keys[i]);
      jout(o, " is not a date, so it never comes due; a reminder is due:YYYY[-MM[-DD]]");
      break;
    }
  }
  text_close(s, false);
}

}  // namespace

int mcp_tool_call(mcp_server& s, std::string_view name, int args) {
  static const struct {
    std::string_view name;
    void (*run)(mcp_server&, int);
  } tools[] = {{"recall", tool_recall},     {"find", tool_find}, {"tags", tool_tags},
               {"timeline", tool_timeline}, {"due", tool_due},   {"save", tool_save}};
  for (const auto& tool : tools) {
    if (tool.name == name) {
      tool.run(s, args);
      return 0;
    }
  }
  return -1;
}
