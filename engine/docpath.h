// docpath.h - which values name a document, and the one safe way to open a
// document's file.
//
// A document value is "blobs/NAME": NAME not empty, not "." or "..", with no
// '/', no '\' and no byte below 0x20 (bytes from 0x80 up are fine). Its file
// is DIR "/" VALUE. Any other value, including a path to a file elsewhere on
// disk, is never a document. These predicates sit below the documents
// themselves (views/doc.h) so that the secrets, the checker and the views
// all ask the same question without the lower layers including the views.
//
// Safety of the files: a document file is opened with O_NOFOLLOW and
// O_NONBLOCK and checked to be a regular file before and after opening, so a
// FIFO in blobs/ never hangs a reader and a symbolic link is never followed.
//
// Locking: none; these only name and open files. Paths are "%s/%s" and must
// stay below 4096 bytes (else the value is not a document here, never a
// truncated path).
#pragma once

#include <string>
#include <string_view>

#include "platform/platform.h"

inline constexpr std::string_view DOC_PREFIX = "blobs/";

// 1 when VALUE is a document path (see the top of this header), else 0.
int kiv_blob_rel_ok(std::string_view value);

// 1 when VALUE is a document path and DIR "/" VALUE stays below 4096 bytes
// (PATH_OUT, when given, receives it); else 0.
int kiv_doc_is_blob(const char* dir, std::string_view value, std::string* path_out = nullptr);

// Opens an existing document file for reading, or for reading and writing
// when FOR_UPDATE: 1 opened (FD set), 0 the path does not exist (silently),
// -1 anything else. A path that exists but is not a regular file (a
// symbolic link, FIFO, directory, device) gives -1 and the warning
// "kiv: warning: PATH is not a regular file; it is not read, written or
// sent to a peer" on standard error; a file that turns out not to be
// regular once opened is closed and refused without a message.
[[nodiscard]] int kiv_blob_open(const std::string& path, bool for_update, unique_fd& fd);
