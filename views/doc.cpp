// doc.cpp - documents under blobs/: naming, writing, routing saves, reading,
// display, placing received files, clean-up and copy detection.
#include "views/doc.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "engine/edit.h"
#include "engine/result.h"
#include "engine/store.h"
#include "history/history.h"
#include "platform/log.h"
#include "secrets/kiv_crypto.h"
#include "secrets/secret.h"

namespace {

// Turns long or multi-line text into files and keeps only their paths as record values. A save
// goes from kiv_put_value or kiv_set_value_text through blob_write_new down to
// kiv_doc_blob_create_at, which claims a name; the record is stored last, and a refused record
// takes its file away again. Reading, showing, printing and discarding start from a value and ask
// kiv_doc_is_blob whether it names a document. The body hash names received files that collide and
// groups likely copies, but files_equal has the final word on sameness. The only state shared
// between calls is the clock mutex and the fallback counter for names.
constexpr uint64_t kFnvStart = 0x14650fb0739d0383ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view rtrim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// The local time of creation as "%Y-%m-%d-%H%M%S". localtime() shares one
// static result, so its use is serialised.
bool local_stamp(std::string& out) {
  static std::mutex m;
  std::time_t now = std::time(nullptr);
  char buf[32];
  // The lock must last until strftime has copied the fields into buf, because tm points into the
  // shared result. The text is 17 characters long, so it fits.
  std::lock_guard<std::mutex> hold(m);
  const std::tm* tm = std::localtime(&now);
  if (!tm) return false;
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d-%H%M%S", tm);
  if (n == 0) return false;
  out.assign(buf, n);
  return true;
}

// Eight hex digits of four random bytes; without a random source, a mix of
// the process id, the clock and a process-wide counter (lowest byte first).
std::string name_tag() {
  uint8_t b[4];
  if (kivc_random(b, sizeof b) != 0) {
    static std::atomic<uint32_t> counter{0};
    // fetch_sub returns the value before the step, so subtracting again gives this call its own
    // new value. Two calls within the same second of one process therefore still mix in different
    // counters.
    uint32_t c = counter.fetch_sub(1640531527u) - 1640531527u;
    uint32_t v = static_cast<uint32_t>(kiv_getpid()) ^ static_cast<uint32_t>(kiv_time_now()) ^ c;
    for (int i = 0; i < 4; i++) b[i] = static_cast<uint8_t>(v >> (8 * i));
  }
  char out[9];
  (void)std::snprintf(out, sizeof out, "%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
  return out;
}

bool full_path(const char* dir, std::string_view rel, std::string& out) {
  return dir && kiv_path(dir, rel, out);
}

int ensure_blobs_dir(const char* dir) {
  std::string blobs;
  if (!full_path(dir, "blobs", blobs)) return -1;
  return fs_mkdir(blobs);
}

// The state carries over between add calls, so the chunk size has no effect on the result. An
// empty body hashes to kFnvStart. The xor must come before the multiply: swapping them changes the
// hashes and the collision names built from them.
struct hasher {
  uint64_t h = kFnvStart;
  void add(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++) {
      h ^= p[i];
      h *= kFnvPrime;
    }
  }
  std::string hex() const { return hash_hex(h); }
};

// Size of a UTF-8 sequence from its lead byte (0 for a byte that cannot
// lead one).
int utf8_need(uint8_t c) {
  if (c < 0x80) return 1;
  if (c < 0xC0) return 0;
  if (c < 0xE0) return 2;
  if (c < 0xF0) return 3;
  if (c < 0xF8) return 4;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------- paths and files

int files_equal(const std::string& a, const std::string& b) {
  unique_fd fa, fb;
  if (kiv_blob_open(a, false, fa) != 1) return 0;
  // B may lie outside blobs/, as a received file does, so it gets its own guards: a non-blocking
  // open does not wait on a FIFO, and the is_regular test below then turns it down.
  if (fs_open(b, KIV_O_READ | KIV_O_NOFOLLOW | KIV_O_NONBLOCK, fb) != 1) return 0;
  fs_info ia, ib;
  if (fs_fstat(fa.get(), ia) != 1 || fs_fstat(fb.get(), ib) != 1 || !ib.is_regular || ia.size != ib.size)
    return 0;
  std::vector<uint8_t> ba(DOC_CHUNK), bb(DOC_CHUNK);
  for (int64_t off = 0; off < ia.size;) {
    int64_t na = fs_pread(fa.get(), ba.data(), ba.size(), off);
    int64_t nb = fs_pread(fb.get(), bb.data(), bb.size(), off);
    // A read error, a file that shrank meanwhile or two reads of unequal length all count as
    // different. That is the careful answer, since kiv_doc_blob_place deletes the received file on
    // a 1. Two empty files skip the loop and are equal.
    if (na <= 0 || na != nb || std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0) return 0;
    off += na;
  }
  return 1;
}

int blob_body_hash(const std::string& path, std::string& out) {
  unique_fd fd;
  if (kiv_blob_open(path, false, fd) != 1) return -1;
  hasher h;
  std::vector<uint8_t> buf(DOC_CHUNK);
  for (int64_t off = 0;;) {
    int64_t n = fs_pread(fd.get(), buf.data(), buf.size(), off);
    if (n < 0) return -1;
    if (n == 0) break;
    h.add(buf.data(), static_cast<size_t>(n));
    off += n;
  }
  // Assigned only after the whole file was read, so a failed call leaves the caller's string as it
  // was.
  out = h.hex();
  return 0;
}

// Starting at the first line feed is enough, as later ones are blanks themselves. "one\n\n" gives
// 0, "one\n two" gives 1, and so does "\nx".
int has_interior_newline(std::string_view text) {
  size_t lf = text.find('\n');
  if (lf == std::string_view::npos) return 0;
  for (size_t i = lf + 1; i < text.size(); i++)
    if (!is_blank(text[i])) return 1;
  return 0;
}

int kiv_doc_text_ok(const void* buf, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  if (!p && len) return 0;
  for (size_t i = 0; i < len;) {
    uint8_t c = p[i];
    if (c == 0) return 0;
    int need = utf8_need(c);
    if (need == 0) return 0;
    if (need == 1) {
      i++;
      continue;
    }
    // Checked before the continuation bytes are touched, so p[i + k] stays inside the buffer even
    // when the text ends in the middle of a character.
    if (len - i < static_cast<size_t>(need)) return 0;
    // The shift leaves the lead's payload bits: 0x1F, 0x0F or 0x07 for two, three or four bytes.
    // For C3 A9 that gives 3, then (3 << 6) | 0x29 = 0xE9.
    uint32_t cp = c & (0x7F >> need);
    for (int k = 1; k < need; k++) {
      uint8_t d = p[i + k];
      if ((d & 0xC0) != 0x80) return 0;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Indexed by sequence length, this is the smallest code point that needs that many bytes. C0
    // AF decodes to 0x2F, below 0x80, and is refused as overlong.
    static const uint32_t min_for[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for[need] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
    i += static_cast<size_t>(need);
  }
  return 1;
}

// ---------------------------------------------------------------- naming and writing

int kiv_doc_blob_create_at(const char* dir, std::string_view base, const char* ext, std::string& rel_out,
                           std::string& path_out, unique_fd& fd) {
  // The outputs are emptied before any check, so a failure leaves no older name in them. Neither
  // base nor ext may point into these two strings, since both are still read afterwards.
  rel_out.clear();
  path_out.clear();
  fd.reset();
  if (!dir || !ext || !*ext || base.empty() || ensure_blobs_dir(dir) != 0) return -1;
  // A locked document's envelope is nobody else's business.
  int mode = std::strcmp(ext, "kivc") == 0 ? 0600 : 0666;
  // The first try has no number, so base "a" with "txt" gives blobs/a.txt, then blobs/a-2.txt, and
  // so on up to blobs/a-9999.txt.
  for (int n = 1; n <= DOC_COLLISION_MAX; n++) {
    std::string rel = std::string(DOC_PREFIX) + std::string(base);
    if (n > 1) rel += "-" + std::to_string(n);
    rel += ".";
    rel += ext;
    std::string path;
    if (!kiv_doc_is_blob(dir, rel, &path)) return -1;
    // Exclusive creation: the name is ours alone once this succeeds.
    int o = fs_open(path, KIV_O_WRITE | KIV_O_CREATE | KIV_O_EXCL | KIV_O_NOFOLLOW, fd, mode);
    if (o == 1) {
      rel_out = std::move(rel);
      path_out = std::move(path);
      return 0;
    }
    // Only a taken name is worth another number; an error such as a missing permission would just
    // repeat for thousands of tries. errno must be read before another call can change it.
    if (errno != EEXIST) return -1;
  }
  return -1;
}

int kiv_doc_blob_create(const char* dir, const char* ext, std::string& rel_out, std::string& path_out,
                        unique_fd& fd) {
  std::string stamp;
  if (!local_stamp(stamp)) return -1;
  return kiv_doc_blob_create_at(dir, stamp + "~" + name_tag(), ext, rel_out, path_out, fd);
}

int kiv_doc_blobname_ext(const char* dir, const char* ext, std::string& rel_out, std::string& path_out) {
  unique_fd fd;
  if (kiv_doc_blob_create(dir, ext, rel_out, path_out, fd) != 0) return -1;
  // A close can report a late write error, so the name counts as held only when it succeeds. After
  // a failure here the outputs still carry the removed name, so callers must go by the result.
  if (fd.close() != 0) {
    (void)fs_remove(path_out);
    return -1;
  }
  return 0;
}

int kiv_doc_blobname(const char* dir, std::string& rel_out, std::string& path_out) {
  return kiv_doc_blobname_ext(dir, "txt", rel_out, path_out);
}

int blob_write_new(const char* dir, const void* data, size_t len, std::string& rel_out,
                   std::string& path_out) {
  if (!data && len) return -1;
  unique_fd fd;
  if (kiv_doc_blob_create(dir, "txt", rel_out, path_out, fd) != 0) return -1;
  // Durable before any record names it (see the crash argument).
  if ((len && fs_write_all(fd.get(), data, len) != 0) || fs_fsync(fd.get()) != 0 || fd.close() != 0) {
    // The file is closed before it is removed, because Windows may refuse to delete a file that is
    // still open.
    fd.reset();
    (void)fs_remove(path_out);
    rel_out.clear();
    path_out.clear();
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------- saving and replacing

long kiv_doc_put(kiv_index* index, std::string_view keys, const void* data, size_t len) {
  std::string rel, path;
  if (blob_write_new(index->dir, data, len, rel, path) != 0) return -1;
  long r = kiv_put(index, keys, rel);
  // After -4 the record line is stored and names the file: it must stay.
  if (r < 0 && r != KIV_STORED_NOT_FILED) (void)fs_remove(path);
  return r;
}

// The length is measured after trimming, so a final line feed does not push a short text into a
// file. "milk\n" is stored inline as "milk", "a\nb\n" becomes a four-byte document, and blanks
// alone give -1.
long kiv_put_value(kiv_index* index, std::string_view keys, std::string_view text) {
  if (has_interior_newline(text)) return kiv_doc_put(index, keys, text.data(), text.size());
  std::string_view cut = rtrim_blanks(text);
  if (cut.empty()) return -1;
  if (cut.size() > DOC_INLINE_MAX) return kiv_doc_put(index, keys, text.data(), text.size());
  return kiv_put(index, keys, cut);
}

int kiv_set_value_text(kiv_index* index, long id, std::string_view old_value, std::string_view new_text,
                       std::string* out) {
  // Cleared before the other arguments are used, so old_value and new_text must not point into
  // *out.
  if (out) out->clear();
  if (!has_interior_newline(new_text)) {
    std::string_view cut = rtrim_blanks(new_text);
    if (cut.empty()) return -1;
    if (cut.size() <= DOC_INLINE_MAX) {
      int rc = kiv_set_value(index, id, old_value, cut);
      if (rc == 0 && out) out->assign(cut);
      return rc;
    }
  }
  // Reached by a text with an interior line feed or one still too long after trimming. The file
  // gets new_text whole, trailing blanks included.
  std::string rel, path;
  if (blob_write_new(index->dir, new_text.data(), new_text.size(), rel, path) != 0) return -1;
  int rc = kiv_set_value(index, id, old_value, rel);
  if (rc != 0) {
    (void)fs_remove(path);
    return rc;
  }
  if (out) *out = rel;
  return 0;
}

// ---------------------------------------------------------------- reading and showing

int kiv_doc_read(const char* dir, std::string_view value, std::string& out) {
  out.clear();
  std::string path;
  if (!kiv_doc_is_blob(dir, value, &path)) return -1;
  unique_fd fd;
  if (kiv_blob_open(path, false, fd) != 1) return -1;
  if (fs_read_all(fd.get(), out) != 0) {
    // A read that fails part way may have filled some of the text; it is dropped so that a caller
    // cannot take it for the whole body.
    out.clear();
    return -1;
  }
  return 0;
}

long kiv_doc_display(const char* dir, std::string_view value, char* buf, size_t size) {
  if (!buf || size == 0) return -1;
  buf[0] = 0;
  std::string path;
  unique_fd fd;
  if (kiv_doc_is_blob(dir, value, &path) && kiv_blob_open(path, false, fd) == 1) {
    // No room for even the ellipsis: an empty result, never an overflow.
    if (size <= 4) return -1;
    // Keeps three bytes for the ellipsis and one for the terminator: with size 10, at most 6 bytes
    // of the body are read.
    size_t want = size - 4;
    int64_t got = fs_pread(fd.get(), buf, want, 0);
    if (got >= 0) {
      size_t n = static_cast<size_t>(got);
      char extra;
      // A full buffer alone does not prove that more follows, so one byte past it is probed. A
      // body of exactly 6 bytes with size 10 is shown whole, without an ellipsis.
      bool longer = n == want && fs_pread(fd.get(), &extra, 1, static_cast<int64_t>(want)) == 1;
      if (longer) {
        // Never end inside a multi-byte character: step back over up to
        // three continuation bytes to their lead and drop an incomplete
        // sequence.
        size_t i = n, k = 0;
        while (k < 3 && i > 0 && (static_cast<uint8_t>(buf[i - 1]) & 0xC0) == 0x80) {
          i--;
          k++;
        }
        if (i > 0) {
          auto lead = static_cast<uint8_t>(buf[i - 1]);
          int need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
          // With size 10 and "abcd" followed by E2 82 AC, the read ends after E2 82. The loop
          // steps back over 82 to the lead E2, which needs 3 bytes but has 2, so n drops to 4 and
          // the result is "abcd" plus the ellipsis. A complete last character is kept.
          if (lead >= 0xC0 && n - (i - 1) < static_cast<size_t>(need)) n = i - 1;
        }
        std::memcpy(buf + n, "\xE2\x80\xA6", 3);
        n += 3;
      }
      buf[n] = 0;
      return static_cast<long>(n);
    }
  }
  // Also reached when the first read of an opened document fails; the value then overwrites
  // whatever the buffer held. size is at least 1 here, so size - 1 cannot wrap.
  size_t n = std::min(value.size(), size - 1);
  std::memcpy(buf, value.data(), n);
  buf[n] = 0;
  return -1;
}

int kiv_doc_recall_print(const char* dir, long id, std::string_view value, std::FILE* out) {
  std::string path;
  unique_fd fd;
  // These tests come before any output, so after a 0 the caller can print the line its own way.
  // After a -1 part of the line may already be out.
  if (!out || !kiv_doc_is_blob(dir, value, &path) || kiv_blob_open(path, false, fd) != 1) return 0;
  if (std::fprintf(out, "%ld|", id) < 0) return -1;
  std::vector<char> buf(DOC_CHUNK);
  char last = '\n';
  bool any = false;
  for (int64_t off = 0;;) {
    int64_t n = fs_pread(fd.get(), buf.data(), buf.size(), off);
    if (n < 0) return -1;
    if (n == 0) break;
    if (std::fwrite(buf.data(), 1, static_cast<size_t>(n), out) != static_cast<size_t>(n)) return -1;
    last = buf[static_cast<size_t>(n) - 1];
    any = true;
    off += n;
  }
  // With id 7, the bodies "a" and "a\n" both print as "7|a" and one line feed. An empty file has
  // no last byte, so it still gets its line end and prints as "7|".
  if ((!any || last != '\n') && std::fputc('\n', out) == EOF) return -1;
  return 1;
}

// ---------------------------------------------------------------- placing received documents

int kiv_doc_blob_place(const char* dir, std::string_view rel, const std::string& src_path, std::string& out) {
  out.clear();
  if (!kiv_blob_rel_ok(rel)) return -1;
  // Taking name[0] is valid because kiv_blob_rel_ok has already refused an empty name.
  std::string_view name = rel.substr(DOC_PREFIX.size());
  if (name[0] == '.') return -1;  // could name one of the index's transient files
  if (ensure_blobs_dir(dir) != 0) return -1;

  // Moves the file to rel without ever replacing what is there: 1 placed
  // (or the same bytes were already there), 0 another file holds the name,
  // -1 error.
  auto try_place = [&](const std::string& cand) -> int {
    std::string target;
    if (!kiv_doc_is_blob(dir, cand, &target)) return -1;
    int r = kiv_rename_noreplace(src_path, target);
    if (r == 0) return 1;
    if (r < 0) return -1;
    // The name is taken, so the contents decide. Equal bytes let the existing file stand in for
    // the received one, which is then deleted; otherwise src_path stays put for the next
    // candidate.
    if (!files_equal(target, src_path)) return 0;
    (void)fs_remove(src_path);
    return 1;
  };

  int r = try_place(std::string(rel));
  if (r < 0) return -1;
  if (r == 1) {
    out = rel;
    return 0;
  }
  // Computed only after a real clash, so the usual case does not read the file for its hash.
  // Because the hash depends on the bytes alone, receiving the same document again meets its
  // earlier name and reuses it rather than piling up files.
  std::string hash;
  if (blob_body_hash(src_path, hash) != 0) return -1;
  // The last dot splits the name: "a.b.txt" gives stem "a.b" and ext ".txt", so the hash goes
  // before the extension. Without a dot the hash simply ends the name.
  size_t dot = name.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
  for (int n = 0; n <= DOC_COLLISION_MAX; n++) {
    std::string cand = std::string(DOC_PREFIX) + std::string(stem) + "~" + hash;
    if (n > 0) cand += "-" + std::to_string(n);
    cand += ext;
    r = try_place(cand);
    if (r < 0) return -1;
    if (r == 1) {
      out = cand;
      return 0;
    }
  }
  return -1;
}

int kiv_blobmap_add(kiv_blobmap* map, std::string_view from, std::string_view to) {
  if (!map) return -1;
  // from and to are parallel lists: entry i of one belongs to entry i of the other, so they must
  // grow and be cleared together.
  map->from.emplace_back(from);
  map->to.emplace_back(to);
  return 0;
}

// Searches from the front, so the earliest of several equal names wins. The pointer leads into the
// map and may dangle after the next kiv_blobmap_add or after kiv_blobmap_free.
const std::string* kiv_blobmap_get(const kiv_blobmap* map, std::string_view from) {
  if (!map) return nullptr;
  for (size_t i = 0; i < map->from.size(); i++)
    if (map->from[i] == from) return &map->to[i];
  return nullptr;
}

// Only the entries go; the map object stays the caller's and can be filled again.
void kiv_blobmap_free(kiv_blobmap* map) {
  if (!map) return;
  map->from.clear();
  map->to.clear();
}

// ---------------------------------------------------------------- deleting

int kiv_doc_discard(const char* dir, std::string_view value) {
  if (!dir) return 0;
  (void)secret_shred_blob(dir, value);
  std::string path;
  // A locked document's value carries a prefix before its path and so stops here with 0; the
  // shredding step above is the one that deals with its file.
  if (!kiv_doc_is_blob(dir, value, &path)) return 0;
  return fs_remove(path);
}

void kiv_doc_discard_cb(const char* value, void* data) {
  // The cast is unchecked: data must be the kiv_index pointer given at registration, and that
  // index must live as long as the callback can be called.
  auto* index = static_cast<kiv_index*>(data);
  if (!index || !value) return;
  (void)kiv_doc_discard(index->dir, value);
}

// ---------------------------------------------------------------- copies

namespace {

// path is the value as the record holds it, full the file to open. The strings are owned because
// entries are sorted and compared after the store walk has ended.
struct copy_entry {
  long id;
  std::string path, full, stem, hash;
};

}  // namespace

// Candidates are live single-line records whose value is a document path
// with a ".txt" name free of '~' (names this program mints carry '~', so
// they never take part). The stem drops the extension and every trailing
// "-DIGITS" group, so X.txt, X-1.txt and X-1-1.txt share the stem X; within
// a group of equal stem and hash the shortest path (then the lowest id)
// stays and each byte-for-byte equal file is reported as its copy.
long kiv_doc_copies(const char* dir, kiv_doc_copy_cb cb, void* user) {
  if (!dir || !cb) return -1;
  tomb_set dead;
  // Loaded before the walk, and a failure ends the search, since without this set deleted records
  // could be reported as keepers or copies.
  if (tomb_set_load(dir, dead) != 0) return -1;
  std::vector<copy_entry> entries;
  bool failed = false;
  int w = store_each(dir, [&](const store_line& line, int64_t) -> int {
    std::string full;
    if (!kiv_doc_is_blob(dir, line.value, &full)) return 0;
    std::string_view name = line.value.substr(DOC_PREFIX.size());
    size_t dot = name.rfind('.');
    if (name.find('~') != std::string_view::npos || dot == std::string_view::npos ||
        name.substr(dot) != ".txt")
      return 0;
    if (dead.contains(line.id)) return 0;
    int multi = multi_contains(dir, line.id);
    // A failed look-up stops the walk and fails the whole search, while a document that cannot be
    // read is merely left out further down.
    if (multi < 0) {
      failed = true;
      return 1;
    }
    if (multi > 0) return 0;
    copy_entry e{line.id, std::string(line.value), full, {}, {}};
    // Hashing reads the whole file, so it comes after the cheaper tests have ruled out what they
    // can.
    if (blob_body_hash(full, e.hash) != 0) return 0;
    std::string_view stem = name.substr(0, dot);
    // "plan-2024-3" loses "-3", then "-2024", and ends as "plan". "plan-b" stays whole because "b"
    // is not a number, and "plan-" because nothing follows the dash.
    for (;;) {
      size_t dash = stem.rfind('-');
      if (dash == std::string_view::npos || dash + 1 == stem.size()) break;
      std::string_view digits = stem.substr(dash + 1);
      if (digits.find_first_not_of("0123456789") != std::string_view::npos) break;
      stem = stem.substr(0, dash);
    }
    e.stem = stem;
    entries.push_back(std::move(e));
    return 0;
  });
  if (w != 0 || failed) return -1;
  // Equal stem and hash end up side by side, as the grouping below requires, and the record to
  // keep comes first: X.txt sorts ahead of X-1.txt by its shorter path.
  std::sort(entries.begin(), entries.end(), [](const copy_entry& a, const copy_entry& b) {
    if (a.stem != b.stem) return a.stem < b.stem;
    if (a.hash != b.hash) return a.hash < b.hash;
    if (a.path.size() != b.path.size()) return a.path.size() < b.path.size();
    return a.id < b.id;
  });
  long count = 0;
  for (size_t i = 0; i < entries.size();) {
    size_t j = i + 1;
    while (j < entries.size() && entries[j].stem == entries[i].stem && entries[j].hash == entries[i].hash)
      j++;
    for (size_t k = i + 1; k < j; k++) {
      // An equal hash is only a hint, so the bytes are compared too. Each file is checked against
      // the group's first entry alone, and one that differs or no longer opens is passed over.
      if (!files_equal(entries[i].full, entries[k].full)) continue;
      // The paths belong to entries, which is destroyed on return, so the callback must copy what
      // it wants to keep. Its non-zero result discards the count and gives -1.
      if (cb(entries[i].id, entries[i].path, entries[k].id, entries[k].path, user) != 0) return -1;
      count++;
    }
    i = j;
  }
  return count;
}
