// docs.cpp - the completions and the manual page (see docs.h).

#include "cli/docs.h"

#include <string>
#include <vector>

#include "cli/help.h"
#include "cli/table.h"
#include "engine/kiv.h"

namespace {

// ---------------------------------------------------------------- the table's lists

// The spellings of a row: "--name" and "-x", as it has them.
std::vector<std::string> spellings(const cli_entry& e) {
  std::vector<std::string> out;
  if (e.name) out.push_back(std::string("--") + e.name);
  if (e.letter) out.push_back(std::string("-") + e.letter);
  return out;
}

// The words of the rows that pass keep, joined with '|' (a shell case
// pattern) or blanks.
template <typename Keep>
std::string joined(Keep keep, const char* sep) {
  std::string out;
  for (const auto& e : cli_table()) {
    if (e.hidden || !keep(e)) continue;
    for (const auto& s : spellings(e)) {
      if (!out.empty()) out += sep;
      out += s;
    }
  }
  return out;
}

bool is_command(const cli_entry& e) { return e.id == OPT_NONE && e.cmd != CMD_NONE && e.name; }

// What goes after an option that takes an argument, or after a command.
std::string options_taking(cli_complete kind, const char* sep) {
  return joined([kind](const cli_entry& e) { return e.takes_arg && e.complete == kind; }, sep);
}
std::string commands_taking(cli_complete kind, const char* sep) {
  return joined([kind](const cli_entry& e) { return is_command(e) && e.complete == kind; }, sep);
}
std::string free_arguments(const char* sep) {
  return joined([](const cli_entry& e) { return e.takes_arg && e.complete == COMPLETE_NONE; }, sep);
}
std::string every_command(const char* sep) { return joined(is_command, sep); }

// The text inside single quotes of a POSIX shell (and zsh): ' becomes '\''.
std::string sh_quoted(std::string_view s) {
  std::string out;
  for (char ch : s) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out;
}

// Inside fish's single quotes only \ and ' are special.
std::string fish_quoted(std::string_view s) {
  std::string out;
  for (char ch : s) {
    if (ch == '\\' || ch == '\'') out.push_back('\\');
    out.push_back(ch);
  }
  return out;
}

// A case pattern that never matches when a list is empty.
std::string pattern(const std::string& alternatives) {
  return alternatives.empty() ? "--kiv-no-such-word--" : alternatives;
}

// What bash and zsh do with each kind of operand, in the two case
// statements both scripts share: after an option that takes an argument
// ($prev) and after the line's command ($cmd).
struct operand_actions {
  const char *dir, *file, *free_text, *key;
};

std::string arm(const std::string& alternatives, const char* action) {
  return "    " + pattern(alternatives) + ") " + action + "\n";
}

std::string after_option(const operand_actions& a) {
  return "  case $prev in\n" + arm(options_taking(COMPLETE_DIR, "|"), a.dir) +
         arm(options_taking(COMPLETE_FILE, "|"), a.file) + arm(free_arguments("|"), a.free_text) +
         arm(options_taking(COMPLETE_KEY, "|"), a.key) + "  esac\n";
}

// The key arm also takes the empty command: bare words are keys.
std::string after_command(const operand_actions& a, const char* otherwise) {
  return "  case $cmd in\n" + arm(commands_taking(COMPLETE_DIR, "|"), a.dir) +
         arm(commands_taking(COMPLETE_FILE, "|"), a.file) +
         arm("''|" + pattern(commands_taking(COMPLETE_KEY, "|")), a.key) + otherwise + "  esac\n";
}

// ---------------------------------------------------------------- bash

std::string bash_script() {
  std::string s =
      "# bash completion for kiv, generated from its command table.\n"
      "# The keys come from 'kiv --tags PREFIX' of the index the line names.\n"
      "_kiv() {\n"
      "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
      "  local cmd='' i w\n"
      "  local -a index=()\n"
      "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "    w=${COMP_WORDS[i]}\n"
      "    case $w in\n"
      "      -f|--index) index=(-f \"${COMP_WORDS[i+1]}\") ;;\n"
      "      " +
      pattern(every_command("|")) +
      ") [[ -z $cmd ]] && cmd=$w ;;\n"
      "    esac\n"
      "  done\n"
      "  COMPREPLY=()\n" +
      after_option({"mapfile -t COMPREPLY < <(compgen -d -- \"$cur\"); return ;;",
                    "mapfile -t COMPREPLY < <(compgen -f -- \"$cur\"); return ;;", "return ;;",
                    "_kiv_keys; return ;;"}) +
      "  if [[ $cur == -* ]]; then\n"
      "    mapfile -t COMPREPLY < <(compgen -W '" +
      joined([](const cli_entry&) { return true; }, " ") +
      "' -- \"$cur\")\n"
      "    return\n"
      "  fi\n" +
      after_command({"mapfile -t COMPREPLY < <(compgen -d -- \"$cur\") ;;",
                     "mapfile -t COMPREPLY < <(compgen -f -- \"$cur\") ;;", nullptr, "_kiv_keys ;;"},
                    "") +
      "}\n"
      "_kiv_keys() {\n"
      "  local program=${COMP_WORDS[0]}\n"
      "  if [[ -n $cur ]]; then\n"
      "    mapfile -t COMPREPLY < <(\"$program\" \"${index[@]}\" --tags \"$cur\" 2>/dev/null | sed 's/^ "
      "*[0-9]*  //')\n"
      "  else\n"
      "    mapfile -t COMPREPLY < <(\"$program\" \"${index[@]}\" --tags 2>/dev/null | head -n 32 | sed 's/^ "
      "*[0-9]*  //')\n"
      "  fi\n"
      "}\n"
      "complete -F _kiv kiv\n";
  return s;
}

// ---------------------------------------------------------------- zsh

std::string zsh_script() {
  std::string described;
  for (const auto& e : cli_table()) {
    if (e.hidden) continue;
    for (const auto& sp : spellings(e)) described += "    '" + sh_quoted(sp + ":" + e.help) + "'\n";
  }
  std::string s =
      "#compdef kiv\n"
      "# zsh completion for kiv, generated from its command table.\n"
      "# The keys come from 'kiv --tags PREFIX' of the index the line names.\n"
      "_kiv_keys() {\n"
      "  local -a found\n"
      "  if [[ -n $cur ]]; then\n"
      "    found=(${(f)\"$(${words[1]} $index --tags $cur 2>/dev/null | sed 's/^ *[0-9]*  //')\"})\n"
      "  else\n"
      "    found=(${(f)\"$(${words[1]} $index --tags 2>/dev/null | head -n 32 | sed 's/^ *[0-9]*  //')\"})\n"
      "  fi\n"
      "  compadd -Q -U -a found\n"
      "}\n"
      "_kiv() {\n"
      "  local cur=${words[CURRENT]} prev=${words[CURRENT-1]} cmd='' i\n"
      "  local -a index\n"
      "  for (( i = 2; i < CURRENT; i++ )); do\n"
      "    case ${words[i]} in\n"
      "      -f|--index) index=(-f ${words[i+1]}) ;;\n"
      "      " +
      pattern(every_command("|")) +
      ") [[ -z $cmd ]] && cmd=${words[i]} ;;\n"
      "    esac\n"
      "  done\n" +
      after_option({"_files -/; return ;;", "_files; return ;;", "return 1 ;;", "_kiv_keys; return ;;"}) +
      "  if [[ $cur == -* ]]; then\n"
      "    local -a described\n"
      "    described=(\n" +
      described +
      "    )\n"
      "    _describe -t options 'kiv option' described\n"
      "    return\n"
      "  fi\n" +
      after_command({"_files -/ ;;", "_files ;;", nullptr, "_kiv_keys ;;"}, "    *) return 1 ;;\n") +
      "}\n"
      "_kiv \"$@\"\n";
  return s;
}

// ---------------------------------------------------------------- fish

std::string fish_script() {
  std::string s =
      "# fish completion for kiv, generated from its command table.\n"
      "# The keys come from 'kiv --tags PREFIX' of the index the line names.\n"
      "function __kiv_command\n"
      "    # The first command word of the line, if any.\n"
      "    for w in (commandline -opc)[2..-1]\n"
      "        switch $w\n"
      "            case " +
      every_command(" ") +
      "\n"
      "                echo $w\n"
      "                return 0\n"
      "        end\n"
      "    end\n"
      "    return 1\n"
      "end\n"
      "function __kiv_wants\n"
      "    # True when the word being typed is an operand of kind $argv[1].\n"
      "    set -l prev (commandline -opc)[-1]\n"
      "    switch $prev\n"
      "        case " +
      options_taking(COMPLETE_DIR, " ") + " " + options_taking(COMPLETE_FILE, " ") + " " +
      options_taking(COMPLETE_KEY, " ") + " " + free_arguments(" ") +
      "\n"
      "            return 1\n"
      "    end\n"
      "    set -l cmd (__kiv_command)\n"
      "    switch \"$argv[1]:$cmd\"\n"
      "        case 'key:' " +
      [] {
        std::string out;
        for (const auto& w : std::vector<std::string>{commands_taking(COMPLETE_KEY, " ")}) {
          size_t at = 0;
          while (at < w.size()) {
            size_t sp = w.find(' ', at);
            if (sp == std::string::npos) sp = w.size();
            out += "'key:" + w.substr(at, sp - at) + "' ";
            at = sp + 1;
          }
        }
        return out;
      }() +
      "\n"
      "            return 0\n"
      "    end\n"
      "    return 1\n"
      "end\n"
      "function __kiv_keys\n"
      "    set -l words (commandline -opc)\n"
      "    set -l index\n"
      "    for i in (seq (count $words))\n"
      "        if contains -- $words[$i] -f --index; and test $i -lt (count $words)\n"
      "            set index -f $words[(math $i + 1)]\n"
      "        end\n"
      "    end\n"
      "    set -l prefix (commandline -ct)\n"
      "    if test -n \"$prefix\"\n"
      "        $words[1] $index --tags $prefix 2>/dev/null | string replace -r '^ *[0-9]*  ' ''\n"
      "    else\n"
      "        $words[1] $index --tags 2>/dev/null | head -n 32 | string replace -r '^ *[0-9]*  ' ''\n"
      "    end\n"
      "end\n"
      "complete -c kiv -f\n";
  for (const auto& e : cli_table()) {
    if (e.hidden) continue;
    std::string line = "complete -c kiv";
    if (e.letter) line += std::string(" -s ") + e.letter;
    if (e.name) line += std::string(" -l ") + e.name;
    if (e.takes_arg) {
      line += " -r";
      if (e.complete == COMPLETE_DIR) line += " -a '(__fish_complete_directories)'";
      if (e.complete == COMPLETE_FILE) line += " -F";
      if (e.complete == COMPLETE_KEY) line += " -a '(__kiv_keys)'";
    }
    line += " -d '" + fish_quoted(e.help) + "'\n";
    s += line;
  }
  s += "complete -c kiv -n '__kiv_wants key' -a '(__kiv_keys)'\n"
       "complete -c kiv -n 'contains -- (__kiv_command) " +
       commands_taking(COMPLETE_DIR, " ") +
       "' -a '(__fish_complete_directories)'\n"
       "complete -c kiv -n 'contains -- (__kiv_command) " +
       commands_taking(COMPLETE_FILE, " ") + "' -F\n";
  return s;
}

// ---------------------------------------------------------------- the manual page

// A line of text as roff reads it: backslashes and minus signs escaped (so
// options copy as typed), and a line that would start with a control
// character guarded.
std::string roff_line(std::string_view text) {
  std::string out;
  if (!text.empty() && (text[0] == '.' || text[0] == '\'')) out += "\\&";
  for (char ch : text) {
    if (ch == '\\')
      out += "\\e";
    else if (ch == '-')
      out += "\\-";
    else
      out.push_back(ch);
  }
  return out;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// The length of a section title at the start of a help line: its leading
// words of capitals ("EXIT STATUS", "GET"), 0 when it has none.
size_t title_length(std::string_view line) {
  size_t end = 0, at = 0;
  while (at < line.size()) {
    size_t word = at;
    while (at < line.size() && line[at] >= 'A' && line[at] <= 'Z') ++at;
    if (at - word < 2 || (at < line.size() && line[at] != ' ')) break;
    end = at;
    if (at + 1 < line.size() && line[at + 1] == ' ') break;  // two blanks: the title ends
    ++at;
  }
  return end;
}

// A preformatted block: the lines as they print in the help, their common
// indentation removed.
void block(std::string& out, const std::vector<std::string>& lines) {
  size_t common = std::string::npos;
  for (const auto& l : lines) {
    size_t ind = l.find_first_not_of(' ');
    if (ind != std::string::npos && ind < common) common = ind;
  }
  if (common == std::string::npos) common = 0;
  size_t last = lines.size();
  while (last > 0 && lines[last - 1].find_first_not_of(' ') == std::string::npos) --last;
  out += ".nf\n";
  for (size_t i = 0; i < last; ++i) {
    std::string_view l = lines[i];
    if (l.find_first_not_of(' ') == std::string_view::npos)
      out += "\\&\n";
    else
      out += roff_line(l.substr(common)) + "\n";
  }
  out += ".fi\n";
}

}  // namespace

std::string cli_completion_script(std::string_view shell) {
  if (shell == "bash") return bash_script();
  if (shell == "zsh") return zsh_script();
  if (shell == "fish") return fish_script();
  return {};
}

std::string cli_man_page() {
  std::string out = ".TH KIV 1 \"\" \"kiv " + std::string(kiv_version()) + "\" \"User Commands\"\n";
  std::vector<std::string_view> help = lines_of(usage_long_text());
  // The first line: "kiv: what it is."
  std::string_view first = help.empty() ? std::string_view("kiv") : help[0];
  size_t colon = first.find(": ");
  out += ".SH NAME\nkiv \\- " + roff_line(colon == std::string_view::npos ? first : first.substr(colon + 2)) +
         "\n";

  // The short usage is the synopsis, without its "usage: " and its pointer
  // to the help this page is.
  out += ".SH SYNOPSIS\n";
  std::vector<std::string> synopsis;
  for (std::string_view l : lines_of(usage_short_text())) {
    if (l.find("run 'kiv --help'") != std::string_view::npos) continue;
    if (l.substr(0, 7) == "usage: " || l.substr(0, 7) == "       ") l = l.substr(7);
    synopsis.emplace_back(l);
  }
  block(out, synopsis);

  // The paragraphs before the first section describe the program; then each
  // section of the help is a section here, as it prints.
  out += ".SH DESCRIPTION\n";
  std::vector<std::string> section;
  bool in_intro = true;
  for (size_t i = 1; i < help.size(); ++i) {
    std::string_view l = help[i];
    size_t t = title_length(l);
    if (t > 0) {
      if (in_intro) {
        in_intro = false;
      } else {
        block(out, section);
      }
      section.clear();
      // A parenthesis closed on the title's line belongs to the title.
      std::string_view after = l.substr(t);
      size_t open = after.find_first_not_of(' ');
      if (open != std::string_view::npos && after[open] == '(' && after.back() == ')') t = l.size();
      out += ".SH " + roff_line(l.substr(0, t)) + "\n";
      std::string rest(l);
      for (size_t k = 0; k < t; ++k) rest[k] = ' ';
      if (rest.find_first_not_of(' ') != std::string::npos) section.push_back(rest);
      continue;
    }
    if (in_intro) {
      if (l.empty()) {
        const std::string_view heading = ".SH DESCRIPTION\n";
        if (!std::string_view(out).ends_with(heading)) out += ".PP\n";
      } else {
        out += roff_line(l) + "\n";
      }
      continue;
    }
    section.emplace_back(l);
  }
  if (!in_intro) block(out, section);
  return out;
}
