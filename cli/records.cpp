// records.cpp - the record commands: linking, replacing and re-keying
// values, deleting (one record, or all under a key), removing a tag,
// removing duplicated documents, and the listings. Each checks its
// operands, confirms before anything irreversible unless -y, calls one
// engine operation and reports in fixed words.

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "engine/docpath.h"
#include "engine/edit.h"
#include "engine/key.h"
#include "engine/kiv.h"
#include "engine/list.h"
#include "engine/result.h"
#include "engine/store.h"
#include "history/check.h"
#include "history/compact.h"
#include "history/del.h"
#include "history/history.h"
#include "platform/log.h"
#include "platform/platform.h"
#include "platform/stdio_lines.h"
#include "views/doc.h"
#include "views/due.h"
#include "views/find.h"
#include "views/stats.h"

namespace {

constexpr int k_show_max = 10;        // records shown before a --del-under
constexpr int k_show_value_max = 68;  // bytes of a value shown

// The KEY operand of --del-under and --untag: the first bare word, else the
// first -k key.
const std::string* key_operand(const kiv_call& c) {
  if (!c.words.empty()) return &c.words[0];
  if (!c.keys.empty()) return &c.keys[0];
  return nullptr;
}

// The leading decimal number of a count operand, read as atoi reads it
// (leading blanks, one sign, then digits; "20x" is 20), but never
// overflowing: past the timeline cap the exact size no longer matters, so
// the magnitude stops growing there. 1 with *n set, 0 when no digit leads.
int leading_count(const std::string& text, long* n) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return 0;
  long v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    if (v <= KIV_TIMELINE_MAX) v = v * 10 + (text[i] - '0');
  *n = neg ? -v : v;
  return 1;
}

// ---------------------------------------------------------------- showing a record

// Shows the record's first value and how many more it has. -1 when the
// store cannot be read.
int show_record(kiv_index* index, long id) {
  long values = 0;
  int r = kiv_record(index, id, [&values](long got, std::string_view value) {
    if (values++ == 0) {
      bool cut = value.size() > static_cast<size_t>(k_show_value_max);
      kiv_errf("  %ld|%.*s%s\n", got, cut ? k_show_value_max : static_cast<int>(value.size()), value.data(),
               cut ? "..." : "");
    }
    return 0;
  });
  if (r != 0) return -1;
  if (values > 1)
    kiv_errf("     (+%ld more link%s on this record)\n", values - 1, values - 1 == 1 ? "" : "s");
  return 0;
}

// The number of lines of record id into *values. 0 / -1.
int count_values(kiv_index* index, long id, long* values) {
  return kiv_record(index, id, [values](long, std::string_view) {
    ++*values;
    return 0;
  });
}

// 1 when the record is live and has a value line, 0 when not, -1 error.
int record_live(kiv_index* index, long id) {
  int dead = tomb_contains(index->dir, id);
  if (dead != 0) return dead < 0 ? -1 : 0;
  long values = 0;
  if (count_values(index, id, &values) != 0) return -1;
  return values > 0 ? 1 : 0;
}

// ---------------------------------------------------------------- records under one key

// The number of live records under key (showing the first ten when asked),
// or -1.
long records_under(kiv_index* index, const std::string& key, bool show) {
  long count = 0;
  bool failed = false;
  std::string_view k = key;
  int r = kiv_get(index, &k, 1, 0, [&](long id) {
    if (show && count < k_show_max && show_record(index, id) != 0) failed = true;
    ++count;
    return 0;
  });
  if (r != 0 || failed) return -1;
  return count;
}

// ---------------------------------------------------------------- listings

int print_text_cb(std::string_view text, void*) {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : -1;
}

int print_key_cb(std::string_view key, void*) {
  return std::printf("%.*s\n", static_cast<int>(key.size()), key.data()) < 0 ? -1 : 0;
}

// "%6ld  %s\n", formatted by hand: the listing prints a line for every key
// of the index.
int print_tag_cb(std::string_view key, long count, void*) {
  char num[24];
  auto [end, ec] = std::to_chars(num, num + sizeof num, count);
  if (ec != std::errc()) return -1;
  auto digits = static_cast<size_t>(end - num);
  std::string line(digits < 6 ? 6 - digits : 0, ' ');
  line.append(num, digits).append("  ").append(key).push_back('\n');
  return std::fwrite(line.data(), 1, line.size(), stdout) == line.size() ? 0 : -1;
}

int print_tl_cb(long, std::string_view time, std::string_view keys, std::string_view value, void*) {
  std::string when;
  if (time.empty()) {
    when = "(undated)";
  } else {
    when = std::string(time.substr(0, 16));
    for (char& ch : when)
      if (ch == 'T') ch = ' ';
    if (time.find('Z') != std::string_view::npos) when.push_back('Z');
  }
  std::string shown_keys = keys.empty() ? "(no keys)" : std::string(keys);
  return std::printf("%s\t%s\t%.*s\n", when.c_str(), shown_keys.c_str(), static_cast<int>(value.size()),
                     value.data()) < 0
             ? -1
             : 0;
}

// ---------------------------------------------------------------- copies of documents

int print_due_cb(long id, std::string_view time, std::string_view keys, std::string_view value, void* user) {
  return cli_print_id_row(id, time, keys, value, user);
}

}  // namespace

int cli_print_id_row(long id, std::string_view time, std::string_view keys, std::string_view value,
                     void* user) {
  if (std::printf("%ld\t", id) < 0) return -1;
  return print_tl_cb(id, time, keys, value, user);
}

// ---------------------------------------------------------------- keys of a record

int cli_filed_under(kiv_index* index, long id, std::string_view key) {
  // The first live id under key from id on: the record is filed there when
  // that is id itself.
  long first = 0;
  int r = kiv_get_page(index, &key, 1, 0, id - 1, 1, [&first](long got) {
    first = got;
    return 1;
  });
  if (r < 0) return -1;
  return first == id ? 1 : 0;
}

// ---------------------------------------------------------------- reminders

void cli_due_warning(std::string_view keys) {
  bool warned = false;
  key_tokens(keys, [&](std::string_view t) {
    if (warned || t.empty() || t[0] == '-' || t.size() >= 512) return;
    if (due_key_check(t) == 0) {
      kiv_errf("kiv: %.*s %s\n", static_cast<int>(t.size()), t.data(),
               "is not a date, so it never comes due; a reminder is due:YYYY[-MM[-DD]]");
      warned = true;
    }
  });
  // A day the month does not have still sorts into the calendar, so it comes
  // due with the next month; the save goes on, but the date was likely a slip.
  bool impossible = false;
  key_tokens(keys, [&](std::string_view t) {
    if (impossible || t.empty() || t[0] == '-' || t.size() >= 512) return;
    if (due_key_impossible_day(t) == 1) {
      std::string_view date = t.substr(DUE_PREFIX.size());
      // The shape is checked: four digits, '-', two digits.
      int year = 0, month = 0;
      (void)std::from_chars(date.data(), date.data() + 4, year);
      (void)std::from_chars(date.data() + 5, date.data() + 7, month);
      kiv_errf(
          "kiv: warning: %.*s is not a day of the calendar: %.7s has %d days, so it comes due with the "
          "next month\n",
          static_cast<int>(t.size()), t.data(), date.data(), due_month_days(year, month));
      impossible = true;
    }
  });
}

void cli_due_hint(kiv_call& c) {
  if (!kiv_isatty(2)) return;
  long n = 0;
  if (kiv_due(c.index.dir, nullptr, [&n](long, std::string_view, std::string_view, std::string_view) {
        ++n;
        return 0;
      }) != 0)
    return;
  if (n > 0) kiv_errf("%ld due: kiv --due\n", n);
}

// ---------------------------------------------------------------- commands

namespace {

// --find --json: the records with a matching value, each once, in the order
// the search meets them. The search writes "ID|VALUE" lines; only the ids
// are taken from them.
int find_json(kiv_call& c, const std::string& text) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> lines(kiv_tmpfile(), std::fclose);
  if (!lines) die("find failed");
  long n = kiv_find(c.index.dir, text, lines.get());
  if (n < 0 || std::fflush(lines.get()) != 0) die("find failed");
  std::rewind(lines.get());
  std::vector<long> ids;
  long id = 0;
  bool in_id = true;
  for (int ch; (ch = std::fgetc(lines.get())) != EOF;) {
    if (in_id && ch >= '0' && ch <= '9') {
      id = id * 10 + (ch - '0');
    } else if (in_id) {
      in_id = false;
      if (ids.empty() || ids.back() != id) ids.push_back(id);
    } else if (ch == '\n') {
      in_id = true;
      id = 0;
    }
  }
  if (std::ferror(lines.get())) die("find failed");
  // A record met again after others (a later link) is listed once, first time.
  std::vector<long> once;
  for (long i : ids)
    if (std::find(once.begin(), once.end(), i) == once.end()) once.push_back(i);
  if (cli_json_records(&c.index, once) != 0) die("find failed");
  return once.empty() ? 1 : 0;
}

}  // namespace

int cmd_find(kiv_call& c) {
  if (c.words.empty()) die("--find needs TEXT");
  // The words as typed, joined by blanks: --find bastion example looks for
  // "bastion example", not for bastion alone.
  std::string text;
  for (const auto& w : c.words) {
    if (!text.empty()) text.push_back(' ');
    text += w;
  }
  if (c.json) return find_json(c, text);
  long n = kiv_find(c.index.dir, text, stdout);
  if (n < 0) die("find failed");
  return n == 0 ? 1 : 0;
}

static int cmd_due_long(kiv_call& c);

int cmd_due(kiv_call& c) {
  if (c.long_form || c.json) return cmd_due_long(c);
  long n = 0;
  auto row = [&n](long id, std::string_view time, std::string_view keys, std::string_view value) {
    ++n;
    return print_due_cb(id, time, keys, value, nullptr);
  };
  if (kiv_due(c.index.dir, nullptr, row) != 0) die("due failed");
  return n == 0 ? 1 : 0;
}

static int cmd_due_long(kiv_call& c) {
  // The earliest due date of each due record first (its id breaking ties),
  // that date in front: "DATE\tID\t" and the timeline row.
  struct due_row {
    std::string date;
    long id;
    std::string time, keys, value;
  };
  std::vector<due_row> rows;
  auto row = [&rows](long id, std::string_view time, std::string_view keys, std::string_view value) {
    std::string earliest;
    key_tokens(keys, [&](std::string_view t) {
      if (due_key_check(t) < 0) return;
      std::string_view date = t.substr(DUE_PREFIX.size());
      if (!due_date_shape(date)) return;
      if (earliest.empty() || date < earliest) earliest = std::string(date);
    });
    rows.push_back({earliest, id, std::string(time), std::string(keys), std::string(value)});
    return 0;
  };
  if (kiv_due(c.index.dir, nullptr, row) != 0) die("due failed");
  if (c.json) {
    // In --due's own order (by id), each with its earliest due date.
    std::vector<long> ids;
    std::vector<std::string> dates;
    for (const auto& r : rows) {
      ids.push_back(r.id);
      dates.push_back(r.date);
    }
    if (cli_json_records(&c.index, ids, &dates) != 0) die("due failed");
    return rows.empty() ? 1 : 0;
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const due_row& a, const due_row& b) { return a.date < b.date; });
  for (const auto& r : rows) {
    if (std::printf("%s\t", r.date.c_str()) < 0) return 1;
    if (print_due_cb(r.id, r.time, r.keys, r.value, nullptr) != 0) return 1;
  }
  return rows.empty() ? 1 : 0;
}

int cmd_done(kiv_call& c) {
  if (c.words.empty()) die("--done needs an ID");
  long id = id_operand("done", c.words[0]);
  int live = record_live(&c.index, id);
  if (live < 0) die("--done: cannot read record %ld", id);
  if (live == 0) die("--done: no record %ld", id);
  // Every reminder key of the record goes, whether or not its day has come:
  // what --due lists is what --done finishes.
  std::string keys;
  const long ids[1] = {id};
  int r = kiv_keys_of_ids(c.index.dir, ids, 1, [&keys](long, std::string_view key, long) {
    if (due_key_check(key) < 0 || !due_date_shape(key.substr(DUE_PREFIX.size()))) return 0;
    if (!keys.empty()) keys.push_back(' ');
    keys.push_back('-');
    keys.append(key);
    return 0;
  });
  if (r != 0) die("--done: cannot read the keys of record %ld", id);
  if (keys.empty()) die("--done: record %ld has no due key (due:YYYY[-MM[-DD]])", id);
  if (keys.size() > KIV_KEYS_TEXT_MAX) die("key list too long");
  if (kiv_update(&c.index, id, keys) != 0) die("--done: record %ld unchanged", id);
  // Shown as the keys themselves, not the detach tokens.
  std::string shown;
  for (size_t i = 0; i < keys.size(); ++i)
    if (keys[i] != '-' || (i > 0 && keys[i - 1] != ' ')) shown.push_back(keys[i]);
  std::printf("done %ld: removed %s\n", id, shown.c_str());
  return 0;
}

int cmd_stats(kiv_call& c) {
  if (kiv_stats(c.index.dir, stdout) != 0) die("stats failed");
  return 0;
}

int cmd_check(kiv_call& c) {
  int beside_writer = 0;
  long n = kiv_check(
      &c.index,
      [](const kiv_check_problem& p, void*) {
        std::printf("%s: %.*s\n", kiv_check_kind_name(p.kind), static_cast<int>(p.text.size()),
                    p.text.data());
        return 0;
      },
      nullptr, &beside_writer);
  if (n != 0 && beside_writer)
    kiv_err(
        "kiv: warning: another process was changing the index during the check; what it was\n"
        "     changing may show as a problem -- run the check again once it is done\n");
  if (n < 0) die("check failed: the index could not be read");
  return n == 0 ? 0 : 1;
}

int cmd_add(kiv_call& c) {
  if (c.words.empty()) die("--add needs an ID");
  if (c.values.empty()) die("--add needs at least one -v VALUE");
  long id = id_operand("add", c.words[0]);
  for (const auto& v : c.values) {
    int r = kiv_add(&c.index, id, v);
    if (r == KIV_VALUE_HELD)
      die("--add: another record already holds '%s'\n       a value names one record here, so it cannot "
          "appear "
          "twice",
          v.c_str());
    if (r != 0) die("--add: no record id %ld", id);
  }
  return 0;
}

int cmd_set(kiv_call& c) {
  if (c.words.empty()) die("--set needs an ID");
  if (c.values.empty() || c.values.size() > 2) die("--set needs -v OLD_VALUE -v NEW_VALUE");
  long id = id_operand("set", c.words[0]);
  // A new value of blanks only is refused as a save's is: it is not a
  // record that is missing, and nothing would be left to store.
  const std::string& fresh = c.values.back();
  if (fresh.find_first_not_of(" \t\r\n") == std::string::npos) {
    kiv_err("kiv: needs a value with something in it\n");
    return 2;
  }
  // With -v NEW alone the old value is the record's only one. It is read
  // without the lock; the replacement below checks it again under the lock,
  // so a value changed in between leaves the record unchanged.
  std::string only;
  if (c.values.size() == 1) {
    int live = record_live(&c.index, id);
    if (live < 0) die("--set: cannot read record %ld", id);
    if (live == 0) die("--set: record %ld unchanged (no such id)", id);
    std::vector<std::string> held;
    auto hold = [&held](long, std::string_view value) {
      held.emplace_back(value);
      return 0;
    };
    if (kiv_record(&c.index, id, hold) != 0) die("--set: cannot read record %ld", id);
    if (held.size() > 1) {
      kiv_errf(
          "kiv: --set: record %ld has %zu values; name the one to replace: kiv --set %ld -v OLD -v NEW\n", id,
          held.size(), id);
      for (const auto& v : held) kiv_errf("  %ld|%s\n", id, v.c_str());
      return 1;
    }
    only = held.at(0);
  }
  const std::string& old_value = c.values.size() == 1 ? only : c.values[0];
  return cli_set_or_die(c, "set", id, old_value, c.values.back());
}

int cli_record_live(kiv_index* index, long id) { return record_live(index, id); }

int cli_set_or_die(kiv_call& c, const char* command, long id, const std::string& old_value,
                   const std::string& new_value) {
  int r = kiv_set_value_text(&c.index, id, old_value, new_value);
  if (r == 0) return 0;
  if (r == KIV_VALUE_HELD)
    die("--%s: record %ld unchanged: a record already holds '%s',\n     this one as another link, or "
        "another "
        "record (a value is\n     identity here; edit the holder, or --del it first)",
        command, id, new_value.c_str());
  if (r == KIV_VALUE_HELD_DELETED)
    die("--%s: record %ld unchanged: a DELETED record still holds '%s'\n     until the next compaction; "
        "run: kiv "
        "--compact",
        command, id, new_value.c_str());
  die("--%s: record %ld unchanged (no such id, or no value '%s')", command, id, old_value.c_str());
}

int cmd_update(kiv_call& c) {
  if (c.words.empty()) die("--update needs an ID");
  long id = id_operand("update", c.words[0]);
  std::string keys = cli_join_keys(c.words, 1, c.keys);
  if (keys.size() > KIV_KEYS_TEXT_MAX) die("key list too long");
  if (keys.empty()) die("--update needs at least one key (KEY to add, -KEY to remove)");
  cli_check_key_lengths(keys);
  cli_due_warning(keys);
  // Removing a key the record is not filed under would change nothing while
  // saying nothing: refuse the whole update before any part of it is filed.
  // (A record that is gone is left to the update's own failure below.)
  std::string missing;
  key_tokens(keys, [&](std::string_view t) {
    if (!missing.empty() || t.size() < 2 || t[0] != '-') return;
    int has = cli_filed_under(&c.index, id, t.substr(1));
    if (has < 0) die("--update: cannot read record %ld", id);
    if (has == 0) missing = std::string(t.substr(1));
  });
  if (!missing.empty() && record_live(&c.index, id) == 1) {
    kiv_errf("kiv: --update: record %ld has no key '%s' to remove; nothing changed\n", id, missing.c_str());
    return 1;
  }
  if (kiv_update(&c.index, id, keys) != 0)
    die("--update: record %ld unchanged (no such live id, or the keys would not fit on one line)", id);
  return 0;
}

int cmd_del(kiv_call& c) {
  if (c.words.empty()) die("--del needs an ID");
  long id = id_operand("del", c.words[0]);
  int dead = tomb_contains(c.index.dir, id);
  if (dead < 0) die("--del: cannot read the tombstone log");
  long values = 0;
  if (dead == 0 && count_values(&c.index, id, &values) != 0) die("del failed");
  if (values == 0) {
    kiv_errf("kiv: nothing to delete: no record %ld\n", id);
    return 1;
  }
  if (!c.yes) {
    kiv_err("About to delete:\n");
    if (show_record(&c.index, id) != 0) die("del failed");
    kiv_err("\n");
    std::string q = "Permanently delete record " + std::to_string(id) + "?";
    if (!confirm(q.c_str())) {
      kiv_err("aborted\n");
      return 1;
    }
  }
  if (kiv_del(&c.index, id) != 0) die("del failed");
  return 0;
}

int cmd_del_under(kiv_call& c) {
  const char* name = c.cmd_name.c_str();
  if (c.cmd == CMD_DEL_KEY)
    kiv_err(
        "kiv: --del-key is now --del-under (it deletes the records, not the tag); --untag removes just the "
        "tag\n");
  const std::string* key = key_operand(c);
  if (!key) die("--%s needs a KEY", name);
  if (!c.yes) {
    kiv_errf(
        "--%s deletes RECORDS, not the tag.\n\nFiled under '%s' -- all of these will be deleted, and\neach "
        "disappears from every other key it is filed under too:\n\n",
        name, key->c_str());
    long n = records_under(&c.index, *key, true);
    if (n < 0) die("--%s: cannot read '%s'", name, key->c_str());
    if (n == 0) {
      kiv_errf("nothing is filed under '%s'\n", key->c_str());
      return 1;
    }
    if (n > k_show_max)
      kiv_errf("  ... and %ld more. To see them all: kiv %s\n", n - k_show_max, key->c_str());
    kiv_errf("\nTo remove the tag and KEEP the records: kiv --untag %s\n\n", key->c_str());
    std::string q = std::string("Permanently delete ") + (n == 1 ? "this " : "these ") + std::to_string(n) +
                    " record" + (n == 1 ? "" : "s") + " filed under '" + *key + "'?";
    if (!confirm(q.c_str())) {
      kiv_err("aborted\n");
      return 1;
    }
  }
  // The engine hands each deleted record's values to the document clean-up
  // only after its tombstone is written, so a deletion that stops part way
  // never leaves a live record without its document file.
  int n = kiv_del_key(&c.index, *key);
  if (n < 0) die("del-key failed");
  std::printf("deleted %d\n", n);
  return n == 0 ? 1 : 0;
}

int cmd_untag(kiv_call& c) {
  const std::string* key = key_operand(c);
  if (!key) die("--untag needs a KEY");
  long n = records_under(&c.index, *key, false);
  if (n < 0) die("--untag: cannot read '%s'", key->c_str());
  if (n == 0) {
    kiv_errf("nothing is filed under '%s'\n", key->c_str());
    return 1;
  }
  if (!c.yes) {
    std::string q = "Remove the tag '" + *key + "' from " + std::to_string(n) + " record" +
                    (n == 1 ? "" : "s") + "? The records are kept.";
    if (!confirm(q.c_str())) {
      kiv_err("aborted\n");
      return 1;
    }
  }
  int r = kiv_untag_key(&c.index, *key);
  if (r < 0) die("untag failed");
  std::printf("untagged %d\n", r);
  return 0;
}

int cmd_rename(kiv_call& c) {
  if (c.words.size() != 2) die("--rename needs OLD and NEW: kiv --rename OLD NEW");
  const std::string& from = c.words[0];
  const std::string& to = c.words[1];
  cli_check_key_lengths(to);
  long n = records_under(&c.index, from, false);
  if (n < 0) die("--rename: cannot read '%s'", from.c_str());
  if (n == 0) {
    kiv_errf("nothing is filed under '%s'\n", from.c_str());
    return 1;
  }
  // The engine refuses a NEW that is no single tag, or the same tag as OLD,
  // before anything is written; a file error past that point stops part way
  // and running the rename again continues it.
  int r = kiv_rename_key(&c.index, from, to);
  if (r < 0)
    die("--rename: '%s' not renamed: NEW must be one tag other than OLD, with no blank, ',' or '|'\n"
        "     and no leading '-'",
        from.c_str());
  std::printf("renamed %d\n", r);
  return 0;
}

namespace {

constexpr int k_doc_lines_shown = 5;       // first lines of a document --show prints
constexpr size_t k_doc_bytes_read = 4096;  // of which at most this many bytes are read

// The first lines of a document file, each indented, the last one ended
// even when the file does not end it. A file that cannot be opened says so
// and is not an error of the command.
int print_doc_head(const std::string& path) {
  unique_fd fd;
  if (kiv_blob_open(path, false, fd) != 1) return std::printf("  (the file cannot be read)\n") < 0 ? -1 : 0;
  std::string head(k_doc_bytes_read, '\0');
  size_t got = 0;
  while (got < head.size()) {
    int64_t n = kiv_fd_read(fd.get(), head.data() + got, head.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  head.resize(got);
  int lines = 0;
  size_t at = 0;
  while (at < head.size() && lines < k_doc_lines_shown) {
    size_t nl = head.find('\n', at);
    size_t end = nl == std::string::npos ? head.size() : nl;
    if (std::printf("  %.*s\n", static_cast<int>(end - at), head.data() + at) < 0) return -1;
    ++lines;
    at = end + 1;
  }
  return 0;
}

}  // namespace

int cmd_show(kiv_call& c) {
  if (c.words.empty()) die("--show needs an ID");
  long id = id_operand("show", c.words[0]);
  int live = record_live(&c.index, id);
  if (live < 0) die("--show: cannot read record %ld", id);
  if (live == 0) {
    kiv_errf("kiv: --show: no record %ld\n", id);
    return 1;
  }
  if (c.json) {
    if (cli_json_records(&c.index, {id}) != 0) die("--show: cannot read record %ld", id);
    return 0;
  }
  std::string buf;
  store_line first;
  if (store_first_line(c.index.dir, id, buf, first) != 1) die("--show: cannot read record %ld", id);
  std::string time(first.time);
  // The keys it is filed under now (removed ones left out), as recall
  // matches them, busiest first.
  std::string keys;
  const long ids[1] = {id};
  int r = kiv_keys_of_ids(c.index.dir, ids, 1, [&keys](long, std::string_view key, long) {
    if (!keys.empty()) keys.push_back(' ');
    keys.append(key);
    return 0;
  });
  if (r != 0) die("--show: cannot read the keys of record %ld", id);
  if (std::printf("id:    %ld\ntime:  %s\nkeys:  %s\n", id, time.empty() ? "(undated)" : time.c_str(),
                  keys.empty() ? "(no keys)" : keys.c_str()) < 0)
    return 1;
  bool failed = false;
  int shown = kiv_record(&c.index, id, [&](long, std::string_view value) {
    if (std::printf("value: %.*s\n", static_cast<int>(value.size()), value.data()) < 0) failed = true;
    std::string path;
    if (!failed && kiv_doc_is_blob(c.index.dir, value, &path) == 1) {
      if (std::printf("file:  %s\n", path.c_str()) < 0 || print_doc_head(path) != 0) failed = true;
    }
    return failed ? -1 : 0;
  });
  if (shown != 0 && !failed) die("--show: cannot read record %ld", id);
  return failed ? 1 : 0;
}

int cmd_dedupe_docs(kiv_call& c) {
  const bool show = !c.yes;
  std::vector<long> copies;
  long found = kiv_doc_copies(c.index.dir, [&](long keeper_id, std::string_view keeper_path, long copy_id,
                                               std::string_view copy_path) {
    if (show)
      kiv_errf("  keep %ld|%.*s\n  drop %ld|%.*s\n", keeper_id, static_cast<int>(keeper_path.size()),
               keeper_path.data(), copy_id, static_cast<int>(copy_path.size()), copy_path.data());
    copies.push_back(copy_id);
    return 0;
  });
  if (found < 0) die("--dedupe-docs: cannot read the documents");
  if (copies.empty()) {
    kiv_err("no document is a copy of another\n");
    return 1;
  }
  if (!c.yes) {
    kiv_err(
        "\nA sync before v0.3.20 re-minted one document as X, X-1, X-1-1 on\nevery device. The first of each "
        "pair above stays; each copy goes,\nfrom every key it is filed under. Run this on every device, "
        "then\n"
        "sync: each numbered its own copies during its own import, so the\nnames differ and this delete "
        "cannot name another device's copy.\nUntil every device has run it, a copy can come back from one\n"
        "that has not.\n\n");
    size_t n = copies.size();
    std::string q = std::string("Permanently delete ") + (n == 1 ? "this " : "these ") + std::to_string(n) +
                    (n == 1 ? " copy?" : " copies?");
    if (!confirm(q.c_str())) {
      kiv_err("aborted\n");
      return 1;
    }
  }
  long deleted = 0;
  for (long id : copies)
    if (kiv_del(&c.index, id) == 0) ++deleted;
  std::printf("deleted %ld\n", deleted);
  return 0;
}

int cmd_dump(kiv_call& c) {
  if (kiv_dump(c.index.dir, print_text_cb, nullptr) != 0) die("dump failed");
  return 0;
}

int cmd_keys(kiv_call& c) {
  if (kiv_keys(c.index.dir, print_key_cb, nullptr) != 0) die("keys failed");
  return 0;
}

int cmd_tags(kiv_call& c) {
  kiv_tag_cb print = print_tag_cb;
  if (c.json) print = [](std::string_view key, long count, void*) { return cli_json_tag(key, count); };
  if (c.words.empty()) {
    if (kiv_tags(c.index.dir, print, nullptr) != 0) die("tags failed");
    return 0;
  }
  // A prefix that cannot name a key lists nothing.
  std::string canon;
  if (key_encode(c.words[0], canon) != 0) return 0;
  if (kiv_tags_prefix(c.index.dir, c.words[0], KIV_PREFIX_MAX, print, nullptr) != 0) die("tags failed");
  return 0;
}

int cmd_timeline(kiv_call& c) {
  int count = KIV_TIMELINE_DEFAULT;
  if (!c.words.empty()) {
    const std::string& t = c.words[0];
    long n = 0;
    if (leading_count(t, &n) != 1 || n < 1) {
      kiv_errf("kiv: --timeline N is a count from 1 to %d, not '%s'\n", KIV_TIMELINE_MAX, t.c_str());
      return 2;
    }
    count = n > KIV_TIMELINE_MAX ? KIV_TIMELINE_MAX : static_cast<int>(n);
  }
  cli_due_hint(c);
  if (c.json) {
    std::vector<long> ids;
    auto collect = [&ids](long id, std::string_view, std::string_view, std::string_view) {
      ids.push_back(id);
      return 0;
    };
    if (kiv_timeline(&c.index, 0, count, "", "", collect) != 0 || cli_json_records(&c.index, ids) != 0)
      die("timeline failed");
    return 0;
  }
  if (kiv_timeline(&c.index, 0, count, "", "", c.long_form ? cli_print_id_row : print_tl_cb, nullptr) != 0)
    die("timeline failed");
  return 0;
}

int cmd_compact(kiv_call& c) {
  if (c.forget_deleted) {
    if (!c.yes) {
      kiv_err(
          "This also FORGETS what was deleted.\n\n"
          "Each deletion keeps working on this device, but stops being\n"
          "something another device can be told about -- and stops being\n"
          "something anyone holding your files could test a guess against.\n\n"
          "Sync your other devices FIRST. A device that has not seen these\n"
          "deletions can send those records back.\n\n");
      if (!confirm("Reclaim space and permanently forget what was deleted?")) {
        kiv_err("aborted\n");
        return 1;
      }
    }
    if (kiv_compact_purge(&c.index) != 0) die("compact failed");
  } else {
    if (!c.yes && !confirm("Compaction reclaims the space of deleted records. The deletions themselves are "
                           "kept. Proceed?")) {
      kiv_err("aborted\n");
      return 1;
    }
    if (kiv_compact(&c.index) != 0) die("compact failed");
  }
  std::printf("compacted: %ld records kept, %ld deleted dropped\n", c.index.kept, c.index.dropped);
  return 0;
}
