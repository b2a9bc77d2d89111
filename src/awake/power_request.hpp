// Asking the system not to sleep while the worker has work. The display may still turn off; only sleep is
// held off. A request is per holder: each keep-awake thread makes its own and ends only its own.
#pragma once

#include <chrono>
#include <memory>

namespace sorvin {

// A granted request; destroying it ends the request.
class PowerHold {
 public:
  virtual ~PowerHold() = default;
};

class PowerRequest {
 public:
  virtual ~PowerRequest() = default;
  // Asks the system to stay out of sleep while the hold lives. Nothing when the system cannot be asked
  // (failures are not the caller's concern: the worker runs on without keep-awake).
  virtual std::unique_ptr<PowerHold> begin_system_required() = 0;
  // True once the system refused a request: keep-awake cannot work here, whatever the setting says.
  virtual bool unavailable() const { return false; }
  // True once the system granted a request: keep-awake works here.
  virtual bool granted() const { return false; }
};

// The Linux request: a logind inhibitor lock ("sleep:idle", mode "block") over the system bus, held as the
// file descriptor logind hands back. Each call waits at most `call_timeout` for logind and never starts it.
// Without a system bus or logind it grants nothing and says so in the log once.
std::shared_ptr<PowerRequest> make_logind_power_request(std::chrono::milliseconds call_timeout);

}  // namespace sorvin
