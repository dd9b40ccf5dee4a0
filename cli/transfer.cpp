// transfer.cpp - the commands that move records in and out of an index:
// the merge stream, the imports, folder sync and LAN sync. Each calls its
// module and turns the result into the exit status or the message the
// command line gives.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/locate.h"
#include "exchange/bookmarks.h"
#include "exchange/feed.h"
#include "exchange/keep.h"
#include "exchange/stream.h"
#include "platform/log.h"
#include "sync/lan.h"
#include "sync/sync.h"

namespace {

// kiv --sync-folder DIR [-y]: one folder-sync pass. Prints "synced folder:
// DIR" and returns 0, or closes the index and ends through die.
int sync_folder(kiv_index* index, const std::vector<std::string>& words, bool yes) {
  if (words.empty()) die("usage: kiv --sync-folder FOLDER  (a folder a mover like Syncthing keeps in sync)");
  const std::string& dir = words[0];
  int r = sync_folder_once_force(index, dir, yes);
  int err = errno;
  if (r == SYNC_FOLDER_OK) {
    std::printf("synced folder: %s\n", dir.c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  kiv_close(index);
  const char* d = dir.c_str();
  switch (r) {
    case SYNC_FOLDER_MISSING:
      die("no such folder: %s\n       create it first, or check the drive is plugged in.\n       (kiv will "
          "not create "
          "it: a typo would look like a\n        working backup that never receives anything)",
          d);
    case SYNC_FOLDER_NOT_DIR:
      die("not a folder: %s", d);
    case SYNC_FOLDER_UNREADABLE:
      die("cannot read folder: %s: %s", d, std::strerror(err));
    case SYNC_FOLDER_EMPTIED:
      die("no device bundles in: %s\n       we have synced with that folder before and it is empty now,\n    "
          "   so "
          "the drive may not be mounted, or it was emptied or replaced.\n       check it, then pass -y to "
          "sync with "
          "it as it is now.",
          d);
    case SYNC_FOLDER_UNWRITABLE:
      die("cannot write into: %s\n       anything the folder had to offer was merged, but this\n       "
          "device's own "
          "bundle could not be written -- the drive may be\n       read-only or full, so the other devices "
          "will not "
          "see this one.",
          d);
    case SYNC_FOLDER_NEWER:
      die("nothing could be read from: %s\n       this device's own records were written there, but every\n  "
          "     "
          "bundle in that folder comes from a NEWER kiv. Update this\n       device: until you do, the other "
          "devices' "
          "records cannot\n       arrive here.",
          d);
    case SYNC_FOLDER_DAMAGED:
      die("nothing could be read from: %s\n       this device's own records were written there, but the "
          "other\n    "
          "   bundles are damaged or half-written. If another device is\n       writing right now, run it "
          "again in a "
          "moment.",
          d);
    case SYNC_FOLDER_OPEN_TO_OTHERS:
      die("other users can write into: %s\n       any of them could plant a bundle there whose records "
          "this\n       "
          "index would take in. Make the folder yours alone (chmod o-w),\n       or pass -y to sync with it "
          "anyway.",
          d);
    default:
      die("folder sync failed");
  }
}

// The LAN exchange: kiv --export --serve [PORT], kiv --sync --serve [PORT]
// (HOST set), kiv --import URL --token T, kiv --sync URL --token T; JUST
// (may be null) makes a --sync form the one-tag exchange. Returns the exit
// status: 0 done, 1 anything else, 2 a PORT out of range.
int lan(kiv_index* index, bool host, bool twoway, const std::vector<std::string>& words,
        const std::string* token, const std::string* just) {
  const char* tag = just ? just->c_str() : nullptr;
  // Nothing half done: what the exchange would not read is refused.
  const char* cmd = twoway ? "--sync" : (host ? "--export" : "--import");
  if (words.size() > 1) {
    kiv_errf("kiv: %s%s takes %s: '%s' would be ignored, so nothing was done\n", cmd, host ? " --serve" : "",
             host ? "at most one PORT" : "one URL", words[1].c_str());
    return 2;
  }
  if (host && token) {
    kiv_errf("kiv: %s --serve makes its own token: --token would be ignored, so nothing was done\n", cmd);
    return 2;
  }
  int r;
  if (host) {
    int port = serve_port(words.empty() ? nullptr : words[0].c_str(), SYNC_LAN_PORT);
    if (port < 0) return 2;
    r = tag ? sync_serve_lan_tag(index, port, SYNC_CLI_SECONDS, tag)
            : sync_serve_lan(index, port, SYNC_CLI_SECONDS, twoway ? 1 : 0);
  } else {
    if (words.empty() && twoway)
      die("usage: kiv --sync --serve [PORT]  |  kiv --sync <url> --token TOKEN  (either with --just TAG)");
    const char* url = words.empty() ? nullptr : words[0].c_str();
    const char* t = token ? token->c_str() : nullptr;
    r = tag ? sync_pull_url_tag(index, url, t, SYNC_CLI_SECONDS, tag)
            : sync_pull_url(index, url, t, SYNC_CLI_SECONDS, twoway ? 1 : 0);
  }
  if (std::fflush(stdout) != 0) return 1;
  return r == 0 ? 0 : 1;
}

}  // namespace

int cmd_export(kiv_call& c) {
  // With --serve it serves one LAN peer instead.
  if (c.serve) return lan(&c.index, true, false, c.words, nullptr, nullptr);
  return feed_export(&c.index, stdout) == 0 ? 0 : 1;
}

int cmd_import(kiv_call& c) {
  // With a URL it pulls from a LAN peer instead.
  if (!c.words.empty()) return lan(&c.index, false, false, c.words, c.token ? &*c.token : nullptr, nullptr);
  return feed_import(&c.index);
}

int cmd_sync(kiv_call& c) {
  return lan(&c.index, c.serve, true, c.words, c.token ? &*c.token : nullptr, c.just ? &*c.just : nullptr);
}

int cmd_import_interactively(kiv_call& c) {
  feed_import_interactive(&c.index);
  return 0;
}

int cmd_import_bookmarks(kiv_call& c) {
  if (c.words.empty()) die("--import-bookmarks needs the bookmarks HTML or the links CSV file");
  return import_bookmarks(&c.index, c.words[0]);
}

int cmd_import_keep(kiv_call& c) {
  if (c.words.empty()) die("--import-keep needs the extracted Takeout Keep folder");
  return import_keep(&c.index, c.words[0]);
}

int cmd_sync_folder(kiv_call& c) { return sync_folder(&c.index, c.words, c.yes); }
