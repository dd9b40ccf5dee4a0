// bookmarks.h - links and notes from other programs' exports, filed through
// the merge spool.
//
//   kiv --import-bookmarks FILE   a bookmarks HTML file or a CSV link list
//   kiv --import-keep DIR         an extracted notes folder (keep.h)
//
// The parsers never touch the index: each hands its links to a sink, which
// for the commands writes them as A lines of a merge stream into an
// unlinked temporary spool; the spool is then merged with
// feed_import_stream. So importing the same file again only adds keys, a
// link deleted here after its bookmark date stays deleted, and the marker
// key of the source (bookmark, pocket, instapaper, raindrop, link, keep)
// undoes the whole import with --del-under.
//
// Memory does not grow with the file: the source is read through one fixed
// buffer, tag by tag or cell by cell, and every piece kept (a tag, a title,
// a cell, the folder keys) has a cap; links go straight to the sink.
//
// Keys are data: a folder, tag or label word beginning with '-' is filed
// without its leading dashes (a word of dashes only is dropped), so no word
// of an export ever reads as the removal of a key.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/kiv.h"
#include "exchange/stream.h"

// ---------------------------------------------------------------- text functions

// The first position of WORD in TEXT, ASCII letters compared without case;
// npos when none.
size_t ci_find(std::string_view text, std::string_view word);
// Cuts trailing blanks, tabs, line feeds and carriage returns and drops
// leading blanks and tabs.
void import_trim(std::string& text);
// Splits WORDS at blanks, tabs, line feeds and carriage returns; each word,
// its leading '-' characters dropped and cut to 511 bytes, is encoded
// (key_encode; a word that encodes to nothing is dropped) and appended to
// KEYS after one blank unless KEYS already holds it. When an append would
// make KEYS longer than SIZE bytes, KEYS keeps its state before that word
// and the result is -1; otherwise 0.
int import_keys_add(std::string& keys, size_t size, std::string_view words);
// Decodes the character references of TEXT: &amp; &lt; &gt; &quot; &apos;
// &#39; &nbsp; (U+00A0), and &#NNN; / &#xHH; of a Unicode scalar value other
// than 0 (as UTF-8). Anything else beginning with '&' stays as written. The
// result is cut to MAX bytes (never inside a character).
std::string import_html_entities(std::string_view text, size_t max);
// The time of a link from an export's cell: "YYYY-MM-DDTHH:MM:SSZ", or
// empty when the cell gives none. A number is a Unix time (above
// 100,000,000,000: milliseconds); a text must be a UTC time stamp ending in
// "Z" or "+00:00" (fractions of a second are dropped).
std::string ts_from_cell(std::string_view cell);

// ---------------------------------------------------------------- the byte source

// Reads a file descriptor or a memory block through one fixed buffer.
struct import_source {
  explicit import_source(int fd) : fd_(fd) {}
  import_source(const void* data, size_t n) : mem_(static_cast<const char*>(data)), mem_n_(n) {}
  // The next byte (0-255), or -1 at the end (or after a read error).
  int get() {
    if (pos_ == len_ && !fill()) return -1;
    return static_cast<unsigned char>(buf_p()[pos_++]);
  }
  int peek() {
    if (pos_ == len_ && !fill()) return -1;
    return static_cast<unsigned char>(buf_p()[pos_]);
  }
  // Starts again from byte OFFSET of the source. 0 / -1.
  int seek(int64_t offset);
  // The source offset of the next byte.
  int64_t tell() const {
    return mem_ ? static_cast<int64_t>(pos_) : off_ - static_cast<int64_t>(len_ - pos_);
  }
  bool failed() const { return failed_; }

 private:
  bool fill();
  const char* buf_p() const { return mem_ ? mem_ + base_ : buf_; }
  int fd_ = -1;
  const char* mem_ = nullptr;
  size_t mem_n_ = 0;
  int64_t off_ = 0;  // the source offset just after the buffered bytes
  size_t base_ = 0, pos_ = 0, len_ = 0;
  bool failed_ = false;
  char buf_[65536];
};

// One link or note: TIME (may be empty), KEYS (encoded, one blank apart),
// VALUE. The sink's result: 0 taken, 1 refused (counted as skipped), -1 the
// run must stop (the spool failed).
using import_sink = std::function<int(std::string_view time, std::string_view keys, std::string_view value)>;

struct import_parse_result {
  long links = 0;    // links handed to the sink and taken
  long skipped = 0;  // links refused (no URL, a blank in the URL, too long)
  bool spool_failed = false;
};

// The parsers. Each reads SRC from its current position to the end.
// bm_parse: a bookmarks HTML file, read tag by tag (line breaks mean
// nothing, so a file written on one line reads like any other).
void bm_parse(import_source& src, const import_sink& sink, import_parse_result& r);
// csv_parse: a CSV link list. -2 when the header has no url column, else 0.
// MARKER receives the source's marker key.
int csv_parse(import_source& src, const import_sink& sink, import_parse_result& r, std::string& marker);

// Writes one A line "A|TIME|KEYS|VALUE\n" to SPOOL, every byte of VALUE below
// 32 or equal to 127 written as a blank. 0 written, 1 too long for a stream
// line (not written), -1 the write failed.
int spool_put(std::FILE* spool, std::string_view time, std::string_view keys, std::string_view value);

// What an import of links did.
struct import_links_result {
  long imported = 0;
  long skipped = 0;  // refused links plus merge skips
  long failed = 0;   // records lost in the merge
  long read = 0;     // links read from the file
  std::string marker;
};

// Recognizes and parses an open source, spools and merges it. 0, or -2 no
// url column, -3 the spool could not be made or written, -4 UTF-16 text, -5
// a zip archive, -6 the source could not be read.
int import_links_src(kiv_index* index, import_source& src, import_links_result& out);

// kiv --import-bookmarks FILE: the command. Returns the exit status: 0 with
// the report, 1 when FILE cannot be read or recognized (a message) or when
// records were lost in the merge.
[[nodiscard]] int import_bookmarks(kiv_index* index, const std::string& path);

// The progress line: shown on standard error only when it is a terminal,
// every IMPORT_PROGRESS_STEP items read and after every piece merged.
inline constexpr long IMPORT_PROGRESS_STEP = 256;
struct import_progress {
  explicit import_progress(const char* what);
  ~import_progress() { done(); }
  void tick(long n);    // N items read so far
  void merged(long n);  // N spooled lines merged so far
  void done();          // clears the line
  bool shown_at_terminal() const { return tty_; }

 private:
  const char* what_;
  bool tty_;
  bool shown_ = false;
  long read_ = 0;
};

// Merges a filled spool (rewound here), adding the merged count to IMPORTED
// and the merge's counts to COUNTS. 0, or -3 when the spool failed.
int import_merge_spool(kiv_index* index, std::FILE* spool, import_progress& progress, import_counts& counts,
                       long& imported);

// The report: "imported N[, skipped S]" and how to undo the import.
void import_report(long imported, long skipped, std::string_view marker);
