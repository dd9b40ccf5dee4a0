/* embed_host.c - a Windows host program in C against kiv_embed.h alone,
 * linked with the import library of kiv_embed.dll.
 *
 * Usage: embed_host INDEX_DIR
 *
 * Opens the index, saves two records, recalls them (all and any of the
 * keys), closes, opens again and recalls once more, then checks that a
 * null argument and a closed handle are refused. Each step prints one line
 * (recall texts as they come, ended by "."), so the test compares the whole
 * output; the exit status is 0 only when every step went as expected.
 */
#include <stdio.h>

#include "kiv_embed.h"

static int failed = 0;

static void show(const char* what, char* text) {
  if (!text) {
    printf("%s: null\n", what);
    failed = 1;
    return;
  }
  printf("%s:\n%s.\n", what, text);
  kiv_embed_free(text);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    (void)fprintf(stderr, "usage: embed_host INDEX_DIR\n");
    return 2;
  }
  kiv_embed* h = kiv_embed_open(argv[1]);
  if (!h) {
    printf("open: null\n");
    return 1;
  }
  long a = kiv_embed_store(h, "work phone", "call Marina back");
  long b = kiv_embed_store(h, "work", "second value");
  printf("stored %ld %ld\n", a, b);
  show("work", kiv_embed_recall(h, "work", 0));
  show("phone work", kiv_embed_recall(h, "phone work", 0));
  show("any phone lines", kiv_embed_recall(h, "phone lines", 1));
  kiv_embed_close(h);

  h = kiv_embed_open(argv[1]);
  if (!h) {
    printf("reopen: null\n");
    return 1;
  }
  show("reopened work", kiv_embed_recall(h, "work", 0));
  printf("count %ld\n", kiv_embed_count(argv[1]));
  /* A null argument is refused and saves nothing. */
  long none = kiv_embed_store(h, NULL, "no keys");
  printf("null keys: %ld\n", none);
  if (none != -1) failed = 1;
  kiv_embed_close(h);

  /* A closed handle is refused, not read. */
  char* after = kiv_embed_recall(h, "work", 0);
  printf("closed handle: %s\n", after ? "answered" : "refused");
  if (after) failed = 1;

  return failed;
}
