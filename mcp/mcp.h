// mcp.h - the agent server: JSON-RPC 2.0 over standard input and output.
//
// kiv_mcp serves one open index to an agent that started `kiv --mcp [rw]`
// as a child process: one request per line on standard input, one reply
// line per request on standard output, flushed when complete, in request
// order. It returns when standard input ends. Only replies are written to
// standard output; diagnostics go to standard error.
//
// rw: the save tool is offered and works (otherwise save is refused).
// shared: the index belongs to a project or group (the driver decides: a
// location given with -f that is not the home index); it changes the
// instructions and the save guidance.
//
// The caller opened the index and registered its on-discard callback; the
// server uses it from this one thread until it returns, and does not close it.
//
// Result: 0 when the input ended; 1 when reading the input failed (a
// message is written to standard error).
#pragma once

#include "engine/kiv.h"

[[nodiscard]] int kiv_mcp(kiv_index* index, int rw, int shared = 0);
// The same over given descriptors (tests, embedding).
[[nodiscard]] int kiv_mcp_fds(kiv_index* index, int rw, int shared, int in_fd, int out_fd);
