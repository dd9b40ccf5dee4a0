// feed_lines.cpp - saving values read line by line from standard input.
#include <string>

#include "engine/kiv.h"
#include "exchange/feed.h"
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
