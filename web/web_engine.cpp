// web_engine.cpp - the listings, documents and locked values the routes
// need; see web_engine.h.
#include "web/web_engine.h"

#include <sodium.h>

#include <climits>
#include <vector>

#include "engine/list.h"
#include "secrets/secret.h"
#include "views/doc.h"
#include "views/due.h"

namespace {

constexpr size_t kDocFormMax = 36864;  // path, LF and display text
constexpr size_t kDocTextMax = 32768;  // a document the page may edit
constexpr size_t kLockedMax = 8192;    // a locked value written by the page
constexpr size_t kClearMax = 65536;    // clear text of a revealed value

int tag_thunk(std::string_view key, long count, void* user) {
  return (*static_cast<const web_tag_fn*>(user))(key, count);
}
int row_thunk(long id, std::string_view time, std::string_view keys, std::string_view value, void* user) {
  return (*static_cast<const web_line_fn*>(user))(id, time, keys, value);
}
int id_key_thunk(long id, std::string_view key, void* user, long) {
  return (*static_cast<const web_id_key_fn*>(user))(id, key);
}

int clamp_int(long n) { return n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : static_cast<int>(n); }

}  // namespace

int web_eng_tags(kiv_index* index, const web_tag_fn& cb) {
  return kiv_tags(index->dir, tag_thunk, const_cast<web_tag_fn*>(&cb));
}
int web_eng_tags_page(kiv_index* index, long afterc, const std::string* afterk, long count,
                      const web_tag_fn& cb) {
  std::string_view k = afterk ? std::string_view(*afterk) : std::string_view();
  return kiv_tags_page(index->dir, afterc, afterk ? &k : nullptr, count, tag_thunk,
                       const_cast<web_tag_fn*>(&cb));
}
int web_eng_tags_prefix(kiv_index* index, std::string_view prefix, int n, const web_tag_fn& cb) {
  return kiv_tags_prefix(index->dir, prefix, n, tag_thunk, const_cast<web_tag_fn*>(&cb));
}
int web_eng_timeline(kiv_index* index, std::string_view key, long before, long count, std::string_view from,
                     std::string_view to, const web_line_fn& cb) {
  void* user = const_cast<web_line_fn*>(&cb);
  if (!key.empty()) return kiv_timeline_key(index, key, before, clamp_int(count), from, to, row_thunk, user);
  return kiv_timeline(index, before, clamp_int(count), from, to, row_thunk, user);
}
int web_eng_due(kiv_index* index, const web_line_fn& cb) {
  return kiv_due(index->dir, nullptr, row_thunk, const_cast<web_line_fn*>(&cb));
}
int web_eng_keys_of_ids(kiv_index* index, const long* ids, size_t n, const web_id_key_fn& cb) {
  return kiv_keys_of_ids(index->dir, ids, static_cast<long>(n), id_key_thunk,
                         const_cast<web_id_key_fn*>(&cb));
}

int web_eng_doc_display(kiv_index* index, std::string_view value, std::string& out) {
  if (value.size() + 1 >= kDocFormMax) return -1;
  std::vector<char> buf(kDocFormMax - value.size());
  long n = kiv_doc_display(index->dir, value, buf.data(), buf.size());
  if (n < 0) return -1;
  out.assign(buf.data(), static_cast<size_t>(n));
  return 0;
}

int web_eng_doc_text(kiv_index* index, std::string_view value, std::string& out) {
  std::string path;
  if (kiv_doc_is_blob(index->dir, value, &path) != 1) return -1;
  if (kiv_doc_read(index->dir, value, out) != 0) return -1;
  if (out.size() > kDocTextMax || kiv_doc_text_ok(out.data(), out.size()) != 1) {
    out.clear();
    return -1;
  }
  return 0;
}

int web_eng_encrypt(std::string_view password, std::string_view note, std::string& out) {
  out.assign(kLockedMax, '\0');
  long n = secret_encrypt(note.data(), note.size(), password.data(), password.size(), out.data(), out.size());
  if (n < 0) {
    web_wipe(out);
    return -1;
  }
  out.resize(static_cast<size_t>(n));
  return 0;
}

int web_eng_decrypt(std::string_view password, std::string_view locked, std::string& out) {
  out.assign(kClearMax, '\0');
  long n = secret_decrypt(locked, password.data(), password.size(), out.data(), out.size());
  if (n < 0) {
    web_wipe(out);
    return -1;
  }
  out.resize(static_cast<size_t>(n));
  return 0;
}

void web_wipe(std::string& s) {
  s.resize(s.capacity());
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}
