// keep.cpp - the notes-folder import.
//
// The note JSON is read with nlohmann::json's non-throwing parse: a strict,
// well-kept parser (escapes, surrogate pairs, UTF-8 checks) with a parser
// that keeps its own stack, so a deeply nested file cannot exhaust ours. A
// file it rejects (broken or truncated JSON) is skipped whole rather than
// imported as a fragment of a note.
#include "exchange/keep.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <unordered_map>
#include <vector>

#include "engine/docpath.h"
#include "engine/store.h"
#include "exchange/bookmarks.h"
#include "exchange/stream.h"
#include "platform/log.h"
#include "platform/platform.h"
#include "views/doc.h"

namespace {

// S cut to at most MAX bytes, never inside a UTF-8 character; a NUL (from a
// \u0000 escape: raw zero bytes are refused before parsing) becomes U+FFFD
// so the text does not end there.
std::string note_text(const std::string& s, size_t max) {
  std::string out;
  out.reserve(s.size() < max ? s.size() : max);
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (i + n > s.size()) n = s.size() - i;
    std::string_view piece = c == 0 ? std::string_view("\xEF\xBF\xBD") : std::string_view(s).substr(i, n);
    if (out.size() + piece.size() > max) break;
    out.append(piece);
    i += n;
  }
  return out;
}

const std::string* member_string(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

int keep_note_parse(std::string_view text, keep_note& note) {
  note = keep_note{};
  nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return -1;
  auto tr = j.find("isTrashed");
  if (tr != j.end() && tr->is_boolean() && tr->get<bool>()) note.trashed = true;
  std::string title, body;
  if (const std::string* t = member_string(j, "title")) title = note_text(*t, KEEP_TITLE_MAX);
  if (const std::string* t = member_string(j, "textContent")) body = note_text(*t, KEEP_TEXT_MAX);
  auto list = j.find("listContent");
  if (list != j.end() && list->is_array()) {
    for (const auto& item : *list) {
      if (!item.is_object()) continue;
      const std::string* t = member_string(item, "text");
      if (!t) continue;
      std::string line = "- " + note_text(*t, KEEP_ITEM_MAX);
      size_t need = body.size() + (body.empty() ? 0 : 1) + line.size();
      if (need > KEEP_TEXT_MAX) break;
      if (!body.empty()) body.push_back('\n');
      body.append(line);
    }
  }
  auto labels = j.find("labels");
  if (labels != j.end() && labels->is_array()) {
    for (const auto& l : *labels) {
      if (!l.is_object()) continue;
      if (const std::string* n = member_string(l, "name")) {
        std::string before = note.keys;
        if (import_keys_add(note.keys, 65535, note_text(*n, KEEP_ITEM_MAX)) != 0) note.keys = before;
      }
    }
  }
  if (import_keys_add(note.keys, 65535, "keep") != 0) return -1;
  if (!title.empty() && !body.empty())
    note.value = title + "\n" + body;
  else
    note.value = title.empty() ? body : title;
  import_trim(note.value);
  return 0;
}

namespace {

// A note to be saved as a document, waiting in the pending file.
struct pending_doc {
  int64_t off = 0;
  size_t keys_len = 0, value_len = 0;
  uint64_t hash = 0;
  std::string found;  // the value (document path) of a stored document holding its text
};

struct keep_run {
  kiv_index* index;
  std::unique_ptr<std::FILE, file_closer> spool, docs;
  std::vector<pending_doc> pending;
  long read = 0, skipped = 0, documents = 0, spooled = 0;
  bool spool_failed = false;
};

// Reads one note file and spools it or queues it as a document.
void keep_note_file(keep_run& run, const std::string& path) {
  const char* p = path.c_str();
  fs_info li;
  if (fs_lstat(path, li) == 1 && li.is_symlink) {
    kiv_diagf("import-keep: %s is a symbolic link, skipped\n", p);
    run.skipped++;
    return;
  }
  unique_fd fd;
  if (fs_open(path, KIV_O_READ | KIV_O_NOFOLLOW | KIV_O_NONBLOCK, fd) != 1) {
    kiv_diagf("import-keep: cannot read %s\n", p);
    run.skipped++;
    return;
  }
  fs_info info;
  if (fs_fstat(fd.get(), info) != 1 || !info.is_regular) {
    kiv_diagf("import-keep: %s is not a regular file, skipped\n", p);
    run.skipped++;
    return;
  }
  std::string text(KEEP_FILE_MAX + 1, '\0');
  int64_t got = fs_pread(fd.get(), text.data(), text.size(), 0);
  if (got < 0) {
    kiv_diagf("import-keep: cannot read %s\n", p);
    run.skipped++;
    return;
  }
  text.resize(static_cast<size_t>(got));
  if (text.size() > KEEP_FILE_MAX) {
    kiv_diagf("import-keep: %s is over %d bytes, skipped\n", p, static_cast<int>(KEEP_FILE_MAX));
    run.skipped++;
    return;
  }
  if (text.empty() || text.find('\0') != std::string::npos) {
    run.skipped++;
    return;
  }
  keep_note note;
  if (keep_note_parse(text, note) != 0) {
    kiv_diagf("import-keep: %s is not a JSON note, skipped\n", p);
    run.skipped++;
    return;
  }
  if (note.trashed || note.value.empty()) {
    run.skipped++;
    return;
  }
  run.read++;
  if (note.value.find('\n') == std::string::npos && note.value.size() <= DOC_INLINE_MAX) {
    int s = spool_put(run.spool.get(), "", note.keys, note.value);
    if (s == 0)
      run.spooled++;
    else if (s == 1)
      run.skipped++;
    else
      run.spool_failed = true;
    return;
  }
  pending_doc d;
  d.off = std::ftell(run.docs.get());
  d.keys_len = note.keys.size();
  d.value_len = note.value.size();
  d.hash = content_hash64(note.value);
  if (d.off < 0 || std::fwrite(note.keys.data(), 1, d.keys_len, run.docs.get()) != d.keys_len ||
      std::fwrite(note.value.data(), 1, d.value_len, run.docs.get()) != d.value_len) {
    run.spool_failed = true;
    return;
  }
  run.pending.push_back(std::move(d));
}

bool read_pending(keep_run& run, const pending_doc& d, std::string& keys, std::string& value) {
  keys.resize(d.keys_len);
  value.resize(d.value_len);
  if (std::fseek(run.docs.get(), d.off, SEEK_SET) != 0) return false;
  return std::fread(keys.data(), 1, d.keys_len, run.docs.get()) == d.keys_len &&
         std::fread(value.data(), 1, d.value_len, run.docs.get()) == d.value_len;
}

struct doc_walk {
  keep_run* run;
  std::unordered_map<size_t, std::vector<size_t>> by_size;  // text length -> pending notes
  std::string keys, value, content;
};

// For each stored document whose size is that of a pending note, compares
// the texts; an equal one is the note's document.
int match_document(const store_line& line, int64_t, void* user) {
  auto* w = static_cast<doc_walk*>(user);
  std::string path;
  if (!kiv_doc_is_blob(w->run->index->dir, line.value, &path)) return 0;
  fs_info info;
  if (fs_stat(path, info) != 1 || !info.is_regular) return 0;
  auto it = w->by_size.find(static_cast<size_t>(info.size));
  if (it == w->by_size.end()) return 0;
  bool read = false;
  uint64_t h = 0;
  for (size_t k : it->second) {
    pending_doc& d = w->run->pending[k];
    if (!d.found.empty()) continue;
    if (!read) {
      if (kiv_doc_read(w->run->index->dir, line.value, w->content) != 0) return 0;
      h = content_hash64(w->content);
      read = true;
    }
    if (h != d.hash) continue;
    if (!read_pending(*w->run, d, w->keys, w->value) || w->value != w->content) continue;
    d.found = std::string(line.value);
  }
  return 0;
}

// Saves the pending documents: a note whose text a stored document holds
// (found by the walk, or saved earlier in this run) gains keys through the
// spool; any other becomes a new document.
void save_documents(keep_run& run) {
  if (run.pending.empty()) return;
  doc_walk w;
  w.run = &run;
  for (size_t k = 0; k < run.pending.size(); ++k) w.by_size[run.pending[k].value_len].push_back(k);
  if (store_each_record_off(run.index->dir, match_document, &w) < 0)
    kiv_diagf(
        "import-keep: the store could not be read; notes already stored as documents are saved again\n");
  std::unordered_map<uint64_t, std::vector<std::pair<size_t, std::string>>>
      saved;  // hash -> (note, doc value)
  std::string keys, value, other_keys, other_value;
  for (size_t k = 0; k < run.pending.size(); ++k) {
    pending_doc& d = run.pending[k];
    if (!read_pending(run, d, keys, value)) {
      run.skipped++;
      continue;
    }
    if (d.found.empty()) {
      auto it = saved.find(d.hash);
      if (it != saved.end()) {
        for (auto& [j, doc] : it->second) {
          if (run.pending[j].value_len == d.value_len &&
              read_pending(run, run.pending[j], other_keys, other_value) && other_value == value) {
            d.found = doc;
            break;
          }
        }
      }
    }
    if (!d.found.empty()) {
      if (std::fseek(run.spool.get(), 0, SEEK_END) != 0) {
        run.spool_failed = true;
        return;
      }
      int s = spool_put(run.spool.get(), "", keys, d.found);
      if (s == 0)
        run.spooled++;
      else if (s == 1)
        run.skipped++;
      else
        run.spool_failed = true;
      continue;
    }
    long id = kiv_put_value(run.index, keys, value);
    if (id < 0 && id != -4) {
      run.skipped++;
      continue;
    }
    run.documents++;
    // The record's value, for a later note of the same text.
    std::string stored;
    auto take = [](long, std::string_view v, void* user) -> int {
      static_cast<std::string*>(user)->assign(v);
      return 0;
    };
    if (id > 0 && kiv_first_value(run.index->dir, id, take, &stored) == 1)
      saved[d.hash].push_back({k, stored});
  }
}

}  // namespace

int import_keep(kiv_index* index, const std::string& dir) {
  const char* p = dir.c_str();
  fs_info info;
  if (fs_stat(dir, info) != 1) {
    kiv_diagf("kiv: --import-keep: cannot open '%s'\n", p);
    return 1;
  }
  if (!info.is_dir) {
    bool zip = dir.size() >= 4 && ci_find(dir.substr(dir.size() - 4), ".zip") == 0;
    if (zip)
      kiv_diagf("kiv: --import-keep: extract the .zip first, then pass the Keep folder inside it\n");
    else
      kiv_diagf("kiv: --import-keep: '%s' is not a directory of Keep .json files\n", p);
    return 1;
  }
  keep_run run;
  run.index = index;
  run.spool.reset(kiv_tmpfile());
  run.docs.reset(kiv_tmpfile());
  if (!run.spool || !run.docs) {
    kiv_diagf("kiv: --import-keep: cannot make a temp file\n");
    return 1;
  }
  import_progress progress("import-keep");
  int lr = fs_list_dir(dir, [&](const std::string& name, bool) -> int {
    if (name.size() <= 4 || name.compare(name.size() - 5, 5, ".json") != 0) return 0;
    std::string path = dir + "/" + name;
    if (path.size() >= 4096) return 0;
    keep_note_file(run, path);
    progress.tick(run.read);
    return run.spool_failed ? 1 : 0;
  });
  if (lr < 0) {
    kiv_diagf("kiv: --import-keep: cannot read '%s'\n", p);
    return 1;
  }
  if (!run.spool_failed) save_documents(run);
  if (run.spool_failed) {
    progress.done();
    kiv_diagf("kiv: --import-keep: cannot make a temp file\n");
    return 1;
  }
  long imported = run.documents;
  long failed = 0;
  long skipped = run.skipped;
  if (run.spooled > 0) {
    import_counts counts;
    if (import_merge_spool(index, run.spool.get(), progress, counts, imported) != 0) {
      progress.done();
      kiv_diagf("kiv: --import-keep: cannot make a temp file\n");
      return 1;
    }
    skipped += counts.skipped;
    failed = counts.failed;
  }
  progress.done();
  import_report(imported, skipped, "keep");
  return failed > 0 ? 1 : 0;
}
