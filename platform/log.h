// log.h - the diagnostic outputs the whole program shares.
//
// die():   "kiv: " + message + line feed on standard error, exit status 1.
// debug(): the same prefix, only while kiv_debug_flag is on (-d).
// kiv_diagf(): the messages of the engine, the importers and the syncs
//          (refusals, warnings, an import's count, whole lines; and an
//          import's progress, which rewrites a terminal's current line),
//          handed to the sink the front end installed with
//          kiv_diag_set_sink. With none installed they are dropped: the
//          library never writes to its host's standard error unasked. The
//          command-line program installs kiv_err before anything else runs,
//          so there (and in the web and agent servers it runs) they reach
//          standard error as they are.
// The front ends write their own messages through kiv_err / kiv_errf, and
// so do the command line's own feeders (exchange/feed*.cpp: a document or a
// locked value from standard input, the line and interactive imports, with
// their questions), whose failures end the program.
// Each line goes out in one write, so lines of concurrent processes never
// interleave mid-line. No trace ever carries a value or a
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

// Where those messages go: called with each whole message (one or more
// lines, each ending in a line feed, or one progress text). Installed once,
// before the engine is first used; a null sink drops the messages again.
using kiv_diag_sink = void (*)(std::string_view text);
void kiv_diag_set_sink(kiv_diag_sink sink);
// printf-style to the installed sink; nothing is formatted without one.
void kiv_diagf(const char* fmt, ...) __attribute__((format(KIV_PRINTF_FORMAT, 1, 2)));
// The text as it stands to the installed sink.
void kiv_diag(std::string_view text);
