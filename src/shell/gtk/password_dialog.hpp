// The windowed shell's password dialog: asks the person for their login password before a saved job-site
// password is shown or a kept one put back. The unlock check calls `ask` on its own thread; the dialog is
// built and answered on the GTK main loop while that thread waits, so the loop is never blocked. The typed
// text goes from the entry's buffer straight into a SecretString and the buffer is emptied (GTK's entry
// buffer overwrites deleted text), so no copy is left behind; nothing typed is ever logged.
#pragma once

#include <functional>
#include <string_view>

#include "shell/password_prompt.hpp"
#include "shell/shell.hpp"

namespace sorvin::shell {

// Shown under the message after a password the check refused.
inline constexpr std::string_view kWrongPasswordNotice = "That password was not right. Try again.";

// How the dialog reaches the main loop: `post` runs a task there (an error once the loop has ended; a task
// dropped unrun is destroyed), `on_ui_thread` tells whether the caller is already on it.
struct UiAccess {
  std::function<ShellStatus(std::function<void()>)> post;
  std::function<bool()> on_ui_thread;
};

// Takes down every password dialog still on screen, its asker answered "unavailable" at once and the entry
// emptied (UI thread). The shell calls it when its loop ends and when it is torn down: a dialog nobody
// serves any more must not leave its asker waiting.
void close_password_dialogs();

class GtkPasswordPrompt final : public PasswordPrompt {
 public:
  explicit GtkPasswordPrompt(UiAccess ui) : ui_(std::move(ui)) {}

  // Blocks until the person answers. Unavailable when asked on the main loop's own thread (it could never
  // answer), when the loop has ended, or when the dialog went away unanswered.
  Answer ask(std::string_view message, bool after_wrong_answer) override;

 private:
  UiAccess ui_;
};

}  // namespace sorvin::shell
