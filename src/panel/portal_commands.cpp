/*
 * Runs each password command's body inside `guarded`, so a thrown standard exception becomes an
 * error result, while an expected refusal is a successful reply holding a `code`. Save and
 * put-back start the requeue as a spawned task and reply without waiting for the backend; retry
 * calls it directly and replies after it returns. Commands that change something push the state
 * last, so the push follows the change.
 */
#include "panel/portal_commands.hpp"

#include <exception>
#include <functional>
#include <utility>

#include "api/errors.hpp"
#include "api/lockbox.hpp"
#include "portal/host_maps.hpp"
#include "portal/signing_in_hosts.hpp"

namespace sorvin {
namespace {

Json code_reply(std::string_view word) {
  Json out = Json::object();
  out["code"] = std::string(word);
  return out;
}

// A body that stops on an unexpected fault answers "E_INTERNAL" and pushes nothing.
PortalCommandResult guarded(const std::function<Json()>& body) {
  try {
    return body();
  } catch (const std::exception&) {
    return std::unexpected(std::string(codes::kInternal));
  }
}

void start_requeue(App& app, const std::string& host) {
  App* target = &app;
  // The task can outlive the caller's `host`, so it keeps its own copy; `app` is held by pointer
  // and must outlive the task.
  app.spawner.spawn("requeue_portal_parks",
                    [target, host](std::stop_token) { requeue_portal_parks(*target, host); });
}

}  // namespace

UnlockGate unlock_gate(App& app, std::shared_ptr<UnlockCheck> check) {
  UnlockGate gate;
  gate.check = std::move(check);
  gate.clock = &app.clock;
  gate.deadline = app.timings.unlock_check_deadline;
  return gate;
}

UnlockGate unlock_gate(App& app, std::stop_token stop) {
  App::UnlockService service = app.unlock_check();
  UnlockGate gate = unlock_gate(app, std::move(service.check));
  // The other overload fills in only the check, clock and deadline, so the helper starter and stop
  // token are added here.
  gate.start_helper = std::move(service.start_helper);
  gate.stop = std::move(stop);
  return gate;
}

void requeue_portal_parks(App& app, std::string_view host) {
  const BackendClient client = copy_backend_client(*app.state);
  // Picks the overload taking a client, not this function again.
  requeue_portal_parks(client, host);
}

PortalCommandResult portal_save(App& app, const PortalSaveInput& input) {
  return guarded([&]() -> Json {
    auto stored = store_portal_secret(app.keychain, app.clock, input, PortalSource::Panel);
    // Returning here leaves the wall, the previous secret and the queue untouched when storing
    // fails.
    if (!stored) return code_reply(portal_store_error_word(stored.error()));
    forget_lockbox_wall(stored->host);
    forget_previous_secret(stored->host, app.keychain);
    start_requeue(app, stored->host);
    push_state(app);
    return portal_row_json(*stored);
  });
}

PortalCommandResult portal_list(App& /*app*/) {
  return guarded([]() -> Json {
    // Starting from an array makes an empty list reply `[]`, not null.
    Json out = Json::array();
    for (const PortalRow& row : list_portal_rows(signing_in_hosts().snapshot())) {
      out.push_back(portal_row_json(row));
    }
    return out;
  });
}

PortalCommandResult portal_retry(App& app, std::string_view host) {
  return guarded([&]() -> Json {
    // Without a canonical host nothing is requeued, yet the push and the null reply still follow.
    if (auto canonical = reset_portal_row(host)) requeue_portal_parks(app, *canonical);
    push_state(app);
    return nullptr;
  });
}

PortalCommandResult portal_reveal(App& app, const UnlockGate& unlock, std::string_view host) {
  return guarded([&]() -> Json {
    auto revealed = reveal_portal_secret(app.keychain, unlock, host);
    if (!revealed) return code_reply(revealed.error());
    Json out = Json::object();
    // Made in place inside the reply, so no temporary copy is left unwiped.
    out["password"] = revealed->view();
    return out;
  });
}

PortalCommandResult portal_restore_prev(App& app, const UnlockGate& unlock, std::string_view host) {
  return guarded([&]() -> Json {
    auto restored = restore_previous_secret(app.keychain, app.clock, unlock, host);
    if (!restored) return code_reply(restored.error());
    // Uses the host of the restored row, not the argument as it was passed.
    start_requeue(app, restored->host);
    push_state(app);
    return portal_row_json(*restored);
  });
}

PortalCommandResult portal_remove(App& app, std::string_view host) {
  return guarded([&]() -> Json {
    remove_portal_secret(app.keychain, host);
    push_state(app);
    return nullptr;
  });
}

}  // namespace sorvin
