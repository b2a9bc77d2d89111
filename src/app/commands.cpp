#include "app/commands.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "app/app.hpp"
#include "lockbox/lock_key.hpp"
#include "shell/platform_services.hpp"
#include "worker/resume_sync.hpp"

namespace sorvin {

std::optional<std::string> add_resume_from_dialog(App& app) {
  std::optional<std::filesystem::path> picked;
  if (auto dialog = app.file_dialog()) {
    // The dialog answers on the event-loop thread; this task waits for it.
    struct Answer {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      std::optional<std::filesystem::path> file;
    };
    auto answer = std::make_shared<Answer>();
    shell::FileDialogRequest request;
    request.filters.push_back({"Résumé", {"*.pdf", "*.docx", "*.txt"}});
    dialog->pick_file(std::move(request), [answer](std::optional<std::filesystem::path> file) {
      std::lock_guard lock(answer->mu);
      answer->file = std::move(file);
      answer->done = true;
      answer->cv.notify_all();
    });
    std::unique_lock lock(answer->mu);
    answer->cv.wait(lock, [&] { return answer->done; });
    picked = std::move(answer->file);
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
  reply(std::unexpected(fmt::format("Command {} not found", name)));
}

}  // namespace sorvin
