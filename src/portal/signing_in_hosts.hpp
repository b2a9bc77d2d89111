// The job-site hosts a fill run is signing in to right now, behind their own lock: the fill run adds the
// host of the stored password it sends and removes it when the run ends; the password list shows those rows
// as "signing_in".
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace sorvin {

class SigningInHosts {
 public:
  void add(std::string_view host);
  void remove(std::string_view host);
  std::set<std::string> snapshot() const;

 private:
  mutable std::mutex mu_;
  std::multiset<std::string> hosts_;  // a host once per fill signing in to it
};

// The process's one set.
SigningInHosts& signing_in_hosts();

}  // namespace sorvin
