// win32_util.h - what the Windows files of the platform layer share
// (win32.cpp, win32_net.cpp, win32_tty.cpp, win32_stop.cpp). Not part of
// the layer's interface: nothing outside platform/ includes it.
//
// Descriptors: a file is a C runtime descriptor (a small number); a socket
// is its SOCKET value with KIV_SOCKET_TAG set, so that unique_fd can hold
// both and close each the right way. Socket values are kernel handles,
// far below the tag.
#pragma once

#include <winsock2.h>

#include <cstdint>
#include <string>

inline constexpr int KIV_SOCKET_TAG = 0x40000000;

inline bool kiv_fd_is_socket(int fd) { return fd >= 0 && (fd & KIV_SOCKET_TAG) != 0; }
inline SOCKET kiv_fd_socket(int fd) { return static_cast<SOCKET>(fd & ~KIV_SOCKET_TAG); }
// -1 when the socket's value does not fit below the tag.
inline int kiv_socket_fd(SOCKET s) {
  if (s == INVALID_SOCKET || static_cast<uint64_t>(s) >= static_cast<uint64_t>(KIV_SOCKET_TAG)) return -1;
  return static_cast<int>(s) | KIV_SOCKET_TAG;
}

// Closes a descriptor of either kind. 0 / -1.
int kiv_fd_close(int fd);
// One write / read of the C runtime (binary descriptors): bytes moved, 0
// at the end of input, -1 on an error.
int kiv_fd_write(int fd, const void* buf, unsigned n);
int kiv_fd_read_some(int fd, void* buf, unsigned n);

// One argument quoted for a command line, so that the program's runtime
// splits it back into exactly this word.
std::string kiv_win_quote_arg(const std::string& arg);
