// sync.h - device identity, plain payloads, bundles and folder sync.
//
// Everything that crosses between devices is a merge stream in one of these
// wrappings:
//
//   plain payload   0x01, then the merge stream of the whole index; at most
//                   SYNC_PAYLOAD_CAP bytes. The export download, the body of
//                   a bundle, what a LAN exchange seals.
//   bundle          a 41-byte header, then a plain payload (little-endian):
//                     0  4  "KIVB"
//                     4  1  bundle version, 1
//                     5 16  the writing device's key
//                    21  8  the writing device's counter for this bundle
//                    29  8  body length L
//                    37  4  CRC-32 of the body (zlib's crc32)
//                    41  L  the plain payload
//
// Neither wrapping encrypts anything: a payload holds the index as it is
// stored (locked values and locked documents stay locked, everything else
// is readable by whoever can read the payload).
//
// Contract for every caller (folder sync, LAN exchange, web transfers,
// embedding): the functions take an open index and plain byte buffers the
// caller owns; they never keep a pointer to a buffer after returning, print
// only the merge report and the messages named below on standard error, and
// take the index lock themselves (per merge batch), so the caller must NOT
// hold it. Results are 0 or one of the negative codes listed per function.
//
// Device identity, in the index directory's `syncid`, one line:
//   NAME KEYHEX COUNTER [CRC:LEN]
// NAME is 16 lower-case hex digits (the bundle is NAME.kivb), KEYHEX 32, the
// counter decimal. CRC:LEN (8 hex digits, decimal length) is the digest of
// the last bundle this device wrote; a reader that stops after the counter
// still reads the identity. It tells this device's own bundle from one a
// copy of this index directory wrote under the same name and counter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "engine/kiv.h"
#include "platform/platform.h"

inline constexpr size_t SYNC_PAYLOAD_CAP = 67108864;  // 64 MiB
inline constexpr size_t SYNC_BUNDLE_HEADER = 41;
inline constexpr int64_t SYNC_BUNDLE_FILE_MAX = 67113001;  // cap + 4,137
inline constexpr uint8_t SYNC_PAYLOAD_VERSION = 1;
inline constexpr uint8_t SYNC_BUNDLE_VERSION = 1;
inline constexpr size_t SYNC_KEY_BYTES = 16;

struct kiv_sync_ident {
  char name[17] = {};  // 16 hex digits and a terminator
  uint8_t key[SYNC_KEY_BYTES] = {};
  uint64_t counter = 0;     // the last bundle this device wrote
  bool has_digest = false;  // last_crc/last_len are known
  uint32_t last_crc = 0;    // header CRC of that bundle
  uint64_t last_len = 0;    // its body length
};

// ---------------------------------------------------------------- identity

// Reads `syncid`; missing, unreadable or invalid (a name not of 16
// characters, a key not of 32 lower-case hex digits) creates and saves a
// new identity instead. 0 / -1.
[[nodiscard]] int ident_load(kiv_index* index, kiv_sync_ident& ident);
// A fresh identity (8 and 16 random bytes, counter 0), saved at once. 0 / -1.
[[nodiscard]] int ident_new(kiv_index* index, kiv_sync_ident& ident);
// Writes `syncid` through syncid.tmp and a replacing rename. 0 / -1.
[[nodiscard]] int ident_save(kiv_index* index, const kiv_sync_ident& ident);
// 1 when NAME is 16 of 0-9a-f followed by ".kivb", else 0.
int is_bundle_name(std::string_view name);

// ---------------------------------------------------------------- payloads

// The plain payload of the whole index into OUT. 0; -1 when the stream
// could not be written or the payload exceeds the cap ("sync: index too
// large (%zu bytes > %lu-byte cap)" on standard error; OUT is emptied).
[[nodiscard]] int sync_export_plain(kiv_index* index, std::string& out);
// Merges a plain payload. 0 merged (the report is printed whatever it
// counted); -2 not a payload this version reads (empty, a bundle, a first
// byte below 0x20 other than 0x01); -1 anything else: a leading document
// line that is malformed, names a file outside blobs/ (a '/', '|' or a
// line feed in the name, or a leading '.'), or whose size is not plain
// digits within the buffer (then NOTHING is written), or the merge stopped.
// A first byte of 0x20 or more is read as a bare merge stream. FAILED (may
// be null) receives how many records were lost, documents not stored or
// saves that failed while merging: a caller that answers for the merge as a
// whole reports those as a failure, where a sync pass retries by itself.
[[nodiscard]] int sync_import_plain(kiv_index* index, const void* buf, size_t len, long* failed = nullptr);
// The rule every reader of a payload's document lines shares. HEAD is such a
// line after its "B|" and without its line feed: "blobs/NAME|SIZE", NAME one
// file directly under blobs/ (no '/', '|' or leading '.'), SIZE 1 to 18
// digits. The size, or -1 when HEAD breaks the rule; PATH (when not null)
// gets "blobs/NAME".
int64_t sync_doc_head(std::string_view head, std::string_view* path);

// A bundle (header and plain payload) into OUT. 0 / -1 (as the payload).
[[nodiscard]] int sync_export_framed(kiv_index* index, const uint8_t key[SYNC_KEY_BYTES], uint64_t counter,
                                     std::string& out);
// Checks and merges a bundle. KEY_OUT (16 bytes) and COUNTER_OUT may be
// null. 0; -2 the bundle or its payload is of a newer version; -1 damaged
// (shorter than a header, wrong magic, length or CRC) or the merge failed.
[[nodiscard]] int sync_import_framed(kiv_index* index, const void* buf, size_t len, uint8_t* key_out,
                                     uint64_t* counter_out);
// The fields of a bundle header, without checking the body. 0 when BUF
// starts with a header of a version this reads, else -1.
struct sync_bundle_head {
  uint8_t key[SYNC_KEY_BYTES];
  uint64_t counter;
  uint64_t length;
  uint32_t crc;
};
int sync_read_head(const void* buf, size_t len, sync_bundle_head& head);

// A bundle kept in a temporary file instead of in memory, for a writer
// that copies it into a file of its own (a folder pass): what a pass holds
// in memory no longer grows with the index. The bytes are those of
// sync_export_framed.
struct sync_bundle_file {
  std::unique_ptr<std::FILE, file_closer> body;  // the plain payload
  sync_bundle_head head{};                       // its header's fields
};
// Builds it. 0 / -1 (as sync_export_framed, with the same message for an
// index over the cap).
[[nodiscard]] int sync_export_framed_file(kiv_index* index, const uint8_t key[SYNC_KEY_BYTES],
                                          uint64_t counter, sync_bundle_file& out);
// Writes the header and the body to FD at its current offset. 0 / -1.
[[nodiscard]] int sync_bundle_file_write(sync_bundle_file& bundle, int fd);

// ---------------------------------------------------------------- side files

// Creates (or truncates) the empty `synced` marker. 0 / -1.
int sync_mark_peered(kiv_index* index);
// `foldsync`: 1 when PATH is listed, else 0 (an empty path is never known);
// fold_remember appends it once. 0 / -1.
int fold_known(kiv_index* index, std::string_view path);
int fold_remember(kiv_index* index, std::string_view path);

// ---------------------------------------------------------------- folder sync

// Results of one pass.
enum : int {
  SYNC_FOLDER_OK = 0,
  SYNC_FOLDER_FAILED = -1,   // arguments, identity, listing, building the bundle
  SYNC_FOLDER_MISSING = -2,  // no such folder (never created)
  SYNC_FOLDER_NOT_DIR = -3,
  SYNC_FOLDER_UNREADABLE = -4,      // errno tells why
  SYNC_FOLDER_EMPTIED = -5,         // known folder, no bundle now; nothing written
  SYNC_FOLDER_UNWRITABLE = -6,      // merged what was there, own bundle not written
  SYNC_FOLDER_NEWER = -7,           // own written; nothing merged, some from a newer version
  SYNC_FOLDER_DAMAGED = -8,         // own written; nothing merged, all damaged or partial
  SYNC_FOLDER_OPEN_TO_OTHERS = -9,  // others can write the folder; nothing read or written
};

// One pass: merges every other device's bundle in FOLDER, then rewrites
// this device's own. FORCE accepts a known folder that holds no bundle now
// and a folder other users may write into. The first pass with a folder
// says on standard error that its bundles hold the index unencrypted.
// Passes over one index are serialised (a second waits for the first).
[[nodiscard]] int sync_folder_once_force(kiv_index* index, const std::string& folder, bool force);
[[nodiscard]] int sync_folder_once(kiv_index* index, const std::string& folder);
