#include "portal/rows_changed.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace sorvin {
namespace {

struct Listener {
  std::mutex mu;
  std::shared_ptr<const std::function<void()>> call;
};

Listener& listener() {
  static Listener one;
  return one;
}

}  // namespace

PortalRowsListening::PortalRowsListening(std::function<void()> call) {
  auto shared = std::make_shared<const std::function<void()>>(std::move(call));
  token_ = shared.get();
  std::lock_guard lock(listener().mu);
  listener().call = std::move(shared);
}

PortalRowsListening::~PortalRowsListening() {
  std::lock_guard lock(listener().mu);
  // Only its own: a newer listener that replaced this one keeps listening.
  if (listener().call.get() == token_) listener().call.reset();
}

void portal_rows_changed() {
  std::shared_ptr<const std::function<void()>> call;
  {
    std::lock_guard lock(listener().mu);
    call = listener().call;
  }
  // Called outside the lock, so a listener that takes a while holds up no other change.
  if (call && *call) (*call)();
}

}  // namespace sorvin
