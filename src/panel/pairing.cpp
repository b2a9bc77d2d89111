#include "panel/pairing.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "api/errors.hpp"
#include "api/session.hpp"
#include "config/config.hpp"
#include "config/notices.hpp"
#include "keychain/credential_store.hpp"
#include "keychain/issued_credential.hpp"
#include "lockbox/lock_key.hpp"
#include "logging/log.hpp"
#include "state/app.hpp"
#include "worker/device_token.hpp"

namespace sorvin {
namespace {

// A new pairing ends what a "Pairing lost" notice reported: it stays as a resolved record, no longer an
// error.
void resolve_pairing_lost(AppState& state, SysTime now) {
  bool changed = false;
  for (Notice& notice : state.notices) {
    if (notice.kind != NoticeKind::pairing_lost || notice.resolved_at) continue;
    notice.resolved_at = now;
    notice.detail = "This computer is paired again.";
    changed = true;
  }
  if (changed) persist_notices(state.notices, now);
}

// The one pairing in flight, and the outcome of the last one for a submit that joined it.
struct PairingGate {
  std::mutex mu;
  std::condition_variable changed;
  std::optional<std::string> running;  // the code being paired
  std::uint64_t finished = 0;          // counts pairings that ended
  std::string last_code;
  shell::CommandResult last_result = Json(nullptr);
};

PairingGate& pairing_gate() {
  static PairingGate gate;
  return gate;
}

void mark_failed(App& app, std::string code) {
  {
    auto state = app.state->lock();
    state->pairing_error = std::move(code);
    state->pairing_submitting = false;
  }
  push_state(app);
}

shell::CommandResult run_pairing(App& app, const std::string& code, std::stop_token stop) {
  BackendClient client = [&] {
    auto state = app.state->lock();
    state->pairing_error.reset();
    state->pairing_submitting = true;
    return state->client;
  }();
  push_state(app);

  const std::string name = device_name();
  auto reply = post_pair(client, code, name);
  if (!reply) {
    std::string failure(reply.error().code());
    mark_failed(app, failure);
    return std::unexpected(std::move(failure));
  }

  // The token is stored before the state knows it: a worker that restarts finds the pairing it showed. It is
  // kept with the address that issued it, the only one it is ever sent to. A keyring that asks the person
  // first (one that does not exist yet, or a locked one) is waited for while its prompt is open; the pairing
  // shows as still going meanwhile.
  SecretString token(std::move(reply->device_token));
  if (auto stored = app.keychain.write_credential(kWorkerService, kDeviceTokenAccount,
                                                  issued_credential_value(client.base_url(), token.view()),
                                                  kWriteDeviceTokenFailed, stop);
      !stored) {
    log::warn(kLogRoot, "the pairing could not be kept, so the device it made is revoked: {}",
              stored.error());
    // Nobody holds the token now, yet the backend counts the device: revoked, so the next attempt is not
    // refused for a device limit this very computer fills. Done before the reply, so a retry comes after it.
    client.set_device_token(std::move(token));
    if (auto revoked = post_revoke(client); !revoked) {
      log::debug(kLogRoot, "best-effort revoke of the unstored pairing: {}", revoked.error().code());
    }
    mark_failed(app, std::string(kPairingKeychainCode));
    return std::unexpected(fmt::format("{}: {}", kPairingKeychainCode, stored.error()));
  }

  // The token stored is this pairing's: an earlier unpair no longer speaks for it.
  clear_unpair_record();

  // The session's refresh token goes to the credential store (with its deadline) before the lock is taken,
  // so the lock never waits on the store.
  if (reply->worker_session) {
    WorkerSession& s = *reply->worker_session;
    persist_session_token(*client.session(), std::move(s.access_token), std::move(s.refresh_token),
                          s.expires_at);
  }
  {
    auto state = app.state->lock();
    state->client.set_device_token(std::move(token));
    state->config.device_id = reply->device_id;
    state->config.account_id = reply->account_id;
    save_config(state->config);
    state->phase = kPhaseIdle;
    state->pairing_error.reset();
    state->pairing_submitting = false;
    state->offline = false;
    resolve_pairing_lost(*state, app.clock.utc_now());
    log::info(kLogRoot, "paired successfully: device={}, account={}", reply->device_id, reply->account_id);
  }
  app.spawner.spawn("pair-lockbox-key", [&app](std::stop_token) { ensure_lock_key(app); });
  push_state(app);
  return Json(nullptr);
}

}  // namespace

shell::CommandResult pair(App& app, std::string_view typed_code, std::stop_token stop) {
  auto code = normalize_pairing_code(typed_code);
  if (!code) return std::unexpected(std::string(kPairingInvalid));

  PairingGate& gate = pairing_gate();
  {
    std::unique_lock lock(gate.mu);
    if (gate.running == *code) {
      // The same code is on its way already: its outcome is this submit's too.
      log::debug(kLogRoot, "the same pairing code is on its way; waiting for its outcome");
      const std::uint64_t seen = gate.finished;
      gate.changed.wait(lock, [&] { return gate.finished != seen; });
      if (gate.last_code == *code) return gate.last_result;
    }
    gate.changed.wait(lock, [&] { return !gate.running.has_value(); });
    gate.running = *code;
  }
  shell::CommandResult result = run_pairing(app, *code, std::move(stop));
  {
    std::lock_guard lock(gate.mu);
    gate.running.reset();
    gate.last_code = *code;
    gate.last_result = result;
    ++gate.finished;
  }
  gate.changed.notify_all();
  return result;
}

}  // namespace sorvin
