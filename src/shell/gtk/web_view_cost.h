/* The settings of the panel's web view that change what it costs to run: the windowed shell takes them, and
   so does the bare window the panel's costs are measured against (benchmarks/startup/bare_window.c), so that
   every figure taken against that window compares like with like. The shell's tests build both views and
   compare every setting each took (web_view_cost_test.cpp). Plain C, for the bare window. */
#ifndef SORVIN_SHELL_GTK_WEB_VIEW_COST_H
#define SORVIN_SHELL_GTK_WEB_VIEW_COST_H

#include <glib.h>
#include <webkit2/webkit2.h>

/* How often a page's process measures its memory, in seconds. It reads all of /proc/self/smaps, which is
   nearly all it does while the panel sits hidden for hours. The page is ours and small, so once a minute
   (WebKit's default is twice) is enough for WebKit's memory relief. */
#define SORVIN_PAGE_MEMORY_CHECK_SECONDS 60u

/* WebKit gives no way to read a context's memory check back: the context made here carries its interval under
   this name, for the tests. */
#define SORVIN_PAGE_MEMORY_CHECK_KEY "sorvin-page-memory-check-seconds"

/* Before GTK starts: the web view reads both when its first page process starts. The worker takes them out
   again for the programs it opens for the person (kWorkerOnlyVariables). */
static inline void sorvin_web_view_cost_environment(void) {
  /* Overlay scrollbars take no room in the page's layout yet catch every press on the strip they appear in,
     the right end of each row of a scrolling panel. Classic ones take their own room. */
  g_setenv("GTK_OVERLAY_SCROLLING", "0", TRUE);
  /* The panel's script runs a few milliseconds a second: JavaScriptCore's optimizing tiers kept compiling it
     again in the background (a fifth of a second of a core each minute, with a form held) for nothing a
     person sees. Its interpreter and baseline compiler stay. A value the person set stands. */
  g_setenv("JSC_useDFGJIT", "false", FALSE);
}

/* A web context with the page memory check above, on `manager` (not taken; NULL: WebKit's default one). */
static inline WebKitWebContext* sorvin_web_context_new(WebKitWebsiteDataManager* manager) {
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(memory, SORVIN_PAGE_MEMORY_CHECK_SECONDS);
  WebKitWebContext* context =
      manager != NULL ? WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager",
                                                        manager, "memory-pressure-settings", memory, NULL))
                      : WEBKIT_WEB_CONTEXT(
                            g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", memory, NULL));
  webkit_memory_pressure_settings_free(memory);
  g_object_set_data(G_OBJECT(context), SORVIN_PAGE_MEMORY_CHECK_KEY,
                    GUINT_TO_POINTER(SORVIN_PAGE_MEMORY_CHECK_SECONDS));
  return context;
}

/* The view's own settings. */
static inline void sorvin_web_view_cost_settings(WebKitSettings* settings) {
  /* The panel is a small page that changes a line at a time: drawn on the CPU, a change repaints only itself,
     where the GL compositor redraws the window's layers every frame (in software where there is no GPU) and
     keeps a GL context in the web process, about 100 MB of it. */
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

#endif
