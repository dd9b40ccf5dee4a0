// servers.cpp - the two long-running commands: the local web server
// (--serve [PORT]) and the agent server on standard input and output
// (--mcp [rw]). Both take the index the driver opened and keep it.

#include <string>

#include "cli/commands.h"
#include "cli/locate.h"
#include "mcp/mcp.h"
#include "platform/log.h"
#include "platform/platform.h"
#include "web/serve.h"

namespace {

constexpr int k_web_port = 8765;

// A location given with -f is a project or group index unless it is the
// home index itself.
bool shared_index(const kiv_call& c) {
  if (c.how != KIV_HOW_GIVEN) return false;
  std::string home, home_real, here_real;
  if (kiv_home_path(home) != 0 || kiv_realpath(home, home_real) != 0 ||
      kiv_realpath(c.located, here_real) != 0)
    return true;
  return home_real != here_real;
}

}  // namespace

int cmd_serve(kiv_call& c) {
  int port = serve_port(c.words.empty() ? nullptr : c.words[0].c_str(), k_web_port);
  if (port < 0) return 2;
  if (kiv_serve(&c.index, port, kiv_index_remember) != 0) die("serve: cannot bind 127.0.0.1:%d", port);
  return 0;
}

int cmd_mcp(kiv_call& c) {
  bool rw = false;
  if (c.words.size() > 1 || (c.words.size() == 1 && c.words[0] != "rw")) {
    kiv_err("kiv: --mcp takes no argument, or 'rw' to allow saving\n");
    return 2;
  }
  rw = c.words.size() == 1;
  // An agent started inside an untrusted tree must not be handed whatever
  // .kiv that tree holds.
  if (c.how == KIV_HOW_WALKED) {
    kiv_errf(
        "kiv: --mcp does not serve an index found by walking up; pass -f DIR to serve the project index at "
        "%s\n",
        c.located.c_str());
    return 2;
  }
  return kiv_mcp(&c.index, rw ? 1 : 0, shared_index(c) ? 1 : 0) == 0 ? 0 : 1;
}
