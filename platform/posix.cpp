// posix.cpp - the platform layer on Linux.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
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

// ---------------------------------------------------------------- confined directories

namespace {

struct confined_root {
  std::string path;
  std::shared_ptr<unique_fd> fd;  // O_PATH descriptor of the directory
  uint64_t dev = 0, ino = 0;
  int refs = 0;
};

std::mutex g_confined_mu;
std::vector<confined_root> g_confined;    // guarded by g_confined_mu
std::atomic<size_t> g_confined_count{0};  // lets unconfined processes skip the mutex
std::atomic<fs_refusal_cb> g_refusal_cb{nullptr};
std::atomic<bool> g_no_openat2{false};  // the kernel has no openat2

void refused(const std::string& path, fs_refusal why) {
  if (fs_refusal_cb cb = g_refusal_cb.load()) cb(path, why);
}

// A path below a confined root: the root's descriptor and the rest of the
// path, relative to it.
struct beneath {
  std::shared_ptr<unique_fd> root;
  std::string root_path;
  std::string rel;
};

// True when path lies below a confined root (the longest one that matches).
bool find_beneath(const std::string& path, beneath& b) {
  if (g_confined_count.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> g(g_confined_mu);
  const confined_root* best = nullptr;
  for (const confined_root& r : g_confined) {
    if (path.size() > r.path.size() + 1 && path.compare(0, r.path.size(), r.path) == 0 &&
        path[r.path.size()] == '/' && (!best || r.path.size() > best->path.size()))
      best = &r;
  }
  if (!best) return false;
  b.root = best->fd;
  b.root_path = best->path;
  b.rel = path.substr(best->path.size() + 1);
  return true;
}

// Splits a relative path into its components; "." is dropped. False for an
// empty component left after that or "..", which could leave the root.
bool split_rel(const std::string& rel, std::vector<std::string>& parts) {
  parts.clear();
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    std::string part = rel.substr(i, j - i);
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    i = j + 1;
  }
  return !parts.empty();
}

// Opens rel below dirfd one component at a time, no link followed: the
// fallback where the kernel has no openat2.
int walk_open(int dirfd, const std::string& rel, int oflags, int mode) {
  std::vector<std::string> parts;
  if (!split_rel(rel, parts)) {
    errno = EXDEV;
    return -1;
  }
  unique_fd cur;
  int at = dirfd;
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    int f;
    do {
      f = ::openat(at, parts[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    } while (f < 0 && errno == EINTR);
    if (f < 0) return -1;
    unique_fd next(f);
    struct stat st {};
    if (::fstat(f, &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
      errno = ELOOP;
      return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
    cur = std::move(next);
    at = cur.get();
  }
  int f;
  do {
    f = ::openat(at, parts.back().c_str(), oflags | O_NOFOLLOW, static_cast<mode_t>(mode));
  } while (f < 0 && errno == EINTR);
  // O_NOFOLLOW says ELOOP only for a plain open: with O_DIRECTORY a link
  // gives ENOTDIR, and with O_PATH the link itself opens.
  if (f < 0 && errno == ENOTDIR) {
    struct stat st {};
    if (::fstatat(at, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      errno = ELOOP;
    else
      errno = ENOTDIR;
  } else if (f >= 0 && (oflags & O_PATH)) {
    struct stat st {};
    if (::fstat(f, &st) != 0 || S_ISLNK(st.st_mode)) {
      ::close(f);
      errno = ELOOP;
      return -1;
    }
  }
  return f;
}

// Opens rel below the root with no link followed in any component. A
// descriptor, or -1 with errno (ELOOP for a link met on the way).
int beneath_open(const beneath& b, const std::string& rel, int oflags, int mode) {
  if (!g_no_openat2.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(oflags | O_CLOEXEC);
    how.mode = (oflags & (O_CREAT | O_TMPFILE)) ? static_cast<uint64_t>(mode) : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long f;
    do {
      f = ::syscall(SYS_openat2, b.root->get(), rel.c_str(), &how, sizeof how);
    } while (f < 0 && errno == EINTR);
    if (f >= 0) return static_cast<int>(f);
    // Filtered or missing system call: walk instead.
    if (errno == ENOSYS) g_no_openat2.store(true, std::memory_order_relaxed);
    if (errno != ENOSYS && errno != EPERM && errno != E2BIG) return -1;
  }
  return walk_open(b.root->get(), rel, oflags | O_CLOEXEC, mode);
}

// After a resolution failed with ELOOP: names the first link on the way to
// rel (or rel itself when the link is gone by now) to the refusal callback.
void report_link(const beneath& b, const std::string& rel) {
  std::vector<std::string> parts;
  std::string shown = b.root_path;
  if (split_rel(rel, parts)) {
    unique_fd cur;
    int at = b.root->get();
    for (const std::string& p : parts) {
      shown += "/" + p;
      struct stat st {};
      if (::fstatat(at, p.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) break;
      int f = ::openat(at, p.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (f < 0) break;
      cur.reset(f);
      at = f;
    }
  } else {
    shown += "/" + rel;
  }
  refused(shown, FS_REFUSED_LINK);
}

// The directory that holds the last component of a confined path, opened
// with no link followed, and that component's name. 1 done, 0 a directory
// on the way is missing, -1 error (a link on the way is reported).
int beneath_parent(const beneath& b, unique_fd& parent, int& at, std::string& name) {
  size_t s = b.rel.rfind('/');
  name = s == std::string::npos ? b.rel : b.rel.substr(s + 1);
  if (name.empty() || name == "." || name == "..") {
    errno = EINVAL;
    return -1;
  }
  if (s == std::string::npos) {
    at = b.root->get();
    return 1;
  }
  std::string dir = b.rel.substr(0, s);
  int f = beneath_open(b, dir, O_PATH | O_DIRECTORY, 0);
  if (f < 0) {
    if (errno == ELOOP) report_link(b, dir);
    return (errno == ENOENT || errno == ENOTDIR) ? 0 : -1;
  }
  parent.reset(f);
  at = f;
  return 1;
}

// Where a call that takes a directory descriptor and a name should act:
// below a confined root, the opened parent and the last name; elsewhere the
// current directory and the whole path. 1 ready, 0 missing on the way, -1.
struct at_path {
  unique_fd holder;
  int at = AT_FDCWD;
  std::string name;
  bool confined = false;
  beneath b;
};

int resolve_at(const std::string& path, at_path& out) {
  if (find_beneath(path, out.b)) {
    out.confined = true;
    return beneath_parent(out.b, out.holder, out.at, out.name);
  }
  out.at = AT_FDCWD;
  out.name = path;
  return 1;
}

}  // namespace

int fs_confine(const std::string& root) {
  if (root.empty() || root.size() >= KIV_PATH_MAX) return -1;
  int f;
  do {
    f = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  } while (f < 0 && errno == EINTR);
  if (f < 0) return -1;
  auto fd = std::make_shared<unique_fd>(f);
  struct stat st {};
  if (::fstat(f, &st) != 0) return -1;
  std::lock_guard<std::mutex> g(g_confined_mu);
  for (confined_root& r : g_confined) {
    if (r.path != root) continue;
    // The same spelling may name a new directory by now (a handle that was
    // never closed, the directory removed and made again): take the new one.
    if (r.dev != static_cast<uint64_t>(st.st_dev) || r.ino != static_cast<uint64_t>(st.st_ino)) {
      r.fd = std::move(fd);
      r.dev = static_cast<uint64_t>(st.st_dev);
      r.ino = static_cast<uint64_t>(st.st_ino);
    }
    r.refs++;
    return 0;
  }
  confined_root r;
  r.path = root;
  r.fd = std::move(fd);
  r.dev = static_cast<uint64_t>(st.st_dev);
  r.ino = static_cast<uint64_t>(st.st_ino);
  r.refs = 1;
  g_confined.push_back(std::move(r));
  g_confined_count.store(g_confined.size(), std::memory_order_release);
  return 0;
}

void fs_unconfine(const std::string& root) {
  std::lock_guard<std::mutex> g(g_confined_mu);
  for (size_t i = 0; i < g_confined.size(); i++) {
    if (g_confined[i].path != root) continue;
    if (--g_confined[i].refs <= 0) g_confined.erase(g_confined.begin() + static_cast<std::ptrdiff_t>(i));
    break;
  }
  g_confined_count.store(g_confined.size(), std::memory_order_release);
}

void fs_on_refusal(fs_refusal_cb cb) { g_refusal_cb.store(cb); }

void fs_report_refusal(const std::string& path, fs_refusal why) { refused(path, why); }

void fs_confine_force_walk(bool on) { g_no_openat2.store(on); }

static int open_flags(unsigned flags) {
  int of = O_CLOEXEC;
  of |= (flags & KIV_O_WRITE) ? O_RDWR : O_RDONLY;
  if (flags & KIV_O_CREATE) of |= O_CREAT;
  if (flags & KIV_O_EXCL) of |= O_EXCL;
  if (flags & KIV_O_APPEND) of |= O_APPEND;
  if (flags & KIV_O_TRUNC) of |= O_TRUNC;
  if (flags & KIV_O_NOFOLLOW) of |= O_NOFOLLOW;
  if (flags & KIV_O_NONBLOCK) of |= O_NONBLOCK;
  return of;
}

int fs_open(const std::string& path, unsigned flags, unique_fd& fd, int mode) {
  if (path.empty() || path.size() >= KIV_PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int of = open_flags(flags);
  beneath b;
  if (find_beneath(path, b)) {
    // Opening never waits for a FIFO's other end or a device; what was
    // opened is checked before anything is read or written.
    int f = beneath_open(b, b.rel, of | O_NONBLOCK | O_NOCTTY, mode);
    if (f < 0) {
      if (errno == ELOOP) report_link(b, b.rel);
      // A socket cannot be opened at all: not a regular file either.
      if (errno == ENXIO || errno == EOPNOTSUPP) refused(path, FS_REFUSED_NOT_REGULAR);
      return (errno == ENOENT || errno == ENOTDIR) ? 0 : -1;
    }
    unique_fd holder(f);
    struct stat st {};
    if (::fstat(f, &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
      refused(path, FS_REFUSED_NOT_REGULAR);
      errno = EINVAL;
      return -1;
    }
    // Back to blocking unless asked: F_SETFL sets only the status flags
    // (O_APPEND, O_NONBLOCK, ...), so what we opened with is known.
    if (!(flags & KIV_O_NONBLOCK) && ::fcntl(f, F_SETFL, of & O_APPEND) != 0) return -1;
    fd = std::move(holder);
    return 1;
  }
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

// Below a confined root both forms describe the entry itself: a link there
// is reported as a link, never as what it points to.
static int stat_at(const std::string& path, fs_info& info, bool follow) {
  info = fs_info{};
  at_path ap;
  int r = resolve_at(path, ap);
  if (r <= 0) return r;
  int how = (ap.confined || !follow) ? AT_SYMLINK_NOFOLLOW : 0;
  struct stat st {};
  if (::fstatat(ap.at, ap.name.c_str(), &st, how) != 0) return (errno == ENOENT || errno == ENOTDIR) ? 0 : -1;
  fill_info(st, info);
  return 1;
}

int fs_stat(const std::string& path, fs_info& info) { return stat_at(path, info, true); }

int fs_lstat(const std::string& path, fs_info& info) { return stat_at(path, info, false); }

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
    if (r == 0) {
      errno = ENOSPC;  // a write that takes nothing has no cause of its own
      return -1;
    }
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

// Opens a directory for reading; below a confined root with no link
// followed. A descriptor or -1 (errno ENOENT / ENOTDIR when missing).
static int open_dir(const std::string& dir) {
  beneath b;
  if (find_beneath(dir, b)) {
    int f = beneath_open(b, b.rel, O_RDONLY | O_DIRECTORY, 0);
    if (f < 0 && errno == ELOOP) report_link(b, b.rel);
    return f;
  }
  int f;
  do {
    f = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (f < 0 && errno == EINTR);
  return f;
}

int fs_fsync_dir(const std::string& dir) {
  int f = open_dir(dir);
  if (f < 0) return -1;
  unique_fd holder(f);
  return fs_fsync(f);
}

int fs_sync_filesystem(const std::string& path) {
  int f = open_dir(path);
  if (f < 0 && errno == ENOTDIR) f = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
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

int fs_append_fd_known(int fd, std::string_view line, int64_t old, bool torn, int64_t* offset_out) {
  std::string buf;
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
  at_path ap;
  if (resolve_at(path, ap) != 1) return -1;
  if (::mkdirat(ap.at, ap.name.c_str(), static_cast<mode_t>(mode)) == 0) return 0;
  if (errno != EEXIST) return -1;
  if (!ap.confined) return fs_is_dir(path) ? 0 : -1;
  struct stat st {};
  if (::fstatat(ap.at, ap.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (S_ISDIR(st.st_mode)) return 0;
  if (S_ISLNK(st.st_mode)) refused(path, FS_REFUSED_LINK);
  return -1;
}

// Removing a link below a confined root removes the link, never its target.
int fs_remove(const std::string& path) {
  at_path ap;
  int r = resolve_at(path, ap);
  if (r == 0) return 0;
  if (r < 0) return -1;
  if (::unlinkat(ap.at, ap.name.c_str(), 0) == 0 || errno == ENOENT) return 0;
  return -1;
}

int fs_rmdir(const std::string& path) {
  at_path ap;
  int r = resolve_at(path, ap);
  if (r == 0) return 0;
  if (r < 0) return -1;
  if (::unlinkat(ap.at, ap.name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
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
  at_path ap;
  int r = resolve_at(path, ap);
  if (r <= 0) return r;
  return remove_tree_at(ap.at, ap.name.c_str());
}

int fs_link(const std::string& from, const std::string& to) {
  at_path a, b;
  if (resolve_at(from, a) != 1 || resolve_at(to, b) != 1) return -1;
  if (::linkat(a.at, a.name.c_str(), b.at, b.name.c_str(), 0) == 0) return 0;
  if (errno == EPERM || errno == EXDEV || errno == EMLINK || errno == ENOTSUP || errno == EOPNOTSUPP)
    return 1;
  return -1;
}

// Lists the directory open at f (taken over, closed at the end): cb(name,
// is_dir) for every entry but "." and "..". An entry whose type the
// directory does not tell is looked at itself, never through a link.
static int list_open_dir(int f, const std::function<int(const std::string&, bool)>& cb) {
  DIR* d = ::fdopendir(f);
  if (!d) {
    ::close(f);
    return -1;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> holder(d, ::closedir);
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) return errno == 0 ? 0 : -1;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    bool is_dir;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    } else {
      is_dir = e->d_type == DT_DIR;
    }
    int r = cb(e->d_name, is_dir);
    if (r != 0) return r;
  }
}

int fs_list_dir(const std::string& dir, const std::function<int(const std::string&, bool)>& cb) {
  int f = open_dir(dir);
  if (f < 0) return (errno == ENOENT || errno == ENOTDIR) ? 0 : -1;
  return list_open_dir(f, cb);
}

// ---------------------------------------------------------------- open directories

int fs_dir::open(const std::string& dir) {
  fd_.reset();
  path_ = dir;
  if (dir.empty() || dir.size() >= KIV_PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int f = open_dir(dir);
  if (f < 0) return (errno == ENOENT || errno == ENOTDIR) ? 0 : -1;
  fd_.reset(f);
  return 1;
}

int fs_dir::list(const std::function<int(const std::string&, bool)>& cb) const {
  if (!fd_.valid()) return -1;
  // A description of its own, so that listings never share a position.
  int f;
  do {
    f = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (f < 0 && errno == EINTR);
  if (f < 0) return -1;
  return list_open_dir(f, cb);
}

int fs_dir::open_file(std::string_view name, unique_fd& fd) const {
  if (!fd_.valid() || name.empty() || name == "." || name == ".." ||
      name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos ||
      name.size() >= KIV_PATH_MAX) {
    errno = EINVAL;
    return -1;
  }
  // One component opened with no link followed, from a directory that was
  // itself reached with none followed: nothing here can lead elsewhere. The
  // open never waits for a FIFO's other end or a device; what was opened is
  // checked before anything is read. A regular file reads the same with
  // O_NONBLOCK set, so it stays.
  std::string n(name);
  int f;
  do {
    f = ::openat(fd_.get(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (f < 0 && errno == EINTR);
  if (f < 0) {
    if (errno == ELOOP) refused(path_ + "/" + n, FS_REFUSED_LINK);
    // A socket cannot be opened at all: not a regular file either.
    if (errno == ENXIO || errno == EOPNOTSUPP) refused(path_ + "/" + n, FS_REFUSED_NOT_REGULAR);
    return errno == ENOENT ? 0 : -1;
  }
  unique_fd holder(f);
  struct stat st {};
  if (::fstat(f, &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    refused(path_ + "/" + n, FS_REFUSED_NOT_REGULAR);
    errno = EINVAL;
    return -1;
  }
  fd = std::move(holder);
  return 1;
}

// ---------------------------------------------------------------- renames

// Renames act on names in their directories and never follow a link in the
// last component; below a confined root the directories on the way are
// resolved with no link followed either.
static int rename_ends(const std::string& from, const std::string& to, at_path& a, at_path& b) {
  if (resolve_at(from, a) != 1) return -1;
  if (resolve_at(to, b) != 1) return -1;
  return 0;
}

int kiv_rename(const std::string& from, const std::string& to) {
  kiv_fault_point("rename");
  at_path a, b;
  if (rename_ends(from, to, a, b) != 0) return -1;
  if (::renameat(a.at, a.name.c_str(), b.at, b.name.c_str()) != 0) return -1;
  (void)fs_fsync_dir(dir_of(to));
  return 0;
}

int kiv_rename_unflushed(const std::string& from, const std::string& to) {
  kiv_fault_point("rename");
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : -1;
}

int kiv_rename_noreplace(const std::string& from, const std::string& to) {
  kiv_fault_point("rename");
  at_path a, b;
  if (rename_ends(from, to, a, b) != 0) return -1;
  if (::renameat2(a.at, a.name.c_str(), b.at, b.name.c_str(), RENAME_NOREPLACE) == 0) {
    (void)fs_fsync_dir(dir_of(to));
    return 0;
  }
  if (errno == EEXIST) return 1;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // File systems without the flag: link then unlink never replaces either.
  if (::linkat(a.at, a.name.c_str(), b.at, b.name.c_str(), 0) != 0) return errno == EEXIST ? 1 : -1;
  (void)::unlinkat(a.at, a.name.c_str(), 0);
  (void)fs_fsync_dir(dir_of(to));
  return 0;
}

int kiv_rename_exchange(const std::string& from, const std::string& to) {
  kiv_fault_point("rename");
  at_path a, b;
  if (rename_ends(from, to, a, b) != 0) return -1;
  if (::renameat2(a.at, a.name.c_str(), b.at, b.name.c_str(), RENAME_EXCHANGE) != 0) return -1;
  (void)fs_fsync_dir(dir_of(to));
  return 0;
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

int kiv_private_tmpdir(std::string& out) {
  const char* t = std::getenv("TMPDIR");
  std::string dir = (t && t[0]) ? t : "/tmp";
  std::string tmpl = dir + "/kivXXXXXX";
  if (tmpl.size() >= KIV_PATH_MAX) return -1;
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  if (!::mkdtemp(name.data())) return -1;  // mkdtemp makes it 0700
  out.assign(name.data());
  return 0;
}

std::FILE* kiv_memstream(const void* buf, size_t len) {
  // fmemopen refuses a size of 0 on some C libraries: an empty stream is an
  // empty temporary file there.
  if (len == 0) return kiv_tmpfile();
  return ::fmemopen(const_cast<void*>(buf), len, "rb");
}

// ---------------------------------------------------------------- memory

const void* kiv_memmem(const void* hay, size_t len, const void* needle, size_t n) {
  return ::memmem(hay, len, needle, n);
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

int kiv_run_wait(const std::vector<std::string>& args, int* status) {
  if (args.empty() || args[0].empty()) {
    errno = ENOENT;
    return -1;
  }
  std::vector<std::string> copy(args);
  std::vector<char*> argv;
  argv.reserve(copy.size() + 1);
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A child reaped by the system could not be waited for.
  struct sigaction dfl {
  }, old{}, ign{}, old_int{}, old_quit{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGCHLD, &dfl, &old);
  // As system() does: an interrupt typed at the terminal reaches the child
  // and this process alike, and is the child's to answer (an editor takes
  // Ctrl-C as a key), so it must not end the waiting parent half way. The
  // child gets the default actions back.
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ::sigaction(SIGINT, &ign, &old_int);
  ::sigaction(SIGQUIT, &ign, &old_quit);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  int r = ::posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  int rc = -1;
  if (r != 0) {
    errno = r;
  } else {
    int ws = 0;
    pid_t w;
    do w = ::waitpid(pid, &ws, 0);
    while (w < 0 && errno == EINTR);
    if (w == pid) {
      *status = WIFEXITED(ws) ? WEXITSTATUS(ws) : WIFSIGNALED(ws) ? 128 + WTERMSIG(ws) : 1;
      rc = 0;
    }
  }
  int saved = errno;
  ::sigaction(SIGCHLD, &old, nullptr);
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGQUIT, &old_quit, nullptr);
  errno = saved;
  return rc;
}

// ---------------------------------------------------------------- freeing later

int fs_start_writeback(int fd, int64_t from, int64_t n) {
  if (n <= 0) return 0;
  return ::sync_file_range(fd, static_cast<off_t>(from), static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE) == 0
             ? 0
             : -1;
}

namespace {

// Holds per bin before it is handed over: a share of the descriptor limit,
// so that a bin never starves the rest of the process.
size_t bin_capacity() {
  static const size_t cap = [] {
    struct rlimit rl {};
    rlim_t soft = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 ? rl.rlim_cur : 1024;
    if (soft == RLIM_INFINITY || soft > 65536) soft = 65536;
    return static_cast<size_t>(std::clamp<rlim_t>(soft / 4, 16, 4096));
  }();
  return cap;
}

// Closes every descriptor of this process but those in keep (ascending).
// Runs in a child of fork(), so only system calls: no allocation, no lock.
void close_all_but(const int* keep, size_t n, int open_max) {
  unsigned from = 0;
  for (size_t i = 0; i <= n; ++i) {
    unsigned to = i < n ? static_cast<unsigned>(keep[i]) : ~0U;  // exclusive
    if (to > from && ::syscall(SYS_close_range, from, to - 1, 0) != 0)
      for (unsigned f = from; f < to && f < static_cast<unsigned>(open_max); ++f)
        (void)::close(static_cast<int>(f));
    if (i < n) from = to + 1;
  }
}

std::atomic<bool> g_release_detached{false};  // off until a front end allows it

}  // namespace

bool release_bin::can_hold() { return g_release_detached.load(std::memory_order_acquire); }

void release_bin::allow_detached(bool allow) { g_release_detached.store(allow, std::memory_order_release); }

bool release_bin::hold(const std::string& path) {
  if (!can_hold()) return false;
  int f = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (f < 0) return false;
  return hold(unique_fd(f));
}

bool release_bin::hold(unique_fd fd) {
  if (!fd.valid() || !can_hold()) return false;
  if (fds_.size() >= bin_capacity()) release();
  fds_.push_back(fd.release());
  return true;
}

void release_bin::release() {
  if (fds_.empty()) return;
  int saved = errno;
  // The detached process keeps the holds and the pipe's reading end, and
  // waits for the pipe's end: by then this process has let go of its own
  // copies, so the last reference of every file is the detached one's.
  std::vector<int> keep(fds_);
  int go[2] = {-1, -1};
  bool piped = ::pipe2(go, O_CLOEXEC) == 0;
  if (piped) keep.push_back(go[0]);
  std::sort(keep.begin(), keep.end());
  long open_max = ::sysconf(_SC_OPEN_MAX);
  pid_t mid = piped ? ::fork() : -1;
  if (mid == 0) {
    // In a session of its own before the holder is forked (so the holder
    // is never in the caller's process group, whose end a shell or a job
    // control may wait for or signal), and left, so the holder is nobody's
    // child to reap.
    (void)::setsid();
    if (::fork() != 0) ::_exit(0);
    close_all_but(keep.data(), keep.size(), open_max > 0 ? static_cast<int>(open_max) : 1024);
    char c;
    while (::read(go[0], &c, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  if (mid > 0) {
    // Once the middle process has ended, the holder has its copies (or
    // could not be started, and the files are freed here instead).
    int ws = 0;
    while (::waitpid(mid, &ws, 0) < 0 && errno == EINTR) {
    }
  }
  for (int f : fds_) (void)::close(f);
  fds_.clear();
  if (go[0] >= 0) (void)::close(go[0]);
  if (go[1] >= 0) (void)::close(go[1]);
  errno = saved;
}
