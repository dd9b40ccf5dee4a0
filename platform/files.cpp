// files.cpp - appends, the staging copy and the line reader, written on the platform
// layer's own file calls (fs_*, kiv_rename*), so every platform's form shares
// one body of them.
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/platform.h"

const char* fs_error_text() {
  int e = errno;
  return e != 0 ? std::strerror(e) : "the cause is unknown";
}

// A long copy is written out while it is still being made, in stretches of
// a few megabytes: the disk works while the rest is copied, instead of all
// at once in commit()'s fsync. Short files never reach a stretch.
static constexpr int64_t kStretch = int64_t{8} << 20;

staging_file::~staging_file() { discard(); }

int staging_file::open(const std::string& tmp_path, const std::string& target, int mode) {
  discard();
  tmp_ = tmp_path;
  target_ = target;
  failed_ = false;
  error_ = 0;
  written_ = started_ = 0;
  buf_.clear();
  if (fs_open(tmp_, KIV_O_WRITE | KIV_O_CREATE | KIV_O_TRUNC, fd_, mode) != 1) {
    tmp_.clear();
    return -1;
  }
  return 0;
}

int staging_file::flush() {
  if (buf_.empty()) return 0;
  kiv_fault_point("stage-write");
  if (fs_write_all(fd_.get(), buf_.data(), buf_.size()) != 0) {
    failed_ = true;
    error_ = errno;
  }
  written_ += static_cast<int64_t>(buf_.size());
  buf_.clear();
  if (!failed_) start_writeback();
  return failed_ ? -1 : 0;
}

void staging_file::start_writeback() {
  if (written_ - started_ < kStretch) return;
  (void)fs_start_writeback(fd_.get(), started_, written_ - started_);
  started_ = written_;
}

int staging_file::write(std::string_view data) {
  if (failed_ || !fd_.valid()) return -1;
  buf_.append(data);
  if (buf_.size() >= 65536) return flush();
  return 0;
}

int staging_file::copy_from(int in_fd, int64_t from, int64_t n) {
  if (failed_ || !fd_.valid()) return -1;
  if (flush() != 0) return -1;
  kiv_fault_point("stage-write");
  // In stretches, each sent on to the disk as soon as it is copied.
  while (n > 0) {
    int64_t m = n < kStretch ? n : kStretch;
    if (fs_copy_range(in_fd, from, fd_.get(), m) != 0) {
      failed_ = true;
      error_ = errno;
      return -1;
    }
    from += m;
    n -= m;
    written_ += m;
    start_writeback();
  }
  return 0;
}

int staging_file::commit() {
  if (!fd_.valid()) return -1;
  if (flush() != 0 || failed_ || fs_fsync(fd_.get()) != 0 || fd_.close() != 0 ||
      kiv_rename(tmp_, target_) != 0) {
    fail();
    return -1;
  }
  tmp_.clear();
  return 0;
}

int staging_file::commit_hint() {
  if (!fd_.valid()) return -1;
  if (flush() != 0 || failed_ || fd_.close() != 0 || kiv_rename_unflushed(tmp_, target_) != 0) {
    fail();
    return -1;
  }
  tmp_.clear();
  return 0;
}

void staging_file::fail() {
  // The cause is the first failure's: a write remembered as failed, or the
  // step that failed just now. Removing the copy must not replace it.
  int e = error_ != 0 ? error_ : errno;
  discard();
  errno = e;
}

void staging_file::discard() {
  fd_.reset();
  buf_.clear();
  if (!tmp_.empty()) {
    (void)fs_remove(tmp_);
    tmp_.clear();
  }
}

// ---------------------------------------------------------------- line reading

int line_reader::fill() {
  if (cur_ > 0) {
    std::memmove(buf_.get(), buf_.get() + cur_, end_ - cur_);
    end_ -= cur_;
    cur_ = 0;
  }
  if (end_ == kBufSize || eof_) return 0;
  size_t want = kBufSize - end_;
  if (first_read_) {
    first_read_ = false;
    if (want > kFirstRead) want = kFirstRead;
  }
  int64_t r = fs_pread_once(fd_, buf_.get() + end_, want, pos_);
  if (r < 0) {
    error_ = true;
    return -1;
  }
  if (r == 0) {
    eof_ = true;
    return 0;
  }
  end_ += static_cast<size_t>(r);
  pos_ += r;
  return 1;
}

int line_reader::read_line(std::string& line, size_t max_len) {
  line.clear();
  line_off_ = position();
  bool overlong = false;
  for (;;) {
    void* nl = std::memchr(buf_.get() + cur_, '\n', end_ - cur_);
    if (nl) {
      size_t n = static_cast<size_t>(static_cast<char*>(nl) - (buf_.get() + cur_)) + 1;
      if (!overlong) {
        if (line.size() + n > max_len) {
          overlong = true;
          line.clear();
        } else {
          line.append(buf_.get() + cur_, n);
        }
      }
      cur_ += n;
      return overlong ? -1 : 1;
    }
    // No line feed buffered: keep what we have and read more.
    size_t have = end_ - cur_;
    if (!overlong) {
      if (line.size() + have > max_len) {
        overlong = true;
        line.clear();
      } else {
        line.append(buf_.get() + cur_, have);
      }
    }
    cur_ = end_;
    int f = fill();
    if (f < 0) return -1;
    if (f == 0 && end_ == cur_) {
      if (overlong) return -1;
      return line.empty() ? 0 : 1;  // a last line without a line feed counts as whole
    }
  }
}

// ---------------------------------------------------------------- appends

// The file's last byte says whether its last line is torn; the write itself
// is each platform's own (fs_append_fd_known).
int fs_append_fd(int fd, std::string_view line, int64_t* offset_out) {
  int64_t old = fs_size(fd);
  if (old < 0) return -1;
  bool torn = false;
  if (old > 0) {
    char last = 0;
    if (fs_pread(fd, &last, 1, old - 1) != 1) return -1;
    torn = last != '\n';
  }
  return fs_append_fd_known(fd, line, old, torn, offset_out);
}
