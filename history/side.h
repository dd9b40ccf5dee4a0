// side.h - line-file machinery shared by the side-file modules (internal).
//
// side_read:    streams the whole terminated lines of a file, CR/LF cut off.
//               Over-long lines are skipped; an unterminated last line (a
//               torn append) is ignored.
// side_append:  appends one line under the index lock; a torn last line is
//               cut off first, so its fragment never becomes a line.
// side_rewrite: the staging-copy rewrite every removal and replacement uses.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/platform.h"

struct kiv_index;

namespace side {

inline constexpr size_t READ_MAX = 65536;  // the line buffer of every reader

// "%s/%s"; false when the path would not stay below 4096 bytes.
bool path(const char* dir, std::string_view name, std::string& out);

// Calls f(line_without_eol) for every whole line. f returns 0 to go on; any
// other value stops the walk and is returned. 0 at the end (also for a
// missing file), -1 when the file exists but cannot be opened or read.
int read_fn(const std::string& file, int (*cb)(std::string_view line, void* user), void* user);

template <class F>
int read(const std::string& file, F&& f) {
  return read_fn(
      file, [](std::string_view line, void* u) { return (*static_cast<F*>(u))(line); }, &f);
}

// line must end with one line feed. 0 / -1 (the file as it was).
int append(const std::string& file, std::string_view line);

// What a rewrite step does with one line.
enum class keep { copy, drop };

// Rewrites file through file + suffix: f(line, out) decides per line and may
// append replacement text to out (written in place of a dropped line), and
// tail is appended at the end. Nothing changed: the copy is discarded and the
// file left as it was. Nothing written and remove_empty: the file is
// deleted. A missing file reads as empty (with a non-empty tail it is
// created). 0 / -1 (the file unchanged).
int rewrite_fn(const std::string& file, const char* suffix, bool remove_empty, std::string_view tail,
               keep (*cb)(std::string_view line, std::string& out, void* user), void* user);

template <class F>
int rewrite(const std::string& file, const char* suffix, bool remove_empty, std::string_view tail, F f) {
  return rewrite_fn(
      file, suffix, remove_empty, tail,
      [](std::string_view line, std::string& out, void* u) { return (*static_cast<F*>(u))(line, out); }, &f);
}
// The staging copy is FILE.tmp.
template <class F>
int rewrite(const std::string& file, bool remove_empty, std::string_view tail, F f) {
  return rewrite(file, ".tmp", remove_empty, tail, std::move(f));
}

// ---------------------------------------------------------------- held reads
//
// A side file read whole once for one hold of the index lock, so that the
// many look-ups of a batch (every record of an import asks the deletions
// and the key tombstones) do not each read the file again. What was read
// is used only while all of these still hold: the same hold of the same
// handle (kiv_index::hold), no side file written since in this process
// (every append and rewrite here counts one write), and the file's
// identity (device, inode, size, modification time) as it was before the
// read. Within a hold only this handle writes, and each of its writes goes
// through append or rewrite; the identity also catches a writer that does
// not. Nothing read is used past the hold.
struct held_file {
  uint64_t hold = 0;   // 0: nothing read
  uint64_t asked = 0;  // the last hold that asked without a copy to answer
  uint64_t writes = 0;
  std::string file;
  fs_info info;  // exists false: the file was missing
};

// True when MEMO, read for FILE, still holds for the hold INDEX is in.
bool held_valid(const held_file& memo, const kiv_index* index, const std::string& file);
// Takes FILE's identity before MEMO is filled from it; the caller then
// reads the file and, only when that succeeded, keeps MEMO (else
// held_drop). 0 / -1 (the identity could not be taken).
int held_begin(held_file& memo, const kiv_index* index, const std::string& file);
void held_drop(held_file& memo);
// Whether a copy is worth reading now: a hold's first question is answered
// by the plain reader (a single save asks once, and a copy would only cost
// it more), a later one by a copy read then. Each call counts as a question.
bool held_worth_keeping(held_file& memo, const kiv_index* index);

// 1 the file exists with a size above zero, 0 missing or empty, -1 error or
// not a regular file.
int active(const std::string& file);

// atol of the leading digits (with an optional sign), as the file formats
// use it for ids.
long lead_id(std::string_view text);

}  // namespace side
