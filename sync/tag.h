// tag.h - the tag payload of the one-tag exchange (inside sync/; callers
// outside use lan.h).
//
// A tag payload is 0x01, then only these lines, in this order:
//   B|blobs/NAME|SIZE and SIZE bytes   documents named by plain values in scope
//   A|TIME|TAG|VALUE                   a record in scope, the encoded tag its only key
//   M|TIME|FIRSTHASH|VALUE             a further link of a multi-link record in scope
// A store line is in scope when its record is not deleted, its keys include
// the tag (compared encoded) and the tag was not removed from the record.
// Locked values never leave (they are counted as locked); nothing but
// additions crosses: no deletion, removed key, attachment or edit.
#pragma once

#include <cstdio>
#include <string>

#include "engine/kiv.h"

// Writes (OUT non-null) or only counts the scoped stream of TAG (checked
// with kiv_scope_key_ok; CAP bounds the documents). SENT counts the A lines,
// LOCKED the locked values left out (each may be null). 0 / -1.
[[nodiscard]] int feed_export_scoped(kiv_index* index, std::FILE* out, long cap, const char* tag, long* sent,
                                     long* locked);

// The tag payload in memory (OUT holds it; the caller wipes it). 0; -1 a
// refused tag, a failed write, or over the cap ("sync: the tag is too
// large (%zu bytes > %lu-byte cap)" on standard error).
[[nodiscard]] int export_plain_tag(kiv_index* index, const char* tag, std::string& out, long* sent);

// Merges a tag payload: every record line files its value under TAG only.
// The whole payload is checked first: anything but leading document lines
// (each naming one file directly under blobs/, its body inside the buffer)
// and A/M lines refuses it and nothing is written. A document is placed
// only for a line that names it and kept only when that line's value is
// then a live record here. 0; -2 empty or not beginning with 0x01; -1
// refused or failed. ARRIVED (records created) and GAINED (records already
// here that gained the tag) may be null.
[[nodiscard]] int import_plain_tag(kiv_index* index, const char* tag, const void* buf, size_t len,
                                   long* arrived, long* gained);

// The announcement both command-line front ends print before a tag
// exchange (standard output); nothing when counting fails.
void tag_announce(kiv_index* index, const char* tag);
