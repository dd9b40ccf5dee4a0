// serve.h - the local web server (`kiv --serve [PORT]`).
//
// Listens on 127.0.0.1 only and answers one HTTP/1.0 request per
// connection, one connection at a time, on the calling thread: the embedded
// page, the files of the web directory, and the web API (routes.h). Every
// request is guarded (http.h) before anything else is done with it.
//
// The web directory is $KIV_WEB when set and not empty, else "gui/web"
// beside the executable, never anything under the current directory (a
// server started inside an untrusted tree must not serve that tree's page
// on its trusted origin). Only regular files directly in it are served.
//
// Time bounds: a request's head and ordinary body must arrive within
// HTTP_REQUEST_DEADLINE_MS, each send waits at most WEB_SEND_TIMEOUT_MS and
// a whole answer at most WEB_ANSWER_DEADLINE_MS, so a stalled client holds
// the server only briefly. A failed accept backs off 100 ms.
#pragma once

#include <string>

#include "engine/kiv.h"
#include "web/routes.h"

// Serves index on 127.0.0.1:port (0: the system picks; the chosen port is
// printed) until it is stopped. Opens the browser unless KIV_NO_OPEN
// is set. REMEMBER (may be null) is the caller's registry: after the page
// switches to another index it is called with that index's directory.
// Returns -1 when the listening socket cannot be made, bound or put into
// listening state; otherwise it serves until a stop is asked from outside
// (stop.h: SIGTERM), finishes the request in hand and returns 0.
[[nodiscard]] int kiv_serve(kiv_index* index, int port, web_remember_fn remember);

// The web directory the server reads files from (see above). 0 / -1.
int web_dir(std::string& out);
