// tty.h - the user's terminal: answers to prompts, and raw standard input.
//
// Where an answer comes from: the file named by the environment variable
// KIV_TTY when it is set (any readable file, a pipe or a terminal device;
// it keeps priority so tests and scripts can answer), otherwise the
// controlling terminal /dev/tty. The KIV_TTY source is opened once per
// process and kept open (reopened when KIV_TTY changes), so consecutive
// prompts read consecutive lines of a scripted file; /dev/tty is opened for
// each prompt.
//
// Reading is done with read(2) one byte at a time straight into the
// caller's buffer: no stdio buffer ever holds a passphrase, and nothing past
// the answer's line feed is consumed. The caller owns (and wipes) the
// buffer.
//
// Echo: when the source is a terminal and echo_off is asked, echo is
// switched off for the read and the terminal's previous settings are
// restored on every exit path: a normal return, an error, and SIGINT,
// SIGTERM, SIGHUP or SIGQUIT arriving mid-read (the handler restores the
// settings, then the signal takes its default course). A line feed is
// written after an answer read with echo off, since the user's Enter was
// not echoed. The label goes to the terminal itself; when the source is
// not a terminal (a scripted file) it goes to standard error.
//
// Prompts are serialised by a process-wide mutex.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

inline constexpr const char* KIV_TTY_DEVICE = "/dev/tty";

// Shows LABEL and reads one answer line into BUF (at most SIZE - 1 bytes,
// not terminated). The line feed ends the answer and is not stored, nor a
// carriage return right before it; end of input ends it too. Returns the
// length, or -1: no terminal (KIV_TTY unset and /dev/tty does not open, or
// the KIV_TTY file does not open), end of input before any byte, a read
// error, or a line longer than SIZE - 1 bytes (its rest is read and thrown
// away, so it never becomes the next answer; *too_long, when given, tells
// this case from the others).
[[nodiscard]] int kiv_tty_prompt(const char* label, bool echo_off, char* buf, size_t size,
                                 bool* too_long = nullptr);

// 1 when the controlling terminal /dev/tty opens for reading and writing
// (it is closed again at once), else 0.
int kiv_tty_available();

// 1 when prompts have a source of answers, else 0: the KIV_TTY file opens
// (it then stays open for the prompts that follow, so that what a FIFO's
// writer left in it, even after closing its end, is what they read), or,
// without KIV_TTY, /dev/tty opens.
int kiv_answers_available();

// Opens /dev/tty for writing into FD. 0 / -1.
[[nodiscard]] int kiv_tty_open_write(unique_fd& fd);

// Reads from standard input with read(2) until N bytes or end of input,
// retrying interrupted reads. Returns the bytes read (0 at end), -1 on error.
[[nodiscard]] int64_t kiv_stdin_read(void* buf, size_t n);
