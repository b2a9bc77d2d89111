// The unlock check: before a saved job-site password is shown or a kept one put back, the person at the
// computer proves to be the user the worker runs as. The check runs on a thread of its own and the caller
// waits for it at most `Timings::unlock_check_deadline`; a dialog still open after that stays until it is
// closed, and its answer is dropped. On Linux the check asks for the user's own password in a dialog of the
// shell and verifies it with PAM under the service `kUnlockPamService`; without a dialog (no display, the
// headless shell) or without PAM it fails closed, so no password is ever shown unchecked.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/secret.hpp"
#include "keychain/keychain.hpp"  // HelperStarter
#include "shell/password_prompt.hpp"

namespace sorvin {

enum class VerifyOutcome {
  Confirmed,     // the person proved to be this user
  NotConfirmed,  // three wrong answers in a row
  Cancelled,     // the person closed the dialog
  Unanswered,    // no answer within the deadline
};

// The check could not run at all; callers tell it from an outcome and never show the text.
inline constexpr std::string_view kDialogUnavailable = "credential dialog unavailable";
inline constexpr std::string_view kCredentialUnreadable = "credential buffer unreadable";
using VerifyResult = std::expected<VerifyOutcome, std::string>;

inline constexpr std::string_view kRevealMessage = "Show your saved job site password";
inline constexpr std::string_view kRestoreMessage = "Put back your previous job site password";
// The PAM service the check authenticates with; /etc/pam.d/<this> configures it (see the README).
inline constexpr std::string_view kUnlockPamService = "sorvin-worker";
// Wrong answers before the check gives up.
inline constexpr int kUnlockAttempts = 3;

// One run of the check; blocks as long as the person takes.
class UnlockCheck {
 public:
  virtual ~UnlockCheck() = default;
  virtual VerifyResult check(std::string_view message) = 0;
};

// Runs `check` on a new "unlock-check" thread and waits until `deadline` passes: Unanswered then (the
// thread goes on and its answer is dropped). A thread that cannot be started, or a `stop` requested before
// the answer (the program is ending), is "credential dialog unavailable"; a stop requested before the call
// shows nothing.
VerifyResult verify_user(std::shared_ptr<UnlockCheck> check, std::string_view message, Clock& clock,
                         std::chrono::milliseconds deadline, HelperStarter start_helper = {},
                         std::stop_token stop = {});

// The user's own password checked with PAM for the user this process runs as, up to three times.
class PamUnlockCheck final : public UnlockCheck {
 public:
  // `config_dir` replaces /etc/pam.d (tests use a private one); `service` names the file there.
  explicit PamUnlockCheck(std::shared_ptr<PasswordPrompt> prompt,
                          std::string service = std::string(kUnlockPamService),
                          std::optional<std::filesystem::path> config_dir = std::nullopt);
  VerifyResult check(std::string_view message) override;

 private:
  std::shared_ptr<PasswordPrompt> prompt_;
  std::string service_;
  std::optional<std::filesystem::path> config_dir_;
};

// The check for a shell without a password dialog (the headless shell): fails closed.
std::shared_ptr<UnlockCheck> make_headless_unlock_check();

}  // namespace sorvin
