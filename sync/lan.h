// lan.h - the LAN exchange: one host, one peer, one TCP connection and a
// fresh 32-character token; and its one-tag form.
//
// Wire (lengths 4 bytes big-endian):
//   1  host -> peer   24 random bytes, the challenge
//   2  peer -> host   32 bytes, the answer: keyed BLAKE2b of the challenge
//                     under the token and the answer label
//   3  host -> peer   N (1 .. SYNC_WIRE_MAX), then the host's sealed payload
//   4  peer -> host   M, then the peer's sealed payload (two-way only)
// A sealed payload is a plain payload (or, with a tag, a tag payload)
// sealed with XChaCha20-Poly1305 under a key derived from the token, the
// version byte as associated data: 41 bytes longer than what it seals.
// With a tag the tag token (derived from the token and the encoded tag)
// takes the token's place, so a peer naming another tag fails the answer.
//
// Contract for every caller (the command line, the web page's background
// host, the embedding API):
//  - The functions keep no state between calls and share none: two of them
//    may run at once on different threads, each with its own kiv_index.
//  - They take the index lock themselves (per merge batch); the caller must
//    NOT hold it.
//  - Every buffer holding a token, a key, a challenge, an answer or a
//    payload is wiped on every way out.
//  - Received lengths are checked before anything is allocated; a payload
//    that does not open, or a tag payload holding anything but leading
//    document lines and record lines, merges nothing.
//  - A host waits for peers until its deadline, turning away wrong answers
//    one by one; each connection gets SYNC_ANSWER_SECONDS to answer the
//    challenge, so a silent connection cannot hold the host, and the listen
//    backlog lets the real peer queue meanwhile.
//  - The named functions print only the wrong-answer lines of the host and
//    the merge report on standard error; the command-line front ends
//    (sync_serve_lan*, sync_pull_url*) print everything the user reads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/kiv.h"

inline constexpr int SYNC_LAN_PORT = 8766;
inline constexpr int SYNC_CLI_SECONDS = 120;          // both command-line roles
inline constexpr int SYNC_ANSWER_SECONDS = 10;        // challenge to answer, per connection
inline constexpr int SYNC_PULL_DEFAULT_SECONDS = 10;  // a peer given 0 or less
inline constexpr int SYNC_CONNECT_ATTEMPTS = 50;
inline constexpr int SYNC_TAG_WRONG_MAX = 16;  // wrong answers that spend a tag hosting
inline constexpr size_t SYNC_CHALLENGE = 24;
inline constexpr size_t SYNC_ANSWER = 32;
inline constexpr size_t SYNC_WIRE_MAX = 67108864;  // N and M: 1 .. this
inline constexpr size_t SYNC_TOKEN_CHARS = 32;
inline constexpr size_t SYNC_TAG_TOKEN_CHARS = 64;

// The three counts of a tag exchange, indexes into the counts array.
enum : int { SYNC_COUNT_SENT = 0, SYNC_COUNT_ARRIVED = 1, SYNC_COUNT_GAINED = 2 };

// What a background caller can add to a hosting or a joining (all
// optional; a null control is the plain call).
struct sync_lan_control {
  // Set by another thread: a host stops waiting for peers and a peer stops
  // retrying its connection (result -1); an exchange under way finishes
  // within its time-outs. Polled at least every 200 ms.
  const std::atomic<bool>* stop = nullptr;
  // The port the host listens on, set as soon as it listens (PORT 0 lets
  // the system choose one; only through this control).
  std::atomic<int>* bound_port = nullptr;
};

// ---------------------------------------------------------------- host and peer

// Hosts one exchange on PORT (1..65535) for up to SECONDS (0 or less: no
// limit); TWOWAY 1 also receives and merges the peer's payload. 0 done;
// 1 half done (the peer got this index's payload, its own did not come back
// or did not merge); 2 done, but a record here survived a deletion that
// arrived, so one more exchange is needed; -2 the port could not be bound;
// -1 no peer completed (time over, 16 wrong answers of a tag hosting, or
// any other failure).
[[nodiscard]] int sync_serve(kiv_index* index, int port, const char* token, int seconds, int twoway);
// The two-way tag exchange; COUNTS (3 numbers, may be null) receives sent,
// arrived and gained. Results as sync_serve; -1 for a refused tag.
[[nodiscard]] int sync_serve_tag(kiv_index* index, int port, const char* token, const char* tag, int seconds,
                                 uint32_t* counts);
// Joins HOST:PORT within SECONDS (0 or less: 10). 0 done; 1 half done (the
// host's records arrived, this index's could not be sent back); -2 the
// host's payload is of a version this does not read; -1 any other failure
// (no connection, wrong token, time over, the payload did not open).
[[nodiscard]] int sync_pull(kiv_index* index, const char* host, int port, const char* token, int seconds,
                            int twoway);
[[nodiscard]] int sync_pull_tag(kiv_index* index, const char* host, int port, const char* token,
                                const char* tag, int seconds, uint32_t* counts);

// The same with a control; TAG null or empty is the whole-index exchange
// (then TWOWAY chooses the direction; a tag exchange is always two-way).
[[nodiscard]] int sync_serve_ctl(kiv_index* index, int port, const char* token, const char* tag, int seconds,
                                 int twoway, uint32_t* counts, const sync_lan_control* ctl);
[[nodiscard]] int sync_pull_ctl(kiv_index* index, const char* host, int port, const char* token,
                                const char* tag, int seconds, int twoway, uint32_t* counts,
                                const sync_lan_control* ctl);

// ---------------------------------------------------------------- addresses

// Splits "[http://|https://]HOST[:PORT][/...]": HOST (cut to SIZE - 1
// bytes) into HOST_OUT, the port (8766 when none) into *PORT. 0; -1 for an
// empty host or a port outside 1..65535.
int sync_parse_url(const char* url, char* host_out, size_t size, int* port);
// 1 when the URL's host is on a home or office network (a private, shared,
// loopback or link-local IPv4 address, a bare name beginning with a letter,
// a name ending in .local, .lan or .home.arpa), 0 when not, -1 when the URL
// does not parse.
int sync_url_is_local(const char* url);

// ---------------------------------------------------------------- tags

// The 64-character tag token of TOKEN and TAG (encoded) into OUT (SIZE
// above 64); the tag must pass kiv_scope_key_ok. 0 / -1.
int sync_tag_token(const char* token, const char* tag, char* out, size_t size);
// What a tag exchange would send from here: records in scope, and locked
// ones that stay. 0 / -1 (a refused tag, an unreadable index).
[[nodiscard]] int sync_tag_count(kiv_index* index, const char* tag, long* sent, long* locked);

// ---------------------------------------------------------------- command-line front ends

// Host: makes the token, prints the command for the other device (the
// address from the interface list, or "<this-device-ip>"), hosts, prints
// the outcome. 0, 1, 2 or -1. TAG null or empty: the whole index.
int sync_serve_lan(kiv_index* index, int port, int seconds, int twoway);
int sync_serve_lan_tag(kiv_index* index, int port, int seconds, const char* tag);
// Peer: TOKEN "-" is read from the terminal (or KIV_TTY) without echo.
// 0, 1 or -1.
int sync_pull_url(kiv_index* index, const char* url, const char* token, int seconds, int twoway);
int sync_pull_url_tag(kiv_index* index, const char* url, const char* token, int seconds, const char* tag);
