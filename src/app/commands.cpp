#include "app/commands.hpp"

#include <fmt/format.h>

namespace sorvin {

void invoke_handler(App& /*app*/, std::string_view name, const Json& /*args*/,
                    const shell::CommandReply& reply) {
  reply(std::unexpected(fmt::format("Command {} not found", name)));
}

}  // namespace sorvin
