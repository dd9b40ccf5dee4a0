/* host.c - a host program written in C11 against kiv_embed.h alone.
 *
 * Usage: host INDEX_DIR SCRATCH_DIR
 *
 * Drives one index through every entry point, along its main path and its
 * failures (null arguments, a closed handle, a foreign pointer, a buffer
 * too small), checking each result itself. Checks that fail are printed as
 * "FAIL line N: ..." on standard error and make the exit status 1.
 *
 * Standard output carries the texts of the final state, each as
 * "@@ NAME LEN\n" followed by LEN bytes and a line feed, for the test that
 * compares them with what the kiv command line says about the same index.
 */
/* The feature-test macro a POSIX host defines: reserved, and meant to be. */
#define _POSIX_C_SOURCE 200809L /* NOLINT(bugprone-reserved-identifier) */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "kiv_embed.h"

#ifdef HOST_OWN_NAMES
/* A host's own global under a name the library's engine has inside (its
 * debug switch): linked statically, each keeps its own. */
int kiv_debug_flag = 1;
#endif

static int failures = 0;

#define CHECK(cond)                                                 \
  do {                                                              \
    if (!(cond)) {                                                  \
      (void)fprintf(stderr, "FAIL line %d: %s\n", __LINE__, #cond); \
      failures++;                                                   \
    }                                                               \
  } while (0)

/* A returned text equals WANT; frees it. */
#define CHECK_TEXT(expr, want)                                                               \
  do {                                                                                       \
    char* got_ = (expr);                                                                     \
    if (!got_ || strcmp(got_, (want)) != 0) {                                                \
      (void)fprintf(stderr, "FAIL line %d: %s\n  got  [%s]\n  want [%s]\n", __LINE__, #expr, \
                    got_ ? got_ : "(null)", (want));                                         \
      failures++;                                                                            \
    }                                                                                        \
    kiv_embed_free(got_);                                                                    \
  } while (0)

/* A returned text begins with / holds WANT; frees it. */
#define CHECK_PREFIX(expr, want) CHECK_WITH(expr, want, strncmp(got_, want_, strlen(want_)) == 0)
#define CHECK_CONTAINS(expr, want) CHECK_WITH(expr, want, strstr(got_, want_) != NULL)
#define CHECK_WITH(expr, want, test)                                                         \
  do {                                                                                       \
    char* got_ = (expr);                                                                     \
    const char* want_ = (want);                                                              \
    if (!got_ || !(test)) {                                                                  \
      (void)fprintf(stderr, "FAIL line %d: %s\n  got  [%s]\n  want [%s]\n", __LINE__, #expr, \
                    got_ ? got_ : "(null)", want_);                                          \
      failures++;                                                                            \
    }                                                                                        \
    kiv_embed_free(got_);                                                                    \
  } while (0)

static void section(const char* name, char* text) {
  if (!text) {
    (void)fprintf(stderr, "FAIL: section %s is null\n", name);
    failures++;
    return;
  }
  printf("@@ %s %zu\n%s\n", name, strlen(text), text);
  kiv_embed_free(text);
}

static void write_file(const char* path, const char* data, size_t len) {
  FILE* f = fopen(path, "wb");
  if (!f || fwrite(data, 1, len, f) != len || fclose(f) != 0) {
    (void)fprintf(stderr, "cannot write %s\n", path);
    exit(2);
  }
}

static int file_exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

static char* join(const char* dir, const char* name) {
  static char buf[8][4096];
  static int next = 0;
  char* b = buf[next++ % 8];
  (void)snprintf(b, sizeof buf[0], "%s/%s", dir, name);
  return b;
}

/* The value of the first recall row of TEXT ("ID|VALUE\n..."), copied. */
static void first_value(const char* text, char* out, size_t size) {
  out[0] = 0;
  if (!text) return;
  const char* bar = strchr(text, '|');
  if (!bar) return;
  const char* end = strchr(bar, '\n');
  size_t n = end ? (size_t)(end - bar - 1) : strlen(bar + 1);
  if (n >= size) n = size - 1;
  memcpy(out, bar + 1, n);
  out[n] = 0;
}

/* Every entry point with null arguments: its failure value, nothing done. */
static void null_arguments(kiv_embed* h) {
  char buf[64];
  CHECK(kiv_embed_open(NULL) == NULL);
  kiv_embed_close(NULL);
  kiv_embed_free(NULL);
  CHECK(kiv_embed_store(NULL, "k", "v") == -1);
  CHECK(kiv_embed_store(h, NULL, "v") == -1);
  CHECK(kiv_embed_store(h, "k", NULL) == -1);
  CHECK(kiv_embed_store_encrypted(h, "k", NULL, "pw") == -1);
  CHECK(kiv_embed_store_encrypted(h, "k", "t", NULL) == -1);
  CHECK(kiv_embed_reveal(NULL, "pw") == NULL);
  CHECK(kiv_embed_reveal("kivc:AAAA", NULL) == NULL);
  CHECK(kiv_embed_del(NULL, 1) == -1);
  CHECK(kiv_embed_untag(h, NULL) == -1);
  CHECK(kiv_embed_rename_tag(h, NULL, "x") == -1);
  CHECK(kiv_embed_rename_tag(h, "x", NULL) == -1);
  CHECK(kiv_embed_update(h, 1, NULL) == -1);
  CHECK(kiv_embed_set_value(h, 1, NULL, "x") == -1);
  CHECK(kiv_embed_set_value(h, 1, "x", NULL) == -1);
  CHECK(kiv_embed_set_value_text(h, 1, NULL, "x", buf, sizeof buf) == -1);
  CHECK(kiv_embed_set_value_text(h, 1, "x", NULL, buf, sizeof buf) == -1);
  CHECK(kiv_embed_set_value_text(h, 1, "x", "y", NULL, 64) == -1);
  CHECK(kiv_embed_doc_read(h, NULL) == NULL);
  CHECK(kiv_embed_display(h, NULL) == NULL);
  CHECK(kiv_embed_recall_page(h, NULL, 0, 0, 0) == NULL);
  CHECK(kiv_embed_recall(h, NULL, 0) == NULL);
  CHECK(kiv_embed_find(h, NULL) == NULL);
  CHECK(kiv_embed_timeline(NULL, 0, 0, NULL, NULL) == NULL);
  CHECK(kiv_embed_timeline_key(h, NULL, 0, 0, NULL, NULL) == NULL);
  CHECK(kiv_embed_due(NULL, NULL) == NULL);
  CHECK(kiv_embed_tags(NULL) == NULL);
  CHECK(kiv_embed_tags_page(NULL, 0, NULL, 0) == NULL);
  CHECK(kiv_embed_tags_prefix(h, NULL, 5) == NULL);
  CHECK(kiv_embed_keys(NULL, 1) == NULL);
  CHECK(kiv_embed_keys_many(h, NULL) == NULL);
  CHECK(kiv_embed_count(NULL) == -1);
  CHECK(kiv_embed_next_id(NULL) == -1);
  CHECK(kiv_embed_compact(NULL, 0) == -1);
  CHECK(kiv_embed_export_bundle(h, NULL) == -1);
  CHECK(kiv_embed_import_bundle(h, NULL) == -1);
  CHECK(kiv_embed_import_links(h, NULL, buf, sizeof buf) == -1);
  CHECK(kiv_embed_import_links(h, "x", NULL, 64) == -1);
  CHECK(kiv_embed_sync_folder(h, NULL) == -1);
  CHECK(kiv_embed_sync_folder_force(h, NULL, 1) == -1);
  CHECK(kiv_embed_default_set(NULL) == -1);
  CHECK(kiv_embed_locate(NULL, 64) == -1);
  CHECK(kiv_embed_url_is_local(NULL) == -1);
  CHECK(kiv_embed_pull(h, NULL, "token") == -1);
  CHECK(kiv_embed_sync_pull(h, "127.0.0.1", NULL) == -1);
  CHECK(kiv_embed_serve(h, 8766, NULL) == -1);
  CHECK(kiv_embed_sync_serve(NULL, 8766, "token") == -1);
  CHECK(kiv_embed_tag_count(h, NULL) == NULL);
  CHECK(kiv_embed_sync_serve_tag(h, 8766, "token", NULL) == NULL);
  CHECK(kiv_embed_sync_pull_tag(h, NULL, "token", "tag") == NULL);
}

/* Every entry point that takes a handle, given one that is not open. */
static void not_a_handle(kiv_embed* h) {
  char buf[64];
  CHECK(kiv_embed_store(h, "k", "v") == -1);
  CHECK(kiv_embed_store_encrypted(h, "k", "t", "pw") == -1);
  CHECK(kiv_embed_del(h, 1) == -1);
  CHECK(kiv_embed_untag(h, "k") == -1);
  CHECK(kiv_embed_rename_tag(h, "k", "l") == -1);
  CHECK(kiv_embed_update(h, 1, "k") == -1);
  CHECK(kiv_embed_set_value(h, 1, "a", "b") == -1);
  CHECK(kiv_embed_set_value_text(h, 1, "a", "b", buf, sizeof buf) == -1);
  CHECK(kiv_embed_doc_read(h, "blobs/x.txt") == NULL);
  CHECK(kiv_embed_display(h, "v") == NULL);
  CHECK(kiv_embed_recall_page(h, "k", 0, 0, 0) == NULL);
  CHECK(kiv_embed_recall(h, "k", 0) == NULL);
  CHECK(kiv_embed_find(h, "k") == NULL);
  CHECK(kiv_embed_timeline(h, 0, 0, NULL, NULL) == NULL);
  CHECK(kiv_embed_timeline_key(h, "k", 0, 0, NULL, NULL) == NULL);
  CHECK(kiv_embed_due(h, NULL) == NULL);
  CHECK(kiv_embed_tags(h) == NULL);
  CHECK(kiv_embed_tags_page(h, 0, NULL, 0) == NULL);
  CHECK(kiv_embed_tags_prefix(h, "k", 5) == NULL);
  CHECK(kiv_embed_keys(h, 1) == NULL);
  CHECK(kiv_embed_keys_many(h, "1") == NULL);
  CHECK(kiv_embed_next_id(h) == -1);
  CHECK(kiv_embed_compact(h, 0) == -1);
  CHECK(kiv_embed_export_bundle(h, "/nonexistent/x") == -1);
  CHECK(kiv_embed_import_bundle(h, "/nonexistent/x") == -1);
  CHECK(kiv_embed_import_links(h, "/nonexistent/x", buf, sizeof buf) == -1);
  CHECK(kiv_embed_sync_folder(h, "/nonexistent") == -1);
  CHECK(kiv_embed_sync_folder_force(h, "/nonexistent", 1) == -1);
  CHECK(kiv_embed_pull(h, "127.0.0.1", "token") == -1);
  CHECK(kiv_embed_sync_pull(h, "127.0.0.1", "token") == -1);
  CHECK(kiv_embed_serve(h, 8766, "token") == -1);
  CHECK(kiv_embed_sync_serve(h, 8766, "token") == -1);
  CHECK(kiv_embed_tag_count(h, "tag") == NULL);
  CHECK(kiv_embed_sync_serve_tag(h, 8766, "token", "tag") == NULL);
  CHECK(kiv_embed_sync_pull_tag(h, "127.0.0.1", "token", "tag") == NULL);
  kiv_embed_close(h); /* harmless */
}

int main(int argc, char** argv) {
  if (argc != 3) {
    (void)fprintf(stderr, "usage: host INDEX_DIR SCRATCH_DIR\n");
    return 2;
  }
  const char* dir = argv[1];
  const char* scratch = argv[2];
  char buf[4096];

  kiv_embed* h = kiv_embed_open(dir);
  CHECK(h != NULL);
  if (!h) return 1;
  null_arguments(h);

  /* Saving: ids in order; a value saved again gains the keys; a blank
   * value is refused; a text with an interior line feed is a document. */
  long marina = kiv_embed_store(h, "work phone", "call Marina back");
  long link = kiv_embed_store(h, "work", "https://example.org/a");
  long rome = kiv_embed_store(h, "rome travel", "Colosseum");
  CHECK(marina == 1 && link == 2 && rome == 3);
  CHECK(kiv_embed_store(h, "urgent", "call Marina back") == marina);
  CHECK(kiv_embed_store(h, "k", "   ") == -1);
  long doc = kiv_embed_store(h, "notes", "line one\nline two\n");
  CHECK(doc == 4);
  long rent = kiv_embed_store(h, "due:2020-01-01 chores", "pay rent");
  long later = kiv_embed_store(h, "due:2999-01-01 chores", "renew passport");
  CHECK(rent == 5 && later == 6);
  CHECK(kiv_embed_next_id(h) == 7);

  /* Locked values: saved, revealed with the right password only; a text
   * over 6,000 bytes is refused before anything is saved. */
  long locked = kiv_embed_store_encrypted(h, "secret", "my pin 1234", "pw");
  CHECK(locked == 7);
  CHECK(kiv_embed_store_encrypted(h, NULL, "keyless note", "pw") == 8);
  static char big[6002];
  memset(big, 'x', 6001);
  CHECK(kiv_embed_store_encrypted(h, "secret", big, "pw") == -1);
  char* rows = kiv_embed_recall(h, "secret", 0);
  char lockedv[8192];
  first_value(rows, lockedv, sizeof lockedv);
  kiv_embed_free(rows);
  CHECK(strncmp(lockedv, "kivc:", 5) == 0);
  CHECK_TEXT(kiv_embed_reveal(lockedv, "pw"), "my pin 1234");
  CHECK(kiv_embed_reveal(lockedv, "wrong") == NULL);
  CHECK(kiv_embed_reveal("not locked", "pw") == NULL);

  /* Recall: rows, pages, any-of, more than one blank between keys. */
  CHECK_TEXT(kiv_embed_recall(h, "work", 0), "1|call Marina back\n2|https://example.org/a\n");
  CHECK_TEXT(kiv_embed_recall(h, "work  phone", 0), "1|call Marina back\n");
  CHECK_TEXT(kiv_embed_recall(h, "phone rome", 1), "1|call Marina back\n3|Colosseum\n");
  CHECK_TEXT(kiv_embed_recall_page(h, "work", 0, 1, 1), "2|https://example.org/a\n");
  CHECK_TEXT(kiv_embed_recall_page(h, "work", 0, 5, 0), "1|call Marina back\n2|https://example.org/a\n");
  CHECK_TEXT(kiv_embed_recall(h, "nothing-here", 0), "");
  CHECK_TEXT(kiv_embed_recall(h, "", 0), "");
  static char long_keys[70000];
  memset(long_keys, 'k', sizeof long_keys - 1);
  CHECK(kiv_embed_recall(h, long_keys, 0) == NULL); /* above 65,535 bytes */
  CHECK_TEXT(kiv_embed_find(h, "MARINA"), "1|call Marina back\n");
  CHECK_TEXT(kiv_embed_find(h, "no such text"), "");

  /* Documents: the path is the value; the body reads back whole. */
  rows = kiv_embed_recall(h, "notes", 0);
  char docpath[4096];
  first_value(rows, docpath, sizeof docpath);
  kiv_embed_free(rows);
  CHECK(strncmp(docpath, "blobs/", 6) == 0);
  CHECK_TEXT(kiv_embed_doc_read(h, docpath), "line one\nline two\n");
  CHECK_TEXT(kiv_embed_display(h, docpath), "line one\nline two\n");
  CHECK_TEXT(kiv_embed_display(h, "just a value"), "just a value");
  CHECK(kiv_embed_doc_read(h, "blobs/missing.txt") == NULL);
  CHECK(kiv_embed_doc_read(h, "/etc/passwd") == NULL);

  /* Listings. */
  CHECK_TEXT(kiv_embed_tags_prefix(h, "WO", 5), "2|work\n");
  CHECK(kiv_embed_tags_prefix(h, "w", 0) == NULL);
  CHECK(kiv_embed_tags_prefix(h, "w", 33) == NULL);
  CHECK_TEXT(kiv_embed_tags_page(h, 0, "", 2), "2|chores\n2|work\n");
  CHECK_TEXT(kiv_embed_tags_page(h, 2, "chores", 1), "2|work\n");
  CHECK_TEXT(kiv_embed_keys(h, marina), "work phone urgent");
  CHECK_TEXT(kiv_embed_keys(h, 8), "");
  CHECK_TEXT(kiv_embed_keys(h, 999), "");
  CHECK_TEXT(kiv_embed_keys_many(h, " 3\t1\r\n1 999 x 2"), "1|work phone urgent\n3|rome travel\n999|\n");
  CHECK_TEXT(kiv_embed_keys_many(h, "2 0 3"), "2|work\n");
  CHECK_TEXT(kiv_embed_keys_many(h, "2 3x 1"), "2|work\n");
  CHECK_TEXT(kiv_embed_keys_many(h, "99999999999999999999 1"), "");
  CHECK_TEXT(kiv_embed_keys_many(h, ""), "");
  CHECK_PREFIX(kiv_embed_timeline_key(h, "rome", 0, 0, NULL, NULL), "3|");
  CHECK(kiv_embed_timeline_key(h, "", 0, 0, NULL, NULL) == NULL);
  CHECK_TEXT(kiv_embed_timeline(h, 0, 0, "2999-01-01", NULL), "");
  CHECK_TEXT(kiv_embed_due(h, "2019-12-31"), "");
  CHECK_PREFIX(kiv_embed_due(h, "2020-06-01"), "5|");
  CHECK(kiv_embed_due(h, "2020") == NULL);
  CHECK(kiv_embed_count(dir) == 8);
  CHECK(kiv_embed_count((const char*)h) == 8);

  /* Edits. */
  CHECK(kiv_embed_update(h, rome, "italy -travel") == 0);
  CHECK_TEXT(kiv_embed_keys(h, rome), "italy rome");
  CHECK(kiv_embed_set_value(h, link, "https://example.org/a", "https://example.org/b") == 0);
  CHECK(kiv_embed_set_value(h, link, "https://example.org/b", "Colosseum") == -2);
  CHECK(kiv_embed_set_value(h, link, "not its value", "x") == -1);
  char small[4] = {'#', '#', '#', '#'};
  CHECK(kiv_embed_set_value_text(h, rome, "Colosseum", "Colosseo  ", small, 4) == -1);
  CHECK(memcmp(small, "####", 4) == 0);
  CHECK(kiv_embed_set_value_text(h, rome, "Colosseum", "Colosseo  ", small, -5) == -1);
  CHECK_TEXT(kiv_embed_recall(h, "rome", 0), "3|Colosseum\n");
  CHECK(kiv_embed_set_value_text(h, rome, "Colosseum", "Colosseo  ", buf, 9) == 0);
  CHECK(strcmp(buf, "Colosseo") == 0);
  CHECK(kiv_embed_set_value_text(h, rome, "Colosseo", "two\nlines", buf, 20) == -1);
  CHECK(kiv_embed_set_value_text(h, rome, "Colosseo", "two\nlines", buf, KIV_EMBED_DOC_PATH_SIZE) == 0);
  CHECK(strncmp(buf, "blobs/", 6) == 0);
  CHECK_TEXT(kiv_embed_doc_read(h, buf), "two\nlines");
  char romedoc[4096];
  strcpy(romedoc, buf);
  CHECK(kiv_embed_set_value_text(h, rome, romedoc, "Colosseo", buf, sizeof buf) == 0);
  CHECK(!file_exists(join(dir, romedoc))); /* the replaced document went with its value */

  /* Tags: untag and rename. */
  CHECK(kiv_embed_untag(h, "urgent") == 1);
  CHECK(kiv_embed_untag(h, "") == -1);
  CHECK(kiv_embed_rename_tag(h, "work", "job") == 2);
  CHECK(kiv_embed_rename_tag(h, "job", "") == -1);

  /* Deleting: a document's file goes with its record. */
  CHECK(file_exists(join(dir, docpath)));
  CHECK(kiv_embed_del(h, doc) == 0);
  CHECK(!file_exists(join(dir, docpath)));
  CHECK(kiv_embed_del(h, doc) == 0);
  CHECK(kiv_embed_store(h, "gone", "short lived") == 9);
  CHECK(kiv_embed_del(h, 9) == 0);
  CHECK(kiv_embed_count(dir) == 7);

  /* Bundles: export, import into a second index; refusals. */
  char bundle[4096];
  (void)snprintf(bundle, sizeof bundle, "%s/all.kivp", scratch);
  CHECK(kiv_embed_export_bundle(h, bundle) == 0);
  char other_dir[4096];
  (void)snprintf(other_dir, sizeof other_dir, "%s/other", scratch);
  kiv_embed* other = kiv_embed_open(other_dir);
  CHECK(other != NULL);
  CHECK(kiv_embed_import_bundle(other, bundle) == 0);
  CHECK(kiv_embed_count(other_dir) == 7);
  CHECK_CONTAINS(kiv_embed_recall(other, "job", 0), "|call Marina back\n");
  const char* empty = join(scratch, "empty");
  write_file(empty, "", 0);
  CHECK(kiv_embed_import_bundle(other, empty) == -1);
  const char* newer = join(scratch, "newer");
  write_file(newer, "\x05payload", 8);
  CHECK(kiv_embed_import_bundle(other, newer) == -2);
  CHECK(kiv_embed_import_bundle(other, join(scratch, "missing")) == -1);
  CHECK(kiv_embed_export_bundle(other, join(scratch, "no/such/dir/x")) == -1);

  /* Link lists: the marker key comes back; a buffer too small for it is
   * refused before the file is read. */
  const char* csv = join(scratch, "links.csv");
  const char* csv_text = "url,title\nhttps://a.example/,A page\nhttps://b.example/,B page\n";
  write_file(csv, csv_text, strlen(csv_text));
  char marker[KIV_EMBED_MARKER_SIZE];
  CHECK(kiv_embed_import_links(other, csv, marker, KIV_EMBED_MARKER_SIZE - 1) == -1);
  CHECK(kiv_embed_count(other_dir) == 7);
  CHECK(kiv_embed_import_links(other, csv, marker, sizeof marker) == 2);
  CHECK(strcmp(marker, "link") == 0);
  CHECK_CONTAINS(kiv_embed_recall(other, "link", 0), "|https://a.example/ A page\n");
  CHECK_CONTAINS(kiv_embed_recall(other, "link", 0), "|https://b.example/ B page\n");
  const char* html = join(scratch, "bookmarks.html");
  const char* html_text = "<DL><DT><H3>Travel</H3>\n<DL><DT><A HREF=\"https://c.example/\">C</A>\n</DL>\n";
  write_file(html, html_text, strlen(html_text));
  CHECK(kiv_embed_import_links(other, html, marker, sizeof marker) == 1);
  CHECK(strcmp(marker, "bookmark") == 0);
  const char* nourl = join(scratch, "nourl.csv");
  write_file(nourl, "name,size\na,1\n", 14);
  CHECK(kiv_embed_import_links(other, nourl, marker, sizeof marker) == -2);
  const char* zip = join(scratch, "links.zip");
  write_file(zip, "PK\x03\x04rest", 8);
  CHECK(kiv_embed_import_links(other, zip, marker, sizeof marker) == -5);

  /* Folder sync between the two indexes. */
  char folder[4096];
  (void)snprintf(folder, sizeof folder, "%s/sync", scratch);
  CHECK(mkdir(folder, 0700) == 0);
  CHECK(kiv_embed_sync_folder(other, folder) == 0);
  CHECK(kiv_embed_sync_folder(h, folder) == 0);
  CHECK(kiv_embed_sync_folder(h, join(scratch, "no-such-folder")) == -2);
  CHECK(kiv_embed_sync_folder_force(h, bundle, 1) == -3);
  CHECK(kiv_embed_count(dir) == 10);
  kiv_embed_close(other);

  /* LAN sync: addresses, refusals before any connection, the tag count
   * (the exchanges themselves run between two threads in embed_test). */
  CHECK(kiv_embed_url_is_local("192.168.1.20:8766") == 1);
  CHECK(kiv_embed_url_is_local("example.com") == 0);
  CHECK(kiv_embed_url_is_local("") == -1);
  CHECK(kiv_embed_pull(h, "", "token") == -1);
  CHECK(kiv_embed_sync_pull(h, "127.0.0.1:99999", "token") == -1);
  CHECK(kiv_embed_serve(h, 0, "token") == -1);
  CHECK(kiv_embed_sync_serve(h, 65536, "token") == -1);
  CHECK_TEXT(kiv_embed_sync_serve_tag(h, 8766, "token", "two words"), "-1 0 0 0");
  CHECK_TEXT(kiv_embed_sync_pull_tag(h, "127.0.0.1", "token", ""), "-1 0 0 0");
  CHECK_TEXT(kiv_embed_tag_count(h, "chores"), "2 0");
  CHECK_TEXT(kiv_embed_tag_count(h, "secret"), "0 1");
  CHECK(kiv_embed_tag_count(h, "-x") == NULL);

  /* Compaction, plain and forgetting. */
  CHECK(kiv_embed_compact(h, 0) == 0);
  CHECK(kiv_embed_compact(h, 1) == 0);
  CHECK(kiv_embed_next_id(h) >= 10);

  /* Location: the default set here is what the command line would use. */
  CHECK(kiv_embed_default_set(dir) == 0);
  CHECK(kiv_embed_locate(buf, sizeof buf) == 0);
  printf("@@ locate %zu\n%s\n", strlen(buf), buf);
  memset(small, '#', 4);
  CHECK(kiv_embed_locate(small, 3) == -1);
  CHECK(memcmp(small, "####", 4) == 0);
  CHECK(kiv_embed_locate(small, -1) == -1);

  /* The final state, for the comparison with the command line. */
  section("recall job", kiv_embed_recall(h, "job", 0));
  section("recall chores", kiv_embed_recall(h, "chores", 0));
  section("find e", kiv_embed_find(h, "e"));
  section("timeline", kiv_embed_timeline(h, 0, 0, NULL, NULL));
  section("timeline job", kiv_embed_timeline_key(h, "job", 0, 0, NULL, NULL));
  section("due", kiv_embed_due(h, NULL));
  section("tags", kiv_embed_tags(h));
  section("keys 1", kiv_embed_keys(h, 1));
  section("keys 3", kiv_embed_keys(h, 3));
  (void)snprintf(buf, sizeof buf, "%ld", kiv_embed_count(dir));
  printf("@@ count %zu\n%s\n", strlen(buf), buf);

  /* A foreign pointer and a closed handle are refused, never used. */
  static char foreign[16384];
  memset(foreign, 0x5a, sizeof foreign);
  not_a_handle((kiv_embed*)foreign);
  kiv_embed_close(h);
  not_a_handle(h);
  kiv_embed_close(h);

  /* The sections are the test's evidence: a short write is a failure. */
  if (fflush(stdout) != 0) return 1;
  return failures ? 1 : 0;
}
