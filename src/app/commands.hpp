// The panel's command dispatcher: the shell hands it every command the panel calls by name. The commands join
// it with the panel; until then every name is answered as not found.
#pragma once

#include <string_view>

#include "common/json.hpp"
#include "shell/shell.hpp"

namespace sorvin {

class App;

void invoke_handler(App& app, std::string_view name, const Json& args, const shell::CommandReply& reply);

}  // namespace sorvin
