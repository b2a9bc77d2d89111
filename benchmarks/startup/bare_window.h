/* The bare GTK+WebKit window the worker's figures are taken against (bare_webview.c): a frameless
   360-pixel-wide window with a WebKit view loading a tiny page. Apart from the program so that the shell's
   tests can build it beside the panel's and compare their settings. */
#ifndef SORVIN_BENCHMARKS_BARE_WINDOW_H
#define SORVIN_BENCHMARKS_BARE_WINDOW_H

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What the window sets in the environment; before GTK starts. */
void bare_window_environment(void);
/* The window, hidden, its page asked for; its view in `view`. With `clock` the page shows a clock its script
   redraws every second. */
GtkWidget* bare_window_new(gboolean clock, WebKitWebView** view);

#ifdef __cplusplus
}
#endif

#endif
