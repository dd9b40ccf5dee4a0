// platform.h - the only door to the operating system.
//
// Every file, lock, path, console, clock and process call of kiv goes through
// this header; the rest of the code is portable C++20 against it. This build
// implements it with POSIX calls (posix.cpp); a Windows layer can stand
// behind the same declarations.
//
// Conventions: 0 success / -1 failure; look-ups 1 found / 0 missing / -1
// error. A missing file is always told apart from one that exists but cannot
// be opened: callers treat the first as empty and the second as an error.
// Nothing here writes a message; callers decide what to say.
//
// Crash discipline offered to callers:
//  - fs_append() writes a whole line with one write(2) on an O_APPEND
//    descriptor; a short or failed write is cut back to the old length, so a
//    failed append leaves the file as it was. An unterminated last line is
//    closed with a line feed in the same write, so a new line never joins a
//    torn one.
//  - staging_file writes a complete copy, fsyncs it, renames it over the
//    target and fsyncs the directory: after a crash the target is either the
//    old or the new file, never empty or half written. Uncommitted staging
//    files remove themselves.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// ---------------------------------------------------------------- limits

inline constexpr size_t KIV_PATH_MAX = 4096;  // a path must stay below this

// ---------------------------------------------------------------- errors

// The system's text for why the last failed call of this layer failed
// ("No space left on device"), for the debug trace of the caller that saw
// the failure. Read it at once: any later call may change the cause it
// tells. Every call here that fails keeps its cause until it returns, even
// across its own cleanup (a cut-back append, a discarded staging copy).
const char* fs_error_text();

// ---------------------------------------------------------------- descriptors

// Owns one file descriptor; closes it on destruction.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  unique_fd(unique_fd&& o) noexcept : fd_(o.release()) {}
  unique_fd& operator=(unique_fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~unique_fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);
  // Closes now and reports the result of close(2): 0 / -1.
  int close();

 private:
  int fd_ = -1;
};

// Owns a FILE*; fclose on destruction. The streams it holds are temporary
// spools (kiv_tmpfile, kiv_memstream) read back by their owner before the
// close, so a failed close loses nothing.
struct file_closer {
  void operator()(std::FILE* f) const {
    if (f) (void)std::fclose(f);
  }
};

// ---------------------------------------------------------------- open flags

enum kiv_open_mode : unsigned {
  KIV_O_READ = 1u << 0,
  KIV_O_WRITE = 1u << 1,   // read and write
  KIV_O_CREATE = 1u << 2,  // create when missing (never truncates)
  KIV_O_EXCL = 1u << 3,    // with CREATE: fail when it exists
  KIV_O_APPEND = 1u << 4,  // every write goes to the end
  KIV_O_TRUNC = 1u << 5,
  KIV_O_NOFOLLOW = 1u << 6,  // refuse a symbolic link as the last component
  KIV_O_NONBLOCK = 1u << 7,  // never block on opening a FIFO or device
};

// Opens path. 1 opened (fd set), 0 missing (ENOENT / ENOTDIR on a component),
// -1 any other failure (errno kept). New files get mode 0666 & ~umask, or
// `mode` when given.
int fs_open(const std::string& path, unsigned flags, unique_fd& fd, int mode = 0666);

// ---------------------------------------------------------------- confined directories

// An index directory is confined while it is open: every path this layer is
// given that lies below it (spelled "ROOT/...", with ROOT exactly as it was
// confined) is resolved from a descriptor of ROOT taken at fs_confine, and
// no symbolic link is followed in any component below ROOT. A link met there
// is refused, never read or written through, and never counts as missing:
// the call fails (-1), whether it opens, creates, stats, lists, renames or
// removes. Below a confined root, fs_open also never blocks on opening (a
// FIFO or device in place of a file) and refuses anything but a regular
// file. ROOT itself is resolved as given: it may be a link its user made on
// purpose. Paths that lie below no confined root behave as they always did.
//
// Confining nests: each successful fs_confine is matched by one
// fs_unconfine of the same ROOT. Confining a ROOT that is already confined
// under a directory that has since been replaced takes the new directory.
// Thread-safe. 0 / -1 (ROOT cannot be opened as a directory).
int fs_confine(const std::string& root);
void fs_unconfine(const std::string& root);

// What a refusal below a confined root met.
enum fs_refusal {
  FS_REFUSED_LINK,         // a symbolic link (path names the link itself)
  FS_REFUSED_NOT_REGULAR,  // a FIFO, socket, device or directory where a file was opened
};
// Told about every refusal, so the caller can say which file it was; this
// layer writes nothing itself. May be called from any thread.
using fs_refusal_cb = void (*)(const std::string& path, fs_refusal why);
void fs_on_refusal(fs_refusal_cb cb);
// For a caller that refuses an entry itself on what fs_stat told it (a
// link or a non-regular file where it wants a file): tells the callback the
// same way, so every refusal is named once and in one voice.
void fs_report_refusal(const std::string& path, fs_refusal why);
// Resolves confined paths one component at a time, as on a kernel without
// openat2 (for tests of that path).
void fs_confine_force_walk(bool on);

// ---------------------------------------------------------------- file facts

struct fs_info {
  bool exists = false;
  bool is_dir = false;
  bool is_regular = false;
  bool is_symlink = false;  // only from fs_lstat
  int64_t size = 0;
  uint32_t uid = 0;
  uint32_t mode = 0;          // permission bits
  uint64_t dev = 0, ino = 0;  // identity: a rename over the path changes ino
  int64_t mtime_ns = 0;
};

// 1 exists (info filled), 0 missing, -1 error.
int fs_stat(const std::string& path, fs_info& info);
int fs_lstat(const std::string& path, fs_info& info);
int fs_fstat(int fd, fs_info& info);
bool fs_exists(const std::string& path);
bool fs_is_dir(const std::string& path);

// Size of an open file, -1 on error.
int64_t fs_size(int fd);

// ---------------------------------------------------------------- reading and writing

// Reads up to n bytes at offset; returns bytes read (0 at end), -1 on error.
// Retries EINTR and short reads until n bytes or end of file.
int64_t fs_pread(int fd, void* buf, size_t n, int64_t off);
// One read call of at most n bytes at offset (EINTR retried): bytes read, 0
// at end, -1 on error. On a regular file a short count means the end.
int64_t fs_pread_once(int fd, void* buf, size_t n, int64_t off);
// Writes all n bytes at offset; 0 / -1.
int fs_pwrite(int fd, const void* buf, size_t n, int64_t off);
// Writes all n bytes at the current position (or the end for O_APPEND); 0 / -1.
int fs_write_all(int fd, const void* buf, size_t n);
// Reads the whole rest of a descriptor into out; 0 / -1.
int fs_read_all(int fd, std::string& out, size_t max = SIZE_MAX);
// Reads a whole file: 1 read, 0 missing, -1 error (or larger than max).
int fs_read_file(const std::string& path, std::string& out, size_t max = SIZE_MAX);
int fs_truncate(int fd, int64_t len);
// Copies n bytes from in_fd at in_off to out_fd at its current position
// (advancing it), in the kernel where the file system allows, else through
// a buffer. 0 / -1 (also when in_fd ends before n bytes).
int fs_copy_range(int in_fd, int64_t in_off, int out_fd, int64_t n);
int fs_fsync(int fd);
// Forces a file's written data (and the size that reaches it) to disk,
// without the time stamps fsync also writes. 0 / -1.
int fs_datasync(int fd);
// fsync of a directory, so a rename or a new entry in it is durable.
int fs_fsync_dir(const std::string& dir);
// Flushes every written file of the file system that holds path (one call
// instead of an fsync per file, for a tree of many new files). 0 / -1.
int fs_sync_filesystem(const std::string& path);
// Starts writing a written range of a file to disk without waiting for it,
// so that a later fsync finds less left to write (a long copy overlaps its
// writing with the disk's). Only a hint: nothing is made durable. 0 / -1.
int fs_start_writeback(int fd, int64_t from, int64_t n);

// Appends one complete line (it must end with a line feed) to the file at
// path, creating it when missing. One write(2) on an O_APPEND descriptor; a
// torn last line is closed with a line feed in the same write; a short or
// failed write truncates the file back to its old length. 0 / -1.
// When offset_out is given it receives the offset where `line` starts.
int fs_append(const std::string& path, std::string_view line, int64_t* offset_out = nullptr);
// The same on an already open O_APPEND descriptor.
int fs_append_fd(int fd, std::string_view line, int64_t* offset_out = nullptr);
// The same when the caller already knows the file's size and whether its
// last line is torn (it read them under the index lock): no look first.
int fs_append_fd_known(int fd, std::string_view line, int64_t size, bool torn, int64_t* offset_out = nullptr);

// ---------------------------------------------------------------- directories

// Creates one directory level. 0 created or already a directory, -1 other.
int fs_mkdir(const std::string& path, int mode = 0777);
// Removes a file: 0 removed or missing, -1 error.
int fs_remove(const std::string& path);
// Removes an empty directory: 0 removed or missing, -1 error.
int fs_rmdir(const std::string& path);
// Removes a file or a directory tree, through directory descriptors and
// never following symbolic links; a missing path, or entries that vanish
// meanwhile (another remover), are not errors. 0 / -1.
int fs_remove_tree(const std::string& path);
// Makes `to` a second name (hard link) of the file `from`. 0 made, 1 the
// file system cannot (no hard links there, across devices, too many links),
// -1 any other failure (errno kept).
int fs_link(const std::string& from, const std::string& to);
// Calls cb(name, is_dir) for every entry but "." and "..", in no set order.
// A non-zero cb result stops and is returned; 0 at the end; -1 when the
// directory exists but cannot be read; a missing directory gives 0.
int fs_list_dir(const std::string& dir, const std::function<int(const std::string&, bool)>& cb);

// A directory held open, whose files are then opened by their names alone:
// the path to the directory is resolved once (below a confined root with no
// link followed, as everywhere), and opening one of its many files walks no
// path above it. A name is one component: not empty, not "." or "..", no
// separator. Such a file is opened for reading only, never through a
// symbolic link, and only when it is a regular file; a link, FIFO, socket,
// device or directory in its place is refused (told to the refusal
// callback, below a confined root or not) and never read. Several threads
// may open files of one fs_dir at once.
class fs_dir {
 public:
  fs_dir() = default;
  fs_dir(const fs_dir&) = delete;
  fs_dir& operator=(const fs_dir&) = delete;
  fs_dir(fs_dir&&) noexcept = default;
  fs_dir& operator=(fs_dir&&) noexcept = default;
  // 1 opened, 0 missing (or not a directory), -1 any other failure (a link
  // on the way below a confined root among them).
  int open(const std::string& dir);
  // Calls cb(name, is_dir) for every entry as fs_list_dir does; -1 when it
  // cannot be read or was never opened.
  int list(const std::function<int(const std::string&, bool)>& cb) const;
  // Opens the file NAME of the directory for reading: 1 opened (fd set),
  // 0 missing, -1 refused, a name of more than one component, or any other
  // failure (errno kept).
  int open_file(std::string_view name, unique_fd& fd) const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  unique_fd fd_;  // the directory itself, where the system opens relative to one
};

// ---------------------------------------------------------------- freeing later

// Removing the last name of a big file, or of many small ones, waits while
// the file system frees their blocks (long where it discards blocks as they
// are freed). A release_bin keeps a file from being freed when its last name
// goes: hold() it first, remove or replace it as usual (the name is gone at
// once, as before), and release() hands every hold to a detached process
// that lets go of them, so the blocks are freed there while the caller goes
// on. No name stays behind; if either process dies, the system lets go of
// its holds as at any exit, and a power loss frees the files as it would
// have. Where a hold cannot be taken (hold() false), the removal frees the
// file in place, exactly as without a bin. One bin is used by one thread.
class release_bin {
 public:
  release_bin() = default;
  release_bin(const release_bin&) = delete;
  release_bin& operator=(const release_bin&) = delete;
  ~release_bin() { release(); }
  // Holds the file at path (a final symbolic link itself, never its
  // target). A full bin is released first. true held / false not.
  bool hold(const std::string& path);
  // Takes an open descriptor of the file over.
  bool hold(unique_fd fd);
  // Hands the holds over (or lets go of them here when no process can be
  // started); the bin is empty after.
  void release();
  // Whether this process holds files at all (else every hold() is false):
  // only where the system allows it and the process's front end has let it
  // start detached processes. The command line does; a host embedding the
  // library never has a process forked from it, so there each removal frees
  // its file in place.
  static bool can_hold();
  // Lets (true) or stops (false) this process's bins starting a detached
  // holder; off until a front end turns it on.
  static void allow_detached(bool allow);

 private:
  std::vector<int> fds_;
};

// ---------------------------------------------------------------- renames

// Renames from over to, replacing to. The staged file should already be
// fsynced (staging_file does it); the containing directory is fsynced after.
int kiv_rename(const std::string& from, const std::string& to);
// The same rename without the directory's fsync, for a file that is only a
// hint its readers check (staging_file::commit_hint). 0 / -1.
int kiv_rename_unflushed(const std::string& from, const std::string& to);
// Renames without ever replacing: 0 done, 1 the target exists, -1 error.
int kiv_rename_noreplace(const std::string& from, const std::string& to);
// Swaps two existing paths (files or directories) in one atomic step. 0 / -1.
int kiv_rename_exchange(const std::string& a, const std::string& b);

// A staging copy: created at `tmp_path` (truncated), written, then commit()
// flushes, fsyncs and renames it over `target`. Destroyed uncommitted, it
// deletes itself, so no early return leaves a staging file behind.
class staging_file {
 public:
  staging_file() = default;
  staging_file(const staging_file&) = delete;
  staging_file& operator=(const staging_file&) = delete;
  ~staging_file();
  // 0 / -1. Creates (truncating) tmp_path with the given mode.
  int open(const std::string& tmp_path, const std::string& target, int mode = 0666);
  // Buffered writes; any failure is remembered and makes commit() fail.
  int write(std::string_view data);
  // Appends n bytes of another file, from byte `from` of in_fd, after what
  // was written so far (in the kernel where the file system allows). 0 / -1;
  // a failure is remembered like a failed write.
  int copy_from(int in_fd, int64_t from, int64_t n);
  int fd() const { return fd_.get(); }
  // Flush, fsync, close, rename over the target, fsync the directory. 0 / -1.
  // On failure the staging file is removed and the target is untouched;
  // fs_error_text() tells why (the first failed write's cause).
  int commit();
  // The same without waiting for the disk (no fsync of the copy or of the
  // directory): only for hint files, whose every reader verifies what it
  // reads, so that after a power loss any content is merely stale.
  int commit_hint();
  // Removes the staging file now (idempotent).
  void discard();
  const std::string& tmp_path() const { return tmp_; }

 private:
  int flush();
  // Starts the disk on what was written since the last start, once a
  // stretch is long enough, so commit()'s fsync waits for the tail only.
  void start_writeback();
  // Discards the copy and leaves the cause of the failure in place.
  void fail();
  unique_fd fd_;
  std::string tmp_, target_, buf_;
  int64_t written_ = 0, started_ = 0;  // bytes written; bytes already sent on
  bool failed_ = false;
  int error_ = 0;  // the cause of the first failed write, 0 while none
};

// ---------------------------------------------------------------- line reading

// Streams a file line by line through one 64 KiB buffer. read_line() gives
// 1 a whole line (its line feed kept when present; a last line without one
// counts as whole), 0 end of file, -1 the line did not fit in max_len bytes
// (its rest is read and thrown away) or a read error (error() tells).
// offset() is the byte offset where the last returned line began.
class line_reader {
 public:
  explicit line_reader(int fd, int64_t start = 0) : fd_(fd), pos_(start) {}
  int read_line(std::string& line, size_t max_len);
  int64_t offset() const { return line_off_; }
  int64_t position() const { return pos_ - static_cast<int64_t>(end_ - cur_); }
  bool error() const { return error_; }

 private:
  int fill();
  int fd_;
  int64_t pos_;  // file offset of buf_[end_]
  int64_t line_off_ = 0;
  // Not zero-filled: only bytes read from the file are ever looked at, and
  // many readers are made for one line each.
  static constexpr size_t kBufSize = 65536;
  // The first read is small: many readers want one line at an offset.
  static constexpr size_t kFirstRead = 4096;
  bool first_read_ = true;
  std::unique_ptr<char[]> buf_{new char[kBufSize]};
  size_t cur_ = 0, end_ = 0;
  bool error_ = false;
  bool eof_ = false;
};

// ---------------------------------------------------------------- locks

enum kiv_lock_op { KIV_LOCK_SH = 0, KIV_LOCK_EX = 2, KIV_LOCK_NB = 4, KIV_LOCK_UN = 8 };

// Locks or unlocks the whole file behind fd (flock semantics: held by the
// open file description, so it excludes other processes and other
// descriptors of this process alike). Waits unless KIV_LOCK_NB. 0 / -1.
int kiv_flock(int fd, int op);

// ---------------------------------------------------------------- paths

// Absolute form of path, with symbolic links resolved when it exists; a path
// that does not exist yet gets a lexical absolute form (cwd joined, "." and
// ".." folded). 0 / -1.
int kiv_realpath(const std::string& path, std::string& out);
// The current directory. 0 / -1.
int kiv_getcwd(std::string& out);
// The user's home folder: $HOME when absolute, else the password entry;
// canonicalised. 0 / -1.
int kiv_home_dir(std::string& out);
// The directory of the running executable. 0 / -1.
int kiv_exe_dir(std::string& out);
// An identifier of the current boot of the machine (empty when unknown):
// page-cache state that was never flushed cannot outlive it.
std::string kiv_boot_id();
// The current user's id, for the trust check of found directories.
uint32_t kiv_user_id();

// ---------------------------------------------------------------- temporary files

// A new empty temporary file in $TMPDIR (default /tmp), name beginning with
// kiv, already unlinked: it disappears when closed. Null on failure.
std::FILE* kiv_tmpfile();
// A new private directory (mode 0700) in $TMPDIR (default /tmp), its name
// beginning with kiv; the caller removes it (fs_remove_tree). 0 / -1.
int kiv_private_tmpdir(std::string& out);
// A read-only stream over LEN bytes at BUF, which is not copied and must
// outlive the stream; LEN 0 is an empty stream. Null on failure.
std::FILE* kiv_memstream(const void* buf, size_t len);

// ---------------------------------------------------------------- memory

// The first occurrence of the n bytes at needle in the len bytes at hay, or
// null (the C library's memmem where it has one).
const void* kiv_memmem(const void* hay, size_t len, const void* needle, size_t n);

// ---------------------------------------------------------------- console

// 1 when standard input, output or error is a terminal.
int kiv_console_present();
// 1 when this process alone owns its console (never on this platform).
int kiv_console_own();
// 1 when the descriptor is a terminal.
int kiv_isatty(int fd);

// Start-up: untranslated files are the only kind here; ignores SIGPIPE so a
// closed pipe or socket is an error result, never a killed process.
void kiv_force_binary_mode();

// ---------------------------------------------------------------- clock

// Current UTC time broken down. 0 / -1. Test programs can fix both readings
// below (kiv_fault_clock).
struct kiv_tm {
  int year, mon, mday, hour, min, sec;  // mon 1-12
};
int kiv_utc_now(kiv_tm& out);
// Seconds since the epoch; monotonic milliseconds for deadlines.
int64_t kiv_time_now();
int64_t kiv_monotonic_ms();
void kiv_sleep_ms(int ms);

// Runs body on up to `workers` threads at once, the caller's among them,
// and returns when every one has returned. Bodies share their work through
// their own atomic counters. Where no further thread can be started the
// remaining bodies run on the caller's thread, one after the other.
void kiv_parallel(int workers, const std::function<void()>& body);
// The number of threads the machine runs at once (at least 1).
int kiv_cpu_count();

// One background job on a thread of its own, whose end can be tested
// without waiting. The job's result is handed over through the thread's
// end: once ended() is true (or join() returned) the result and everything
// the job wrote before returning are visible to the caller.
class kiv_thread {
 public:
  kiv_thread();
  // Joins a thread that still exists: its job must end on its own (tell it
  // to stop first).
  ~kiv_thread();
  kiv_thread(const kiv_thread&) = delete;
  kiv_thread& operator=(const kiv_thread&) = delete;
  // Starts JOB. 0; -1 when a thread exists already or none could be made.
  int start(std::function<int()> job);
  // True from start() until join().
  bool exists() const;
  // True once the job has returned (never blocks).
  bool ended() const;
  // Waits for the job, releases the thread and gives the job's result;
  // -1 when there is no thread.
  int join();

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

// ---------------------------------------------------------------- processes and environment

// The value of an environment variable, or null.
const char* kiv_getenv(const char* name);
int kiv_getpid();
// Starts a program directly (no shell) with the given arguments, detached;
// does not wait. 0 / -1.
int kiv_spawn_detached(const std::string& program, const std::string& arg);

// Runs a program directly (no shell; argv[0] is looked up in PATH when it
// holds no '/') with this process's standard streams and environment, and
// waits for it. 0 with *status its exit status (128 + N when signal N ended
// it); -1 when it could not be started (errno says why). While it runs,
// an interrupt or quit from the terminal is left to the program: this
// process ignores both until the program ends.
int kiv_run_wait(const std::vector<std::string>& argv, int* status);

// ---------------------------------------------------------------- fault injection

// Test programs count write points and can stop the process at the Nth one,
// so crash tests can kill an operation at every point where it writes. The
// environment variable KIV_FAULT_AT=N makes the Nth call of kiv_fault_point
// end the process at once with _exit(99) (a simulated crash: no clean-up,
// no flush). KIV_FAULT_COUNT=PATH writes the number of points reached to
// PATH at exit. The body is chosen at link time (platform/faults.cpp): the
// shipped program links the one that does nothing and reads neither
// variable; the test programs link the counting one.
void kiv_fault_point(const char* where);
// The test clock: in the test programs, KIV_TEST_NOW=SECONDS (since the
// epoch) fixes the time every clock reading returns (true, *now set), so
// tests of merging can give each device its own skewed clock and make
// events share a second. The shipped program's body returns false.
bool kiv_fault_clock(int64_t* now);
// A time limit the test programs can shorten: in them, the environment
// variable NAME (which begins with "KIV_TEST_"), when it holds a decimal
// number of milliseconds from 1 to 86,400,000, replaces MS; otherwise, and
// always in the shipped program, MS is returned. Lets a test of a 120 s
// wait run in a second without the shipped program reading anything.
int64_t kiv_fault_limit_ms(const char* name, int64_t ms);
