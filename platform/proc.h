// proc.h - child processes a program starts, watches and stops.
//
// A child is started directly (no shell: every argument reaches it as one
// word, whatever it holds) in its own process group, so stopping it also
// stops whatever it started. Its standard input is /dev/null; its standard
// output and error go to a descriptor the caller gives (or /dev/null). No
// other descriptor of the parent reaches it: every descriptor this layer
// opens is close-on-exec.
//
// The caller owns the child: it polls or waits for its end (which reaps it)
// and stops it before forgetting it. Nothing here writes a message.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct kiv_child {
  int pid = -1;  // -1: none (never started, or already reaped)
};

// Starts program (a path; no PATH search) with args (argv[1..]) in the
// directory cwd, with the current environment plus env (name, value) set
// over it, output and error to out_fd (-1: /dev/null). 0 started (child
// set), -1 failed (errno kept).
[[nodiscard]] int kiv_child_start(const std::string& program, const std::vector<std::string>& args,
                                  const std::string& cwd,
                                  const std::vector<std::pair<std::string, std::string>>& env, int out_fd,
                                  kiv_child& child);

// Whether the child has ended, without waiting. 1 ended (reaped; *code is
// its exit status, or 128 + the signal that ended it), 0 still running, -1
// no such child.
int kiv_child_poll(kiv_child& child, int* code);

// Waits up to ms milliseconds for the child to end; results as
// kiv_child_poll.
int kiv_child_wait(kiv_child& child, int ms, int* code);

// Stops the child: SIGTERM to its process group, up to grace_ms for it to
// end, then SIGKILL to the group, and reaps it. A child that already ended
// is just reaped. 0 / -1 (no child).
int kiv_child_stop(kiv_child& child, int grace_ms);

// Opens url in the desktop's browser like kiv_open_url (net.h), but as a
// child the caller reaps with kiv_child_poll, for a program that watches
// children of its own (kiv_open_url makes the system reap every child,
// which would hide the exit of those). 0 / -1.
int kiv_open_url_child(const std::string& url, kiv_child& child);
