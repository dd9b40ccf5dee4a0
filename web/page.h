// page.h - the web page compiled into the program.
//
// The page's sources live as ordinary files under web/page/; the build turns
// them into one inline HTML document and embeds its bytes here, so kiv needs
// no outside file to serve its GUI.
#pragma once

#include <cstddef>

extern const char kiv_page_html[];
extern const size_t kiv_page_html_len;

// The files the page links to, each served under its name unless the web
// directory has its own: the icon (an ICO holding one 32-pixel PNG) at
// /favicon.ico, the launcher's icon at /icon.svg, that icon at 192 and 512
// pixels for a phone's home screen, and the web-app manifest naming them.
extern const char kiv_icon_ico[];
extern const size_t kiv_icon_ico_len;
extern const char kiv_icon_svg[];
extern const size_t kiv_icon_svg_len;
extern const char kiv_icon_192_png[];
extern const size_t kiv_icon_192_png_len;
extern const char kiv_icon_512_png[];
extern const size_t kiv_icon_512_png_len;
extern const char kiv_manifest[];
extern const size_t kiv_manifest_len;
