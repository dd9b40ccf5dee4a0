// sync_routes.cpp - the web API for sync and transfers; see sync_routes.h.
#include "web/sync_routes.h"

#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "engine/store.h"
#include "exchange/bookmarks.h"
#include "history/history.h"
#include "platform/net.h"
#include "platform/platform.h"
#include "secrets/kiv_crypto.h"
#include "sync/lan.h"
#include "sync/sync.h"
#include "views/doc.h"
#include "views/stats.h"

namespace {

constexpr size_t kFolderLineMax = 4095;   // the saved folder, first line of `syncfolder`
constexpr size_t kStreamLineMax = 65534;  // a merge-stream line without its line feed
constexpr size_t kDocLineMax = 4127;      // "B|" + a 4,095-byte path + '|' + size
constexpr size_t kUploadPiece = 4096;

bool blank_or_eol(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; }

// Leading blanks and tabs, and trailing blanks, tabs, CR and LF, cut.
std::string_view trimmed(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && blank_or_eol(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// ---------------------------------------------------------------- shared folder

void route_sync_folder_get(web_ctx& c) {
  std::string path, text;
  web_send_head(*c.out, "text/plain");
  if (!kiv_path(c.index->dir, "syncfolder", path)) return;
  if (fs_read_file(path, text, 1 << 16) != 1) return;
  std::string_view line(text);
  line = line.substr(0, line.find('\n'));
  if (line.size() > kFolderLineMax) line = line.substr(0, kFolderLineMax);
  while (!line.empty() && blank_or_eol(line.back())) line.remove_suffix(1);
  web_write(*c.out, line);
}

// The folder the page syncs with quietly, replaced whole so a reader sees
// the old or the new line. A failure to save it costs only the quiet runs.
void save_sync_folder(kiv_index* index, std::string_view folder) {
  std::string path, tmp;
  if (!kiv_path(index->dir, "syncfolder", path) || !kiv_path(index->dir, "syncfolder.tmp", tmp)) return;
  staging_file st;
  if (st.open(tmp, path) != 0) return;
  std::string line(folder);
  line += '\n';
  if (st.write(line) != 0) return;
  (void)st.commit();
}

void route_sync_folder_post(web_ctx& c) {
  std::string_view folder = trimmed(c.req->body);
  if (folder.empty()) {
    web_bare(c, "400 Bad Request", "folder sync failed\n");
    return;
  }
  // A relative path would be resolved against wherever the server was
  // started, which the page cannot know: it names no folder the user chose.
  if (!web_path_absolute(folder) || folder.find('\n') != std::string_view::npos) {
    web_bare(c, "400 Bad Request", "not a folder\n");
    return;
  }
  const std::string path(folder);
  const char* why;
  switch (sync_folder_once_force(c.index, path, c.q->force)) {
    case SYNC_FOLDER_OK:
      save_sync_folder(c.index, folder);
      web_ok_text(c, "synced\n");
      return;
    case SYNC_FOLDER_MISSING:
      why = "no such folder\n";
      break;
    case SYNC_FOLDER_NOT_DIR:
      why = "not a folder\n";
      break;
    case SYNC_FOLDER_UNREADABLE:
      why = "cannot read that folder\n";
      break;
    case SYNC_FOLDER_EMPTIED:
      why = "folder empty\n";
      break;
    case SYNC_FOLDER_UNWRITABLE:
      why = "cannot write\n";
      break;
    // The own bundle was written, yet nothing came in: said apart, so the
    // page can tell an update to make from a mover still copying.
    case SYNC_FOLDER_NEWER:
      why = "newer bundles\n";
      break;
    case SYNC_FOLDER_DAMAGED:
      why = "damaged bundles\n";
      break;
    // Nothing read or written; force=1 syncs anyway.
    case SYNC_FOLDER_OPEN_TO_OTHERS:
      why = "open to others\n";
      break;
    default:
      why = "folder sync failed\n";
  }
  web_bare(c, "400 Bad Request", why);
}

// ---------------------------------------------------------------- bundles

void route_export_bundle(web_ctx& c) {
  std::string bundle;
  if (sync_export_plain(c.index, bundle) != 0) {
    web_bare(c, "500 Internal Server Error", "export failed\n");
    return;
  }
  std::string head =
      "HTTP/1.0 200 OK\r\nConnection: close\r\nContent-Type: application/octet-stream\r\n"
      "Content-Disposition: attachment; filename=\"kiv-export.kivb\"\r\nContent-Length: ";
  head.append(std::to_string(bundle.size())).append("\r\n\r\n");
  web_write(*c.out, head);
  web_write(*c.out, bundle);
}

// The rest of an upload's declared body, received into the caller's
// storage piece by piece. Each receive waits at most WEB_UPLOAD_RECV_MS,
// the whole upload until its deadline. got(data, n) returns false to stop.
template <typename Sink>
bool receive_rest(web_ctx& c, uint64_t have, uint64_t length, int64_t deadline, Sink&& got) {
  if (have >= length) return true;
  if (!c.src) return false;
  char piece[kUploadPiece];
  while (have < length) {
    int64_t wait = kiv_monotonic_ms() + WEB_UPLOAD_RECV_MS;
    if (wait > deadline) wait = deadline;
    uint64_t want = length - have < sizeof piece ? length - have : sizeof piece;
    int64_t n = c.src->recv(c.src->ctx, piece, static_cast<size_t>(want), wait);
    if (n <= 0) return false;
    if (!got(piece, static_cast<size_t>(n))) return false;
    have += static_cast<uint64_t>(n);
  }
  return true;
}

bool upload_length_ok(const web_ctx& c) {
  return c.req->has_length && c.req->content_length >= 1 && c.req->content_length <= WEB_UPLOAD_MAX;
}

// A refused upload may still be arriving: end our side and read a bounded
// amount, so the refusal is not lost to a reset connection.
void refuse_upload(web_ctx& c, std::string_view status, std::string_view message) {
  web_bare(c, status, message);
  if (!c.src || c.out->fd < 0) return;
  (void)net_shutdown_send(c.out->fd);
  uint64_t held = c.req->body.size();
  uint64_t rest = c.req->has_length && c.req->content_length > held ? c.req->content_length - held : 0;
  http_drain(*c.src, rest, kiv_monotonic_ms() + HTTP_DRAIN_DEADLINE_MS);
}

struct free_deleter {
  void operator()(char* p) const { delete[] p; }
};

void route_import_bundle(web_ctx& c) {
  if (!upload_length_ok(c)) {
    refuse_upload(c, "400 Bad Request", "bad upload\n");
    return;
  }
  const size_t length = static_cast<size_t>(c.req->content_length);
  std::unique_ptr<char[], free_deleter> data(new (std::nothrow) char[length]);
  if (!data) {
    refuse_upload(c, "500 Internal Server Error", "out of memory\n");
    return;
  }
  std::string_view held = c.req->body;
  std::memcpy(data.get(), held.data(), held.size());
  size_t at = held.size();
  const int64_t deadline = http_upload_deadline(kiv_monotonic_ms(), length);
  if (!receive_rest(c, at, length, deadline, [&](const char* p, size_t n) {
        std::memcpy(data.get() + at, p, n);
        at += n;
        return true;
      })) {
    web_bare(c, "400 Bad Request", "import failed\n");
    return;
  }
  // Checked whole first: a file that is not a payload (a link list, a
  // bundle of a sync folder, a cut-off download) must not merge the part
  // of it that happens to read as records.
  long failed = 0;
  if (web_payload_check(data.get(), length) != 0 ||
      sync_import_plain(c.index, data.get(), length, &failed) != 0 || failed > 0) {
    web_bare(c, "400 Bad Request", "import failed\n");
    return;
  }
  web_ok_text(c, "merged\n");
}

void route_import_links(web_ctx& c) {
  if (!upload_length_ok(c)) {
    refuse_upload(c, "400 Bad Request", "bad upload\n");
    return;
  }
  const uint64_t length = c.req->content_length;
  std::unique_ptr<std::FILE, file_closer> f(kiv_tmpfile());
  bool ok = f != nullptr;
  std::string_view held = c.req->body;
  if (ok && !held.empty()) ok = std::fwrite(held.data(), 1, held.size(), f.get()) == held.size();
  if (ok) {
    ok = receive_rest(c, held.size(), length, http_upload_deadline(kiv_monotonic_ms(), length),
                      [&](const char* p, size_t n) { return std::fwrite(p, 1, n, f.get()) == n; });
  }
  if (ok) ok = std::fflush(f.get()) == 0;
  if (!ok) {
    web_bare(c, "400 Bad Request", "import failed\n");
    return;
  }
  long before = 0, after = 0;
  const bool counted = kiv_count_live(c.index->dir, &before) == 0;
  import_source src(fileno(f.get()));
  import_links_result res;
  int r = src.seek(0) == 0 ? import_links_src(c.index, src, res) : -6;
  long grown = 0;
  if (r == 0 && counted && kiv_count_live(c.index->dir, &after) == 0) grown = after - before;
  f.reset();
  if (r != 0) {
    const char* why =
        r == -4   ? "UTF-16 text: save it as UTF-8 first\n"
        : r == -2 ? "no url column: expected a Pocket, Instapaper or Raindrop .csv, or a bookmarks .html\n"
        : r == -5 ? "a zip: open it, then pick the .csv inside\n"
                  : "import failed\n";
    web_bare(c, "400 Bad Request", why);
    return;
  }
  // The marker is shown cut to 512 bytes, as the line always was.
  std::string line = "imported " + std::to_string(res.read) + " skipped " + std::to_string(res.skipped) +
                     " new " + std::to_string(grown) + " under ";
  line.append(std::string_view(res.marker).substr(0, 512)).append("\n");
  web_ok_text(c, line);
}

// ---------------------------------------------------------------- LAN sync

constexpr size_t kTokenSize = 33;  // 32 hexadecimal characters and a terminator
constexpr size_t kTagSize = 512;
constexpr size_t kHostMax = 128;
constexpr int kHostSeconds = 300;
constexpr int kJoinSeconds = 10;

enum : int { HOST_SYNCED = 0, HOST_HALF = 1, HOST_AGAIN = 2, HOST_RUNNING = -1, HOST_FAILED = -2 };

// What the host thread works on: its own copy is taken at start.
struct sync_args {
  char dir[KIV_PATH_MAX] = {};
  char token[kTokenSize] = {};
  int port = WEB_SYNC_PORT;
  char tag[kTagSize] = {};
};

// The server-wide state of the host run. Every field is read and written
// under `mu`, by the request thread and by the host thread (which writes
// the counts and its outcome just before it ends); `stop` is the host's
// own stop request, set when the server goes away.
struct sync_host_state {
  std::mutex mu;
  sync_args args;
  kiv_thread thread;
  int last = HOST_FAILED;
  char tagname[kTagSize] = {};
  uint32_t tagstat[3] = {};
  std::atomic<bool> stop{false};
  // A host still waiting when the server ends is told to stop and joined,
  // so the process never ends under a running thread.
  ~sync_host_state() {
    stop.store(true);
    if (thread.exists()) (void)thread.join();
    kivc_wipe(args.token, sizeof args.token);
  }
};

sync_host_state& host_state() {
  static sync_host_state st;
  return st;
}

// The host thread's job: its own handle on the index directory, one
// session, the outcome (0, 1, 2, or a failure).
int sync_host_run(sync_host_state* st) {
  sync_args a;
  {
    std::lock_guard<std::mutex> g(st->mu);
    a = st->args;
  }
  int outcome = HOST_FAILED;
  uint32_t counts[3] = {};
  auto index = std::make_unique<kiv_index>();
  if (kiv_open(index.get(), a.dir) == 0) {
    kiv_on_discard(index.get(), kiv_doc_discard_cb, index.get());
    sync_lan_control ctl;
    ctl.stop = &st->stop;
    int r = sync_serve_ctl(index.get(), a.port, a.token, a.tag[0] ? a.tag : nullptr, kHostSeconds, 1,
                           a.tag[0] ? counts : nullptr, &ctl);
    kiv_close(index.get());
    if (r == HOST_SYNCED || r == HOST_HALF || r == HOST_AGAIN) outcome = r;
  }
  kivc_wipe(a.token, sizeof a.token);
  if (a.tag[0]) {
    std::lock_guard<std::mutex> g(st->mu);
    std::memcpy(st->tagstat, counts, sizeof counts);
  }
  return outcome;
}

// Stores the outcome of an ended host run and wipes its token. Holds mu.
void sync_reap_locked(sync_host_state& st) {
  if (!st.thread.exists() || !st.thread.ended()) return;
  int r = st.thread.join();
  st.last = (r == HOST_SYNCED || r == HOST_HALF || r == HOST_AGAIN) ? r : HOST_FAILED;
  kivc_wipe(st.args.token, sizeof st.args.token);
}

// A tag given to a LAN route: absent, or one usable as a sync scope.
bool scope_ok(const web_ctx& c) { return !c.q->has_tag || kiv_scope_key_ok(c.q->tag) == 1; }

void route_sync_host(web_ctx& c) {
  if (!scope_ok(c) || c.q->tag.size() >= kTagSize) {
    web_bare(c, "400 Bad Request", "bad tag\n");
    return;
  }
  sync_host_state& st = host_state();
  std::unique_lock<std::mutex> g(st.mu);
  sync_reap_locked(st);
  if (st.thread.exists()) {
    g.unlock();
    web_bare(c, "409 Conflict", "a sync host is already waiting\n");
    return;
  }
  char token[kTokenSize];
  std::string address;
  if (kivc_token(token, sizeof token) != 0 || net_lan_address(address) != 0 || address.size() >= kHostMax ||
      std::strlen(c.index->dir) >= sizeof st.args.dir) {
    kivc_wipe(token, sizeof token);
    g.unlock();
    web_bare(c, "500 Internal Server Error", "could not start host\n");
    return;
  }
  st.args = sync_args();
  std::memcpy(st.args.dir, c.index->dir, std::strlen(c.index->dir) + 1);
  std::memcpy(st.args.token, token, sizeof token);
  st.args.port = WEB_SYNC_PORT;
  const std::string tag = c.q->has_tag ? c.q->tag : std::string();
  std::memcpy(st.args.tag, tag.c_str(), tag.size() + 1);
  st.stop.store(false);
  sync_host_state* sp = &st;
  if (st.thread.start([sp]() { return sync_host_run(sp); }) != 0) {
    kivc_wipe(st.args.token, sizeof st.args.token);
    kivc_wipe(token, sizeof token);
    g.unlock();
    web_bare(c, "500 Internal Server Error", "could not start host\n");
    return;
  }
  std::memset(st.tagstat, 0, sizeof st.tagstat);
  st.last = HOST_RUNNING;
  std::memcpy(st.tagname, tag.c_str(), tag.size() + 1);
  // The address is shorter than kHostMax and the token 32 characters, so
  // the answer always fits.
  char answer[256];
  int n = std::snprintf(answer, sizeof answer, "http://%s:%d\n%s\n", address.c_str(), WEB_SYNC_PORT, token);
  assert(n > 0 && static_cast<size_t>(n) < sizeof answer);
  kivc_wipe(token, sizeof token);
  g.unlock();
  web_ok_text(c, answer);
  kivc_wipe(answer, sizeof answer);
}

// "merged"/"synced" with the three counts of a tag sync: sent, arrived, gained.
std::string counted(std::string_view word, const uint32_t counts[3]) {
  std::string s(word);
  for (int i : {SYNC_COUNT_SENT, SYNC_COUNT_ARRIVED, SYNC_COUNT_GAINED})
    s.append(" ").append(std::to_string(counts[i]));
  return s.append("\n");
}

void route_sync_status(web_ctx& c) {
  sync_host_state& st = host_state();
  std::string word;
  {
    std::lock_guard<std::mutex> g(st.mu);
    sync_reap_locked(st);
    if (st.thread.exists())
      word = "waiting\n";
    else if (st.last == HOST_SYNCED && st.tagname[0])
      word = counted("synced", st.tagstat);
    else if (st.last == HOST_SYNCED)
      word = "synced\n";
    else if (st.last == HOST_HALF)
      word = "half\n";
    else if (st.last == HOST_AGAIN)
      word = "again\n";
    else
      word = "timeout\n";
  }
  web_ok_text(c, word);
}

void route_sync_join(web_ctx& c) {
  if (!scope_ok(c)) {
    web_bare(c, "400 Bad Request", "bad tag\n");
    return;
  }
  std::string_view body = c.req->body;
  size_t lf = body.find('\n');
  if (lf == std::string_view::npos) {
    web_ok_text(c, "bad url\n");
    return;
  }
  const std::string address(body.substr(0, lf));
  std::string_view tok = body.substr(lf + 1);
  while (!tok.empty() && blank_or_eol(tok.back())) tok.remove_suffix(1);
  // The token stays in the request buffer, which is wiped after the request.
  std::string token(tok);
  char host[kHostMax];
  int port = 0;
  if (sync_parse_url(address.c_str(), host, sizeof host, &port) != 0) {
    kivc_wipe(token.data(), token.size());
    web_ok_text(c, "bad url\n");
    return;
  }
  if (!c.q->far && sync_url_is_local(address.c_str()) == 0) {
    kivc_wipe(token.data(), token.size());
    web_ok_text(c, "not local\n");
    return;
  }
  std::string answer;
  if (c.q->has_tag) {
    uint32_t counts[3] = {};
    int r = sync_pull_tag(c.index, host, port, token.c_str(), c.q->tag.c_str(), kJoinSeconds, counts);
    answer = r == 0 ? counted("merged", counts) : r == 1 ? "half\n" : "could not connect or wrong token\n";
  } else {
    int r = sync_pull(c.index, host, port, token.c_str(), kJoinSeconds, 1);
    answer = r == 0 ? "merged\n" : r == 1 ? "half\n" : "could not connect or wrong token\n";
  }
  kivc_wipe(token.data(), token.size());
  web_ok_text(c, answer);
}

void route_sync_local(web_ctx& c) {
  if (!c.q->has_url) {
    web_ok_text(c, "bad url\n");
    return;
  }
  int r = sync_url_is_local(c.q->url.c_str());
  web_ok_text(c, r == 1 ? "local\n" : r == 0 ? "far\n" : "bad url\n");
}

void route_tag_count(web_ctx& c) {
  long items = 0, locked = 0;
  if (!c.q->has_tag || sync_tag_count(c.index, c.q->tag.c_str(), &items, &locked) != 0) {
    web_bare(c, "400 Bad Request", "bad tag\n");
    return;
  }
  web_ok_text(c, std::to_string(items) + " " + std::to_string(locked) + "\n");
}

struct route_entry {
  std::string_view method, path;
  web_route_fn fn;
};

constexpr route_entry kSyncRoutes[] = {
    {"GET", "/api/sync-folder", route_sync_folder_get}, {"POST", "/api/sync-folder", route_sync_folder_post},
    {"GET", "/api/export-bundle", route_export_bundle}, {"POST", "/api/import-bundle", route_import_bundle},
    {"POST", "/api/import-links", route_import_links},  {"POST", "/api/sync/host", route_sync_host},
    {"GET", "/api/sync/status", route_sync_status},     {"POST", "/api/sync/join", route_sync_join},
    {"GET", "/api/sync/local", route_sync_local},       {"GET", "/api/tag-count", route_tag_count},
};

// ---------------------------------------------------------------- payload check

// The text after "X|" split at its first BARS bars; the last field runs to
// the end. false when there are fewer bars.
bool split_fields(std::string_view line, int bars, std::string_view* out) {
  std::string_view rest = line.substr(2);
  for (int i = 0; i < bars; ++i) {
    size_t p = rest.find('|');
    if (p == std::string_view::npos) return false;
    out[i] = rest.substr(0, p);
    rest = rest.substr(p + 1);
  }
  out[bars] = rest;
  return true;
}

// A line of a kind this version does not know, as a newer writer makes
// them (a short upper-case kind and a time stamp): the reader passes it
// over without merging anything.
bool newer_kind(std::string_view line) {
  size_t bar = line.find('|');
  if (bar == std::string_view::npos || bar < 1 || bar > 3 || (line[0] >= '0' && line[0] <= '9')) return false;
  for (size_t i = 0; i < bar; ++i)
    if (!((line[i] >= 'A' && line[i] <= 'Z') || (line[i] >= '0' && line[i] <= '9'))) return false;
  std::string_view t = line.substr(bar + 1);
  auto dig = [&](size_t i) { return i < t.size() && t[i] >= '0' && t[i] <= '9'; };
  return dig(0) && dig(1) && dig(2) && dig(3) && t.size() > 10 && t[4] == '-' && dig(5) && dig(6) &&
         t[7] == '-' && dig(8) && dig(9) && t[10] == 'T';
}

// One machine line (not a document line): its kind and its fields.
bool stream_line_ok(std::string_view line) {
  std::string_view f[3];
  if (line.size() < 2 || line[1] != '|') return newer_kind(line);
  switch (line[0]) {
    case 'C':
    case 'D':
      return split_fields(line, 1, f) && hist_hash_ok(f[1]);
    case 'A':
      return split_fields(line, 2, f);
    case 'E':
    case 'M':
    case 'K':
    case 'T':
      return split_fields(line, 2, f) && hist_hash_ok(f[1]);
    default:
      return newer_kind(line);
  }
}

// A document line "B|blobs/NAME|SIZE" at P (LINE without its line feed):
// the size of its body, or -1.
int64_t doc_line_size(std::string_view line) {
  if (line.size() + 1 > kDocLineMax) return -1;
  return sync_doc_head(line.substr(2), nullptr);
}

}  // namespace

int web_payload_check(const char* p, size_t len) {
  if (!p || len == 0) return -1;
  if (len > 3 && std::memcmp(p, "KIVB", 4) == 0) return -1;
  const unsigned char first = static_cast<unsigned char>(p[0]);
  size_t at = 0;
  if (first == SYNC_PAYLOAD_VERSION)
    at = 1;
  else if (first < 0x20)
    return -1;
  // Invariant: AT is the start of a line (or LEN).
  while (at < len) {
    const char* lf = static_cast<const char*>(std::memchr(p + at, '\n', len - at));
    const size_t end = lf ? static_cast<size_t>(lf - p) : len;
    std::string_view line(p + at, end - at);
    size_t next = lf ? end + 1 : len;
    if (line.size() > kStreamLineMax || line.find('\0') != std::string_view::npos) return -1;
    if (line.empty() || line[0] == '#') {
      at = next;
      continue;
    }
    if (line.size() >= 2 && line[0] == 'B' && line[1] == '|') {
      int64_t size = doc_line_size(line);
      if (size < 0 || !lf || static_cast<uint64_t>(size) > len - next) return -1;
      next += static_cast<size_t>(size);
    } else if (!stream_line_ok(line)) {
      return -1;
    }
    at = next;
  }
  return 0;
}

web_route_fn web_sync_route_find(std::string_view method, std::string_view path) {
  for (const route_entry& r : kSyncRoutes)
    if (r.method == method && r.path == path) return r.fn;
  return nullptr;
}
