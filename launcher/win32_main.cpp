// win32_main.cpp - the entry of kiv-gui.exe (a GUI-subsystem program).
#include "platform/win32_gui.h"

int main() { return kiv_gui_win32_main(); }
