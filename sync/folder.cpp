// folder.cpp - one folder-sync pass: merge every other device's bundle in a
// shared folder, then rewrite this device's own.
//
// The folder is never created and never cleaned. A bundle is read whole
// through one descriptor, so a file the mover replaces by a rename is read
// either old or new; one rewritten in place fails its length or CRC test
// and is counted as damaged until a later pass.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "engine/store.h"
#include "platform/log.h"
#include "platform/platform.h"
#include "sync/sync.h"

namespace {

const char* plural(int n) { return n == 1 ? "" : "s"; }

// Whether the own-named bundle in the folder is the one this device last
// wrote. A bundle under this name with another key, a counter this device
// never reached (it was restored from an older backup), or this device's
// key and counter but another digest (a copy of this index directory wrote
// it) means another device writes under this name: the identity is
// renewed, and the bundle is then merged like any other device's.
bool own_bundle_is_foreign(const std::string& own_path, const kiv_sync_ident& ident) {
  unique_fd fd;
  if (fs_open(own_path, KIV_O_READ | KIV_O_NOFOLLOW | KIV_O_NONBLOCK, fd) != 1) return false;
  unsigned char head_bytes[SYNC_BUNDLE_HEADER];
  if (fs_pread(fd.get(), head_bytes, sizeof head_bytes, 0) != static_cast<int64_t>(sizeof head_bytes))
    return false;
  sync_bundle_head head;
  if (sync_read_head(head_bytes, sizeof head_bytes, head) != 0) return false;
  if (std::memcmp(head.key, ident.key, SYNC_KEY_BYTES) != 0) return true;
  if (head.counter > ident.counter) return true;
  if (ident.has_digest &&
      (head.counter != ident.counter || head.crc != ident.last_crc || head.length != ident.last_len))
    return true;
  return false;
}

// Writes the own bundle: a private staging copy (0600, created fresh),
// fsynced, renamed over the own path, then the folder committed. 0 / -1.
int write_own(const std::string& folder, const std::string& own_path, sync_bundle_file& bundle) {
  std::string tmp = own_path + ".tmp";
  if (tmp.size() >= KIV_PATH_MAX) return -1;
  // A leftover staging copy (or anything planted under its name) goes
  // first, so the copy is always new and gets this mode.
  if (fs_remove(tmp) != 0) return -1;
  unique_fd fd;
  if (fs_open(tmp, KIV_O_WRITE | KIV_O_CREATE | KIV_O_EXCL | KIV_O_NOFOLLOW, fd, 0600) != 1) return -1;
  if (sync_bundle_file_write(bundle, fd.get()) != 0 || fs_fsync(fd.get()) != 0 || fd.close() != 0 ||
      kiv_rename(tmp, own_path) != 0) {
    fd.reset();
    (void)fs_remove(tmp);
    return -1;
  }
  if (fs_fsync_dir(folder) != 0)
    debug("folder sync: the folder %s could not be committed to disk: %s", folder.c_str(),
          std::strerror(errno));
  return 0;
}

// Serialises passes over one index: two passes at once would both write
// the next counter's bundle and leave the identity naming the other's.
class pass_lock {
 public:
  explicit pass_lock(const char* dir) {
    std::string path;
    if (!kiv_path(dir, "sync.lock", path)) return;
    if (fs_open(path, KIV_O_WRITE | KIV_O_CREATE | KIV_O_NOFOLLOW, fd_, 0600) != 1) return;
    if (kiv_flock(fd_.get(), KIV_LOCK_EX) != 0) fd_.reset();
  }
  ~pass_lock() {
    if (fd_.valid()) (void)kiv_flock(fd_.get(), KIV_LOCK_UN);
  }
  bool ok() const { return fd_.valid(); }

 private:
  unique_fd fd_;
};

}  // namespace

int sync_folder_once(kiv_index* index, const std::string& folder) {
  return sync_folder_once_force(index, folder, false);
}

int sync_folder_once_force(kiv_index* index, const std::string& folder, bool force) {
  if (!index || folder.empty()) return SYNC_FOLDER_FAILED;
  fs_info fi;
  int st = fs_stat(folder, fi);
  if (st == 0) return SYNC_FOLDER_MISSING;
  if (st < 0) return SYNC_FOLDER_UNREADABLE;
  if (!fi.is_dir) return SYNC_FOLDER_NOT_DIR;
  // Another local user who can write the folder could plant a bundle
  // whose records this index would take as its own devices'.
  if (!force && ((fi.mode & 0002) != 0 || fi.uid != kiv_user_id())) return SYNC_FOLDER_OPEN_TO_OTHERS;

  pass_lock lock(index->dir);
  if (!lock.ok()) return SYNC_FOLDER_FAILED;

  kiv_sync_ident ident;
  if (ident_load(index, ident) != 0) return SYNC_FOLDER_FAILED;
  std::string own_name = std::string(ident.name) + ".kivb";
  std::string own_path = folder + "/" + own_name;

  std::string real;
  if (kiv_realpath(folder, real) != 0 || real.find('\n') != std::string::npos) real.clear();
  bool known = fold_known(index, real) == 1;

  if (!force && known) {
    bool any = false;
    int r = fs_list_dir(folder, [&](const std::string& name, bool) {
      if (is_bundle_name(name)) any = true;
      return any ? 1 : 0;
    });
    if (r < 0) return SYNC_FOLDER_UNREADABLE;
    if (!any) return SYNC_FOLDER_EMPTIED;
  }
  if (!known)
    kiv_diagf(
        "sync: the bundles in %s hold this index unencrypted (locked values stay locked): "
        "anyone who can read that folder can read the index\n",
        folder.c_str());

  if (own_bundle_is_foreign(own_path, ident)) {
    if (ident_new(index, ident) != 0) {
      debug("folder sync: could not renew the device identity");
      return SYNC_FOLDER_FAILED;
    }
    own_name = std::string(ident.name) + ".kivb";
    own_path = folder + "/" + own_name;
  }

  std::vector<std::string> names;
  if (fs_list_dir(folder, [&](const std::string& name, bool is_dir) {
        if (!is_dir && is_bundle_name(name) && name != own_name) names.push_back(name);
        return 0;
      }) < 0)
    return SYNC_FOLDER_FAILED;
  std::sort(names.begin(), names.end());

  int read = 0, merged = 0, newer = 0, damaged = 0;
  for (const auto& name : names) {
    std::string path = folder;
    path.append("/").append(name);
    if (path.size() >= KIV_PATH_MAX) continue;
    unique_fd fd;
    if (fs_open(path, KIV_O_READ | KIV_O_NOFOLLOW | KIV_O_NONBLOCK, fd) != 1) continue;
    fs_info bi;
    if (fs_fstat(fd.get(), bi) != 1 || !bi.is_regular || bi.size > SYNC_BUNDLE_FILE_MAX) continue;
    std::string data;
    if (fs_read_all(fd.get(), data, static_cast<size_t>(SYNC_BUNDLE_FILE_MAX) + 1) != 0 ||
        data.size() > static_cast<size_t>(SYNC_BUNDLE_FILE_MAX))
      continue;
    fd.reset();
    ++read;
    int r = sync_import_framed(index, data.data(), data.size(), nullptr, nullptr);
    if (r == 0)
      ++merged;
    else if (r == -2)
      ++newer;
    else
      ++damaged;
  }
  if (newer > 0)
    kiv_diagf(
        "sync: %d bundle%s here came from a NEWER kiv; update this device or its records will not arrive\n",
        newer, plural(newer));
  if (damaged > 0)
    kiv_diagf("sync: %d bundle%s could not be read (partial or damaged); the next pass retries\n", damaged,
              plural(damaged));
  int result = SYNC_FOLDER_OK;
  if (read > 0 && merged == 0) result = newer > 0 ? SYNC_FOLDER_NEWER : SYNC_FOLDER_DAMAGED;

  // The own bundle goes through a temporary file, never whole in memory.
  sync_bundle_file bundle;
  uint64_t counter = ident.counter + 1;
  if (sync_export_framed_file(index, ident.key, counter, bundle) != 0) return SYNC_FOLDER_FAILED;
  if (write_own(folder, own_path, bundle) != 0) return SYNC_FOLDER_UNWRITABLE;
  ident.counter = counter;
  ident.has_digest = true;
  ident.last_crc = bundle.head.crc;
  ident.last_len = bundle.head.length;
  if (ident_save(index, ident) != 0) debug("folder sync: the device identity could not be saved");
  (void)fold_remember(index, real);
  return result;
}
