#include "panel/unpair.hpp"

#include <exception>

#include "logging/log.hpp"
#include "portal/password_commands.hpp"
#include "state/app.hpp"
#include "worker/ack_loop.hpp"
#include "worker/device_token.hpp"
#include "worker/hold_decisions.hpp"

namespace sorvin {

shell::CommandResult unpair_this_computer(App& app, bool forget_passwords) {
  {
    auto state = app.state->lock();
    unpair_device(app, *state, true);
  }
  // The picks kept on disk were the ended pairing's: no later pairing fills them.
  let_go_of_kept_picks();
  forget_left_holds(*app.state);
  if (forget_passwords) {
    // Runs on this task's own thread, no lock held; a failure that escapes it is this command's failure.
    try {
      forget_all_portal_secrets(app.keychain);
    } catch (const std::exception& e) {
      log::warn(kLogRoot, "forgetting the job site passwords did not finish: {}", e.what());
      return std::unexpected(std::string("E_INTERNAL"));
    } catch (...) {
      log::warn(kLogRoot, "forgetting the job site passwords did not finish");
      return std::unexpected(std::string("E_INTERNAL"));
    }
  }
  push_state(app);
  return Json(nullptr);
}

}  // namespace sorvin
