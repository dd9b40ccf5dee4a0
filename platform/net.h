// net.h - TCP sockets, waits with deadlines, and opening a URL.
//
// The servers (web, sync host) and their clients reach the network only
// through this header. IPv4 only. Sockets are plain descriptors held in
// unique_fd (platform.h), so an early return never leaks one.
//
// Conventions: 0 success / -1 failure unless a function lists more codes.
// Nothing here writes a message.
//
// Guarantees every caller relies on:
//  - net_listen() sets SO_REUSEADDR (a restart right after a stop can bind
//    while old connections linger in TIME_WAIT) and never SO_REUSEPORT, so a
//    second server can never share a port that is already listening.
//  - net_send_all() never raises SIGPIPE: a peer that went away is a -1
//    result, not a killed process.
//  - Every wait is bounded: receives and connects take a deadline on the
//    monotonic clock (kiv_monotonic_ms), sends a per-socket time-out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/platform.h"

// Starts the socket layer once per process; later calls do nothing. Never
// fails on this platform (kept for the Windows layer's WSAStartup).
void kiv_net_init();

// Creates a TCP socket bound to 127.0.0.1 (loopback) or to every IPv4
// address, on port (0: the system picks), listening with the backlog.
// 0 listening (fd set), -1 the socket could not be made or put into the
// listening state, -2 the bind failed (the port is taken or not allowed).
[[nodiscard]] int net_listen(int port, bool loopback_only, int backlog, unique_fd& fd);

// The local port a socket is bound to, or -1.
int net_local_port(int fd);

// Waits for one connection. 0 accepted (out set), -1 failed (errno kept:
// out of descriptors, interrupted, ...). The accepted socket is blocking.
[[nodiscard]] int net_accept(int listen_fd, unique_fd& out);

// Per-socket time-out of every send, in milliseconds (0: none). 0 / -1.
int net_set_send_timeout(int fd, int ms);

// Receives up to n bytes, waiting at most until deadline_ms (monotonic).
// >0 bytes received, 0 the peer closed its side, -1 error, -2 the deadline
// passed with nothing received.
[[nodiscard]] int64_t net_recv(int fd, void* buf, size_t n, int64_t deadline_ms);

// Sends all n bytes, retrying partial sends. -1 when a send fails or its
// time-out passes (the rest is not sent).
[[nodiscard]] int net_send_all(int fd, const void* buf, size_t n);

// Ends the sending direction (the peer reads end of stream). 0 / -1.
int net_shutdown_send(int fd);

// Connects to host:port (dotted IPv4 or a name resolved for IPv4), waiting
// at most until deadline_ms. 0 connected (fd set, blocking), -1 failed.
[[nodiscard]] int net_connect(const std::string& host, int port, int64_t deadline_ms, unique_fd& fd);

// Waits until the socket is readable (a listener: a connection is queued),
// at most until deadline_ms (monotonic). 1 ready, 0 the deadline passed,
// -1 error.
[[nodiscard]] int net_wait_readable(int fd, int64_t deadline_ms);

// Resolves HOST (dotted IPv4, else a name looked up for IPv4 stream
// sockets, the first address taken) into dotted text. 0 / -1.
[[nodiscard]] int net_resolve_ipv4(const std::string& host, std::string& dotted);

// One IPv4 address of the interface list.
struct net_iface_addr {
  uint32_t addr = 0;  // host byte order
  bool up = false;
  bool loopback = false;
};
// The address to show another device of the local network: the first up,
// non-loopback address, those of private ranges (10/8, 172.16/12,
// 192.168/16) before shared (100.64/10) and other ones, link-local
// (169.254/16) last. 0 (out set to dotted text) / -1 none.
int net_pick_lan_address(const net_iface_addr* list, size_t n, std::string& out);
// This computer's address on the local network, chosen from the
// interface list with net_pick_lan_address. No packet is sent and no
// outside address is consulted. 0 / -1 (no such interface).
int net_lan_address(std::string& out);

// Asks the desktop to open url in the default browser: xdg-open started
// directly (no shell, so the URL is one argument and never a command), not
// waited for. 0 started / -1.
int kiv_open_url(const std::string& url);
