// sync_routes.h - the web API for sync and transfers.
//
//   GET  /api/sync-folder     the saved sync folder (first line of `syncfolder`)
//   POST /api/sync-folder     one folder-sync pass with the body's folder (force=)
//   POST /api/sync/host       starts the LAN sync host thread (tag=)
//   GET  /api/sync/status     the host run's status word
//   POST /api/sync/join       joins another device's host (tag=, far=)
//   GET  /api/sync/local      whether url= is on a home or office network
//   GET  /api/tag-count       records under tag= and how many are locked
//   GET  /api/export-bundle   the plain payload of the whole index, as a file
//   POST /api/import-bundle   merges an uploaded payload, checked whole first
//   POST /api/import-links    imports an uploaded bookmarks or link-list file
//
// The two uploads read their bodies past the request buffer themselves,
// through web_ctx::src, each receive bounded by WEB_UPLOAD_RECV_MS and the
// whole upload by http_upload_deadline.
//
// The host thread is the server's only second thread. Everything it shares
// with the request thread (web_sync_host_state) is guarded by one mutex;
// the thread works on its own copy of its arguments and its own index
// handle, and is joined, never polled through a shared flag.
#pragma once

#include <cstddef>
#include <string_view>

#include "web/routes.h"

inline constexpr size_t WEB_UPLOAD_MAX = 67108864;   // 64 MiB, either upload
inline constexpr int64_t WEB_UPLOAD_RECV_MS = 5000;  // one receive of an upload
inline constexpr int WEB_SYNC_PORT = 8766;           // the LAN sync port

// The route for an exact method and path among the routes above, or null.
web_route_fn web_sync_route_find(std::string_view method, std::string_view path);

// 0 when DATA is a whole plain payload this version reads: not empty, not a
// bundle, a first byte of 0x01 (or 0x20 and above: a bare stream), then
// only merge-stream lines of known kinds with their fields (empty lines and
// '#' comments allowed), each document line naming one file directly under
// blobs/ with its body inside DATA. -1 for anything else. Nothing is written.
[[nodiscard]] int web_payload_check(const char* data, size_t len);
