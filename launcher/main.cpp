// main.cpp - the entry of kiv-gui.
#include "launcher/launcher.h"

int main(int argc, char** argv) { return gui_main(argc, argv); }
