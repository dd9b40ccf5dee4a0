// docpath.cpp - document paths and the safe open of a document's file.
#include "engine/docpath.h"

#include "engine/store.h"
#include "platform/log.h"

// Maps a stored value to a document path by checking its text before joining it to the directory,
// and opens such a path with a file-type check on either side of the open.
int kiv_blob_rel_ok(std::string_view value) {
  // A value shorter than the prefix, such as "blob", just compares unequal, so the substr below
  // cannot throw.
  if (value.substr(0, DOC_PREFIX.size()) != DOC_PREFIX) return 0;
  std::string_view name = value.substr(DOC_PREFIX.size());
  if (name.empty() || name == "." || name == "..") return 0;
  for (char c : name) {
    // Where char is signed, bytes from 0x80 up would be negative and wrongly count as below 0x20.
    auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20) return 0;
  }
  return 1;
}

int kiv_doc_is_blob(const char* dir, std::string_view value, std::string* path_out) {
  if (!kiv_blob_rel_ok(value)) return 0;
  std::string path;
  if (!dir || !kiv_path(dir, value, path)) return 0;
  if (path_out) *path_out = std::move(path);
  return 1;
}

int kiv_blob_open(const std::string& path, bool for_update, unique_fd& fd) {
  fd.reset();
  fs_info info;
  int st = fs_lstat(path, info);
  if (st == 0) return 0;
  if (st < 0) return -1;
  if (!info.is_regular || info.is_symlink) {
    kiv_diagf("kiv: warning: %s is not a regular file; it is not read, written or sent to a peer\n",
              path.c_str());
    return -1;
  }
  unsigned flags = (for_update ? KIV_O_WRITE : KIV_O_READ) | KIV_O_NOFOLLOW | KIV_O_NONBLOCK;
  int o = fs_open(path, flags, fd);
  // A file that vanished after the lstat counts as missing, not as an error.
  if (o != 1) return o == 0 ? 0 : -1;
  // Checked again on the open file: the entry may have been swapped since.
  if (fs_fstat(fd.get(), info) != 1 || !info.is_regular) {
    fd.reset();
    return -1;
  }
  return 1;
}
