#include "common/folder_trust.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include "common/file_io.hpp"

namespace sorvin {
namespace {

std::mutex& stand_in_mutex() {
  static std::mutex mu;
  return mu;
}

std::optional<OwnershipStandIn>& stand_in() {
  static std::optional<OwnershipStandIn> facts;
  return facts;
}

// A buffer big enough for one database entry, growing while the lookup says it is too small.
template <class Lookup>
bool with_entry_buffer(Lookup lookup) {
  std::vector<char> buffer(4096);
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int rc = lookup(buffer);
    if (rc != ERANGE) return rc == 0;
    buffer.resize(buffer.size() * 4);
  }
  return false;
}

bool system_private_group(gid_t group, uid_t owner) {
  std::optional<std::vector<std::string>> members;
  with_entry_buffer([&](std::vector<char>& buffer) {
    struct group entry {};
    struct group* found = nullptr;
    const int rc = ::getgrgid_r(group, &entry, buffer.data(), buffer.size(), &found);
    if (rc == 0 && found != nullptr) {
      members.emplace();
      for (char** at = found->gr_mem; at != nullptr && *at != nullptr; ++at) members->emplace_back(*at);
    }
    return rc;
  });
  if (!members) return false;
  std::optional<std::string> owner_name;
  gid_t owner_group = 0;
  with_entry_buffer([&](std::vector<char>& buffer) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int rc = ::getpwuid_r(owner, &entry, buffer.data(), buffer.size(), &found);
    if (rc == 0 && found != nullptr) {
      owner_name = found->pw_name;
      owner_group = found->pw_gid;
    }
    return rc;
  });
  if (!owner_name || owner_group != group) return false;
  for (const std::string& member : *members) {
    if (member != *owner_name) return false;
  }
  // No other user may have it as their primary group. The walk of the user database is one process-wide
  // sequence, so it is taken one thread at a time.
  static std::mutex walk;
  std::lock_guard lock(walk);
  ::setpwent();
  bool alone = true;
  std::vector<char> buffer(4096);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int rc = ::getpwent_r(&entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE) {
      // Too long an entry to judge: the group is not known to be private.
      alone = false;
      break;
    }
    if (rc != 0 || found == nullptr) break;
    if (found->pw_gid == group && found->pw_uid != owner) {
      alone = false;
      break;
    }
  }
  ::endpwent();
  return alone;
}

}  // namespace

uid_t own_uid() {
  std::lock_guard lock(stand_in_mutex());
  return stand_in() ? stand_in()->uid : ::geteuid();
}

bool is_private_group(gid_t group, uid_t owner) {
  {
    std::lock_guard lock(stand_in_mutex());
    if (stand_in()) return stand_in()->private_group && stand_in()->private_group(group, owner);
  }
  return system_private_group(group, owner);
}

std::optional<std::string> why_not_private_folder(const struct stat& st, bool root_trusted) {
  const bool owner_passes = st.st_uid == own_uid() || (root_trusted && st.st_uid == 0);
  // The private group is looked up only for an owner that passes and a group that can write.
  const bool writers_pass =
      !owner_passes || ((st.st_mode & S_IWOTH) == 0 &&
                        ((st.st_mode & S_IWGRP) == 0 || is_private_group(st.st_gid, st.st_uid)));
  return ownership_refusal(st, owner_passes, writers_pass);
}

void set_ownership_stand_in(std::optional<OwnershipStandIn> facts) {
  std::lock_guard lock(stand_in_mutex());
  stand_in() = std::move(facts);
}

}  // namespace sorvin
