// bookmarks.cpp - the bookmarks HTML and CSV link-list import.
#include "exchange/bookmarks.h"

#include <cstring>

#include "engine/key.h"
#include "engine/list.h"
#include "engine/store.h"
#include "platform/log.h"
#include "platform/platform.h"

namespace {

// Turns a bookmarks HTML page or a CSV link list into spool lines of time, tags and value, then
// merges that spool into the index. import_bookmarks opens the file and words the errors;
// import_links_src looks at the first bytes, picks bm_parse or csv_parse, and gives it a sink that
// writes through spool_put. Both parsers pull single bytes from an import_source and keep their
// counts in an import_parse_result. The merge starts only after the whole source has been parsed
// without an error, so a read failure halfway hands nothing to the index.
constexpr size_t KEYS_MAX = 65535;  // a spooled line must fit the stream's line anyway
constexpr size_t TITLE_MAX = 4095;
constexpr size_t TAG_MAX = 65535;  // one tag with its attributes (long data: icons are cut)
constexpr int FOLDER_DEPTH = 32;

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Folds A to Z alone and ignores the locale, so the bytes of a UTF-8 sequence pass unchanged and
// must match exactly in ieq and ci_find.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01. Years then start in March and the leap day falls last, so month
  // lengths need no leap test. Day 0 gives z 719468, era 4, doe 135080, yoe 369, doy 306 and mp
  // 10: 1 January, still in the March-based year 1969.
  z += 719468;
  // Division truncates toward zero, so a negative z is shifted first to get the floor; doe then
  // stays within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so the civil year is one more:
  // 1969 becomes 1970 for day 0.
  if (m <= 2) ++y;
}

}  // namespace

// ---------------------------------------------------------------- text functions

size_t ci_find(std::string_view text, std::string_view word) {
  if (word.empty()) return 0;
  if (word.size() > text.size()) return std::string_view::npos;
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    size_t j = 0;
    while (j < word.size() && lower(text[i + j]) == lower(word[j])) ++j;
    if (j == word.size()) return i;
  }
  return std::string_view::npos;
}

// The two ends differ: line breaks are cut from the tail, but only blanks and tabs from the head.
void import_trim(std::string& s) {
  size_t e = s.size();
  while (e > 0 && is_space(static_cast<unsigned char>(s[e - 1]))) --e;
  size_t b = 0;
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  s = s.substr(b, e - b);
}

// Appends each word to the space-separated list in encoded form; size caps the length of the whole
// list. On -1 the words added before the one that did not fit stay in keys, so a caller that goes
// on using the list must keep a copy, as the "dl" case of on_tag does.
int import_keys_add(std::string& keys, size_t size, std::string_view words) {
  size_t i = 0;
  std::string enc;
  while (i < words.size()) {
    while (i < words.size() && is_space(static_cast<unsigned char>(words[i]))) ++i;
    size_t j = i;
    while (j < words.size() && !is_space(static_cast<unsigned char>(words[j]))) ++j;
    std::string_view w = words.substr(i, j - i);
    i = j;
    // A word of an export is data: its leading dashes never make it a removal.
    while (!w.empty() && w[0] == '-') w.remove_prefix(1);
    if (w.empty()) continue;
    if (w.size() > KIV_CANON_MAX) w = w.substr(0, KIV_CANON_MAX);
    // A word that cannot be encoded is left out without failing the call; only a lack of room does
    // that.
    if (key_encode(w, enc) != 0 || enc.empty()) continue;
    bool dup = false;
    // Compared after encoding, so two spellings with the same encoded form count as one tag.
    key_tokens(keys, [&](std::string_view t) {
      if (t == enc) dup = true;
    });
    if (dup) continue;
    // The separating space counts only when the list already has a tag: 2 bytes plus a tag of 3
    // need 6.
    size_t need = keys.size() + (keys.empty() ? 0 : 1) + enc.size();
    if (need > size) return -1;
    if (!keys.empty()) keys.push_back(' ');
    keys.append(enc);
  }
  return 0;
}

std::string import_html_entities(std::string_view t, size_t max) {
  std::string out;
  out.reserve(t.size() < max ? t.size() : max);
  // A piece goes in whole or not at all, and the first one that does not fit ends the decoding.
  // max therefore limits the decoded bytes, not the input.
  auto push = [&](std::string_view piece) -> bool {
    if (out.size() + piece.size() > max) return false;
    out.append(piece);
    return true;
  };
  size_t i = 0;
  std::string ch;
  while (i < t.size()) {
    if (t[i] != '&') {
      // Copy a whole UTF-8 character, so a cut never splits one.
      size_t n = 1;
      unsigned char c = static_cast<unsigned char>(t[i]);
      if (c >= 0xC0) {
        while (i + n < t.size() && n < 4 && (static_cast<unsigned char>(t[i + n]) & 0xC0) == 0x80) ++n;
      }
      if (!push(t.substr(i, n))) break;
      i += n;
      continue;
    }
    size_t semi = t.find(';', i + 1);
    std::string_view ref;
    // At most 9 characters may stand between '&' and ';', enough for "#x10FFFF". A ';' further on
    // belongs to other text, and ref stays empty.
    if (semi != std::string_view::npos && semi - i <= 10) ref = t.substr(i + 1, semi - i - 1);
    ch.clear();
    if (ref == "amp")
      ch = "&";
    else if (ref == "lt")
      ch = "<";
    else if (ref == "gt")
      ch = ">";
    else if (ref == "quot")
      ch = "\"";
    else if (ref == "apos")
      ch = "'";
    else if (ref == "nbsp")
      ch = "\xC2\xA0";
    else if (ref.size() >= 2 && ref[0] == '#') {
      bool hex = ref[1] == 'x' || ref[1] == 'X';
      std::string_view digits = ref.substr(hex ? 2 : 1);
      uint32_t cp = 0;
      bool ok = !digits.empty() && digits.size() <= 8;
      for (char c : digits) {
        if (!ok) break;
        int v;
        if (c >= '0' && c <= '9')
          v = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
          v = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
          v = c - 'A' + 10;
        else {
          ok = false;
          break;
        }
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
        // Tested after each digit, so cp is at most 0x10FFFF before the next multiplication and
        // cannot overflow 32 bits.
        if (cp > 0x10FFFF) ok = false;
      }
      // Zero and the surrogates D800 to DFFF are no characters to encode; ch stays empty and the
      // reference is kept as written.
      if (ok && cp != 0 && !(cp >= 0xD800 && cp <= 0xDFFF)) key_utf8_put(cp, ch);
    }
    // An unknown or broken reference keeps its '&' and the scan goes on right behind it, so
    // "?a=1&b=2" comes through unchanged.
    if (ch.empty()) {
      if (!push("&")) break;
      ++i;
      continue;
    }
    if (!push(ch)) break;
    // Continues after the ';' and never rereads its own output: "&amp;lt;" becomes "&lt;", not
    // "<".
    i = semi + 1;
  }
  return out;
}

// Gives a UTC stamp like "2023-11-14T22:13:20Z", or an empty string when the cell holds no time it
// accepts. Two forms are read: a plain count since 1970, and an ISO-like date that is already in
// UTC.
std::string ts_from_cell(std::string_view cell) {
  while (!cell.empty() && (cell[0] == ' ' || cell[0] == '\t')) cell.remove_prefix(1);
  while (!cell.empty() && (cell.back() == ' ' || cell.back() == '\t' || cell.back() == '\r'))
    cell.remove_suffix(1);
  if (cell.empty() || cell.size() > 30) return {};
  bool digits = true;
  for (char c : cell)
    if (c < '0' || c > '9') digits = false;
  if (digits) {
    // 19 digits always fit in 64 unsigned bits, so the sum below cannot overflow.
    if (cell.size() > 19) return {};
    uint64_t v = 0;
    for (char c : cell) v = v * 10 + static_cast<uint64_t>(c - '0');
    // A count above 100000000000 is taken as milliseconds: 1700000000000 becomes 1700000000, which
    // is 2023-11-14T22:13:20Z. As seconds, that limit already lies beyond the year 5000.
    if (v > 100000000000ULL) v /= 1000;
    if (v > 253402300799ULL) return {};  // after 9999-12-31
    int64_t secs = static_cast<int64_t>(v);
    int64_t y;
    unsigned m, d;
    civil_from_days(secs / 86400, y, m, d);
    int64_t r = secs % 86400;
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ",
                          static_cast<long long>(y), m, d, static_cast<long long>(r / 3600),
                          static_cast<long long>(r / 60 % 60), static_cast<long long>(r % 60));
    if (n != 20) return {};  // every year up to 9999 gives a stamp of 20 characters
    return buf;
  }
  if (cell.size() < 20) return {};
  bool utc = cell.back() == 'Z' || (cell.size() >= 6 && cell.substr(cell.size() - 6) == "+00:00");
  // A time with another offset, or with none, is refused rather than converted.
  if (!utc) return {};
  // The first 19 characters are date and time, and any fraction is dropped: "2024-01-02
  // 03:04:05.678+00:00" becomes "2024-01-02T03:04:05Z". Nothing here has looked at the digits yet;
  // store_is_stamp decides on the result.
  std::string s(cell.substr(0, 19));
  if (s[10] == ' ') s[10] = 'T';
  s.push_back('Z');
  // Fractions of a second may follow the seconds; anything else may not.
  std::string_view rest = cell.substr(19);
  if (rest != "Z" && rest != "+00:00") {
    if (rest[0] != '.') return {};
    size_t k = 1;
    while (k < rest.size() && rest[k] >= '0' && rest[k] <= '9') ++k;
    if (k == 1 || (rest.substr(k) != "Z" && rest.substr(k) != "+00:00")) return {};
  }
  if (!store_is_stamp(s)) return {};
  return s;
}

// ---------------------------------------------------------------- the byte source

bool import_source::fill() {
  // A read error sticks until seek clears it, so callers must ask failed() before they seek.
  if (failed_) return false;
  if (mem_) {
    // A memory source is one buffer: nothing more once it is used up.
    if (base_ == 0 && len_ == 0 && mem_n_ > 0 && off_ == 0) {
      len_ = mem_n_;
      off_ = static_cast<int64_t>(mem_n_);
      return true;
    }
    return false;
  }
  int64_t n = fs_pread_once(fd_, buf_, sizeof buf_, off_);
  if (n < 0) {
    failed_ = true;
    return false;
  }
  if (n == 0) return false;
  off_ += n;
  pos_ = 0;
  len_ = static_cast<size_t>(n);
  return true;
}

int import_source::seek(int64_t offset) {
  if (offset < 0) return -1;
  failed_ = false;
  if (mem_) {
    if (static_cast<size_t>(offset) > mem_n_) return -1;
    base_ = 0;
    len_ = mem_n_;
    pos_ = static_cast<size_t>(offset);
    off_ = static_cast<int64_t>(mem_n_);
    return 0;
  }
  off_ = offset;
  // Drops the buffered bytes, which belong to the old offset; the next read starts at off_.
  pos_ = len_ = 0;
  return 0;
}

// ---------------------------------------------------------------- bookmarks HTML

namespace {

// The value of attribute NAME in the inside of a tag (its name and
// attributes, without '<' and '>'), entities decoded. False when absent.
bool attr_val(std::string_view tag, std::string_view name, std::string& out, size_t max) {
  // Walks the attributes from left to right and takes the first whose name matches, so a later
  // duplicate is ignored. out is left alone when the name is absent, which is why on_tag clears
  // its strings first.
  size_t i = 0;
  while (i < tag.size() && !is_space(static_cast<unsigned char>(tag[i])) && tag[i] != '/')
    ++i;  // the tag name
  while (i < tag.size()) {
    while (i < tag.size() && (is_space(static_cast<unsigned char>(tag[i])) || tag[i] == '/')) ++i;
    size_t ns = i;
    while (i < tag.size() && !is_space(static_cast<unsigned char>(tag[i])) && tag[i] != '=' && tag[i] != '/')
      ++i;
    std::string_view an = tag.substr(ns, i - ns);
    while (i < tag.size() && is_space(static_cast<unsigned char>(tag[i]))) ++i;
    std::string_view val;
    bool has_val = false;
    if (i < tag.size() && tag[i] == '=') {
      ++i;
      while (i < tag.size() && is_space(static_cast<unsigned char>(tag[i]))) ++i;
      has_val = true;
      if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
        char q = tag[i++];
        size_t vs = i;
        while (i < tag.size() && tag[i] != q) ++i;
        val = tag.substr(vs, i - vs);
        if (i < tag.size()) ++i;
      } else {
        size_t vs = i;
        while (i < tag.size() && !is_space(static_cast<unsigned char>(tag[i]))) ++i;
        val = tag.substr(vs, i - vs);
      }
    }
    if (an.empty() && !has_val) {
      if (i < tag.size()) ++i;
      continue;
    }
    if (ieq(an, name)) {
      out = import_html_entities(val, max);
      return true;
    }
  }
  return false;
}

// A tag's name, lower case, with a leading '/' for a closing tag.
std::string tag_name(std::string_view tag) {
  std::string n;
  size_t i = 0;
  if (i < tag.size() && tag[i] == '/') n.push_back(tag[i++]);
  // The cut at 16 characters is harmless to the comparisons in on_tag, whose names are much
  // shorter. Stopping at '/' makes "hr/" read as "hr".
  while (i < tag.size() && !is_space(static_cast<unsigned char>(tag[i])) && tag[i] != '/' && n.size() < 16)
    n.push_back(lower(tag[i++]));
  return n;
}

// What is open at the current point of the page: the folders, a folder title not yet used, and the
// link being read. bm_parse feeds it the text bytes and each tag; it holds references to the sink
// and the result, so both must outlive it.
struct bm_state {
  bm_state(const import_sink& s, import_parse_result& res) : sink(s), r(res) {}
  const import_sink& sink;
  import_parse_result& r;
  // The encoded tags of all open folders, outermost first; each link starts its tags from a copy.
  std::string folder_keys;
  // saved[d] is the length of folder_keys before the list at depth d was opened; closing that list
  // cuts the string back to it.
  size_t saved[FOLDER_DEPTH] = {};
  int depth = 0;
  std::string pending_folder;  // a folder title waiting for its list
  bool have_pending = false;
  // The open link, if any.
  bool in_a = false, in_h3 = false;
  // text serves both a link's title and a folder's title; each opening "a" or "h3" clears it.
  std::string href, tags, add_date, text;
  bool have_href = false;

  void end_link() {
    // Makes a second call harmless. Several tags, and the end of the input, call this in case
    // "</a>" never came.
    if (!in_a) return;
    in_a = false;
    if (!have_href || href.empty()) {
      r.skipped++;
      return;
    }
    std::string title = import_html_entities(text, TITLE_MAX);
    for (char& c : title)
      if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    import_trim(title);
    std::string keys = folder_keys;
    // Commas become blanks because import_keys_add splits at whitespace only: "go,web" gives two
    // tags.
    std::string t = tags;
    for (char& c : t)
      if (c == ',') c = ' ';
    // Folder tags come first, then the link's own, then the marker that the undo hint of
    // import_report names. If they do not all fit, the link is skipped rather than filed with part
    // of its tags.
    if (import_keys_add(keys, KEYS_MAX, t) != 0 || import_keys_add(keys, KEYS_MAX, "bookmark") != 0) {
      r.skipped++;
      return;
    }
    std::string value = href;
    // A title that only repeats the address adds nothing, so the value is then the bare address.
    if (!title.empty() && title != href) {
      value.push_back(' ');
      value.append(title);
    }
    // The sink answers 0 for written, 1 for a link too long for a line, and anything else for a
    // failed spool, which stops bm_parse.
    int s = sink(ts_from_cell(add_date), keys, value);
    if (s == 0)
      r.links++;
    else if (s == 1)
      r.skipped++;
    else
      r.spool_failed = true;
  }

  void on_tag(std::string_view tag) {
    std::string n = tag_name(tag);
    if (n == "a") {
      end_link();
      in_a = true;
      text.clear();
      href.clear();
      tags.clear();
      add_date.clear();
      have_href = attr_val(tag, "href", href, 65535);
      attr_val(tag, "tags", tags, 4095);
      attr_val(tag, "add_date", add_date, 63);
    } else if (n == "/a") {
      end_link();
    } else if (n == "h3") {
      end_link();
      in_h3 = true;
      text.clear();
    } else if (n == "/h3") {
      // A heading cut short by "dt", "dd" or "hr" has in_h3 cleared already, so its late "</h3>"
      // names no folder.
      if (in_h3) {
        in_h3 = false;
        std::string name = import_html_entities(text, TITLE_MAX);
        import_trim(name);
        pending_folder = name;
        have_pending = true;
      }
    } else if (n == "dl") {
      end_link();
      // A list opens a folder: the title read before it names it.
      if (depth < FOLDER_DEPTH) {
        saved[depth] = folder_keys.size();
        if (have_pending) {
          std::string before = folder_keys;
          // A folder name that fits only in part is undone whole, and the list stays open without
          // tags of its own.
          if (import_keys_add(folder_keys, KEYS_MAX, pending_folder) != 0) folder_keys = before;
        }
      }
      // Counted even past FOLDER_DEPTH, so that closing tags still pair up. The 33rd nested list
      // saves nothing and makes depth 33; its end brings depth to 32, which is outside saved, and
      // folder_keys is left alone.
      depth++;
      // A title names only the next list; without this a second, untitled list would take it too.
      have_pending = false;
    } else if (n == "/dl") {
      end_link();
      have_pending = false;
      if (depth > 0) {
        depth--;
        // With folder_keys 4 bytes long, opening a list saves 4; whatever the folder's name added
        // is gone after this cut.
        if (depth < FOLDER_DEPTH) folder_keys.resize(saved[depth]);
      }
    } else if (n == "dt" || n == "dd" || n == "/dt" || n == "hr") {
      end_link();
      if (in_h3) in_h3 = false;
    }
  }
};

}  // namespace

void bm_parse(import_source& src, const import_sink& sink, import_parse_result& r) {
  bm_state st(sink, r);
  std::string tag;
  for (;;) {
    if (r.spool_failed) return;
    int c = src.get();
    if (c < 0) break;
    if (c != '<') {
      // The raw text may be twice the title limit because entities shrink when decoded: "&amp;" is
      // 5 bytes for 1. end_link applies the real limit.
      if ((st.in_a || st.in_h3) && st.text.size() < TITLE_MAX * 2) st.text.push_back(static_cast<char>(c));
      continue;
    }
    // A comment runs to "-->"; its '<' and '>' are no tags.
    if (src.peek() == '!') {
      src.get();
      int a = src.get(), b = a >= 0 ? src.peek() : -1;
      // The second '-' was only peeked at, so a declaration such as "<!-x>" still has it in the
      // input for the loop below.
      if (a == '-' && b == '-') {
        src.get();
        int p1 = 0, p2 = 0;
        for (;;) {
          int x = src.get();
          if (x < 0) break;
          if (x == '>' && p1 == '-' && p2 == '-') break;
          p2 = p1;
          p1 = x;
        }
        continue;
      }
      // A declaration: passed over to its '>'.
      int x = a;
      while (x >= 0 && x != '>') x = src.get();
      continue;
    }
    int first = src.peek();
    bool tagish =
        first >= 0 && (first == '/' || (first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z'));
    // A '<' not followed by a letter or '/' is plain text, so a title like "a < b" survives.
    if (!tagish) {
      if ((st.in_a || st.in_h3) && st.text.size() < TITLE_MAX * 2) st.text.push_back('<');
      continue;
    }
    tag.clear();
    int q = 0;
    for (;;) {
      int x = src.get();
      if (x < 0) break;
      // Inside a quoted value '>' is an ordinary byte, so href="x>y" does not end the tag early.
      if (q) {
        if (x == q) q = 0;
      } else if (x == '"' || x == '\'') {
        // A quote opens a value only right after '='; elsewhere it is a byte.
        size_t k = tag.size();
        while (k > 0 && is_space(static_cast<unsigned char>(tag[k - 1]))) --k;
        if (k > 0 && tag[k - 1] == '=') q = x;
      } else if (x == '>') {
        break;
      }
      // Bytes past the limit are dropped while the scan goes on to the '>', so the rest of a huge
      // attribute does not leak into the title.
      if (tag.size() < TAG_MAX) tag.push_back(static_cast<char>(x));
    }
    st.on_tag(tag);
  }
  // Delivers a link still open at the end of the input.
  st.end_link();
}

// ---------------------------------------------------------------- CSV

namespace {

enum cell_end { CELL_DELIM, CELL_LF, CELL_EOF };

// Reads one cell into OUT (at most MAX bytes kept; OVERFLOW set when more).
cell_end csv_field(import_source& src, char delim, std::string& out, size_t max, bool& overflow) {
  // The result says what ended the cell: the delimiter, a line end or the end of input. It is the
  // callers' only sign that a row is over. Bytes past max are consumed but not kept, so the reader
  // stays in step whatever the limit.
  out.clear();
  overflow = false;
  auto put = [&](int c) {
    if (out.size() < max)
      out.push_back(static_cast<char>(c));
    else
      overflow = true;
  };
  int c = src.peek();
  // A quote is special only as the first byte of a cell; further on in an unquoted cell it is
  // data.
  if (c == '"') {
    src.get();
    for (;;) {
      c = src.get();
      if (c < 0) return CELL_EOF;
      if (c == '"') {
        // Two quotes in a row inside a quoted cell stand for one. Delimiters and line breaks in
        // there are data as well.
        if (src.peek() == '"') {
          src.get();
          put('"');
          continue;
        }
        break;
      }
      put(c);
    }
    // After the closing quote: dropped up to the delimiter or the line end.
    for (;;) {
      c = src.get();
      if (c < 0) return CELL_EOF;
      if (c == delim) return CELL_DELIM;
      if (c == '\n') return CELL_LF;
    }
  }
  for (;;) {
    c = src.get();
    if (c < 0) {
      if (!out.empty() && out.back() == '\r' && !overflow) out.pop_back();
      return CELL_EOF;
    }
    if (c == delim) return CELL_DELIM;
    if (c == '\n') {
      // Removes the '\r' of a CRLF line end. After an overflow the last byte kept is not the last
      // one read, so it must stay.
      if (!out.empty() && out.back() == '\r' && !overflow) out.pop_back();
      return CELL_LF;
    }
    put(c);
  }
}

// The words of a header cell: split at blanks, tabs, '-', '.' and '_', lower case.
template <class F>
void header_words(std::string_view cell, F&& f) {
  size_t i = 0;
  auto sep = [](char c) { return c == ' ' || c == '\t' || c == '-' || c == '.' || c == '_'; };
  while (i < cell.size()) {
    while (i < cell.size() && sep(cell[i])) ++i;
    size_t j = i;
    while (j < cell.size() && !sep(cell[j])) ++j;
    if (j > i) {
      std::string w(cell.substr(i, j - i));
      for (char& c : w) c = lower(c);
      f(w);
    }
    i = j;
  }
}

}  // namespace

int csv_parse(import_source& src, const import_sink& sink, import_parse_result& r, std::string& marker) {
  marker = "link";
  const int64_t start = src.tell();
  // The delimiter: counted in the first line, outside quotes.
  int commas = 0, semis = 0, tabs = 0;
  {
    // Each quote flips the state, so a doubled quote flips it twice and changes nothing. The scan
    // also gives up after 8192 bytes.
    bool inq = false;
    for (int n = 0; n < 8192; ++n) {
      int c = src.get();
      if (c < 0 || (c == '\n' && !inq)) break;
      if (c == '"')
        inq = !inq;
      else if (!inq && c == ',')
        ++commas;
      else if (!inq && c == ';')
        ++semis;
      else if (!inq && c == '\t')
        ++tabs;
    }
  }
  // A tie with commas goes to the comma; a semicolon needs more than the commas and at least as
  // many as the tabs. "url;title;tags" counts 2 semicolons and no commas, so ';' is used.
  char delim = ',';
  if (semis > commas && tabs <= semis)
    delim = ';';
  else if (tabs > commas && tabs > semis)
    delim = '\t';
  // The count consumed the header, so go back and read it again as cells.
  if (src.seek(start) != 0) return -6;

  // The header row.
  int url_col = -1, title_col = -1, tags_col = -1, folder_col = -1, time_col = -1;
  std::string cell;
  bool over = false;
  cell_end e;
  int col = 0;
  do {
    e = csv_field(src, delim, cell, 127, over);
    import_trim(cell);
    if (col < 256) {
      bool is_url = false, is_title = false, is_tag = false, is_folder = false, is_time = false;
      // A cell matches by any one of its words: "time_added" splits into "time" and "added", and
      // "added" makes it the time column.
      header_words(cell, [&](const std::string& w) {
        if (w.rfind("url", 0) == 0 || w == "href" || w == "link") is_url = true;
        if (w.rfind("title", 0) == 0 || w == "name") is_title = true;
        if (w.rfind("tag", 0) == 0) is_tag = true;
        if (w.rfind("folder", 0) == 0 || w.rfind("collection", 0) == 0) is_folder = true;
        if (w.rfind("timestamp", 0) == 0 || w.rfind("created", 0) == 0 || w == "added" || w == "date" ||
            w == "saved")
          is_time = true;
      });
      // The first url column wins, and a cell takes at most one role, tested in this order. A
      // second cell with a url word falls through: "url title" can still become the title column.
      if (is_url && url_col < 0)
        url_col = col;
      else if (is_title) {
        if (title_col < 0) title_col = col;
      } else if (is_tag) {
        if (tags_col < 0) tags_col = col;
      } else if (is_folder) {
        if (folder_col < 0) folder_col = col;
      } else if (is_time) {
        if (time_col < 0) time_col = col;
      }
      // Some header names tell which service wrote the file; its name becomes the tag of every
      // imported link. Without such a name the marker stays "link".
      if (ieq(cell, "time_added"))
        marker = "pocket";
      else if (ieq(cell, "selection"))
        marker = "instapaper";
      else if (ieq(cell, "excerpt"))
        marker = "raindrop";
    }
    ++col;
  } while (e == CELL_DELIM);
  if (url_col < 0) return -2;
  // A header with no line after it is a valid, empty list.
  if (e == CELL_EOF) return 0;

  std::string url, title, tags, folder, time, keys, value;
  for (;;) {
    if (r.spool_failed) return 0;
    url.clear(), title.clear(), tags.clear(), folder.clear(), time.clear();
    bool url_over = false;
    int n = 0;
    bool single_read_nonempty = false;
    do {
      std::string* dst = nullptr;
      size_t max = 0;
      if (n == url_col)
        dst = &url, max = 8191;
      else if (n == title_col)
        dst = &title, max = 4095;
      else if (n == tags_col)
        dst = &tags, max = 4095;
      else if (n == folder_col)
        dst = &folder, max = 1023;
      else if (n == time_col)
        dst = &time, max = 63;
      // Columns without a role are read with a limit of 0: they are consumed for their delimiters
      // and nothing is kept.
      if (dst) {
        e = csv_field(src, delim, *dst, max, over);
        if (n == url_col) url_over = over;
        if (!dst->empty()) single_read_nonempty = true;
      } else {
        e = csv_field(src, delim, cell, 0, over);
      }
      ++n;
    } while (e == CELL_DELIM);
    // A failed read looks like the end of input to csv_field, so the row may be cut short and must
    // not reach the sink.
    if (src.failed()) return -6;
    // The newline at the end of a file leaves one empty cell behind it; such a row is passed over
    // without counting as skipped.
    bool blank_row = n == 1 && !single_read_nonempty;
    if (!blank_row) {
      import_trim(url);
      // An address cut at its limit would point elsewhere, and one with a blank inside would blur
      // with the title that follows it in the value.
      if (url.empty() || url_over || url.find_first_of(" \t") != std::string::npos) {
        r.skipped++;
      } else {
        keys.clear();
        // Makes blanks of the separators and brackets that tag lists use, since import_keys_add
        // splits at whitespace: ["go","web"] gives go and web.
        for (char& c : tags)
          if (c == '"' || c == ',' || c == ';' || c == '[' || c == ']' || c == '|') c = ' ';
        bool fit = import_keys_add(keys, KEYS_MAX, tags) == 0;
        import_trim(folder);
        // These four folder names are not turned into tags.
        if (!ieq(folder, "unread") && !ieq(folder, "archive") && !ieq(folder, "starred") &&
            !ieq(folder, "unsorted")) {
          // A nested path gives one tag per level: "Dev/Go" becomes two words.
          for (char& c : folder)
            if (c == '/') c = ' ';
          fit = fit && import_keys_add(keys, KEYS_MAX, folder) == 0;
        }
        fit = fit && import_keys_add(keys, KEYS_MAX, marker) == 0;
        if (!fit) {
          r.skipped++;
        } else {
          import_trim(title);
          value = url;
          if (!title.empty() && title != url) {
            value.push_back(' ');
            value.append(title);
          }
          int s = sink(ts_from_cell(time), keys, value);
          if (s == 0)
            r.links++;
          else if (s == 1)
            r.skipped++;
          else
            r.spool_failed = true;
        }
      }
    }
    if (e == CELL_EOF) break;
  }
  return 0;
}

// ---------------------------------------------------------------- the spool and the command

int spool_put(std::FILE* spool, std::string_view time, std::string_view keys, std::string_view value) {
  // Returns 1, meaning skip this link, when the line would pass 65535 bytes with 32 bytes of room
  // to spare. -1 means the write itself failed and ends the import.
  if (keys.size() + value.size() + time.size() + 32 > 65535) return 1;
  std::string line;
  line.reserve(keys.size() + value.size() + time.size() + 5);
  line.append("A|").append(time).push_back('|');
  line.append(keys).push_back('|');
  // One record is one line, so line breaks and other control bytes in the value turn into blanks.
  for (char c : value) {
    unsigned char u = static_cast<unsigned char>(c);
    line.push_back((u < 32 || u == 127) ? ' ' : c);
  }
  line.push_back('\n');
  return std::fwrite(line.data(), 1, line.size(), spool) == line.size() ? 0 : -1;
}

import_progress::import_progress(const char* what) : what_(what), tty_(kiv_isatty(2) == 1) {}

void import_progress::tick(long n) {
  if (!tty_ || n % IMPORT_PROGRESS_STEP != 0) return;
  read_ = n;
  kiv_diagf("\r%s: %ld read", what_, n);
  shown_ = true;
}

void import_progress::merged(long n) {
  if (!tty_) return;
  // read_ is updated only at whole steps and can lag behind the merge, so the larger number is
  // shown and "read" never falls below "merged".
  kiv_diagf("\r\033[K%s: %ld read, %ld merged", what_, read_ > n ? read_ : n, n);
  shown_ = true;
}

void import_progress::done() {
  if (!shown_) return;
  kiv_diagf("\r\033[K");
  shown_ = false;
}

void import_report(long imported, long skipped, std::string_view marker) {
  feed_import_report(imported, skipped);
  // The view need not end in a zero byte, which %s requires.
  std::string m(marker);
  kiv_diagf("filed under '%s'; to undo: kiv --del-under %s\n", m.c_str(), m.c_str());
}

int import_merge_spool(kiv_index* index, std::FILE* spool, import_progress& progress, import_counts& counts,
                       long& imported) {
  // Buffered lines may fail to reach the disk only now, so flush and check before anything is
  // merged.
  if (std::fflush(spool) != 0 || std::ferror(spool)) return -3;
  std::rewind(spool);
  if (!progress.shown_at_terminal()) {
    imported += feed_import_stream(index, spool, counts);
    return 0;
  }
  // At a terminal the spool is merged in pieces, so the line can say how far
  // the merge is; a piece is several batches, so the batching is the same.
  long merged = 0;
  bool end = false;
  while (!end) {
    std::unique_ptr<std::FILE, file_closer> piece(kiv_tmpfile());
    if (!piece) return -3;
    long n = 0;
    // Counts newlines, so a piece always ends between records and no line is split across two
    // merges.
    for (; n < IMPORT_PROGRESS_STEP * 4;) {
      int c = std::fgetc(spool);
      if (c == EOF) {
        end = true;
        break;
      }
      if (std::fputc(c, piece.get()) == EOF) return -3;
      if (c == '\n') ++n;
    }
    if (std::ferror(spool)) return -3;
    // When the last full piece ended exactly at the spool's end, one more round finds no line and
    // stops here.
    if (n == 0) break;
    if (std::fflush(piece.get()) != 0) return -3;
    std::rewind(piece.get());
    imported += feed_import_stream(index, piece.get(), counts);
    merged += n;
    progress.merged(merged);
  }
  return 0;
}

namespace {

// Merges a filled spool; the counts go to OUT.
int merge_spool(kiv_index* index, std::FILE* spool, import_progress& progress, import_links_result& out) {
  import_counts counts;
  int r = import_merge_spool(index, spool, progress, counts, out.imported);
  // Adds to the count rather than setting it: out.skipped already holds the links the parser left
  // out.
  out.skipped += counts.skipped;
  out.failed += counts.failed;
  return r;
}

}  // namespace

// Returns 0, or -2 no url column, -3 temp file trouble, -4 UTF-16 text, -5 a zip, -6 a read error;
// import_bookmarks words each one. out.skipped is added to, so out should start at zero.
int import_links_src(kiv_index* index, import_source& src, import_links_result& out) {
  unsigned char head[4];
  int got = 0;
  for (; got < 4; ++got) {
    int c = src.get();
    if (c < 0) break;
    head[got] = static_cast<unsigned char>(c);
  }
  // Must come before the seek below, which clears the error.
  if (src.failed()) return -6;
  if (got >= 4 && head[0] == 0x50 && head[1] == 0x4B && head[2] == 0x03 && head[3] == 0x04) return -5;
  if (got >= 2) {
    if ((head[0] == 0xFF && head[1] == 0xFE) || (head[0] == 0xFE && head[1] == 0xFF)) return -4;
    // UTF-16 without a byte order mark: a Latin letter in little-endian order is a non-zero byte
    // followed by a zero one.
    if (head[0] != 0 && head[1] == 0) return -4;
  }
  int64_t start = 0;
  // Skips the UTF-8 byte order mark, which would otherwise hide the '<' and stick to the first
  // header name.
  if (got >= 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF) start = 3;
  if (src.seek(start) != 0) return -6;
  int c;
  while ((c = src.get()) >= 0 && is_space(c)) {
  }
  if (src.failed()) return -6;
  // The first byte that is not whitespace decides: '<' means bookmarks HTML, anything else is read
  // as CSV.
  bool html = c == '<';
  if (src.seek(start) != 0) return -6;

  std::unique_ptr<std::FILE, file_closer> spool(kiv_tmpfile());
  if (!spool) return -3;
  import_progress progress("import-bookmarks");
  import_parse_result pr;
  auto sink = [&](std::string_view time, std::string_view keys, std::string_view value) -> int {
    int s = spool_put(spool.get(), time, keys, value);
    // The parser counts a link only after the sink returns 0, so the one just written is links +
    // 1.
    if (s == 0) progress.tick(pr.links + 1);
    return s;
  };
  int rc = 0;
  if (html) {
    out.marker = "bookmark";
    bm_parse(src, sink, pr);
  } else {
    rc = csv_parse(src, sink, pr, out.marker);
  }
  out.read = pr.links;
  out.skipped += pr.skipped;
  // A read error replaces a result such as -2, since a cut header may merely look as if it had no
  // url column; a spool failure in turn replaces both.
  if (src.failed()) rc = -6;
  if (pr.spool_failed) rc = -3;
  if (rc < 0) return rc;
  if (pr.links > 0) {
    rc = merge_spool(index, spool.get(), progress, out);
  }
  progress.done();
  return rc;
}

int import_bookmarks(kiv_index* index, const std::string& path) {
  const char* p = path.c_str();
  unique_fd fd;
  // Never blocks on a FIFO or a device: only a regular file is read.
  if (fs_open(path, KIV_O_READ | KIV_O_NONBLOCK, fd) != 1) {
    kiv_diagf("kiv: --import-bookmarks: cannot open '%s'\n", p);
    return 1;
  }
  fs_info info;
  if (fs_fstat(fd.get(), info) != 1 || !info.is_regular) {
    kiv_diagf("kiv: --import-bookmarks: '%s' is not a regular file\n", p);
    return 1;
  }
  auto src = std::make_unique<import_source>(fd.get());
  import_links_result res;
  int r = import_links_src(index, *src, res);
  switch (r) {
    case 0:
      break;
    case -2:
      kiv_diagf(
          "kiv: --import-bookmarks: no url column in '%s' (expected a bookmarks HTML, or a Pocket, "
          "Instapaper, "
          "Raindrop or other CSV with a url column)\n",
          p);
      return 1;
    case -4:
      kiv_diagf("kiv: --import-bookmarks: '%s' is UTF-16 text; save it as UTF-8 CSV first\n", p);
      return 1;
    case -5:
      kiv_diagf("kiv: --import-bookmarks: '%s' is a zip; open it, then pass the .csv inside\n", p);
      return 1;
    case -6:
      kiv_diagf("kiv: --import-bookmarks: cannot read '%s'\n", p);
      return 1;
    default:
      kiv_diagf("kiv: --import-bookmarks: cannot make a temp file\n");
      return 1;
  }
  import_report(res.imported, res.skipped, res.marker);
  // Links that failed in the merge make the exit status 1 even though the others were imported;
  // skipped ones do not.
  return res.failed > 0 ? 1 : 0;
}
