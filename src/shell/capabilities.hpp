// Which commands the panel's page may call through the bridge. The program's own commands always pass (its
// dispatcher answers unknown names); a shell plugin command, named "plugin:<group>|<command>", passes only
// when it is granted, the call comes from the granted window and the calling page is of the granted origin.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace sorvin::shell {

inline constexpr std::string_view kPluginCommandPrefix = "plugin:";

struct CapabilityRules {
  std::string window_label;
  std::string origin;
  // Full names, e.g. "plugin:window|start_dragging".
  std::vector<std::string> plugin_commands;
};

// Nothing when the call may run; otherwise the page's refusal text "Command <name> not allowed by ACL".
std::expected<void, std::string> check_command_access(const CapabilityRules& rules, std::string_view command,
                                                      std::string_view window_label, std::string_view origin);

}  // namespace sorvin::shell
