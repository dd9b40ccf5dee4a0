// log.h - the two diagnostic outputs the whole program shares.
//
// die():   "kiv: " + message + line feed on standard error, exit status 1.
// debug(): the same prefix, only while kiv_debug_flag is on (-d).
// Warnings are written by their callers as whole lines beginning
// "kiv: warning: ". Each line goes out in one write, so lines of concurrent
// processes never interleave mid-line. No trace ever carries a value or a
// passphrase; the traces of key edits (update, del-key, untag) do name the
// keys they touched, so a -d trace is not for sharing blindly.
#pragma once

#include <string_view>

// The C99 formats (%zu, %lld) are what every caller writes; the Windows
// runtime's own printf does not know them all, so there the build checks
// them as the GNU formats the mingw-w64 stdio implements.
#if defined(__MINGW32__)
#define KIV_PRINTF_FORMAT gnu_printf
#else
#define KIV_PRINTF_FORMAT printf
#endif

extern int kiv_debug_flag;

[[noreturn]] void die(const char* fmt, ...) __attribute__((format(KIV_PRINTF_FORMAT, 1, 2)));
void debug(const char* fmt, ...) __attribute__((format(KIV_PRINTF_FORMAT, 1, 2)));
// Writes text to standard error as it stands (one write).
void kiv_err(std::string_view text);
// printf-style to standard error, one write.
void kiv_errf(const char* fmt, ...) __attribute__((format(KIV_PRINTF_FORMAT, 1, 2)));
