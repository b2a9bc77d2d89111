// The application context of this build: identity, the panel window, the page's policy, the commands the
// page may call, the update settings, the icon and the embedded files.
#include "app/app_context.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace sorvin {
namespace {

// Values are compared with literals, so a change of version, name or window setup has to be made
// here too.
TEST(AppContext, IdentityWindowAndSettings) {
  const AppContext c = build_app_context();
  EXPECT_EQ(c.product_name, "Sorvin Worker");
  EXPECT_EQ(c.identifier, "app.sorvinlabs.worker");
  EXPECT_EQ(c.version, "0.1.39");
  EXPECT_EQ(c.package_name, "sorvin-worker");
  EXPECT_EQ(c.description, "Sorvin worker — applies to picked jobs on your own computer, at human pace.");

  // Must stop the test on failure, since the next line takes the first window by index.
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowConfig& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  // Scheme and host here are the origin that the command rules below accept; if one changes
  // without the other, the panel loses its granted command.
  EXPECT_EQ(w.url, "sorvin://localhost/index.html");
  EXPECT_EQ(w.title, "Sorvin Worker");
  EXPECT_EQ(w.size, (shell::LogicalSize{360, 640}));
  // The window is created hidden and without focus, yet it can take focus once shown.
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.focused);
  EXPECT_TRUE(w.focusable);
  EXPECT_FALSE(w.resizable);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.transparent);
  EXPECT_TRUE(w.shadow);
  EXPECT_TRUE(w.skip_taskbar);
  EXPECT_FALSE(w.always_on_top);
  EXPECT_FALSE(w.shell_file_drop);

  // The expected value goes through updater_endpoint, so it holds for whatever API base the build
  // sets. The form of the address itself is checked in UpdaterEndpointTable.
  EXPECT_EQ(c.updater.endpoints, std::vector<std::string>{updater_endpoint(SORVIN_DEFAULT_API_BASE)});
  EXPECT_EQ(c.updater.pubkey, SORVIN_UPDATER_PUBKEY);
  EXPECT_EQ(c.updater.windows_install_mode, "passive");

  EXPECT_EQ(c.window_icon.width, 16u);
  EXPECT_EQ(c.window_icon.height, 16u);
  // Comparing the data pointers shows that the context refers to the embedded table itself and not
  // to a copy. The lookup after it uses the path of the window's URL.
  EXPECT_EQ(c.assets.data(), shell::embedded_panel_assets().data());
  EXPECT_NE(shell::find_asset(c.assets, "/index.html"), nullptr);
}

// Scripts have no directive of their own and fall back to default-src 'self', so inline scripts
// stay blocked although inline styles are allowed. The second check ties the context to the
// function's text.
TEST(AppContext, ThePolicyTextNamesNoHost) {
  const std::string expected =
      "default-src 'self'; img-src 'self' data: asset:; style-src 'self' 'unsafe-inline'; "
      "font-src 'self' data:; connect-src 'self' ipc:";
  EXPECT_EQ(content_security_policy(), expected);
  EXPECT_EQ(build_app_context().content_security_policy, expected);
}

// Only scheme, host and port of the base are kept: "/rest/v1?x#y" disappears and the fixed path
// follows the host, the same result as for a base ending in a slash.
TEST(AppContext, UpdaterEndpointTable) {
  const std::vector<std::pair<std::string, std::string>> good = {
      {"http://127.0.0.1:54321",
       "http://127.0.0.1:54321/storage/v1/object/public/downloads/updater/latest.json"},
      {"https://api.sorvin.example/",
       "https://api.sorvin.example/storage/v1/object/public/downloads/updater/latest.json"},
      {"https://api.sorvin.example/rest/v1?x#y",
       "https://api.sorvin.example/storage/v1/object/public/downloads/updater/latest.json"},
  };
  for (const auto& [base, endpoint] : good) {
    EXPECT_EQ(updater_endpoint(base), endpoint) << base;
  }
  // A bad base throws instead of giving an unusable address. The rows cover a missing or foreign
  // scheme, an empty host with and without a port, user info before the host, and a space or
  // newline inside it.
  for (const std::string bad :
       {"", "127.0.0.1:54321", "ftp://host", "https://", "https:///path", "https://:443",
        "https://user@evil.example", "https://ho st", "https://host\n"}) {
    EXPECT_THROW((void)updater_endpoint(bad), std::invalid_argument) << bad;
  }
}

// The defaults describe the panel itself being refused, so a row that names just a command says it
// is closed even to the app's own page.
struct AccessCase {
  std::string command;
  std::string window = "main";
  std::string origin = "sorvin://localhost";
  bool allowed = false;
};

TEST(AppContext, CommandAllowListTable) {
  const shell::CapabilityRules rules = build_app_context().capabilities;
  const std::vector<AccessCase> cases = {
      {"plugin:window|start_dragging", "main", "sorvin://localhost", true},
      // The program's own commands are the dispatcher's to answer, known or not.
      {"get_state", "main", "sorvin://localhost", true},
      {"no_such_command", "main", "sorvin://localhost", true},
      // Everything else of the shell is closed, whatever the window or page.
      {"plugin:window|set_size"},
      {"plugin:window|show"},
      {"plugin:window|close"},
      {"plugin:window|is_visible"},
      {"plugin:opener|open_url"},
      {"plugin:dialog|open"},
      {"plugin:updater|download_and_install"},
      {"plugin:process|restart"},
      {"plugin:event|emit"},
      {"plugin:path|resolve"},
      {"plugin:webview|internal_toggle_devtools"},
      {"plugin:window|start_dragging "},
      {"plugin:WINDOW|start_dragging"},
      {"plugin:"},
      // The granted command only from the panel window and the app origin.
      {"plugin:window|start_dragging", "other"},
      {"plugin:window|start_dragging", "main", "https://evil.example"},
      {"plugin:window|start_dragging", "main", "sorvin://localhost.evil.example"},
      {"plugin:window|start_dragging", "main", ""},
  };
  for (const AccessCase& c : cases) {
    SCOPED_TRACE(c.command + " from " + c.window + " at " + c.origin);
    const auto result = shell::check_command_access(rules, c.command, c.window, c.origin);
    EXPECT_EQ(result.has_value(), c.allowed);
    // The error is read only when there is one, so a command allowed by mistake fails the check
    // above without a bad access here. The text is the same whether command, window or origin was
    // the reason.
    if (!c.allowed && !result) {
      EXPECT_EQ(result.error(), "Command " + c.command + " not allowed by ACL");
    }
  }
}

}  // namespace
}  // namespace sorvin
