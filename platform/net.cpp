// net.cpp - POSIX implementation of net.h.
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

void kiv_net_init() {}

namespace {

// Milliseconds left until deadline, clamped to what poll(2) takes; 0 once
// it has passed.
int ms_left(int64_t deadline_ms) {
  int64_t left = deadline_ms - kiv_monotonic_ms();
  // Never negative, because poll takes a negative time-out as waiting forever. With a deadline of
  // 5000 and the clock at 4200 the result is 800.
  if (left <= 0) return 0;
  if (left > INT_MAX) return INT_MAX;
  return static_cast<int>(left);
}

// 1 ready, 0 the deadline passed, -1 error.
int wait_for(int fd, short events, int64_t deadline_ms) {
  // Each round works out the time left again, so signals cannot stretch the wait. A deadline
  // already past still polls once with 0, and a descriptor that is ready by then is reported as
  // ready.
  for (;;) {
    struct pollfd p {};
    p.fd = fd;
    p.events = events;
    int r = ::poll(&p, 1, ms_left(deadline_ms));
    // This includes an error or a hang-up on the descriptor, which poll reports unasked; the
    // caller's next socket call brings out the cause.
    if (r > 0) return 1;
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// Takes address and port in host byte order and stores them in network order: port 8080 (0x1F90)
// becomes the bytes 1F 90.
sockaddr_in ipv4_addr(uint32_t host_order_addr, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(host_order_addr);
  return a;
}

}  // namespace

int net_listen(int port, bool loopback_only, int backlog, unique_fd& fd) {
  // An impossible port is reported like a failed bind, so callers handle both as a port they
  // cannot have.
  if (port < 0 || port > 65535) return -2;
  unique_fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return -1;
  // SO_REUSEADDR lets a restarted server bind while the last connections
  // sit in TIME_WAIT; on this platform it never lets two listeners share a
  // port (that would take SO_REUSEPORT, which is deliberately never set).
  int on = 1;
  if (::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return -1;
  sockaddr_in a = ipv4_addr(loopback_only ? INADDR_LOOPBACK : INADDR_ANY, port);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -2;
  if (::listen(s.get(), backlog) != 0) return -1;
  // fd is set only here; on every earlier return s closes the socket and the caller's fd is left
  // alone.
  fd = std::move(s);
  return 0;
}

// After net_listen with port 0, this is how to learn which port the system picked.
int net_local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return -1;
  return ntohs(a.sin_port);
}

int net_accept(int listen_fd, unique_fd& out) {
  int c;
  do {
    // Close-on-exec keeps the connection from leaking into programs started later, which would
    // hold it open after it is closed here.
    c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  } while (c < 0 && errno == EINTR);
  if (c < 0) return -1;
  out.reset(c);
  return 0;
}

int net_set_send_timeout(int fd, int ms) {
  struct timeval tv {};
  // Splits the milliseconds into seconds and microseconds: 1500 gives 1 s and 500000 us.
  tv.tv_sec = ms / 1000;
  tv.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0 ? 0 : -1;
}

int64_t net_recv(int fd, void* buf, size_t n, int64_t deadline_ms) {
  // A receive of zero bytes would return 0, which callers read as the peer having closed.
  if (n == 0) return -1;
  for (;;) {
    int w = wait_for(fd, POLLIN, deadline_ms);
    if (w == 0) return -2;
    if (w < 0) return -1;
    // The socket itself may be blocking, and poll can announce data that is then not there.
    // MSG_DONTWAIT turns that case into EAGAIN, which goes back to waiting under the same
    // deadline.
    ssize_t r = ::recv(fd, buf, n, MSG_DONTWAIT);
    if (r > 0) return r;
    if (r == 0) return 0;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return -1;
  }
}

int net_send_all(int fd, const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    // MSG_NOSIGNAL: a vanished peer is an EPIPE result, never SIGPIPE.
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;  // includes EAGAIN from the send time-out
    }
    // A send may take only part: if 4096 of 10000 bytes go out, the next round starts at byte 4096
    // with 5904 left. The time-out from net_set_send_timeout applies to each send call, not to the
    // whole buffer.
    p += r;
    n -= static_cast<size_t>(r);
  }
  return 0;
}

int net_shutdown_send(int fd) { return ::shutdown(fd, SHUT_WR) == 0 ? 0 : -1; }

int net_connect(const std::string& host, int port, int64_t deadline_ms, unique_fd& fd) {
  if (port <= 0 || port > 65535) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  // A dotted address is used as it is; anything else is looked up as a name. The IPv4-only hint is
  // what makes the cast to sockaddr_in below valid, and the address is copied out before the list
  // is freed.
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return -1;
    a.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    ::freeaddrinfo(res);
  }
  // Non-blocking only for the connect, so that it returns EINPROGRESS at once and the wait can be
  // held to the deadline.
  unique_fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return -1;
  int r = ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (r != 0) {
    if (errno != EINPROGRESS) return -1;
    if (wait_for(s.get(), POLLOUT, deadline_ms) != 1) return -1;
    // Writable only means that the attempt has ended. SO_ERROR tells how: 0 for connected,
    // otherwise the cause, such as ECONNREFUSED.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return -1;
  }
  // Back to blocking mode, which net_send_all depends on: it treats EAGAIN as a failure, so a full
  // send buffer would otherwise end the transfer.
  int flags = ::fcntl(s.get(), F_GETFL);
  if (flags < 0 || ::fcntl(s.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return -1;
  fd = std::move(s);
  return 0;
}

int net_wait_readable(int fd, int64_t deadline_ms) { return wait_for(fd, POLLIN, deadline_ms); }

int net_resolve_ipv4(const std::string& host, std::string& dotted) {
  in_addr a{};
  if (host.empty()) return -1;
  if (::inet_pton(AF_INET, host.c_str(), &a) != 1) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return -1;
    a = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    ::freeaddrinfo(res);
  }
  char text[INET_ADDRSTRLEN];
  if (!::inet_ntop(AF_INET, &a, text, sizeof text)) return -1;
  dotted = text;
  return 0;
}

int net_lan_address(std::string& out) {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return -1;
  std::vector<net_iface_addr> list;
  for (ifaddrs* i = all; i; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr. One with several IPv4 addresses appears
    // once for each, and each becomes its own entry.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    net_iface_addr e;
    e.addr = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    e.up = (i->ifa_flags & IFF_UP) != 0;
    e.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    list.push_back(e);
  }
  ::freeifaddrs(all);
  return net_pick_lan_address(list.data(), list.size(), out);
}

int kiv_open_url(const std::string& url) { return kiv_spawn_detached("xdg-open", url); }
