// Where a GLib async callback of a test writes its outcome.
#pragma once

#include <glib.h>

#include <memory>
#include <utility>

namespace sorvin::shell {

// The callback owns a share of the outcome, so a reply that comes after the test gave up waiting (its event
// deadline passed on a loaded machine) still lands in live memory, not in a stack frame that has returned.
template <class Outcome>
class AsyncSlot {
 public:
  AsyncSlot() : outcome_(std::make_shared<Outcome>()) {}

  Outcome& operator*() const { return *outcome_; }
  Outcome* operator->() const { return outcome_.get(); }

  // The user data to pass with the call; the callback gives it back with `take`, exactly once.
  gpointer share() const { return new std::shared_ptr<Outcome>(outcome_); }
  static std::shared_ptr<Outcome> take(gpointer data) {
    std::unique_ptr<std::shared_ptr<Outcome>> held(static_cast<std::shared_ptr<Outcome>*>(data));
    return std::move(*held);
  }

 private:
  std::shared_ptr<Outcome> outcome_;
};

}  // namespace sorvin::shell
