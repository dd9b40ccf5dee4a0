// lan.cpp - the LAN exchange: addresses, the challenge and answer, sealed
// payloads, the host and the peer, and their command-line front ends.
#include "sync/lan.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/key.h"
#include "platform/log.h"
#include "platform/net.h"
#include "platform/platform.h"
#include "platform/tty.h"
#include "secrets/kiv_crypto.h"
#include "sync/sync.h"
#include "sync/tag.h"

namespace {

// The labels of the derivations: fixed, distinct, the same on every device.
constexpr char kAnswerLabel[] = "kiv lan answer 1";
constexpr char kSealLabel[] = "kiv lan sealing1";
constexpr char kTagFirstLabel[] = "kiv tag token 1";
constexpr char kTagPieceLabel[] = "kiv tag piece one";
constexpr char kTagLengthLabel[] = "kiv tag length 1";
// The lengths are pinned at compile time because every label goes into a key derivation. Changing
// one byte gives different keys, and this device could then no longer exchange with one that still
// has the old label.
static_assert(sizeof kAnswerLabel - 1 == 16 && sizeof kSealLabel - 1 == 16);
static_assert(sizeof kTagFirstLabel - 1 == 15 && sizeof kTagPieceLabel - 1 == 17 &&
              sizeof kTagLengthLabel - 1 == 16);

// Printed in the peer's command when no LAN address is found; the user has to replace it by hand.
constexpr const char* kPlaceholder = "<this-device-ip>";
constexpr const char* kTagRefused =
    "sync: --just takes one tag of at most 255 bytes: no blank, comma or '|',\n"
    "      no leading '-', and not a due: tag\n";
// Connections are served one after another, so others may queue here while one is being asked for
// its answer.
constexpr int kBacklog = 16;
// The longest a raised stop flag can go unseen while the host waits for a connection.
constexpr int64_t kPollMs = 200;
// Far enough away to mean no deadline, yet a quarter of the range, so adding a wait to it would
// not overflow.
constexpr int64_t kNoDeadline = INT64_MAX / 4;

// Test programs may shorten these (kiv_fault_limit_ms); the shipped program
// always uses the values given.
int64_t answer_ms() { return kiv_fault_limit_ms("KIV_TEST_ANSWER_MS", SYNC_ANSWER_SECONDS * 1000LL); }
// Zero seconds gives 0, which serve_core takes as no limit and pull_core takes as a request to
// fall back on its own default.
int64_t cli_ms(int seconds) { return kiv_fault_limit_ms("KIV_TEST_LAN_MS", seconds * 1000LL); }

// Wipes a string's bytes before it goes.
void wipe(std::string& s) {
  // The bytes go first: clear() only resets the length and would leave the old text in memory.
  if (!s.empty()) kivc_wipe(s.data(), s.size());
  s.clear();
}

// A short secret text held in a wiped array.
struct secret_text {
  // Holds at most 127 bytes and a terminator.
  char text[128] = {};
  size_t len = 0;
  secret_text() = default;
  // Not copyable, so a secret stays in the one array whose destructor wipes it.
  secret_text(const secret_text&) = delete;
  secret_text& operator=(const secret_text&) = delete;
  ~secret_text() { kivc_wipe(text, sizeof text); }
  bool set(std::string_view s) {
    // The terminator needs a byte: 127 characters fit, 128 are refused. A token that is too long
    // therefore fails in exchange_secret, before any connection is opened.
    if (s.size() >= sizeof text) return false;
    std::memcpy(text, s.data(), s.size());
    text[s.size()] = 0;
    len = s.size();
    return true;
  }
};

// A missing control block or flag means the exchange cannot be stopped from outside. Relaxed order
// is enough because the flag is only a signal to leave; no other data is read on the strength of
// it.
bool stopped(const sync_lan_control* ctl) {
  return ctl && ctl->stop && ctl->stop->load(std::memory_order_relaxed);
}

// Most significant byte first whatever the machine's own order: 70,000 (0x00011170) goes out as 00
// 01 11 70.
void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Each byte is widened before its shift; a plain p[0] would become a signed int, and a value of
// 128 or more shifted by 24 would run into the sign bit.
uint32_t get_be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Receives exactly N bytes; each wait for more is bounded by IO_MS (0: no
// bound), restarted whenever bytes arrive. 0, or -1 when the connection
// ends, fails or stalls first.
int read_all(int fd, void* buf, size_t n, int64_t io_ms) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    int64_t deadline = io_ms > 0 ? kiv_monotonic_ms() + io_ms : kNoDeadline;
    int64_t r = net_recv(fd, p, n, deadline);
    if (r <= 0) return -1;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return 0;
}

// Receives exactly N bytes before DEADLINE (monotonic), however they
// trickle in. 0 / -1.
int read_all_by(int fd, void* buf, size_t n, int64_t deadline) {
  uint8_t* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    int64_t r = net_recv(fd, p, n, deadline);
    if (r <= 0) return -1;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return 0;
}

// Clamps to 2,000,000,000 so the cast to int cannot overflow. Zero or less is passed on as 0, the
// value host_limits uses for no limit.
int send_timeout(int fd, int64_t ms) {
  return net_set_send_timeout(fd, ms > 0 ? static_cast<int>(ms > 2000000000 ? 2000000000 : ms) : 0);
}

// The secret an exchange runs on: the token itself, or the tag token.
int exchange_secret(const char* token, const char* tag, secret_text& out) {
  if (!token || !*token) return -1;
  // Without a tag the token itself is the secret; set() fails when it does not fit.
  if (!tag || !*tag) return out.set(token) ? 0 : -1;
  // The tag is mixed into the secret, so two devices that name different tags fail the challenge
  // even with the same token. The derived text is wiped here once OUT holds its own copy.
  char t[SYNC_TAG_TOKEN_CHARS + 1];
  if (sync_tag_token(token, tag, t, sizeof t) != 0) return -1;
  bool ok = out.set(t);
  kivc_wipe(t, sizeof t);
  return ok ? 0 : -1;
}

// Both sides compute this: the peer to send it, the host to compare. It is keyed by the secret and
// covers the challenge, so the token itself never crosses the network.
int answer_of(const secret_text& secret, const uint8_t challenge[SYNC_CHALLENGE], uint8_t out[SYNC_ANSWER]) {
  return kivc_subkey(secret.text, secret.len, kAnswerLabel, challenge, SYNC_CHALLENGE, out) == 0 ? 0 : -1;
}

// This device's payload (the plain one, or the tag payload), sealed. SENT
// gets the tag payload's A lines. 0 / -1.
int sealed_payload(kiv_index* index, const secret_text& secret, const char* tag, kivc_bytes& sealed,
                   long* sent) {
  // Holds the exported records in the clear, so every way out of this function wipes it first.
  std::string plain;
  int r = (tag && *tag) ? export_plain_tag(index, tag, plain, sent) : sync_export_plain(index, plain);
  if (r != 0) {
    wipe(plain);
    return -1;
  }
  kivc_key key;
  // open_payload repeats this derivation exactly, with the same label and no extra input. Change
  // one without the other and no payload opens. The label differs from the answer's, so the answer
  // sent in the clear is not the sealing key.
  r = kivc_subkey(secret.text, secret.len, kSealLabel, nullptr, 0, key.bytes);
  if (r == 0) r = kivc_seal_key(key.bytes, plain.data(), plain.size(), sealed);
  wipe(plain);
  if (r != 0) return -1;
  // The same cap that recv_sealed applies, so an oversized payload is reported on the device that
  // owns it instead of being refused by the other one.
  if (sealed.size() > SYNC_WIRE_MAX) {
    kiv_diagf("sync: index too large (%zu bytes > %lu-byte cap)\n", sealed.size(),
              static_cast<unsigned long>(SYNC_WIRE_MAX));
    return -1;
  }
  return 0;
}

// Opens a received sealed payload and merges it. 0; -2 a payload version
// this does not read; -1 it did not open or did not merge.
int open_payload(kiv_index* index, const secret_text& secret, const char* tag, const kivc_bytes& sealed,
                 long* arrived, long* gained) {
  kivc_key key;
  if (kivc_subkey(secret.text, secret.len, kSealLabel, nullptr, 0, key.bytes) != 0) return -1;
  kivc_bytes plain;
  // Unsealing comes before any import, so bytes that do not open under this secret never reach the
  // index.
  if (kivc_unseal_key(key.bytes, sealed.data(), sealed.size(), plain) != 0) {
    kiv_diag(
        "sync: the other device's payload did not open (wrong token, or it was changed); nothing was "
        "merged\n");
    return -1;
  }
  // The import's own result is handed on, which is how -2 reaches the callers. ARRIVED and GAINED
  // are passed only to the tag import; for a whole index they keep the caller's zeros.
  if (tag && *tag) return import_plain_tag(index, tag, plain.data(), plain.size(), arrived, gained);
  return sync_import_plain(index, plain.data(), plain.size());
}

// Sends N and the sealed payload. 0 / -1.
int send_sealed(int fd, const kivc_bytes& sealed) {
  // On the wire a payload is four length bytes, then that many sealed bytes; recv_sealed reads
  // them in the same order.
  uint8_t len[4];
  put_be32(len, static_cast<uint32_t>(sealed.size()));
  if (net_send_all(fd, len, sizeof len) != 0) return -1;
  return net_send_all(fd, sealed.data(), sealed.size());
}

// Receives a length and the sealed payload it announces; the length is
// checked before anything is allocated. 0 / -1.
int recv_sealed(int fd, int64_t io_ms, kivc_bytes& sealed) {
  uint8_t len[4];
  if (read_all(fd, len, sizeof len, io_ms) != 0) return -1;
  uint32_t n = get_be32(len);
  // The length comes from the other device before its payload has been opened, so it is held to 1
  // through SYNC_WIRE_MAX before it sizes a buffer.
  if (n == 0 || n > SYNC_WIRE_MAX) {
    kiv_diagf("sync: the other device announced %lu bytes (1 to %lu are taken); nothing was merged\n",
              static_cast<unsigned long>(n), static_cast<unsigned long>(SYNC_WIRE_MAX));
    return -1;
  }
  if (kivc_resize(sealed, n) != 0) return -1;
  return read_all(fd, sealed.data(), n, io_ms);
}

// Milliseconds, with three different scopes: wait_ms runs once over the whole search for a peer,
// io_ms starts again with each wait, and answer_ms covers one connection's challenge round.
struct host_limits {
  int64_t wait_ms;    // for peers (0: no limit)
  int64_t io_ms;      // each wait of the exchange (0: no limit)
  int64_t answer_ms;  // from accepting a connection to its answer
};

// The host. Results as sync_serve.
int serve_core(kiv_index* index, int port, const char* token, const char* tag, const host_limits& lim,
               int twoway, uint32_t* counts, const sync_lan_control* ctl) {
  // Port 0 is accepted here, which lets the system pick a free port; the one it chose is published
  // through ctl->bound_port.
  if (!index || !token || !*token || port < 0 || port > 65535) return -1;
  bool tagged = tag && *tag;
  if (tagged && !kiv_scope_key_ok(tag)) return -1;
  secret_text secret;
  if (exchange_secret(token, tag, secret) != 0) return -1;
  // Remembered so the end of the exchange can tell whether the merge changed this count, which
  // turns the result from 0 into 2.
  long survived = index->survived;
  kiv_net_init();
  unique_fd listener;
  int l = net_listen(port, false, kBacklog, listener);
  if (l == -2) return -2;
  if (l != 0) return -1;
  // Stored only once the socket is listening, so a thread that waits for the number can connect as
  // soon as it sees it.
  if (ctl && ctl->bound_port) ctl->bound_port->store(net_local_port(listener.get()));
  int64_t deadline = lim.wait_ms > 0 ? kiv_monotonic_ms() + lim.wait_ms : kNoDeadline;
  int wrong = 0;
  bool warned = false;
  const char* or_tag = tagged ? " or tag" : "";
  // Before the right answer, a connection that fails is dropped and the loop goes on; after it,
  // every path returns. One call therefore exchanges records with at most one peer.
  for (;;) {
    if (stopped(ctl)) return -1;
    int64_t now = kiv_monotonic_ms();
    // Tested on every round, so a run of dropped connections cannot stretch the overall limit.
    if (now >= deadline) return -1;
    int64_t until = deadline;
    // With a stop flag the wait is cut into slices of at most 200 ms, so the flag is looked at
    // between them; without one, a single wait lasts up to the deadline.
    if (ctl && ctl->stop && until > now + kPollMs) until = now + kPollMs;
    int w = net_wait_readable(listener.get(), until);
    if (w < 0) return -1;
    // Either a slice or the whole limit ran out; the tests at the top of the loop decide which.
    if (w == 0) continue;
    unique_fd conn;
    if (net_accept(listener.get(), conn) != 0) return -1;
    // The challenge and its answer have a short limit of their own, so a
    // connection that never answers is dropped and the next one served.
    uint8_t challenge[SYNC_CHALLENGE];
    uint8_t got[SYNC_ANSWER], want[SYNC_ANSWER];
    // A destructor does the wiping because this body is left by several continue and return
    // statements, and each of them must clear all three arrays.
    struct wiper {
      uint8_t *a, *b, *c;
      ~wiper() {
        kivc_wipe(a, SYNC_CHALLENGE);
        kivc_wipe(b, SYNC_ANSWER);
        kivc_wipe(c, SYNC_ANSWER);
      }
    } wipe_all{challenge, got, want};
    // One limit for the whole of it, so an answer trickled a byte at a
    // time cannot hold the host either.
    int64_t answer_by = kiv_monotonic_ms() + lim.answer_ms;
    // New for each connection, so an answer made for an earlier challenge does not fit this one.
    // Without random bytes there is no usable challenge, and the hosting ends.
    if (kivc_random(challenge, sizeof challenge) != 0) return -1;
    (void)send_timeout(conn.get(), lim.answer_ms);
    if (net_send_all(conn.get(), challenge, sizeof challenge) != 0) continue;
    if (read_all_by(conn.get(), got, sizeof got, answer_by) != 0) continue;
    // A failure here is this device's own, not the peer's, so it ends the hosting instead of
    // waiting for another connection.
    if (answer_of(secret, challenge, want) != 0) return -1;
    if (!kivc_verify(got, want)) {
      // Said once per hosting, however many wrong answers follow.
      if (!warned) kiv_diagf("sync: a device answered with the wrong token%s; still waiting.\n", or_tag);
      warned = true;
      // Only a tagged hosting counts. Connections that closed or stalled before a full answer were
      // dropped above and do not add to the count.
      if (tagged && ++wrong >= SYNC_TAG_WRONG_MAX) {
        kiv_diagf("sync: %d wrong answers; this code is spent.\n", SYNC_TAG_WRONG_MAX);
        return -1;
      }
      continue;
    }
    // The right peer: this hosting ends with it, whatever happens now.
    (void)send_timeout(conn.get(), lim.io_ms);
    kivc_bytes mine;
    long sent = 0;
    // Built only after the right answer, so a stranger's connection costs no export, and before
    // the peer's records arrive, so none of them are sent back.
    if (sealed_payload(index, secret, tag, mine, &sent) != 0) return -1;
    if (counts && tagged) counts[SYNC_COUNT_SENT] = static_cast<uint32_t>(sent);
    if (send_sealed(conn.get(), mine) != 0) return -1;
    // A tagged exchange goes both ways whatever TWOWAY says; a one-way host is finished once its
    // payload is sent.
    if (!twoway && !tagged) return 0;
    kivc_bytes theirs;
    // From here on failures give 1 instead of -1: this device's payload has been sent and only the
    // way back is incomplete. That includes a payload version this device does not read.
    if (recv_sealed(conn.get(), lim.io_ms, theirs) != 0) return 1;
    long arrived = 0, gained = 0;
    if (open_payload(index, secret, tag, theirs, &arrived, &gained) != 0) return 1;
    if (counts && tagged) {
      counts[SYNC_COUNT_ARRIVED] = static_cast<uint32_t>(arrived);
      counts[SYNC_COUNT_GAINED] = static_cast<uint32_t>(gained);
    }
    return index->survived != survived ? 2 : 0;
  }
}

// The peer. Results as sync_pull.
int pull_core(kiv_index* index, const char* host, int port, const char* token, const char* tag, int seconds,
              int64_t limit_ms, int twoway, uint32_t* counts, const sync_lan_control* ctl) {
  // Unlike the host, the peer needs a real port, so 0 is refused.
  if (!index || !host || !*host || !token || !*token || port <= 0 || port > 65535) return -1;
  bool tagged = tag && *tag;
  if (tagged && !kiv_scope_key_ok(tag)) return -1;
  secret_text secret;
  if (exchange_secret(token, tag, secret) != 0) return -1;
  kiv_net_init();
  std::string addr;
  if (net_resolve_ipv4(host, addr) != 0) return -1;
  // An explicit limit wins, then a positive number of seconds, then the default: LIMIT_MS 0 with
  // 30 seconds gives 30,000 ms.
  int64_t ms =
      limit_ms > 0 ? limit_ms : (seconds > 0 ? seconds * 1000LL : SYNC_PULL_DEFAULT_SECONDS * 1000LL);
  // This deadline covers connecting only. Once connected, the same number of milliseconds bounds
  // each wait for bytes separately.
  int64_t deadline = kiv_monotonic_ms() + ms;
  unique_fd conn;
  // Retrying lets the peer be started a moment before the host is listening. The attempts, the
  // deadline and the stop flag each end the loop.
  for (int attempt = 0; attempt < SYNC_CONNECT_ATTEMPTS && !stopped(ctl); ++attempt) {
    if (kiv_monotonic_ms() >= deadline) break;
    if (net_connect(addr, port, deadline, conn) == 0) break;
    // Clears whatever a failed attempt left, so a valid descriptor after the loop means a
    // connection was made.
    conn.reset();
    kiv_sleep_ms(100);
  }
  if (!conn.valid()) return -1;
  (void)send_timeout(conn.get(), ms);
  uint8_t challenge[SYNC_CHALLENGE], answer[SYNC_ANSWER];
  struct wiper {
    uint8_t *a, *b;
    ~wiper() {
      kivc_wipe(a, SYNC_CHALLENGE);
      kivc_wipe(b, SYNC_ANSWER);
    }
  } wipe_all{challenge, answer};
  // The host speaks first: challenge in, answer out, then the host's payload in.
  if (read_all(conn.get(), challenge, sizeof challenge, ms) != 0) return -1;
  if (answer_of(secret, challenge, answer) != 0) return -1;
  if (net_send_all(conn.get(), answer, sizeof answer) != 0) return -1;
  kivc_bytes theirs;
  // A wrong token shows up here: the host drops the connection without a message, so the length
  // never arrives and the result is -1.
  if (recv_sealed(conn.get(), ms, theirs) != 0) return -1;
  // A tag payload is built before anything of the host's is merged, so only
  // this device's own records under the tag go back.
  kivc_bytes mine;
  long sent = 0;
  if (tagged) {
    if (sealed_payload(index, secret, tag, mine, &sent) != 0) return -1;
    if (counts) counts[SYNC_COUNT_SENT] = static_cast<uint32_t>(sent);
  }
  long arrived = 0, gained = 0;
  int m = open_payload(index, secret, tag, theirs, &arrived, &gained);
  // Stored before the result is tested, so the caller's counts are filled in even when the merge
  // failed.
  if (counts && tagged) {
    counts[SYNC_COUNT_ARRIVED] = static_cast<uint32_t>(arrived);
    counts[SYNC_COUNT_GAINED] = static_cast<uint32_t>(gained);
  }
  // Nothing goes back after a failed merge; a host that expects a payload then sees the connection
  // end and reports 1.
  if (m != 0) return m;
  if (!twoway && !tagged) return 0;
  // Built after the merge, so what just arrived goes back with it.
  if (!tagged && sealed_payload(index, secret, tag, mine, nullptr) != 0) return 1;
  // The host's records are already merged here, so a failed send is the half-finished result 1,
  // not -1.
  if (send_sealed(conn.get(), mine) != 0) return 1;
  return 0;
}

// ---------------------------------------------------------------- addresses

bool dotted_ipv4(std::string_view h, uint32_t& out) {
  uint32_t v = 0;
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= h.size() || h[i] != '.') return false;
      ++i;
    }
    size_t start = i;
    unsigned n = 0;
    // Reads at most four digits, so N stays at 9,999 or less; a fourth digit is taken only so that
    // the length test below can refuse it.
    while (i < h.size() && h[i] >= '0' && h[i] <= '9' && i - start < 4)
      n = n * 10 + static_cast<unsigned>(h[i++] - '0');
    size_t digits = i - start;
    // A leading zero is refused because some parsers read such a part as octal: "0" passes, "010"
    // does not.
    if (digits < 1 || digits > 3 || (digits > 1 && h[start] == '0') || n > 255) return false;
    v = v << 8 | n;
  }
  // Anything left after the fourth part, as in "10.0.0.1.example", makes it a name and not an
  // address.
  if (i != h.size()) return false;
  out = v;
  return true;
}

bool ends_with_nocase(std::string_view s, std::string_view suffix) {
  if (s.size() <= suffix.size()) return false;  // at least one character before it
  std::string_view tail = s.substr(s.size() - suffix.size());
  for (size_t i = 0; i < suffix.size(); ++i) {
    // Only the tail is folded to lower case, so SUFFIX must be given in lower case already.
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// ASCII only and independent of the locale, unlike isalpha.
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The tag as the printed command gives it: as it is when every byte is
// safe in a shell word, else between single quotes.
std::string shell_word(std::string_view tag) {
  bool plain = true;
  for (char ch : tag) {
    auto c = static_cast<unsigned char>(ch);
    if (!(is_letter(ch) || (c >= '0' && c <= '9') || std::strchr("%+-./:=@_", ch) || c >= 128)) plain = false;
    // strchr also finds the terminator of its own list, so the test above lets a zero byte
    // through; this one catches it.
    if (c == 0) plain = false;
  }
  if (plain) return std::string(tag);
  std::string out = "'";
  for (char ch : tag) {
    // A tag of 255 single quotes, the longest case, has reached 1 + 4 * 254 = 1,017 bytes before
    // its last one, so a tag of that length is never cut. Longer input stops early but still gets
    // its closing quote.
    if (out.size() > 1018) break;
    // Nothing can be escaped inside single quotes, so the word is closed, an escaped quote added,
    // and the word opened again: a'b becomes 'a'\''b'.
    if (ch == '\'')
      out += "'\\''";
    else
      out.push_back(ch);
  }
  out.push_back('\'');
  return out;
}

// ---------------------------------------------------------------- front ends

// The line that ends a finished exchange, from either side: a tag-scoped
// one gives its counts (it adds only, so nothing was deleted); a whole one
// marks this index as having met a peer and says `whole`.
int exchange_done(kiv_index* index, const char* tag, const uint32_t counts[3], const char* whole) {
  // COUNTS is read by position, so 0, 1 and 2 must stay in step with SYNC_COUNT_SENT,
  // SYNC_COUNT_ARRIVED and SYNC_COUNT_GAINED, under which the cores store them.
  if (tag) {
    std::printf(
        "sync: tag %s: %ld sent, %ld arrived, %ld already here gained the tag. Nothing was deleted.\n", tag,
        static_cast<long>(counts[0]), static_cast<long>(counts[1]), static_cast<long>(counts[2]));
  } else {
    (void)sync_mark_peered(index);
    std::printf("%s", whole);
  }
  return 0;
}

// The tag, the token and the port are all tried before the command is printed, so the user is not
// told to run it on the other device when this one cannot serve.
int serve_lan_core(kiv_index* index, int port, int seconds, int twoway, const char* tag) {
  // Here a non-null pointer alone means tagged, so an empty tag still goes through the check
  // below.
  bool tagged = tag != nullptr;
  if (tagged && !kiv_scope_key_ok(tag)) {
    kiv_diag(kTagRefused);
    return -1;
  }
  char token[SYNC_TOKEN_CHARS + 1];
  // Clears the token on every return, including the early ones.
  struct token_wiper {
    char* t;
    ~token_wiper() { kivc_wipe(t, SYNC_TOKEN_CHARS + 1); }
  } wipe_token{token};
  if (kivc_token(token, sizeof token) != 0) {
    kiv_diag("sync: cannot generate a token\n");
    return -1;
  }
  std::string addr;
  if (net_lan_address(addr) != 0) addr = kPlaceholder;
  {
    // Tries the port and releases it at the end of this block, so serve_core can listen on it
    // again. serve_core's own result still decides.
    unique_fd probe;
    if (net_listen(port, false, 1, probe) != 0) {
      kiv_diagf("sync: port %d is in use (another host? pick another port)\n", port);
      return -1;
    }
  }
  int64_t wait = cli_ms(seconds);
  // Rounded up to whole seconds: 1,500 ms prints as 2, and a limit below one second prints as 1
  // instead of 0.
  std::printf("KIV LAN sync: serving one peer for up to %ds. On the other device run:\n\n",
              static_cast<int>((wait + 999) / 1000));
  if (tagged) {
    std::printf("    kiv --sync http://%s:%d --token %s --just %s\n\n", addr.c_str(), port, token,
                shell_word(tag).c_str());
    tag_announce(index, tag);
  } else {
    std::printf("    kiv %s http://%s:%d --token %s\n\n", twoway ? "--sync" : "--import", addr.c_str(), port,
                token);
  }
  (void)std::fflush(stdout);
  uint32_t counts[3] = {0, 0, 0};
  // The same time serves as the overall limit and as the limit of each wait, so a peer that
  // answers just before the deadline can still finish its exchange.
  host_limits lim{wait, wait, answer_ms()};
  int r = serve_core(index, port, token, tag, lim, twoway, counts, nullptr);
  if (r == 1) {
    kiv_diag(
        "sync: the other device got your records, but its own did not come back.\n"
        "      Nothing was lost. Run the same command again to finish.\n");
    return 1;
  }
  if (r == 2) {
    std::printf(
        "sync: exchanged with a peer. A record here outlived a delete that\n"
        "      arrived in this round, and that news could not go out until the\n"
        "      next one -- run the same command once more so both devices match.\n");
    return 2;
  }
  if (r == 0) {
    // A one-way host only saw its payload leave; the peer merges it.
    return exchange_done(index, tag, counts,
                         twoway ? "sync: a peer pulled and merged successfully.\n"
                                : "sync: this index was sent to a peer; the peer merges it on its side.\n");
  }
  // Every negative result ends here, -2 from the listener included.
  kiv_diag("sync: no peer completed (timeout, wrong token, or error)\n");
  return -1;
}

int pull_url_core(kiv_index* index, const char* url, const char* token, int seconds, int twoway,
                  const char* tag) {
  bool tagged = tag != nullptr;
  if (tagged && !kiv_scope_key_ok(tag)) {
    kiv_diag(kTagRefused);
    return -1;
  }
  if (!url || !*url || !token || !*token) {
    kiv_diag("sync: needs <url> and --token TOKEN\n");
    return -1;
  }
  char host[256];
  int port = 0;
  if (sync_parse_url(url, host, sizeof host, &port) != 0) {
    kiv_diagf("sync: bad url '%s'\n", url);
    return -1;
  }
  // Declared at this level because TOKEN may point into it until pull_core returns; its destructor
  // then wipes what was typed.
  secret_text typed;
  if (std::strcmp(token, "-") == 0) {
    // Read without echo, so the token is neither shown nor kept in the
    // shell's history.
    int n = kiv_tty_prompt("token: ", true, typed.text, sizeof typed.text);
    // Covers a failed prompt and an empty line alike.
    if (n <= 0) {
      kiv_diag("sync: no token was read from the terminal\n");
      return -1;
    }
    typed.len = static_cast<size_t>(n);
    // Terminated here because pull_core takes the token as a C string.
    typed.text[n] = 0;
    token = typed.text;
  }
  int64_t ms = cli_ms(seconds);
  uint32_t counts[3] = {0, 0, 0};
  int r;
  if (tagged) {
    tag_announce(index, tag);
    (void)std::fflush(stdout);
    // A tagged pull is two-way in every case, so the tag's records from this device go back too.
    r = pull_core(index, host, port, token, tag, seconds, ms, 1, counts, nullptr);
  } else {
    r = pull_core(index, host, port, token, nullptr, seconds, ms, twoway, nullptr, nullptr);
  }
  // In pull_core only the import's result can be -2, so the payload did open and the token was
  // right.
  if (r == -2) {
    kiv_diag("sync: the other device runs a different KIV version -- update both.\n");
    return -1;
  }
  if (r == 1) {
    kiv_diagf(
        "sync: got %s:%d's records, but could not send yours back.\n"
        "      Nothing was lost. Run the same command again to finish.\n",
        host, port);
    return 1;
  }
  if (r == 0) {
    // Large enough for the longest line: 21 characters of words, a host of 255, a colon, five port
    // digits and a line feed make 283.
    char whole[320];
    (void)std::snprintf(whole, sizeof whole, "sync: %s %s:%d\n", twoway ? "converged with" : "merged from",
                        host, port);
    return exchange_done(index, tag, counts, whole);
  }
  kiv_diagf("sync: exchange with %s:%d failed (wrong token, timeout, or no server there%s)\n", host, port,
            tagged ? ", or the host is not syncing this tag" : "");
  return -1;
}

}  // namespace

// ---------------------------------------------------------------- public

int sync_serve_ctl(kiv_index* index, int port, const char* token, const char* tag, int seconds, int twoway,
                   uint32_t* counts, const sync_lan_control* ctl) {
  // Zero or negative seconds means no limit, both for finding a peer and for each wait; the answer
  // keeps its own limit.
  int64_t ms = seconds > 0 ? seconds * 1000LL : 0;
  host_limits lim{ms, ms, answer_ms()};
  return serve_core(index, port, token, tag, lim, twoway, counts, ctl);
}

int sync_serve(kiv_index* index, int port, const char* token, int seconds, int twoway) {
  // Port 0 is refused because this form has no control block through which the caller could learn
  // the chosen port.
  if (port < 1) return -1;
  return sync_serve_ctl(index, port, token, nullptr, seconds, twoway, nullptr, nullptr);
}

int sync_serve_tag(kiv_index* index, int port, const char* token, const char* tag, int seconds,
                   uint32_t* counts) {
  // An empty tag has to stop here: serve_core would take it as no tag and send the whole index.
  if (port < 1 || !tag || !*tag) return -1;
  return sync_serve_ctl(index, port, token, tag, seconds, 1, counts, nullptr);
}

int sync_pull_ctl(kiv_index* index, const char* host, int port, const char* token, const char* tag,
                  int seconds, int twoway, uint32_t* counts, const sync_lan_control* ctl) {
  // The 0 is the explicit limit, so SECONDS or the default decides.
  return pull_core(index, host, port, token, tag, seconds, 0, twoway, counts, ctl);
}

int sync_pull(kiv_index* index, const char* host, int port, const char* token, int seconds, int twoway) {
  return pull_core(index, host, port, token, nullptr, seconds, 0, twoway, nullptr, nullptr);
}

int sync_pull_tag(kiv_index* index, const char* host, int port, const char* token, const char* tag,
                  int seconds, uint32_t* counts) {
  // Refused for the same reason as in sync_serve_tag: pull_core would treat an empty tag as a
  // whole-index exchange.
  if (!tag || !*tag) return -1;
  return pull_core(index, host, port, token, tag, seconds, 0, 1, counts, nullptr);
}

int sync_parse_url(const char* url, char* host_out, size_t size, int* port) {
  // Two bytes are the least that hold a one-character host and its terminator.
  if (!url || !host_out || size < 2 || !port) return -1;
  host_out[0] = 0;
  std::string_view u(url);
  if (u.substr(0, 7) == "http://")
    u.remove_prefix(7);
  else if (u.substr(0, 8) == "https://")
    u.remove_prefix(8);
  size_t slash = u.find('/');
  std::string_view h = u.substr(0, slash);
  // This cut is what keeps the copy and the terminator at the end within SIZE.
  if (h.size() > size - 1) h = h.substr(0, size - 1);
  int p = SYNC_LAN_PORT;
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos) {
    // The port as atoi reads it: leading digits, the rest ignored.
    std::string_view digits = h.substr(colon + 1);
    // The loop stops once V passes 65,535, so V never exceeds 655,359 and cannot overflow. "70000"
    // is refused as too large, and a colon without digits leaves 0, refused as well.
    long v = 0;
    size_t i = 0;
    while (i < digits.size() && digits[i] >= '0' && digits[i] <= '9' && v <= 65535)
      v = v * 10 + (digits[i++] - '0');
    if (v < 1 || v > 65535) return -1;
    p = static_cast<int>(v);
    h = h.substr(0, colon);
  }
  // Catches an empty URL and one with only a port, such as ":8080".
  if (h.empty()) return -1;
  std::memcpy(host_out, h.data(), h.size());
  host_out[h.size()] = 0;
  *port = p;
  return 0;
}

int sync_url_is_local(const char* url) {
  // Judges by the text alone, without looking the name up: 1 local, 0 not known to be local, -1
  // when the URL does not parse.
  char host[1024];
  int port = 0;
  if (sync_parse_url(url, host, sizeof host, &port) != 0) return -1;
  std::string_view h(host);
  uint32_t a = 0;
  if (dotted_ipv4(h, a)) {
    uint32_t b1 = a >> 24, b2 = (a >> 16) & 255;
    if (b1 == 10 || b1 == 127) return 1;
    if (b1 == 100 && b2 >= 64 && b2 <= 127) return 1;
    if (b1 == 169 && b2 == 254) return 1;
    if (b1 == 172 && b2 >= 16 && b2 <= 31) return 1;
    if (b1 == 192 && b2 == 168) return 1;
    return 0;
  }
  for (char c : h)
    if (!(is_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')) return 0;
  // A final dot only marks a name as fully qualified, so "nas.local." is judged like "nas.local".
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);
  if (h.empty()) return 0;
  // A name without dots must start with a letter, since many resolvers read a bare number as an
  // IPv4 address: 2130706433 is 127.0.0.1.
  if (h.find('.') == std::string_view::npos) return is_letter(h[0]) ? 1 : 0;
  // Only the end of the name counts: "nas.LAN" is local, "nas.lan.example" is not.
  if (ends_with_nocase(h, ".local") || ends_with_nocase(h, ".lan") || ends_with_nocase(h, ".home.arpa"))
    return 1;
  return 0;
}

int sync_tag_token(const char* token, const char* tag, char* out, size_t size) {
  // SIZE must exceed SYNC_TAG_TOKEN_CHARS to leave room for the terminator.
  if (!token || !*token || !tag || !out || size <= SYNC_TAG_TOKEN_CHARS || !kiv_scope_key_ok(tag)) return -1;
  // The derivation runs over the encoded form of the tag, so both devices must encode a tag to the
  // same bytes to arrive at the same token.
  std::string canon;
  if (key_encode(tag, canon) != 0) return -1;
  kivc_key k, next;
  size_t tlen = std::strlen(token);
  if (kivc_subkey(token, tlen, kTagFirstLabel, nullptr, 0, k.bytes) != 0) return -1;
  // The tag is taken in pieces of at most 64 bytes, each derived under the result of the one
  // before, so their order matters: 150 bytes go in as 64, 64 and 22.
  for (size_t at = 0; at < canon.size(); at += 64) {
    size_t n = canon.size() - at < 64 ? canon.size() - at : 64;
    if (kivc_subkey(k.bytes, KIVC_KEY, kTagPieceLabel, canon.data() + at, n, next.bytes) != 0) return -1;
    std::memcpy(k.bytes, next.bytes, KIVC_KEY);
  }
  // The length closes the chain under its own label, so the token differs from the intermediate
  // keys. It goes in high byte first: 300 becomes 01 2C.
  uint8_t len[2] = {static_cast<uint8_t>(canon.size() >> 8), static_cast<uint8_t>(canon.size())};
  if (kivc_subkey(k.bytes, KIVC_KEY, kTagLengthLabel, len, sizeof len, next.bytes) != 0) return -1;
  static const char hex[] = "0123456789abcdef";
  // Two characters per byte, high half first, so 0xAF gives "af". SYNC_TAG_TOKEN_CHARS must equal
  // 2 * KIVC_KEY for the terminator to land right after them.
  for (size_t i = 0; i < KIVC_KEY; ++i) {
    out[2 * i] = hex[next.bytes[i] >> 4];
    out[2 * i + 1] = hex[next.bytes[i] & 15];
  }
  out[SYNC_TAG_TOKEN_CHARS] = 0;
  return 0;
}

int sync_serve_lan(kiv_index* index, int port, int seconds, int twoway) {
  return serve_lan_core(index, port, seconds, twoway, nullptr);
}

int sync_serve_lan_tag(kiv_index* index, int port, int seconds, const char* tag) {
  // A null tag becomes an empty one, so it meets the tag check instead of being served as a
  // whole-index exchange.
  return serve_lan_core(index, port, seconds, 1, tag ? tag : "");
}

int sync_pull_url(kiv_index* index, const char* url, const char* token, int seconds, int twoway) {
  return pull_url_core(index, url, token, seconds, twoway, nullptr);
}

int sync_pull_url_tag(kiv_index* index, const char* url, const char* token, int seconds, const char* tag) {
  // As in sync_serve_lan_tag, a missing tag must not turn into a pull of the whole index.
  return pull_url_core(index, url, token, seconds, 1, tag ? tag : "");
}
