#include "bare_window.h"

#include "shell/gtk/web_view_cost.h"

static const char kPage[] =
    "<!doctype html><html><body style=\"margin:0;background:#fff;font:16px sans-serif\">"
    "<h1 style=\"margin:16px\">Hello</h1><p style=\"margin:16px\">A tiny page.</p></body></html>";

static const char kClockPage[] =
    "<!doctype html><html><body style=\"margin:0;background:#fff;font:16px sans-serif\">"
    "<h1 style=\"margin:16px\">Clock</h1><p id=\"t\" style=\"margin:16px\"></p><script>"
    "const t = document.getElementById('t');"
    "const draw = () => { t.textContent = new Date().toLocaleTimeString(); };"
    "draw(); setInterval(draw, 1000);"
    "</script></body></html>";

/* Every setting of the panel's web view that changes its cost, from the shell's own list. */
void bare_window_environment(void) {
  sorvin_web_view_cost_environment();
}

GtkWidget* bare_window_new(gboolean clock, WebKitWebView** view) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare WebKit window");
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), 360, 328);
  /* Its own context, as the panel's: WebKit's default one checks its pages' memory twice as often. */
  WebKitWebContext* context = sorvin_web_context_new(NULL);
  *view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, NULL));
  g_object_unref(context);
  sorvin_web_view_cost_settings(webkit_web_view_get_settings(*view));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(*view));
  webkit_web_view_load_html(*view, clock ? kClockPage : kPage, "about:blank");
  return window;
}
