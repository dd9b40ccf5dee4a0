// session.cpp - POSIX implementation of session.h.
#include "platform/session.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// One private directory level: made 0700 when missing; an existing one
// must be a real directory of ours and is narrowed to 0700.
int private_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  // The checks and the mode change below use this descriptor, so they all apply to the same
  // directory even if the path is replaced meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  unique_fd hold(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return -1;
  // For example, 0755 & 0077 is 0055, so the mode is narrowed; 0700 gives 0 and is left as it is.
  if ((st.st_mode & 0077) != 0 && ::fchmod(fd, 0700) != 0) return -1;
  return 0;
}

int unix_addr(const std::string& path, sockaddr_un& a) {
  a = sockaddr_un{};
  a.sun_family = AF_UNIX;
  // The terminating NUL must fit too: with a 108-byte sun_path, the longest accepted path has 107
  // bytes.
  if (path.empty() || path.size() >= sizeof a.sun_path) return -1;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return 0;
}

}  // namespace

int kiv_runtime_dir(const std::string& name, std::string& out) {
  const char* xdg = kiv_getenv("XDG_RUNTIME_DIR");
  std::string base;
  // An unset, relative or missing directory is no error; the home folder is used instead.
  if (xdg && xdg[0] == '/' && fs_is_dir(xdg)) {
    base = xdg;
  } else {
    std::string home;
    if (kiv_home_dir(home) != 0) return -1;
    base = home + "/.cache";
    // ~/.cache is the user's own; it is made when missing, never narrowed.
    if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  }
  std::string dir = base + "/" + name;
  if (dir.size() >= KIV_PATH_MAX || private_dir(dir) != 0) return -1;
  out = dir;
  return 0;
}

// The lock belongs to the open file, not to its existence: a file left behind by an ended instance
// can be locked again at once. On 0 or -1 the caller's fd is unchanged.
int kiv_instance_lock(const std::string& path, unique_fd& fd) {
  unique_fd f(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!f.valid()) return -1;
  if (::flock(f.get(), LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? 0 : -1;
  fd = std::move(f);
  return 1;
}

int kiv_private_file(const std::string& path, unique_fd& fd) {
  unique_fd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!f.valid()) return -1;
  struct stat st {};
  if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) return -1;
  // The mode given to open counts only for a new file, so an existing one at 0644 is narrowed
  // here.
  if ((st.st_mode & 0077) != 0 && ::fchmod(f.get(), 0600) != 0) return -1;
  fd = std::move(f);
  return 0;
}

int kiv_local_listen(const std::string& path, unique_fd& fd) {
  sockaddr_un a;
  if (unix_addr(path, a) != 0) return -1;
  // Non-blocking mode is what lets kiv_local_accept return 0 when nobody is waiting.
  unique_fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return -1;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // bind fails on an existing name, so an old socket is removed first; anything else at the
    // path, a link included, is left alone and the call fails.
    if (!S_ISSOCK(st.st_mode)) return -1;
    if (::unlink(path.c_str()) != 0) return -1;
  }
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  // The folder is private already; the mode says so on the file as well.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(s.get(), 4) != 0) {
    ::unlink(path.c_str());
    return -1;
  }
  fd = std::move(s);
  return 0;
}

int kiv_local_accept(int listen_fd, unique_fd& out, uint32_t& peer_uid) {
  int c;
  do {
    // The listener's non-blocking mode is not inherited on Linux, so reads and writes on the
    // accepted connection block.
    c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  } while (c < 0 && errno == EINTR);
  if (c < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  unique_fd conn(c);
  struct ucred cred {};
  socklen_t len = sizeof cred;
  // Without the peer's identity the connection is dropped: conn closes it on return, and out and
  // peer_uid stay as they were.
  if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return -1;
  peer_uid = cred.uid;
  out = std::move(conn);
  return 1;
}

int kiv_local_connect(const std::string& path, unique_fd& fd) {
  sockaddr_un a;
  if (unix_addr(path, a) != 0) return -1;
  unique_fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return -1;
  int r;
  do {
    r = ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  } while (r != 0 && errno == EINTR);
  // A socket file whose listener has gone refuses the connection, so it gives -1 just like a
  // missing file.
  if (r != 0) return -1;
  fd = std::move(s);
  return 0;
}
