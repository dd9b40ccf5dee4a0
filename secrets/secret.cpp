// secret.cpp - locked values and documents on top of the envelope.
#include "secrets/secret.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "engine/docpath.h"
#include "platform/platform.h"
#include "platform/tty.h"
#include "secrets/b64.h"
#include "secrets/kiv_crypto.h"

namespace {

// Locks and opens values in two forms, told apart by their leading mark: an inline value carries
// its envelope as Base64, a document value names a blob file holding the raw envelope. Locking
// runs through kivc_encrypt and then into text or a file; secret_reveal asks for the passphrase,
// reverses the path and writes the result to the terminal only. Working copies of passphrases and
// clear text made here live in kivc_bytes, so each return path wipes them.
constexpr size_t kShredChunk = 4096;

// The whole of an open regular file, into a wiping buffer. 0 / -1.
int read_whole(int fd, kivc_bytes& out) {
  int64_t size = fs_size(fd);
  if (size < 0) return -1;
  if (kivc_resize(out, static_cast<size_t>(size)) != 0) return -1;
  // A short read fails the call. An empty file succeeds with an empty buffer, which kivc_decrypt
  // then refuses.
  int64_t got = size ? fs_pread(fd, out.data(), out.size(), 0) : 0;
  return got == size ? 0 : -1;
}

}  // namespace

void secret_wipe(void* buf, size_t len) { kivc_wipe(buf, len); }

int secret_is_marked(std::string_view value) {
  // substr clamps to the value's length, so a value shorter than the mark simply compares unequal.
  // Nothing behind the mark is checked.
  return value.substr(0, SECRET_MARK.size()) == SECRET_MARK ? 1 : 0;
}

std::string_view secret_blob_relpath(std::string_view value) {
  if (value.substr(0, SECRET_DOC_MARK.size()) != SECRET_DOC_MARK) return {};
  std::string_view rel = value.substr(SECRET_DOC_MARK.size());
  // The result points into the caller's value and is valid only as long as that text. A refused
  // path looks the same as a value without the mark: empty.
  return kiv_blob_rel_ok(rel) ? rel : std::string_view{};
}

long secret_encrypt(const void* plain, size_t plain_len, const void* pass, size_t pass_len, char* out,
                    size_t out_size) {
  if (!out || out_size <= SECRET_MARK.size() || !plain || !pass) return -1;
  // Failures after this point leave an empty string in OUT.
  out[0] = 0;
  if (plain_len > SIZE_MAX - KIVC_OVERHEAD) return -1;
  // Checked before the costly derivation: the text must fit.
  size_t need = b64_encoded_size(plain_len + KIVC_OVERHEAD);
  // For 10 bytes of plaintext the envelope is 83 bytes, which takes 28 groups of 4 characters plus
  // the terminator: 113 bytes behind the mark.
  if (need == 0 || out_size - SECRET_MARK.size() < need) return -1;
  kivc_bytes env;
  if (kivc_encrypt(plain, plain_len, pass, pass_len, nullptr, 0, kivc_default_kdf(), env) != 0) return -1;
  std::memcpy(out, SECRET_MARK.data(), SECRET_MARK.size());
  long n = b64_encode(env.data(), env.size(), out + SECRET_MARK.size(), out_size - SECRET_MARK.size());
  if (n < 0) {
    out[0] = 0;
    return -1;
  }
  return static_cast<long>(SECRET_MARK.size()) + n;
}

long secret_decrypt(std::string_view text, const void* pass, size_t pass_len, void* dst, size_t dst_size) {
  if (!secret_is_marked(text) || !pass || (!dst && dst_size)) return -1;
  std::string_view b64 = text.substr(SECRET_MARK.size());
  kivc_bytes env;
  // Sets the upper limit for an inline envelope: b64_decode fails when the text decodes to more
  // than this.
  if (kivc_resize(env, SECRET_INLINE_MAX) != 0) return -1;
  long n = b64_decode(b64.data(), b64.size(), env.data(), env.size());
  if (n < 0) return -1;
  kivc_bytes plain;
  if (kivc_decrypt(env.data(), static_cast<size_t>(n), pass, pass_len, nullptr, 0, plain) != 0) return -1;
  // The size is checked before copying, so DST is untouched on failure. A result of 0 is a
  // successfully opened empty value.
  if (plain.size() > dst_size || plain.size() > static_cast<size_t>(LONG_MAX)) return -1;
  if (!plain.empty()) std::memcpy(dst, plain.data(), plain.size());
  return static_cast<long>(plain.size());
}

int secret_encrypt_to_file(const void* plain, size_t plain_len, const void* pass, size_t pass_len,
                           const std::string& path) {
  if (!plain || !pass || path.empty() || path.size() >= KIV_PATH_MAX) return -1;
  kivc_bytes env;
  // Encrypting comes before the open, which truncates, so a failed encryption leaves an existing
  // file as it was.
  if (kivc_encrypt(plain, plain_len, pass, pass_len, nullptr, 0, kivc_default_kdf(), env) != 0) return -1;
  unique_fd fd;
  if (fs_open(path, KIV_O_WRITE | KIV_O_CREATE | KIV_O_TRUNC | KIV_O_NOFOLLOW | KIV_O_NONBLOCK, fd, 0600) !=
      1)
    return -1;
  fs_info info;
  // The type is read from the open descriptor, not the path, so the file checked is the file
  // written.
  if (fs_fstat(fd.get(), info) != 1 || !info.is_regular) return -1;
  // Durable before the caller saves a record that names the file.
  if (fs_write_all(fd.get(), env.data(), env.size()) != 0 || fs_fsync(fd.get()) != 0) return -1;
  // An error reported by the close fails the call as well.
  return fd.close();
}

// Zeroes the document, syncs it and then removes it. A value that names no acceptable blob returns
// 0 with nothing touched. The overwriting is best effort: a failed open or write does not stop the
// removal.
int secret_shred_blob(const char* dir, std::string_view value) {
  std::string_view rel = secret_blob_relpath(value);
  if (rel.empty() || !dir) return 0;
  std::string path;
  if (!kiv_doc_is_blob(dir, rel, &path)) return 0;
  fs_info before;
  int present = fs_lstat(path, before);
  {
    // The inner scope closes the descriptor before fs_remove, since Windows can refuse to delete a
    // file that is still open.
    unique_fd fd;
    // kiv_blob_open never follows a link and refuses anything but a
    // regular file, so only the document's own bytes are ever zeroed.
    if (present == 1 && kiv_blob_open(path, true, fd) == 1) {
      int64_t size = fs_size(fd.get());
      static const uint8_t zeros[kShredChunk] = {};
      for (int64_t off = 0; size > 0 && off < size;) {
        // The last chunk is cut to what remains, so the file never grows: 10,000 bytes are written
        // as 4096, 4096 and 1808.
        size_t n =
            static_cast<size_t>(size - off < static_cast<int64_t>(kShredChunk) ? size - off : kShredChunk);
        if (fs_pwrite(fd.get(), zeros, n, off) != 0) break;
        off += static_cast<int64_t>(n);
      }
      (void)fs_fsync(fd.get());
    }
  }
  if (present != 1) return -1;  // nothing to delete: the file was missing
  return fs_remove(path);
}

// Descriptor 1 is standard output. Both tests must return exactly 1; an error result counts as no.
int secret_reveal_context() { return kiv_isatty(1) == 1 && kiv_tty_available() == 1 ? 1 : 0; }

int secret_prompt(const char* label, int echo_off, char* buf, size_t size) {
  return kivc_prompt_passphrase(label, echo_off, buf, size);
}

int secret_reveal_write(int fd, long id, const void* data, long len) {
  // A negative LEN is how a failed secret_decrypt arrives here. The return value then tells only
  // whether the message was written, so secret_reveal tests the length as well.
  if (len < 0 || (!data && len > 0))
    return fs_write_all(fd, SECRET_MSG_DECRYPT, std::strlen(SECRET_MSG_DECRYPT));
  char head[32];
  int h = std::snprintf(head, sizeof head, "%ld = ", id);
  if (h < 0 || static_cast<size_t>(h) >= sizeof head) return -1;
  kivc_bytes line;
  // Prefix, value and line end share one wiping buffer: id 42 with 5 bytes of data takes 5 + 5 + 1
  // = 11 bytes.
  if (kivc_resize(line, static_cast<size_t>(h) + static_cast<size_t>(len) + 1) != 0) return -1;
  std::memcpy(line.data(), head, static_cast<size_t>(h));
  if (len) std::memcpy(line.data() + h, data, static_cast<size_t>(len));
  line.back() = '\n';
  return fs_write_all(fd, line.data(), line.size());
}

int secret_reveal(long id, std::string_view value, const char* dir) {
  std::string_view rel = secret_blob_relpath(value);
  kivc_bytes pass;
  if (kivc_resize(pass, SECRET_PROMPT_BUF) != 0) return -1;
  // The answer is not terminated, so plen is the only record of where the passphrase ends.
  int plen = secret_prompt("passphrase: ", 1, reinterpret_cast<char*>(pass.data()), pass.size());
  if (plen < 0) return -1;
  unique_fd tty;
  if (kiv_tty_open_write(tty) != 0) return -1;
  // Returns -1 so that a failing step can report and leave in one statement; the message's own
  // write result no longer matters.
  const auto msg = [&](const char* m) {
    (void)fs_write_all(tty.get(), m, std::strlen(m));
    return -1;
  };

  if (!rel.empty()) {
    std::string path;
    // Without a directory the path is resolved against the current one.
    if (!kiv_doc_is_blob(dir ? dir : ".", rel, &path)) return msg(SECRET_MSG_BLOB);
    unique_fd fd;
    kivc_bytes env;
    if (kiv_blob_open(path, false, fd) != 1 || read_whole(fd.get(), env) != 0) return msg(SECRET_MSG_BLOB);
    kivc_bytes plain;
    if (kivc_decrypt(env.data(), env.size(), pass.data(), static_cast<size_t>(plen), nullptr, 0, plain) !=
            0 ||
        plain.size() > static_cast<size_t>(LONG_MAX))
      return msg(SECRET_MSG_DECRYPT);
    return secret_reveal_write(tty.get(), id, plain.data(), static_cast<long>(plain.size())) == 0 ? 0 : -1;
  }

  kivc_bytes plain;
  if (kivc_resize(plain, SECRET_INLINE_MAX) != 0) return -1;
  long n = secret_decrypt(value, pass.data(), static_cast<size_t>(plen), plain.data(), plain.size());
  // Called even when n is negative, which prints the failure message instead of a value.
  int rc = secret_reveal_write(tty.get(), id, plain.data(), n);
  return n >= 0 && rc == 0 ? 0 : -1;
}
