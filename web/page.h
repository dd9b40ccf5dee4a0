// page.h - the web page compiled into the program.
//
// The page's sources live as ordinary files under web/page/; the build turns
// them into one inline HTML document and embeds its bytes here, so kiv needs
// no outside file to serve its GUI.
#pragma once

#include <cstddef>

extern const char kiv_page_html[];
extern const size_t kiv_page_html_len;
