#include "app/commands.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <memory>

#include "app/app.hpp"
#include "app/portal_commands.hpp"
#include "common/threads.hpp"
#include "lockbox/lock_key.hpp"
#include "shell/platform_services.hpp"
#include "worker/resume_sync.hpp"

namespace sorvin {
namespace {

std::string invalid_args(std::string_view command, std::string_view key, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

const Json* find_arg(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}

std::string missing_key(std::string_view command, std::string_view key) {
  return invalid_args(command, key, fmt::format("command {} missing required key {}", command, key));
}

// A required text argument; the refusal names the key and the kind found, never the value.
std::expected<std::string, std::string> text_arg(const Json& args, std::string_view command,
                                                 std::string_view key) {
  const Json* value = find_arg(args, key);
  if (value == nullptr) return std::unexpected(missing_key(command, key));
  if (!value->is_string()) {
    return std::unexpected(invalid_args(
        command, key, fmt::format("invalid type: {}, expected a string", json_kind_name(*value))));
  }
  return value->get<std::string>();
}

// The save command's `input` record; all four members are required. The password moves into its
// SecretString with no other copy made (the shell wipes the arguments once the call has been handed over).
std::expected<PortalSaveInput, std::string> save_input_arg(const Json& args, std::string_view command) {
  constexpr std::string_view kKey = "input";
  const Json* value = find_arg(args, kKey);
  if (value == nullptr) return std::unexpected(missing_key(command, kKey));
  Fields fields(*value, "PortalSaveInput");
  PortalSaveInput input;
  input.username = fields.str("username");
  input.link_or_host = fields.str("link_or_host");
  input.password = SecretString(fields.str("password"));
  input.replace = fields.boolean("replace");
  if (auto read = fields.finish(); !read)
    return std::unexpected(invalid_args(command, kKey, read.error().message));
  return input;
}

shell::CommandResult to_reply(PortalCommandResult result) {
  if (result) return std::move(*result);
  return std::unexpected(std::move(result.error()));
}

// `stop` is the task's: the program's end stops a wait for the person.
using HostBody = PortalCommandResult (*)(App& app, std::string_view host, std::stop_token stop);

PortalCommandResult retry_body(App& app, std::string_view host, std::stop_token) {
  return portal_retry(app, host);
}
PortalCommandResult reveal_body(App& app, std::string_view host, std::stop_token stop) {
  return portal_reveal(app, unlock_gate(app, std::move(stop)), host);
}
PortalCommandResult restore_body(App& app, std::string_view host, std::stop_token stop) {
  return portal_restore_prev(app, unlock_gate(app, std::move(stop)), host);
}
PortalCommandResult remove_body(App& app, std::string_view host, std::stop_token) {
  return portal_remove(app, host);
}

// The job-site commands that take one `host`; each waits on the credential store (and the reveal and the
// put-back on the person), so each runs as its own task.
struct HostCommand {
  std::string_view name;
  HostBody body;
};
constexpr HostCommand kHostCommands[] = {
    {"portal_retry", &retry_body},
    {"portal_reveal", &reveal_body},
    {"portal_restore_prev", &restore_body},
    {"portal_remove", &remove_body},
};

}  // namespace

std::optional<std::string> add_resume_from_dialog(App& app) {
  std::optional<std::filesystem::path> picked;
  if (auto dialog = app.file_dialog()) {
    // The dialog answers on the event-loop thread; this task waits for it (a dialog dropped unanswered
    // reads as no file).
    using Chosen = std::optional<std::filesystem::path>;
    auto [tx, rx] = make_oneshot<Chosen>();
    auto sender = std::make_shared<OneShotSender<Chosen>>(std::move(tx));
    shell::FileDialogRequest request;
    request.filters.push_back({"Résumé", {"*.pdf", "*.docx", "*.txt"}});
    dialog->pick_file(std::move(request), [sender](Chosen file) { (void)sender->send(std::move(file)); });
    picked = rx.wait().value_or(std::nullopt);
  }
  auto outcome = add_picked_resume(app, picked);
  if (outcome) return std::nullopt;
  return outcome.error().text();
}

void invoke_handler(App& app, std::string_view name, const Json& args, const shell::CommandReply& reply) {
  if (name == "lock_code") return lock_code_command(app, reply);
  if (name == "add_resume_via_dialog") {
    // The dialog is waited for, then the file placed and registered: never on the caller's thread.
    app.spawner.spawn("add-resume", [&app, reply](std::stop_token) {
      auto failure = add_resume_from_dialog(app);
      reply(failure ? shell::CommandResult(std::unexpected(*failure)) : shell::CommandResult(Json(nullptr)));
    });
    return;
  }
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
  if (name == "portal_save") {
    auto input = save_input_arg(args, name);
    if (!input) return reply(std::unexpected(input.error()));
    app.spawner.spawn("portal_save", [&app, input = std::make_shared<PortalSaveInput>(std::move(*input)),
                                      reply](std::stop_token) { reply(to_reply(portal_save(app, *input))); });
    return;
  }
  if (name == "portal_list") {
    app.spawner.spawn("portal_list", [&app, reply](std::stop_token) { reply(to_reply(portal_list(app))); });
    return;
  }
  for (const HostCommand& command : kHostCommands) {
    if (name != command.name) continue;
    auto host = text_arg(args, name, "host");
    if (!host) return reply(std::unexpected(host.error()));
    app.spawner.spawn(std::string(command.name),
                      [&app, body = command.body, host = std::move(*host), reply](std::stop_token stop) {
                        reply(to_reply(body(app, host, std::move(stop))));
                      });
    return;
  }
  reply(std::unexpected(fmt::format("Command {} not found", name)));
}

}  // namespace sorvin
