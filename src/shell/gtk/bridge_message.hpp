// What the page's bridge sends: one call as JSON text, {"cmd": name, "args": {...}}. A call may carry a
// password (saving a job-site password), so it is read with the wiping reader: once the caller wipes the
// arguments' strings, nothing of the call is left in freed memory.
#pragma once

#include <string>
#include <string_view>

#include "common/json.hpp"

namespace sorvin::shell {

struct BridgeCall {
  std::string command;         // empty when the text is not a call
  Json args = Json::object();  // the call's "args", an empty object when it has none
};

BridgeCall read_bridge_call(std::string_view text);

}  // namespace sorvin::shell
