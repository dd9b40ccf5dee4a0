// desktop_gtk.cpp - GTK 3 implementation of desktop.h.
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "platform/desktop.h"
#include "platform/platform.h"

namespace {

bool g_display = false;
bool g_running = false;

// What one shown tray owns, from kiv_tray_show until kiv_tray_hide releases it. At most one of
// status and indicator is set, depending on which form of icon was chosen, and the menu serves
// both.
struct tray_state {
  std::vector<kiv_tray_item> items;
  void* data = nullptr;
  GtkWidget* menu = nullptr;
  GtkStatusIcon* status = nullptr;
  AppIndicator* indicator = nullptr;
  GDBusConnection* bus = nullptr;
};
tray_state* g_tray = nullptr;

// A callback with its argument, allocated for one GLib source. The source owns it: the destroy
// notifier passed along with it deletes it when the source goes away.
struct hook {
  kiv_desktop_cb cb;
  void* data;
};

gboolean on_tick(gpointer p) {
  auto* h = static_cast<hook*>(p);
  h->cb(h->data);
  return G_SOURCE_CONTINUE;
}

gboolean on_fd(gint, GIOCondition, gpointer p) {
  auto* h = static_cast<hook*>(p);
  h->cb(h->data);
  return G_SOURCE_CONTINUE;
}

// The menu item carries its index in the items vector, not a pointer. g_tray is not touched after
// the callback returns, so a callback may call kiv_tray_hide, which deletes it.
void on_item(GtkMenuItem*, gpointer p) {
  const size_t i = GPOINTER_TO_SIZE(p);
  if (g_tray && i < g_tray->items.size() && g_tray->items[i].cb) g_tray->items[i].cb(g_tray->data);
}

void on_activate(GtkStatusIcon*, gpointer) {
  if (g_tray && !g_tray->items.empty() && g_tray->items[0].cb) g_tray->items[0].cb(g_tray->data);
}

// The null event makes GTK take the event it is currently handling, which gives the menu its
// position.
void on_popup(GtkStatusIcon*, guint, guint, gpointer) {
  if (g_tray && g_tray->menu) gtk_menu_popup_at_pointer(GTK_MENU(g_tray->menu), nullptr);
}

// Whether a StatusNotifierItem host answers on the session bus BUS.
bool indicator_host_runs(GDBusConnection* bus) {
  if (!bus) return false;
  // Asks the bus daemon itself, so no host has to answer. The call blocks for at most 2000 ms; an
  // error or a time-out leaves r null, which counts as no host and leads to the status icon.
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      2000, nullptr, nullptr);
  bool owned = false;
  if (r) {
    // GVariant stores a "b" as a gboolean, which is as wide as an int, so a C++ bool must not be
    // passed here.
    gboolean b = FALSE;
    g_variant_get(r, "(b)", &b);
    owned = b;
    g_variant_unref(r);
  }
  return owned;
}

GdkPixbuf* pixbuf_of(const unsigned char* png, size_t len) {
  GdkPixbufLoader* l = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!l) return nullptr;
  GdkPixbuf* pb = nullptr;
  if (gdk_pixbuf_loader_write(l, png, len, nullptr) && gdk_pixbuf_loader_close(l, nullptr)) {
    // The loader owns the pixbuf it returns. The extra reference keeps it alive past the unref of
    // the loader, and the caller must release it.
    pb = gdk_pixbuf_loader_get_pixbuf(l);
    if (pb) g_object_ref(pb);
  } else {
    // A loader has to be closed before its last reference goes, even after a failed write; closing
    // it a second time does no harm.
    gdk_pixbuf_loader_close(l, nullptr);
  }
  g_object_unref(l);
  return pb;
}

}  // namespace

int kiv_desktop_init(int* argc, char*** argv) {
  g_display = gtk_init_check(argc, argv);
  return g_display ? 0 : -1;
}

void kiv_desktop_message(const std::string& title, const std::string& text) {
  if (!g_display) return;
  // The text goes through "%s" because the parameter is a printf format: a message such as "100%
  // full" would otherwise be read as a conversion.
  GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                        text.c_str());
  gtk_window_set_title(GTK_WINDOW(d), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
  // The text can be selected and copied (a path, the server's last words),
  // while the button keeps the focus, so Enter closes the dialog.
  GList* kids =
      gtk_container_get_children(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(d))));
  for (GList* k = kids; k; k = k->next)
    if (GTK_IS_LABEL(k->data)) gtk_label_set_selectable(GTK_LABEL(k->data), TRUE);
  // Frees only the list; the labels still belong to the dialog.
  g_list_free(kids);
  if (GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(d), GTK_RESPONSE_OK))
    gtk_widget_grab_focus(ok);
  // This runs a nested main loop, so timers and watched descriptors keep calling back while the
  // dialog is open.
  gtk_dialog_run(GTK_DIALOG(d));
  // Destroying the window only queues work for the display. Handling the pending events lets it
  // disappear even if the caller does not go back to an event loop.
  gtk_widget_destroy(d);
  while (gtk_events_pending()) gtk_main_iteration();
}

kiv_tray_kind kiv_tray_show(const std::string& name, const std::string& dir, const unsigned char* png,
                            size_t png_len, const std::string& tooltip,
                            const std::vector<kiv_tray_item>& items, void* data) {
  // One tray at a time: a second call leaves the icon already shown untouched and returns
  // KIV_TRAY_NONE.
  if (!g_display || g_tray) return KIV_TRAY_NONE;
  g_tray = new tray_state;
  // The tray keeps its own copy, since the handlers index it long after the caller's vector may be
  // gone.
  g_tray->items = items;
  g_tray->data = data;
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* first = nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    GtkWidget* mi;
    if (items[i].label.empty()) {
      mi = gtk_separator_menu_item_new();
    } else {
      mi = gtk_menu_item_new_with_label(items[i].label.c_str());
      // Separators get no handler but still use up an index. With the items "Open", "" and "Quit",
      // the last one carries 2 and on_item runs items[2].
      g_signal_connect(mi, "activate", G_CALLBACK(on_item), GSIZE_TO_POINTER(i));
      if (!first) first = mi;
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
  }
  gtk_widget_show_all(menu);
  // A new widget starts with a floating reference. Sinking it makes the tray an owner of the menu,
  // whichever kind of icon uses it, and kiv_tray_hide gives that reference back.
  g_tray->menu = GTK_WIDGET(g_object_ref_sink(menu));

  // The session bus is held for as long as the tray shows. The indicator
  // and its menu fetch the same shared connection later, from the main
  // loop: one whose last reference was dropped in between can be handed to
  // them while it is being closed, and the item then never registers.
  g_tray->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (indicator_host_runs(g_tray->bus)) {
    // The host reads the icon by name from a folder: write it there.
    std::string file = dir + "/" + name + ".png";
    staging_file f;
    // Any step that fails drops through to the status icon below. commit_hint renames without an
    // fsync, which is enough for a file written afresh at each show.
    if (f.open(file + ".tmp", file, 0600) == 0 &&
        f.write(std::string_view(reinterpret_cast<const char*>(png), png_len)) == 0 && f.commit_hint() == 0) {
      // name serves as both the indicator's id and its icon name. The host looks the icon up in
      // dir, so for the name "app" the file above has to be app.png.
      AppIndicator* ind =
          app_indicator_new(name.c_str(), name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
      app_indicator_set_icon_theme_path(ind, dir.c_str());
      app_indicator_set_title(ind, tooltip.c_str());
      app_indicator_set_menu(ind, GTK_MENU(g_tray->menu));
      // Indicator hosts open the menu on a left click, so the first labelled item is offered as
      // the secondary action, usually a middle click.
      if (first) app_indicator_set_secondary_activate_target(ind, first);
      // A new indicator is passive, that is hidden, so it is activated only once its icon path,
      // title and menu are in place.
      app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
      g_tray->indicator = ind;
      return KIV_TRAY_INDICATOR;
    }
  }
  GdkPixbuf* pb = pixbuf_of(png, png_len);
  if (!pb) return KIV_TRAY_NONE;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkStatusIcon* si = gtk_status_icon_new_from_pixbuf(pb);
  gtk_status_icon_set_tooltip_text(si, tooltip.c_str());
  gtk_status_icon_set_title(si, tooltip.c_str());
  gtk_status_icon_set_visible(si, TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_object_unref(pb);
  g_signal_connect(si, "activate", G_CALLBACK(on_activate), nullptr);
  g_signal_connect(si, "popup-menu", G_CALLBACK(on_popup), nullptr);
  g_tray->status = si;
  return KIV_TRAY_STATUS_ICON;
}

void kiv_tray_hide() {
  if (!g_tray) return;
  if (g_tray->status) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_visible(g_tray->status, FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(g_tray->status);
  }
  if (g_tray->indicator) {
    app_indicator_set_status(g_tray->indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(g_tray->indicator);
  }
  if (g_tray->menu) {
    // Destroying the menu takes its items down and makes GTK drop its own references; the unref
    // then releases the one sunk in kiv_tray_show.
    gtk_widget_destroy(g_tray->menu);
    g_object_unref(g_tray->menu);
  }
  // The connection outlives the tray state, so that the events handled below can still use it.
  // g_tray is already null by then, and a late click finds nothing to run.
  GDBusConnection* bus = g_tray->bus;
  delete g_tray;
  g_tray = nullptr;
  // Let the tray see the icon go before the process does.
  while (gtk_events_pending()) gtk_main_iteration();
  if (bus) g_object_unref(bus);
}

void kiv_desktop_every(int ms, kiv_desktop_cb tick, void* data) {
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(ms), on_tick, new hook{tick, data},
                     [](gpointer p) { delete static_cast<hook*>(p); });
}

// The callback must read what is waiting on fd. The source stays installed and reports the state,
// not a change, so unread data would call it again at once, over and over.
void kiv_desktop_watch(int fd, kiv_desktop_cb cb, void* data) {
  g_unix_fd_add_full(G_PRIORITY_DEFAULT, fd, G_IO_IN, on_fd, new hook{cb, data},
                     [](gpointer p) { delete static_cast<hook*>(p); });
}

void kiv_desktop_run() {
  // Without a display GTK cannot run its loop, so the default GLib context is iterated directly;
  // timers and watches are attached to it and work the same way.
  if (!g_display) {
    g_running = true;
    while (g_running) g_main_context_iteration(nullptr, TRUE);
    return;
  }
  g_running = true;
  gtk_main();
}

void kiv_desktop_quit() {
  // A quit before the loop runs is not remembered: kiv_desktop_run sets the flag itself and would
  // still start.
  if (!g_running) return;
  g_running = false;
  if (g_display)
    gtk_main_quit();
  else
    g_main_context_wakeup(nullptr);
}
