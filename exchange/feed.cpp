// feed.cpp - the --doc, -e and --doc -e saves.
#include "exchange/feed.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/result.h"
#include "platform/log.h"
#include "platform/platform.h"
#include "platform/tty.h"
#include "secrets/kiv_crypto.h"
#include "secrets/secret.h"
#include "views/doc.h"

namespace {

constexpr size_t kChunk = 8192;

bool all_blank(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (p[i] != ' ' && p[i] != '\t' && p[i] != '\n' && p[i] != '\r') return false;
  return true;
}

void wipe_all(kivc_bytes& a, kivc_bytes* b = nullptr, kivc_bytes* c = nullptr) {
  kivc_wipe(a.data(), a.size());
  if (b) kivc_wipe(b->data(), b->size());
  if (c) kivc_wipe(c->data(), c->size());
}

// ask_new_passphrase's answer when the two entries differ (a prompt that
// fails is -1).
constexpr int FEED_PASS_MISMATCH = -2;

// Asks the passphrase twice (a typo would lock the value away for good).
// The length, or -1 when a prompt failed; FEED_PASS_MISMATCH when the two
// differ. PASS holds SECRET_PROMPT_BUF bytes.
int ask_new_passphrase(kivc_bytes& pass) {
  kivc_bytes again;
  if (kivc_resize(again, SECRET_PROMPT_BUF) != 0) return -1;
  int n = secret_prompt("passphrase: ", 1, reinterpret_cast<char*>(pass.data()), pass.size());
  if (n < 0) return -1;
  int m = secret_prompt("passphrase (again): ", 1, reinterpret_cast<char*>(again.data()), again.size());
  if (m < 0) return -1;
  if (m != n || std::memcmp(pass.data(), again.data(), static_cast<size_t>(n)) != 0)
    return FEED_PASS_MISMATCH;
  return n;
}

// Shown at once, for the person at the prompt. A failed write leaves the
// stream's error indicator set, and the driver's exit turns it into a
// failure ("cannot write standard output").
void print_id(long id) {
  (void)std::printf("%ld\n", id);
  (void)std::fflush(stdout);
}

}  // namespace

void feed_doc(kiv_index* index, std::string_view keys) {
  std::string rel, path;
  unique_fd fd;
  if (kiv_doc_blob_create(index->dir, "txt", rel, path, fd) != 0)
    die("doc: cannot prepare blob path under '%s'", index->dir);
  std::string buf(kChunk, '\0');
  bool blank = true;
  for (;;) {
    int64_t n = kiv_stdin_read(buf.data(), buf.size());
    if (n < 0) {
      fd.reset();
      (void)fs_remove(path);
      die("doc: cannot read standard input");
    }
    if (n == 0) break;
    if (blank) blank = all_blank(reinterpret_cast<const uint8_t*>(buf.data()), static_cast<size_t>(n));
    if (fs_write_all(fd.get(), buf.data(), static_cast<size_t>(n)) != 0) {
      fd.reset();
      (void)fs_remove(path);
      die("doc: write failed");
    }
  }
  // Durable before the record names it.
  if (fs_fsync(fd.get()) != 0 || fd.close() != 0) {
    fd.reset();
    (void)fs_remove(path);
    die("doc: close failed");
  }
  if (blank) {
    (void)fs_remove(path);
    kiv_err("kiv: needs a value with something in it\n");
    (void)std::fflush(stdout);  // a failure already: the status stays 2
    std::exit(2);
  }
  long r = kiv_put(index, keys, rel);
  if (r == KIV_STORED_NOT_FILED)
    die("doc: stored but not filed under its keys (run kiv --compact): %s", rel.c_str());
  if (r < 0) {
    (void)fs_remove(path);
    die("doc: put failed");
  }
  (void)std::printf("%ld|%s\n", r, rel.c_str());
  (void)std::fflush(stdout);  // the driver's exit checks the stream
}

void feed_encrypt(kiv_index* index, std::string_view keys, int from_stdin) {
  kivc_bytes plain, pass, locked;
  if (kivc_resize(plain, SECRET_PROMPT_BUF) != 0 || kivc_resize(pass, SECRET_PROMPT_BUF) != 0 ||
      kivc_resize(locked, FEED_LOCKED_MAX) != 0)
    die("-e: out of memory");
  size_t len = 0;
  if (from_stdin) {
    int64_t n = kiv_stdin_read(plain.data(), FEED_SECRET_MAX);
    if (n < 0) {
      wipe_all(plain);
      die("-e: cannot read standard input");
    }
    len = static_cast<size_t>(n);
    if (len == FEED_SECRET_MAX) {
      // A full buffer is fine only when at most a line feed follows.
      char c = 0;
      int64_t m = kiv_stdin_read(&c, 1);
      bool over = m != 0;
      if (m == 1 && c == '\n') over = kiv_stdin_read(&c, 1) != 0;
      kivc_wipe(&c, 1);
      if (over) {
        wipe_all(plain);
        die("-e: secret longer than %d bytes -- use --doc -e for a large secret",
            static_cast<int>(FEED_SECRET_MAX));
      }
    }
    if (len > 0 && plain[len - 1] == '\n') len--;
  } else {
    int n = secret_prompt("secret value: ", 1, reinterpret_cast<char*>(plain.data()), plain.size());
    if (n < 0) {
      wipe_all(plain);
      die("-e: no value: no terminal to prompt on (pass -v, or set KIV_TTY=FILE), or crypto not built");
    }
    len = static_cast<size_t>(n);
  }

  int plen = ask_new_passphrase(pass);
  if (plen < 0) {
    wipe_all(plain, &pass);
    if (plen == FEED_PASS_MISMATCH) die("-e: the passphrases differ; nothing was saved");
    die("-e: passphrase entry failed");
  }
  long n = secret_encrypt(plain.data(), len, pass.data(), static_cast<size_t>(plen),
                          reinterpret_cast<char*>(locked.data()), locked.size());
  wipe_all(plain, &pass);
  if (n < 0) {
    wipe_all(locked);
    die("-e: encryption failed (value too large to inline? big notes: use --doc)");
  }
  long r = kiv_put(index, keys,
                   std::string_view(reinterpret_cast<const char*>(locked.data()), static_cast<size_t>(n)));
  wipe_all(locked);
  if (r == KIV_STORED_NOT_FILED) die("-e: stored but not filed under its keys (run kiv --compact)");
  if (r < 0) die("-e: store failed");
  print_id(r);
}

void feed_encrypt_doc(kiv_index* index, std::string_view keys) {
  kivc_bytes doc, pass;
  if (kivc_resize(doc, FEED_DOC_SECRET_MAX) != 0 || kivc_resize(pass, SECRET_PROMPT_BUF) != 0)
    die("--doc -e: out of memory");
  int64_t got = kiv_stdin_read(doc.data(), doc.size());
  if (got < 0) {
    wipe_all(doc);
    die("--doc -e: cannot read standard input");
  }
  size_t len = static_cast<size_t>(got);
  if (len == FEED_DOC_SECRET_MAX) {
    uint8_t c = 0;
    int64_t more = kiv_stdin_read(&c, 1);
    kivc_wipe(&c, 1);
    if (more != 0) {
      wipe_all(doc);
      die("--doc -e: document exceeds %d bytes; split it", static_cast<int>(FEED_DOC_SECRET_MAX));
    }
  }
  if (len == 0) die("--doc -e: empty document on stdin");

  int plen = ask_new_passphrase(pass);
  if (plen < 0) {
    wipe_all(doc, &pass);
    if (plen == FEED_PASS_MISMATCH) die("--doc -e: the passphrases differ; nothing was saved");
    die("--doc -e: passphrase entry failed (or crypto not built)");
  }
  std::string rel, path;
  if (kiv_doc_blobname_ext(index->dir, "kivc", rel, path) != 0) {
    wipe_all(doc, &pass);
    die("--doc -e: cannot prepare blob path under '%s'", index->dir);
  }
  int w = secret_encrypt_to_file(doc.data(), len, pass.data(), static_cast<size_t>(plen), path);
  wipe_all(doc, &pass);
  if (w != 0) {
    (void)fs_remove(path);  // holds no clear text: only (part of) an envelope
    die("--doc -e: encryption failed");
  }
  std::string value = std::string(SECRET_DOC_MARK) + rel;
  long r = kiv_put(index, keys, value);
  // KIV_STORED_NOT_FILED: the record is stored and names the file;
  // shredding it now would destroy a saved document.
  if (r == KIV_STORED_NOT_FILED)
    die("--doc -e: stored but not filed under its keys (run kiv --compact): %s", rel.c_str());
  if (r < 0) {
    (void)secret_shred_blob(index->dir, value);
    die("--doc -e: store failed");
  }
  print_id(r);
}
