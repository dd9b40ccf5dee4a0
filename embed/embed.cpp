// embed.cpp - the C entry points of libkiv_embed over the engine.
//
// Every entry point is a thin layer: check its arguments, call one or two
// engine operations on the handle's index, and turn what they produce into
// a number or one heap text. No C++ exception leaves this file: each entry
// point catches everything and answers with its failure value.
//
// Texts handed out are allocated here with a small header that remembers
// their size, so kiv_embed_free can wipe the whole buffer (clear text of a
// locked value included) before releasing it. A text that has to grow is
// copied into a new buffer and the old one is wiped, so no copy of it is
// left behind on the heap either.
//
// Handles. kiv_embed_open allocates a handle, sets its check word and links
// it into the list of live handles; kiv_embed_close unlinks it, clears the
// word and frees it. Every call looks its handle up in that list before
// touching it, so a closed pointer (already freed) or a foreign one is
// refused without being read. The list and its mutex are the only state
// this library keeps outside the handles.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cli/locate.h"
#include "engine/edit.h"
#include "engine/kiv.h"
#include "engine/list.h"
#include "engine/store.h"
#include "exchange/bookmarks.h"
#include "history/compact.h"
#include "history/del.h"
#include "platform/platform.h"
#include "secrets/secret.h"
#include "sync/lan.h"
#include "sync/sync.h"
#include "views/doc.h"
#include "views/due.h"
#include "views/find.h"
#include "views/stats.h"

// The declarations of the header get default visibility; everything else
// of the library is built hidden and kept local by the version script.
#pragma GCC visibility push(default)
#include "embed/kiv_embed.h"
#pragma GCC visibility pop

struct kiv_embed {
  kiv_index index;  // first: the directory path is the handle's first bytes
  uint64_t check;
  kiv_embed* prev;
  kiv_embed* next;
};

namespace {

constexpr uint64_t EMBED_CHECK = 0x6b69762d656d6264ULL;  // set while open
constexpr uint64_t TEXT_MAGIC = 0x6b69762d74657874ULL;   // a text of ours
constexpr size_t TEXT_HEAD = 16;                         // size and magic
constexpr size_t TEXT_FIRST = 1024;
constexpr size_t TEXT_FIRST_LARGE = 2048;
constexpr size_t LOCKED_TEXT_MAX = 6000;
constexpr size_t LOCKED_OUT = 8192;
constexpr size_t REVEAL_MAX = 65536;
constexpr size_t DISPLAY_SIZE = 65536;
constexpr size_t DOC_READ_MAX = 1048576;
constexpr size_t KEYS_MANY_MAX = 512;
constexpr int TAGS_PREFIX_MAX = 32;
constexpr int PULL_SECONDS = 10;
constexpr int SERVE_SECONDS = 300;
constexpr size_t LAN_HOST_MAX = 256;

std::mutex live_mutex;
kiv_embed* live_first = nullptr;

// The index of an open handle, or null for anything else.
kiv_index* live(kiv_embed* h) {
  if (!h) return nullptr;
  std::lock_guard<std::mutex> hold(live_mutex);
  for (kiv_embed* p = live_first; p; p = p->next)
    if (p == h) return h->check == EMBED_CHECK ? &h->index : nullptr;
  return nullptr;
}

template <class R, class F>
R guarded(R fail, F&& body) {
  try {
    return body();
  } catch (...) {
    return fail;
  }
}

// ---------------------------------------------------------------- texts

// A buffer of CAP usable bytes behind its header, or null.
char* text_alloc(size_t cap) {
  if (cap > SIZE_MAX - TEXT_HEAD) return nullptr;
  auto* base = static_cast<unsigned char*>(std::malloc(TEXT_HEAD + cap));
  if (!base) return nullptr;
  uint64_t size = cap, magic = TEXT_MAGIC;
  std::memcpy(base, &size, 8);
  std::memcpy(base + 8, &magic, 8);
  return reinterpret_cast<char*>(base + TEXT_HEAD);
}

// Wipes and frees a buffer of text_alloc; anything without the header's
// magic is left alone.
void text_release(void* text) {
  if (!text) return;
  unsigned char* base = static_cast<unsigned char*>(text) - TEXT_HEAD;
  uint64_t size, magic;
  std::memcpy(&size, base, 8);
  std::memcpy(&magic, base + 8, 8);
  if (magic != TEXT_MAGIC) return;
  secret_wipe(base, TEXT_HEAD + static_cast<size_t>(size));
  std::free(base);
}

// A text under construction: 1,024 bytes at first (a larger first piece:
// the first power of two from 2,048 that holds it), doubling as it grows.
class text_out {
 public:
  text_out() = default;
  text_out(const text_out&) = delete;
  text_out& operator=(const text_out&) = delete;
  ~text_out() { text_release(p_); }

  // false once any growth failed; the text is then lost.
  bool add(std::string_view s) {
    if (failed_) return false;
    if (s.size() > SIZE_MAX / 4 - len_) return fail();
    size_t need = len_ + s.size() + 1;
    if (need > cap_) {
      size_t cap = cap_ ? cap_ * 2 : (need <= TEXT_FIRST ? TEXT_FIRST : TEXT_FIRST_LARGE);
      while (cap < need) cap *= 2;
      char* p = text_alloc(cap);
      if (!p) return fail();
      if (p_) std::memcpy(p, p_, len_);
      text_release(p_);
      p_ = p;
      cap_ = cap;
    }
    if (!s.empty()) std::memcpy(p_ + len_, s.data(), s.size());
    len_ += s.size();
    p_[len_] = 0;
    return true;
  }
  bool add_num(long n) {
    char b[24];
    int k = std::snprintf(b, sizeof b, "%ld", n);
    return add(std::string_view(b, static_cast<size_t>(k)));
  }
  bool add_char(char c) { return add(std::string_view(&c, 1)); }
  bool failed() const { return failed_; }
  // The finished text (an allocated empty string when nothing was added),
  // or null after a failure. The caller owns it.
  char* take() {
    if (failed_) return nullptr;
    if (!p_ && !add(std::string_view())) return nullptr;
    char* p = p_;
    p_ = nullptr;
    len_ = cap_ = 0;
    return p;
  }

 private:
  bool fail() {
    failed_ = true;
    return false;
  }
  char* p_ = nullptr;
  size_t len_ = 0, cap_ = 0;
  bool failed_ = false;
};

// A string whose bytes are wiped when it goes (clear text, passwords).
struct wiped_buffer {
  explicit wiped_buffer(size_t n) : bytes(n) {}
  ~wiped_buffer() { secret_wipe(bytes.data(), bytes.size()); }
  std::vector<char> bytes;
};

int size_arg(int size) { return size < 0 ? 0 : size; }

// ---------------------------------------------------------------- row writers

// Each writer's walk stops (1) when out cannot take the row.
auto tag_rows(text_out& out) {
  return [&out](std::string_view key, long count) {
    bool ok = out.add_num(count) && out.add_char('|') && out.add(key) && out.add_char('\n');
    return ok ? 0 : 1;
  };
}

auto timeline_rows(text_out& out) {
  return [&out](long id, std::string_view time, std::string_view keys, std::string_view value) {
    bool ok = out.add_num(id) && out.add_char('|') && out.add(time) && out.add_char('|') && out.add(keys) &&
              out.add_char('|') && out.add(value) && out.add_char('\n');
    return ok ? 0 : 1;
  };
}

// A list result: the text when the walk ended with 0 and nothing failed.
char* list_result(int rc, text_out& out) { return rc == 0 && !out.failed() ? out.take() : nullptr; }

const char* or_empty(const char* s) { return s ? s : ""; }

// Reads ids from TEXT as kiv_embed_keys_many takes them: separators are
// blanks, tabs, CR and LF; the reading stops at the end, at the 513th id,
// at a number that is not a positive id, or at a number followed by
// anything but a separator.
std::vector<long> read_ids(const char* text) {
  std::vector<long> ids;
  const char* p = text;
  auto sep = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  for (;;) {
    while (sep(*p)) ++p;
    if (!*p || ids.size() == KEYS_MANY_MAX) break;
    if (*p < '0' || *p > '9') break;
    long n = 0;
    bool over = false;
    while (*p >= '0' && *p <= '9') {
      if (n > (KIV_ID_MAX - (*p - '0')) / 10) over = true;
      if (!over) n = n * 10 + (*p - '0');
      ++p;
    }
    if (over || n <= 0) break;
    if (*p && !sep(*p)) break;
    ids.push_back(n);
  }
  return ids;
}

}  // namespace

// ---------------------------------------------------------------- handles and texts

extern "C" kiv_embed* kiv_embed_open(const char* dir) {
  return guarded<kiv_embed*>(nullptr, [&]() -> kiv_embed* {
    if (!dir) return nullptr;
    auto* h = static_cast<kiv_embed*>(std::calloc(1, sizeof(kiv_embed)));
    if (!h) return nullptr;
    if (kiv_open(&h->index, dir) != 0) {
      std::free(h);
      return nullptr;
    }
    kiv_on_discard(&h->index, kiv_doc_discard_cb, &h->index);
    std::lock_guard<std::mutex> hold(live_mutex);
    h->check = EMBED_CHECK;
    h->next = live_first;
    if (live_first) live_first->prev = h;
    live_first = h;
    return h;
  });
}

extern "C" void kiv_embed_close(kiv_embed* handle) {
  if (!handle) return;
  try {
    std::lock_guard<std::mutex> hold(live_mutex);
    kiv_embed* p = live_first;
    while (p && p != handle) p = p->next;
    if (!p || p->check != EMBED_CHECK) return;
    if (p->prev)
      p->prev->next = p->next;
    else
      live_first = p->next;
    if (p->next) p->next->prev = p->prev;
    p->check = 0;
  } catch (...) {
    return;  // the list could not be looked at: the handle stays open
  }
  kiv_close(&handle->index);
  std::free(handle);
}

extern "C" void kiv_embed_free(void* text) { text_release(text); }

// ---------------------------------------------------------------- saving and locked values

extern "C" long kiv_embed_store(kiv_embed* handle, const char* keys, const char* value) {
  return guarded<long>(-1, [&]() -> long {
    kiv_index* ix = live(handle);
    if (!ix || !keys || !value) return -1;
    return kiv_put_value(ix, keys, value);
  });
}

extern "C" long kiv_embed_store_encrypted(kiv_embed* handle, const char* keys, const char* text,
                                          const char* password) {
  return guarded<long>(-1, [&]() -> long {
    kiv_index* ix = live(handle);
    if (!ix || !text || !password) return -1;
    size_t len = std::strlen(text);
    if (len > LOCKED_TEXT_MAX) return -1;
    wiped_buffer locked(LOCKED_OUT);
    long n = secret_encrypt(text, len, password, std::strlen(password), locked.bytes.data(), LOCKED_OUT);
    if (n < 0) return -1;
    return kiv_put(ix, or_empty(keys), std::string_view(locked.bytes.data(), static_cast<size_t>(n)));
  });
}

extern "C" char* kiv_embed_reveal(const char* locked, const char* password) {
  return guarded<char*>(nullptr, [&]() -> char* {
    if (!locked || !password) return nullptr;
    char* clear = text_alloc(REVEAL_MAX + 1);
    if (!clear) return nullptr;
    long n = secret_decrypt(locked, password, std::strlen(password), clear, REVEAL_MAX);
    if (n < 0) {
      text_release(clear);
      return nullptr;
    }
    clear[n] = 0;
    return clear;
  });
}

// ---------------------------------------------------------------- edits and deletions

extern "C" int kiv_embed_del(kiv_embed* handle, long id) {
  return guarded<int>(-1, [&]() -> int {
    kiv_index* ix = live(handle);
    if (!ix) return -1;
    return kiv_del(ix, id);
  });
}

extern "C" int kiv_embed_untag(kiv_embed* handle, const char* key) {
  return guarded<int>(-1, [&]() -> int {
    kiv_index* ix = live(handle);
    if (!ix || !key || !*key) return -1;
    return kiv_untag_key(ix, key);
  });
}

extern "C" int kiv_embed_rename_tag(kiv_embed* handle, const char* key, const char* new_key) {
  return guarded<int>(-1, [&]() -> int {
    kiv_index* ix = live(handle);
    if (!ix || !key || !new_key) return -1;
    return kiv_rename_key(ix, key, new_key);
  });
}

extern "C" int kiv_embed_update(kiv_embed* handle, long id, const char* keys) {
  return guarded<int>(-1, [&]() -> int {
    kiv_index* ix = live(handle);
    if (!ix || !keys) return -1;
    return kiv_update(ix, id, keys);
  });
}

extern "C" int kiv_embed_set_value(kiv_embed* handle, long id, const char* old_value, const char* new_value) {
  return guarded<int>(-1, [&]() -> int {
    kiv_index* ix = live(handle);
    if (!ix || !old_value || !new_value) return -1;
    return kiv_set_value(ix, id, old_value, new_value);
  });
}

extern "C" int kiv_embed_set_value_text(kiv_embed* handle, long id, const char* old_value,
                                        const char* new_text, char* out, int size) {
  return guarded<int>(-1, [&]() -> int {
    kiv_index* ix = live(handle);
    if (!ix || !old_value || !new_text || !out) return -1;
    size_t room = static_cast<size_t>(size_arg(size));
    // The room the stored value needs, known before anything changes (the
    // routing of kiv_put_value): a document's path, or the text without
    // its trailing blanks.
    std::string_view text(new_text);
    size_t need;
    if (has_interior_newline(text)) {
      need = KIV_EMBED_DOC_PATH_SIZE;
    } else {
      size_t n = text.size();
      while (n > 0 &&
             (text[n - 1] == ' ' || text[n - 1] == '\t' || text[n - 1] == '\r' || text[n - 1] == '\n'))
        --n;
      need = n > DOC_INLINE_MAX ? KIV_EMBED_DOC_PATH_SIZE : n + 1;
    }
    if (room < need) return -1;
    std::string stored;
    int r = kiv_set_value_text(ix, id, old_value, text, &stored);
    if (r != 0) return r;
    if (stored.size() + 1 > room) {
      // Cannot happen while the routing above matches the engine's; the
      // change is made, so say so with an empty text rather than fail.
      out[0] = 0;
      return 0;
    }
    std::memcpy(out, stored.c_str(), stored.size() + 1);
    return 0;
  });
}

// ---------------------------------------------------------------- documents

extern "C" char* kiv_embed_doc_read(kiv_embed* handle, const char* value) {
  return guarded<char*>(nullptr, [&]() -> char* {
    kiv_index* ix = live(handle);
    if (!ix || !value) return nullptr;
    std::string body;
    if (kiv_doc_read(ix->dir, value, body) != 0) return nullptr;
    if (body.size() > DOC_READ_MAX || !kiv_doc_text_ok(body.data(), body.size())) return nullptr;
    text_out out;
    if (!out.add(body)) return nullptr;
    return out.take();
  });
}

extern "C" char* kiv_embed_display(kiv_embed* handle, const char* value) {
  return guarded<char*>(nullptr, [&]() -> char* {
    kiv_index* ix = live(handle);
    if (!ix || !value) return nullptr;
    char* buf = text_alloc(DISPLAY_SIZE);
    if (!buf) return nullptr;
    (void)kiv_doc_display(ix->dir, value, buf, DISPLAY_SIZE);
    return buf;
  });
}

// ---------------------------------------------------------------- recall and listings

extern "C" char* kiv_embed_recall_page(kiv_embed* handle, const char* keys, int any, long after, long count) {
  return guarded<char*>(nullptr, [&]() -> char* {
    kiv_index* ix = live(handle);
    if (!ix || !keys) return nullptr;
    std::string_view text(keys);
    if (text.size() > KIV_KEYS_TEXT_MAX) return nullptr;
    std::string_view split[KIV_GET_KEYS_MAX];
    int n = 0;
    size_t i = 0;
    while (i < text.size() && n < KIV_GET_KEYS_MAX) {
      while (i < text.size() && text[i] == ' ') ++i;
      size_t start = i;
      while (i < text.size() && text[i] != ' ') ++i;
      if (i > start) split[n++] = text.substr(start, i - start);
    }
    text_out out;
    if (n == 0) return out.take();
    bool failed = false;
    auto value_row = [&out](long id, std::string_view value) {
      bool ok = out.add_num(id) && out.add_char('|') && out.add(value) && out.add_char('\n');
      return ok ? 0 : 1;
    };
    int rc = kiv_get_page(ix, split, n, any ? 1 : 0, after, count, [&](long id) {
      if (kiv_record(ix, id, value_row) != 0 || out.failed()) {
        failed = true;
        return 1;
      }
      return 0;
    });
    if (failed) return nullptr;
    return list_result(rc, out);
  });
}

extern "C" char* kiv_embed_recall(kiv_embed* handle, const char* keys, int any) {
  return kiv_embed_recall_page(handle, keys, any, 0, 0);
}

extern "C" char* kiv_embed_find(kiv_embed* handle, const char* text) {
  return guarded<char*>(nullptr, [&]() -> char* {
    kiv_index* ix = live(handle);
    if (!ix || !text) return nullptr;
    std::unique_ptr<std::FILE, file_closer> tmp(kiv_tmpfile());
    if (!tmp) return nullptr;
    if (kiv_find(ix->dir, text, tmp.get()) < 0 || std::fflush(tmp.get()) != 0) return nullptr;
    std::rewind(tmp.get());
    text_out out;
    char chunk[8192];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, tmp.get())) > 0)
      if (!out.add(std::string_view(chunk, got))) return nullptr;
    if (std::ferror(tmp.get())) return nullptr;
    return out.take();
  });
}

extern "C" char* kiv_embed_timeline(kiv_embed* handle, long before, int count, const char* from,
                                    const char* to) {
  return guarded<char*>(nullptr, [&]() -> char* {
    kiv_index* ix = live(handle);
    if (!ix) return nullptr;
    text_out out;
    int rc = kiv_timeline(ix, before, count, or_empty(from), or_empty(to), timeline_rows(out));
    return list_result(rc, out);
  });
}

extern "C" char* kiv_embed_timeline_key(kiv_embed* handle, const char* key, long before, int count,
                                        const char* from, const char* to) {
  return guarded<char*>(nullptr, [&]() -> char* {
    kiv_index* ix = live(handle);
    if (!ix || !key || !*key) return nullptr;
    text_out out;
    int rc = kiv_timeline_key(ix, key, before, count, or_empty(from), or_empty(to), timeline_rows(out));
    return list_result(rc, out);
  });
}

extern "C" char* kiv_embed_due(kiv_embed* handle, const char* date) {
  return guarded<char*>(nullptr, [&]() -> char* {
    kiv_index* ix = live(handle);
    if (!ix) return nullptr;
    text_out out;
    int rc = kiv_due(ix->dir, date && *date ? date : nullptr, timeline_rows(out));
    return list_result(rc, out);
  });
}

extern "C" char* kiv_embed_tags(kiv_embed* handle) { return kiv_embed_tags_page(handle, 0, "", 0); }

extern "C" char* kiv_embed_tags_page(kiv_embed* handle, long after_count, const char* after_key, long count) {
  return guarded<char*>(nullptr, [&]() -> char* {
    kiv_index* ix = live(handle);
    if (!ix) return nullptr;
    std::string_view key(or_empty(after_key));
    text_out out;
    int rc = kiv_tags_page(ix->dir, after_count, key.empty() ? nullptr : &key, count, tag_rows(out));
    return list_result(rc, out);
  });
}

extern "C" char* kiv_embed_tags_prefix(kiv_embed* handle, const char* prefix, int n) {
  return guarded<char*>(nullptr, [&]() -> char* {
    kiv_index* ix = live(handle);
    if (!ix || !prefix || n < 1 || n > TAGS_PREFIX_MAX) return nullptr;
    text_out out;
    int rc = kiv_tags_prefix(ix->dir, prefix, n, tag_rows(out));
    return list_result(rc, out);
  });
}

namespace {

// The keys of each of ids (ascending, each once), one blank-separated
// string per id, into keys (as many strings as ids). 0 / non-zero.
int keys_of_ids(kiv_index* ix, const long* ids, size_t count, std::vector<std::string>& keys) {
  return kiv_keys_of_ids(
      ix->dir, ids, static_cast<long>(count), [&](long id, std::string_view key, long position) {
        if (position < 0 || static_cast<size_t>(position) >= keys.size() || ids[position] != id) return 1;
        std::string& s = keys[static_cast<size_t>(position)];
        if (!s.empty()) s.push_back(' ');
        s.append(key);
        return 0;
      });
}

}  // namespace

extern "C" char* kiv_embed_keys(kiv_embed* handle, long id) {
  return guarded<char*>(nullptr, [&]() -> char* {
    kiv_index* ix = live(handle);
    if (!ix) return nullptr;
    text_out out;
    if (id <= 0) return out.take();
    std::vector<std::string> keys(1);
    if (keys_of_ids(ix, &id, 1, keys) != 0) return nullptr;
    if (!out.add(keys[0])) return nullptr;
    return out.take();
  });
}

extern "C" char* kiv_embed_keys_many(kiv_embed* handle, const char* ids_text) {
  return guarded<char*>(nullptr, [&]() -> char* {
    kiv_index* ix = live(handle);
    if (!ix || !ids_text) return nullptr;
    std::vector<long> ids = read_ids(ids_text);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    text_out out;
    if (ids.empty()) return out.take();
    std::vector<std::string> keys(ids.size());
    if (keys_of_ids(ix, ids.data(), ids.size(), keys) != 0) return nullptr;
    for (size_t i = 0; i < ids.size(); ++i)
      if (!(out.add_num(ids[i]) && out.add_char('|') && out.add(keys[i]) && out.add_char('\n')))
        return nullptr;
    return out.take();
  });
}

extern "C" long kiv_embed_count(const char* dir) {
  return guarded<long>(-1, [&]() -> long {
    if (!dir) return -1;
    long n = 0;
    return kiv_count_live(dir, &n) == 0 ? n : -1;
  });
}

extern "C" long kiv_embed_next_id(kiv_embed* handle) {
  return guarded<long>(-1, [&]() -> long {
    kiv_index* ix = live(handle);
    if (!ix) return -1;
    if (store_load_next_id(ix) != 0) return -1;
    return ix->next_id;
  });
}

// ---------------------------------------------------------------- maintenance, bundles, imports

extern "C" int kiv_embed_compact(kiv_embed* handle, int forget) {
  return guarded<int>(-1, [&]() -> int {
    kiv_index* ix = live(handle);
    if (!ix) return -1;
    return forget ? kiv_compact_purge(ix) : kiv_compact(ix);
  });
}

extern "C" int kiv_embed_export_bundle(kiv_embed* handle, const char* path) {
  return guarded<int>(-1, [&]() -> int {
    kiv_index* ix = live(handle);
    if (!ix || !path || !*path) return -1;
    std::string payload;
    if (sync_export_plain(ix, payload) != 0) return -1;
    // The payload holds the whole index readable: private to the user, and
    // complete or absent under its name.
    staging_file f;
    if (f.open(std::string(path) + ".tmp", path, 0600) != 0) return -1;
    if (f.write(payload) != 0) return -1;
    return f.commit() == 0 ? 0 : -1;
  });
}

extern "C" int kiv_embed_import_bundle(kiv_embed* handle, const char* path) {
  return guarded<int>(-1, [&]() -> int {
    kiv_index* ix = live(handle);
    if (!ix || !path) return -1;
    unique_fd fd;
    if (fs_open(path, KIV_O_READ | KIV_O_NONBLOCK, fd) != 1) return -1;
    fs_info info;
    if (fs_fstat(fd.get(), info) != 1 || !info.is_regular) return -1;
    if (info.size < 1 || static_cast<uint64_t>(info.size) > SYNC_PAYLOAD_CAP) return -1;
    std::string payload;
    if (fs_read_all(fd.get(), payload, SYNC_PAYLOAD_CAP) != 0 || payload.empty()) return -1;
    long failed = 0;
    int r = sync_import_plain(ix, payload.data(), payload.size(), &failed);
    if (r == 0 && failed > 0) return -1;  // merged in part: not a success
    return r == 0 || r == -2 ? r : -1;
  });
}

extern "C" long kiv_embed_import_links(kiv_embed* handle, const char* path, char* marker, int size) {
  return guarded<long>(-1, [&]() -> long {
    kiv_index* ix = live(handle);
    if (!ix || !path || !marker) return -1;
    size_t room = static_cast<size_t>(size_arg(size));
    if (room < KIV_EMBED_MARKER_SIZE) return -1;
    unique_fd fd;
    if (fs_open(path, KIV_O_READ | KIV_O_NONBLOCK, fd) != 1) return -1;
    fs_info info;
    if (fs_fstat(fd.get(), info) != 1 || !info.is_regular) return -1;
    auto src = std::make_unique<import_source>(fd.get());
    import_links_result res;
    int r = import_links_src(ix, *src, res);
    if (r == -2 || r == -4 || r == -5) return r;
    if (r != 0) return -1;
    if (res.marker.size() + 1 > room) return -1;
    std::memcpy(marker, res.marker.c_str(), res.marker.size() + 1);
    return res.imported;
  });
}

extern "C" int kiv_embed_sync_folder_force(kiv_embed* handle, const char* folder, int force) {
  return guarded<int>(-1, [&]() -> int {
    kiv_index* ix = live(handle);
    if (!ix || !folder) return -1;
    return sync_folder_once_force(ix, folder, force != 0);
  });
}

extern "C" int kiv_embed_sync_folder(kiv_embed* handle, const char* folder) {
  return kiv_embed_sync_folder_force(handle, folder, 0);
}

// ---------------------------------------------------------------- LAN sync

namespace {

// A peer's result: 0, 1 and 2 as returned, -2 for any other.
int pull_code(int r) { return r >= 0 && r <= 2 ? r : -2; }
// A host's result: 0, 1 and 2 as returned, -3 for a port that could not be
// bound, -2 for any other.
int serve_code(int r) { return r >= 0 && r <= 2 ? r : r == -2 ? -3 : -2; }

bool port_ok(int port) { return port >= 1 && port <= 65535; }

// "%d %ld %ld %ld": a tag exchange's code and its three counts.
char* tag_result(int code, const uint32_t* counts) {
  char b[80];
  int n = std::snprintf(b, sizeof b, "%d %ld %ld %ld", code, static_cast<long>(counts[SYNC_COUNT_SENT]),
                        static_cast<long>(counts[SYNC_COUNT_ARRIVED]),
                        static_cast<long>(counts[SYNC_COUNT_GAINED]));
  text_out out;
  if (!out.add(std::string_view(b, static_cast<size_t>(n)))) return nullptr;
  return out.take();
}

int pull(kiv_embed* handle, const char* address, const char* token, int twoway) {
  return guarded<int>(-1, [&]() -> int {
    kiv_index* ix = live(handle);
    if (!ix || !address || !token || !*token) return -1;
    char host[LAN_HOST_MAX];
    int port = 0;
    if (sync_parse_url(address, host, sizeof host, &port) != 0) return -1;
    return pull_code(sync_pull(ix, host, port, token, PULL_SECONDS, twoway));
  });
}

int serve(kiv_embed* handle, int port, const char* token, int twoway) {
  return guarded<int>(-1, [&]() -> int {
    kiv_index* ix = live(handle);
    if (!ix || !token || !*token || !port_ok(port)) return -1;
    return serve_code(sync_serve(ix, port, token, SERVE_SECONDS, twoway));
  });
}

}  // namespace

extern "C" int kiv_embed_url_is_local(const char* address) {
  return guarded<int>(-1, [&]() -> int { return address ? sync_url_is_local(address) : -1; });
}

extern "C" int kiv_embed_pull(kiv_embed* handle, const char* address, const char* token) {
  return pull(handle, address, token, 0);
}

extern "C" int kiv_embed_sync_pull(kiv_embed* handle, const char* address, const char* token) {
  return pull(handle, address, token, 1);
}

extern "C" int kiv_embed_serve(kiv_embed* handle, int port, const char* token) {
  return serve(handle, port, token, 0);
}

extern "C" int kiv_embed_sync_serve(kiv_embed* handle, int port, const char* token) {
  return serve(handle, port, token, 1);
}

extern "C" char* kiv_embed_tag_count(kiv_embed* handle, const char* tag) {
  return guarded<char*>(nullptr, [&]() -> char* {
    kiv_index* ix = live(handle);
    if (!ix || !tag) return nullptr;
    long sent = 0, locked = 0;
    if (sync_tag_count(ix, tag, &sent, &locked) != 0) return nullptr;
    char b[48];
    int n = std::snprintf(b, sizeof b, "%ld %ld", sent, locked);
    text_out out;
    if (!out.add(std::string_view(b, static_cast<size_t>(n)))) return nullptr;
    return out.take();
  });
}

extern "C" char* kiv_embed_sync_serve_tag(kiv_embed* handle, int port, const char* token, const char* tag) {
  return guarded<char*>(nullptr, [&]() -> char* {
    kiv_index* ix = live(handle);
    if (!ix || !token || !tag) return nullptr;
    uint32_t counts[3] = {0, 0, 0};
    if (!*token || !port_ok(port) || !kiv_scope_key_ok(tag)) return tag_result(-1, counts);
    int r = sync_serve_tag(ix, port, token, tag, SERVE_SECONDS, counts);
    return tag_result(serve_code(r), counts);
  });
}

extern "C" char* kiv_embed_sync_pull_tag(kiv_embed* handle, const char* address, const char* token,
                                         const char* tag) {
  return guarded<char*>(nullptr, [&]() -> char* {
    kiv_index* ix = live(handle);
    if (!ix || !address || !token || !tag) return nullptr;
    uint32_t counts[3] = {0, 0, 0};
    char host[LAN_HOST_MAX];
    int port = 0;
    if (!*token || !kiv_scope_key_ok(tag) || sync_parse_url(address, host, sizeof host, &port) != 0)
      return tag_result(-1, counts);
    int r = sync_pull_tag(ix, host, port, token, tag, PULL_SECONDS, counts);
    return tag_result(pull_code(r), counts);
  });
}

// ---------------------------------------------------------------- index location

extern "C" int kiv_embed_default_set(const char* dir) {
  return guarded<int>(-1, [&]() -> int {
    if (!dir) return -1;
    return kiv_default_set(dir);
  });
}

extern "C" int kiv_embed_locate(char* buffer, int size) {
  return guarded<int>(-1, [&]() -> int {
    if (!buffer) return -1;
    return kiv_locate(nullptr, buffer, static_cast<size_t>(size_arg(size)));
  });
}
