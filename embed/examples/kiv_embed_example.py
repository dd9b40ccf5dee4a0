#!/usr/bin/env python3
"""Drive a kiv index from Python through libkiv_embed and ctypes.

    python3 kiv_embed_example.py [LIBRARY] INDEX_DIR

LIBRARY defaults to the installed libkiv_embed.so.1. The example opens the
index, saves a value and a locked note, recalls them and reveals the note.

Every text the library returns is a heap buffer the caller must hand back
to kiv_embed_free (which wipes it): declare those results as c_void_p, not
c_char_p, or ctypes copies the text and the pointer is lost.
"""

import ctypes
import sys

if len(sys.argv) == 3:
    library, index_dir = sys.argv[1], sys.argv[2]
elif len(sys.argv) == 2:
    library, index_dir = "libkiv_embed.so.1", sys.argv[1]
else:
    sys.exit("usage: kiv_embed_example.py [LIBRARY] INDEX_DIR")

kiv = ctypes.CDLL(library)

handle_t, text_t, arg_t = ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p
kiv.kiv_embed_open.argtypes, kiv.kiv_embed_open.restype = [arg_t], handle_t
kiv.kiv_embed_close.argtypes, kiv.kiv_embed_close.restype = [handle_t], None
kiv.kiv_embed_free.argtypes, kiv.kiv_embed_free.restype = [text_t], None
kiv.kiv_embed_store.argtypes, kiv.kiv_embed_store.restype = [handle_t, arg_t, arg_t], ctypes.c_long
kiv.kiv_embed_store_encrypted.argtypes = [handle_t, arg_t, arg_t, arg_t]
kiv.kiv_embed_store_encrypted.restype = ctypes.c_long
kiv.kiv_embed_recall.argtypes, kiv.kiv_embed_recall.restype = [handle_t, arg_t, ctypes.c_int], text_t
kiv.kiv_embed_reveal.argtypes, kiv.kiv_embed_reveal.restype = [arg_t, arg_t], text_t


def take_text(pointer):
    """The text behind a returned pointer (None for a failure), freed."""
    if not pointer:
        return None
    try:
        return ctypes.string_at(pointer).decode("utf-8")
    finally:
        kiv.kiv_embed_free(pointer)


def rows(text):
    """Recall rows "ID|VALUE" as (id, value) pairs; a value may hold '|'."""
    return [(int(i), v) for i, v in (line.split("|", 1) for line in text.splitlines())]


index = kiv.kiv_embed_open(index_dir.encode())
if not index:
    sys.exit("cannot open the index at " + index_dir)
try:
    saved = kiv.kiv_embed_store(index, b"work phone", b"call Marina back")
    print("saved", saved)
    locked = kiv.kiv_embed_store_encrypted(index, b"bank", b"PIN 4711", b"correct horse")
    print("locked", locked)

    for record, value in rows(take_text(kiv.kiv_embed_recall(index, b"work", 0))):
        print("recall", record, value)

    (record, stored), = rows(take_text(kiv.kiv_embed_recall(index, b"bank", 0)))
    print("stored", record, stored[:5])
    print("revealed", take_text(kiv.kiv_embed_reveal(stored.encode(), b"correct horse")))
    print("wrong password", take_text(kiv.kiv_embed_reveal(stored.encode(), b"guess")))
finally:
    kiv.kiv_embed_close(index)
