// docs.h - the shell completions and the manual page, made from the command
// table (table.h) and the help texts (help.h), so neither is kept by hand.
//
// The build writes them with the kiv-docs program (docs_main.cpp) and
// `make install` installs them. The completions offer every option and
// command of the table and, where a key goes, the keys in use that begin
// with what was typed, from `kiv --tags PREFIX` of the same index (-f DIR
// when the line names one).
#pragma once

#include <string>
#include <string_view>

// The completion script for "bash", "zsh" or "fish"; empty for any other.
std::string cli_completion_script(std::string_view shell);

// The manual page kiv(1) in man(7) markup: the short usage as its synopsis,
// then the full help, section by section.
std::string cli_man_page();
