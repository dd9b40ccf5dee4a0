// desktop.h - the desktop a tray program lives on: its event loop, a
// notification-area icon with a menu, and message dialogs.
//
// Built as its own library (kivdesktop), linked only by the tray launcher,
// so the command-line program never loads a toolkit. On this platform it
// stands on GTK 3: the icon is a StatusNotifierItem (the indicator library)
// where an indicator host runs on the session bus, else a system-tray icon
// (XEmbed), which also answers a left click.
//
// One thread: every callback runs on the thread that called
// kiv_desktop_run. Nothing here writes to the launcher's log.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// 0 a display was opened, -1 none (no desktop to show anything on).
int kiv_desktop_init(int* argc, char*** argv);

// Shows a modal error dialog with title and text and returns when the user
// closes it. Without a display (kiv_desktop_init failed) it does nothing.
void kiv_desktop_message(const std::string& title, const std::string& text);

using kiv_desktop_cb = void (*)(void* data);

struct kiv_tray_item {
  std::string label;  // empty: a separator
  kiv_desktop_cb cb = nullptr;
};

enum kiv_tray_kind { KIV_TRAY_NONE = 0, KIV_TRAY_INDICATOR = 1, KIV_TRAY_STATUS_ICON = 2 };

// Puts the icon (PNG bytes) in the notification area with a tooltip and a
// menu of items; the first item is the default one, also run by a left
// click where the host allows it. name is the icon's name for the
// indicator host, dir a private folder the icon may be written into for
// it. Returns how the icon is shown (KIV_TRAY_NONE when it cannot be).
kiv_tray_kind kiv_tray_show(const std::string& name, const std::string& dir, const unsigned char* png,
                            size_t png_len, const std::string& tooltip,
                            const std::vector<kiv_tray_item>& items, void* data);
// Removes the icon (nothing when none is shown).
void kiv_tray_hide();

// Calls tick every ms milliseconds while the loop runs.
void kiv_desktop_every(int ms, kiv_desktop_cb tick, void* data);
// Calls cb whenever fd is readable while the loop runs.
void kiv_desktop_watch(int fd, kiv_desktop_cb cb, void* data);
// Runs the event loop until kiv_desktop_quit.
void kiv_desktop_run();
void kiv_desktop_quit();
