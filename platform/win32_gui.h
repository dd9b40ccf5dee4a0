// win32_gui.h - the tray launcher of the Windows build (win32_gui.cpp).
#pragma once

// Runs kiv-gui.exe from its own command line; returns its exit status.
int kiv_gui_win32_main();
