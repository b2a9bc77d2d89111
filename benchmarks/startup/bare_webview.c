/* The baseline for the worker's start-up: the least a GTK window with a WebKit view can do, a frameless
   360-pixel-wide window loading a tiny page. startup_probe times it the same way as the worker.
   With --clock the page shows a clock that its script redraws every second: the baseline for the panel
   shown with a held form, whose countdown line changes once a second (scripts/idle-cost.sh held).
   It takes the panel's own WebKit settings (src/shell/gtk: the page drawn on the CPU with no GPU
   compositing, the script engine without its optimizing tier, no overlay scroll bars), so that every ratio
   against it compares the panel with a window that draws the same way. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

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

int main(int argc, char** argv) {
  g_setenv("GTK_OVERLAY_SCROLLING", "0", TRUE);
  g_setenv("JSC_useDFGJIT", "false", FALSE);
  gtk_init(&argc, &argv);
  const gboolean clock = argc > 1 && g_strcmp0(argv[1], "--clock") == 0;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare WebKit window");
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), 360, 328);
  GtkWidget* view = webkit_web_view_new();
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), clock ? kClockPage : kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
