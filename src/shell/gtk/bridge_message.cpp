#include "shell/gtk/bridge_message.hpp"

#include <optional>
#include <utility>

#include "common/secret_json.hpp"

namespace sorvin::shell {

BridgeCall read_bridge_call(std::string_view text) {
  BridgeCall out;
  // Strict: a member given twice never reaches a command as one of its values.
  std::optional<Json> message = read_secret_json_document(text);
  if (!message) return out;
  if (message->is_object()) {
    auto cmd = message->find("cmd");
    if (cmd != message->end() && cmd->is_string()) {
      out.command = cmd->get<std::string>();
      if (auto args = message->find("args"); args != message->end()) out.args = std::move(*args);
    }
  }
  wipe_strings(*message);
  return out;
}

}  // namespace sorvin::shell
