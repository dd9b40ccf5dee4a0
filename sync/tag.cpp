// tag.cpp - the tag payload: its scoped export, its checked import, and
// the announcement of what a tag exchange sends.
#include "sync/tag.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/edit.h"
#include "engine/key.h"
#include "engine/store.h"
#include "exchange/stream.h"
#include "history/history.h"
#include "platform/log.h"
#include "platform/platform.h"
#include "secrets/kiv_crypto.h"
#include "sync/lan.h"
#include "sync/sync.h"
#include "views/doc.h"

namespace {

// Export walks the store with one classifier: a first walk collects the documents the tag's values
// name, so their bodies can precede the records, and a second writes the record lines. Import
// checks the shape of the whole buffer before it writes, then merges the lines one by one, placing
// a document when a line names it and taking back a file it created if no live record results.
// scope_walk carries the export's state and must see store lines in order; tag_taker carries the
// import's state and points into the caller's buffer. The announcement reuses the export without
// an output, so its counts follow the same rules.
constexpr std::string_view LOCKED_MARK = "kivc:";
constexpr size_t kPendingMax = 4096;
constexpr size_t kPathMax = 4095;

bool is_locked(std::string_view v) { return v.substr(0, LOCKED_MARK.size()) == LOCKED_MARK; }
bool is_plain_doc(std::string_view v) { return kiv_blob_rel_ok(v) != 0; }

// A document a record of the tag names, when its file opens here.
bool doc_opens(const char* dir, std::string_view value) {
  std::string path;
  if (!kiv_path(dir, std::string(value), path)) return false;
  unique_fd fd;
  return kiv_blob_open(path, false, fd) == 1;
}

// The canonical form of a tag that passes the rule; false otherwise.
bool tag_canonical(const char* tag, std::string& canon) {
  if (!tag || !kiv_scope_key_ok(tag)) return false;
  return key_encode(tag, canon) == 0;
}

// Each token is cleaned and encoded before the comparison, so different spellings of one tag
// match. The walk over the tokens is not cut short; the match flag only spares the encoding once a
// token has matched.
bool line_has_key(std::string_view keys, const std::string& canon) {
  bool match = false;
  std::string c;
  key_tokens(keys, [&](std::string_view t) {
    if (!match && key_encode(key_clean(t), c) == 0 && c == canon) match = true;
  });
  return match;
}

// What the scoped walk sends for one in-scope store line.
enum class scoped_kind { none, locked, add, link };

// The sets are filled once by scope_load, while first grows during a walk. A walk must therefore
// start at the top of the store, or a later link would be taken for a record's first value.
struct scope_walk {
  kiv_index* index;
  std::string canon;
  tomb_set dead;
  std::unordered_set<long> multi;
  std::unordered_set<long> untagged;            // records the tag was removed from
  std::unordered_map<long, std::string> first;  // first values of multi-link records
};

int scope_load(scope_walk& w) {
  const char* dir = w.index->dir;
  // Failing here stops the export: with an incomplete set of deleted records, scope_classify would
  // send records that are deleted on this device.
  if (tomb_set_load(dir, w.dead) != 0) return -1;
  std::string path;
  unique_fd fd;
  // The multi file is optional. Without it no id counts as multi-link, and every line in scope is
  // judged by its own value alone.
  if (kiv_path(dir, "multi", path) && fs_open(path, KIV_O_READ, fd) == 1) {
    std::vector<long> ids;
    if (read_id_lines(fd.get(), ids) == 0) w.multi.insert(ids.begin(), ids.end());
  }
  if (ktomb_active(dir) > 0) {
    int r = ktomb_each(dir, [&w](long id, std::string_view, std::string_view, std::string_view key) {
      // Only removals of this tag matter. A record that lost some other key stays in scope.
      if (id > 0 && key == w.canon) w.untagged.insert(id);
      return 0;
    });
    if (r < 0) return -1;
  }
  return 0;
}

// Classifies one store line (called in store order). FIRST_OUT receives
// the first value's hash for a link.
scoped_kind scope_classify(scope_walk& w, const store_line& l, std::string& first_hash_out) {
  const char* dir = w.index->dir;
  bool is_multi = w.multi.count(l.id) > 0;
  const std::string* first = nullptr;
  if (is_multi) {
    auto it = w.first.find(l.id);
    // The first value is remembered before any test can drop the line, so later lines of the
    // record compare against its true first value even when that line itself is not sent.
    if (it == w.first.end())
      w.first.emplace(l.id, std::string(l.value));
    else
      first = &it->second;
  }
  if (w.dead.contains(l.id)) return scoped_kind::none;
  if (!line_has_key(l.keys, w.canon)) return scoped_kind::none;
  if (w.untagged.count(l.id)) return scoped_kind::none;
  // A multi-link line that repeats the first value falls through and is treated like an ordinary
  // record; only a differing value becomes a link.
  if (first && *first != l.value) {
    // A link refers to its record by the hash of the first value. When that value is locked or its
    // document does not open, no A line carries it, so the link would point at a record the stream
    // never names. A locked further value is dropped here without being counted as locked.
    if (is_locked(*first) || is_locked(l.value)) return scoped_kind::none;
    if (is_plain_doc(*first) && !doc_opens(dir, *first)) return scoped_kind::none;
    if (is_plain_doc(l.value) && !doc_opens(dir, l.value)) return scoped_kind::none;
    first_hash_out = content_hash(*first);
    return scoped_kind::link;
  }
  if (is_locked(l.value)) return scoped_kind::locked;
  if (is_plain_doc(l.value) && !doc_opens(dir, l.value)) return scoped_kind::none;
  return scoped_kind::add;
}

int write_all(std::FILE* out, std::string_view s) {
  return s.empty() || std::fwrite(s.data(), 1, s.size(), out) == s.size() ? 0 : -1;
}

// The B lines of the documents in NAMES (store order, once each), under the
// cap; a document over it stays here with the payload's message.
int write_documents(const char* dir, const std::vector<std::string>& names, long cap, std::FILE* out) {
  long total = 0, held = 0;
  for (const std::string& rel : names) {
    std::string path;
    if (!kiv_path(dir, rel, path)) continue;
    unique_fd fd;
    if (kiv_blob_open(path, false, fd) != 1) continue;
    int64_t size = fs_size(fd.get());
    if (size < 0) continue;
    // The cap applies to the running sum of body sizes, and a document that does not fit adds
    // nothing to it, so a later, smaller one may still go. With a cap of 100 and sizes 60, 50 and
    // 30, the first fits, the second would make 110 and is held, and the third brings the sum to
    // 90. A cap of 0 means no limit.
    if (cap > 0 && total + size > cap) {
      kiv_diagf("sync: %s is %ld bytes, past the %lu-byte transfer cap: its text stays on this device\n",
                rel.c_str() + DOC_PREFIX.size(), static_cast<long>(size), static_cast<unsigned long>(cap));
      ++held;
      continue;
    }
    total += static_cast<long>(size);
    if (write_all(out, "B|" + rel + "|" + std::to_string(size) + "\n") != 0) return -1;
    char chunk[DOC_CHUNK];
    int64_t off = 0;
    while (off < size) {
      size_t want = static_cast<size_t>(std::min<int64_t>(size - off, static_cast<int64_t>(sizeof chunk)));
      int64_t n = fs_pread(fd.get(), chunk, want, off);
      // The size is already written in the B line, and the reader finds the next line by counting
      // that many bytes. A file that turns out shorter cannot be patched over, so the whole export
      // fails.
      if (n <= 0) {
        kiv_diagf("export: %s changed while it was sent; the stream is incomplete\n", rel.c_str());
        return -1;
      }
      if (write_all(out, std::string_view(chunk, static_cast<size_t>(n))) != 0) return -1;
      off += n;
    }
  }
  if (held > 0)
    kiv_diagf("sync: %ld document%s did not travel; everything else did\n", held, held == 1 ? "" : "s");
  return 0;
}

// ---------------------------------------------------------------- import

struct pending_doc {
  std::string path;  // as named in the payload
  // A view into the payload, not a copy: the buffer must outlive every use of this entry.
  std::string_view body;
  bool placed = false, created = false;
  bool kept = false;  // a record here now names it: never released
  std::string local;  // the placed path
};

// Used together with the process id in the staging name, so two imports running in one process do
// not write to the same temporary file.
std::atomic<unsigned> g_incoming{0};  // names of staged bodies, unique per process

struct tag_taker {
  kiv_index* index;
  std::vector<pending_doc> docs;

  // Looks up by the name used in the payload, not by the local path. If a payload carries the same
  // name twice, the first body wins.
  pending_doc* find(std::string_view path) {
    for (auto& d : docs)
      if (d.path == path) return &d;
    return nullptr;
  }
  // Places the document PATH names (once); its local path, or null.
  const std::string* take(std::string_view path) {
    pending_doc* d = find(path);
    if (!d) return nullptr;
    if (d->placed) return &d->local;
    const char* dir = index->dir;
    std::string blobs, tmp, target;
    if (!kiv_path(dir, "blobs", blobs) || fs_mkdir(blobs) != 0) return nullptr;
    char name[96];
    (void)std::snprintf(name, sizeof name, "blobs/.incoming-%d-t%u.tmp", kiv_getpid(),
                        g_incoming.fetch_add(1));
    if (!kiv_path(dir, name, tmp)) return nullptr;
    // This has to be asked before the placing, because afterwards the target exists either way and
    // release could no longer tell a file of this run from one that was here before.
    bool existed = kiv_path(dir, d->path, target) && fs_exists(target);
    unique_fd fd;
    if (fs_open(tmp, KIV_O_WRITE | KIV_O_CREATE | KIV_O_TRUNC | KIV_O_NOFOLLOW, fd, 0600) != 1)
      return nullptr;
    // The close is checked as well as the write, since a write error may surface only then; a
    // half-written body must not be placed.
    if (fs_write_all(fd.get(), d->body.data(), d->body.size()) != 0 || fd.close() != 0) {
      (void)fs_remove(tmp);
      return nullptr;
    }
    std::string placed;
    if (kiv_doc_blob_place(dir, d->path, tmp, placed) != 0) {
      (void)fs_remove(tmp);
      return nullptr;
    }
    d->placed = true;
    // A file that already stood under the same name is not marked as created, so release leaves it
    // on disk.
    d->created = !existed || placed != d->path;
    d->local = placed;
    return &d->local;
  }
  // The document PATH named did not end up in a live record: a file this
  // run created goes again.
  void release(std::string_view path) {
    pending_doc* d = find(path);
    // One document may be named by several lines. Once one of them has led to a live record, a
    // later line that fails must not take the file away from it.
    if (!d || !d->placed || d->kept) return;
    if (d->created) {
      std::string p;
      if (kiv_path(index->dir, d->local, p)) (void)fs_remove(p);
    }
    // Resetting the entry lets a later line that names the same document place it afresh from the
    // payload's body.
    d->placed = false;
    d->created = false;
    d->local.clear();
  }
};

// Reads the leading B lines into PENDING; POS moves past them. 0 / -1.
int read_pending(const char* p, size_t len, size_t& pos, std::vector<pending_doc>& pending) {
  // The loop ends at the first line that is not a B line, so a B line among the records is not
  // read here and is refused by only_record_lines. For a payload of 0x01 and then
  // "B|blobs/a.txt|5", a line feed and "hello", the line feed is at offset 16, the body starts at
  // 17 and pos ends at 22.
  while (len - pos >= 2 && p[pos] == 'B' && p[pos + 1] == '|') {
    const char* start = p + pos;
    const char* lf = static_cast<const char*>(std::memchr(start, '\n', len - pos));
    if (!lf) return -1;
    std::string_view path;
    int64_t size = sync_doc_head(std::string_view(start + 2, static_cast<size_t>(lf - start - 2)), &path);
    if (size < 0 || path.size() > kPathMax) return -1;
    size_t body = static_cast<size_t>(lf - p) + 1;
    // Comparing with the bytes left, instead of adding the size to the offset, cannot overflow:
    // body is at most len because the line feed was found inside the buffer.
    if (static_cast<uint64_t>(size) > len - body) return -1;
    // The test comes before the insertion, so 4096 documents are accepted and one more refuses the
    // payload.
    if (pending.size() >= kPendingMax) return -1;
    pending_doc d;
    d.path.assign(path);
    d.body = std::string_view(p + body, static_cast<size_t>(size));
    pending.push_back(std::move(d));
    pos = body + static_cast<size_t>(size);
  }
  return 0;
}

// Every remaining line must be a record line: "A|" or "M|" with two more
// '|', of at most a store line's length, ending in its line feed.
bool only_record_lines(const char* p, size_t len, size_t pos) {
  // The merge loop in import_plain_tag relies on this check: it uses the line feed and both
  // separators without testing for them again. Further '|' characters are allowed and belong to
  // the value, so "A|T|K|a|b" has the value "a|b".
  while (pos < len) {
    const char* start = p + pos;
    const char* lf = static_cast<const char*>(std::memchr(start, '\n', len - pos));
    if (!lf) return false;
    std::string_view line(start, static_cast<size_t>(lf - start));
    if (line.size() + 1 > KIV_LINE_MAX + 1) return false;
    if (line.size() < 2 || (line[0] != 'A' && line[0] != 'M') || line[1] != '|') return false;
    size_t b2 = line.find('|', 2);
    if (b2 == std::string_view::npos || line.find('|', b2 + 1) == std::string_view::npos) return false;
    pos = static_cast<size_t>(lf - p) + 1;
  }
  return true;
}

// 1 when VALUE is a live record here.
int live_here(kiv_index* index, std::string_view value) {
  long id = 0;
  int f = store_find_value(index, value, &id);
  if (f != 1) return f < 0 ? -1 : 0;
  int dead = tomb_contains(index->dir, id);
  return dead < 0 ? -1 : (dead == 0 ? 1 : 0);
}

}  // namespace

// ---------------------------------------------------------------- export

int feed_export_scoped(kiv_index* index, std::FILE* out, long cap, const char* tag, long* sent,
                       long* locked) {
  if (sent) *sent = 0;
  if (locked) *locked = 0;
  if (!index) return -1;
  scope_walk w;
  w.index = index;
  if (!tag_canonical(tag, w.canon)) return -1;
  if (scope_load(w) != 0) return -1;
  const char* dir = index->dir;
  if (out) {
    std::vector<std::string> names;
    std::unordered_set<std::string> seen;
    std::string fh;
    int r = store_each(dir, [&](const store_line& l, int64_t) {
      // Documents are gathered for links as well as records, and a document named by several lines
      // is listed once, at its first appearance.
      scoped_kind k = scope_classify(w, l, fh);
      if ((k == scoped_kind::add || k == scoped_kind::link) && is_plain_doc(l.value) &&
          seen.emplace(l.value).second)
        names.emplace_back(l.value);
      return 0;
    });
    if (r < 0) return -1;
    if (!names.empty() && write_documents(dir, names, cap, out) != 0) return -1;
    // The second walk rebuilds the first values from the lines it reads itself.
    w.first.clear();
  }
  long n_sent = 0, n_locked = 0;
  std::string fh, line;
  bool failed = false;
  int r = store_each(dir, [&](const store_line& l, int64_t) {
    scoped_kind k = scope_classify(w, l, fh);
    if (k == scoped_kind::locked) ++n_locked;
    if (k == scoped_kind::add) ++n_sent;
    // Without an output the walk goes on only to count. The counts are taken above this line, and
    // links are in neither of them.
    if (!out || (k != scoped_kind::add && k != scoped_kind::link)) return 0;
    line.assign(k == scoped_kind::add ? "A|" : "M|");
    line.append(l.time);
    line.push_back('|');
    // The record's other keys are not written; only the encoded tag leaves with it. A link carries
    // the first value's hash in the same place.
    line.append(k == scoped_kind::add ? w.canon : fh);
    line.push_back('|');
    line.append(l.value);
    line.push_back('\n');
    if (write_all(out, line) != 0) {
      // Returning 1 ends the walk early, and the flag is what tells this apart from a walk that
      // reached the end.
      failed = true;
      return 1;
    }
    return 0;
  });
  if (r < 0 || failed) return -1;
  // Buffered bytes may fail to be written only at this point, so success and the counts are
  // reported after the flush.
  if (out && std::fflush(out) != 0) return -1;
  if (sent) *sent = n_sent;
  if (locked) *locked = n_locked;
  return 0;
}

int sync_tag_count(kiv_index* index, const char* tag, long* sent, long* locked) {
  return feed_export_scoped(index, nullptr, 0, tag, sent, locked);
}

int export_plain_tag(kiv_index* index, const char* tag, std::string& out, long* sent) {
  out.clear();
  if (sent) *sent = 0;
  std::unique_ptr<std::FILE, file_closer> f(kiv_tmpfile());
  if (!f) return -1;
  if (std::fputc(SYNC_PAYLOAD_VERSION, f.get()) == EOF) return -1;
  long n = 0;
  if (feed_export_scoped(index, f.get(), EXPORT_SYNC_CAP, tag, &n, nullptr) != 0) return -1;
  long size = std::ftell(f.get());
  if (size < 0) return -1;
  // The cap handed to the export bounds document bodies only. The B lines, the record lines and
  // the version byte come on top, so the total is measured again before memory is taken for it.
  if (static_cast<unsigned long>(size) > SYNC_PAYLOAD_CAP) {
    kiv_diagf("sync: the tag is too large (%zu bytes > %lu-byte cap)\n", static_cast<size_t>(size),
              static_cast<unsigned long>(SYNC_PAYLOAD_CAP));
    return -1;
  }
  std::rewind(f.get());
  out.resize(static_cast<size_t>(size));
  if (size > 0 &&
      std::fread(out.data(), 1, static_cast<size_t>(size), f.get()) != static_cast<size_t>(size)) {
    kivc_wipe(out.data(), out.size());
    out.clear();
    return -1;
  }
  if (sent) *sent = n;
  return 0;
}

// ---------------------------------------------------------------- import

int import_plain_tag(kiv_index* index, const char* tag, const void* buf, size_t len, long* arrived,
                     long* gained) {
  if (arrived) *arrived = 0;
  if (gained) *gained = 0;
  if (!index || (!buf && len > 0)) return -1;
  const char* p = static_cast<const char*>(buf);
  // Unlike sync_import_plain, a payload without the version byte is never read as a bare stream.
  if (len == 0 || static_cast<unsigned char>(p[0]) != SYNC_PAYLOAD_VERSION) return -2;
  std::string canon;
  if (!tag_canonical(tag, canon)) return -1;
  size_t pos = 1;
  tag_taker taker{index, {}};
  // Both checks run to the end of the buffer before the first write, so a bad line near the end
  // cannot leave half a payload merged.
  if (read_pending(p, len, pos, taker.docs) != 0 || !only_record_lines(p, len, pos)) {
    kiv_diag("sync: the tag payload holds more than the tag's records; nothing was merged\n");
    return -1;
  }
  kiv_edits_mem edits;
  bool have_edits = edits_active(index->dir) > 0 && edits_mem_load(index->dir, edits) == 0;
  long n_arrived = 0, n_gained = 0;
  while (pos < len) {
    const char* start = p + pos;
    const char* lf = static_cast<const char*>(std::memchr(start, '\n', len - pos));
    std::string_view line(start, static_cast<size_t>(lf - start));
    pos = static_cast<size_t>(lf - p) + 1;
    bool add = line[0] == 'A';
    size_t b2 = line.find('|', 2);
    size_t b3 = line.find('|', b2 + 1);
    std::string time(line.substr(2, b2 - 2));
    std::string_view middle = line.substr(b2 + 1, b3 - b2 - 1);
    std::string_view value = line.substr(b3 + 1);
    // Such lines have the right shape but unusable content; each is skipped by itself and the rest
    // still merges. A locked value is turned away here too, whatever the sender did.
    if (!store_is_stamp(time) || value.empty() || is_locked(value)) continue;
    // The keys in the line serve only for this test. The merge below files the value under canon
    // alone, so additional keys in a payload do not reach the index.
    if (add && !line_has_key(middle, canon)) continue;
    std::string v(value);
    bool doc = is_plain_doc(value);
    if (!doc && have_edits) {
      std::string now;
      if (edits_mem_lookup(edits, content_hash(value), time, &now) == 1) continue;
    }
    if (doc) {
      const std::string* local = taker.take(value);
      // A document whose body is not in the payload, for example one held back by the sender's
      // cap, or one that could not be placed, skips its record line.
      if (!local) continue;
      // Placing may give the file another name than the payload's, and the record has to name the
      // file that is really here. The lookups in taker keep using the payload's name.
      v = *local;
    }
    int r = add ? kiv_merge_put_key(index, canon, v, time.c_str())
                : kiv_merge_addval_key(index, middle, v, time.c_str(), canon);
    // A line that does not merge is dropped; only the counts tell.
    if (add && r == 2) ++n_arrived;
    if (add && r == 1) ++n_gained;
    if (doc) {
      // The result of the merge does not decide about the file; the index is asked whether a live
      // record now holds the value.
      if (live_here(index, v) == 1) {
        if (pending_doc* d = taker.find(value)) d->kept = true;
      } else {
        taker.release(value);
      }
    }
  }
  if (have_edits) edits_mem_free(edits);
  if (arrived) *arrived = n_arrived;
  if (gained) *gained = n_gained;
  return 0;
}

// ---------------------------------------------------------------- announcement

void tag_announce(kiv_index* index, const char* tag) {
  long sent = 0, locked = 0;
  // Nothing is printed before the counting has succeeded, so a refused tag leaves no partial
  // announcement.
  if (sync_tag_count(index, tag, &sent, &locked) != 0) return;
  std::printf(
      "Tag %s: %ld item%s here %s to the other device, and its items under the tag come here.\n"
      "Nothing is deleted on either device.",
      tag, sent, sent == 1 ? "" : "s", sent == 1 ? "goes" : "go");
  if (locked > 0) std::printf(" %ld locked item%s here.", locked, locked == 1 ? " stays" : "s stay");
  std::printf("\n\n");
}
