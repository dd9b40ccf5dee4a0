// stdio_lines.cpp - line splitting over read(2); see stdio_lines.h.
#include "platform/stdio_lines.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

int64_t kiv_fd_read(int fd, void* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd, buf, n);
    if (r >= 0) return static_cast<int64_t>(r);
    if (errno != EINTR) return -1;
  }
}

int stdio_lines::next(char* line, size_t cap, size_t* len, unsigned* flags) {
  size_t n = 0;
  unsigned f = 0;
  bool any = false;  // a byte of this line was seen (an empty line is a line)
  for (;;) {
    if (cur_ == end_) {
      if (done_) break;
      int64_t r = kiv_fd_read(fd_, buf_, sizeof buf_);
      if (r < 0) {
        done_ = true;
        return -1;
      }
      if (r == 0) {
        done_ = true;
        break;
      }
      cur_ = 0;
      end_ = static_cast<size_t>(r);
    }
    const char* start = buf_ + cur_;
    const void* lf = std::memchr(start, '\n', end_ - cur_);
    size_t chunk = lf ? static_cast<size_t>(static_cast<const char*>(lf) - start) : end_ - cur_;
    if (std::memchr(start, '\0', chunk)) f |= STDIO_LINE_NUL;
    // Invariant: n <= cap; bytes beyond cap are dropped, never stored.
    size_t room = cap - n;
    size_t take = chunk < room ? chunk : room;
    if (take) std::memcpy(line + n, start, take);
    n += take;
    if (chunk > take) f |= STDIO_LINE_TOO_LONG;
    cur_ += chunk;
    if (lf) {
      ++cur_;  // the line feed ends the line and is not part of it
      *len = n;
      *flags = f;
      return 1;
    }
    if (chunk) any = true;
  }
  if (!any) return 0;
  *len = n;
  *flags = f | STDIO_LINE_UNTERMINATED;
  return 1;
}
