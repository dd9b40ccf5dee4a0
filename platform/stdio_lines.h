// stdio_lines.h - request lines from a descriptor (standard input of the
// agent server) through one fixed buffer.
//
// stdio_lines splits a byte stream at line feeds. Each line is copied into a
// caller-owned buffer of `cap` bytes; the line feed is not part of it. A line
// longer than `cap` keeps its first `cap` bytes, the rest is read and thrown
// away, and the line is flagged STDIO_LINE_TOO_LONG, so the next call starts
// cleanly at the byte after the next line feed. A NUL byte anywhere in a
// line flags it STDIO_LINE_NUL (the bytes are still copied). A last line
// without a line feed at the end of input is returned like any other, with
// STDIO_LINE_UNTERMINATED; an empty unterminated rest is no line at all.
//
// Nothing here allocates after construction and nothing writes a message.
// The reader reads ahead into its own 64 KiB buffer, so it must be the only
// reader of its descriptor.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int KIV_STDIN_FD = 0;
inline constexpr int KIV_STDOUT_FD = 1;

enum stdio_line_flags : unsigned {
  STDIO_LINE_TOO_LONG = 1u << 0,
  STDIO_LINE_NUL = 1u << 1,
  STDIO_LINE_UNTERMINATED = 1u << 2,
};

// One read(2) of at most n bytes, EINTR retried: bytes read, 0 at the end,
// -1 on an error.
[[nodiscard]] int64_t kiv_fd_read(int fd, void* buf, size_t n);

class stdio_lines {
 public:
  explicit stdio_lines(int fd) : fd_(fd) {}
  stdio_lines(const stdio_lines&) = delete;
  stdio_lines& operator=(const stdio_lines&) = delete;

  // 1 a line is in line[0..*len) with *flags set; 0 the input ended; -1 a
  // read error (the input is treated as ended afterwards).
  [[nodiscard]] int next(char* line, size_t cap, size_t* len, unsigned* flags);

 private:
  int fd_;
  char buf_[65536];
  size_t cur_ = 0, end_ = 0;
  bool done_ = false;
};
