/*
 * Lets a command through or refuses it by comparing whole strings, with no patterns or wildcards.
 */
#include "shell/capabilities.hpp"

#include <algorithm>

namespace sorvin::shell {

std::expected<void, std::string> check_command_access(const CapabilityRules& rules, std::string_view command,
                                                      std::string_view window_label,
                                                      std::string_view origin) {
  // The prefix alone decides whether the rules apply: "plugin:x" is checked against them, "x"
  // returns here.
  if (!command.starts_with(kPluginCommandPrefix)) return {};
  const bool granted = std::find(rules.plugin_commands.begin(), rules.plugin_commands.end(), command) !=
                       rules.plugin_commands.end();
  if (granted && window_label == rules.window_label && origin == rules.origin) return {};
  return std::unexpected("Command " + std::string(command) + " not allowed by ACL");
}

}  // namespace sorvin::shell
