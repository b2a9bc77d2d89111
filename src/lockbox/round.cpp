/*
 * Runs one lockbox round: pull the waiting drops, open them, raise notices, acknowledge the
 * outcomes and requeue the portals that gained a password. The app state lock is held only to copy
 * the ids and client and later to add notices, not across the network calls or the credential
 * store read. A deferred drop produces no result and therefore no acknowledgement. Apart from a
 * refused device token, which the caller learns of, every ending is reported as done.
 */
#include "lockbox/round.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "api/client.hpp"
#include "common/time.hpp"
#include "lockbox/lock_key.hpp"  // kLockboxLogTarget
#include "logging/log.hpp"
#include "logging/worker_log_target.hpp"  // a round's failed pull or ack shows as the worker loop's
#include "portal/host.hpp"
#include "portal/host_maps.hpp"
#include "state/app.hpp"
#include "state/app_state.hpp"

namespace sorvin {
namespace {

// A host that is not in canonical form may still appear in a notice's text, but is not attached as
// its portal host.
std::optional<std::string> canonical_or_none(const std::string& host) {
  if (workday_host(host) == host) return host;
  return std::nullopt;
}

// The results in the order of the drops in the pull reply (a deferred drop has none; a box id given twice
// takes its results in turn).
std::vector<BoxResult> in_drop_order(std::vector<BoxResult> results, const std::vector<std::string>& order) {
  std::vector<BoxResult> out;
  out.reserve(results.size());
  std::vector<bool> taken(results.size(), false);
  for (const std::string& box_id : order) {
    // Each result is used once. With order A, U, B and results A, B, U (unreadable drops are
    // appended last), the output is A, U, B. An id with no result, as after a deferral, is passed
    // over.
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (!taken[i] && results[i].box_id == box_id) {
        taken[i] = true;
        out.push_back(std::move(results[i]));
        break;
      }
    }
  }
  // Results whose id the order does not list are kept at the end, so their acknowledgements are
  // not lost.
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (!taken[i]) out.push_back(std::move(results[i]));
  }
  return out;
}

}  // namespace

// Builds the notices without touching shared state: one for each returned drop and each replaced
// password, but at most one for all new saves and one for all failures. A notice with an unknown
// reason yields nothing here, though `lockbox_sync` still acknowledges it.
std::vector<RoundNotice> lockbox_round_notices(const std::vector<LockboxNotice>& notices,
                                               const std::vector<BoxResult>& results) {
  std::vector<RoundNotice> out;
  for (const LockboxNotice& n : notices) {
    if (n.reason == "device_unpaired") {
      out.push_back(
          {NoticeKind::lockbox_returned, NoticeSeverity::needs_you,
           "A password from your phone didn't arrive",
           fmt::format("This computer was unpaired before it picked it up. Add the password for {} again.",
                       n.host),
           canonical_or_none(n.host)});
    } else if (n.reason == "expired") {
      out.push_back(
          {NoticeKind::lockbox_returned, NoticeSeverity::needs_you, "A password from your phone expired",
           fmt::format("It waited 7 days for this computer. Add the password for {} again.", n.host),
           canonical_or_none(n.host)});
    }
  }
  std::vector<std::string> saved_hosts;
  std::vector<std::optional<std::string>> failed_hosts;
  for (const BoxResult& r : results) {
    const std::string host = r.host.value_or("");
    // Tested before the plain stored case, so a replacement gets its own warning and is not
    // counted among the new saves.
    if (r.outcome == BoxOutcome::stored && r.replaced) {
      out.push_back({NoticeKind::lockbox_saved, NoticeSeverity::needs_you,
                     fmt::format("Your phone or the web replaced the saved password for {}.", host),
                     "Not you? Put the old one back, then re-pair this computer.", r.host, /*always=*/true});
    } else if (r.outcome == BoxOutcome::stored) {
      saved_hosts.push_back(host);
    } else if (r.outcome != BoxOutcome::superseded) {
      failed_hosts.push_back(r.host);
    }
  }
  if (saved_hosts.size() == 1) {
    out.push_back({NoticeKind::lockbox_saved, NoticeSeverity::info,
                   fmt::format("Password from your phone saved for {}", saved_hosts[0]), std::nullopt,
                   saved_hosts[0]});
  } else if (saved_hosts.size() > 1) {
    // The same host can be saved twice in a round: two drops for one host read "2 passwords", list
    // the host twice and still link to it, while two different hosts link to none.
    const bool one_host = std::set<std::string>(saved_hosts.begin(), saved_hosts.end()).size() == 1;
    out.push_back({NoticeKind::lockbox_saved, NoticeSeverity::info,
                   fmt::format("{} passwords from your phone saved", saved_hosts.size()),
                   fmt::format("{}", fmt::join(saved_hosts, ", ")),
                   one_host ? std::optional(saved_hosts[0]) : std::nullopt});
  }
  if (!failed_hosts.empty()) {
    std::set<std::string> hosts;
    // Failures without a host are skipped, so one unknown host and one known host still attach the
    // known one; two different known hosts attach none.
    for (const auto& h : failed_hosts) {
      if (h) hosts.insert(*h);
    }
    out.push_back({NoticeKind::lockbox_failed, NoticeSeverity::needs_you,
                   "Couldn't open a password from your phone", "Add it again.",
                   hosts.size() == 1 ? std::optional(*hosts.begin()) : std::nullopt});
  }
  return out;
}

LockboxRoundEnd lockbox_sync(App& app) {
  // Comes before every early return, so old secrets are pruned even when the device has no ids or
  // the pull fails.
  prune_previous_secrets(unix_seconds(app.clock.utc_now()), app.keychain);

  std::string account_id;
  std::string device_id;
  std::optional<BackendClient> client;
  {
    // The ids and client are copied in one locked scope so that they belong together, and the lock
    // is released before the pull.
    auto state = app.state->lock();
    if (!state->config.device_id || !state->config.account_id) return LockboxRoundEnd::done;
    device_id = *state->config.device_id;
    account_id = *state->config.account_id;
    client.emplace(state->client);
  }

  auto pulled = post_lockbox_pull(*client);
  if (!pulled) {
    if (pulled.error().device_token_refused()) return LockboxRoundEnd::device_token_refused;
    log::warn(kWorkerLogTarget, "lockbox pull failed: {}", pulled.error().code());
    return LockboxRoundEnd::done;
  }
  // With nothing to handle, the round ends without reading the credential store or sending an
  // acknowledgement.
  if (pulled->boxes.empty() && pulled->notices.empty() && pulled->unreadable_boxes.empty()) {
    return LockboxRoundEnd::done;
  }

  LockboxKeyRead key = app.keychain.read_lockbox_key(device_id);
  // Only a store that says it holds no key makes every drop "wrong_key"; after a failed or silent read the
  // drops stay pending for a later round.
  if (key.status == LockboxKeyRead::Status::TimedOut || key.status == LockboxKeyRead::Status::Failed) {
    return LockboxRoundEnd::done;
  }

  KeychainLockboxStore store(app.keychain, app.clock);
  BoxOpenContext context;
  context.account_id = account_id;
  context.device_id = device_id;
  // Read after the pull, so the time spent waiting for the reply counts towards expiry.
  context.now = unix_seconds(app.clock.utc_now());
  // When the store reports no key, the pair stays empty and `open_all_boxes` answers wrong_key for
  // every drop.
  if (key.status == LockboxKeyRead::Status::Found) context.key_pair = std::move(key.key);
  for (const auto& [host, when] : load_int_map(kLockboxWallsFile)) context.asked_hosts.insert(host);
  context.store = &store;
  // The context points at the local `store`, which outlives this call.
  std::vector<BoxResult> results = open_all_boxes(std::move(context), pulled->boxes);
  // A drop that did not read breaks the format: acknowledged like any other malformed drop, in its place.
  for (const std::string& box_id : pulled->unreadable_boxes) {
    // Logged here because these drops never pass through `open_box`, which logs the others.
    log::info(kLockboxLogTarget, "lockbox: box {} -> {}", box_id, box_outcome_word(BoxOutcome::malformed));
    results.push_back(BoxResult{box_id, BoxOutcome::malformed, std::nullopt, false});
  }
  results = in_drop_order(std::move(results), pulled->box_order);

  std::vector<BoxAck> acks;
  std::vector<std::string> stored_hosts;
  for (const BoxResult& r : results) {
    acks.push_back({r.box_id, r.outcome});
    // Keeps each host once, in drop order, so two passwords stored for one host cause a single
    // requeue.
    if (r.outcome == BoxOutcome::stored && r.host &&
        std::find(stored_hosts.begin(), stored_hosts.end(), *r.host) == stored_hosts.end()) {
      stored_hosts.push_back(*r.host);
    }
  }
  std::vector<std::string> notices_seen;
  for (const LockboxNotice& n : pulled->notices) notices_seen.push_back(n.box_id);

  const auto notices = lockbox_round_notices(pulled->notices, results);
  if (!notices.empty()) {
    // One lock covers the whole batch, and its scope ends before the acknowledgement goes over the
    // network.
    auto state = app.state->lock();
    const SysTime now = app.clock.utc_now();
    for (const RoundNotice& n : notices) {
      if (n.always) {
        raise_notice_always(state->notices, now, n.kind, n.severity, n.title, n.detail, std::nullopt,
                            n.portal_host);
      } else {
        raise_notice(state->notices, now, n.kind, n.severity, n.title, n.detail, std::nullopt, n.portal_host);
      }
    }
  }

  // Skipped when every drop was deferred and the reply held no notices, as there would be nothing
  // to report.
  if (!acks.empty() || !notices_seen.empty()) {
    // A failed acknowledgement is only logged: the notices are already raised, the stored
    // passwords stay, and the requeue below still runs.
    if (auto acked = post_lockbox_ack(*client, acks, notices_seen); !acked) {
      log::warn(kWorkerLogTarget, "lockbox ack failed: {}", acked.error().code());
    }
  }
  for (const std::string& host : stored_hosts) requeue_portal_parks(*client, host);
  return LockboxRoundEnd::done;
}

}  // namespace sorvin
