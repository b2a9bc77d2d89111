// The bare window the panel's costs are measured against (benchmarks/startup) takes every setting of the
// panel's web view that changes what it costs to run: what each sets in the environment before GTK starts,
// every setting of its view and of its web context, read back from both views.
#include "shell/gtk/web_view_cost.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "bare_window.h"
#include "page_fixture.hpp"
#include "support/temp_data_dir.hpp"

extern char** environ;

namespace sorvin::shell {
namespace {

using ::testing::IsEmpty;
using Settings = std::map<std::string, std::string>;

// The environment as the process started with it (setenv leaves /proc/self/environ as it was).
Settings initial_environment() {
  std::ifstream in("/proc/self/environ", std::ios::binary);
  const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  Settings env;
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = all.find('\0', at);
    const std::string entry = all.substr(at, end - at);
    if (const std::size_t eq = entry.find('='); eq != std::string::npos)
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
    at = end == std::string::npos ? all.size() : end + 1;
  }
  return env;
}

Settings current_environment() {
  Settings env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    if (const std::size_t eq = text.find('='); eq != std::string::npos)
      env[text.substr(0, eq)] = text.substr(eq + 1);
  }
  return env;
}

// Makes the environment `env`.
void set_environment(const Settings& env) {
  for (const auto& [name, value] : current_environment()) {
    if (!env.contains(name)) g_unsetenv(name.c_str());
  }
  for (const auto& [name, value] : env) g_setenv(name.c_str(), value.c_str(), TRUE);
}

// What `step` sets in the environment the process started with; the environment is left as it was.
Settings environment_set_by(const std::function<void()>& step) {
  const Settings before = current_environment();
  const Settings initial = initial_environment();
  set_environment(initial);
  step();
  Settings set;
  for (const auto& [name, value] : current_environment()) {
    const auto was = initial.find(name);
    if (was == initial.end() || was->second != value) set[name] = value;
  }
  set_environment(before);
  return set;
}

// Every readable property of `object` whose value is a plain value (objects and boxed values are other
// settings' holders, read on their own; a deprecated one does nothing and says so when read), by name.
void read_properties(GObject* object, const std::string& prefix, Settings& out) {
  guint count = 0;
  GParamSpec** specs = g_object_class_list_properties(G_OBJECT_GET_CLASS(object), &count);
  for (guint i = 0; i < count; ++i) {
    const GParamSpec* spec = specs[i];
    const GType type = G_PARAM_SPEC_VALUE_TYPE(spec);
    if ((spec->flags & G_PARAM_READABLE) == 0 || (spec->flags & G_PARAM_DEPRECATED) != 0 ||
        G_TYPE_IS_OBJECT(type) || G_TYPE_IS_BOXED(type) || type == G_TYPE_POINTER) {
      continue;
    }
    GValue value = G_VALUE_INIT;
    g_value_init(&value, type);
    g_object_get_property(object, spec->name, &value);
    gchar* text = g_strdup_value_contents(&value);
    out[prefix + spec->name] = text;
    g_free(text);
    g_value_unset(&value);
  }
  g_free(specs);
}

// The settings of `view` and of its web context that its cost depends on.
Settings view_settings(WebKitWebView* view) {
  Settings out;
  read_properties(G_OBJECT(webkit_web_view_get_settings(view)), "view settings: ", out);
  WebKitWebContext* context = webkit_web_view_get_context(view);
  read_properties(G_OBJECT(context), "web context: ", out);
  const guint check = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(context), SORVIN_PAGE_MEMORY_CHECK_KEY));
  out["web context: page memory check"] = check != 0 ? std::to_string(check) + " s" : "WebKit's default";
  out["web context: cache model"] = std::to_string(webkit_web_context_get_cache_model(context));
  out["web context: pages kept on disk"] = webkit_web_view_is_ephemeral(view) ? "no" : "yes";
  out["view: zoom"] = std::to_string(webkit_web_view_get_zoom_level(view));
  GdkRGBA background;
  webkit_web_view_get_background_color(view, &background);
  out["view: background opaque"] = background.alpha == 1.0 ? "yes" : "no";
  return out;
}

// Each setting the two differ in: "name: bare window V, panel W" (V or W "unset").
std::vector<std::string> differences(const Settings& bare, const Settings& panel) {
  std::vector<std::string> out;
  const auto value = [](const Settings& in, const std::string& name) {
    const auto it = in.find(name);
    return it == in.end() ? std::string("unset") : it->second;
  };
  Settings names = bare;
  names.insert(panel.begin(), panel.end());
  for (const auto& [name, unused] : names) {
    if (value(bare, name) != value(panel, name)) {
      out.push_back(name + ": bare window " + value(bare, name) + ", panel " + value(panel, name));
    }
  }
  return out;
}

class WebViewCostTest : public PageFixture {};

TEST_F(WebViewCostTest, BareWindowTakesEverySettingOfThePanelsWebViewThatChangesItsCost) {
  // Each from the environment the process started with; the panel's step is the shell's own display opening
  // (GTK's second start does nothing more).
  const Settings bare_env = environment_set_by([] { bare_window_environment(); });
  const Settings panel_env = environment_set_by([] { ASSERT_TRUE(open_gtk_display()); });
  EXPECT_FALSE(panel_env.empty());
  EXPECT_THAT(differences(bare_env, panel_env), IsEmpty());

  // The panel's view as the worker makes it: its page data on disk, under its data directory.
  const test::TempDataDir data;
  GtkShellOptions options = panel_shell_options();
  options.web_data_dir = data.path() / "web";
  GtkShell shell(std::move(options));
  WebKitWebView* bare_view = nullptr;
  GtkWidget* bare = bare_window_new(FALSE, &bare_view);
  const Settings bare_settings = view_settings(bare_view);
  const Settings panel_settings = view_settings(testing::native_view(shell, "main"));
  EXPECT_THAT(differences(bare_settings, panel_settings), IsEmpty());
  gtk_widget_destroy(bare);
}

}  // namespace
}  // namespace sorvin::shell
