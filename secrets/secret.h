// secret.h - locked values and locked documents.
//
// Two stored forms:
//   locked value     "kivc:" + Base64 of a passphrase envelope (kiv_crypto.h)
//   locked document  "kivc:@" + a document path ("blobs/NAME", views/doc.h);
//                    the blob file holds the raw envelope bytes
// A value is locked when it begins with "kivc:"; it is a locked document
// when the rest is "@" and a valid document path, otherwise it is an inline
// locked value (whose Base64 may simply be invalid, and then never opens).
//
// Clear text, passphrases and decoded envelopes live only in wiping buffers
// (kivc_bytes) allocated per call: nothing is kept in static storage, so
// every function here may run on two threads at once (the web server does).
// An inline envelope above SECRET_INLINE_MAX decoded bytes is not opened,
// which bounds a locked value's clear text at 65,463 bytes.
//
// The command line reveals a locked value only at a terminal: the clear
// text is written to /dev/tty, never to standard output, so a pipe or a
// redirection never receives it. Prompts read from the file named by
// KIV_TTY first (platform/tty.h).
//
// Results: 0 / -1, or a length / -1, as each function says. Nothing here
// writes to standard error; the reveal writes its two messages to the
// terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr std::string_view SECRET_MARK = "kivc:";
inline constexpr std::string_view SECRET_DOC_MARK = "kivc:@";
inline constexpr size_t SECRET_INLINE_MAX = 65536;  // decoded inline envelope
inline constexpr size_t SECRET_PROMPT_BUF = 1024;   // passphrase buffer (1,023 bytes)
inline constexpr const char* SECRET_MSG_DECRYPT = "kiv: cannot decrypt (wrong passphrase or tampered)\n";
inline constexpr const char* SECRET_MSG_BLOB = "kiv: encrypted blob is missing or unreadable\n";

// 1 when VALUE begins with "kivc:", else 0 (an empty value gives 0).
int secret_is_marked(std::string_view value);

// The document path inside a locked-document value ("kivc:@" followed by a
// valid document path), or an empty view when VALUE is no such value.
std::string_view secret_blob_relpath(std::string_view value);

// Locks PLAIN under PASS with the default parameters and writes "kivc:" and
// the Base64 text, terminated, into OUT. Returns the characters written
// (without the terminator), or -1: OUT_SIZE of 5 or less, a missing
// argument, the encryption failed, or the text does not fit (OUT_SIZE - 5
// must be at least 4 * ceil((plain_len + 73) / 3) + 1). The envelope is
// wiped in every case.
[[nodiscard]] long secret_encrypt(const void* plain, size_t plain_len, const void* pass, size_t pass_len,
                                  char* out, size_t out_size);

// Opens the locked value TEXT ("kivc:" + Base64) with PASS. When the clear
// text fits DST (DST_SIZE >= its length) it is copied there, unterminated,
// and its length returned; otherwise, and on every failure (not marked, bad
// Base64, envelope above SECRET_INLINE_MAX, wrong passphrase, changed
// data), -1. The caller wipes DST when done.
[[nodiscard]] long secret_decrypt(std::string_view text, const void* pass, size_t pass_len, void* dst,
                                  size_t dst_size);

// Locks PLAIN and writes the raw envelope to PATH (created or truncated; a
// symbolic link, FIFO or other non-regular file there is refused), flushed
// to disk before it returns. 0 when every byte was written and the file
// closed; -1 otherwise (a partial file is left for the caller to remove).
[[nodiscard]] int secret_encrypt_to_file(const void* plain, size_t plain_len, const void* pass,
                                         size_t pass_len, const std::string& path);

// For a locked-document VALUE and a directory: overwrites the blob file's
// whole length with zero bytes, then deletes it, and returns the deletion's
// result (-1 also when the file was already missing). A symbolic link or
// other non-regular file in its place is never opened (its target stays
// untouched); only the entry itself is deleted. For any other value, or no
// DIR: nothing, 0.
//
// Best effort only: on journaling or copy-on-write file systems, and on
// flash storage that remaps blocks, the old bytes may survive elsewhere on
// the device; overwriting defeats only a casual look at freed blocks.
[[nodiscard]] int secret_shred_blob(const char* dir, std::string_view value);

// 1 when standard output is a terminal and /dev/tty opens for reading and
// writing; else 0. The recall reveals locked values only when this is 1.
int secret_reveal_context();

// Reads one line through the prompt hook (kivc_prompt_passphrase): shows
// LABEL, echo off when ECHO_OFF, at most SIZE - 1 bytes into BUF (not
// terminated). The length read, or -1. The caller wipes BUF.
[[nodiscard]] int secret_prompt(const char* label, int echo_off, char* buf, size_t size);

// Asks for the passphrase ("passphrase: ", echo off) and writes the opened
// value of record ID to the terminal as "ID = CLEAR TEXT\n". For a locked
// document the blob file under DIR (or "." when DIR is null) is read whole
// and opened. 0 revealed; -1 when there is no prompt or no terminal to
// write to (nothing written), when the document is missing or unreadable
// (SECRET_MSG_BLOB written to the terminal), or when opening fails
// (SECRET_MSG_DECRYPT written to the terminal).
[[nodiscard]] int secret_reveal(long id, std::string_view value, const char* dir);

// Writes "%ld = " (ID), LEN bytes of DATA and a line feed to FD in one
// write; with LEN below 0, SECRET_MSG_DECRYPT instead. 0 / -1.
int secret_reveal_write(int fd, long id, const void* data, long len);

// Zeroes LEN bytes in a way the optimiser cannot remove.
void secret_wipe(void* buf, size_t len);
