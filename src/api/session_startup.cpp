// The parts of the user session that meet the credential store: where refresh tokens are written, and the
// start-up renewal of the one stored at the last run.
#include "api/client.hpp"
#include "api/session.hpp"
#include "keychain/issued_credential.hpp"
#include "keychain/keychain.hpp"
#include "logging/log.hpp"

namespace sorvin {

RefreshTokenWriter keychain_refresh_token_writer(const Keychain& keychain, std::string base_url) {
  return [keychain, base_url = std::move(base_url)](const SecretString& refresh_token) {
    return keychain.write_credential(kWorkerService, kUserSessionAccount,
                                     issued_credential_value(base_url, refresh_token.view()),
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
  std::optional<IssuedCredential> issued = read_issued_credential(token->view(), client.base_url());
  token->clear();
  // Another backend's refresh token is never sent here; the pairing with this one makes a session of its own.
  if (!issued || issued->api_base != backend_address(client.base_url())) return;
  const RedactedSecret masked(issued->secret.view());
  if (auto r = refresh_user_session(client, issued->secret.view()); !r) {
    log::info(kApiLogTarget, "could not refresh the stored worker session at start-up: {}", r.error().code());
  }
}

}  // namespace sorvin
