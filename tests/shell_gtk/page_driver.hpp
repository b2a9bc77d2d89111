// The built-in page in a window of the windowed shell, driven from outside: the shell as the worker builds it
// for its panel, the main loop served until an event, and script run in the page. The page tests' fixture
// (page_fixture.hpp) and the page's benchmark (benchmarks/panel_page.cpp) both use it; it needs a display.
#pragma once

#include <chrono>
#include <string>

#include "app/app_context.hpp"
#include "async_slot.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/gtk_testing.hpp"
#include "shell/window_icon.hpp"
#include "state/app.hpp"

namespace sorvin::shell {

class PageDriver {
 public:
  // A guard against a hang, never a wait: every wait ends on the event it waits for.
  static constexpr auto kEventDeadline = std::chrono::seconds(60);

  // The shell as the worker builds it for its panel: the built-in page at the panel's size, served under the
  // app's policy. Relaunch and exit do nothing here.
  static GtkShellOptions panel_shell_options(bool visible = false) {
    GtkShellOptions options;
    GtkWindowSpec spec{"main", std::string(kAppPageUrl), "Sorvin Worker", {360, 640}};
    spec.visible = visible;
    options.windows.push_back(spec);
    options.assets = embedded_panel_assets();
    options.serve_policy = ServePolicy{content_security_policy(), std::string(kAppOrigin)};
    options.capabilities = CapabilityRules{"main", std::string(kAppOrigin), {"plugin:window|start_dragging"}};
    options.window_icon = render_window_icon();
    options.state_events = {std::string(kPanelStateEvent)};
    options.relaunch = [] {};
    options.exit_process = [](int) {};
    return options;
  }

  // Serves the main loop until `done` holds; false if the deadline passed first.
  template <class Done>
  static bool pump_until(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + kEventDeadline;
    // Wakes the loop now and then so the deadline is seen even when nothing else happens.
    const guint ticker = g_timeout_add(
        100, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool ok = true;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ok = false;
        break;
      }
      g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(ticker);
    return ok;
  }

  // Runs `body` as an async function in the page of `view_`; its result as JSON text (or "error: …"), and
  // in `in_time` whether it came before the deadline.
  std::string run_js(const std::string& body, bool& in_time) {
    struct Outcome {
      bool done = false;
      std::string text;
    };
    const AsyncSlot<Outcome> outcome;
    const std::string script =
        "return (async () => { " + body + " })().then((v) => JSON.stringify(v ?? null));";
    webkit_web_view_call_async_javascript_function(
        view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          const auto out = AsyncSlot<Outcome>::take(data);
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (error != nullptr) {
            out->text = std::string("error: ") + error->message;
            g_error_free(error);
          } else {
            char* text = jsc_value_to_string(value);
            out->text = text;
            g_free(text);
            g_object_unref(value);
          }
          out->done = true;
        },
        outcome.share());
    in_time = pump_until([&] { return outcome->done; });
    return outcome->text;
  }

  WebKitWebView* view_ = nullptr;
};

}  // namespace sorvin::shell
