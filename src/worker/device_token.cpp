/*
 * Decides whether a device token may be used, and takes a pairing apart when it may not. A refused
 * token gets one confirming heartbeat, with `reverify_since` in AppState marking the check in
 * progress, before unpair_device clears credentials and work. The unpair record on disk outlives
 * that clearing, and the functions that handle a stored token consult it to tell a leftover token
 * from a live pairing. Held forms are not closed here: they are queued in `hold_closes`, and their
 * ids in `holds_leaving`, for work done after the state lock is released.
 */
#include "worker/device_token.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <mutex>
#include <utility>

#include "api/client.hpp"
#include "api/errors.hpp"
#include "config/config.hpp"
#include "config/data_dir.hpp"
#include "config/notices.hpp"
#include "config/record_files.hpp"
#include "hold_cache/held_picks.hpp"
#include "keychain/issued_credential.hpp"
#include "logging/log.hpp"
#include "portal/host_maps.hpp"
#include "state/app.hpp"
#include "worker/ack_loop.hpp"
#include "worker/hold_decisions.hpp"
#include "worker/reachability.hpp"

namespace sorvin {
namespace {

// A plain cast would wrap, turning 4294967296 into 0; the cap reports 4294967295 instead.
std::uint32_t count32(std::size_t n) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

void empty_lockbox_walls() {
  std::expected<void, IoError> saved;
  {
    // The map lock covers only the file write; the warning for a failed save is raised after it is
    // released.
    std::lock_guard lock(map_files_lock());
    saved = save_int_map(kLockboxWallsFile, HostMap{});
  }
  if (!saved) warn_record_not_persisted(kLockboxWallsFile, saved.error().message);
}

// The revoke nobody waits for: its outcome changes nothing here.
void spawn_revoke(App& app, BackendClient client) {
  // The task owns its client, so it needs neither the state lock nor anything the unpair clears
  // from AppState.
  app.spawner.spawn("unpair-revoke", [client = std::move(client)](std::stop_token) {
    if (auto revoked = post_revoke(client); !revoked) {
      log::debug(kWorkerLogTarget, "best-effort revoke on unpair: {}", revoked.error().code());
    }
  });
}

std::filesystem::path unpair_record_path() {
  return data_dir() / kUnpairRecordFile;
}

}  // namespace

std::expected<void, IoError> record_unpair(SysTime now) {
  Json record = Json::object();
  record["unpaired_at"] = format_rfc3339(now);
  // The checks below go by this file's presence and write time; they never parse `unpaired_at`.
  return write_json_file(unpair_record_path(), record);
}

bool unpair_on_record() {
  std::error_code ec;
  // Anything in the way (even an unreadable entry) counts: a token must never be taken up by mistake.
  return std::filesystem::symlink_status(unpair_record_path(), ec).type() !=
         std::filesystem::file_type::not_found;
}

bool unpaired_since_written(const std::filesystem::path& file) {
  if (!unpair_on_record()) return false;
  std::error_code ec;
  const auto recorded = std::filesystem::last_write_time(unpair_record_path(), ec);
  if (ec) return true;
  const auto written = std::filesystem::last_write_time(file, ec);
  // A tie counts as unpaired: a record and a file both written at 10:00 give true, while a file
  // written at 10:05 gives false. A missing `file` sets `ec` and so gives true as well.
  return ec || recorded >= written;
}

void clear_unpair_record() {
  std::error_code ec;
  // remove returns false without an error when there was no record, so only a real failure is
  // logged.
  if (!std::filesystem::remove(unpair_record_path(), ec) && ec) {
    log::warn(kWorkerLogTarget, "could not remove the unpair record: {}", ec.message());
  }
}

bool discard_token_left_by_unpair(App& app, const SecretString& token) {
  if (!unpair_on_record()) return false;
  log::warn(kWorkerLogTarget,
            "a device token was still stored after this computer was unpaired; deleting and revoking it");
  // The leftover token goes into a copy of the client, so the shared one never carries it. The
  // lock lasts for this statement only, and the keyring delete below runs without it.
  BackendClient client = app.state->lock()->client;
  client.set_device_token(token.clone());
  spawn_revoke(app, std::move(client));
  app.keychain.delete_credential_timed(kWorkerService, kDeviceTokenAccount);
  return true;
}

StoredPairing stored_pairing_for(std::optional<SecretString> stored, std::string_view base_url) {
  StoredPairing out;
  if (!stored) return out;
  auto issued = read_issued_credential(stored->view(), base_url);
  // The raw text is cleared before either outcome is handled, so the unreadable case does not keep
  // it either.
  stored->clear();
  if (!issued) {
    log::warn(kWorkerLogTarget, "the stored pairing could not be read; this computer must be paired again");
    return out;
  }
  // At most one of the two fields is set; both stay empty when nothing was stored or the text
  // could not be read.
  if (issued->api_base == backend_address(base_url)) {
    out.token = std::move(issued->secret);
  } else {
    out.other_backend = std::move(issued->api_base);
  }
  return out;
}

void on_pairing_of_other_backend(App& app, std::string_view other_backend) {
  if (unpair_on_record()) {
    log::warn(kWorkerLogTarget,
              "a device token was still stored after this computer was unpaired; deleting it");
    app.keychain.delete_credential_timed(kWorkerService, kDeviceTokenAccount);
    return;
  }
  StateGuard state = app.state->lock();
  // Said once: the setup task that reads the store again for an unpaired worker finds the same pairing.
  if (state->paired() || state->pairing_error == kPairedElsewhereCode) return;
  log::warn(kWorkerLogTarget,
            "this computer is paired with another backend ({}), not {}; its device token is not sent here. "
            "Pair it again to use this backend",
            other_backend, state->client.base_url());
  state->pairing_error = std::string(kPairedElsewhereCode);
}

bool on_keyring_locked(App& app) {
  StateGuard state = app.state->lock();
  // `pairing_error` doubles as the memory that this was already said; if another code replaces it,
  // a later call speaks again.
  if (state->paired() || state->pairing_error == kKeyringLockedCode) return false;
  log::warn(kWorkerLogTarget,
            "{} (the keyring that holds it is locked); the worker carries on with it once it is unlocked",
            kKeyringLockedText);
  state->pairing_error = std::string(kKeyringLockedCode);
  return true;
}

HeartbeatSummary heartbeat_summary(const AppState& state) {
  HeartbeatSummary out;
  out.error_code = shown_error_code(state);
  if (state.paused) {
    out.state = HeartbeatState::Paused;
  } else if (state.phase > kPhaseIdle || state.handoff_fill) {
    out.state = HeartbeatState::Filling;
  } else if (out.error_code) {
    out.state = HeartbeatState::Error;
  } else {
    out.state = HeartbeatState::Idle;
  }
  out.queue_depth = count32(state.pick_queue.size());
  out.held_count = count32(state.held_picks.size());
  return out;
}

void on_device_token_rejected(App& app, std::string_view context, std::stop_token stop) {
  SharedState& shared = *app.state;
  Clock& clock = app.clock;
  std::optional<BackendClient> checked;
  HeartbeatSummary summary;
  {
    StateGuard state = shared.lock();
    // No token held now (an unpair meanwhile, or the pairing not known yet): there is nothing to check, and a
    // check without one could only be refused by the client itself.
    if (state->client.device_token() == nullptr) return;
    // The backend answered: a refused token is no sign of being offline.
    state->offline = false;
    mark_reachable(*state, clock);
    if (state->reverify_since) {
      state.unlock();
      log::debug(kWorkerLogTarget, "token rejected by {} while re-verify in flight", context);
      return;
    }
    // The mark, the client copy and the summary are taken under one lock, so they describe the
    // same moment. The copy keeps the refused token even if a new pairing replaces the shared one
    // during the wait. Every way out from here must clear the mark, or later refusals would all
    // return early above.
    state->reverify_since = clock.steady_now();
    checked.emplace(state->client);
    summary = heartbeat_summary(*state);
  }

  if (!clock.sleep_for(app.timings.token_reverify_delay, stop)) {
    shared.lock()->reverify_since.reset();
    return;
  }
  auto reply =
      post_heartbeat(*checked, summary.state, summary.queue_depth, summary.held_count, summary.error_code);

  StateGuard state = shared.lock();
  if (reply) {
    state->reverify_since.reset();
    log::info(kWorkerLogTarget, "device token rejected once by {}, re-verified OK", context);
    return;
  }
  // Any other failure, such as a lost network, proves nothing about the token: the mark is cleared
  // and the pairing stays.
  if (reply.error().device_token_refused()) {
    // A pairing made while the check ran has a token nobody refused: it stands.
    if (same_device_token(state->client, *checked)) {
      // unpair_device clears `reverify_since` itself, so this path returns without doing it. The
      // lock is released before the kept picks and left holds are dealt with.
      unpair_device(app, *state, false);
      state.unlock();
      let_go_of_kept_picks();
      forget_left_holds(shared);
      return;
    }
    log::info(kWorkerLogTarget,
              "the refused device token was replaced by a new pairing while it was checked; "
              "keeping the new pairing");
  }
  state->reverify_since.reset();
}

void unpair_device(App& app, AppState& state, bool by_person) {
  const SysTime now = app.clock.utc_now();
  if (by_person) {
    log::info(kWorkerLogTarget, "the person unpaired this computer from the panel");
  } else {
    log::warn(kWorkerLogTarget, "the device token was rejected; falling back to pairing");
    raise_notice(state.notices, now, NoticeKind::pairing_lost, NoticeSeverity::needs_you, "Pairing lost",
                 std::string("Your computer lost its pairing. Reconnect from your phone to keep applying."),
                 std::nullopt, std::nullopt);
  }

  // On disk before the credentials go: a token the store fails to delete is never taken up again.
  if (auto recorded = record_unpair(now); !recorded) {
    log::warn(kWorkerLogTarget, "could not record the unpair: {}", recorded.error().message);
  }
  // The client is copied into the task while it still has its token; after clear_device_token
  // below there would be nothing to revoke with.
  if (state.client.device_token() != nullptr) spawn_revoke(app, state.client);

  app.keychain.clear_all_credentials();
  empty_lockbox_walls();
  std::error_code ignored;
  std::filesystem::remove_all(data_dir() / "shots" / "last-parked", ignored);

  state.client.session()->clear();
  state.client.clear_device_token();
  state.phase = kPhaseUnpaired;
  state.pick_queue.clear();
  // A hold closed to be filled again kept its pick on disk for the refill; no refill comes now.
  for (const RefillItem& refill : state.refills) state.holds_leaving.push_back(refill.hold_id);
  // Cleared only after the loop above has copied each hold id into `holds_leaving`.
  state.refills.clear();
  state.reverify_since.reset();

  std::size_t abandoned = 0;
  for (auto& [pick_id, held] : state.held_picks) {
    // The id is copied first because the next line moves the whole held pick into its close entry.
    // The map then contains moved-from values until it is cleared after the loop.
    state.holds_leaving.push_back(held.hold_id);
    state.hold_closes.push_back(HoldClose{std::move(held), HoldCloseReason::Unpaired});
    ++abandoned;
  }
  state.held_picks.clear();

  state.pairing_error = by_person ? std::nullopt : std::optional<std::string>(codes::kDeviceTokenInvalid);
  // The lock key belongs to the pairing just ended; the next pairing makes its own.
  if (state.config.lockbox_key_device_id) {
    // The config file is rewritten only when there was a key id to remove.
    state.config.lockbox_key_device_id.reset();
    save_config(state.config);
  }
  log::info(kWorkerLogTarget, "device unpaired: keychain cleared, {} held browser(s) abandoned", abandoned);
}

}  // namespace sorvin
