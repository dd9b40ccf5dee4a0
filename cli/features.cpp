/*
 * Turns the results of the document, secret, feed and sync modules into what a command needs: an
 * exit status, printed output, or an end through die. Most functions forward one call on an index
 * the caller has opened. Printing a value tries the locked form, then the document form, then the
 * plain line. The folder sync and the LAN exchange hold the real decisions: the first maps each
 * result code to its own message, the second refuses surplus operands before any exchange starts.
 */
#include "cli/features.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/locate.h"
#include "exchange/bookmarks.h"
#include "exchange/feed.h"
#include "exchange/keep.h"
#include "exchange/stream.h"
#include "platform/log.h"
#include "secrets/secret.h"
#include "sync/lan.h"
#include "sync/sync.h"
#include "views/doc.h"

// The index is passed twice: as the object to register on and as the context the callback gets
// back, so the pointer must stay valid while the registration can fire.
void cli_register_discard(kiv_index* index) { kiv_on_discard(index, kiv_doc_discard_cb, index); }

// Any result other than 1, an error included, counts as no.
int cli_reveal_context() { return secret_reveal_context() == 1 ? 1 : 0; }

// *reveal_failed is set but never cleared here, so the caller initialises it and can share one
// flag across several values. A failed reveal still returns 0, which keeps -1 for failed output.
int cli_print_value(kiv_index* index, long id, std::string_view value, bool reveal, bool* reveal_failed) {
  if (reveal && secret_is_marked(value)) {
    if (secret_reveal(id, value, index->dir) != 0) *reveal_failed = true;
    return 0;
  }
  // Three outcomes: negative is a failure, 1 means the document was printed, and anything else
  // falls through to the plain line.
  int d = kiv_doc_recall_print(index->dir, id, value, stdout);
  if (d < 0) return -1;
  if (d == 1) return 0;
  // A string_view need not end in a null byte, so its length goes along as the precision. Record
  // 42 with value rome prints 42|rome.
  return std::printf("%ld|%.*s\n", id, static_cast<int>(value.size()), value.data()) < 0 ? -1 : 0;
}

int cli_feed_doc(kiv_index* index, std::string_view keys, bool encrypt) {
  if (encrypt)
    feed_encrypt_doc(index, keys);
  else
    feed_doc(index, keys);
  return 0;
}

int cli_feed_encrypt(kiv_index* index, std::string_view keys, bool from_stdin) {
  feed_encrypt(index, keys, from_stdin ? 1 : 0);
  return 0;
}

int cli_set_value_text(kiv_index* index, long id, std::string_view old_value, std::string_view new_text) {
  return kiv_set_value_text(index, id, old_value, new_text);
}

int cli_export(kiv_index* index) { return feed_export(index, stdout) == 0 ? 0 : 1; }

int cli_import(kiv_index* index) { return feed_import(index); }

int cli_import_bookmarks(kiv_index* index, const std::string& path) { return import_bookmarks(index, path); }

int cli_import_keep(kiv_index* index, const std::string& dir) { return import_keep(index, dir); }

int cli_import_interactive(kiv_index* index) {
  feed_import_interactive(index);
  return 0;
}

int cli_sync_folder(kiv_index* index, const std::vector<std::string>& words, bool yes) {
  if (words.empty()) die("usage: kiv --sync-folder FOLDER  (a folder a mover like Syncthing keeps in sync)");
  const std::string& dir = words[0];
  int r = sync_folder_once_force(index, dir, yes);
  // Taken at once, because the later calls, kiv_close among them, may overwrite errno before the
  // unreadable case reports it.
  int err = errno;
  if (r == SYNC_FOLDER_OK) {
    std::printf("synced folder: %s\n", dir.c_str());
    // Buffered output can fail as late as the flush, so a pass that synced still gives 1 when its
    // line could not be written.
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  // die runs no destructors, so the index is closed first. For the same reason the cases below
  // need no break.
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

int cli_lan(kiv_index* index, bool host, bool twoway, const std::vector<std::string>& words,
            const std::string* token, const std::string* just) {
  const char* tag = just ? just->c_str() : nullptr;
  // Nothing half done: what the exchange would not read is refused.
  const char* cmd = twoway ? "--sync" : (host ? "--export" : "--import");
  // With --sync --serve 8765 9000 this names 9000 and returns 2, before a port is opened.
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
    // Without an operand the null pointer goes along with SYNC_LAN_PORT as the fallback; a
    // negative result ends the command with status 2.
    int port = serve_port(words.empty() ? nullptr : words[0].c_str(), SYNC_LAN_PORT);
    if (port < 0) return 2;
    // A tag takes precedence over twoway, which the one-tag call does not receive.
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
