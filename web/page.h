// page.h - the web page compiled into the program.
//
// The page's sources live as ordinary files under web/page/; the build turns
// them into one inline HTML document and embeds its bytes here, so kiv needs
// no outside file to serve its GUI.
#pragma once

#include <cstddef>

extern const char kiv_page_html[];
extern const size_t kiv_page_html_len;

// The page's icon (an ICO holding one 32-pixel PNG), served at /favicon.ico
// unless the web directory has its own.
extern const char kiv_icon_ico[];
extern const size_t kiv_icon_ico_len;
