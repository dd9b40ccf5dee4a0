// doc.h - documents: values kept as files under the index's blobs/.
//
// A document value is "blobs/NAME": NAME not empty, not "." or "..", with no
// '/', no '\' and no byte below 0x20 (bytes from 0x80 up are fine). Its file
// is DIR "/" VALUE and holds the document's bytes exactly as supplied. Any
// other value, including a path to a file elsewhere on disk, is never a
// document and is never touched here.
//
// Files owned: blobs/ and everything in it. A document file is created
// before its record and goes away with it: the on-discard callback
// (kiv_doc_discard_cb, registered by every front end with kiv_on_discard)
// removes it when its value is replaced or its record deleted, and shreds it
// first when it is a locked document ("kivc:@blobs/NAME", secrets/secret.h).
// Names beginning with ".incoming-" are unfinished transfers that
// compaction clears.
//
// Safety of the files: a document file is opened with O_NOFOLLOW and
// O_NONBLOCK and checked to be a regular file before and after opening, so a
// FIFO in blobs/ never hangs a reader and a symbolic link is never followed
// (its target is never read, written or zeroed). New names are created
// exclusively (the next number is taken on a collision) and received files
// are moved in with a rename that never replaces, so two writers can never
// overwrite each other's document. A received name beginning with '.' is
// refused: it could name the index's own transient files.
//
// Crash argument: a new document is written and fsynced before its record is
// saved, so a crash leaves at worst an unreferenced file (clutter), never a
// record naming a torn file. A failed save removes the new file, except
// after kiv_put's -4 (the record line is stored and names it).
//
// Locking: saves and replacements go through kiv_put / kiv_set_value, which
// take the index lock; nothing here holds it. Readers take no lock.
// Results: 0 / -1, look-ups and tests 1 / 0, as each function says. Paths
// are "%s/%s" and must stay below 4096 bytes (else a failure, never a
// truncation).
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "engine/docpath.h"
#include "engine/kiv.h"
#include "platform/platform.h"

inline constexpr size_t DOC_CHUNK = 8192;  // read / compare chunk
inline constexpr int DOC_COLLISION_MAX = 9999;
// The longest text saved inline; a longer one becomes a document. It is the
// store's own value limit, so an inline save can never be refused for size.
inline constexpr size_t DOC_INLINE_MAX = KIV_VALUE_MAX;

// ---------------------------------------------------------------- paths and files

// Document paths (kiv_blob_rel_ok, kiv_doc_is_blob, DOC_PREFIX) and the
// safe open of a document's file (kiv_blob_open): engine/docpath.h.
inline int doc_blob_path(const char* dir, std::string_view value, std::string* path_out) {
  return kiv_doc_is_blob(dir, value, path_out);
}

// 1 when both files exist with the same size, A opens through kiv_blob_open,
// B opens for reading, and every byte is equal; else 0.
int files_equal(const std::string& a, const std::string& b);

// The value hash (content_hash) of a file's bytes, 16 hex digits. 0 / -1.
[[nodiscard]] int blob_body_hash(const std::string& path, std::string& out);

// 1 when TEXT has a line feed followed, anywhere after it, by a byte other
// than tab, line feed, carriage return and space; else 0.
int has_interior_newline(std::string_view text);

// 1 when the bytes hold no NUL and are well-formed UTF-8 (no stray
// continuation, no lead byte 0xF8 or above, nothing cut short, no overlong
// form, no surrogate, nothing above U+10FFFF). An empty text is fine.
int kiv_doc_text_ok(const void* buf, size_t len);

// ---------------------------------------------------------------- naming and writing

// Creates blobs/ when needed and a new empty file under a fresh name
// "blobs/TIME~TAG.EXT" (TIME local "%Y-%m-%d-%H%M%S", TAG 8 hex digits of
// random bytes), or "blobs/TIME~TAG-N.EXT" (N = 2..9999) when that name is
// taken. The file is created exclusively, so the name is this caller's
// alone: REL_OUT gets the document path, PATH_OUT the full path, FD the
// file open for writing. The caller writes it, or removes it on failure.
// Locked documents (EXT "kivc") are created readable by the owner only.
// 0 / -1 (blobs/ cannot be created, a path of 4096 bytes or more, every
// number taken, another error).
[[nodiscard]] int kiv_doc_blob_create(const char* dir, const char* ext, std::string& rel_out,
                                      std::string& path_out, unique_fd& fd);
// The same with a chosen BASE in place of "TIME~TAG" (tests and callers that
// name their own files): "blobs/BASE.EXT", then "blobs/BASE-N.EXT".
[[nodiscard]] int kiv_doc_blob_create_at(const char* dir, std::string_view base, const char* ext,
                                         std::string& rel_out, std::string& path_out, unique_fd& fd);
// The same, closing the file again: the empty file holds the name.
[[nodiscard]] int kiv_doc_blobname_ext(const char* dir, const char* ext, std::string& rel_out,
                                       std::string& path_out);
[[nodiscard]] int kiv_doc_blobname(const char* dir, std::string& rel_out, std::string& path_out);

// Writes DATA as a new "txt" document, fsynced and closed. On failure the
// new file is removed. 0 / -1.
[[nodiscard]] int blob_write_new(const char* dir, const void* data, size_t len, std::string& rel_out,
                                 std::string& path_out);

// ---------------------------------------------------------------- saving and replacing

// Writes DATA as a new document and saves its path under KEYS (kiv_put).
// Returns kiv_put's result: the id, -1, or -4 (stored, not yet findable by
// key). A negative result other than -4 removes the new file; after -4 the
// file stays, since the stored record names it. -1 also when the file
// cannot be written.
[[nodiscard]] long kiv_doc_put(kiv_index* index, std::string_view keys, const void* data, size_t len);

// Saves TEXT as a value or a document: a text with an interior line feed
// becomes a document holding it exactly; otherwise trailing blanks (space,
// tab, CR, LF) are cut (nothing left: -1) and the cut text is saved inline
// when at most DOC_INLINE_MAX bytes, else the whole uncut text becomes a
// document. Returns the id, -1 or -4 as kiv_put / kiv_doc_put.
[[nodiscard]] long kiv_put_value(kiv_index* index, std::string_view keys, std::string_view text);

// Replaces OLD_VALUE of record ID by NEW_TEXT, routed as kiv_put_value:
// inline through kiv_set_value, or as a new document whose path becomes the
// value (the new file is removed when setting fails). OUT, when given, is
// cleared first and receives the stored value on success. Returns
// kiv_set_value's result: 0, -1, -2 (held by another record, or by this one
// as another link), -3 (held by a deleted record); -1 also when the text is
// blank or the document cannot be written.
[[nodiscard]] int kiv_set_value_text(kiv_index* index, long id, std::string_view old_value,
                                     std::string_view new_text, std::string* out = nullptr);

// ---------------------------------------------------------------- reading and showing

// The whole body of a document. 0 / -1 (not a document path, not a regular
// file, read error).
[[nodiscard]] int kiv_doc_read(const char* dir, std::string_view value, std::string& out);

// Display text of a value into BUF (always terminated). For a readable
// document: at most SIZE - 4 bytes of its body; a longer body is cut back to
// a whole UTF-8 character and "\xE2\x80\xA6" (an ellipsis) is appended;
// returns the bytes in BUF. Otherwise BUF gets the value itself (cut to
// SIZE - 1 bytes) and the result is -1. A missing BUF, SIZE 0, or a
// document with SIZE of 4 or less: BUF empty (when there is one), -1.
long kiv_doc_display(const char* dir, std::string_view value, char* buf, size_t size);

// Prints a recall line for a document value to OUT: "ID|", the file's
// bytes unchanged (streamed in chunks), and a line feed when they do not end
// with one. 1 printed; 0 when VALUE is not a document or its file does not
// open (the caller prints "ID|VALUE" as for any value); -1 when reading or
// writing failed part way.
[[nodiscard]] int kiv_doc_recall_print(const char* dir, long id, std::string_view value, std::FILE* out);

// ---------------------------------------------------------------- placing received documents

// Moves the received file SRC_PATH into blobs/ under the name REL carries,
// never replacing an existing file: when that name holds the same bytes the
// received file is deleted and the name used; when it holds other bytes the
// file goes to "blobs/STEM~HASH.EXT" (HASH the 16-digit body hash), then
// "blobs/STEM~HASH-N.EXT" (N = 1..9999). OUT receives the document path
// used. -1 when REL is not a document path or its name begins with '.', a
// path of 4096 bytes or more, every number taken, or a file error.
[[nodiscard]] int kiv_doc_blob_place(const char* dir, std::string_view rel, const std::string& src_path,
                                     std::string& out);

// Which local name each received document went to during one import.
struct kiv_blobmap {
  std::vector<std::string> from, to;
};
[[nodiscard]] int kiv_blobmap_add(kiv_blobmap* map, std::string_view from, std::string_view to);
// The TO of the first entry whose FROM equals exactly, or null.
const std::string* kiv_blobmap_get(const kiv_blobmap* map, std::string_view from);
void kiv_blobmap_free(kiv_blobmap* map);

// ---------------------------------------------------------------- deleting

// Shreds VALUE's blob when it is a locked document (secret_shred_blob);
// then, when VALUE is a plain document path, deletes its file and returns
// the deletion's result (0 / -1); for any other value 0.
int kiv_doc_discard(const char* dir, std::string_view value);

// The on-discard callback every front end installs:
//   kiv_on_discard(&index, kiv_doc_discard_cb, &index);
// DATA is the kiv_index whose directory holds the documents.
void kiv_doc_discard_cb(const char* value, void* data);

// ---------------------------------------------------------------- copies

// keeper and copy: ids and document paths. Non-zero stops the search.
typedef int (*kiv_doc_copy_cb)(long keeper_id, std::string_view keeper_path, long copy_id,
                               std::string_view copy_path, void* user);

// Reports documents that are byte-for-byte copies of another (see the
// rules in doc.cpp: ".txt" names without '~', live single-line records,
// grouped by stem and body hash). The number reported, or -1 on failure or
// when CB returned non-zero.
[[nodiscard]] long kiv_doc_copies(const char* dir, kiv_doc_copy_cb cb, void* user);
// The same search with any callable f(keeper_id, keeper_path, copy_id,
// copy_path) (walk.h).
template <class F>
[[nodiscard]] long kiv_doc_copies(const char* dir, F f) {
  return kiv_doc_copies(dir, kiv_walk<long, std::string_view, long, std::string_view>::thunk<F>, &f);
}
