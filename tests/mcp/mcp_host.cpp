// A minimal host for the agent server, for tests: opens the index given
// with -f and serves it, the way the command-line driver does for
// `kiv -f DIR --mcp [rw]`. `--shared` marks the index as a project or group
// index, which the driver decides from how the index was located.
#include <cstdio>
#include <cstring>

#include "engine/kiv.h"
#include "mcp/mcp.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  kiv_force_binary_mode();
  const char* dir = nullptr;
  int rw = 0, shared = 0, mcp = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-f") == 0 && i + 1 < argc)
      dir = argv[++i];
    else if (std::strcmp(argv[i], "--mcp") == 0)
      mcp = 1;
    else if (std::strcmp(argv[i], "rw") == 0)
      rw = 1;
    else if (std::strcmp(argv[i], "--shared") == 0)
      shared = 1;
    else
      return 2;
  }
  if (!dir || !mcp) return 2;
  kiv_index index;
  if (kiv_open(&index, dir) != 0) {
    std::fputs("mcp_host: cannot open the index\n", stderr);
    return 1;
  }
  int r = kiv_mcp(&index, rw, shared);
  kiv_close(&index);
  return r;
}
