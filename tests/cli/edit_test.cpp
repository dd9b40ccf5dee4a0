// kiv --edit through the real binary, with stand-in editors (small shell
// scripts) that change, keep, break or remove the file they are given.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "cli/commands.h"
#include "cli_script.h"

using namespace clitest;
using kivtest::kiv_env;

namespace {

// A stand-in editor: an executable script under the test's root.
std::string editor(const kiv_env& env, const std::string& name, const std::string& body) {
  std::string path = env.root / name;
  kivtest::write_file(path, "#!/bin/sh\n" + body);
  chmod(path.c_str(), 0755);
  return path;
}

kivtest::run_opts with_editor(const kiv_env& env, const std::string& command, const char* var = "EDITOR") {
  kivtest::run_opts o = env.opts();
  o.env[var] = command;
  return o;
}

// The private directories of edits left in TMPDIR (the test root).
int edit_dirs_left(const kiv_env& env) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(env.root.path()))
    if (e.is_directory() && e.path().filename().string().rfind("kiv", 0) == 0) ++n;
  return n;
}

TEST(CliEdit, WhatTheEditorLeavesIsSavedWithSetsRules) {
  kiv_env env;
  run_script(env.opts(), {
                             {{"-v", "call Marina", "todo"}, 0, exact("1\n"), none()},
                             {{"-v", "a", "-v", "b", "pair"}, 0, exact("2\n"), none()},
                             {{"-v", "held elsewhere", "x"}, 0, exact("3\n"), none()},
                         });
  struct {
    std::string name, script;
    std::vector<std::string> args;
    int status;
    std::string err;                       // exact standard error
    std::vector<std::string> then, shows;  // a call afterwards and its output
  } cases[] = {
      // A changed line replaces the value in place; the line feed the file
      // ends with is not part of it.
      {"swap",
       "sed -i 's/Marina/Marina back/' \"$1\"\n",
       {"--edit", "1"},
       0,
       "",
       {"todo"},
       {"1|call Marina back\n"}},
      // Untouched, or touched only in what --set drops: nothing is saved.
      {"keep",
       "exit 0\n",
       {"--edit", "1"},
       1,
       "kiv: --edit: no change; record 1 left as it was\n",
       {"todo"},
       {"1|call Marina back\n"}},
      {"blanks",
       "printf 'call Marina back  \\n\\n' > \"$1\"\n",
       {"--edit", "1"},
       1,
       "kiv: --edit: no change; record 1 left as it was\n",
       {"todo"},
       {"1|call Marina back\n"}},
      // A failing editor saves nothing, whatever it wrote first.
      {"fail",
       "echo changed > \"$1\"; exit 3\n",
       {"--edit", "1"},
       1,
       "kiv: --edit: the editor '" + (env.root / "fail") + "' failed (exit status 3); nothing was saved\n",
       {"todo"},
       {"1|call Marina back\n"}},
      {"gone",
       "rm \"$1\"\n",
       {"--edit", "1"},
       1,
       "kiv: --edit: the editor removed the file; nothing was saved\n",
       {"todo"},
       {"1|call Marina back\n"}},
      {"empty",
       ": > \"$1\"\n",
       {"--edit", "1"},
       1,
       "kiv: --edit: the value would be empty; nothing was saved (to delete the record: kiv --del 1)\n",
       {"todo"},
       {"1|call Marina back\n"}},
      // A value is identity: one another record holds is refused as --set refuses it.
      {"clash",
       "echo 'held elsewhere' > \"$1\"\n",
       {"--edit", "1"},
       1,
       "kiv: --edit: record 1 unchanged: a record already holds 'held elsewhere',\n     this one as another "
       "link, or another record (a value is\n     identity here; edit the holder, or --del it first)\n",
       {"todo"},
       {"1|call Marina back\n"}},
      // Several values: name the one; -v picks it.
      {"many",
       "echo c > \"$1\"\n",
       {"--edit", "2"},
       1,
       "kiv: --edit: record 2 has 2 values; name the one to edit: kiv --edit 2 -v VALUE\n  2|a\n  2|b\n",
       {"pair"},
       {"2|a\n2|b\n"}},
      {"pick", "echo c > \"$1\"\n", {"--edit", "2", "-v", "b"}, 0, "", {"pair"}, {"2|a\n2|c\n"}},
      {"nosuch",
       "echo c > \"$1\"\n",
       {"--edit", "2", "-v", "z"},
       1,
       "kiv: --edit: record 2 has no value 'z'\n",
       {"pair"},
       {"2|a\n2|c\n"}},
      {"absent",
       "exit 0\n",
       {"--edit", "9"},
       1,
       "kiv: --edit: no record 9\n",
       {"todo"},
       {"1|call Marina back\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = with_editor(env, editor(env, c.name, c.script));
    auto r = kivtest::run_kiv(c.args, o);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(env.run(c.then).out, c.shows[0]);
    EXPECT_EQ(edit_dirs_left(env), 0);
  }
  // The operand refusals, before any editor runs.
  run_script(
      env.opts(),
      {
          {{"--edit"}, 1, none(), exact("kiv: --edit needs an ID\n")},
          {{"--edit", "x"}, 2, none(), exact("kiv: --edit needs a record ID, a number from 1, not 'x'\n")},
          {{"--edit", "1", "2"},
           2,
           none(),
           exact("kiv: --edit takes one ID: '2' would be ignored, so nothing was done\n")},
      });
}

// Text of several lines becomes a document, and a document opens as its text.
TEST(CliEdit, DocumentsOpenAsTheirText) {
  kiv_env env;
  run_script(env.opts(), {{{"-v", "one line", "note"}, 0, exact("1\n"), none()}});
  auto two = with_editor(env, editor(env, "two", "printf 'first\\nsecond\\n' > \"$1\"\n"));
  EXPECT_EQ(kivtest::run_kiv({"--edit", "1"}, two).status, 0);
  auto shown = env.run({"--show", "1"});
  EXPECT_NE(shown.out.find("value: blobs/"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("  first\n  second\n"), std::string::npos) << shown.out;
  // The editor gets the document's bytes, and its changes are the new text.
  auto append = with_editor(
      env, editor(env, "append", "cp \"$1\" " + (env.root / "seen") + "; echo third >> \"$1\"\n"));
  EXPECT_EQ(kivtest::run_kiv({"--edit", "1"}, append).status, 0);
  EXPECT_EQ(kivtest::read_file(env.root / "seen"), "first\nsecond\n");
  shown = env.run({"--show", "1"});
  EXPECT_NE(shown.out.find("  first\n  second\n  third\n"), std::string::npos) << shown.out;
  // Back to one line: an inline value again, and the document's file goes.
  auto one = with_editor(env, editor(env, "one", "echo single > \"$1\"\n"));
  EXPECT_EQ(kivtest::run_kiv({"--edit", "1"}, one).status, 0);
  EXPECT_EQ(env.run({"note"}).out, "1|single\n");
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(env.home + "/.kiv/blobs", ec) || ec);
  EXPECT_EQ(edit_dirs_left(env), 0);
}

// The editor is started directly: its command is split into words the way a
// shell splits them, and nothing in it is expanded or run by a shell.
TEST(CliEdit, TheEditorCommandIsSplitNotRunByAShell) {
  kiv_env env;
  run_script(env.opts(), {{{"-v", "v1", "k"}, 0, exact("1\n"), none()}});
  std::filesystem::create_directories(env.root / "my editors");
  std::string log = env.root / "args";
  std::string ed =
      editor(env, "my editors/ed it",
             "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; f=\"$a\"; done > " + log +
                 "\nprintf '%s %s\\n' \"$(stat -c %a \"$f\")\" \"$(stat -c %a \"$(dirname \"$f\")\")\" >> " +
                 log + "\necho v2 > \"$f\"\n");
  auto o = with_editor(env, "'" + ed + "' --wait \"two words\" $HOME `id` a\\ b", "VISUAL");
  o.env["EDITOR"] = "false";  // $VISUAL comes first
  auto r = kivtest::run_kiv({"--edit", "1"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  std::string got = kivtest::read_file(log);
  EXPECT_EQ(got.substr(0, got.find("[/")), "[--wait]\n[two words]\n[$HOME]\n[`id`]\n[a b]\n");
  // The file, named after the record, is the owner's alone, in a directory of its own.
  EXPECT_NE(got.find("/kiv-1.txt]\n600 700\n"), std::string::npos) << got;
  EXPECT_EQ(env.run({"k"}).out, "1|v2\n");
  EXPECT_EQ(edit_dirs_left(env), 0);

  run_script(
      with_editor(env, "'unclosed"),
      {{{"--edit", "1"},
        1,
        none(),
        exact("kiv: --edit: cannot read the editor command in $EDITOR (an unclosed quote, or nothing in "
              "it)\n")}});
  run_script(with_editor(env, "'" + (env.root / "no such editor") + "'"),
             {{{"--edit", "1"},
               1,
               none(),
               exact("kiv: --edit: cannot start the editor '" + (env.root / "no such editor") +
                     "': No such file or directory; nothing was saved\n")}});
  EXPECT_EQ(env.run({"k"}).out, "1|v2\n");
}

// Ctrl-C at the terminal goes to the editor and kiv alike; it is the
// editor's to answer, so kiv waits on and saves what the editor leaves.
TEST(CliEdit, AnInterruptMeantForTheEditorDoesNotEndKiv) {
  kiv_env env;
  run_script(env.opts(), {{{"-v", "before", "k"}, 0, exact("1\n"), none()}});
  auto o = with_editor(
      env, editor(env, "interrupted", "kill -INT $PPID; kill -QUIT $PPID\necho after > \"$1\"\n"));
  auto r = kivtest::run_kiv({"--edit", "1"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(env.run({"k"}).out, "1|after\n");
  EXPECT_EQ(edit_dirs_left(env), 0);
}

// A locked value is never put in a file for an editor.
TEST(CliEdit, LockedValuesAreNotOpened) {
  kiv_env env;
  std::string answers = env.root / "answers";
  kivtest::write_file(answers, "pw\npw\n");
  auto o = env.opts("the secret\n");
  o.env["KIV_TTY"] = answers;
  ASSERT_EQ(kivtest::run_kiv({"-e", "-v", "-", "vault"}, o).status, 0);
  std::string log = env.root / "ran";
  auto ed = with_editor(env, editor(env, "spy", "cat \"$1\" > " + log + "\n"));
  run_script(ed,
             {{{"--edit", "1"},
               1,
               none(),
               exact("kiv: --edit: record 1 holds a locked value; an editor would need its clear text in a "
                     "file,\n     so it is not opened\n")}});
  EXPECT_FALSE(kivtest::file_exists(log));
  EXPECT_EQ(edit_dirs_left(env), 0);
}

TEST(CliEdit, SplitCommandTable) {
  struct {
    std::string text;
    int rc;
    std::vector<std::string> words;
  } cases[] = {
      {"vi", 0, {"vi"}},
      {"  code   --wait ", 0, {"code", "--wait"}},
      {"emacsclient -t -a ''", 0, {"emacsclient", "-t", "-a", ""}},
      {"'/opt/my ed/ed' -n", 0, {"/opt/my ed/ed", "-n"}},
      {"\"/opt/my ed/ed\" \"a\\\"b\" \"c\\d\"", 0, {"/opt/my ed/ed", "a\"b", "c\\d"}},
      {"a\\ b c", 0, {"a b", "c"}},
      {"x'y'\"z\"", 0, {"xyz"}},
      {"", 0, {}},
      {"'open", -1, {}},
      {"\"open", -1, {}},
      {"end\\", -1, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words;
    EXPECT_EQ(cli_split_command(c.text, words), c.rc) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(words, c.words) << c.text;
    }
  }
}

}  // namespace
