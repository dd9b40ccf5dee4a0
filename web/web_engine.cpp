// web_engine.cpp - forwarding the routes' operations to the engine.
//
// Operations whose modules are not in the build yet report failure; each is
// marked "unavailable" and switched to its engine call when the module lands.
#include "web/web_engine.h"

#include <sodium.h>

#include "cli/locate.h"
#include "history/del.h"

long web_eng_put_value(kiv_index* index, std::string_view keys, std::string_view value) {
  // Unavailable: the document decision; a plain save until it lands.
  return kiv_put(index, keys, value);
}

int web_eng_update(kiv_index*, long, std::string_view) { return -1; }                    // unavailable
int web_eng_untag_key(kiv_index* index, std::string_view key) { return kiv_untag_key(index, key); }
int web_eng_rename_key(kiv_index* index, std::string_view from, std::string_view to) {
  return kiv_rename_key(index, from, to);
}
int web_eng_del(kiv_index* index, long id) { return kiv_del(index, id); }
int web_eng_del_key(kiv_index* index, std::string_view key) { return kiv_del_key(index, key); }
int web_eng_compact(kiv_index*, bool) { return -1; }                                    // unavailable
int web_eng_set_value_text(kiv_index*, long, std::string_view, std::string_view) { return -1; }  // unavailable

int web_eng_tags(kiv_index*, const web_tag_fn&) { return -1; }                          // unavailable
int web_eng_tags_page(kiv_index*, long, const std::string*, long, const web_tag_fn&) { return -1; }
int web_eng_tags_prefix(kiv_index*, std::string_view, int, const web_tag_fn&) { return -1; }
int web_eng_timeline(kiv_index*, std::string_view, long, long, std::string_view, std::string_view,
                     const web_line_fn&) {
  return -1;  // unavailable
}
int web_eng_due(kiv_index*, const web_line_fn&) { return -1; }                         // unavailable
int web_eng_keys_of_ids(kiv_index*, const long*, size_t, const web_id_key_fn&) { return -1; }

int web_eng_find(kiv_index*, std::string_view, std::FILE*) { return -1; }               // unavailable
int web_eng_stats(kiv_index*, std::FILE*) { return -1; }                                // unavailable

int web_eng_doc_display(kiv_index*, std::string_view, std::string&) { return -1; }     // unavailable
int web_eng_doc_text(kiv_index*, std::string_view, std::string&) { return -1; }        // unavailable

int web_eng_encrypt(std::string_view, std::string_view, std::string&) { return -1; }   // unavailable
int web_eng_decrypt(std::string_view, std::string_view, std::string&) { return -1; }   // unavailable

void web_wipe(std::string& s) {
  s.resize(s.capacity());
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

namespace {
struct persist_match {
  const char* path;
  std::string name;
};
int persist_match_cb(const char* name, const char* dir, void* user) {
  auto* m = static_cast<persist_match*>(user);
  if (std::string_view(dir) != m->path) return 0;
  std::string_view n(name);
  if (n.size() > KIV_INDEX_SETTING_MAX) return 0;
  m->name = n;
  return 1;
}
}  // namespace

int web_eng_remember_library(const char* path) {
  std::string home;
  if (kiv_index_path("home", home) == 1 && home == path) {
    int a = kiv_current_set("");
    int b = kiv_default_set(nullptr);
    return a == 0 && b == 0 ? 0 : -1;
  }
  persist_match m{path, {}};
  int r = kiv_index_list(persist_match_cb, &m);
  if (r < 0) return -1;
  if (r == 1) return kiv_current_set(m.name);
  int a = kiv_current_set("");
  int b = kiv_default_set(path);
  return a == 0 && b == 0 ? 0 : -1;
}
