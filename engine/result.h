// result.h - the engine's result codes, by name, in one place.
//
// Every engine and history operation answers 0 (or a count, or an id) on
// success and -1 on failure; look-ups answer 1 found / 0 not found / -1.
// The few operations with a further answer name it here, so that a caller
// compares against what the code means rather than a number that means
// something else in another module. The values are fixed: peers, the
// command line's messages and tests rely on them.
#pragma once

// A save (kiv_put and what is built on it: kiv_doc_put, kiv_put_value):
// the record line is stored and owns its id, but its `off` entry or a
// posting file could not be written, so recall by key may miss it until a
// compaction files it from the store.
inline constexpr long KIV_STORED_NOT_FILED = -4;

// kiv_add / kiv_set_value / kiv_set_value_text: the value is already held
// by another record (kiv_set_value: live, or by this record as another
// link).
inline constexpr int KIV_VALUE_HELD = -2;
// kiv_set_value / kiv_set_value_text: the new value is held by another
// record that is deleted (and not yet compacted away).
inline constexpr int KIV_VALUE_HELD_DELETED = -3;

// kiv_merge_del / kiv_merge_detach: a received field (hash, time or key)
// fails its check; nothing was written.
inline constexpr int KIV_MERGE_REFUSED = -2;

// vhint_find_locked: the value hint cannot answer (stale or missing); the
// caller walks the store, which rebuilds it.
inline constexpr int KIV_VHINT_NO_ANSWER = -2;
