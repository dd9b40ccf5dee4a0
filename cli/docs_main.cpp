// kiv-docs KIND FILE: writes a completion script (KIND bash, zsh or fish) or
// the manual page (KIND man) to FILE. Run by the build; never installed.

#include <cstdio>
#include <string>
#include <string_view>

#include "cli/docs.h"
#include "platform/log.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    kiv_errf("usage: kiv-docs man|bash|zsh|fish FILE\n");
    return 2;
  }
  std::string_view kind = argv[1];
  std::string text = kind == "man" ? cli_man_page() : cli_completion_script(kind);
  if (text.empty()) {
    kiv_errf("kiv-docs: no such kind: %s\n", argv[1]);
    return 2;
  }
  unique_fd fd;
  if (fs_open(argv[2], KIV_O_WRITE | KIV_O_CREATE | KIV_O_TRUNC, fd, 0644) != 1 ||
      fs_write_all(fd.get(), text.data(), text.size()) != 0) {
    kiv_errf("kiv-docs: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
