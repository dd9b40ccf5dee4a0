// launcher.h - kiv-gui, the tray launcher of the local web server.
//
// `kiv-gui [PORT]` starts `kiv --serve PORT` from its own folder as a child
// (KIV_NO_OPEN=1, output to a private log), waits until the port answers,
// opens the browser on the page and stays in the notification area with
// "Open KIV" (the default, also a left click) and "Quit KIV" until it is
// quit, the server ends, or `kiv-gui --quit` asks it to. Quitting stops the
// server. It holds no index logic of its own: everything goes through the
// server's HTTP port.
//
// One launcher runs per user session (a lock in the private runtime
// folder). A second start opens the page of the server that answers on the
// port, provided that server is kiv, and exits 0.
//
// Exit statuses: 0 after a quit, a --quit that reached a launcher, or a
// second start; 1 on a start-up failure (shown in a dialog titled "KIV
// could not start") or a --quit that found no launcher; 2 for a PORT
// outside 1..65535.
#pragma once

#include <string>

// What the command line asks for.
struct gui_args {
  bool quit = false;  // "--quit" anywhere
  bool bad_port = false;
  int port = 8765;
};

// The whole text after the program name decides: "--quit" anywhere asks a
// running launcher to quit; a text that begins with a digit 1-9 is the
// port (outside 1..65535: bad_port); anything else keeps the default port.
gui_args gui_parse_args(const std::string& text);

// Runs the launcher; returns its exit status.
int gui_main(int argc, char** argv);
