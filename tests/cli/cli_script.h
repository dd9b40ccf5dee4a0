// cli_script.h - a table of command-line steps run one after another in one
// test environment, each checked for status, standard output and standard
// error.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace clitest {

// What to compare: an exact text, a text that must appear, or nothing.
struct text_check {
  enum kind { ANY, EXACT, CONTAINS } how = ANY;
  std::string text;
};
inline text_check exact(std::string t) { return {text_check::EXACT, std::move(t)}; }
inline text_check has(std::string t) { return {text_check::CONTAINS, std::move(t)}; }
inline text_check none() { return {text_check::EXACT, ""}; }
inline text_check any() { return {}; }

struct step {
  std::vector<std::string> args;
  int status;
  text_check out = {};
  text_check err = {};
  std::string input = {};
};

inline void check_text(const text_check& c, const std::string& got, const char* what,
                       const std::string& where) {
  if (c.how == text_check::EXACT) {
    EXPECT_EQ(got, c.text) << what << " of " << where;
  } else if (c.how == text_check::CONTAINS) {
    EXPECT_NE(got.find(c.text), std::string::npos) << what << " of " << where << ": " << got;
  }
}

inline std::string describe(const std::vector<std::string>& args) {
  std::string s = "kiv";
  for (const auto& a : args) s += " '" + a + "'";
  return s;
}

inline kivtest::run_result run_step(const kivtest::run_opts& base, const step& s) {
  kivtest::run_opts o = base;
  o.input = s.input;
  kivtest::run_result r = kivtest::run_kiv(s.args, o);
  std::string where = describe(s.args);
  EXPECT_EQ(r.status, s.status) << where << "\nstdout: " << r.out << "\nstderr: " << r.err;
  check_text(s.out, r.out, "stdout", where);
  check_text(s.err, r.err, "stderr", where);
  return r;
}

inline void run_script(const kivtest::run_opts& base, const std::vector<step>& steps) {
  for (const auto& s : steps) run_step(base, s);
}

}  // namespace clitest
