// A test-only program: opens the index directory given and serves it, as
// `kiv --serve PORT` does, so the server can be tested as a real process.
//   kiv_web_serve DIR PORT
#include <cstdio>
#include <cstdlib>

#include "engine/kiv.h"
#include "platform/platform.h"
#include "views/doc.h"
#include "web/serve.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: kiv_web_serve DIR PORT\n", stderr);
    return 2;
  }
  kiv_force_binary_mode();
  static kiv_index index;
  if (kiv_open(&index, argv[1]) != 0) {
    std::fputs("kiv: cannot open the index\n", stderr);
    return 1;
  }
  kiv_on_discard(&index, kiv_doc_discard_cb, &index);
  int port = std::atoi(argv[2]);
  if (kiv_serve(&index, port) != 0) {
    std::fprintf(stderr, "kiv: serve: cannot bind 127.0.0.1:%d\n", port);
    return 1;
  }
  return 0;
}
