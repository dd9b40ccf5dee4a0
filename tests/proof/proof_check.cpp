/*
 * Reads an index directory straight from its files and reports, as lines of text, every rule it
 * finds broken. read_index does the work: it loads the store first, because the record ids, values
 * and byte offsets found there are what the side files and posting files are then checked against.
 * index_problems returns only the complaints of that pass, while posting_mismatches takes the
 * loaded state and compares the posting files with the keys the records carry. The remaining
 * functions copy a directory tree, measure its files and format the report for a test message.
 * Nothing is kept between calls, so each one sees the directory as it is at that moment.
 */
#include "proof_check.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "engine/key.h"
#include "engine/store.h"
#include "history/history.h"
#include "platform/platform.h"

namespace proof {

namespace {

bool read(const std::string& path, std::string& out) { return fs_read_file(path, out) == 1; }

// Splits into lines; a last line without its line feed is reported.
std::vector<std::string> lines_of(const std::string& text, const std::string& name,
                                  std::vector<std::string>& problems) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t nl = text.find('\n', i);
    // The fragment is reported but not returned, so callers parse whole lines only. The text
    // "1\n2" gives the single line "1" and a complaint quoting '2'; an empty text gives no lines
    // and no complaint.
    if (nl == std::string::npos) {
      problems.push_back(name + ": last line has no line feed (half written): '" + text.substr(i, 60) + "'");
      break;
    }
    out.push_back(text.substr(i, nl - i));
    i = nl + 1;
  }
  return out;
}

bool staging_name(const std::string& n) {
  auto ends = [&](const char* s) {
    size_t k = std::char_traits<char>::length(s);
    return n.size() >= k && n.compare(n.size() - k, k, s) == 0;
  };
  return ends(".tmp") || ends(".new") || n == "idx.new" || n == "idx.bak" || n == "idx.gone" ||
         n == "unfiled";
}

// Visits entries depth first and calls f for a directory before its contents, which copy_tree
// needs in order to create a directory before the files in it. The listing's result is dropped, so
// a directory that cannot be listed raises no complaint here.
void walk_files(const std::string& root, const std::string& rel,
                const std::function<void(const std::string& rel, bool is_dir)>& f) {
  std::string here = rel.empty() ? root : root + "/" + rel;
  (void)fs_list_dir(here, [&](const std::string& n, bool is_dir) {
    std::string r = rel.empty() ? n : rel + "/" + n;
    f(r, is_dir);
    if (is_dir) walk_files(root, r, f);
    return 0;
  });
}

}  // namespace

// An empty list gives an empty string, so a test can compare the result with "" and show the
// problems when it fails. Five lines with max 3 give three indented lines and "... 2 more".
std::string join(const std::vector<std::string>& lines, size_t max) {
  std::string s;
  for (size_t i = 0; i < lines.size() && i < max; ++i) s += "  " + lines[i] + "\n";
  if (lines.size() > max) s += "  ... " + std::to_string(lines.size() - max) + " more\n";
  return s;
}

// Problems are appended and reading goes on, so one pass can report several. A top-level file that
// cannot be read is treated as having no content, not as a problem.
index_state read_index(const std::string& dir, std::vector<std::string>& problems, bool staging) {
  index_state st;
  std::string text;
  bool have_next = read(dir + "/next_id", text);
  if (have_next) st.next_id = std::strtol(text.c_str(), nullptr, 10);

  std::string store;
  std::vector<std::string> store_lines;
  std::map<long, int64_t> first_off;
  if (read(dir + "/store", store)) store_lines = lines_of(store, "store", problems);
  int64_t pos = 0;
  long max_id = 0;
  for (const std::string& l : store_lines) {
    store_line sl;
    if (store_parse(l, sl) != 0) {
      problems.push_back("store: line does not parse: '" + l.substr(0, 60) + "'");
    } else {
      max_id = std::max(max_id, sl.id);
      // Only a record's first line counts, since that is the line its off entry points at.
      if (!first_off.count(sl.id)) first_off[sl.id] = pos;
      auto k = st.keys.find(sl.id);
      if (k != st.keys.end() && k->second != sl.keys)
        problems.push_back("store: record " + std::to_string(sl.id) + " has lines with different KEYS");
      // If the lines of a record disagree, the keys of the last one are kept for the later
      // comparison.
      st.keys[sl.id] = std::string(sl.keys);
      st.values[sl.id].emplace_back(sl.value);
    }
    // Advances past lines that do not parse too, and counts the line feed, so later offsets stay
    // true: after a first line of 10 bytes the next one starts at 11.
    pos += static_cast<int64_t>(l.size()) + 1;
  }
  // Without a next_id file the next id follows from the store, so the check below cannot fire.
  if (!have_next) st.next_id = max_id + 1;
  if (max_id >= st.next_id)
    problems.push_back("next_id " + std::to_string(st.next_id) + " is not above the store's id " +
                       std::to_string(max_id) + " (an id could be given twice)");

  std::set<long> multi;
  if (read(dir + "/multi", text))
    for (const std::string& l : lines_of(text, "multi", problems))
      multi.insert(std::strtol(l.c_str(), nullptr, 10));
  std::map<std::string, long> holder;
  for (const auto& [id, vals] : st.values) {
    if (vals.size() > 1 && !multi.count(id))
      problems.push_back("record " + std::to_string(id) + " has several lines but is not in multi");
    for (const std::string& v : vals) {
      // A value may belong to one record only. A repeat within the same record passes, because the
      // holder is then the same id.
      auto [it, fresh] = holder.emplace(v, id);
      if (!fresh && it->second != id)
        problems.push_back("value '" + v.substr(0, 40) + "' held by records " + std::to_string(it->second) +
                           " and " + std::to_string(id));
    }
  }

  // The entries are compared only when the file has exactly one per id below next_id; at any other
  // length this check is skipped.
  if (read(dir + "/off", text) && static_cast<long>(text.size()) == (st.next_id - 1) * OFF_ENTRY) {
    for (long id = 1; id < st.next_id; ++id) {
      long v =
          std::strtol(text.substr(static_cast<size_t>((id - 1) * OFF_ENTRY), OFF_ENTRY).c_str(), nullptr, 10);
      auto f = first_off.find(id);
      // An entry holds the first line's offset plus one, leaving 0 for an id with no line: a
      // record starting at byte 0 is stored as 1, one at byte 11 as 12. Entries of ids that have
      // no line are not judged.
      long want = f == first_off.end() ? 0 : static_cast<long>(f->second) + 1;
      if (v != want && !(f == first_off.end()))
        problems.push_back("off entry of " + std::to_string(id) + " is " + std::to_string(v) +
                           ", first line at " + std::to_string(want - 1));
    }
  }

  if (read(dir + "/tomb", text)) {
    for (const std::string& l : lines_of(text, "tomb", problems)) {
      long id = std::strtol(l.c_str(), nullptr, 10);
      st.dead.insert(id);
      if (id <= 0 || id >= st.next_id) problems.push_back("tomb names id " + std::to_string(id));
    }
  }
  if (read(dir + "/ktomb", text)) {
    for (const std::string& l : lines_of(text, "ktomb", problems)) {
      kfile_line f;
      if (kfile_parse(l, f) == 0) st.removed.emplace(f.id, std::string(f.key));
    }
  }
  // These two are checked only for a torn last line.
  for (const char* side : {"katt", "edits"})
    if (read(dir + "/" + side, text)) (void)lines_of(text, side, problems);

  walk_files(dir + "/idx", "", [&](const std::string& rel, bool is_dir) {
    size_t slash = rel.rfind('/');
    std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    // Posting files lie inside a shard directory, so anything directly under idx is passed over.
    if (is_dir || slash == std::string::npos) return;
    if (name[0] == '.') return;  // staging copies: reported below
    std::string body;
    if (!read(dir + "/idx/" + rel, body)) {
      problems.push_back("idx/" + rel + ": cannot be read");
      return;
    }
    std::string canon;
    if (key_fsdecode(name, canon) != 0) {
      problems.push_back("idx/" + rel + ": name does not decode");
      return;
    }
    long last = 0;
    auto& ids = st.postings[canon];
    const std::string file = "idx/" + rel;
    auto problem = [&](std::string_view what, const std::string& line) {
      std::string m = file;
      m += what;
      m += line;
      problems.push_back(std::move(m));
    };
    for (const std::string& l : lines_of(body, file, problems)) {
      long id = std::strtol(l.c_str(), nullptr, 10);
      // Starting from 0, this catches repeats, wrong order, and ids of zero or less: 3 followed by
      // 3 is reported.
      if (id <= last) problem(": ids not strictly ascending at ", l);
      last = id;
      ids.insert(id);
      // A deleted record's id may still be listed, as long as tomb names it.
      if (!st.values.count(id) && !st.dead.count(id)) problem(": names id ", l + " that has no line");
    }
  });

  walk_files(dir, "", [&](const std::string& rel, bool) {
    std::string name = rel.substr(rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/') + 1);
    if (!staging) return;
    if (staging_name(name) || (rel.rfind("idx/", 0) == 0 && name[0] == '.'))
      problems.push_back("staging copy left: " + rel);
  });
  return st;
}

namespace {

// The keys each live record should be filed under, from its stored KEYS
// less its key tombstones.
std::map<std::string, std::set<long>> expected_postings(const index_state& st) {
  // Keys that do not encode are left out, and deleted records are expected nowhere.
  std::map<std::string, std::set<long>> want;
  for (const auto& entry : st.keys) {
    const long id = entry.first;
    if (st.dead.count(id)) continue;
    key_tokens(entry.second, [&](std::string_view tok) {
      std::string canon;
      if (key_encode(key_clean(tok), canon) != 0) return;
      if (st.removed.count({id, canon})) return;
      want[canon].insert(id);
    });
  }
  return want;
}

}  // namespace

std::vector<std::string> index_problems(const std::string& dir, bool staging) {
  std::vector<std::string> problems;
  (void)read_index(dir, problems, staging);
  return problems;
}

// Compares in both directions: ids listed under a key their record lacks, then records absent from
// a list they belong in. The problems met while reading are dropped here, so index_problems has to
// be called for those.
std::vector<std::string> posting_mismatches(const std::string& dir) {
  std::vector<std::string> problems, out;
  index_state st = read_index(dir, problems, false);
  auto want = expected_postings(st);
  for (const auto& [key, ids] : st.postings) {
    auto w = want.find(key);
    for (long id : ids)
      if (!st.dead.count(id) && (w == want.end() || !w->second.count(id)))
        out.push_back("key '" + key + "' lists record " + std::to_string(id) + " that does not carry it");
  }
  for (const auto& [key, ids] : want) {
    auto have = st.postings.find(key);
    for (long id : ids)
      if (have == st.postings.end() || !have->second.count(id))
        out.push_back("record " + std::to_string(id) + " is missing from the posting file of '" + key + "'");
  }
  return out;
}

// Throws on the first failure, so a test never goes on with a partial copy.
void copy_tree(const std::string& from, const std::string& to) {
  if (fs_mkdir(to) != 0) throw std::runtime_error("mkdir " + to);
  walk_files(from, "", [&](const std::string& rel, bool is_dir) {
    if (is_dir) {
      if (fs_mkdir(to + "/" + rel) != 0) throw std::runtime_error("mkdir " + rel);
      return;
    }
    std::string body;
    if (fs_read_file(from + "/" + rel, body) != 1) throw std::runtime_error("read " + rel);
    unique_fd fd;
    if (fs_open(to + "/" + rel, KIV_O_WRITE | KIV_O_CREATE | KIV_O_TRUNC, fd) != 1 ||
        (!body.empty() && fs_write_all(fd.get(), body.data(), body.size()) != 0))
      throw std::runtime_error("write " + rel);
  });
}

std::map<std::string, long> file_sizes(const std::string& dir) {
  std::map<std::string, long> out;
  walk_files(dir, "", [&](const std::string& rel, bool is_dir) {
    if (is_dir) return;
    fs_info i;
    // A file whose size cannot be read is left out of the map, not given as 0.
    if (fs_stat(dir + "/" + rel, i) == 1) out[rel] = static_cast<long>(i.size);
  });
  return out;
}

}  // namespace proof
