#include "platform/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.h"

int kiv_debug_flag = 0;

namespace {

// Read by any thread that reports (the web server's sync host runs one).
std::atomic<kiv_diag_sink> g_diag_sink{nullptr};

std::string vformat(const char* fmt, va_list ap) {
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap2);
  va_end(ap2);
  if (n < 0) return {};
  std::string s(static_cast<size_t>(n) + 1, '\0');
  if (std::vsnprintf(s.data(), s.size(), fmt, ap) != n) return {};
  s.resize(static_cast<size_t>(n));
  return s;
}

}  // namespace

void kiv_err(std::string_view text) {
  // Standard output first, so the two streams keep their order on a shared
  // terminal; a failed flush is the output's own writer's to report.
  (void)std::fflush(stdout);
  (void)fs_write_all(2, text.data(), text.size());
}

void kiv_errf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  kiv_err(s);
}

void die(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = "kiv: " + vformat(fmt, ap) + "\n";
  va_end(ap);
  kiv_err(s);
  std::exit(1);
}

void debug(const char* fmt, ...) {
  if (!kiv_debug_flag) return;
  va_list ap;
  va_start(ap, fmt);
  std::string s = "kiv: " + vformat(fmt, ap) + "\n";
  va_end(ap);
  kiv_err(s);
}

void kiv_diag_set_sink(kiv_diag_sink sink) { g_diag_sink.store(sink, std::memory_order_release); }

void kiv_diag(std::string_view text) {
  kiv_diag_sink sink = g_diag_sink.load(std::memory_order_acquire);
  if (sink) sink(text);
}

void kiv_diagf(const char* fmt, ...) {
  kiv_diag_sink sink = g_diag_sink.load(std::memory_order_acquire);
  if (!sink) return;
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  sink(s);
}
