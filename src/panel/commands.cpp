/*
 * Joins the shell to the panel's commands: a call from the page is passed straight on to the
 * dispatcher, and the add-resume command turns the desktop's callback-style file dialog into a
 * plain blocking call whose result goes to add_picked_resume.
 */
#include "panel/commands.hpp"

#include <filesystem>
#include <memory>

#include "common/threads.hpp"
#include "panel/dispatcher.hpp"
#include "shell/platform_services.hpp"
#include "state/app.hpp"
#include "worker/resume_sync.hpp"

namespace sorvin {

std::optional<std::string> add_resume_from_dialog(App& app) {
  std::optional<std::filesystem::path> picked;
  if (auto dialog = app.file_dialog()) {
    // The dialog answers on the event-loop thread; this task waits for it (a dialog dropped unanswered
    // reads as no file).
    using Chosen = std::optional<std::filesystem::path>;
    auto [tx, rx] = make_oneshot<Chosen>();
    // Shared, so that copies of the callback all hold the one sender.
    auto sender = std::make_shared<OneShotSender<Chosen>>(std::move(tx));
    shell::FileDialogRequest request;
    request.title = "Add resume";
    request.filters.push_back({"Résumé", {"*.pdf", "*.docx", "*.txt"}});
    dialog->pick_file(std::move(request), [sender](Chosen file) { (void)sender->send(std::move(file)); });
    // A cancelled dialog and a dropped one both end as no file, and add_picked_resume is still
    // called to decide what that means.
    picked = rx.wait().value_or(std::nullopt);
  }
  auto outcome = add_picked_resume(app, picked);
  if (outcome) return std::nullopt;
  return outcome.error().text();
}

void invoke_handler(App& app, std::string_view name, const Json& args, const shell::CommandReply& reply) {
  dispatch_command(app, name, args, reply);
}

}  // namespace sorvin
