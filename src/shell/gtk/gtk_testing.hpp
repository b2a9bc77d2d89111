// The GTK objects behind the windowed shell, for the shell's own tests (which check what the window system
// and the page see). Includes GTK and WebKit headers: never include it outside src/shell/gtk and its tests.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstddef>
#include <string_view>

#include "shell/gtk/gtk_shell.hpp"

namespace sorvin::shell::testing {

GtkWidget* native_window(GtkShell& shell, std::string_view label);
WebKitWebView* native_view(GtkShell& shell, std::string_view label);
// How many streams of events the window's page has opened (on the UI thread).
std::size_t events_streams_opened(GtkShell& shell, std::string_view label);
// How many whole states `emit_text` handed to the UI thread (equal ones in a row are not).
std::size_t states_handed_to_ui(GtkShell& shell);
// The tray icon with that id (a status icon), or null.
GtkStatusIcon* native_status_icon(GtkShell& shell, std::string_view id);

// The password dialog now on screen, or null; its masked entry, its message and its wrong-password notice
// (null when the dialog shows none).
GtkWidget* open_password_dialog();
GtkEntry* password_entry(GtkWidget* dialog);
GtkLabel* password_message(GtkWidget* dialog);
GtkLabel* wrong_password_notice(GtkWidget* dialog);

}  // namespace sorvin::shell::testing
