// commands.cpp - the default commands (get and save, and the document
// save), the confirmation and ID helpers, and the dispatch of every command
// through the table.

#include "cli/commands.h"

#include <cassert>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/help.h"
#include "cli/locate.h"
#include "cli/table.h"
#include "engine/edit.h"
#include "engine/key.h"
#include "engine/kiv.h"
#include "engine/list.h"
#include "engine/records.h"
#include "engine/result.h"
#include "engine/store.h"
#include "exchange/feed.h"
#include "platform/log.h"
#include "platform/platform.h"
#include "platform/stdio_lines.h"
#include "secrets/secret.h"
#include "views/doc.h"

namespace {

constexpr size_t k_answer_max = 15;  // bytes of a confirmation answer

bool is_blank_value(std::string_view v) {
  for (char ch : v)
    if (ch != ' ' && ch != '\t' && ch != '\r' && ch != '\n') return false;
  return true;
}

// ---------------------------------------------------------------- save

// The keys text of a save or a document, with the project in front; dies
// on a detach token, an over-long list or an over-long key.
std::string save_keys(kiv_call& c) {
  // Every key token, wherever it came from, is checked: a bare word holding a
  // blank ("x -rome") must not smuggle a detach token into a save.
  auto refuse_detach = [](const std::string& word) {
    key_tokens(word, [&](std::string_view t) {
      if (t.size() > 1 && t[0] == '-')
        die("a key cannot begin with '-' (that is the detach operator): %.*s", static_cast<int>(t.size()),
            t.data());
    });
  };
  for (const auto& w : c.words) refuse_detach(w);
  for (const auto& k : c.keys) refuse_detach(k);

  std::string keys = cli_join_keys(c.words, 0, c.keys);
  std::string project = call_project(c);
  if (!project.empty()) keys = keys.empty() ? project : project + " " + keys;
  if (keys.size() > KIV_KEYS_TEXT_MAX) die("key list too long");
  cli_check_key_lengths(keys);
  cli_due_warning(keys);
  return keys;
}

int run_save(kiv_call& c) {
  std::string keys = save_keys(c);

  for (const auto& v : c.values)
    if (v != "-" && is_blank_value(v)) {
      kiv_err("kiv: needs a value with something in it\n");
      return 2;
    }

  if (c.encrypt) {
    if (keys.empty()) die("-e needs at least one KEY");
    if (!c.values.empty() && c.values[0] != "-")
      die("-e: don't pass the secret via -v (it lands in ps and shell history); omit -v to be prompted, or "
          "use "
          "-v - to read stdin");
    feed_encrypt(&c.index, keys, c.values.size() == 1 ? 1 : 0);
    return 0;
  }
  if (c.interactive) {
    feed_interactive(&c.index, keys);
    return 0;
  }
  if (c.values.size() == 1 && c.values[0] == "-") {
    feed_stdin(&c.index, keys);
    return 0;
  }

  // For the note to a person at a terminal: which of the keys the record
  // that already holds this value is not yet filed under. Only those are
  // reported as added; none of them means the save changed nothing.
  const bool tell = kiv_isatty(2);
  long holder = 0;
  std::string added;
  if (tell) {
    // Under the lock the look-up asks the value hint instead of reading the
    // whole store; the lock is let go before the save takes it again.
    kiv_write_lock lock(&c.index);
    if (lock.ok() && store_find_value(&c.index, c.values[0], &holder) == 1) {
      key_tokens(keys, [&](std::string_view t) {
        if (cli_filed_under(&c.index, holder, t) == 0) {
          if (!added.empty()) added.push_back(' ');
          added.append(t);
        }
      });
    }
  }

  long id = kiv_put(&c.index, keys, c.values[0]);
  if (id == KIV_STORED_NOT_FILED)
    die("the record is saved, but the index could not be written, so no key finds it yet.\n"
        "       Run:  kiv -f %s --compact   (it files it from the store)",
        c.index.dir);
  if (id < 0) die("put failed");
  for (size_t i = 1; i < c.values.size(); ++i)
    if (kiv_add(&c.index, id, c.values[i]) != 0) die("add failed");
  std::printf("%ld\n", id);
  if (!c.index.created && tell) {
    if (id != holder) added = keys;  // another writer came between: say what was asked
    if (added.empty())
      kiv_errf("already saved as record %ld\n", id);
    else
      kiv_errf("added %s to record %ld\n", added.c_str(), id);
  }
  return 0;
}

// ---------------------------------------------------------------- get

struct get_state {
  kiv_index* index;
  long found = 0;
  bool reveal = false;  // a terminal exists to ask for passphrases
  bool reveal_failed = false;
  bool write_failed = false;
  long lines = 0;           // values printed for the current record
  std::vector<long> batch;  // ids found, printed a batch at a time
  bool long_form = false;   // -l: timeline rows with the id in front
  bool json = false;        // --json: one object per record
};

// Prints one value of a recalled record: a locked value is revealed when
// reveal is set (a failure sets *reveal_failed), a document prints its
// bytes, anything else "%ld|%s\n". 0 / -1 (standard output failed).
int print_recalled_value(kiv_index* index, long id, std::string_view value, bool reveal,
                         bool* reveal_failed) {
  if (reveal && secret_is_marked(value)) {
    if (secret_reveal(id, value, index->dir) != 0) *reveal_failed = true;
    return 0;
  }
  int d = kiv_doc_recall_print(index->dir, id, value, stdout);
  if (d < 0) return -1;
  if (d == 1) return 0;
  return std::printf("%ld|%.*s\n", id, static_cast<int>(value.size()), value.data()) < 0 ? -1 : 0;
}

// Ids are printed in batches, so the values of many records (multi-link
// ones above all) are read in one pass instead of one walk per record.
constexpr size_t k_get_batch = 65536;

int flush_batch(get_state* st) {
  st->lines = 0;
  auto print_value = [st](long id, std::string_view value) {
    ++st->lines;
    if (print_recalled_value(st->index, id, value, st->reveal, &st->reveal_failed) != 0)
      st->write_failed = true;
    return 0;
  };
  auto record_done = [st](long id) {
    if (st->lines == 0) std::printf("%ld|\n", id);
    st->lines = 0;
    return st->write_failed ? -1 : 0;
  };
  // The long form: one row per record, its id, time, keys and first value.
  int r = st->json        ? cli_json_records(st->index, st->batch)
          : st->long_form ? kiv_timeline_ids(st->index, st->batch, cli_print_id_row, nullptr)
                          : kiv_records(st->index, st->batch, print_value, record_done);
  st->batch.clear();
  return r;
}

int run_get(kiv_call& c) {
  std::string joined = cli_join_keys(c.words, 0, c.keys);
  std::vector<std::string> keys;
  key_tokens(joined, [&](std::string_view t) { keys.emplace_back(t); });
  if (keys.empty()) {
    (void)usage_short(stderr);
    return 2;
  }
  // Dropping keys would widen an all-keys query: refuse instead.
  if (keys.size() > static_cast<size_t>(KIV_GET_KEYS_MAX)) {
    kiv_errf("kiv: a get takes at most %d keys, not %zu\n", KIV_GET_KEYS_MAX, keys.size());
    return 2;
  }
  std::vector<std::string_view> views(keys.begin(), keys.end());
  cli_due_hint(c);
  get_state st{};
  st.index = &c.index;
  st.reveal = secret_reveal_context() == 1;
  st.long_form = c.long_form;
  st.json = c.json;
  int r = kiv_get(&c.index, views.data(), static_cast<int>(views.size()), c.any ? 1 : 0, [&st](long id) {
    ++st.found;
    st.batch.push_back(id);
    return st.batch.size() >= k_get_batch ? flush_batch(&st) : 0;
  });
  if (r == 0 && !st.batch.empty()) r = flush_batch(&st);
  if (r != 0) die("get failed");
  if (st.found == 0) {
    if (kiv_isatty(2) && cli_long_only_name(keys[0]))
      kiv_errf("no records under '%s'; the command is --%s\n", keys[0].c_str(), keys[0].c_str());
    return 1;
  }
  return st.reveal_failed ? 1 : 0;
}

}  // namespace

// ---------------------------------------------------------------- helpers

std::string cli_join_keys(const std::vector<std::string>& words, size_t from,
                          const std::vector<std::string>& keys) {
  std::string out;
  auto add = [&](const std::string& w) {
    if (!out.empty()) out.push_back(' ');
    out.append(w);
  };
  for (size_t i = from; i < words.size(); ++i) add(words[i]);
  for (const auto& k : keys) add(k);
  return out;
}

void cli_check_key_lengths(std::string_view keys) {
  std::string token;
  size_t len = 0;
  if (kiv_keys_too_long(keys, &token, 41, &len) == 1)
    die("key too long: %lu bytes, the limit is %d: %s", static_cast<unsigned long>(len),
        static_cast<int>(KIV_KEY_MAX), token.c_str());
}

void register_discard(kiv_call& c) { kiv_on_discard(&c.index, kiv_doc_discard_cb, &c.index); }

bool confirm(const char* question) {
  const char* tty = kiv_getenv("KIV_TTY");
  unique_fd fd;
  if (tty) {
    if (fs_open(tty, KIV_O_READ, fd) != 1) {
      kiv_err("no terminal to confirm on -- pass -y (or set KIV_TTY=FILE)\n");
      std::exit(2);
    }
    kiv_errf("kiv: reading the answer from KIV_TTY=%s, not a terminal\n", tty);
  } else if (!kiv_console_present() || fs_open("/dev/tty", KIV_O_READ, fd) != 1) {
    kiv_err("no terminal to confirm on -- pass -y (or set KIV_TTY=FILE)\n");
    std::exit(2);
  }
  kiv_errf("%s [y/N] ", question);
  // One line, of which the first 15 bytes are the answer; read one byte at
  // a time, so nothing past that line is consumed.
  std::string answer;
  bool any = false;
  for (;;) {
    char ch;
    int64_t n = kiv_fd_read(fd.get(), &ch, 1);
    if (n <= 0) break;
    any = true;
    if (ch == '\n') break;
    if (answer.size() < k_answer_max) answer.push_back(ch);
  }
  if (!any) {
    kiv_err("\nno answer -- pass -y to confirm non-interactively\n");
    std::exit(2);
  }
  if (size_t cr = answer.find('\r'); cr != std::string::npos) answer.resize(cr);
  if (answer == "y" || answer == "Y") return true;
  if (answer.size() == 3) {
    for (size_t i = 0; i < 3; ++i)
      if ((answer[i] | 0x20) != "yes"[i]) return false;
    return true;
  }
  return false;
}

long id_operand(const char* command, const std::string& text) {
  long id = 0;
  bool ok = !text.empty();
  for (char ch : text) {
    if (ch < '0' || ch > '9') {
      ok = false;
      break;
    }
    if (id > (KIV_ID_MAX - (ch - '0')) / 10) {
      ok = false;
      break;
    }
    id = id * 10 + (ch - '0');
  }
  if (!ok || id < 1) {
    kiv_errf("kiv: --%s needs a record ID, a number from 1, not '%s'\n", command, text.c_str());
    std::exit(2);
  }
  return id;
}

// ---------------------------------------------------------------- dispatch

int run_command(kiv_call& c) {
  if (c.cmd == CMD_NONE) {
    if (!c.values.empty() || c.interactive || c.encrypt) return run_save(c);
    return run_get(c);
  }
  // Every command row has its handler but init's, which the driver runs
  // before it dispatches (the table test checks the rows).
  const cli_entry* e = cli_entry_of_command(c.cmd);
  assert(e && e->run);
  return e->run(c);
}

int cmd_doc(kiv_call& c) {
  std::string keys = save_keys(c);
  if (c.encrypt && keys.empty()) die("-e needs at least one KEY");
  if (c.encrypt)
    feed_encrypt_doc(&c.index, keys);
  else
    feed_doc(&c.index, keys);
  return 0;
}
