/* kiv_embed.h - drive one kiv index from a host program.
 *
 * A flat C interface (C99 and C++) over the engine of the kiv program: open
 * a handle on an index directory, save, recall, list, edit, delete, compact,
 * move bundles and sync. Link with libkiv_embed (pkg-config: kiv_embed).
 *
 * Texts. Every argument text is NUL-terminated. Every list comes back as one
 * NUL-terminated heap text owned by the caller, released with kiv_embed_free
 * (which wipes it first). An empty result is an empty string; a null result
 * always means failure. Rows end with a line feed and their fields are
 * separated by '|', the last field running to the end of the row:
 *   recall row        ID|VALUE            (one row per value of a record)
 *   timeline row      ID|TIME|KEYS|VALUE  (TIME "YYYY-MM-DDTHH:MM:SSZ", UTC)
 *   tag row           COUNT|KEY
 *   keys-of-ids row   ID|KEYS
 * KEYS are a record's keys separated by single blanks.
 *
 * Failures. A null argument, a closed handle and a pointer that is no open
 * handle are answered with the function's failure value (-1 or null) and
 * touch nothing. A buffer too small for its result is refused the same way
 * before anything is done; a negative size counts as 0. Other results are
 * the engine's, as each line below says.
 *
 * Messages. The warnings and refusals of the engine, its imports and its
 * syncs (a corrupt store line walked past, a value too long, a skipped line
 * of an imported stream, an import's count) stay off the host's standard
 * error: they are the command line's to print, and the results tell the
 * outcome.
 *
 * Threads. A handle belongs to one thread at a time; any number of handles,
 * in one process or several, may work on one index at once (the index's
 * file lock orders the writers). Record ids are decimal `long`s.
 */
#ifndef KIV_EMBED_H
#define KIV_EMBED_H

#ifdef __cplusplus
extern "C" {
#endif

/* An open index. Its first member is the index directory path, so the
 * functions that take a path (kiv_embed_count) also accept
 * (const char*)handle. */
typedef struct kiv_embed kiv_embed;

/* Room kiv_embed_import_links needs for the marker key. */
#define KIV_EMBED_MARKER_SIZE 16
/* Room kiv_embed_set_value_text needs when the new text becomes a document
 * (its stored value is then the document's path). */
#define KIV_EMBED_DOC_PATH_SIZE 64

/* ---- handles and texts */

/* Opens (creating when missing) the index in DIR: a handle, or null. */
kiv_embed* kiv_embed_open(const char* dir);
/* Closes and frees the handle; null, closed or foreign pointers are ignored. */
void kiv_embed_close(kiv_embed* handle);
/* Wipes and frees a text this library returned; null is ignored. */
void kiv_embed_free(void* text);

/* ---- saving and locked values */

/* Saves VALUE under KEYS (blank-separated; a value with an interior line
 * feed or too long for a line becomes a document): the record id, -1, or
 * -4 (stored but not yet findable by key). */
long kiv_embed_store(kiv_embed* handle, const char* keys, const char* value);
/* Locks TEXT (at most 6,000 bytes) with PASSWORD and saves it under KEYS
 * (null: none): the record id, -1 (too long, locking or saving failed), -4. */
long kiv_embed_store_encrypted(kiv_embed* handle, const char* keys, const char* text, const char* password);
/* Opens the locked value LOCKED ("kivc:..."): the clear text (free it with
 * kiv_embed_free, which wipes it), or null (wrong password, damaged). */
char* kiv_embed_reveal(const char* locked, const char* password);

/* ---- edits and deletions */

/* Deletes record ID (its document file too): 0 (also when already
 * deleted), -1. */
int kiv_embed_del(kiv_embed* handle, long id);
/* Removes KEY (not empty) from every record: the records changed, or -1. */
int kiv_embed_untag(kiv_embed* handle, const char* key);
/* Renames KEY to NEW_KEY on every record: the records changed, or -1. */
int kiv_embed_rename_tag(kiv_embed* handle, const char* key, const char* new_key);
/* Files KEYS onto record ID (KEY attaches, -KEY detaches): 0 / -1. */
int kiv_embed_update(kiv_embed* handle, long id, const char* keys);
/* Replaces OLD_VALUE of record ID by NEW_VALUE (one line): 0; -2 held by a
 * record (another, or this one as another link); -3 held by a deleted
 * record; -1 otherwise. */
int kiv_embed_set_value(kiv_embed* handle, long id, const char* old_value, const char* new_value);
/* As kiv_embed_set_value, NEW_TEXT routed as kiv_embed_store (trailing
 * blanks cut, or a new document); the value now stored is copied to OUT.
 * SIZE must hold it: the cut text and its NUL, or KIV_EMBED_DOC_PATH_SIZE
 * when it becomes a document; else -1 and nothing is changed. */
int kiv_embed_set_value_text(kiv_embed* handle, long id, const char* old_value, const char* new_text,
                             char* out, int size);

/* ---- documents */

/* The whole text of the document VALUE names ("blobs/..."), when it is at
 * most 1,048,576 bytes of UTF-8 without NUL; else null. */
char* kiv_embed_doc_read(kiv_embed* handle, const char* value);
/* Display text of VALUE: the start of its document (cut with an ellipsis),
 * or VALUE itself when it names no readable document; null: no memory. */
char* kiv_embed_display(kiv_embed* handle, const char* value);

/* ---- recall and listings (texts in the row forms above) */

/* Recall rows of the records under all (ANY 0) or any (ANY 1) of the
 * blank-separated KEYS (at most 65,535 bytes; the first 64 keys count);
 * COUNT above 0: at most COUNT records with ids above AFTER. */
char* kiv_embed_recall_page(kiv_embed* handle, const char* keys, int any, long after, long count);
/* Every recall row under KEYS. */
char* kiv_embed_recall(kiv_embed* handle, const char* keys, int any);
/* Recall rows of the values containing TEXT (ASCII case folded). */
char* kiv_embed_find(kiv_embed* handle, const char* text);
/* Timeline rows, newest first: ids below BEFORE (0: all), at most COUNT
 * (0: 500; up to 10,000), dated within FROM..TO ("YYYY-MM-DD"; null or
 * empty: open). */
char* kiv_embed_timeline(kiv_embed* handle, long before, int count, const char* from, const char* to);
/* The same for the records under KEY (not empty). */
char* kiv_embed_timeline_key(kiv_embed* handle, const char* key, long before, int count, const char* from,
                             const char* to);
/* Timeline rows of the reminders due on DATE ("YYYY-MM-DD"; null or empty:
 * today), by ascending id. */
char* kiv_embed_due(kiv_embed* handle, const char* date);
/* Tag rows of every key with live records, busiest first. */
char* kiv_embed_tags(kiv_embed* handle);
/* Tag rows after the position (AFTER_COUNT, AFTER_KEY; null or empty key:
 * from the start), at most COUNT (0: all). */
char* kiv_embed_tags_page(kiv_embed* handle, long after_count, const char* after_key, long count);
/* Tag rows of the N (1 to 32, else null) busiest keys beginning with PREFIX. */
char* kiv_embed_tags_prefix(kiv_embed* handle, const char* prefix, int n);
/* The keys of record ID, blank-separated, no line feed (empty: none). */
char* kiv_embed_keys(kiv_embed* handle, long id);
/* Keys-of-ids rows for the ids in IDS (decimal, separated by blanks, tabs,
 * CR or LF; at most 512), ascending, each once. */
char* kiv_embed_keys_many(kiv_embed* handle, const char* ids);
/* The number of live records of the index at DIR, or -1. */
long kiv_embed_count(const char* dir);
/* The id the next new record gets, read again from the index, or -1. */
long kiv_embed_next_id(kiv_embed* handle);

/* ---- maintenance, bundles, imports, folder sync */

/* Compacts the index (FORGET non-zero: also forgets deletions): 0 / -1. */
int kiv_embed_compact(kiv_embed* handle, int forget);
/* Writes the whole index as a plain payload to the file PATH: 0 / -1. */
int kiv_embed_export_bundle(kiv_embed* handle, const char* path);
/* Merges the payload in the file PATH (1 byte to 64 MiB): 0; -2 not a
 * payload this version reads; -1 otherwise, also when part of it could not
 * be stored or filed (what was merged stays). */
int kiv_embed_import_bundle(kiv_embed* handle, const char* path);
/* Imports a bookmarks HTML file or a CSV link list: the links imported, or
 * -2 no url column, -4 UTF-16 text, -5 a zip, -1 otherwise (SIZE below
 * KIV_EMBED_MARKER_SIZE included, refused before reading). MARKER receives
 * the key every link was filed under (undo with kiv_embed_untag / delete). */
long kiv_embed_import_links(kiv_embed* handle, const char* path, char* marker, int size);
/* One folder-sync pass through FOLDER: 0, or the negative code of the pass
 * (-2 missing, -3 not a folder, -4 unreadable, -5 emptied, -6 not
 * writable, -7 newer bundles, -8 damaged bundles, -9 open to others). */
int kiv_embed_sync_folder(kiv_embed* handle, const char* folder);
/* The same; FORCE non-zero accepts an emptied folder and one others may
 * write into. */
int kiv_embed_sync_folder_force(kiv_embed* handle, const char* folder, int force);

/* ---- LAN sync (one host, one peer, one TCP connection, a shared token) */

/* 1 when ADDRESS ("[http://]HOST[:PORT]") is on a home or office network,
 * 0 when not, -1 when it does not parse (or is null). */
int kiv_embed_url_is_local(const char* address);
/* Joins the host at ADDRESS with TOKEN and takes its records (10-second
 * limit): 0 done, 1 half done, 2 done but one more exchange is needed, -2
 * the exchange failed, -1 bad arguments or address. */
int kiv_embed_pull(kiv_embed* handle, const char* address, const char* token);
/* The same, sending this index's records back too. */
int kiv_embed_sync_pull(kiv_embed* handle, const char* address, const char* token);
/* Hosts one exchange on PORT (1 to 65535) with TOKEN for up to 300 seconds,
 * only sending: 0, 1 or 2 as kiv_embed_pull, -3 the port could not be
 * bound, -2 no peer completed, -1 bad arguments. */
int kiv_embed_serve(kiv_embed* handle, int port, const char* token);
/* The same, also taking the peer's records. */
int kiv_embed_sync_serve(kiv_embed* handle, int port, const char* token);
/* "ITEMS LOCKED": what a one-tag exchange of TAG would send from here and
 * how many of those are locked; null when the tag is refused. */
char* kiv_embed_tag_count(kiv_embed* handle, const char* tag);
/* Hosts a two-way exchange of the records under TAG: "CODE SENT ARRIVED
 * GAINED", CODE as kiv_embed_sync_serve (-1 also for a refused tag). */
char* kiv_embed_sync_serve_tag(kiv_embed* handle, int port, const char* token, const char* tag);
/* Joins a one-tag exchange: "CODE SENT ARRIVED GAINED", CODE as
 * kiv_embed_sync_pull (-1 also for a refused tag). */
char* kiv_embed_sync_pull_tag(kiv_embed* handle, const char* address, const char* token, const char* tag);

/* ---- index location */

/* Makes DIR the default index of later command-line calls (empty: no
 * default): 0 / -1. */
int kiv_embed_default_set(const char* dir);
/* The index directory the command line would use here, into BUFFER: 0, or
 * -1 (not found, or longer than SIZE - 1). */
int kiv_embed_locate(char* buffer, int size);

#ifdef __cplusplus
}
#endif

#endif /* KIV_EMBED_H */
