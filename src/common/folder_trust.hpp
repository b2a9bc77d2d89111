// Whether a folder can be trusted with what the worker keeps or reads: a folder of the person's that only
// they (and their own private group, as Debian and Ubuntu give each user at umask 002) can write, or with
// `root_trusted` one root owns and only root can write (a system install).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace sorvin {

// The user the worker judges folders for: the process's effective user.
uid_t own_uid();

// Whether `group` is the private group of `owner`, the rule a secure shell uses on Debian: the group exists,
// it is the primary group of `owner` and of no other user, and it lists no member but `owner`.
bool is_private_group(gid_t group, uid_t owner);

// Why the folder `st` describes is not to be trusted: another user owns it ("it is owned by another user (uid
// N)", root's counting as the system's with `root_trusted`), or others can write it, or a group other than
// its owner's private group can ("group or others can write it (mode 0775)"). Nullopt when it passes.
std::optional<std::string> why_not_private_folder(const struct stat& st, bool root_trusted);

// Tests only: who the worker is and which groups are private to whom, instead of the process's user and the
// system's databases; nullopt puts those back.
struct OwnershipStandIn {
  uid_t uid = 0;
  std::function<bool(gid_t group, uid_t owner)> private_group;
};
void set_ownership_stand_in(std::optional<OwnershipStandIn> stand_in);

}  // namespace sorvin
