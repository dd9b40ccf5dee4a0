// session.h - what one program instance per user session needs from the
// system: a private runtime folder, a lock held while the instance runs,
// and a local socket through which a later start talks to it.
//
// Everything lives in the runtime folder: $XDG_RUNTIME_DIR/NAME when that
// variable names an absolute directory, else ~/.cache/NAME. The folder is
// created 0700, must be a real directory (not a link) owned by this user,
// and is made 0700 when it is found wider, so only its user can place,
// read or replace anything in it.
//
// The local socket carries one short line per connection. Its file is
// made 0600 in the private folder, and the listener learns the user of
// every peer from the system (not from anything the peer says), so a
// caller can refuse a request from anyone else.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

// The runtime folder NAME (see above), created when missing. 0 (out set) /
// -1 (no home, not ours, a link, or it cannot be made private).
[[nodiscard]] int kiv_runtime_dir(const std::string& name, std::string& out);

// Takes an exclusive lock on the file at path (created 0600, a link
// refused) without waiting, and keeps it on fd until fd is closed; fd is
// close-on-exec, so children never inherit the lock. 1 taken, 0 another
// holder has it, -1 error.
[[nodiscard]] int kiv_instance_lock(const std::string& path, unique_fd& fd);

// Creates a file for writing at path, truncated, mode 0600, refusing a
// link in its place. 0 / -1.
[[nodiscard]] int kiv_private_file(const std::string& path, unique_fd& fd);

// Listens on a local stream socket at path, replacing a stale socket file
// (callers hold the instance lock, so no live listener owns it); the file
// is 0600. 0 / -1 (also when path does not fit a socket address).
[[nodiscard]] int kiv_local_listen(const std::string& path, unique_fd& fd);

// Accepts one connection if one is waiting (never blocks). 1 accepted
// (out set, peer_uid the peer's user id as the system knows it), 0 none
// waiting, -1 error.
[[nodiscard]] int kiv_local_accept(int listen_fd, unique_fd& out, uint32_t& peer_uid);

// Connects to the local socket at path. 0 / -1 (nothing listens there).
[[nodiscard]] int kiv_local_connect(const std::string& path, unique_fd& fd);
