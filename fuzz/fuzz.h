// fuzz.h - what the fuzz targets share: the property check, the scratch
// directory of a target that writes files, and opening an index in it.
//
// A target runs in one process for many inputs (and its replay in the test
// suite, for every corpus file), so the directory is made once, on the
// first call, and removed with everything in it when the process exits.
#pragma once

#include <cstdlib>
#include <string>

#include "engine/kiv.h"
#include "platform/platform.h"

// A property that does not hold stops the run, which the fuzzer reports
// with the input that broke it.
inline void fuzz_check(bool ok) {
  if (!ok) std::abort();
}

// TMPDIR/kiv-fuzz-NAME-PID (TMPDIR unset or empty: /tmp), created on the
// first call; every later call returns it whatever NAME says, since one
// process runs one target.
inline const std::string& fuzz_scratch(const char* name) {
  static const std::string dir = [name] {
    const char* t = kiv_getenv("TMPDIR");
    std::string d =
        std::string(t && *t ? t : "/tmp") + "/kiv-fuzz-" + name + "-" + std::to_string(kiv_getpid());
    if (fs_mkdir(d) != 0) std::abort();
    return d;
  }();
  // Registered after dir is complete, so it runs before dir is destroyed.
  static const bool cleanup = std::atexit([] { (void)fs_remove_tree(dir); }) == 0;
  (void)cleanup;
  return dir;
}

// Opens the index at DIR (inside the scratch directory), removed first when
// FRESH: a target that merges every input into one index starts over now
// and then, so the merges do not pile up.
inline void fuzz_open_index(kiv_index* index, const std::string& dir, bool fresh) {
  if (fresh) (void)fs_remove_tree(dir);
  fuzz_check(kiv_open(index, dir.c_str()) == 0);
}
