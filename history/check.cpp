// check.cpp - the invariant checker.
#include "history/check.h"

#include <algorithm>
#include <cassert>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/docpath.h"
#include "engine/key.h"
#include "engine/store.h"
#include "history/compact.h"
#include "history/history.h"
#include "platform/platform.h"

namespace {

// Prefix of a locked document's value. What follows it is the same blobs path a plain document
// value holds, so is_document and check_documents both cut it off before they look at the path.
constexpr std::string_view LOCKED_DOC = "kivc:@";

// What the store pass keeps for one id. Offset and keys come from the id's first line alone,
// because off entries and postings are measured against that line; lines counts all of them, for
// check_multi.
struct record_info {
  int lines = 0;
  int64_t first_offset = -1;
  std::string first_keys;
};

// State handed from phase to phase. check_store fills records, order, value_holder and doc_values,
// check_side_ids fills dead and removed, and the later phases only read these, so moving a phase
// forward would make it compare against empty tables.
struct checker {
  kiv_index* index;
  kiv_check_cb cb;
  void* user;
  long found = 0;
  bool stopped = false;
  bool read_failed = false;

  long next_id = 1;
  std::unordered_map<long, record_info> records{};
  std::vector<long> order{};  // ids by first line, store order
  std::unordered_map<std::string, long> value_holder{};
  std::vector<std::pair<long, std::string>> doc_values{};  // id, value (document candidates)
  tomb_set dead{};
  std::unordered_set<std::string> removed{};  // "ID\nCANON"

  // Once the callback has asked to stop, further problems are neither counted nor passed on, so a
  // phase may run on to its next exit without changing the result. The problem that caused the
  // stop is counted. A null callback just counts.
  void report(kiv_check_kind kind, long id, const std::string& text) {
    if (stopped) return;
    ++found;
    kiv_check_problem p{kind, id, text};
    if (cb && cb(p, user) != 0) stopped = true;
  }
  // Sets read_failed even when the report is muted or the callback stops at it, so check_run
  // answers -1 rather than a count. It returns -1 so a phase can report and leave in one
  // statement.
  int fail(kiv_check_kind kind, const std::string& text) {
    report(kind, 0, text + " cannot be read");
    read_failed = true;
    return -1;
  }
  const char* dir() const { return index->dir; }
};

// The line feed keeps id and key apart: id 1 with key "23" gives "1\n23", id 12 with key "3" gives
// "12\n3". Without it both would be "123".
std::string removed_key(long id, std::string_view canonical) {
  std::string s = std::to_string(id);
  s.push_back('\n');
  s.append(canonical);
  return s;
}

// The view is passed by value, so cutting the prefix leaves the caller's value whole; check_store
// still stores it with the prefix.
bool is_document(std::string_view value) {
  if (value.compare(0, LOCKED_DOC.size(), LOCKED_DOC) == 0) value.remove_prefix(LOCKED_DOC.size());
  return kiv_blob_rel_ok(value) == 1;
}

// ---------------------------------------------------------------- store

int check_store(checker& c) {
  std::string path;
  if (!kiv_path(c.dir(), "store", path)) return c.fail(KIV_CHECK_STORE, "store path");
  unique_fd fd;
  int o = fs_open(path, KIV_O_READ, fd);
  // No store file means no records, not a failure. The later phases still run, and a live id in a
  // posting file is then reported as having no line.
  if (o == 0) return 0;
  if (o < 0) return c.fail(KIV_CHECK_STORE, "store");
  line_reader rd(fd.get());
  std::string raw;
  long last_first = 0;
  for (;;) {
    int r = rd.read_line(raw, KIV_LINE_MAX);
    if (r == 0) return 0;
    std::string at = " at byte " + std::to_string(rd.offset());
    // A negative result without a read error is an overlong line. It is skipped, so its id never
    // reaches records and can show up again in later phases as a record without a line.
    if (r < 0) {
      if (rd.error()) return c.fail(KIV_CHECK_STORE, "store");
      c.report(KIV_CHECK_STORE, 0, "store line" + at + " is longer than the line limit");
      continue;
    }
    // A torn last line is reported but still parsed, so if it parses its record takes part in
    // every later phase.
    if (raw.back() != '\n') c.report(KIV_CHECK_STORE, 0, "store ends in a torn line" + at);
    store_line l;
    if (store_parse(raw, l) != 0) {
      c.report(KIV_CHECK_STORE, 0, "store line" + at + " does not parse");
      continue;
    }
    std::string rec = "record " + std::to_string(l.id);
    if (l.id >= c.next_id)
      c.report(KIV_CHECK_ID, l.id, rec + " is at or above next_id " + std::to_string(c.next_id));
    record_info& info = c.records[l.id];
    // True only for the first line of an id; the count goes up either way. Ids enter order here
    // together with their records entry, which is why later phases can use records.at on them.
    if (info.lines++ == 0) {
      info.first_offset = rd.offset();
      info.first_keys = std::string(l.keys);
      if (l.id < last_first)
        c.report(KIV_CHECK_ID, l.id, rec + " first appears after record " + std::to_string(last_first));
      // Keeping the highest id means each late record is reported, not just the first. First lines
      // in the order 1, 5, 3, 4, 6 report 3 and 4, both as coming after record 5, and 6 passes.
      last_first = std::max(last_first, l.id);
      c.order.push_back(l.id);
    }
    // emplace leaves an existing entry alone, so every later holder of a value is compared with
    // the first one. The value is copied because the parsed fields are views into raw, which the
    // next read overwrites.
    auto [it, fresh] = c.value_holder.emplace(std::string(l.value), l.id);
    if (!fresh) {
      if (it->second == l.id)
        c.report(KIV_CHECK_VALUE, l.id,
                 std::string(rec).append(" holds the same value on two lines").append(at));
      else
        c.report(KIV_CHECK_VALUE, l.id,
                 rec + " holds a value record " + std::to_string(it->second) + " holds");
    }
    // Deleted records are collected too, since the tombstones are not loaded yet; check_documents
    // leaves them out.
    if (is_document(l.value)) c.doc_values.emplace_back(l.id, std::string(l.value));
    if (c.stopped) return 0;
  }
}

// ---------------------------------------------------------------- side files

int check_side_ids(checker& c) {
  // The set answers whether an id is deleted in the later phases. The walk below is still needed
  // to see each listed id and test it against next_id.
  if (tomb_set_load(c.dir(), c.dead) != 0) return c.fail(KIV_CHECK_STORE, "tomb");
  auto check_id = [&c](const char* file, long id) {
    if (id >= c.next_id) {
      std::string what = file;
      what += " names record ";
      what += std::to_string(id);
      what += ", at or above next_id";
      c.report(KIV_CHECK_ID, id, what);
    }
  };
  if (tomb_each(c.dir(), [&](long id, std::string_view, std::string_view) {
        check_id("tomb", id);
        return 0;
      }) < 0)
    return c.fail(KIV_CHECK_STORE, "tomb");
  if (ktomb_each(c.dir(), [&](long id, std::string_view, std::string_view, std::string_view key) {
        check_id("ktomb", id);
        std::string canon;
        // Stored in canonical form because rebuild looks up the canonical key of each token. A key
        // that does not encode is left out; its id has been checked already.
        if (key_encode(key, canon) == 0) c.removed.insert(removed_key(id, canon));
        return 0;
      }) < 0)
    return c.fail(KIV_CHECK_STORE, "ktomb");
  if (katt_each(c.dir(), [&](long id, std::string_view, std::string_view, std::string_view) {
        check_id("katt", id);
        return 0;
      }) < 0)
    return c.fail(KIV_CHECK_STORE, "katt");
  return 0;
}

// ---------------------------------------------------------------- postings

using rebuild_map = std::map<std::string, std::vector<long>>;

// Works out what each posting file should hold, as a map from SHARD/NAME to sorted ids. It starts
// from the first line's keys of each live record and drops keys that ktomb removed or
// compact_key_rel does not accept.
rebuild_map rebuild(const checker& c) {
  rebuild_map want;
  for (long id : c.order) {
    if (c.dead.contains(id)) continue;
    std::unordered_set<std::string> filed;
    key_tokens(c.records.at(id).first_keys, [&](std::string_view tok) {
      std::string rel, canon;
      if (compact_key_rel(tok, rel, &canon) != 1) return;
      if (c.removed.count(removed_key(id, canon))) return;
      // Two tokens of one record can lead to the same file; filed keeps the id from being listed
      // there twice.
      if (filed.insert(rel).second) want[rel].push_back(id);
    });
  }
  // order follows the store, which is not ascending when the store itself is out of order, so the
  // lists are sorted here.
  for (auto& [rel, ids] : want) std::sort(ids.begin(), ids.end());
  return want;
}

// Reads one posting file, reporting malformed lines and order. 0 / -1.
int read_posting(checker& c, const std::string& path, const std::string& rel, std::vector<long>& ids) {
  unique_fd fd;
  // The name came from a directory listing, so a file that is absent now counts as a read failure,
  // unlike an absent store or off.
  if (fs_open(path, KIV_O_READ, fd) != 1) return c.fail(KIV_CHECK_POSTING, "idx/" + rel);
  std::string text;
  if (fs_read_all(fd.get(), text) != 0) return c.fail(KIV_CHECK_POSTING, "idx/" + rel);
  size_t i = 0;
  long prev = 0;
  while (i < text.size()) {
    size_t nl = text.find('\n', i);
    std::string_view line(text.data() + i, (nl == std::string::npos ? text.size() : nl) - i);
    i = nl == std::string::npos ? text.size() : nl + 1;
    long v = 0;
    // A line needs 1 to 10 digits and its line feed, so a last line without one is malformed even
    // if its digits are good. "007" passes and reads as 7; "12\r" does not pass.
    bool ok = !line.empty() && line.size() <= 10 && nl != std::string::npos;
    for (char ch : line) {
      if (ch < '0' || ch > '9') ok = false;
      if (ok) v = v * 10 + (ch - '0');
    }
    if (!ok || v <= 0 || v > KIV_ID_MAX) {
      c.report(KIV_CHECK_POSTING, 0, "idx/" + rel + " has a malformed line");
      continue;
    }
    if (v == prev)
      c.report(KIV_CHECK_POSTING, v, "idx/" + rel + " repeats record " + std::to_string(v));
    else if (v < prev)
      c.report(KIV_CHECK_POSTING, v, "idx/" + rel + " is not sorted at record " + std::to_string(v));
    // prev is the highest id so far, not the last one. For 3, 7, 5, 5 both fives are reported as
    // not sorted, and neither as a repeat. Such ids still go into ids, while malformed lines do
    // not and may then show as missing records too.
    prev = std::max(prev, v);
    ids.push_back(v);
  }
  return 0;
}

// Compares as sets, since order and repeats were judged by read_posting. A null want means no live
// record should be in this file. With want {2, 5}, have {2, 3, 9} and 9 deleted, 5 is missing, 3
// is reported as extra, and 9 is let through.
void compare_posting(checker& c, const std::string& rel, const std::vector<long>& have,
                     const std::vector<long>* want) {
  std::set<long> h(have.begin(), have.end());
  std::set<long> w;
  if (want) w.insert(want->begin(), want->end());
  for (long id : w)
    if (!h.count(id))
      c.report(KIV_CHECK_POSTING, id, "record " + std::to_string(id) + " is missing from idx/" + rel);
  for (long id : h) {
    if (w.count(id) || c.dead.contains(id)) continue;
    if (!c.records.count(id))
      c.report(KIV_CHECK_POSTING, id,
               "idx/" + rel + " names record " + std::to_string(id) + ", which has no line");
    else
      c.report(KIV_CHECK_POSTING, id,
               "idx/" + rel + " names record " + std::to_string(id) + ", which does not carry that key");
  }
}

// Compares in both directions: first each posting file found on disk with the rebuild, then each
// rebuilt list whose file was not seen.
int check_postings(checker& c) {
  rebuild_map want = rebuild(c);
  std::set<std::string> seen;
  std::string idx;
  if (!kiv_path(c.dir(), "idx", idx)) return c.fail(KIV_CHECK_POSTING, "idx path");
  std::vector<std::string> shards;
  int l = fs_list_dir(idx, [&](const std::string& name, bool is_dir) {
    if (name[0] == '.' || !is_dir)
      c.report(KIV_CHECK_LEFTOVER, 0, "idx/" + name + " is not a posting directory");
    else
      shards.push_back(name);
    return 0;
  });
  if (l < 0) return c.fail(KIV_CHECK_POSTING, "idx");
  // Sorted, as are the names inside each shard, so problems come out in a stable order whatever
  // order the directory listing has.
  std::sort(shards.begin(), shards.end());
  for (const std::string& shard : shards) {
    std::vector<std::pair<std::string, bool>> names;
    if (fs_list_dir(std::string(idx).append("/").append(shard), [&](const std::string& name, bool is_dir) {
          names.emplace_back(name, is_dir);
          return 0;
        }) < 0)
      return c.fail(KIV_CHECK_POSTING, "idx/" + shard);
    std::sort(names.begin(), names.end());
    for (const auto& [name, is_dir] : names) {
      std::string rel = std::string(shard).append("/").append(name);
      if (name[0] == '.') {
        c.report(KIV_CHECK_LEFTOVER, 0, std::string("idx/").append(rel).append(" is a staging leftover"));
        continue;
      }
      if (is_dir) {
        c.report(KIV_CHECK_POSTING, 0, std::string("idx/").append(rel).append(" is a directory"));
        continue;
      }
      std::vector<long> have;
      if (read_posting(c, std::string(idx).append("/").append(rel), rel, have) != 0) return -1;
      auto it = want.find(rel);
      compare_posting(c, rel, have, it == want.end() ? nullptr : &it->second);
      seen.insert(rel);
      if (c.stopped) return 0;
    }
  }
  // A wanted file that does not exist is compared as an empty one, which reports every id it
  // should hold as missing.
  for (const auto& [rel, ids] : want)
    if (!seen.count(rel)) compare_posting(c, rel, {}, &ids);
  return 0;
}

// ---------------------------------------------------------------- off and multi

int check_off(checker& c) {
  std::string path, text;
  if (!kiv_path(c.dir(), "off", path)) return c.fail(KIV_CHECK_OFF, "off path");
  int r = fs_read_file(path, text);
  if (r == 0) return 0;
  if (r < 0) return c.fail(KIV_CHECK_OFF, "off");
  // Ids run from 1 to next_id - 1. With next_id 13 that is 12 entries of 12 bytes, 144 in all. The
  // cast comes before the multiplication so that it is done in 64 bits.
  int64_t want = static_cast<int64_t>(c.next_id - 1) * OFF_ENTRY;
  if (static_cast<int64_t>(text.size()) != want)
    c.report(KIV_CHECK_OFF, 0,
             "off has " + std::to_string(text.size()) + " bytes, not " + std::to_string(want) +
                 " (an entry for every id below next_id)");
  // Rounds down, so a partial entry at the end is not read; the size problem above already covers
  // it. 150 bytes still give 12 entries to check.
  size_t entries = text.size() / OFF_ENTRY;
  for (size_t i = 0; i < entries && !c.stopped; ++i) {
    long id = static_cast<long>(i) + 1;
    const char* e = text.data() + i * OFF_ENTRY;
    int64_t v = 0;
    // An entry is 11 digits and a line feed. Eleven digits fit in 64 bits, and v is not used once
    // ok is false.
    bool ok = e[11] == '\n';
    for (int k = 0; k < 11; ++k) {
      if (e[k] < '0' || e[k] > '9') ok = false;
      v = v * 10 + (e[k] - '0');
    }
    std::string rec = "record " + std::to_string(id);
    if (!ok) {
      c.report(KIV_CHECK_OFF, id, "off entry of " + rec + " is malformed");
      continue;
    }
    auto it = c.records.find(id);
    // 0 stands for no entry. That is accepted for a deleted record and for an id without a line.
    if (v == 0) {
      if (it != c.records.end() && !c.dead.contains(id))
        c.report(KIV_CHECK_OFF, id, "off has no entry for " + rec + ", which has a line");
      continue;
    }
    if (it == c.records.end())
      c.report(KIV_CHECK_OFF, id, "off points " + rec + " at a line, but it has none");
    else if (it->second.first_offset != v - 1)
      c.report(KIV_CHECK_OFF, id, "off entry of " + rec + " does not point at its first line");
  }
  return 0;
}

int check_multi(checker& c) {
  std::string path, text;
  if (!kiv_path(c.dir(), "multi", path)) return c.fail(KIV_CHECK_MULTI, "multi path");
  // Only a negative result is a failure. When the file is absent text stays empty, and every
  // record with several lines is reported as unlisted.
  int r = fs_read_file(path, text);
  if (r < 0) return c.fail(KIV_CHECK_MULTI, "multi");
  std::unordered_set<long> listed;
  size_t i = 0;
  while (i < text.size()) {
    long v = 0;
    size_t j = i;
    // Takes the leading digits of the line and ignores the rest. The test on v stops a long run of
    // digits from growing it without bound. A blank line lists 0, which no record has, so it does
    // no harm.
    while (j < text.size() && text[j] >= '0' && text[j] <= '9' && v <= KIV_ID_MAX)
      v = v * 10 + (text[j++] - '0');
    listed.insert(v);
    size_t nl = text.find('\n', i);
    i = nl == std::string::npos ? text.size() : nl + 1;
  }
  for (long id : c.order)
    if (c.records.at(id).lines > 1 && !listed.count(id))
      c.report(KIV_CHECK_MULTI, id,
               "record " + std::to_string(id) + " has several lines but is not in multi");
  return 0;
}

// ---------------------------------------------------------------- leftovers and documents

bool ends_with(std::string_view s, std::string_view tail) {
  // The size test comes first because the subtraction would wrap around for a name shorter than
  // the tail.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

int check_leftovers(checker& c) {
  // idx.bak and idx.gone match neither suffix tested below, so they have to be named.
  static const std::set<std::string> trees = {"idx.new", "idx.bak", "idx.gone"};
  int l = fs_list_dir(c.dir(), [&](const std::string& name, bool) {
    if (trees.count(name) || ends_with(name, ".new") || ends_with(name, ".tmp"))
      c.report(KIV_CHECK_LEFTOVER, 0, name + " is a staging leftover");
    return 0;
  });
  if (l < 0) return c.fail(KIV_CHECK_LEFTOVER, "the index directory");
  std::string blobs;
  if (!kiv_path(c.dir(), "blobs", blobs)) return 0;
  if (fs_list_dir(blobs, [&](const std::string& name, bool) {
        // 10 is the length of ".incoming-".
        if (name.compare(0, 10, ".incoming-") == 0)
          c.report(KIV_CHECK_LEFTOVER, 0, "blobs/" + name + " is an unfinished transfer");
        return 0;
      }) < 0)
    return c.fail(KIV_CHECK_LEFTOVER, "blobs");
  return 0;
}

void check_documents(checker& c) {
  for (const auto& [id, value] : c.doc_values) {
    if (c.dead.contains(id)) continue;
    std::string_view rel(value);
    if (rel.compare(0, LOCKED_DOC.size(), LOCKED_DOC) == 0) rel.remove_prefix(LOCKED_DOC.size());
    std::string path;
    fs_info info;
    // A path that cannot be built, a failed lookup and anything but a regular file, such as a
    // directory, all count as a missing document. Nothing here turns the result into -1.
    if (!kiv_path(c.dir(), rel, path) || fs_lstat(path, info) != 1 || !info.is_regular)
      c.report(KIV_CHECK_DOCUMENT, id, "record " + std::to_string(id) + " names a missing document");
  }
}

}  // namespace

const char* kiv_check_kind_name(kiv_check_kind kind) {
  // There is no default case, so a compiler that warns about unhandled enum values can point out a
  // newly added kind. A value outside the enum falls through to "unknown".
  switch (kind) {
    case KIV_CHECK_STORE:
      return "store";
    case KIV_CHECK_ID:
      return "id";
    case KIV_CHECK_VALUE:
      return "value";
    case KIV_CHECK_POSTING:
      return "posting";
    case KIV_CHECK_OFF:
      return "off";
    case KIV_CHECK_MULTI:
      return "multi";
    case KIV_CHECK_LEFTOVER:
      return "leftover";
    case KIV_CHECK_DOCUMENT:
      return "document";
  }
  return "unknown";
}

namespace {

// Runs the phases in order and turns their outcome into the result: -1 after a read failure,
// otherwise the problems counted so far, also when the callback stopped the check.
long check_run(kiv_index* index, kiv_check_cb cb, void* user, bool leftovers) {
  checker c{index, cb, user};
  // Loaded before any phase, because the id tests and the expected size of off both depend on
  // next_id.
  if (store_load_next_id(index) != 0) {
    (void)c.fail(KIV_CHECK_ID, "next_id");
    return -1;
  }
  c.next_id = index->next_id;
  // Each phase stops the check at a read failure; the order puts the
  // store first because every other invariant is measured against it.
  if (check_store(c) != 0 || c.stopped) return c.read_failed ? -1 : c.found;
  if (check_side_ids(c) != 0 || c.stopped) return c.read_failed ? -1 : c.found;
  if (check_postings(c) != 0 || c.stopped) return c.read_failed ? -1 : c.found;
  if (check_off(c) != 0 || c.stopped) return c.read_failed ? -1 : c.found;
  if (check_multi(c) != 0 || c.stopped) return c.read_failed ? -1 : c.found;
  if (leftovers && (check_leftovers(c) != 0 || c.stopped)) return c.read_failed ? -1 : c.found;
  check_documents(c);
  return c.found;
}

}  // namespace

long kiv_check_locked(kiv_index* index, kiv_check_cb cb, void* user) {
  // The caller must hold the lock. The assert tests this only in builds without NDEBUG.
  assert(kiv_lock_held(index));
  return check_run(index, cb, user, true);
}

long kiv_check(kiv_index* index, kiv_check_cb cb, void* user, int* beside_writer) {
  // Cleared first so the caller's flag is defined on every path; the pointer may be null.
  if (beside_writer) *beside_writer = 0;
  // The lock alone, without the repair a writer's lock guard may run: the
  // check must see leftovers as they are. Taken only if free: a check
  // never waits for a writer.
  if (store_trylock(index) == 0) {
    // The callback runs while the lock is held, so it should be quick and must not wait for a
    // writer of this index.
    long r = kiv_check_locked(index, cb, user);
    store_wunlock(index);
    return r;
  }
  // Another process holds the lock: read the index as every reader does.
  // Staging names are then that writer's work (and a dead writer's are
  // repaired by it before it changes anything), so they are not reported.
  if (beside_writer) *beside_writer = 1;
  return check_run(index, cb, user, false);
}
