// feed_lines.cpp - saving values read line by line from standard input.
#include <string>

#include "engine/key.h"
#include "engine/kiv.h"
#include "exchange/feed.h"
#include "exchange/stream.h"
#include "platform/log.h"
#include "platform/platform.h"
#include "platform/tty.h"

namespace {

constexpr size_t PIECE_MAX = 65535;  // what one read of a line may hold

// Reads standard input as lines of at most PIECE_MAX bytes (a longer line
// arrives as several pieces), line ends cut.
class stdin_lines {
 public:
  // 1 a line, 0 end of input, -1 read error.
  int next(std::string& line) {
    line.clear();
    for (;;) {
      size_t nl = buf_.find('\n', pos_);
      size_t avail = (nl == std::string::npos ? buf_.size() : nl + 1) - pos_;
      if (nl != std::string::npos || avail >= PIECE_MAX || eof_) {
        size_t take = avail > PIECE_MAX ? PIECE_MAX : avail;
        if (take == 0 && eof_) return 0;
        line.assign(buf_, pos_, take);
        pos_ += take;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        return 1;
      }
      buf_.erase(0, pos_);
      pos_ = 0;
      char chunk[65536];
      int64_t n = kiv_stdin_read(chunk, sizeof chunk);
      if (n < 0) return -1;
      if (n == 0) eof_ = true;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

}  // namespace

void feed_stdin(kiv_index* index, std::string_view keys) {
  stdin_lines in;
  std::string line;
  for (;;) {
    int r = in.next(line);
    if (r < 0) die("put -: cannot read standard input");
    if (r == 0) return;
    if (line.empty()) continue;
    if (kiv_put(index, keys, line) < 0) die("put -: failed on '%s'", line.c_str());
  }
}

void feed_interactive(kiv_index* index, std::string_view keys) {
  if (!kiv_answers_available()) die("put -i: no terminal for keys (pipe values in, or set KIV_TTY=FILE)");
  stdin_lines in;
  std::string value;
  std::string k(keys);
  for (;;) {
    int r = in.next(value);
    if (r < 0) die("put -i: cannot read standard input");
    if (r == 0) return;
    if (value.empty()) continue;
    if (k.empty())
      kiv_errf("%s\n  keys > ", value.c_str());
    else
      kiv_errf("%s\n  keys (added to: %s) > ", value.c_str(), k.c_str());
    char answer[KIV_KEYS_TEXT_MAX + 1];
    bool too_long = false;
    int n = kiv_tty_prompt(nullptr, false, answer, sizeof answer, &too_long);
    // An answer too long to be a key list is an error, never the end of
    // the answers: the values after it would be dropped unsaved.
    if (n < 0 && too_long) die("put -i: key list too long");
    if (n < 0) return;  // the end of the answers ends the whole loop
    std::string list = k;
    std::string_view a(answer, static_cast<size_t>(n));
    if (!a.empty()) {
      if (!list.empty()) list.push_back(' ');
      list.append(a);
    }
    if (list.size() > KIV_KEYS_TEXT_MAX) die("put -i: key list too long");
    if (list.empty()) {
      kiv_err("  (no keys given; skipped)\n");
      continue;
    }
    if (kiv_put(index, list, value) < 0) die("put -i: failed on '%s'", value.c_str());
  }
}

void feed_import_interactive(kiv_index* index) {
  if (!kiv_answers_available()) die("import-interactively: no terminal for y/N (set KIV_TTY=FILE)");
  stdin_lines in;
  std::string line, keys, kept;
  bool warned = false;
  long saved = 0, asked = 0;
  for (;;) {
    int r = in.next(line);
    if (r < 0) die("import-interactively: cannot read standard input");
    if (r == 0) break;
    if (line.size() >= PIECE_MAX) {
      // A piece that filled the buffer is part of a longer line: the whole
      // line is passed over, never offered in slices.
      kiv_errf("import: line longer than %d bytes, skipped whole\n", static_cast<int>(PIECE_MAX));
      while (r == 1 && line.size() >= PIECE_MAX) r = in.next(line);
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    std::string_view value;
    if (!parse_kv_line(line, keys, value)) {
      if (line.find('|') == std::string::npos) {
        kiv_errf("import: no -v, skipped: %s\n", line.c_str());
        continue;
      }
      if (!warned) {
        kiv_err("import: reading pre-v2 '|' lines. The current format is KEY... -v VALUE.\n");
        warned = true;
      }
      bool number = false;
      feed_old_line(line, keys, value, number);
    }
    // Keys offered are data: a "-KEY" token would remove a key in a save.
    kept.clear();
    key_tokens(keys, [&](std::string_view t) {
      if (t.size() > 1 && t[0] == '-') {
        kiv_errf("import: key '%.40s' skipped (a key from a stream never removes one): %.40s\n",
                 std::string(t).c_str(), std::string(value).c_str());
        return;
      }
      if (!kept.empty()) kept.push_back(' ');
      kept.append(t);
    });
    ++asked;
    kiv_errf("%s | %.*s\n  take into your index? [y/N] ", kept.c_str(), static_cast<int>(value.size()),
             value.data());
    char answer[4096];
    bool too_long = false;
    int n = kiv_tty_prompt(nullptr, false, answer, sizeof answer, &too_long);
    if (n < 0 && !too_long) break;  // the end of the answers ends the loop
    if (n > 0 && (answer[0] == 'y' || answer[0] == 'Y')) {
      if (kiv_put(index, kept, value) < 0)
        die("import-interactively: failed on '%.*s'", static_cast<int>(value.size()), value.data());
      ++saved;
    }
  }
  kiv_errf("imported %ld of %ld\n", saved, asked);
}
