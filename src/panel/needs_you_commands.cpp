/*
 * Carries out the panel's actions on parked picks by calling the backend with a copy of the client
 * taken from the state. Answering, skipping and handing off share one path: call the backend,
 * return the bare code on failure, otherwise refresh the rows, push the state and reply with the
 * backend's row as JSON. The refresh comes before the push so that the panel is sent the new rows.
 * Handing off first tries to focus a window already open here.
 */
#include "panel/needs_you_commands.hpp"

#include <memory>
#include <utility>

#include "api/errors.hpp"
#include "api/needs_you.hpp"
#include "api/pick_rpc.hpp"
#include "common/utf8.hpp"
#include "logging/log.hpp"
#include "panel/handoff_focus.hpp"
#include "sidecar/pool.hpp"
#include "state/app.hpp"
#include "worker/needs_you.hpp"

namespace sorvin {
namespace {

constexpr std::string_view kBadRequest = "E_BAD_REQUEST";

std::string_view remembered_text(const std::optional<bool>& remembered) {
  if (!remembered) return "None";
  return *remembered ? "Some(true)" : "Some(false)";
}

std::string failure(const ApiError& error) {
  return std::string(error.code());
}

}  // namespace

// The limit counts bytes, not characters: 1000 two-byte letters just fit. The view returned owns
// nothing, so the caller's text must outlive it.
std::optional<std::string_view> trimmed_answer(std::string_view value) {
  const std::string_view answer = trim_unicode_white_space(value);
  if (answer.empty() || answer.size() > kMaxAnswerBytes) return std::nullopt;
  return answer;
}

shell::CommandResult answer_parked_question(App& app, std::string_view pick_id, std::string_view value,
                                            const std::optional<std::string>& question_id,
                                            std::stop_token stop) {
  // Over the limit is the worker's own refusal, not the backend's: its own code, and a line of the size only.
  const std::string_view trimmed = trim_unicode_white_space(value);
  // Tested apart from trimmed_answer, which gives nullopt for both cases: 2001 bytes must reply
  // kTooLong, while blank text replies E_BAD_REQUEST.
  if (trimmed.size() > kMaxAnswerBytes) {
    log::info(kLogRoot, "refused an answer of {} bytes to a parked question: the limit is {}", trimmed.size(),
              kMaxAnswerBytes);
    return std::unexpected(std::string(codes::kTooLong));
  }
  const auto answer = trimmed_answer(trimmed);
  if (!answer) return std::unexpected(std::string(kBadRequest));
  const BackendClient client = copy_backend_client(*app.state);
  auto reply = rpc_answer_parked_question(client, pick_id, question_id, *answer);
  if (!reply) return std::unexpected(failure(reply.error()));
  log::info(kLogRoot, "answered parked question: pick={}, remembered={}", reply->pick_id,
            remembered_text(reply->remembered));
  refresh_needs_you(app, std::move(stop));
  push_state(app);
  return answer_parked_response_json(*reply);
}

shell::CommandResult skip_pick(App& app, std::string_view pick_id, std::stop_token stop) {
  const BackendClient client = copy_backend_client(*app.state);
  auto row = rpc_skip_pick(client, pick_id);
  if (!row) return std::unexpected(failure(row.error()));
  refresh_needs_you(app, std::move(stop));
  push_state(app);
  return picks_row_json(*row);
}

shell::CommandResult hand_off_pick(App& app, std::string_view pick_id, std::stop_token stop) {
  // Taken before the engine and backend calls, which can block, so the stored time is when the
  // person asked.
  const SteadyTime asked_at = app.clock.steady_now();
  // stop is copied here because the refresh below still needs it. A window found closed has lost
  // its slot by now, and the backend is asked as for a new hand-off.
  if (focus_handoff_window(app, pick_id, stop).focused) {
    return picks_row_json(PicksRow{std::string(pick_id), "handed_off", std::nullopt});
  }
  const BackendClient client = copy_backend_client(*app.state);
  auto row = rpc_hand_off_pick(client, pick_id);
  if (!row) return std::unexpected(failure(row.error()));
  std::shared_ptr<WakeSignal> wake;
  {
    // The time is set before the notify, so whoever wakes can find it. The signal is copied out
    // and notified after the lock is released, so the woken thread need not wait for this one.
    auto state = app.state->lock();
    state->handoff_asked_at = asked_at;
    wake = state->pull_wake;
  }
  wake->notify();
  // An engine is started for the pick before it arrives; nobody waits for it.
  if (app.pool) app.spawner.spawn("prewarm-slot", [pool = app.pool](std::stop_token) { prewarm_slot(pool); });
  refresh_needs_you(app, std::move(stop));
  push_state(app);
  return picks_row_json(*row);
}

// A plain read: the rows go straight into the reply, with no refresh or push.
shell::CommandResult needs_you_list(App& app) {
  const BackendClient client = copy_backend_client(*app.state);
  auto rows = fetch_needs_you(client);
  if (!rows) return std::unexpected(failure(rows.error()));
  return needs_you_list_json(*rows);
}

}  // namespace sorvin
