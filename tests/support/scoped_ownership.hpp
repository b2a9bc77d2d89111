// Stands in for who the worker is and for the user and group databases while it lives, so folders made at
// Debian's umask 002 with a private group, a shared group's and root's system folders can be set up with
// chown as CI runs (as root) without touching /etc. Groups are plain numbers: none needs to exist.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "common/folder_trust.hpp"

namespace sorvin::test {

// The private group of the person the tests stand in for, and a group other users share.
inline constexpr gid_t kPrivateGroup = 4242;
inline constexpr gid_t kSharedGroup = 4343;

class ScopedOwnership {
 public:
  // The worker runs as `uid`; kPrivateGroup is that user's private group and no other group is private.
  explicit ScopedOwnership(uid_t uid = ::geteuid()) {
    set_ownership_stand_in(OwnershipStandIn{
        uid, [uid](gid_t group, uid_t owner) { return group == kPrivateGroup && owner == uid; }});
  }
  ~ScopedOwnership() { set_ownership_stand_in(std::nullopt); }
  ScopedOwnership(const ScopedOwnership&) = delete;
  ScopedOwnership& operator=(const ScopedOwnership&) = delete;
};

}  // namespace sorvin::test
