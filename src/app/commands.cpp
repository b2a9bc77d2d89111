#include "app/commands.hpp"

#include <fmt/format.h>

#include "lockbox/lock_key.hpp"

namespace sorvin {

void invoke_handler(App& app, std::string_view name, const Json& /*args*/, const shell::CommandReply& reply) {
  if (name == "lock_code") return lock_code_command(app, reply);
  reply(std::unexpected(fmt::format("Command {} not found", name)));
}

}  // namespace sorvin
