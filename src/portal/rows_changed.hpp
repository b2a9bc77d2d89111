// Who hears that the job-site password rows may read differently (the index written, a sign-in begun or
// ended), so that a panel showing them asks for them again then, rather than on a timer.
#pragma once

#include <functional>

namespace sorvin {

// While it lives, `listener` is called after each such change, on the thread that made it. One at a time: a
// newer one replaces it. It may be called while the index's lock is held: it must not write the index.
class PortalRowsListening {
 public:
  explicit PortalRowsListening(std::function<void()> listener);
  ~PortalRowsListening();
  PortalRowsListening(const PortalRowsListening&) = delete;
  PortalRowsListening& operator=(const PortalRowsListening&) = delete;

 private:
  const void* token_;
};

// Tells the listener, if one listens.
void portal_rows_changed();

}  // namespace sorvin
