#include "portal/signing_in_hosts.hpp"

namespace sorvin {

void SigningInHosts::add(std::string_view host) {
  std::lock_guard lock(mu_);
  hosts_.emplace(host);
}

void SigningInHosts::remove(std::string_view host) {
  std::lock_guard lock(mu_);
  hosts_.erase(std::string(host));
}

std::set<std::string> SigningInHosts::snapshot() const {
  std::lock_guard lock(mu_);
  return hosts_;
}

SigningInHosts& signing_in_hosts() {
  static SigningInHosts hosts;
  return hosts;
}

}  // namespace sorvin
