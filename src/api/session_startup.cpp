// The parts of the user session that meet the credential store: where refresh tokens are written, and the
// start-up renewal of the one stored at the last run.
#include "api/client.hpp"
#include "api/session.hpp"
#include "keychain/keychain.hpp"
#include "logging/log.hpp"

namespace sorvin {

RefreshTokenWriter keychain_refresh_token_writer(const Keychain& keychain) {
  return [keychain](const SecretString& refresh_token) {
    return keychain.write_credential(kWorkerService, kUserSessionAccount, refresh_token,
                                     kWriteUserSessionFailed);
  };
}

void refresh_session_at_startup(BackendClient client, const Keychain& keychain, std::stop_token stop) {
  DeadlineRead read = keychain.read_session_at_startup();
  std::optional<SecretString> token;
  switch (read.status) {
    case DeadlineRead::Status::NoThread:
      return;
    case DeadlineRead::Status::Answered:
      token = std::move(read.value);
      break;
    case DeadlineRead::Status::TimedOut: {
      UserSession& slot = *client.session();
      slot.set_read_pending(true);
      if (read.pending) {
        if (auto late = read.pending->wait(stop)) token = std::move(*late);
      }
      slot.set_read_pending(false);
      break;
    }
  }
  if (!token || token->empty()) return;
  const RedactedSecret masked(token->view());
  if (auto r = refresh_user_session(client, token->view()); !r) {
    log::info(kApiLogTarget, "could not refresh the stored worker session at start-up: {}", r.error().code());
  }
}

}  // namespace sorvin
