// win32_net.cpp - Windows Sockets 2 behind net.h (IPv4 only). Sockets are
// held in unique_fd as tagged values (win32_util.h).
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which they need.
#include <iphlpapi.h>
#include <shellapi.h>
#include <windows.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/net.h"
#include "platform/win32_util.h"

// Opens, waits on and moves bytes through IPv4 TCP sockets, and finds addresses by name or from
// the local adapters. Callers hold a socket as an int descriptor; functions that take one check
// its tag, then turn it back into a SOCKET for Winsock. Winsock must be started first, so the
// paths that create a socket or resolve a name call this function, and the once flag makes repeats
// harmless. Receives and connects share wait_for, which measures an absolute deadline on the
// kiv_monotonic_ms clock; sends are bounded only by the socket's own timeout.
void kiv_net_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA d;
    (void)WSAStartup(0x202, &d);
  });
}

namespace {

// Clamped to 0..INT_MAX: a deadline already passed gives 0, and a very distant one is waited for
// in several rounds.
int ms_left(int64_t deadline_ms) {
  int64_t left = deadline_ms - kiv_monotonic_ms();
  if (left <= 0) return 0;
  if (left > INT_MAX) return INT_MAX;
  return static_cast<int>(left);
}

// 1 ready, 0 the deadline passed, -1 error. `write` waits for a connect to
// finish (or fail).
int wait_for(int fd, bool write, int64_t deadline_ms) {
  if (!kiv_fd_is_socket(fd)) return -1;
  SOCKET s = kiv_fd_socket(fd);
  for (;;) {
    // select overwrites the sets with its results, so they are filled anew each round.
    fd_set rd, wr, ex;
    FD_ZERO(&rd);
    FD_ZERO(&wr);
    FD_ZERO(&ex);
    if (write) {
      FD_SET(s, &wr);
      FD_SET(s, &ex);  // a refused connect shows here
    } else {
      FD_SET(s, &rd);
    }
    // Recomputed each round, so an interruption does not lengthen the wait. A passed deadline
    // still gives one poll, which finds data that has already arrived.
    int left = ms_left(deadline_ms);
    timeval tv{};
    // For example, 2500 ms becomes 2 s and 500000 us.
    tv.tv_sec = left / 1000;
    tv.tv_usec = (left % 1000) * 1000;
    int r = select(0, &rd, &wr, &ex, &tv);
    if (r > 0) return (write && FD_ISSET(s, &ex)) ? -1 : 1;
    if (r == 0) {
      // select may wake slightly early, or the wait may have been clamped, so the clock decides
      // whether time is really up.
      if (ms_left(deadline_ms) == 0) return 0;
      continue;
    }
    if (WSAGetLastError() != WSAEINTR) return -1;
  }
}

// Takes the address in host order, the form of INADDR_LOOPBACK and INADDR_ANY.
sockaddr_in ipv4_addr(uint32_t host_order_addr, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(host_order_addr);
  return a;
}

// A new socket held as a descriptor, not inherited by child processes.
bool new_socket(unique_fd& out) {
  kiv_net_init();
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return false;
  int fd = kiv_socket_fd(s);
  // Without a descriptor nothing else owns the SOCKET, so it must be closed here.
  if (fd < 0) {
    closesocket(s);
    return false;
  }
  out.reset(fd);
  return true;
}

// A dotted address is parsed without the resolver; for a name the first IPv4 result is used.
// getaddrinfo blocks and takes no deadline.
int lookup_ipv4(const std::string& host, in_addr& a) {
  if (inet_pton(AF_INET, host.c_str(), &a) == 1) return 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return -1;
  a = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  return 0;
}

}  // namespace

// Returns -2 for a port out of range or a failed bind, -1 for other failures; fd is replaced only
// on success. Port 0 lets the system choose, and net_local_port then tells which port it was.
int net_listen(int port, bool loopback_only, int backlog, unique_fd& fd) {
  if (port < 0 || port > 65535) return -2;
  unique_fd s;
  if (!new_socket(s)) return -1;
  SOCKET h = kiv_fd_socket(s.get());
  // SO_EXCLUSIVEADDRUSE: no other socket may bind this port while it is
  // ours (Windows' SO_REUSEADDR would let one take it over). A restart may
  // still bind while old connections linger.
  BOOL on = TRUE;
  (void)setsockopt(h, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_in a = ipv4_addr(loopback_only ? INADDR_LOOPBACK : INADDR_ANY, port);
  if (bind(h, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -2;
  if (listen(h, backlog) != 0) return -1;
  fd = std::move(s);
  return 0;
}

int net_local_port(int fd) {
  if (!kiv_fd_is_socket(fd)) return -1;
  sockaddr_in a{};
  int len = sizeof a;
  if (getsockname(kiv_fd_socket(fd), reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET)
    return -1;
  return ntohs(a.sin_port);
}

// Blocks until a connection arrives. The socket comes from accept, not new_socket, so its inherit
// flag has to be cleared separately.
int net_accept(int listen_fd, unique_fd& out) {
  if (!kiv_fd_is_socket(listen_fd)) return -1;
  SOCKET c;
  do {
    c = accept(kiv_fd_socket(listen_fd), nullptr, nullptr);
  } while (c == INVALID_SOCKET && WSAGetLastError() == WSAEINTR);
  if (c == INVALID_SOCKET) return -1;
  // An accepted socket takes its listener's non-blocking state: none here.
  (void)SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
  int fd = kiv_socket_fd(c);
  if (fd < 0) {
    closesocket(c);
    return -1;
  }
  out.reset(fd);
  return 0;
}

int net_set_send_timeout(int fd, int ms) {
  if (!kiv_fd_is_socket(fd)) return -1;
  // Winsock takes this option as a DWORD of milliseconds, where 0 means no timeout; a negative ms
  // therefore also waits without limit.
  DWORD v = ms < 0 ? 0 : static_cast<DWORD>(ms);
  return setsockopt(kiv_fd_socket(fd), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&v),
                    sizeof v) == 0
             ? 0
             : -1;
}

// Returns the bytes read, possibly fewer than n, 0 when the peer has closed, -1 on error and -2 at
// the deadline. n == 0 is refused because its result would look like a close.
int64_t net_recv(int fd, void* buf, size_t n, int64_t deadline_ms) {
  if (n == 0 || !kiv_fd_is_socket(fd)) return -1;
  int want = n > INT_MAX ? INT_MAX : static_cast<int>(n);
  for (;;) {
    int w = wait_for(fd, false, deadline_ms);
    if (w == 0) return -2;
    if (w < 0) return -1;
    int r = recv(kiv_fd_socket(fd), static_cast<char*>(buf), want, 0);
    if (r > 0) return r;
    if (r == 0) return 0;
    int e = WSAGetLastError();
    // Readiness can be gone by the time recv runs; the next wait keeps the same deadline.
    if (e == WSAEINTR || e == WSAEWOULDBLOCK) continue;
    return -1;
  }
}

// Windows raises no signal for a vanished peer: a failed send is a result.
int net_send_all(int fd, const void* buf, size_t n) {
  if (!kiv_fd_is_socket(fd)) return -1;
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    int want = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    int r = send(kiv_fd_socket(fd), p, want, 0);
    if (r == SOCKET_ERROR) {
      if (WSAGetLastError() == WSAEINTR) continue;
      return -1;
    }
    // send may accept only part of the data. After a later failure the caller gets -1 and cannot
    // tell how much went out.
    p += r;
    n -= static_cast<size_t>(r);
  }
  return 0;
}

int net_shutdown_send(int fd) {
  if (!kiv_fd_is_socket(fd)) return -1;
  return shutdown(kiv_fd_socket(fd), SD_SEND) == 0 ? 0 : -1;
}

// The deadline covers the connect but not the name lookup before it. A timeout returns -1 like
// other failures, and fd is then left untouched.
int net_connect(const std::string& host, int port, int64_t deadline_ms, unique_fd& fd) {
  if (port <= 0 || port > 65535) return -1;
  kiv_net_init();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (lookup_ipv4(host, a.sin_addr) != 0) return -1;
  unique_fd s;
  if (!new_socket(s)) return -1;
  SOCKET h = kiv_fd_socket(s.get());
  // Non-blocking for the connect only, so that it returns at once and wait_for can apply the
  // deadline.
  u_long nb = 1;
  if (ioctlsocket(h, FIONBIO, &nb) != 0) return -1;
  if (connect(h, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) return -1;
    if (wait_for(s.get(), true, deadline_ms) != 1) return -1;
    int err = 0;
    int len = sizeof err;
    if (getsockopt(h, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0 || err != 0) return -1;
  }
  // Back to blocking: net_send_all treats WSAEWOULDBLOCK as a failure.
  nb = 0;
  if (ioctlsocket(h, FIONBIO, &nb) != 0) return -1;
  fd = std::move(s);
  return 0;
}

int net_wait_readable(int fd, int64_t deadline_ms) { return wait_for(fd, false, deadline_ms); }

int net_resolve_ipv4(const std::string& host, std::string& dotted) {
  // Windows' getaddrinfo answers an empty name with the local machine's own addresses.
  if (host.empty()) return -1;
  kiv_net_init();
  in_addr a{};
  if (lookup_ipv4(host, a) != 0) return -1;
  char text[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &a, text, sizeof text)) return -1;
  dotted = text;
  return 0;
}

// The adapters' IPv4 unicast addresses (GetAdaptersAddresses): no packet
// is sent and no outside address is consulted.
int net_lan_address(std::string& out) {
  ULONG size = 16384;
  std::vector<unsigned char> buf;
  ULONG r = ERROR_BUFFER_OVERFLOW;
  // On overflow the call writes the needed size into size. Adapters can appear between calls, so
  // the larger buffer may again be too small; four tries bound the loop.
  for (int tries = 0; tries < 4 && r == ERROR_BUFFER_OVERFLOW; tries++) {
    buf.resize(size);
    r = GetAdaptersAddresses(AF_INET,
                             GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                             nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (r != NO_ERROR) return -1;
  std::vector<net_iface_addr> list;
  for (auto* ad = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); ad; ad = ad->Next) {
    for (IP_ADAPTER_UNICAST_ADDRESS* u = ad->FirstUnicastAddress; u; u = u->Next) {
      if (!u->Address.lpSockaddr || u->Address.lpSockaddr->sa_family != AF_INET) continue;
      net_iface_addr e;
      // Converted to host order. Down and loopback adapters are listed too, with flags, since the
      // choice is left to net_pick_lan_address.
      e.addr = ntohl(reinterpret_cast<sockaddr_in*>(u->Address.lpSockaddr)->sin_addr.s_addr);
      e.up = ad->OperStatus == IfOperStatusUp;
      e.loopback = ad->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
      list.push_back(e);
    }
  }
  return net_pick_lan_address(list.data(), list.size(), out);
}

// The shell's opener for the URL (no command interpreter between: the URL
// is never read as a command line).
int kiv_open_url(const std::string& url) {
  HINSTANCE r = ShellExecuteA(nullptr, "open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  // The HINSTANCE is no real handle: values above 32 mean success, the rest are error codes.
  return reinterpret_cast<intptr_t>(r) > 32 ? 0 : -1;
}
