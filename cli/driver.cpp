#include <cstdio>

int kiv_main(int, char**) {
  std::fputs("kiv: not built yet\n", stderr);
  return 2;
}
