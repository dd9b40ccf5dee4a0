// web_engine.cpp - the documents and locked values the routes need; see
// web_engine.h.
#include "web/web_engine.h"

#include <sodium.h>

#include <vector>

#include "secrets/secret.h"
#include "views/doc.h"

namespace {

constexpr size_t kDocFormMax = 36864;  // path, LF and display text
constexpr size_t kDocTextMax = 32768;  // a document the page may edit
constexpr size_t kLockedMax = 8192;    // a locked value written by the page
constexpr size_t kClearMax = 65536;    // clear text of a revealed value

}  // namespace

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
