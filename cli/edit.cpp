// edit.cpp - kiv --edit ID: a record's value, or its document, in the
// user's editor, saved back with --set's rules.
//
// The text goes to a file in a new private directory (mode 0700) under
// $TMPDIR, the editor ($VISUAL, else $EDITOR, else vi) is started on it
// directly, without a shell, and the directory is removed on every way out.
// Nothing is saved when the editor fails or leaves the text as it was. The
// index lock is not held while the editor runs: the replacement checks the
// old value again under the lock, so a record changed meanwhile is left as
// the other writer made it. A locked value is never opened: its clear text
// would have to sit in that file.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.h"
#include "engine/kiv.h"
#include "platform/log.h"
#include "platform/platform.h"
#include "secrets/secret.h"
#include "views/doc.h"

namespace {

// The largest text an edit reads back; a document beyond it is not opened.
constexpr size_t k_edit_text_max = size_t{256} << 20;
constexpr size_t k_ext_max = 8;  // bytes of a document's file-name extension kept

// Removes the private directory of one edit, whatever way the command ends
// (die() exits through the C library, which runs no destructors, so it is
// removed before every die below as well).
struct edit_dir {
  std::string path;
  edit_dir() = default;
  edit_dir(const edit_dir&) = delete;
  edit_dir& operator=(const edit_dir&) = delete;
  ~edit_dir() { clear(); }
  void clear() {
    if (!path.empty()) (void)fs_remove_tree(path);
    path.clear();
  }
};

// ".md" for blobs/notes.md: editors choose their mode by it. ".txt" when the
// name has no short extension of letters and digits.
std::string file_extension(std::string_view value) {
  size_t slash = value.rfind('/');
  std::string_view name = slash == std::string_view::npos ? value : value.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size() ||
      name.size() - dot - 1 > k_ext_max)
    return ".txt";
  for (char ch : name.substr(dot + 1))
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))) return ".txt";
  return std::string(name.substr(dot));
}

bool only_blanks(std::string_view s) {
  for (char ch : s)
    if (ch != ' ' && ch != '\t' && ch != '\r' && ch != '\n') return false;
  return true;
}

// The value as --set's rules would store it, for telling whether the edit
// changed anything: a text of one line loses its trailing blanks.
std::string_view stored_form(std::string_view text) {
  if (has_interior_newline(text)) return text;
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

}  // namespace

int cli_split_command(std::string_view text, std::vector<std::string>& words) {
  words.clear();
  std::string word;
  bool in_word = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (ch == ' ' || ch == '\t' || ch == '\n') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (ch == '\'') {
      size_t end = text.find('\'', i + 1);
      if (end == std::string_view::npos) return -1;
      word.append(text.substr(i + 1, end - i - 1));
      i = end;
    } else if (ch == '"') {
      for (++i;; ++i) {
        if (i >= text.size()) return -1;
        if (text[i] == '"') break;
        // Inside double quotes a backslash escapes only what it would in a
        // shell; before anything else it is itself.
        if (text[i] == '\\' && i + 1 < text.size() && std::strchr("\"\\$`", text[i + 1]) != nullptr) ++i;
        word.push_back(text[i]);
      }
    } else if (ch == '\\') {
      if (i + 1 >= text.size()) return -1;
      word.push_back(text[++i]);
    } else {
      word.push_back(ch);
    }
  }
  if (in_word) words.push_back(word);
  return 0;
}

int cmd_edit(kiv_call& c) {
  if (c.words.empty()) die("--edit needs an ID");
  long id = id_operand("edit", c.words[0]);
  if (c.values.size() > 1) die("--edit takes at most one -v VALUE: the value of record %ld to edit", id);
  int live = cli_record_live(&c.index, id);
  if (live < 0) die("--edit: cannot read record %ld", id);
  if (live == 0) {
    kiv_errf("kiv: --edit: no record %ld\n", id);
    return 1;
  }
  std::vector<std::string> held;
  auto hold = [&held](long, std::string_view value) {
    held.emplace_back(value);
    return 0;
  };
  if (kiv_record(&c.index, id, hold) != 0) die("--edit: cannot read record %ld", id);
  std::string old_value;
  if (!c.values.empty()) {
    bool found = false;
    for (const auto& v : held) found = found || v == c.values[0];
    if (!found) {
      kiv_errf("kiv: --edit: record %ld has no value '%s'\n", id, c.values[0].c_str());
      return 1;
    }
    old_value = c.values[0];
  } else if (held.size() > 1) {
    kiv_errf("kiv: --edit: record %ld has %zu values; name the one to edit: kiv --edit %ld -v VALUE\n", id,
             held.size(), id);
    for (const auto& v : held) kiv_errf("  %ld|%s\n", id, v.c_str());
    return 1;
  } else if (!held.empty()) {
    old_value = held[0];
  } else {
    die("--edit: cannot read record %ld", id);
  }
  if (secret_is_marked(old_value) == 1) {
    kiv_errf(
        "kiv: --edit: record %ld holds a locked value; an editor would need its clear text in a file,\n"
        "     so it is not opened\n",
        id);
    return 1;
  }

  // The text the editor starts from: a document's bytes, else the value and
  // a line feed (editors end the last line, and --set's rules drop it).
  std::string text;
  const bool doc = kiv_doc_is_blob(c.index.dir, old_value, nullptr) == 1;
  if (doc) {
    if (kiv_doc_read(c.index.dir, old_value, text) != 0)
      die("--edit: cannot read the document of record %ld", id);
    if (text.size() > k_edit_text_max) die("--edit: the document of record %ld is too large to edit", id);
  } else {
    text = old_value + "\n";
  }

  const char* var = "VISUAL";
  const char* editor = kiv_getenv(var);
  if (!editor || !*editor) editor = kiv_getenv(var = "EDITOR");
  if (!editor || !*editor) editor = "vi";
  std::vector<std::string> argv;
  if (cli_split_command(editor, argv) != 0 || argv.empty())
    die("--edit: cannot read the editor command in $%s (an unclosed quote, or nothing in it)", var);

  edit_dir dir;
  if (kiv_private_tmpdir(dir.path) != 0) die("--edit: cannot make a private temporary directory");
  const std::string file =
      dir.path + "/kiv-" + std::to_string(id) + (doc ? file_extension(old_value) : ".txt");
  {
    unique_fd fd;
    if (fs_open(file, KIV_O_WRITE | KIV_O_CREATE | KIV_O_EXCL, fd, 0600) != 1 ||
        fs_write_all(fd.get(), text.data(), text.size()) != 0) {
      dir.clear();
      die("--edit: cannot write the temporary file %s", file.c_str());
    }
  }
  argv.push_back(file);
  int status = 0;
  if (kiv_run_wait(argv, &status) != 0) {
    int err = errno;
    dir.clear();
    kiv_errf("kiv: --edit: cannot start the editor '%s': %s; nothing was saved\n", argv[0].c_str(),
             std::strerror(err));
    return 1;
  }
  if (status != 0) {
    kiv_errf("kiv: --edit: the editor '%s' failed (exit status %d); nothing was saved\n", argv[0].c_str(),
             status);
    return 1;
  }
  std::string edited;
  int got = fs_read_file(file, edited, k_edit_text_max);
  dir.clear();
  if (got == 0) {
    kiv_errf("kiv: --edit: the editor removed the file; nothing was saved\n");
    return 1;
  }
  if (got < 0) die("--edit: cannot read the edited file back; nothing was saved");
  if (doc ? edited == text : stored_form(edited) == old_value) {
    kiv_errf("kiv: --edit: no change; record %ld left as it was\n", id);
    return 1;
  }
  if (only_blanks(edited)) {
    kiv_errf(
        "kiv: --edit: the value would be empty; nothing was saved (to delete the record: kiv --del %ld)\n",
        id);
    return 1;
  }
  return cli_set_or_die(c, "edit", id, old_value, std::string(stored_form(edited)));
}
