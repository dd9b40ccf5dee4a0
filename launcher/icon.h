// icon.h - the launcher's icon (launcher/icons/kiv-48.png), compiled in so
// the tray shows it wherever the program is run from.
#pragma once

#include <cstddef>

extern const unsigned char kiv_gui_icon_png[];
extern const size_t kiv_gui_icon_png_len;
