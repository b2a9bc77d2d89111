#include "portal/signing_in_hosts.hpp"

#include "portal/rows_changed.hpp"

namespace sorvin {

void SigningInHosts::add(std::string_view host) {
  {
    std::lock_guard lock(mu_);
    hosts_.emplace(host);
  }
  portal_rows_changed();
}

void SigningInHosts::remove(std::string_view host) {
  // One fill's end takes away only its own mark: another fill may still be signing in to the same site.
  {
    std::lock_guard lock(mu_);
    auto it = hosts_.find(std::string(host));
    if (it == hosts_.end()) return;
    hosts_.erase(it);
  }
  portal_rows_changed();
}

std::set<std::string> SigningInHosts::snapshot() const {
  std::lock_guard lock(mu_);
  return std::set<std::string>(hosts_.begin(), hosts_.end());
}

SigningInHosts& signing_in_hosts() {
  static SigningInHosts hosts;
  return hosts;
}

}  // namespace sorvin
