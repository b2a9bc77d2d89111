/* The baseline for the worker's start-up: the least a GTK window with a WebKit view can do, a frameless
   360-pixel-wide window loading a tiny page (bare_window.c). startup_probe times it the same way as the
   worker. With --clock the page shows a clock that its script redraws every second: the baseline for the
   panel shown with a held form, whose countdown line changes once a second (scripts/idle-cost.sh held). */
#include "bare_window.h"

int main(int argc, char** argv) {
  bare_window_environment();
  gtk_init(&argc, &argv);
  const gboolean clock = argc > 1 && g_strcmp0(argv[1], "--clock") == 0;
  WebKitWebView* view = NULL;
  GtkWidget* window = bare_window_new(clock, &view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
