// win32.cpp - the platform layer on Windows: files, locks, paths, the
// console, the clock, threads and processes (platform.h).
//
// Descriptors are the C runtime's, always in binary mode, over handles
// opened with every sharing right (read, write and delete), so that a
// reader holding a file open never stops a writer from renaming a staging
// copy over it, as on POSIX. Paths keep '/' as their separator, which
// every Windows file call accepts; paths this layer hands out use '/' too.
// rand_s is declared only when asked for before the runtime's headers.
#define _CRT_RAND_S
#include <winsock2.h>
// After winsock2.h, which must come first.
#include <windows.h>
// After windows.h, which they need.
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <shlobj.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/win32_util.h"

// ---------------------------------------------------------------- helpers

namespace {

bool missing_error(DWORD e) {
  return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_INVALID_NAME ||
         e == ERROR_BAD_NETPATH || e == ERROR_DIRECTORY;
}

// errno for a Windows error, for the callers that look at it.
void set_errno_from(DWORD e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
      errno = ENOENT;
      break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      errno = EEXIST;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      errno = EACCES;
      break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      errno = ENOSPC;
      break;
    case ERROR_DIR_NOT_EMPTY:
      errno = ENOTEMPTY;
      break;
    case ERROR_DIRECTORY:
      errno = ENOTDIR;
      break;
    default:
      errno = EIO;
  }
}

HANDLE os_handle(int fd) {
  if (fd < 0) return INVALID_HANDLE_VALUE;
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

int64_t filetime_ns(const FILETIME& ft) {
  // 100 ns units since 1601; the epoch is 11644473600 s later.
  uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return (static_cast<int64_t>(t) - 116444736000000000LL) * 100;
}

std::string dir_of(const std::string& path) {
  size_t s = path.find_last_of("/\\");
  if (s == std::string::npos) return ".";
  if (s == 0) return path.substr(0, 1);
  return path.substr(0, s);
}

// A drive path (C:/...) or a UNC path (//server/share).
bool path_is_absolute(const char* p) {
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  if (letter(p[0]) && p[1] == ':' && sep(p[2])) return true;
  return sep(p[0]) && sep(p[1]);
}

std::string forward_slashes(std::string s) {
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

}  // namespace

// ---------------------------------------------------------------- descriptors

int kiv_fd_close(int fd) {
  if (fd < 0) return 0;
  if (kiv_fd_is_socket(fd)) return closesocket(kiv_fd_socket(fd)) == 0 ? 0 : -1;
  return _close(fd) == 0 ? 0 : -1;
}

int kiv_fd_write(int fd, const void* buf, unsigned n) {
  int r = _write(fd, buf, n);
  return r < 0 ? -1 : r;
}

int kiv_fd_read_some(int fd, void* buf, unsigned n) {
  int r = _read(fd, buf, n);
  return r < 0 ? -1 : r;
}

// The rules the C runtime splits a command line by: backslashes are
// literal except before a quote, where each pair gives one and an odd one
// escapes the quote.
std::string kiv_win_quote_arg(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      slashes++;
      continue;
    }
    if (c == '"')
      out.append(slashes * 2 + 1, '\\');
    else
      out.append(slashes, '\\');
    slashes = 0;
    out.push_back(c);
  }
  out.append(slashes * 2, '\\');
  out.push_back('"');
  return out;
}

void unique_fd::reset(int fd) {
  if (fd_ >= 0) kiv_fd_close(fd_);
  fd_ = fd;
}

int unique_fd::close() {
  if (fd_ < 0) return 0;
  int r = kiv_fd_close(fd_);
  fd_ = -1;
  return r == 0 ? 0 : -1;
}

// ---------------------------------------------------------------- confined directories

// Windows gives an ordinary user no symbolic links, so the confinement
// keeps what matters there: below a confined root a reparse point (a link
// or junction) in the last component is refused and never opened through,
// and fs_open refuses anything but a regular disk file.
namespace {

struct confined_root {
  std::string path;
  int refs = 0;
};

std::mutex g_confined_mu;
std::vector<confined_root> g_confined;  // guarded by g_confined_mu
std::atomic<size_t> g_confined_count{0};
std::atomic<fs_refusal_cb> g_refusal_cb{nullptr};

void refused(const std::string& path, fs_refusal why) {
  if (fs_refusal_cb cb = g_refusal_cb.load()) cb(path, why);
}

bool is_beneath(const std::string& path) {
  if (g_confined_count.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> g(g_confined_mu);
  for (const confined_root& r : g_confined)
    if (path.size() > r.path.size() + 1 && path.compare(0, r.path.size(), r.path) == 0 &&
        (path[r.path.size()] == '/' || path[r.path.size()] == '\\'))
      return true;
  return false;
}

// A reparse point at path itself (the entry, not what it points to).
bool is_reparse(const std::string& path) {
  DWORD a = GetFileAttributesA(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

int fs_confine(const std::string& root) {
  if (root.empty() || root.size() >= KIV_PATH_MAX) return -1;
  DWORD a = GetFileAttributesA(root.c_str());
  if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY)) return -1;
  std::lock_guard<std::mutex> g(g_confined_mu);
  for (confined_root& r : g_confined) {
    if (r.path == root) {
      r.refs++;
      return 0;
    }
  }
  g_confined.push_back(confined_root{root, 1});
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

void fs_confine_force_walk(bool) {}

// fs_open's body. Strict (below a confined root, or a file of an open
// directory): a reparse point, a directory or anything but a disk file is
// refused and told to the refusal callback.
static int open_path(const std::string& path, unsigned flags, unique_fd& fd, bool strict) {
  if (path.empty() || path.size() >= KIV_PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if ((strict || (flags & KIV_O_NOFOLLOW)) && is_reparse(path)) {
    if (strict) refused(path, FS_REFUSED_LINK);
    errno = ELOOP;
    return -1;
  }
  DWORD access = GENERIC_READ;
  if (flags & KIV_O_WRITE) access |= GENERIC_WRITE;
  DWORD disp;
  if (flags & KIV_O_CREATE) {
    if (flags & KIV_O_EXCL)
      disp = CREATE_NEW;
    else if (flags & KIV_O_TRUNC)
      disp = CREATE_ALWAYS;
    else
      disp = OPEN_ALWAYS;
  } else {
    disp = (flags & KIV_O_TRUNC) ? TRUNCATE_EXISTING : OPEN_EXISTING;
  }
  HANDLE h = CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, disp, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    set_errno_from(e);
    if (missing_error(e)) return 0;
    // A directory cannot be opened as a file.
    if (strict && e == ERROR_ACCESS_DENIED && fs_is_dir(path)) refused(path, FS_REFUSED_NOT_REGULAR);
    return -1;
  }
  if (GetFileType(h) != FILE_TYPE_DISK && strict) {
    CloseHandle(h);
    refused(path, FS_REFUSED_NOT_REGULAR);
    errno = EINVAL;
    return -1;
  }
  int cflags = _O_BINARY | _O_NOINHERIT;
  if (!(flags & KIV_O_WRITE)) cflags |= _O_RDONLY;
  if (flags & KIV_O_APPEND) cflags |= _O_APPEND;
  int f = _open_osfhandle(reinterpret_cast<intptr_t>(h), cflags);
  if (f < 0) {
    CloseHandle(h);
    errno = EMFILE;
    return -1;
  }
  fd.reset(f);
  return 1;
}

int fs_open(const std::string& path, unsigned flags, unique_fd& fd, int mode) {
  (void)mode;  // no permission bits: the profile folder's rights apply
  return open_path(path, flags, fd, is_beneath(path));
}

// ---------------------------------------------------------------- file facts

namespace {

void fill_from_handle_info(const BY_HANDLE_FILE_INFORMATION& bi, fs_info& info) {
  info.exists = true;
  info.is_dir = (bi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.is_symlink = (bi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  info.is_regular = !info.is_dir && !info.is_symlink;
  info.size = static_cast<int64_t>((static_cast<uint64_t>(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow);
  // Files in the user's own folders: the owner alone may write them.
  info.uid = kiv_user_id();
  info.mode = info.is_dir ? 0700 : 0600;
  info.dev = bi.dwVolumeSerialNumber;
  info.ino = (static_cast<uint64_t>(bi.nFileIndexHigh) << 32) | bi.nFileIndexLow;
  info.mtime_ns = filetime_ns(bi.ftLastWriteTime);
}

int stat_path(const std::string& path, fs_info& info, bool follow) {
  info = fs_info{};
  if (path.empty() || path.size() >= KIV_PATH_MAX) return -1;
  DWORD fl = FILE_FLAG_BACKUP_SEMANTICS;  // directories open too
  if (!follow || is_beneath(path)) fl |= FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE h =
      CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, fl, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    set_errno_from(e);
    return missing_error(e) ? 0 : -1;
  }
  BY_HANDLE_FILE_INFORMATION bi{};
  BOOL ok = GetFileInformationByHandle(h, &bi);
  CloseHandle(h);
  if (!ok) return -1;
  fill_from_handle_info(bi, info);
  if (!(bi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) info.is_symlink = false;
  return 1;
}

}  // namespace

int fs_stat(const std::string& path, fs_info& info) { return stat_path(path, info, true); }

int fs_lstat(const std::string& path, fs_info& info) { return stat_path(path, info, false); }

int fs_fstat(int fd, fs_info& info) {
  info = fs_info{};
  HANDLE h = os_handle(fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  BY_HANDLE_FILE_INFORMATION bi{};
  if (!GetFileInformationByHandle(h, &bi)) {
    // A pipe or the console: no file facts, but it exists.
    info.exists = true;
    return 1;
  }
  fill_from_handle_info(bi, info);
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
  LARGE_INTEGER sz;
  HANDLE h = os_handle(fd);
  if (h == INVALID_HANDLE_VALUE || !GetFileSizeEx(h, &sz)) return -1;
  return static_cast<int64_t>(sz.QuadPart);
}

// ---------------------------------------------------------------- reading and writing

// One positioned read. ReadFile with an offset also moves the handle's
// position, which a POSIX pread does not: the position is put back, so a
// caller reading on through the descriptor is not disturbed.
int64_t fs_pread_once(int fd, void* buf, size_t n, int64_t off) {
  HANDLE h = os_handle(fd);
  if (h == INVALID_HANDLE_VALUE || off < 0) return -1;
  LARGE_INTEGER zero{}, here{};
  bool has_pos = SetFilePointerEx(h, zero, &here, FILE_CURRENT) != 0;
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(off) & 0xFFFFFFFFu);
  ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(off) >> 32);
  DWORD want = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
  DWORD got = 0;
  BOOL ok = ReadFile(h, buf, want, &got, &ov);
  DWORD e = ok ? 0 : GetLastError();
  if (has_pos) SetFilePointerEx(h, here, nullptr, FILE_BEGIN);
  if (!ok) {
    if (e == ERROR_HANDLE_EOF) return 0;
    set_errno_from(e);
    return -1;
  }
  return static_cast<int64_t>(got);
}

int64_t fs_pread(int fd, void* buf, size_t n, int64_t off) {
  size_t got = 0;
  auto* p = static_cast<char*>(buf);
  while (got < n) {
    int64_t r = fs_pread_once(fd, p + got, n - got, off + static_cast<int64_t>(got));
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<int64_t>(got);
}

int fs_pwrite(int fd, const void* buf, size_t n, int64_t off) {
  HANDLE h = os_handle(fd);
  if (h == INVALID_HANDLE_VALUE || off < 0) return -1;
  LARGE_INTEGER zero{}, here{};
  bool has_pos = SetFilePointerEx(h, zero, &here, FILE_CURRENT) != 0;
  size_t done = 0;
  const auto* p = static_cast<const char*>(buf);
  int rc = 0;
  while (done < n) {
    uint64_t at = static_cast<uint64_t>(off) + done;
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
    ov.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD want = (n - done) > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n - done);
    DWORD put = 0;
    if (!WriteFile(h, p + done, want, &put, &ov) || put == 0) {
      set_errno_from(GetLastError());
      rc = -1;
      break;
    }
    done += put;
  }
  if (has_pos) SetFilePointerEx(h, here, nullptr, FILE_BEGIN);
  return rc;
}

int fs_write_all(int fd, const void* buf, size_t n) {
  size_t done = 0;
  const auto* p = static_cast<const char*>(buf);
  while (done < n) {
    unsigned want = (n - done) > 0x40000000u ? 0x40000000u : static_cast<unsigned>(n - done);
    int r = kiv_fd_write(fd, p + done, want);
    if (r <= 0) return -1;
    done += static_cast<size_t>(r);
  }
  return 0;
}

int fs_read_all(int fd, std::string& out, size_t max) {
  out.clear();
  std::vector<char> buf(65536);
  for (;;) {
    int r = kiv_fd_read_some(fd, buf.data(), static_cast<unsigned>(buf.size()));
    if (r < 0) return -1;
    if (r == 0) return 0;
    if (out.size() + static_cast<size_t>(r) > max) return -1;
    out.append(buf.data(), static_cast<size_t>(r));
  }
}

int fs_read_file(const std::string& path, std::string& out, size_t max) {
  out.clear();
  unique_fd fd;
  int r = fs_open(path, KIV_O_READ, fd);
  if (r <= 0) return r;
  return fs_read_all(fd.get(), out, max) == 0 ? 1 : -1;
}

int fs_truncate(int fd, int64_t len) { return _chsize_s(fd, len) == 0 ? 0 : -1; }

// FlushFileBuffers writes the data and the size; there is
// no lighter form, so both calls are the same.
int fs_fsync(int fd) {
  HANDLE h = os_handle(fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  if (GetFileType(h) != FILE_TYPE_DISK) return 0;  // pipes and consoles hold nothing to force
  if (FlushFileBuffers(h)) return 0;
  if (GetLastError() != ERROR_ACCESS_DENIED) return -1;
  // A descriptor opened for reading cannot flush (POSIX lets it): a second
  // handle on the same file, opened for writing, flushes the same data.
  HANDLE w = ReOpenFile(h, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  if (w == INVALID_HANDLE_VALUE) return -1;
  BOOL ok = FlushFileBuffers(w);
  CloseHandle(w);
  return ok ? 0 : -1;
}

int fs_datasync(int fd) { return fs_fsync(fd); }

// A directory entry reaches the disk with the file system's own journal;
// Windows offers no flush of a directory to an ordinary program.
int fs_fsync_dir(const std::string& dir) { return fs_is_dir(dir.empty() ? "." : dir) ? 0 : -1; }

// Flushing a whole volume needs administrator rights on Windows; callers
// that write many files flush each one they need durable (staging copies
// are forced before their rename), so this checks the path and succeeds.
int fs_sync_filesystem(const std::string& path) { return fs_exists(path) ? 0 : -1; }

int fs_copy_range(int in_fd, int64_t in_off, int out_fd, int64_t n) {
  if (n < 0 || in_off < 0) return -1;
  std::vector<char> buf(65536);
  int64_t pos = in_off;
  while (n > 0) {
    size_t want = n < static_cast<int64_t>(buf.size()) ? static_cast<size_t>(n) : buf.size();
    int64_t got = fs_pread(in_fd, buf.data(), want, pos);
    if (got <= 0) return -1;
    if (fs_write_all(out_fd, buf.data(), static_cast<size_t>(got)) != 0) return -1;
    pos += got;
    n -= got;
  }
  return 0;
}

int fs_append_fd_known(int fd, std::string_view line, int64_t old, bool torn, int64_t* offset_out) {
  std::string buf;
  if (torn) {
    buf.reserve(line.size() + 1);
    buf.push_back('\n');
    buf.append(line);
    line = buf;
  }
  kiv_fault_point("append");
  // One positioned write at the known end (callers hold the index lock, so
  // nobody else appends meanwhile); a short or failed one is cut back.
  if (fs_pwrite(fd, line.data(), line.size(), old) != 0) {
    int saved = errno;
    (void)fs_truncate(fd, old);
    errno = saved;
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
  (void)mode;
  if (path.empty() || path.size() >= KIV_PATH_MAX) return -1;
  if (CreateDirectoryA(path.c_str(), nullptr)) return 0;
  DWORD e = GetLastError();
  set_errno_from(e);
  if (e != ERROR_ALREADY_EXISTS) return -1;
  if (is_beneath(path) && is_reparse(path)) {
    refused(path, FS_REFUSED_LINK);
    return -1;
  }
  return fs_is_dir(path) ? 0 : -1;
}

int fs_remove(const std::string& path) {
  if (DeleteFileA(path.c_str())) return 0;
  DWORD e = GetLastError();
  if (missing_error(e)) return 0;
  // A link to a directory is removed as a directory entry.
  if (e == ERROR_ACCESS_DENIED && is_reparse(path) && RemoveDirectoryA(path.c_str())) return 0;
  set_errno_from(e);
  return -1;
}

int fs_rmdir(const std::string& path) {
  if (RemoveDirectoryA(path.c_str())) return 0;
  DWORD e = GetLastError();
  if (missing_error(e)) return 0;
  set_errno_from(e);
  return -1;
}

namespace {

// Calls cb for every entry of dir but "." and "..": 0 at the end, cb's
// non-zero result, -1 when the directory cannot be read, 0 when missing.
template <typename F>
int each_entry(const std::string& dir, F cb) {
  std::string pattern = (dir.empty() ? std::string(".") : dir) + "/*";
  WIN32_FIND_DATAA fd;
  HANDLE h = FindFirstFileA(pattern.c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || missing_error(e)) return 0;
    set_errno_from(e);
    return -1;
  }
  int rc = 0;
  do {
    if (std::strcmp(fd.cFileName, ".") == 0 || std::strcmp(fd.cFileName, "..") == 0) continue;
    rc = cb(fd);
    if (rc != 0) break;
  } while (FindNextFileA(h, &fd));
  DWORD e = GetLastError();
  FindClose(h);
  if (rc == 0 && e != ERROR_NO_MORE_FILES) return -1;
  return rc;
}

// Removes a tree without following links or junctions (they are removed as
// entries). Entries already gone count as removed.
int remove_tree(const std::string& path) {
  int r = each_entry(path, [&](const WIN32_FIND_DATAA& e) {
    std::string child = path + "/" + e.cFileName;
    bool dir = (e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    bool link = (e.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (dir && !link) return remove_tree(child) == 0 ? 0 : -1;
    kiv_fault_point("remove-tree");
    if (dir) return fs_rmdir(child) == 0 ? 0 : -1;
    return fs_remove(child) == 0 ? 0 : -1;
  });
  if (r != 0) return -1;
  kiv_fault_point("remove-tree");
  return fs_rmdir(path);
}

}  // namespace

int fs_remove_tree(const std::string& path) {
  fs_info info;
  int s = fs_lstat(path, info);
  if (s == 0) return 0;
  if (s < 0) return -1;
  if (!info.is_dir) {
    kiv_fault_point("remove-tree");
    return fs_remove(path);
  }
  if (info.is_symlink) return fs_rmdir(path);
  return remove_tree(path);
}

int fs_link(const std::string& from, const std::string& to) {
  if (CreateHardLinkA(to.c_str(), from.c_str(), nullptr)) return 0;
  DWORD e = GetLastError();
  if (e == ERROR_NOT_SAME_DEVICE || e == ERROR_INVALID_FUNCTION || e == ERROR_TOO_MANY_LINKS ||
      e == ERROR_NOT_SUPPORTED || e == ERROR_CALL_NOT_IMPLEMENTED)
    return 1;
  set_errno_from(e);
  return -1;
}

int fs_list_dir(const std::string& dir, const std::function<int(const std::string&, bool)>& cb) {
  return each_entry(dir, [&](const WIN32_FIND_DATAA& e) {
    bool is_dir = (e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                  !(e.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    return cb(e.cFileName, is_dir);
  });
}

// ---------------------------------------------------------------- open directories

// Windows opens no file relative to a directory handle: an open directory
// keeps its path, and each file is opened by the joined path with the
// checks of a confined open.
int fs_dir::open(const std::string& dir) {
  fd_.reset();
  path_ = dir;
  if (dir.empty() || dir.size() >= KIV_PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  DWORD a = GetFileAttributesA(dir.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) {
    DWORD e = GetLastError();
    set_errno_from(e);
    path_.clear();
    return missing_error(e) ? 0 : -1;
  }
  if (is_beneath(dir) && (a & FILE_ATTRIBUTE_REPARSE_POINT)) {
    refused(dir, FS_REFUSED_LINK);
    path_.clear();
    errno = ELOOP;
    return -1;
  }
  if (!(a & FILE_ATTRIBUTE_DIRECTORY)) {
    path_.clear();
    return 0;
  }
  return 1;
}

int fs_dir::list(const std::function<int(const std::string&, bool)>& cb) const {
  if (path_.empty()) return -1;
  return fs_list_dir(path_, cb);
}

int fs_dir::open_file(std::string_view name, unique_fd& fd) const {
  if (path_.empty() || name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) {
    errno = EINVAL;
    return -1;
  }
  return open_path(path_ + "/" + std::string(name), KIV_O_READ, fd, true);
}

// ---------------------------------------------------------------- renames

// MoveFileExA with MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED: the
// target is replaced; it fails while another program holds the target open
// without sharing, and the caller then keeps the old file.
int kiv_rename(const std::string& from, const std::string& to) {
  kiv_fault_point("rename");
  if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)) return 0;
  set_errno_from(GetLastError());
  return -1;
}

// A directory cannot be flushed here (see fs_fsync_dir), so this is the
// ordinary replacing rename.
int kiv_rename_unflushed(const std::string& from, const std::string& to) { return kiv_rename(from, to); }

int kiv_rename_noreplace(const std::string& from, const std::string& to) {
  kiv_fault_point("rename");
  if (MoveFileExA(from.c_str(), to.c_str(), 0)) return 0;
  DWORD e = GetLastError();
  if (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS) return 1;
  set_errno_from(e);
  return -1;
}

// Windows has no swap of two names in one step: three renames through a
// third name beside them. A crash between them leaves `b` at b.xchg and `a`
// where it was (or already at b), which the callers' recovery finishes the
// same way as a crash before the swap; readers may see `b` missing for the
// moment between the renames.
int kiv_rename_exchange(const std::string& a, const std::string& b) {
  kiv_fault_point("rename");
  std::string aside = b + ".xchg";
  if (aside.size() >= KIV_PATH_MAX) return -1;
  (void)fs_remove_tree(aside);
  if (!MoveFileExA(b.c_str(), aside.c_str(), 0)) return -1;
  if (!MoveFileExA(a.c_str(), b.c_str(), 0)) {
    (void)MoveFileExA(aside.c_str(), b.c_str(), 0);
    return -1;
  }
  if (!MoveFileExA(aside.c_str(), a.c_str(), 0)) return -1;
  return 0;
}

// ---------------------------------------------------------------- locks

// LockFileEx over the whole range (offset 0, length 0xFFFFFFFFFFFFFFFF):
// held by the handle, so it excludes other processes and other handles of
// this process alike, and taking it twice through one handle waits.
int kiv_flock(int fd, int op) {
  HANDLE h = os_handle(fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  OVERLAPPED ov{};
  if (op & KIV_LOCK_UN) return UnlockFileEx(h, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, &ov) ? 0 : -1;
  DWORD fl = LOCKFILE_FAIL_IMMEDIATELY;
  if (op & KIV_LOCK_EX) fl |= LOCKFILE_EXCLUSIVE_LOCK;
  // A waiting lock is taken by retrying the immediate form with a short
  // pause: a blocked LockFileEx is not always woken when the holder lets
  // go under every Windows-compatible system, and a retry never misses it.
  for (DWORD pause = 1;;) {
    if (LockFileEx(h, fl, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, &ov)) return 0;
    DWORD e = GetLastError();
    if ((e != ERROR_LOCK_VIOLATION && e != ERROR_IO_PENDING) || (op & KIV_LOCK_NB)) {
      set_errno_from(e);
      if (op & KIV_LOCK_NB) errno = EWOULDBLOCK;
      return -1;
    }
    Sleep(pause);
    if (pause < 20) pause *= 2;
  }
}

// ---------------------------------------------------------------- paths

int kiv_getcwd(std::string& out) {
  char buf[KIV_PATH_MAX];
  DWORD n = GetCurrentDirectoryA(sizeof buf, buf);
  if (n == 0 || n >= sizeof buf) return -1;
  out = forward_slashes(buf);
  return 0;
}

// _fullpath folds "." and ".." and joins the current directory; the long
// form of an existing path replaces short 8.3 names (its result is ignored
// for a path that does not exist yet).
int kiv_realpath(const std::string& path, std::string& out) {
  if (path.empty() || path.size() >= KIV_PATH_MAX) return -1;
  char buf[KIV_PATH_MAX];
  if (!_fullpath(buf, path.c_str(), sizeof buf)) return -1;
  (void)GetLongPathNameA(buf, buf, sizeof buf);
  out = forward_slashes(buf);
  // A root keeps its slash ("C:/"); nothing else ends with one.
  while (out.size() > 3 && out.back() == '/') out.pop_back();
  return out.size() < KIV_PATH_MAX ? 0 : -1;
}

// The user's profile folder: USERPROFILE, which Windows sets for every
// logon (and a test can point elsewhere), else the shell's answer.
int kiv_home_dir(std::string& out) {
  const char* h = std::getenv("USERPROFILE");
  if (h && h[0] && path_is_absolute(h)) return kiv_realpath(h, out);
  char buf[MAX_PATH];
  if (SHGetFolderPathA(nullptr, CSIDL_PROFILE, nullptr, 0, buf) != S_OK) return -1;
  return kiv_realpath(buf, out);
}

int kiv_exe_dir(std::string& out) {
  char buf[KIV_PATH_MAX];
  DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
  if (n == 0 || n >= sizeof buf) return -1;
  out = dir_of(forward_slashes(buf));
  return 0;
}

// Windows has no user id that fits; every file this program meets in the
// user's folders is the user's own (fs_stat says so too).
uint32_t kiv_user_id() { return 0; }

std::string kiv_boot_id() { return {}; }

// ---------------------------------------------------------------- temporary files

namespace {

// GetTempPathA into a 260-byte buffer: a length of 0 or above 259 fails.
bool temp_dir(std::string& out) {
  char buf[260];
  DWORD n = GetTempPathA(sizeof buf, buf);
  if (n == 0 || n > 259) return false;
  out = forward_slashes(buf);
  if (!out.empty() && out.back() == '/') out.pop_back();
  return true;
}

}  // namespace

std::FILE* kiv_tmpfile() {
  std::string dir;
  if (!temp_dir(dir)) return nullptr;
  char name[MAX_PATH];
  if (GetTempFileNameA(dir.c_str(), "kiv", 0, name) == 0) return nullptr;
  // "D": the runtime deletes the file when the stream is closed.
  std::FILE* f = std::fopen(name, "w+bD");
  if (!f) DeleteFileA(name);
  return f;
}

int kiv_private_tmpdir(std::string& out) {
  std::string dir;
  if (!temp_dir(dir)) return -1;
  for (int i = 0; i < 100; i++) {
    unsigned r = 0;
    if (rand_s(&r) != 0) return -1;
    char name[32];
    std::snprintf(name, sizeof name, "kiv%08x", r);
    std::string p = dir + "/" + name;
    if (CreateDirectoryA(p.c_str(), nullptr)) {
      out = p;
      return 0;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) return -1;
  }
  return -1;
}

// No memory streams in this runtime: the bytes go through a temporary file.
std::FILE* kiv_memstream(const void* buf, size_t len) {
  std::FILE* f = kiv_tmpfile();
  if (!f) return nullptr;
  if (len > 0 && std::fwrite(buf, 1, len, f) != len) {
    std::fclose(f);
    return nullptr;
  }
  std::rewind(f);
  return f;
}

// ---------------------------------------------------------------- memory

const void* kiv_memmem(const void* hay, size_t len, const void* needle, size_t n) {
  std::string_view h(static_cast<const char*>(hay), len);
  size_t at = h.find(std::string_view(static_cast<const char*>(needle), n));
  return at == std::string_view::npos ? nullptr : static_cast<const char*>(hay) + at;
}

// ---------------------------------------------------------------- console

// GetConsoleMode answers for a console handle only: the NUL device, which
// _isatty takes for a terminal, is not one.
int kiv_isatty(int fd) {
  HANDLE h = os_handle(fd);
  DWORD m;
  return (h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &m)) ? 1 : 0;
}

int kiv_console_present() {
  const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (DWORD w : which) {
    HANDLE h = GetStdHandle(w);
    DWORD m;
    if (h && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &m)) return 1;
  }
  return 0;
}

int kiv_console_own() {
  if (!_isatty(0)) return 0;
  DWORD ids[2];
  return GetConsoleProcessList(ids, 2) == 1 ? 1 : 0;
}

void kiv_force_binary_mode() {
  _fmode = _O_BINARY;
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
  // Typed input keeps the console's line handling.
  if (!kiv_isatty(0)) _setmode(0, _O_BINARY);
}

// ---------------------------------------------------------------- clock

static time_t clock_now() {
  int64_t fixed = 0;
  if (kiv_fault_clock(&fixed)) return static_cast<time_t>(fixed);
  return std::time(nullptr);
}

int kiv_utc_now(kiv_tm& out) {
  time_t t = clock_now();
  if (t == static_cast<time_t>(-1)) return -1;
  struct tm tm {};
  if (gmtime_s(&tm, &t) != 0) return -1;
  out.year = tm.tm_year + 1900;
  out.mon = tm.tm_mon + 1;
  out.mday = tm.tm_mday;
  out.hour = tm.tm_hour;
  out.min = tm.tm_min;
  out.sec = tm.tm_sec;
  return 0;
}

int64_t kiv_time_now() { return static_cast<int64_t>(clock_now()); }

int64_t kiv_monotonic_ms() { return static_cast<int64_t>(GetTickCount64()); }

void kiv_sleep_ms(int ms) { Sleep(ms < 0 ? 0 : static_cast<DWORD>(ms)); }

// ---------------------------------------------------------------- processes

const char* kiv_getenv(const char* name) { return std::getenv(name); }

int kiv_getpid() { return static_cast<int>(GetCurrentProcessId()); }

int kiv_spawn_detached(const std::string& program, const std::string& arg) {
  std::string cmd = kiv_win_quote_arg(program) + " " + kiv_win_quote_arg(arg);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS | CREATE_NO_WINDOW,
                      nullptr, nullptr, &si, &pi))
    return -1;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return 0;
}

int kiv_run_wait(const std::vector<std::string>& args, int* status) {
  if (args.empty() || args[0].empty()) {
    errno = ENOENT;
    return -1;
  }
  std::string cmd;
  for (const std::string& a : args) {
    if (!cmd.empty()) cmd += ' ';
    cmd += kiv_win_quote_arg(a);
  }
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // The child shares this console and its standard handles; it looks up
  // its program in PATH the way the system does.
  if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    set_errno_from(GetLastError());
    return -1;
  }
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  *status = static_cast<int>(code);
  return 0;
}

// ---------------------------------------------------------------- freeing later

// Nothing is held here: a file open elsewhere cannot lose its last name
// the way the removals and replacements expect, so each frees in place.
int fs_start_writeback(int, int64_t, int64_t) { return 0; }

bool release_bin::can_hold() { return false; }

void release_bin::allow_detached(bool) {}

bool release_bin::hold(const std::string&) { return false; }

bool release_bin::hold(unique_fd) { return false; }

void release_bin::release() { fds_.clear(); }
