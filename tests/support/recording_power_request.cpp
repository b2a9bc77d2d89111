/*
 * Hands out numbered holds and logs the thread that begins and destroys each, waking waiters on
 * both changes. A hold keeps a reference to its request, so the request must outlive it.
 */
#include "support/recording_power_request.hpp"

namespace sorvin::test {

class RecordingPowerRequest::Hold final : public PowerHold {
 public:
  Hold(RecordingPowerRequest& owner, int id) : owner_(owner), id_(id) {}
  ~Hold() override { owner_.ended(id_); }

 private:
  RecordingPowerRequest& owner_;
  int id_;
};

std::unique_ptr<PowerHold> RecordingPowerRequest::begin_system_required() {
  std::lock_guard lock(mu_);
  // Numbers start at 1 and are not reused: after two begins and one end, the next hold is 3 while
  // active_ becomes 2.
  const int id = ++begun_;
  ++active_;
  events_.push_back(Event{Event::Kind::Begin, id, std::this_thread::get_id()});
  cv_.notify_all();
  return std::make_unique<Hold>(*this, id);
}

void RecordingPowerRequest::ended(int hold) {
  std::lock_guard lock(mu_);
  --active_;
  events_.push_back(Event{Event::Kind::End, hold, std::this_thread::get_id()});
  cv_.notify_all();
}

std::vector<RecordingPowerRequest::Event> RecordingPowerRequest::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

int RecordingPowerRequest::active() const {
  std::lock_guard lock(mu_);
  return active_;
}

int RecordingPowerRequest::begun() const {
  std::lock_guard lock(mu_);
  return begun_;
}

bool RecordingPowerRequest::wait_active(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Waits for an exact value because active_ also falls; begun_ only grows, so wait_begun can
  // accept a count already past n.
  return cv_.wait_for(lock, timeout, [&] { return active_ == n; });
}

bool RecordingPowerRequest::wait_begun(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return begun_ >= n; });
}

}  // namespace sorvin::test
