#include "app/commands.hpp"

#include <fmt/format.h>

#include "app/app.hpp"
#include "lockbox/lock_key.hpp"
#include "worker/resume_sync.hpp"

namespace sorvin {

void invoke_handler(App& app, std::string_view name, const Json& args, const shell::CommandReply& reply) {
  if (name == "lock_code") return lock_code_command(app, reply);
  if (name == "remove_resume") {
    const Json* id = args.is_object() && args.contains("id") ? &args["id"] : nullptr;
    if (id == nullptr || !id->is_string()) return reply(std::unexpected(std::string("E_BAD_REQUEST")));
    // The retire request is retried with back-off: never on the caller's thread.
    app.spawner.spawn("remove-resume", [&app, id = id->get<std::string>(), reply](std::stop_token) {
      auto removed = remove_resume(app, id);
      reply(removed ? shell::CommandResult(Json(nullptr)) : shell::CommandResult(std::unexpected(removed.error())));
    });
    return;
  }
  reply(std::unexpected(fmt::format("Command {} not found", name)));
}

}  // namespace sorvin
