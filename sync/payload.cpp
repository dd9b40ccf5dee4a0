// payload.cpp - device identity, plain payloads and bundles, and the two
// small side files of sync (`synced`, `foldsync`).
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "engine/store.h"
#include "exchange/stream.h"
#include "platform/log.h"
#include "platform/platform.h"
#include "secrets/kiv_crypto.h"
#include "sync/sync.h"
#include "views/doc.h"

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr size_t kBLineMax = 4127;    // "B|" + a 4,095-byte path + '|' + size
constexpr size_t kCopyBlock = 65536;  // a bundle kept in a file is read and copied in blocks

// An empty string passes, so callers pair this with a length test of their own.
bool is_hex_lower(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Works only on digits that is_hex_lower has already accepted: 'b' gives 11, while an 'A' would
// come out negative.
int hex_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// Writes the low byte first whatever the machine's own byte order, so a bundle reads the same
// everywhere: 0x0102 in 4 bytes becomes 02 01 00 00.
void put_le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The inverse of put_le: it starts at the highest byte and shifts down to the lowest. The caller
// must have checked that all the bytes are there.
uint64_t get_le(const unsigned char* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The start value is the same as in the block-by-block loop of sync_export_framed_file, so both
// ways of building a bundle give the same CRC for the same body.
uint32_t crc_of(const void* data, size_t len) {
  return static_cast<uint32_t>(crc32_z(crc32_z(0L, Z_NULL, 0), static_cast<const Bytef*>(data), len));
}

// The plain payload of the index (the merge stream behind the payload's
// marker) into a temporary file, left rewound; SIZE its length. 0 / -1.
int build_plain_file(kiv_index* index, std::unique_ptr<std::FILE, file_closer>& f, long& size) {
  f.reset(kiv_tmpfile());
  if (!f) return -1;
  // The marker goes in ahead of the stream, so it counts towards the size and the CRC, and
  // sync_import_plain finds it as the first byte.
  if (std::fputc(SYNC_PAYLOAD_VERSION, f.get()) == EOF) return -1;
  if (feed_export_capped(index, f.get(), EXPORT_SYNC_CAP) != 0) return -1;
  // Buffered bytes are forced out before the length is taken, so a write that fails late is
  // noticed here and not after a header has promised the full size.
  if (std::fflush(f.get()) != 0) return -1;
  size = std::ftell(f.get());
  if (size < 0) return -1;
  if (static_cast<unsigned long>(size) > SYNC_PAYLOAD_CAP) {
    kiv_diagf("sync: index too large (%zu bytes > %lu-byte cap)\n", static_cast<size_t>(size),
              static_cast<unsigned long>(SYNC_PAYLOAD_CAP));
    return -1;
  }
  std::rewind(f.get());
  return 0;
}

// The bundle header of a body.
std::string bundle_header(const uint8_t key[SYNC_KEY_BYTES], uint64_t counter, uint64_t length,
                          uint32_t crc) {
  // The fields land at fixed offsets: magic 0, version 4, key 5, counter 21, length 29, CRC 37, 41
  // bytes in all. sync_read_head reads by these numbers, so a change here must be made there too.
  std::string head("KIVB", 4);
  head.push_back(static_cast<char>(SYNC_BUNDLE_VERSION));
  head.append(reinterpret_cast<const char*>(key), SYNC_KEY_BYTES);
  put_le(head, counter, 8);
  put_le(head, length, 8);
  put_le(head, crc, 4);
  return head;
}

// The merge stream of the index, behind the payload's marker, read back
// into OUT after LEAD bytes the caller fills in (the bundle header), so a
// bundle is built in one allocation.
int build_plain(kiv_index* index, std::string& out, size_t lead) {
  out.clear();
  std::unique_ptr<std::FILE, file_closer> f;
  long size = 0;
  if (build_plain_file(index, f, size) != 0) return -1;
  // Leaves the first LEAD bytes zeroed for the caller. Every failure return of this function
  // leaves OUT empty, never half filled.
  out.resize(lead + static_cast<size_t>(size));
  if (size > 0 &&
      std::fread(out.data() + lead, 1, static_cast<size_t>(size), f.get()) != static_cast<size_t>(size)) {
    out.clear();
    return -1;
  }
  return 0;
}

}  // namespace

// HEAD is the text between "B|" and the newline, a path and a decimal size with exactly one bar
// between them. Returns the size, or -1 when any part is malformed; PATH may be null.
int64_t sync_doc_head(std::string_view head, std::string_view* path) {
  size_t bar = head.find('|');
  if (bar == std::string_view::npos || head.find('|', bar + 1) != std::string_view::npos) return -1;
  std::string_view where = head.substr(0, bar), size_text = head.substr(bar + 1);
  if (where.substr(0, DOC_PREFIX.size()) != DOC_PREFIX) return -1;
  std::string_view name = where.substr(DOC_PREFIX.size());
  // Refusing a slash, an empty name and a leading dot keeps the file directly in the document
  // folder and rules out "." and "..".
  if (name.empty() || name[0] == '.' || name.find('/') != std::string_view::npos || !kiv_blob_rel_ok(where))
    return -1;
  // Eighteen digits stay below 10^18, which fits an int64_t, so the loop below cannot overflow.
  if (size_text.empty() || size_text.size() > 18) return -1;
  int64_t size = 0;
  for (char c : size_text) {
    if (c < '0' || c > '9') return -1;
    size = size * 10 + (c - '0');
  }
  // The view points into the caller's HEAD and is set only on success, so it lives no longer than
  // that buffer.
  if (path) *path = where;
  return size;
}

namespace {

// The leading document lines of a stream, checked before anything is
// written: each names one file directly under blobs/ and its body lies
// inside the buffer. 0 all sound, -1 the first that is not.
int check_leading_documents(const char* p, size_t len) {
  size_t q = 0;
  while (len - q >= 2 && p[q] == 'B' && p[q + 1] == '|') {
    // The newline is searched for only within the longest line allowed, so a stream without one is
    // refused after a few kilobytes instead of being scanned to its end.
    size_t span = len - q < kBLineMax + 1 ? len - q : kBLineMax + 1;
    const char* lf = static_cast<const char*>(std::memchr(p + q, '\n', span));
    if (!lf) return -1;
    int64_t size = sync_doc_head(std::string_view(p + q + 2, static_cast<size_t>(lf - (p + q + 2))), nullptr);
    if (size < 0) return -1;
    size_t body = static_cast<size_t>(lf - p) + 1;
    // Compares with the bytes left instead of adding to the position, which could wrap. The
    // newline lies inside the buffer, so body is at most len and the subtraction cannot go below
    // zero.
    if (static_cast<uint64_t>(size) > len - body) return -1;
    // The next line starts right after the body, with no separator: a 20-byte line announcing 5
    // bytes moves q from 0 to 25. The walk ends at the first line that does not begin with "B|".
    q = body + static_cast<size_t>(size);
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------- identity

int is_bundle_name(std::string_view name) {
  // Sixteen lowercase hex digits and the 5-character ending make 21, the form ident_new gives a
  // device name. The length is tested first because substr(16) would throw on a shorter name.
  return name.size() == 21 && name.substr(16) == ".kivb" && is_hex_lower(name.substr(0, 16)) ? 1 : 0;
}

// Writes one line, "NAME KEY COUNTER" and, when there is a digest, "CRC:LENGTH" after it, in the
// form ident_load reads back. The whole line goes to the staging file before commit is called.
int ident_save(kiv_index* index, const kiv_sync_ident& ident) {
  if (!index) return -1;
  std::string path, tmp;
  if (!kiv_path(index->dir, "syncid", path) || !kiv_path(index->dir, "syncid.tmp", tmp)) return -1;
  char line[128];
  char key[33];
  for (size_t i = 0; i < SYNC_KEY_BYTES; ++i) {
    key[2 * i] = kHex[ident.key[i] >> 4];
    key[2 * i + 1] = kHex[ident.key[i] & 15];
  }
  key[32] = 0;
  int n = ident.has_digest ? std::snprintf(line, sizeof line, "%s %s %llu %08x:%llu\n", ident.name, key,
                                           static_cast<unsigned long long>(ident.counter), ident.last_crc,
                                           static_cast<unsigned long long>(ident.last_len))
                           : std::snprintf(line, sizeof line, "%s %s %llu\n", ident.name, key,
                                           static_cast<unsigned long long>(ident.counter));
  // snprintf returns the length it wanted, so a value at or above the buffer size means a cut
  // line, which must not be saved as an identity.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof line) return -1;
  staging_file st;
  if (st.open(tmp, path) != 0) return -1;
  if (st.write(std::string_view(line, static_cast<size_t>(n))) != 0) return -1;
  return st.commit();
}

// Draws a random name and key. The caller's IDENT changes only after the save has succeeded, so a
// failure never leaves it using an identity that is not on disk.
int ident_new(kiv_index* index, kiv_sync_ident& ident) {
  if (!index) return -1;
  kiv_sync_ident fresh;
  uint8_t name[8];
  if (kivc_random(name, sizeof name) != 0 || kivc_random(fresh.key, sizeof fresh.key) != 0) return -1;
  for (size_t i = 0; i < sizeof name; ++i) {
    fresh.name[2 * i] = kHex[name[i] >> 4];
    fresh.name[2 * i + 1] = kHex[name[i] & 15];
  }
  fresh.name[16] = 0;
  if (ident_save(index, fresh) != 0) return -1;
  ident = fresh;
  return 0;
}

namespace {

// The next blank-separated word at p, at most max bytes of it (the rest of
// a longer word is the next word); p moves past it. False at the end.
bool ident_word(const char*& p, size_t max, std::string_view& out) {
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  const char* b = p;
  while (*p && !(*p == ' ' || (*p >= '\t' && *p <= '\r')) && static_cast<size_t>(p - b) < max) ++p;
  out = std::string_view(b, static_cast<size_t>(p - b));
  return !out.empty();
}

}  // namespace

// Falls back to ident_new, which saves a new identity in place of a file it could not use. A
// return of 0 therefore does not mean that the earlier identity was kept.
int ident_load(kiv_index* index, kiv_sync_ident& ident) {
  if (!index) return -1;
  std::string path, text;
  if (!kiv_path(index->dir, "syncid", path)) return -1;
  if (fs_read_file(path, text, 4096) == 1) {
    // "NAME KEY [COUNTER [DIGEST]]", blank-separated; n: the fields read.
    const char* p = text.c_str();
    std::string_view name, k, d;
    unsigned long long counter = 0;
    // Each field is tried only when the one before it was read, so n also says which of the
    // variables below hold something.
    int n = 0;
    if (ident_word(p, 31, name)) n = 1;
    if (n == 1 && ident_word(p, 63, k)) n = 2;
    if (n == 2) {
      char* end = nullptr;
      counter = std::strtoull(p, &end, 10);
      // No digits leaves end at p: n stays 2, the digest is not looked for and the counter loads
      // as 0.
      if (end != p) {
        n = 3;
        p = end;
      }
    }
    if (n == 3 && ident_word(p, 31, d)) n = 4;
    // The exact lengths matter because the copies below take 16 and 32 characters unchecked, and
    // hex_value needs digits already known to be hex.
    if (n >= 2 && name.size() == 16 && k.size() == 32 && is_hex_lower(k)) {
      kiv_sync_ident got;
      std::memcpy(got.name, name.data(), 16);
      got.name[16] = '\0';
      for (size_t i = 0; i < SYNC_KEY_BYTES; ++i)
        got.key[i] = static_cast<uint8_t>(hex_value(k[2 * i]) << 4 | hex_value(k[2 * i + 1]));
      got.counter = n >= 3 ? counter : 0;
      // The digest is optional: an identity without one (or with one this
      // cannot read) still loads, it just cannot tell a clone at its own
      // counter.
      size_t colon = d.find(':');
      // Eight hex digits, a colon and 1 to 20 decimal digits, the most a 64-bit number needs,
      // hence 10 to 29 characters. "0a1b2c3d:512" gives CRC 0x0a1b2c3d and length 512.
      if (n >= 4 && colon == 8 && is_hex_lower(d.substr(0, 8)) && d.size() > 9 && d.size() <= 29) {
        bool digits = true;
        unsigned long long len = 0;
        for (char c : d.substr(9)) {
          if (c < '0' || c > '9')
            digits = false;
          else
            len = len * 10 + static_cast<unsigned long long>(c - '0');
        }
        if (digits) {
          uint32_t crc = 0;
          for (char c : d.substr(0, 8)) crc = crc << 4 | static_cast<uint32_t>(hex_value(c));
          got.has_digest = true;
          got.last_crc = crc;
          got.last_len = len;
        }
      }
      ident = got;
      return 0;
    }
  }
  // Missing, unreadable or malformed: this index becomes a new device.
  return ident_new(index, ident);
}

// ---------------------------------------------------------------- payloads

int sync_export_plain(kiv_index* index, std::string& out) {
  // With no lead bytes the result begins with the version marker, as sync_import_plain expects.
  if (!index) return -1;
  return build_plain(index, out, 0);
}

// Returns -2 for data that is not a plain payload this can read, -1 for a malformed payload or a
// failed import, and 0 otherwise. Records that failed singly do not change the 0, so a caller that
// cares must look at FAILED.
int sync_import_plain(kiv_index* index, const void* buf, size_t len, long* failed) {
  if (failed) *failed = 0;
  if (!index || (!buf && len > 0)) return -1;
  const char* p = static_cast<const char*>(buf);
  if (len == 0) return -2;
  // A framed bundle belongs to sync_import_framed. Its 'K' is above 0x20, so without this test it
  // would be taken for a stream without a marker.
  if (len > 3 && std::memcmp(p, "KIVB", 4) == 0) return -2;
  size_t pos = 0;
  // Read as unsigned, so a byte of 0x80 or more is not negative and does not fall under the 0x20
  // test. A printable first byte means a stream without a marker, read from position 0.
  unsigned char first = static_cast<unsigned char>(p[0]);
  if (first == SYNC_PAYLOAD_VERSION)
    pos = 1;
  else if (first < 0x20)
    return -2;
  // A payload that would place a file outside blobs/, or whose document
  // bodies run past its end, is refused before anything is written.
  if (check_leading_documents(p + pos, len - pos) != 0) {
    kiv_diag("sync: a document line of the payload is malformed; nothing was merged\n");
    return -1;
  }
  import_counts counts;
  long r = 0;
  // A payload of the marker alone comes from an empty stream: nothing is imported and the result
  // is still 0.
  if (len > pos) {
    std::unique_ptr<std::FILE, file_closer> in(kiv_memstream(p + pos, len - pos));
    if (!in) return -1;
    kiv_blobmap map;
    r = import_run(index, in.get(), &map, counts);
    kiv_blobmap_free(&map);
  }
  // Set before the result is tested, so the count reaches the caller even when the import as a
  // whole fails.
  if (failed) *failed = counts.failed;
  if (r < 0) return -1;
  feed_import_report(counts.imported, counts.skipped);
  return 0;
}

// Checks only the magic, the version and that the header is complete. The length and CRC are
// returned as claimed, and comparing them with the body is left to the caller. HEAD is untouched
// on failure.
int sync_read_head(const void* buf, size_t len, sync_bundle_head& head) {
  const unsigned char* p = static_cast<const unsigned char*>(buf);
  if (!p || len < SYNC_BUNDLE_HEADER || std::memcmp(p, "KIVB", 4) != 0 || p[4] != SYNC_BUNDLE_VERSION)
    return -1;
  std::memcpy(head.key, p + 5, SYNC_KEY_BYTES);
  head.counter = get_le(p + 21, 8);
  head.length = get_le(p + 29, 8);
  head.crc = static_cast<uint32_t>(get_le(p + 37, 4));
  return 0;
}

// The body is built first, behind room for the header, because the header needs its length and
// CRC. Both include the payload's marker byte.
int sync_export_framed(kiv_index* index, const uint8_t key[SYNC_KEY_BYTES], uint64_t counter,
                       std::string& out) {
  if (!index || !key) return -1;
  if (build_plain(index, out, SYNC_BUNDLE_HEADER) != 0) return -1;
  size_t body = out.size() - SYNC_BUNDLE_HEADER;
  std::string head = bundle_header(key, counter, body, crc_of(out.data() + SYNC_BUNDLE_HEADER, body));
  std::memcpy(out.data(), head.data(), SYNC_BUNDLE_HEADER);
  return 0;
}

// The counterpart of sync_export_framed for large indexes: the body stays in a temporary file and
// memory holds one block at a time. On failure the body is reset, which makes
// sync_bundle_file_write refuse the bundle.
int sync_export_framed_file(kiv_index* index, const uint8_t key[SYNC_KEY_BYTES], uint64_t counter,
                            sync_bundle_file& out) {
  out.body.reset();
  if (!index || !key) return -1;
  long size = 0;
  if (build_plain_file(index, out.body, size) != 0) {
    out.body.reset();
    return -1;
  }
  // The CRC in one read of the body, which is then rewound for the copy.
  uLong crc = crc32_z(0L, Z_NULL, 0);
  std::unique_ptr<char[]> buf(new char[kCopyBlock]);
  long seen = 0;
  for (;;) {
    size_t n = std::fread(buf.get(), 1, kCopyBlock, out.body.get());
    if (n == 0) break;
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(buf.get()), n);
    seen += static_cast<long>(n);
  }
  // fread returns 0 both at the end and on an error, so the error flag and the byte count are both
  // needed to know that the CRC covers the whole body.
  if (std::ferror(out.body.get()) || seen != size) {
    out.body.reset();
    return -1;
  }
  std::rewind(out.body.get());
  std::memcpy(out.head.key, key, SYNC_KEY_BYTES);
  out.head.counter = counter;
  out.head.length = static_cast<uint64_t>(size);
  out.head.crc = static_cast<uint32_t>(crc);
  return 0;
}

// Writes the header and then the body to FD, which stays open and belongs to the caller. A failure
// can come after part of the bundle is written, so the target is complete only on 0.
int sync_bundle_file_write(sync_bundle_file& bundle, int fd) {
  if (!bundle.body || fd < 0) return -1;
  std::string head = bundle_header(bundle.head.key, bundle.head.counter, bundle.head.length, bundle.head.crc);
  if (fs_write_all(fd, head.data(), head.size()) != 0) return -1;
  // Starting from the beginning each time lets the same bundle be written more than once.
  std::rewind(bundle.body.get());
  std::unique_ptr<char[]> buf(new char[kCopyBlock]);
  uint64_t copied = 0;
  for (;;) {
    size_t n = std::fread(buf.get(), 1, kCopyBlock, bundle.body.get());
    if (n == 0) break;
    if (fs_write_all(fd, buf.get(), n) != 0) return -1;
    copied += n;
  }
  return std::ferror(bundle.body.get()) || copied != bundle.head.length ? -1 : 0;
}

// Checks the frame completely before anything is merged, then returns whatever sync_import_plain
// returns.
int sync_import_framed(kiv_index* index, const void* buf, size_t len, uint8_t* key_out,
                       uint64_t* counter_out) {
  if (!index || !buf) return -1;
  const unsigned char* p = static_cast<const unsigned char*>(buf);
  if (len < SYNC_BUNDLE_HEADER || std::memcmp(p, "KIVB", 4) != 0) return -1;
  // Tested before sync_read_head, which would report another version as a plain -1 and hide the
  // difference from the caller.
  if (p[4] != SYNC_BUNDLE_VERSION) return -2;
  sync_bundle_head head;
  if (sync_read_head(buf, len, head) != 0) return -1;
  // The length must match exactly: a 41-byte header claiming 100 needs 141 bytes, and both a cut
  // bundle and one with extra bytes are refused.
  if (head.length != len - SYNC_BUNDLE_HEADER) return -1;
  if (crc_of(p + SYNC_BUNDLE_HEADER, len - SYNC_BUNDLE_HEADER) != head.crc) return -1;
  // Key and counter are handed out once the frame is sound but before the merge, so they are set
  // even when the merge then fails.
  if (key_out) std::memcpy(key_out, head.key, SYNC_KEY_BYTES);
  if (counter_out) *counter_out = head.counter;
  return sync_import_plain(index, p + SYNC_BUNDLE_HEADER, len - SYNC_BUNDLE_HEADER);
}

// ---------------------------------------------------------------- side files

int sync_mark_peered(kiv_index* index) {
  if (!index) return -1;
  std::string path;
  if (!kiv_path(index->dir, "synced", path)) return -1;
  unique_fd fd;
  // The file is left empty, since its existence is the whole message. Calling this again changes
  // nothing, and a symbolic link at that name is not followed.
  if (fs_open(path, KIV_O_WRITE | KIV_O_CREATE | KIV_O_TRUNC | KIV_O_NOFOLLOW, fd) != 1) return -1;
  return fd.close();
}

// Returns 0 for a folder not listed and also when the list is missing or cannot be read, so 0 is
// not proof that it was never remembered.
int fold_known(kiv_index* index, std::string_view folder) {
  if (!index || folder.empty()) return 0;
  std::string path, text;
  if (!kiv_path(index->dir, "foldsync", path)) return 0;
  if (fs_read_file(path, text) != 1) return 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t lf = text.find('\n', at);
    std::string_view line =
        std::string_view(text).substr(at, lf == std::string::npos ? std::string::npos : lf - at);
    // The whole line must match, so "a/b" is not found by "a". A last line without a newline is
    // still compared before the loop ends.
    if (line == folder) return 1;
    if (lf == std::string::npos) break;
    at = lf + 1;
  }
  return 0;
}

// The list holds one folder per line, so a name containing a newline is refused: it would read
// back as two entries.
int fold_remember(kiv_index* index, std::string_view folder) {
  if (!index || folder.empty() || folder.find('\n') != std::string_view::npos ||
      folder.size() >= KIV_PATH_MAX)
    return -1;
  // A folder already listed counts as success and is not appended again, which keeps repeated
  // calls from growing the file.
  if (fold_known(index, folder)) return 0;
  std::string path;
  if (!kiv_path(index->dir, "foldsync", path)) return -1;
  std::string line(folder);
  line.push_back('\n');
  // Name and newline go out in one append, so the entry is not written in two separate steps.
  return fs_append(path, line);
}
