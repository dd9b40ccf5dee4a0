// The generated shell completions, run by the real shells (bash, zsh, fish)
// against the real kiv on PATH, and the generated manual page, checked by
// groff; both as `make install` puts them.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include "cli/table.h"
#include "cli_script.h"

using kivtest::kiv_env;

namespace {

const std::string k_share = std::string(KIV_BUILD_DIR) + "/share";

std::string which(const std::string& program) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    std::string p = std::string(dir) + "/" + program;
    if (kivtest::file_exists(p)) return p;
  }
  return {};
}

// Runs a shell; each script puts kiv's build directory first on PATH itself.
kivtest::run_result shell(const kiv_env& env, const std::string& program,
                          const std::vector<std::string>& args) {
  kivtest::run_opts o = env.opts();
  o.binary = which(program);
  o.env["XDG_CONFIG_HOME"] = env.root / "config";
  o.env["XDG_DATA_HOME"] = env.root / "data";
  o.stdin_null = true;
  o.kill_after_ms = 60000;
  return kivtest::run_kiv(args, o);
}

// The answers of each query, in the order asked: a query's lines up to "--",
// sorted (the shells order them their own way).
std::vector<std::set<std::string>> answers(const std::string& out, bool first_field = false) {
  std::vector<std::set<std::string>> got(1);
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line == "--" || line == "==") {
      got.emplace_back();
      continue;
    }
    if (first_field) line = line.substr(0, line.find('\t'));
    if (!line.empty()) got.back().insert(line);
  }
  got.pop_back();
  return got;
}

void seed(const kiv_env& env) {
  clitest::run_script(env.opts(), {
                                      {{"-v", "a", "rome", "venice"}, 0, {}, {}},
                                      {{"-v", "b", "rome"}, 0, {}, {}},
                                      {{"-v", "c", "roma"}, 0, {}, {}},
                                      {{"--init", "-f", env.root / "other"}, 0, {}, {}},
                                      {{"-f", env.root / "other", "-v", "d", "rovigo"}, 0, {}, {}},
                                  });
  std::filesystem::create_directories(env.work + "/notes dir");
  kivtest::write_file(env.work + "/notes.html", "x");
}

// Every option and command a user may type, from the table.
std::set<std::string> every_spelling(const std::string& begins) {
  std::set<std::string> out;
  for (const auto& e : cli_table()) {
    if (e.hidden) continue;
    std::vector<std::string> sp;
    if (e.name) sp.push_back(std::string("--") + e.name);
    if (e.letter) sp.push_back(std::string("-") + e.letter);
    for (const auto& s : sp)
      if (s.rfind(begins, 0) == 0) out.insert(s);
  }
  return out;
}

const std::set<std::string> k_rom = {"rome", "roma"};
const std::set<std::string> k_none = {};

// The queries every shell answers, and what each must offer.
struct query {
  std::vector<std::string> words;  // the line, the last word being typed
  std::set<std::string> want;
};

std::vector<query> queries(const kiv_env& env) {
  return {
      {{"kiv", "--ti"}, {"--timeline"}},
      {{"kiv", "--del"}, {"--del", "--del-under"}},
      {{"kiv", "-"}, every_spelling("-")},
      {{"kiv", "ro"}, k_rom},
      {{"kiv", "--untag", "ro"}, k_rom},
      {{"kiv", "-v", "x", "-k", "rom"}, {"rome", "roma"}},
      {{"kiv", "-f", env.root / "other", "ro"}, {"rovigo"}},
      {{"kiv", "--show", "ro"}, k_none},
      {{"kiv", "--import-keep", "no"}, {"notes dir"}},
  };
}

void expect_answers(const std::vector<std::set<std::string>>& got, const std::vector<query>& qs,
                    const std::string& shell_name, const std::string& out) {
  ASSERT_EQ(got.size(), qs.size()) << shell_name << ":\n" << out;
  for (size_t i = 0; i < qs.size(); ++i) {
    std::set<std::string> g = got[i];
    // A directory may be offered with its trailing slash.
    std::set<std::string> trimmed;
    for (auto s : g) trimmed.insert(s.size() > 1 && s.back() == '/' ? s.substr(0, s.size() - 1) : s);
    EXPECT_EQ(trimmed, qs[i].want) << shell_name << ": " << clitest::describe(qs[i].words);
  }
}

std::string sh_words(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) s += " '" + w + "'";
  return s;
}

TEST(CliCompletion, BashOffersTheTableAndTheKeysInUse) {
  kiv_env env;
  seed(env);
  auto qs = queries(env);
  std::string script = "export PATH='" KIV_BUILD_DIR "':\"$PATH\"\nsource '" + k_share +
                       "/kiv.bash'\ncomplete -p kiv\necho --\n"
                       "t() { COMP_WORDS=(\"$@\"); COMP_CWORD=$(( $# - 1 )); COMPREPLY=(); _kiv;"
                       " printf '%s\\n' \"${COMPREPLY[@]}\"; echo --; }\n";
  for (const auto& q : qs) script += "t" + sh_words(q.words) + "\n";
  auto r = shell(env, "bash", {"--norc", "--noprofile", "-c", script});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto got = answers(r.out);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], std::set<std::string>{"complete -F _kiv kiv"});
  got.erase(got.begin());
  expect_answers(got, qs, "bash", r.out);
}

TEST(CliCompletion, ZshOffersTheTableAndTheKeysInUse) {
  std::string zsh = which("zsh");
  if (zsh.empty()) GTEST_SKIP() << "zsh is not installed (scripts/setup installs it)";
  kiv_env env;
  seed(env);
  auto qs = queries(env);
  // The completion system's own commands stand in as functions that print
  // what they were given to offer, filtered by the word being typed as the
  // system filters.
  std::string script =
      "export PATH='" KIV_BUILD_DIR
      "':\"$PATH\"\n"
      "compadd() { local n=${@[-1]} w; for w in ${(P)n}; do print -r -- $w; done }\n"
      "_describe() { local n=$4 e; for e in ${(P)n}; do e=${e%%:*}; [[ $e == ${words[CURRENT]}* ]] &&"
      " print -r -- $e; done }\n"
      "_files() { local d=''; [[ $1 == -/ ]] && d=/; print -rl -- ${words[CURRENT]}*$d(N) }\n"
      "t() { words=(\"$@\"); CURRENT=$#; source '" +
      k_share + "/_kiv'; print -- --; }\n";
  for (const auto& q : qs) script += "t" + sh_words(q.words) + "\n";
  auto r = shell(env, "zsh", {"-f", "-c", script});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  expect_answers(answers(r.out), qs, "zsh", r.out);
}

TEST(CliCompletion, FishOffersTheTableAndTheKeysInUse) {
  std::string fish = which("fish");
  if (fish.empty()) GTEST_SKIP() << "fish is not installed (scripts/setup installs it)";
  kiv_env env;
  seed(env);
  auto qs = queries(env);
  std::string script = "set -x PATH '" KIV_BUILD_DIR "' $PATH\nsource '" + k_share + "/kiv.fish'\n";
  for (const auto& q : qs) {
    std::string line;
    for (const auto& w : q.words)
      line += (line.empty() ? "" : " ") + std::string(w.find(' ') == std::string::npos ? w : "'" + w + "'");
    if (q.words.back().empty()) line += " ";
    script += "complete -C \"" + line + "\"\necho ==\n";
  }
  auto r = shell(env, "fish", {"--no-config", "-c", script});
  ASSERT_EQ(r.status, 0) << r.err;
  expect_answers(answers(r.out, true), qs, "fish", r.out);
}

// The manual page is the help, typeset without a warning, and names every
// command of the table.
TEST(CliCompletion, ManPageTypesetsCleanly) {
  kiv_env env;
  auto r = shell(env, "groff", {"-man", "-Tutf8", "-ww", k_share + "/kiv.1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string page;
  for (size_t i = 0; i < r.out.size(); ++i) {  // drop the overstrike of bold and underline
    if (i + 1 < r.out.size() && r.out[i + 1] == '\b') {
      ++i;
      continue;
    }
    page.push_back(r.out[i]);
  }
  for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "EXIT STATUS", "INDEX LOCATION"})
    EXPECT_NE(page.find(std::string("\n") + section), std::string::npos) << section;
  for (const auto& e : cli_table())
    if (e.cmd != CMD_NONE && !e.hidden) {
      EXPECT_NE(page.find(std::string("--") + e.name), std::string::npos) << e.name;
    }
  EXPECT_NE(page.find("kiv - associative index."), std::string::npos);
}

// make install puts the four files where man and the shells look.
TEST(CliCompletion, InstalledBesideTheProgram) {
  kiv_env env;
  std::string prefix = env.root / "prefix";
  kivtest::run_opts o = env.opts();
  o.binary = which("cmake");
  o.stdin_null = true;
  auto r = kivtest::run_kiv({"--install", KIV_BUILD_DIR, "--prefix", prefix}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  struct {
    std::string built, installed;
  } files[] = {
      {"kiv.1", "share/man/man1/kiv.1"},
      {"kiv.bash", "share/bash-completion/completions/kiv"},
      {"_kiv", "share/zsh/site-functions/_kiv"},
      {"kiv.fish", "share/fish/vendor_completions.d/kiv.fish"},
  };
  for (const auto& f : files) {
    std::string got = kivtest::read_file(prefix + "/" + f.installed);
    EXPECT_FALSE(got.empty()) << f.installed;
    EXPECT_EQ(got, kivtest::read_file(k_share + "/" + f.built)) << f.installed;
  }
}

}  // namespace
