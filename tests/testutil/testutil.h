// testutil.h - shared helpers for the test suite.
//
//  temp_dir     a fresh directory under $TMPDIR, removed with its contents.
//  run_kiv      runs the real kiv binary with arguments, environment and
//               standard input, in a given working directory, and captures
//               standard output, standard error and the exit status.
//  read_file / write_file   whole-file helpers.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kivtest {

class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

struct run_result {
  int status = -1;      // exit status, or 128+signal when killed
  bool killed = false;  // ended by kill_after_ms, not by itself
  std::string out, err;
};

struct run_opts {
  std::string cwd;                         // empty: the current directory
  std::map<std::string, std::string> env;  // added to / overriding a clean base
  std::string input;                       // standard input (a pipe)
  bool stdin_null = false;                 // /dev/null instead of a pipe
  // Above 0: the child may not grow a file past this many bytes
  // (RLIMIT_FSIZE, SIGXFSZ ignored), so a write past it fails with EFBIG
  // the way a full disk fails one with ENOSPC.
  long file_size_limit = 0;
  std::string binary;  // empty: the built kiv
  // Above 0: a child still running after this many milliseconds is killed
  // (SIGKILL), so a test of something that must not hang fails instead of
  // hanging. A bound, never a measurement: set it far above any honest run.
  int kill_after_ms = 0;
};

// The environment starts from PATH, and HOME/TMPDIR given in opts.env; KIV_*
// variables of the calling environment are never passed on.
run_result run_kiv(const std::vector<std::string>& args, const run_opts& opts = {});

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);
bool file_exists(const std::string& path);

// A loopback port free right now, for a server a test starts: -1 when none.
// Chosen below the system's range for outgoing connections (32768 and up on
// Linux), so the suite's many short client connections, whose local ports
// come from that range, cannot take it between this check and the server's
// own bind. Parallel test programs start their search at different ports.
int free_port();

// Watches one file for its end: the moment the system frees it (its last
// name gone and its last holder closed), not merely its name's removal.
// Linux only (inotify: the watch goes when the file itself goes); elsewhere
// watching() is false. freed() looks without waiting; freed_in_the_end()
// waits for it, bounded by a generous limit, and asserts nothing about how
// long it took.
class end_watch {
 public:
  explicit end_watch(const std::string& path);
  ~end_watch();
  end_watch(const end_watch&) = delete;
  end_watch& operator=(const end_watch&) = delete;
  bool watching() const { return fd_ >= 0; }
  bool freed();
  bool freed_in_the_end();

 private:
  int fd_ = -1;
  bool freed_ = false;
};

// A test environment with its own HOME and a working directory inside it.
struct kiv_env {
  temp_dir root;
  std::string home, work;
  kiv_env();
  run_opts opts(const std::string& input = {}) const;
  run_result run(const std::vector<std::string>& args, const std::string& input = {}) const;
};

}  // namespace kivtest
