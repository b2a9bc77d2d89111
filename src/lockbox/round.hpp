// One lockbox round: pull up to ten sealed drops and the backend's notices about drops that will never come,
// open and store the drops, tell the person through the panel's notices, acknowledge every outcome and
// notice, then ask for the picks parked on each newly stored host's sign-in to be queued again.
//
// The pull loop starts rounds one at a time (its running mark). The round takes the state lock twice,
// briefly; never across a request, the key read or the opening.
#pragma once

#include <vector>

#include "api/lockbox.hpp"
#include "config/notices.hpp"
#include "lockbox/open_box.hpp"

namespace sorvin {

class App;

// The panel notices of one round, in the order they are raised.
struct RoundNotice {
  NoticeKind kind;
  NoticeSeverity severity;
  std::string title;
  std::optional<std::string> detail;
  std::optional<std::string> portal_host;
  bool always = false;  // never dropped by the duplicate window (the "replaced" warning)
  friend bool operator==(const RoundNotice&, const RoundNotice&) = default;
};
std::vector<RoundNotice> lockbox_round_notices(const std::vector<LockboxNotice>& notices,
                                               const std::vector<BoxResult>& results);

// How a round ended. A device token the backend refused at the pull is for the caller to hand on to the
// re-verification (with the context "worker-register"): the lockbox stands below the loops that own it.
enum class LockboxRoundEnd { done, device_token_refused };

LockboxRoundEnd lockbox_sync(App& app);

}  // namespace sorvin
