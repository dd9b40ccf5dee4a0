// posix.cpp - the platform layer on Linux.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/platform.h"

extern char** environ;

// ---------------------------------------------------------------- descriptors

void unique_fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int unique_fd::close() {
  if (fd_ < 0) return 0;
  int r = ::close(fd_);
  fd_ = -1;
  return r == 0 ? 0 : -1;
}

int fs_open(const std::string& path, unsigned flags, unique_fd& fd, int mode) {
  if (path.empty() || path.size() >= KIV_PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int of = O_CLOEXEC;
  of |= (flags & KIV_O_WRITE) ? O_RDWR : O_RDONLY;
  if (flags & KIV_O_CREATE) of |= O_CREAT;
  if (flags & KIV_O_EXCL) of |= O_EXCL;
  if (flags & KIV_O_APPEND) of |= O_APPEND;
  if (flags & KIV_O_TRUNC) of |= O_TRUNC;
  if (flags & KIV_O_NOFOLLOW) of |= O_NOFOLLOW;
  if (flags & KIV_O_NONBLOCK) of |= O_NONBLOCK;
  int f;
  do {
    f = ::open(path.c_str(), of, mode);
  } while (f < 0 && errno == EINTR);
  if (f < 0) return (errno == ENOENT || errno == ENOTDIR) ? 0 : -1;
  fd.reset(f);
  return 1;
}

// ---------------------------------------------------------------- file facts

static void fill_info(const struct stat& st, fs_info& info) {
  info.exists = true;
  info.is_dir = S_ISDIR(st.st_mode);
  info.is_regular = S_ISREG(st.st_mode);
  info.is_symlink = S_ISLNK(st.st_mode);
  info.size = static_cast<int64_t>(st.st_size);
  info.uid = st.st_uid;
  info.mode = st.st_mode & 07777;
  info.dev = static_cast<uint64_t>(st.st_dev);
  info.ino = static_cast<uint64_t>(st.st_ino);
  info.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

int fs_stat(const std::string& path, fs_info& info) {
  info = fs_info{};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return (errno == ENOENT || errno == ENOTDIR) ? 0 : -1;
  fill_info(st, info);
  return 1;
}

int fs_lstat(const std::string& path, fs_info& info) {
  info = fs_info{};
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return (errno == ENOENT || errno == ENOTDIR) ? 0 : -1;
  fill_info(st, info);
  return 1;
}

int fs_fstat(int fd, fs_info& info) {
  info = fs_info{};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  fill_info(st, info);
  return 1;
}

bool fs_exists(const std::string& path) {
  fs_info i;
  return fs_stat(path, i) == 1;
}

bool fs_is_dir(const std::string& path) {
  fs_info i;
  return fs_stat(path, i) == 1 && i.is_dir;
}

int64_t fs_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

// ---------------------------------------------------------------- reading and writing

int64_t fs_pread(int fd, void* buf, size_t n, int64_t off) {
  size_t got = 0;
  auto* p = static_cast<char*>(buf);
  while (got < n) {
    ssize_t r = ::pread(fd, p + got, n - got, static_cast<off_t>(off + static_cast<int64_t>(got)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<int64_t>(got);
}

int64_t fs_pread_once(int fd, void* buf, size_t n, int64_t off) {
  for (;;) {
    ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(off));
    if (r >= 0) return static_cast<int64_t>(r);
    if (errno != EINTR) return -1;
  }
}

int fs_pwrite(int fd, const void* buf, size_t n, int64_t off) {
  size_t done = 0;
  const auto* p = static_cast<const char*>(buf);
  while (done < n) {
    ssize_t r = ::pwrite(fd, p + done, n - done, static_cast<off_t>(off + static_cast<int64_t>(done)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) return -1;
    done += static_cast<size_t>(r);
  }
  return 0;
}

int fs_write_all(int fd, const void* buf, size_t n) {
  size_t done = 0;
  const auto* p = static_cast<const char*>(buf);
  while (done < n) {
    ssize_t r = ::write(fd, p + done, n - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) return -1;
    done += static_cast<size_t>(r);
  }
  return 0;
}

int fs_read_all(int fd, std::string& out, size_t max) {
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) return 0;
    if (out.size() + static_cast<size_t>(r) > max) return -1;
    out.append(buf, static_cast<size_t>(r));
  }
}

int fs_read_file(const std::string& path, std::string& out, size_t max) {
  out.clear();
  unique_fd fd;
  int r = fs_open(path, KIV_O_READ, fd);
  if (r <= 0) return r;
  return fs_read_all(fd.get(), out, max) == 0 ? 1 : -1;
}

int fs_truncate(int fd, int64_t len) {
  int r;
  do {
    r = ::ftruncate(fd, static_cast<off_t>(len));
  } while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : -1;
}

int fs_fsync(int fd) {
  int r;
  do {
    r = ::fsync(fd);
  } while (r != 0 && errno == EINTR);
  // Some file systems (tmpfs, pipes) refuse fsync; the data is as durable as
  // they allow, which is not an error of ours.
  if (r != 0 && (errno == EINVAL || errno == EROFS)) return 0;
  return r == 0 ? 0 : -1;
}

int fs_datasync(int fd) {
  int r;
  do {
    r = ::fdatasync(fd);
  } while (r != 0 && errno == EINTR);
  if (r != 0 && (errno == EINVAL || errno == EROFS)) return 0;
  return r == 0 ? 0 : -1;
}

int fs_fsync_dir(const std::string& dir) {
  int f = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (f < 0) return -1;
  unique_fd holder(f);
  return fs_fsync(f);
}

int fs_sync_filesystem(const std::string& path) {
  int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f < 0) return -1;
  unique_fd holder(f);
  int r;
  do {
    r = ::syncfs(f);
  } while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : -1;
}

int fs_copy_range(int in_fd, int64_t in_off, int out_fd, int64_t n) {
  if (n < 0 || in_off < 0) return -1;
  off_t pos = static_cast<off_t>(in_off);
  bool kernel = true;
  while (n > 0) {
    if (kernel) {
      ssize_t r = ::copy_file_range(in_fd, &pos, out_fd, nullptr, static_cast<size_t>(n), 0);
      if (r > 0) {
        n -= r;
        continue;
      }
      if (r == 0) return -1;  // the source ended early
      if (errno == EINTR) continue;
      // Kernels or file systems without it (or across file systems): copy
      // through user space from where it stopped.
      if (errno != ENOSYS && errno != EXDEV && errno != EINVAL && errno != EOPNOTSUPP) return -1;
      kernel = false;
    }
    char buf[65536];
    size_t want = n < static_cast<int64_t>(sizeof buf) ? static_cast<size_t>(n) : sizeof buf;
    int64_t got = fs_pread(in_fd, buf, want, pos);
    if (got <= 0) return -1;
    if (fs_write_all(out_fd, buf, static_cast<size_t>(got)) != 0) return -1;
    pos += got;
    n -= got;
  }
  return 0;
}

static std::string dir_of(const std::string& path) {
  size_t s = path.rfind('/');
  if (s == std::string::npos) return ".";
  if (s == 0) return "/";
  return path.substr(0, s);
}

int fs_append_fd(int fd, std::string_view line, int64_t* offset_out) {
  int64_t old = fs_size(fd);
  if (old < 0) return -1;
  std::string buf;
  bool torn = false;
  if (old > 0) {
    char last = 0;
    if (fs_pread(fd, &last, 1, old - 1) != 1) return -1;
    torn = last != '\n';
  }
  if (torn) {
    // Close the torn line in the same write, so the new line never joins it.
    buf.reserve(line.size() + 1);
    buf.push_back('\n');
    buf.append(line);
    line = buf;
  }
  kiv_fault_point("append");
  ssize_t r;
  do {
    r = ::write(fd, line.data(), line.size());
  } while (r < 0 && errno == EINTR);
  if (r != static_cast<ssize_t>(line.size())) {
    // A short or failed write: cut back so no half line remains for the next
    // append to join. Under the index lock nobody else appended meanwhile.
    int saved = errno;
    (void)fs_truncate(fd, old);
    errno = r < 0 ? saved : ENOSPC;
    return -1;
  }
  if (offset_out) *offset_out = old + (torn ? 1 : 0);
  return 0;
}

int fs_append(const std::string& path, std::string_view line, int64_t* offset_out) {
  unique_fd fd;
  if (fs_open(path, KIV_O_WRITE | KIV_O_CREATE | KIV_O_APPEND, fd) != 1) return -1;
  if (fs_append_fd(fd.get(), line, offset_out) != 0) return -1;
  return fd.close();
}

// ---------------------------------------------------------------- directories

int fs_mkdir(const std::string& path, int mode) {
  if (path.empty() || path.size() >= KIV_PATH_MAX) return -1;
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) return 0;
  if (errno == EEXIST && fs_is_dir(path)) return 0;
  return -1;
}

int fs_remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
  return -1;
}

int fs_rmdir(const std::string& path) {
  if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return 0;
  return -1;
}

namespace {

// Removes the directory `name` of the open directory `parent` and all it
// holds, through directory descriptors (no path is ever formed, so depth is
// no limit and a renamed parent cannot redirect it) and the entry types the
// listing gives (a look-up only when the file system gives none). Symbolic
// links are removed, never followed. An entry already gone (another
// remover of the same tree) counts as removed. 0 / -1.
int remove_tree_at(int parent, const char* name) {
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    if (errno != ENOTDIR && errno != ELOOP) return -1;
    // Not a directory (any more): an ordinary entry.
    kiv_fault_point("remove-tree");
    return ::unlinkat(parent, name, 0) == 0 || errno == ENOENT ? 0 : -1;
  }
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return -1;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> holder(d, ::closedir);
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) return -1;
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return -1;
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      if (remove_tree_at(fd, e->d_name) != 0) return -1;
    } else {
      kiv_fault_point("remove-tree");
      if (::unlinkat(fd, e->d_name, 0) != 0 && errno != ENOENT) return -1;
    }
  }
  holder.reset();
  kiv_fault_point("remove-tree");
  return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : -1;
}

}  // namespace

int fs_remove_tree(const std::string& path) {
  fs_info info;
  int s = fs_lstat(path, info);
  if (s == 0) return 0;
  if (s < 0) return -1;
  if (!info.is_dir || info.is_symlink) {
    kiv_fault_point("remove-tree");
    return fs_remove(path);
  }
  return remove_tree_at(AT_FDCWD, path.c_str());
}

int fs_link(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) == 0) return 0;
  if (errno == EPERM || errno == EXDEV || errno == EMLINK || errno == ENOTSUP || errno == EOPNOTSUPP) return 1;
  return -1;
}

int fs_list_dir(const std::string& dir, const std::function<int(const std::string&, bool)>& cb) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return (errno == ENOENT || errno == ENOTDIR) ? 0 : -1;
  std::unique_ptr<DIR, int (*)(DIR*)> holder(d, ::closedir);
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) return errno == 0 ? 0 : -1;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    bool is_dir;
    if (e->d_type == DT_UNKNOWN) {
      fs_info i;
      is_dir = fs_lstat(dir + "/" + e->d_name, i) == 1 && i.is_dir;
    } else {
      is_dir = e->d_type == DT_DIR;
    }
    int r = cb(e->d_name, is_dir);
    if (r != 0) return r;
  }
}

// ---------------------------------------------------------------- renames

int kiv_rename(const std::string& from, const std::string& to) {
  kiv_fault_point("rename");
  if (::rename(from.c_str(), to.c_str()) != 0) return -1;
  (void)fs_fsync_dir(dir_of(to));
  return 0;
}

int kiv_rename_noreplace(const std::string& from, const std::string& to) {
  kiv_fault_point("rename");
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    (void)fs_fsync_dir(dir_of(to));
    return 0;
  }
  if (errno == EEXIST) return 1;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // File systems without the flag: link then unlink never replaces either.
  if (::link(from.c_str(), to.c_str()) != 0) return errno == EEXIST ? 1 : -1;
  (void)::unlink(from.c_str());
  (void)fs_fsync_dir(dir_of(to));
  return 0;
}

int kiv_rename_exchange(const std::string& a, const std::string& b) {
  kiv_fault_point("rename");
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) return -1;
  (void)fs_fsync_dir(dir_of(b));
  return 0;
}

staging_file::~staging_file() { discard(); }

int staging_file::open(const std::string& tmp_path, const std::string& target, int mode) {
  discard();
  tmp_ = tmp_path;
  target_ = target;
  failed_ = false;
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
  if (fs_write_all(fd_.get(), buf_.data(), buf_.size()) != 0) failed_ = true;
  buf_.clear();
  return failed_ ? -1 : 0;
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
  if (fs_copy_range(in_fd, from, fd_.get(), n) != 0) failed_ = true;
  return failed_ ? -1 : 0;
}

int staging_file::commit() {
  if (!fd_.valid()) return -1;
  if (flush() != 0 || failed_ || fs_fsync(fd_.get()) != 0 || fd_.close() != 0) {
    discard();
    return -1;
  }
  if (kiv_rename(tmp_, target_) != 0) {
    discard();
    return -1;
  }
  tmp_.clear();
  return 0;
}

int staging_file::commit_hint() {
  if (!fd_.valid()) return -1;
  if (flush() != 0 || failed_ || fd_.close() != 0) {
    discard();
    return -1;
  }
  kiv_fault_point("rename");
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) {
    discard();
    return -1;
  }
  tmp_.clear();
  return 0;
}

void staging_file::discard() {
  fd_.reset();
  buf_.clear();
  if (!tmp_.empty()) {
    (void)::unlink(tmp_.c_str());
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
  for (;;) {
    ssize_t r = ::pread(fd_, buf_.get() + end_, want, static_cast<off_t>(pos_));
    if (r < 0) {
      if (errno == EINTR) continue;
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

// ---------------------------------------------------------------- locks

int kiv_flock(int fd, int op) {
  if (fd < 0) return -1;
  int how;
  if (op & KIV_LOCK_UN)
    how = LOCK_UN;
  else
    how = (op & KIV_LOCK_EX) ? LOCK_EX : LOCK_SH;
  if (op & KIV_LOCK_NB) how |= LOCK_NB;
  int r;
  do {
    r = ::flock(fd, how);
  } while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : -1;
}

// ---------------------------------------------------------------- paths

int kiv_getcwd(std::string& out) {
  char buf[KIV_PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return -1;
  out = buf;
  return 0;
}

// Folds "." and ".." lexically in an absolute path.
static std::string lexical_normal(const std::string& abs) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= abs.size()) {
    size_t j = abs.find('/', i);
    if (j == std::string::npos) j = abs.size();
    std::string part = abs.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

int kiv_realpath(const std::string& path, std::string& out) {
  if (path.empty() || path.size() >= KIV_PATH_MAX) return -1;
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf)) {
    out = buf;
    return out.size() < KIV_PATH_MAX ? 0 : -1;
  }
  std::string abs = path;
  if (abs[0] != '/') {
    std::string cwd;
    if (kiv_getcwd(cwd) != 0) return -1;
    abs = cwd + "/" + abs;
  }
  out = lexical_normal(abs);
  return out.size() < KIV_PATH_MAX ? 0 : -1;
}

int kiv_home_dir(std::string& out) {
  const char* h = std::getenv("HOME");
  std::string home;
  if (h && h[0] == '/') {
    home = h;
  } else {
    struct passwd pw {};
    struct passwd* res = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) != 0 || !res || !pw.pw_dir ||
        pw.pw_dir[0] != '/')
      return -1;
    home = pw.pw_dir;
  }
  return kiv_realpath(home, out);
}

int kiv_exe_dir(std::string& out) {
  char buf[KIV_PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return -1;
  buf[n] = '\0';
  out = dir_of(buf);
  return 0;
}

uint32_t kiv_user_id() { return ::getuid(); }

std::string kiv_boot_id() {
  std::string id;
  if (fs_read_file("/proc/sys/kernel/random/boot_id", id, 256) != 1) return {};
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

// ---------------------------------------------------------------- temporary files

std::FILE* kiv_tmpfile() {
  const char* t = std::getenv("TMPDIR");
  std::string dir = (t && t[0]) ? t : "/tmp";
  std::string tmpl = dir + "/kivXXXXXX";
  if (tmpl.size() >= KIV_PATH_MAX) return nullptr;
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int f = ::mkostemp(name.data(), O_CLOEXEC);
  if (f < 0) return nullptr;
  ::unlink(name.data());
  std::FILE* fp = ::fdopen(f, "w+b");
  if (!fp) ::close(f);
  return fp;
}

// ---------------------------------------------------------------- console

int kiv_isatty(int fd) { return ::isatty(fd) ? 1 : 0; }

int kiv_console_present() { return (::isatty(0) || ::isatty(1) || ::isatty(2)) ? 1 : 0; }

int kiv_console_own() { return 0; }

void kiv_force_binary_mode() {
  // Files carry no line-ending translation on this platform; what remains is
  // to make a closed pipe or socket an error result instead of a signal.
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

// ---------------------------------------------------------------- clock

// Test builds can set the clock: KIV_TEST_NOW=SECONDS (since the epoch)
// makes every reading of the current time return that second, so tests of
// merging can give each device its own skewed clock and make events share
// a second.
static time_t clock_now() {
  int64_t fixed = 0;
  if (kiv_fault_clock(&fixed)) return static_cast<time_t>(fixed);
  return ::time(nullptr);
}

int kiv_utc_now(kiv_tm& out) {
  time_t t = clock_now();
  if (t == static_cast<time_t>(-1)) return -1;
  struct tm tm {};
  if (!::gmtime_r(&t, &tm)) return -1;
  out.year = tm.tm_year + 1900;
  out.mon = tm.tm_mon + 1;
  out.mday = tm.tm_mday;
  out.hour = tm.tm_hour;
  out.min = tm.tm_min;
  out.sec = tm.tm_sec;
  return 0;
}

int64_t kiv_time_now() { return static_cast<int64_t>(clock_now()); }

int64_t kiv_monotonic_ms() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void kiv_sleep_ms(int ms) {
  struct timespec ts {};
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// ---------------------------------------------------------------- processes

const char* kiv_getenv(const char* name) { return std::getenv(name); }

int kiv_getpid() { return static_cast<int>(::getpid()); }

void kiv_parallel(int workers, const std::function<void()>& body) {
  std::vector<std::thread> threads;
  int inline_runs = 1;  // the caller's own
  for (int i = 1; i < workers; ++i) {
    try {
      threads.emplace_back(body);
    } catch (const std::system_error&) {
      ++inline_runs;  // no thread to be had: the caller does that share
    }
  }
  for (int i = 0; i < inline_runs; ++i) body();
  for (std::thread& t : threads) t.join();
}

int kiv_cpu_count() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

int kiv_spawn_detached(const std::string& program, const std::string& arg) {
  std::vector<char*> argv;
  std::string p = program, a = arg;
  argv.push_back(p.data());
  argv.push_back(a.data());
  argv.push_back(nullptr);
  // Children are reaped by the system, so none stays a zombie for the
  // server's life; set before the spawn, as a child that ends first would
  // stay one.
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sa.sa_flags = SA_NOCLDWAIT;
  ::sigaction(SIGCHLD, &sa, nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int r = ::posix_spawnp(&pid, p.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return r != 0 ? -1 : 0;
}
