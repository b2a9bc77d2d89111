/*
 * Confirms the current user's password through PAM, with a limit on how long the caller waits.
 * `verify_user` runs the check on a helper thread and waits for its single answer until the
 * deadline or a stop request. The PAM check asks the prompt for a password, places it where the
 * conversation callback can see it, and calls PAM, which fetches it through that callback. One PAM
 * handle and one conversation serve all attempts, so the password buffer is refilled and wiped for
 * each.
 */
#include "portal/unlock.hpp"

#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "common/threads.hpp"

namespace sorvin {
namespace {

constexpr std::string_view kUnlockThreadName = "unlock-check";

// Looks up the effective user. `pw_name` points into `buf`, so it is copied before the buffer
// goes. A lookup can succeed with `found` null, which means there is no such user.
std::optional<std::string> current_user_name() {
  std::vector<char> buf(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_name) {
    return std::nullopt;
  }
  return std::string(found->pw_name);
}

// What the conversation hands PAM: the typed password for a hidden prompt, the user name for a visible one.
struct Conversation {
  // Pointers rather than copies: `check` puts each new password into the same object, and the
  // callback reads whatever it holds at that moment.
  const SecretString* password;
  const std::string* user;
};

// PAM frees (and its modules wipe) each answer; a failure part way wipes and frees what was made.
int converse(int count, const pam_message** messages, pam_response** responses, void* data) {
  if (count <= 0 || !messages || !responses || !data) return PAM_CONV_ERR;
  const auto* conv = static_cast<const Conversation*>(data);
  // PAM releases the array and the answers with free(), so they must come from calloc and malloc.
  // The zeroing also matters: `give_up` relies on null for answers not yet made.
  auto* out = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
  if (!out) return PAM_BUF_ERR;
  // Wipes and frees the answers made so far (later ones are still null) and the array.
  const auto give_up = [&] {
    for (int k = 0; k < count; ++k) {
      if (out[k].resp) {
        ::explicit_bzero(out[k].resp, std::strlen(out[k].resp));
        std::free(out[k].resp);
      }
    }
    std::free(out);
  };
  for (int i = 0; i < count; ++i) {
    std::string_view answer;
    bool needed = true;
    switch (messages[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
        answer = conv->password->view();
        break;
      case PAM_PROMPT_ECHO_ON:
        answer = *conv->user;
        break;
      case PAM_ERROR_MSG:
      case PAM_TEXT_INFO:
        // The slot keeps its null answer. For an info message followed by a hidden prompt,
        // out[0].resp stays null and out[1].resp holds the password.
        needed = false;
        break;
      default:
        give_up();
        return PAM_CONV_ERR;
    }
    if (!needed) continue;
    auto* copy = static_cast<char*>(std::malloc(answer.size() + 1));
    if (!copy) {
      give_up();
      return PAM_BUF_ERR;
    }
    std::memcpy(copy, answer.data(), answer.size());
    copy[answer.size()] = '\0';
    // Entered into the array at once, so that a failure on a later message finds and wipes this
    // copy.
    out[i].resp = copy;
  }
  *responses = out;
  return PAM_SUCCESS;
}

}  // namespace

VerifyResult verify_user(std::shared_ptr<UnlockCheck> check, std::string_view message, Clock& clock,
                         std::chrono::milliseconds deadline, HelperStarter start_helper,
                         std::stop_token stop) {
  // Checked before the helper starts, so a task already stopped never brings up a prompt.
  if (stop.stop_requested()) return std::unexpected(std::string(kDialogUnavailable));
  if (!start_helper) start_helper = start_detached_helper;
  auto channel = make_oneshot<VerifyResult>();
  // The helper can outlive this call after a timeout, so it shares ownership of the check and has
  // its own copy of the message.
  const bool started = start_helper(
      std::string(kUnlockThreadName),
      [check = std::move(check), message = std::string(message), tx = std::move(channel.first)]() mutable {
        OneShotSender<VerifyResult> sender = std::move(tx);
        // A late answer comes back here and is dropped.
        auto unclaimed = sender.send(check->check(message));
      });
  if (!started) return std::unexpected(std::string(kDialogUnavailable));
  auto answer = channel.second.wait_for(clock, deadline, stop);
  if (!answer) {
    // An empty answer means either a stop or the deadline. If both have happened, the stop wins
    // and the result is unavailable rather than Unanswered.
    if (stop.stop_requested()) return std::unexpected(std::string(kDialogUnavailable));
    return VerifyOutcome::Unanswered;
  }
  return std::move(*answer);
}

PamUnlockCheck::PamUnlockCheck(std::shared_ptr<PasswordPrompt> prompt, std::string service,
                               std::optional<std::filesystem::path> config_dir)
    : prompt_(std::move(prompt)), service_(std::move(service)), config_dir_(std::move(config_dir)) {}

VerifyResult PamUnlockCheck::check(std::string_view message) {
  const auto user = current_user_name();
  if (!user || !prompt_) return std::unexpected(std::string(kDialogUnavailable));
  // A private folder without the service would make PAM give up anyway (the system folder falls back to
  // its "other" service).
  std::error_code ec;
  // With `ec` passed, a file system error counts as a missing file instead of throwing.
  if (config_dir_ && !std::filesystem::is_regular_file(*config_dir_ / service_, ec)) {
    return std::unexpected(std::string(kDialogUnavailable));
  }
  SecretString typed;
  // PAM keeps the pointer to `data` for the life of the handle, so `typed`, `user` and `data` must
  // all outlive `pam_end`.
  Conversation data{&typed, &*user};
  const pam_conv conv{converse, &data};
  pam_handle_t* handle = nullptr;
  const std::string dir = config_dir_ ? config_dir_->string() : std::string();
  int rc = ::pam_start_confdir(service_.c_str(), user->c_str(), &conv, config_dir_ ? dir.c_str() : nullptr,
                               &handle);
  if (rc != PAM_SUCCESS) {
    if (handle) ::pam_end(handle, rc);
    return std::unexpected(std::string(kDialogUnavailable));
  }
  // This value stands when the attempts run out. With a wrong first password and a right second
  // one, `ask` gets false and then true, and the result becomes Confirmed.
  VerifyResult result = VerifyOutcome::NotConfirmed;
  for (int attempt = 0; attempt < kUnlockAttempts; ++attempt) {
    PasswordPrompt::Answer answer = prompt_->ask(message, attempt > 0);
    if (answer.status == PasswordPrompt::Status::Cancelled) {
      result = VerifyOutcome::Cancelled;
      break;
    }
    if (answer.status != PasswordPrompt::Status::Answered) {
      result = std::unexpected(std::string(kDialogUnavailable));
      break;
    }
    typed = std::move(answer.password);
    // The flags keep modules from showing messages and refuse an account with an empty password.
    // Any failure code, not just a wrong password, uses up an attempt.
    rc = ::pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    // The callback runs only inside the call above, so the password can be wiped here whatever the
    // outcome.
    typed.clear();
    if (rc == PAM_SUCCESS) {
      result = VerifyOutcome::Confirmed;
      break;
    }
  }
  ::pam_end(handle, rc);
  return result;
}

// The PAM steps stay the same as with a real prompt: the user lookup and the PAM start come first,
// and only then does the prompt's answer decide the result.
std::shared_ptr<UnlockCheck> make_headless_unlock_check() {
  return std::make_shared<PamUnlockCheck>(std::make_shared<NoPasswordPrompt>());
}

}  // namespace sorvin
