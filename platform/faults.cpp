// faults.cpp - the fault-injection points (see platform.h).
//
// Compiled twice from this one file: with KIV_FAULTS for the test programs
// (the points count, and KIV_FAULT_AT / KIV_FAULT_COUNT act), and without it
// for the shipped program, whose points do nothing and read no environment.
// Which one a program gets is chosen when it is linked (CMakeLists.txt), so
// both link exactly the same objects for everything else.
#include "platform/platform.h"

#if defined(KIV_FAULTS)

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {
// The harness reads the count back; one it cannot read fails its test, so a
// failed write here needs no report of its own.
void write_count(const char* path, long n) {
  FILE* f = std::fopen(path, "w");
  if (!f) return;
  (void)std::fprintf(f, "%ld\n", n);
  (void)std::fclose(f);
}

struct fault_state {
  long at = -1;
  std::atomic<long> count{0};
  const char* count_path = nullptr;
  fault_state() {
    if (const char* s = std::getenv("KIV_FAULT_AT")) at = std::strtol(s, nullptr, 10);
    count_path = std::getenv("KIV_FAULT_COUNT");
  }
  ~fault_state() {
    if (count_path) write_count(count_path, count.load());
  }
};
fault_state& faults() {
  static fault_state s;
  return s;
}
}  // namespace

void kiv_fault_point(const char*) {
  fault_state& s = faults();
  long n = ++s.count;
  if (s.at > 0 && n == s.at) {
    if (s.count_path) write_count(s.count_path, n);
    ::_exit(99);
  }
}

bool kiv_fault_clock(int64_t* now) {
  const char* s = std::getenv("KIV_TEST_NOW");
  if (!s || !*s) return false;
  int64_t v = 0;
  const char* p = s;
  for (; *p >= '0' && *p <= '9' && p - s < 12; ++p) v = v * 10 + (*p - '0');
  if (*p != '\0') return false;
  *now = v;
  return true;
}

int64_t kiv_fault_limit_ms(const char* name, int64_t ms) {
  const char* s = name ? std::getenv(name) : nullptr;
  if (!s || !*s) return ms;
  int64_t v = 0;
  const char* p = s;
  for (; *p >= '0' && *p <= '9' && p - s < 9; ++p) v = v * 10 + (*p - '0');
  if (*p != '\0' || v < 1 || v > 86400000) return ms;
  return v;
}

#else

void kiv_fault_point(const char*) {}
bool kiv_fault_clock(int64_t*) { return false; }
int64_t kiv_fault_limit_ms(const char*, int64_t ms) { return ms; }

#endif
