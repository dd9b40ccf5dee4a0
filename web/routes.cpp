// routes.cpp - the web API for records and the library.
//
// Each route takes its inputs from the query fields and the framed body,
// calls the engine on the server's index and writes plain lines. Line
// forms (every line ends with LF; the last field runs to the end):
//   recall line     id|value            (with meta=1: id|keys|value)
//   find line       id|value            (with meta=1: id|keys|value)
//   timeline line   id|time|keys|value
//   tag line        count|key
#include "web/routes.h"

#include <sodium.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/edit.h"
#include "engine/list.h"
#include "engine/records.h"
#include "engine/result.h"
#include "engine/store.h"
#include "history/compact.h"
#include "history/del.h"
#include "history/history.h"
#include "platform/platform.h"
#include "views/doc.h"
#include "views/due.h"
#include "views/find.h"
#include "views/stats.h"
#include "web/sync_routes.h"
#include "web/web_engine.h"

namespace {

constexpr size_t kKeyStringMax = 65535;   // one record's key string
constexpr size_t kMetaIdsMax = 512;       // page-keys map
constexpr size_t kDocValueMax = 4094;     // longest document path shown as a document
constexpr size_t kDocFormMax = 36864;     // path, LF and display text
constexpr size_t kDocFormB64Max = 65536;  // its Base64 form
constexpr size_t kLineMax = 65535;        // a timeline line
constexpr size_t kLockedNoteMax = 6000;
constexpr size_t kFindPiece = 65535;

constexpr std::string_view kReservedPrefix = "reserved prefix; kiv writes these itself\n";

// One key: not empty, no blank, no tab.
bool one_key(std::string_view k) { return !k.empty() && k.find_first_of(" \t") == std::string_view::npos; }

// A value only the engine itself writes: a document path or a locked
// document. Saving one by hand would make a second record own another
// record's file, and deleting it would remove or shred that file.
bool reserved_value(std::string_view v) { return v.substr(0, 6) == "blobs/" || v.substr(0, 6) == "kivc:@"; }

// Keys of a recall: split at blanks (a run counts as one; a tab is part of
// a key), at most KIV_GET_KEYS_MAX; the rest are ignored.
std::vector<std::string_view> split_keys(std::string_view text) {
  std::vector<std::string_view> keys;
  size_t i = 0;
  while (i < text.size() && keys.size() < static_cast<size_t>(KIV_GET_KEYS_MAX)) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ') ++j;
    if (j > i) keys.push_back(text.substr(i, j - i));
    i = j;
  }
  return keys;
}

// The ids a recall passes, in its order.
auto collect_ids(std::vector<long>& ids) {
  return [&ids](long id) {
    ids.push_back(id);
    return 0;
  };
}

// A live record: no deletion record, and at least one value in the store.
bool record_exists(kiv_index* index, long id) {
  if (id <= 0 || tomb_contains(index->dir, id) != 0) return false;
  long values = 0;
  return kiv_record(index, id,
                    [&values](long, std::string_view) {
                      ++values;
                      return 0;
                    }) == 0 &&
         values > 0;
}

// The record's keys, blank-separated, in tag-listing order, found by
// testing every key (the slow path the page-keys map exists to avoid).
std::string record_keys(kiv_index* index, long id) {
  std::string out;
  (void)kiv_tags(index->dir, [&](std::string_view key, long) {
    bool found = false;
    auto probe = [&](long got) {
      if (got == id) found = true;
      return got >= id ? 1 : 0;  // ascending: nothing further can match
    };
    if (kiv_get(index, &key, 1, 0, probe) < 0 || !found) return 0;
    size_t need = key.size() + (out.empty() ? 0 : 1);
    if (out.size() + need > kKeyStringMax) return 0;
    if (!out.empty()) out += ' ';
    out += key;
    return 0;
  });
  return out;
}

// The value as the page shows it: a document becomes "kivdoc:" and the
// Base64 of its path, LF and display text, when all of that fits.
std::string show_value(kiv_index* index, std::string_view value) {
  if (value.substr(0, 6) != "blobs/" || value.size() > kDocValueMax) return std::string(value);
  std::string display;
  if (web_eng_doc_display(index, value, display) != 0) return std::string(value);
  std::string text;
  text.reserve(value.size() + 1 + display.size());
  text.append(value).append("\n").append(display);
  if (text.size() > kDocFormMax) return std::string(value);
  size_t b64 = sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_ORIGINAL);
  if (b64 > kDocFormB64Max) return std::string(value);
  std::string out(b64, '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(b64 - 1);  // the encoder's terminating NUL
  return "kivdoc:" + out;
}

std::string timeline_line(kiv_index* index, long id, std::string_view time, std::string_view keys,
                          std::string_view value) {
  std::string line = std::to_string(id);
  line.append("|").append(time).append("|").append(keys).append("|").append(show_value(index, value));
  line += '\n';
  // A display line, not data: an over-long one is shown by its start.
  if (line.size() > kLineMax) {
    line.resize(kLineMax - 1);
    line += '\n';
  }
  return line;
}

// ---------------------------------------------------------------- reading routes

// The page-keys map of GET /api/get?meta=1: for up to kMetaIdsMax records
// of the page, their key strings in one pass over the key lists.
struct page_keys {
  std::vector<long> ids;  // ascending
  std::vector<std::string> keys;
  bool overflow = false;
};

// The keys of each of ids (ascending) into keys (one string per id, keys
// blank-separated, each string at most kKeyStringMax bytes). 0 / -1.
int keys_of_ids(kiv_index* index, const std::vector<long>& ids, std::vector<std::string>& keys) {
  return kiv_keys_of_ids(index->dir, ids.data(), static_cast<long>(ids.size()),
                         [&](long, std::string_view key, long position) {
                           std::string& s = keys[static_cast<size_t>(position)];
                           if (s.size() + key.size() + (s.empty() ? 0 : 1) > kKeyStringMax) return 0;
                           if (!s.empty()) s += ' ';
                           s += key;
                           return 0;
                         }) == 0
             ? 0
             : -1;
}

void route_get(web_ctx& c) {
  web_send_head(*c.out, "text/plain");
  std::vector<std::string_view> keys = split_keys(c.q->keys);
  if (keys.empty()) return;
  const int n = static_cast<int>(keys.size());

  std::unique_ptr<page_keys> map;
  if (c.q->meta) {
    map = std::make_unique<page_keys>();
    page_keys& m = *map;
    auto page_id = [&m](long id) {
      if (!m.ids.empty() && id <= m.ids.back()) return 0;
      if (m.ids.size() == kMetaIdsMax) {
        m.overflow = true;
        return 1;
      }
      m.ids.push_back(id);
      return 0;
    };
    if (kiv_get_page(c.index, keys.data(), n, c.q->any, c.q->after, c.q->count, page_id) < 0 || m.overflow ||
        m.ids.empty()) {
      map.reset();
    } else {
      m.keys.assign(m.ids.size(), std::string());
      if (keys_of_ids(c.index, m.ids, m.keys) != 0) map.reset();
    }
  }

  std::vector<long> ids;
  if (kiv_get_page(c.index, keys.data(), n, c.q->any, c.q->after, c.q->count, collect_ids(ids)) < 0) return;
  // The values of every record found, read in one batch (one pass for all
  // multi-link records), each record's lines written once its values are in.
  std::vector<std::string> values;
  (void)kiv_records(
      c.index, ids,
      [&values](long, std::string_view value) {
        values.emplace_back(value);
        return 0;
      },
      [&](long id) {
        std::string keystr;
        if (c.q->meta) {
          auto it =
              map ? std::lower_bound(map->ids.begin(), map->ids.end(), id) : std::vector<long>::iterator();
          if (map && it != map->ids.end() && *it == id)
            keystr = map->keys[static_cast<size_t>(it - map->ids.begin())];
          else
            keystr = record_keys(c.index, id);
        }
        for (const std::string& value : values) {
          std::string line = std::to_string(id) + "|";
          if (c.q->meta) line.append(keystr).append("|");
          line.append(show_value(c.index, value)).append("\n");
          web_write(*c.out, line);
          if (c.out->failed) return 1;
        }
        values.clear();
        return 0;
      });
}

// Copies a report file to the connection in pieces.
void copy_file(web_ctx& c, std::FILE* f, size_t piece) {
  std::rewind(f);
  std::vector<char> buf(piece);
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) {
    web_write(*c.out, std::string_view(buf.data(), n));
    if (c.out->failed) return;
  }
}

// Find lines held back for their keys (GET /api/find with meta=1): the keys
// of a batch of records are read in one pass over the key lists.
struct find_batch {
  std::vector<long> ids;                            // as met; a link added later comes after higher ids
  std::vector<std::pair<long, std::string>> lines;  // id, value
  size_t bytes = 0;
};
constexpr size_t kFindBatchBytes = 1 << 20;

// Writes the batch as id|keys|value lines. false when the answer failed.
bool flush_find_batch(web_ctx& c, find_batch& b) {
  if (b.lines.empty()) return true;
  std::sort(b.ids.begin(), b.ids.end());
  b.ids.erase(std::unique(b.ids.begin(), b.ids.end()), b.ids.end());
  std::vector<std::string> keys(b.ids.size());
  if (keys_of_ids(c.index, b.ids, keys) != 0) return false;
  for (const auto& [id, value] : b.lines) {
    size_t at = static_cast<size_t>(std::lower_bound(b.ids.begin(), b.ids.end(), id) - b.ids.begin());
    web_write(*c.out, std::to_string(id) + "|" + keys[at] + "|" + value + "\n");
    if (c.out->failed) return false;
  }
  b = find_batch();
  return true;
}

void route_find(web_ctx& c) {
  std::unique_ptr<std::FILE, file_closer> f(kiv_tmpfile());
  web_send_head(*c.out, "text/plain");
  if (!f) return;
  if (kiv_find(c.index->dir, c.q->q, f.get()) < 0 || std::fflush(f.get()) != 0) return;
  if (c.q->key.empty() && !c.q->meta) {
    copy_file(c, f.get(), 8192);
    return;
  }
  std::vector<long> under;
  if (!c.q->key.empty()) {
    std::string_view key = c.q->key;
    if (kiv_get(c.index, &key, 1, 0, collect_ids(under)) < 0) return;
  }
  std::rewind(f.get());
  std::vector<char> piece(kFindPiece + 1);
  bool line_start = true, sending = false;
  std::string line;  // with meta: the line being read, whole
  find_batch batch;
  while (std::fgets(piece.data(), static_cast<int>(piece.size()), f.get())) {
    std::string_view part(piece.data(), std::strlen(piece.data()));
    if (line_start) {
      long id = http_parse_long(part);
      // Lines come in store order: a link added to a record later comes
      // after records with higher ids, so every line is looked up.
      sending = c.q->key.empty() || std::binary_search(under.begin(), under.end(), id);
    }
    line_start = !part.empty() && part.back() == '\n';
    if (!sending) continue;
    if (!c.q->meta) {
      web_write(*c.out, part);
      if (c.out->failed) return;
      continue;
    }
    line.append(part);
    if (!line_start) continue;
    line.pop_back();
    size_t bar = line.find('|');
    long id = http_parse_long(line);
    if (bar != std::string::npos && id > 0) {
      batch.ids.push_back(id);
      batch.bytes += line.size();
      batch.lines.emplace_back(id, line.substr(bar + 1));
    }
    line.clear();
    if ((batch.lines.size() >= kMetaIdsMax || batch.bytes >= kFindBatchBytes) && !flush_find_batch(c, batch))
      return;
  }
  (void)flush_find_batch(c, batch);
}

void route_version(web_ctx& c) {
  web_ok_text(
      c, std::string("engine: ") + kiv_version() + "\nformat: v" + std::to_string(KIV_FORMAT_VERSION) + "\n");
}

void route_stats(web_ctx& c) {
  std::unique_ptr<std::FILE, file_closer> f(kiv_tmpfile());
  web_send_head(*c.out, "text/plain");
  if (!f) return;
  if (kiv_stats(c.index->dir, f.get()) != 0 || std::fflush(f.get()) != 0) return;
  copy_file(c, f.get(), 512);
}

void route_keys(web_ctx& c) {
  web_send_head(*c.out, "text/plain");
  if (c.q->id <= 0) return;
  web_write(*c.out, record_keys(c.index, c.q->id));
}

void route_doc(web_ctx& c) {
  std::string text;
  if (c.q->v.substr(0, 6) != "blobs/" || web_eng_doc_text(c.index, c.q->v, text) != 0) {
    web_bare(c, "404 Not Found", "not editable here\n");
    return;
  }
  web_ok_text(c, text);
}

// The last raw (undecoded) value of NAME in QUERY, as the parser keeps the
// last of a parameter given twice.
std::string_view raw_param(std::string_view query, std::string_view name) {
  std::string_view found;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == name) found = piece.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return found;
}

// Whether an absolute path names something on this machine, for the page's
// "not on this device" mark. The answer is one word ("yes", "no", or
// "unknown" when the status cannot be read, say for want of permission)
// and nothing more: no size, no kind, no listing. The path is looked at with
// a status call only and never opened. Refused: a relative path (it would
// name whatever lies under the server's working directory), a "." or ".."
// step, a NUL (which the decoder would cut the path at, so it is looked
// for in the raw text), and a path too long for the platform.
void route_exists(web_ctx& c) {
  const std::string& path = c.q->v;
  std::string_view raw = raw_param(c.req->query, "v");
  bool ok = web_path_absolute(path) && path.size() < KIV_PATH_MAX &&
            raw.find("%00") == std::string_view::npos && raw.find('\0') == std::string_view::npos;
  for (size_t i = 0; ok && i < path.size();) {
    size_t j = path.find_first_of("/\\", i);
    if (j == std::string::npos) j = path.size();
    std::string_view step(path.data() + i, j - i);
    if (step == "." || step == "..") ok = false;
    i = j + 1;
  }
  if (!ok) {
    web_bare(c, "400 Bad Request", "bad path\n");
    return;
  }
  fs_info info;
  const int st = fs_stat(path, info);
  web_ok_text(c, st > 0 ? "yes\n" : st == 0 ? "no\n" : "unknown\n");
}

// The timeline rows of a walk, each written as the page reads it; the walk
// stops when the answer fails.
auto timeline_rows(web_ctx& c) {
  return [&c](long id, std::string_view time, std::string_view keys, std::string_view value) {
    web_write(*c.out, timeline_line(c.index, id, time, keys, value));
    return c.out->failed ? 1 : 0;
  };
}

int clamp_int(long n) { return n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : static_cast<int>(n); }

void route_timeline(web_ctx& c) {
  web_send_head(*c.out, "text/plain");
  const int count = clamp_int(c.q->count);
  if (!c.q->key.empty())
    (void)kiv_timeline_key(c.index, c.q->key, c.q->before, count, c.q->from, c.q->to, timeline_rows(c));
  else
    (void)kiv_timeline(c.index, c.q->before, count, c.q->from, c.q->to, timeline_rows(c));
}

void route_due(web_ctx& c) {
  web_send_head(*c.out, "text/plain");
  (void)kiv_due(c.index->dir, nullptr, timeline_rows(c));
}

void route_tags(web_ctx& c) {
  web_send_head(*c.out, "text/plain");
  auto sink = [&](std::string_view key, long count) {
    std::string line = std::to_string(count);
    line.append("|").append(key).append("\n");
    web_write(*c.out, line);
    return c.out->failed ? 1 : 0;
  };
  if (!c.q->prefix.empty()) {
    int n = (c.q->count >= 1 && c.q->count <= 32) ? static_cast<int>(c.q->count) : 6;
    (void)kiv_tags_prefix(c.index->dir, c.q->prefix, n, sink);
  } else {
    std::string_view after_key = c.q->afterk;
    (void)kiv_tags_page(c.index->dir, c.q->afterc, c.q->afterk.empty() ? nullptr : &after_key, c.q->count,
                        sink);
  }
}

void route_where(web_ctx& c) { web_ok_text(c, c.index->dir); }

// ---------------------------------------------------------------- saving and revealing

void route_put(web_ctx& c) {
  std::string_view body = c.req->body;
  long r;
  if (!c.q->enc) {
    if (reserved_value(body)) {
      web_bare(c, "400 Bad Request", kReservedPrefix);
      return;
    }
    r = kiv_put_value(c.index, c.q->keys, body);
  } else {
    // The body is the password, LF, the note. Both stay in the request
    // buffer, which is wiped after the request.
    size_t lf = body.find('\n');
    if (lf == std::string_view::npos) {
      web_bare(c, "500 Internal Server Error", "nothing was saved\n");
      return;
    }
    std::string_view password = body.substr(0, lf), note = body.substr(lf + 1);
    if (password.empty()) {
      web_bare(c, "400 Bad Request", "Enter a password to lock it.\n");
      return;
    }
    if (note.size() > kLockedNoteMax) {
      web_bare(
          c, "413 Payload Too Large",
          "A locked note holds about 6000 letters, fewer in other alphabets. Split it, or save it without a "
          "password.\n");
      return;
    }
    std::string locked;
    if (web_eng_encrypt(password, note, locked) != 0) {
      web_wipe(locked);
      web_bare(c, "500 Internal Server Error", "nothing was saved\n");
      return;
    }
    r = kiv_put(c.index, c.q->keys, locked);
    web_wipe(locked);
  }
  if (r <= 0 && r != KIV_STORED_NOT_FILED) {
    web_bare(c, "500 Internal Server Error", "nothing was saved\n");
    return;
  }
  // The engine says whether this save made the record; counting records
  // before and after would be fooled by another process saving meanwhile.
  web_ok_text(c, c.index->created ? "saved 1 record(s)\n" : "merged with an existing record\n");
}

void route_reveal(web_ctx& c) {
  web_send_head(*c.out, "text/plain");
  std::string_view body = c.req->body;
  size_t lf = body.find('\n');
  if (lf == std::string_view::npos) return;
  std::string clear;
  if (web_eng_decrypt(body.substr(0, lf), body.substr(lf + 1), clear) == 0 && !clear.empty())
    web_write(*c.out, clear);
  web_wipe(clear);
}

// ---------------------------------------------------------------- edits and deletions

void route_del(web_ctx& c) {
  const long id = c.q->id;
  if (id <= 0) {
    web_bare(c, "400 Bad Request", "cannot delete\n");
    return;
  }
  if (!record_exists(c.index, id)) {
    web_write(*c.out, "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n");
    web_write(*c.out, "no record " + std::to_string(id) + "\n");
    return;
  }
  if (kiv_del(c.index, id) == 0)
    web_ok_text(c, "deleted\n");
  else
    web_bare(c, "400 Bad Request", "cannot delete\n");
}

void route_update(web_ctx& c) {
  if (c.q->id > 0 && !c.q->keys.empty() && kiv_update(c.index, c.q->id, c.q->keys) == 0) {
    web_ok_text(c, "updated\n");
    return;
  }
  web_bare(c, "400 Bad Request", "Couldn't update the tags.\n");
}

void route_untag(web_ctx& c) {
  int n = one_key(c.q->keys) ? kiv_untag_key(c.index, c.q->keys) : -1;
  if (n < 0) {
    web_bare(c, "400 Bad Request", "cannot untag\n");
    return;
  }
  web_ok_text(c, "untagged " + std::to_string(n) + "\n");
}

void route_rename_tag(web_ctx& c) {
  int n = one_key(c.q->keys) && !c.q->to.empty() ? kiv_rename_key(c.index, c.q->keys, c.q->to) : -1;
  if (n < 0) {
    web_bare(c, "400 Bad Request", "cannot rename\n");
    return;
  }
  web_ok_text(c, "renamed " + std::to_string(n) + "\n");
}

bool id_separator(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; }

void route_del_ids(web_ctx& c) {
  std::string_view body = c.req->body;
  long deleted = 0;
  size_t i = 0;
  for (;;) {
    while (i < body.size() && id_separator(body[i])) ++i;
    if (i == body.size()) break;
    // A decimal number, optionally signed: one that is not above 0 is
    // skipped, not the end of the list.
    size_t j = i;
    if (j < body.size() && (body[j] == '-' || body[j] == '+')) ++j;
    const size_t digits = j;
    while (j < body.size() && body[j] >= '0' && body[j] <= '9') ++j;
    if (j == digits || (j < body.size() && !id_separator(body[j]))) break;
    long id = http_parse_long(body.substr(i, j - i));
    if (id > 0 && record_exists(c.index, id) && kiv_del(c.index, id) == 0) ++deleted;
    i = j;
  }
  web_ok_text(c, "deleted " + std::to_string(deleted) + "\n");
}

void route_del_under(web_ctx& c) {
  std::string_view key = c.q->keys;
  if (!one_key(key)) {
    web_bare(c, "400 Bad Request", "cannot delete\n");
    return;
  }
  // The engine hands each deleted record's values to the discard hook only
  // after its tombstone is written, so a deletion that fails part way never
  // leaves a live record whose document file is gone.
  int n = kiv_del_key(c.index, key);
  if (n < 0) {
    web_bare(c, "400 Bad Request", "cannot delete\n");
    return;
  }
  web_ok_text(c, "deleted " + std::to_string(n) + "\n");
}

void route_compact(web_ctx& c) {
  if ((c.q->forget ? kiv_compact_purge(c.index) : kiv_compact(c.index)) != 0) {
    web_bare(c, "500 Internal Server Error", "could not clean up\n");
    return;
  }
  web_ok_text(c, c.q->forget ? "cleaned and forgotten\n" : "cleaned\n");
}

void route_setvalue(web_ctx& c) {
  std::string_view body = c.req->body;
  size_t lf = body.find('\n');
  if (c.q->id <= 0 || lf == std::string_view::npos) {
    web_bare(c, "400 Bad Request", "Couldn't update the text.\n");
    return;
  }
  std::string_view old_value = body.substr(0, lf), new_text = body.substr(lf + 1);
  if (reserved_value(new_text)) {
    web_bare(c, "400 Bad Request", kReservedPrefix);
    return;
  }
  switch (kiv_set_value_text(c.index, c.q->id, old_value, new_text)) {
    case 0:
      web_ok_text(c, "updated\n");
      return;
    case KIV_VALUE_HELD:
      web_bare(c, "400 Bad Request",
               "An item already holds that text: another one, or this one as another link.\n");
      return;
    case KIV_VALUE_HELD_DELETED:
      web_bare(c, "400 Bad Request", "A deleted item still holds that text. Run Free up space first.\n");
      return;
    default:
      web_bare(c, "400 Bad Request", "Couldn't update the text.\n");
  }
}

// ---------------------------------------------------------------- the library

// The message refusing a library path, or null when it may be opened.
const char* library_path_refusal(const std::string& p) {
  if (!web_path_absolute(p)) return "the index path must be absolute";
  for (unsigned char ch : p)
    if (ch < 32 || ch == 127) return "the index path holds a control byte";
  if (p.size() >= KIV_PATH_MAX) return "the index path is too long";
  fs_info info;
  int st = fs_stat(p, info);
  if (st == 1) {
    if (!info.is_dir) return "that path is not a directory";
    // Another user, or anyone at all, could change such an index under the
    // user's feet, or plant files the server then acts on.
    if (info.uid != kiv_user_id()) return "that folder belongs to another user";
    if (info.mode & 002) return "anyone may write that folder (to fix: chmod o-w)";
    return nullptr;
  }
  size_t slash = p.rfind('/');
  std::string parent = slash == std::string::npos ? std::string() : slash == 0 ? "/" : p.substr(0, slash);
  if (parent.empty() || !fs_is_dir(parent)) return "no such directory to create the index in";
  return nullptr;
}

void route_store(web_ctx& c) {
  std::string_view body = c.req->body;
  size_t b = 0, e = body.size();
  while (b < e && (body[b] == ' ' || body[b] == '\t')) ++b;
  while (e > b && (body[e - 1] == ' ' || body[e - 1] == '\t' || body[e - 1] == '\r' || body[e - 1] == '\n'))
    --e;
  const std::string path(body.substr(b, e - b));
  const std::string previous = c.index->dir;
  if (path.empty() || path == previous) {
    web_ok_text(c, previous);
    return;
  }
  if (const char* why = library_path_refusal(path)) {
    web_bare(c, "400 Bad Request", std::string(why) + "\n");
    return;
  }
  // The discard hook belongs to the program, not to one index: carry it
  // over to whichever index ends up open.
  const kiv_discard_cb hook = c.index->on_discard;
  void* const hook_data = c.index->on_discard_data;
  kiv_close(c.index);
  if (kiv_open(c.index, path.c_str()) != 0) {
    if (kiv_open(c.index, previous.c_str()) == 0) kiv_on_discard(c.index, hook, hook_data);
    web_bare(c, "400 Bad Request", "cannot open that index\n");
    return;
  }
  kiv_on_discard(c.index, hook, hook_data);
  if (c.remember) (void)c.remember(c.index->dir);
  web_ok_text(c, c.index->dir);
}

struct route_entry {
  std::string_view method, path;
  web_route_fn fn;
};

constexpr route_entry kRoutes[] = {
    {"GET", "/api/get", route_get},
    {"GET", "/api/find", route_find},
    {"GET", "/api/version", route_version},
    {"GET", "/api/stats", route_stats},
    {"GET", "/api/keys", route_keys},
    {"GET", "/api/doc", route_doc},
    {"GET", "/api/timeline", route_timeline},
    {"GET", "/api/due", route_due},
    {"GET", "/api/tags", route_tags},
    {"GET", "/api/where", route_where},
    {"GET", "/api/exists", route_exists},
    {"POST", "/api/put", route_put},
    {"POST", "/api/reveal", route_reveal},
    {"POST", "/api/del", route_del},
    {"POST", "/api/update", route_update},
    {"POST", "/api/untag", route_untag},
    {"POST", "/api/rename-tag", route_rename_tag},
    {"POST", "/api/del-ids", route_del_ids},
    {"POST", "/api/del-under", route_del_under},
    {"POST", "/api/compact", route_compact},
    {"POST", "/api/setvalue", route_setvalue},
    {"POST", "/api/store", route_store},
};

}  // namespace

bool web_path_absolute(std::string_view p) {
  const bool drive = p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) &&
                     p[1] == ':' && (p[2] == '/' || p[2] == '\\');
  return (!p.empty() && p[0] == '/') || drive;
}

web_route_fn web_route_find(std::string_view method, std::string_view path) {
  for (const route_entry& r : kRoutes)
    if (r.method == method && r.path == path) return r.fn;
  return web_sync_route_find(method, path);
}
