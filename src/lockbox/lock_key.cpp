#include "lockbox/lock_key.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <mutex>

#include "api/client.hpp"
#include "config/config.hpp"
#include "lockbox/drop_format.hpp"
#include "lockbox/hpke.hpp"
#include "lockbox/labels.hpp"
#include "logging/log.hpp"
#include "state/app.hpp"
#include "state/app_state.hpp"

namespace sorvin {
namespace {

constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Start-up, the pairing follow-up and the pull loop each start a run; one at a time.
std::mutex& lock_key_runs() {
  static std::mutex mu;
  return mu;
}

// Whether the pairing a run began under still stands: the same device id and the same device token. The
// settings keep the device id after an unpair, so the token is what tells.
bool pairing_stands(const AppState& state, const std::string& device_id, const BackendClient& client) {
  return state.paired() && state.config.device_id == device_id && same_device_token(state.client, client);
}

}  // namespace

std::string lock_code_of(const LockboxPublicKey& public_key) {
  const auto digest = lockbox_key_digest(public_key);
  std::uint64_t top = 0;
  for (std::size_t i = 0; i < 8; ++i) top = (top << 8) | digest[i];
  std::string out;
  out.reserve(14);
  for (int i = 0; i < 12; ++i) {
    if (i == 4 || i == 8) out.push_back('-');
    out.push_back(kCrockford[(top >> (59 - 5 * i)) & 31]);
  }
  return out;
}

std::optional<LockboxKeyPair> generate_lock_key_pair() {
  std::array<std::uint8_t, 32> ikm{};
  std::optional<LockboxKeyPair> out;
  if (RAND_bytes(ikm.data(), static_cast<int>(ikm.size())) == 1) {
    if (auto pair = hpke::derive_key_pair(ikm)) {
      out.emplace();
      out->secret_key = pair->secret_key;
      out->public_key = pair->public_key;
    }
  }
  OPENSSL_cleanse(ikm.data(), ikm.size());
  return out;
}

KeyUploadOutcome upload_lock_key(const BackendClient& client, const LockboxPublicKey& public_key) {
  auto reply = post_lockbox_key(client, public_key);
  if (reply) return KeyUploadOutcome::Uploaded;
  if (reply.error().code() == "E_LOCKBOX_KEY_SET") {
    log::warn(kLockboxLogTarget, "lockbox: the server holds another key for this computer; re-pair to fix");
    return KeyUploadOutcome::KeyAlreadySet;
  }
  log::warn(kLockboxLogTarget, "lockbox: key upload failed ({}); will retry", reply.error().code());
  return KeyUploadOutcome::UploadFailed;
}

void ensure_lock_key(App& app) {
  const Keychain& keychain = app.keychain;
  std::lock_guard one_run(lock_key_runs());
  std::string device_id;
  std::optional<BackendClient> client;
  {
    auto state = app.state->lock();
    // Unpaired, the key would belong to nobody: nothing is made or stored until the next pairing.
    if (!state->paired() || !state->config.device_id) return;
    device_id = *state->config.device_id;
    if (state->config.lockbox_key_device_id == device_id) return;
    client.emplace(state->client);
  }

  LockboxKeyRead read = keychain.read_lockbox_key(device_id);
  // The read can take seconds; an unpair meanwhile ends the run before it writes or uploads anything.
  if (!pairing_stands(*app.state->lock(), device_id, *client)) return;
  LockboxKeyPair pair;
  if (read.status == LockboxKeyRead::Status::Found && read.key) {
    pair = std::move(*read.key);
  } else if (read.status != LockboxKeyRead::Status::Absent) {
    // A silent or failing store has not said that there is no key: a new one could replace the key the
    // backend already holds. A later run tries again.
    return;
  } else {
    auto fresh = generate_lock_key_pair();
    if (!fresh || !keychain.store_lockbox_key(device_id, fresh->secret_key)) {
      log::warn(kLockboxLogTarget, "lockbox: could not store a new lock key");
      return;
    }
    pair = std::move(*fresh);
  }

  const KeyUploadOutcome outcome = upload_lock_key(*client, pair.public_key);
  if (outcome == KeyUploadOutcome::UploadFailed) return;
  auto state = app.state->lock();
  if (!pairing_stands(*state, device_id, *client)) return;
  state->config.lockbox_key_device_id = device_id;
  save_config(state->config);
}

std::optional<std::string> compute_lock_code(const Keychain& keychain, std::string_view device_id) {
  LockboxKeyRead read = keychain.read_lockbox_key(device_id);
  if (read.status != LockboxKeyRead::Status::Found || !read.key) return std::nullopt;
  return lock_code_of(read.key->public_key);
}

std::expected<Json, std::string> lock_code_reply(App& app) {
  std::optional<std::string> device_id;
  {
    auto state = app.state->lock();
    if (state->paired()) device_id = state->config.device_id;
  }
  if (!device_id) return Json(nullptr);
  std::optional<std::string> code;
  try {
    code = compute_lock_code(app.keychain, *device_id);
  } catch (...) {
    return std::unexpected(std::string("E_INTERNAL"));
  }
  return code ? Json{{"code", *code}} : Json(nullptr);
}

void lock_code_command(App& app, std::function<void(std::expected<Json, std::string>)> reply) {
  const bool paired = [&] {
    auto state = app.state->lock();
    return state->paired() && state->config.device_id.has_value();
  }();
  if (!paired) {
    reply(Json(nullptr));
    return;
  }
  app.spawner.spawn("lock-code", [&app, reply](std::stop_token) { reply(lock_code_reply(app)); });
}

}  // namespace sorvin
