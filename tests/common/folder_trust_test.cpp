// Which folders count as private: the person's own that only they and their own private group can write
// (Debian's umask 002), and root's system folders where they are trusted. Judged from the folder's owner,
// group and mode, with the user and group databases stood in for.
#include "common/folder_trust.hpp"

#include <grp.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/scoped_ownership.hpp"

namespace sorvin {
namespace {

constexpr uid_t kPerson = 1000;

struct stat folder(uid_t owner, gid_t group, mode_t mode) {
  struct stat st {};
  st.st_uid = owner;
  st.st_gid = group;
  st.st_mode = S_IFDIR | mode;
  return st;
}

TEST(FolderTrust, APersonsFolderMayBeWrittenByTheirOwnPrivateGroupOnly) {
  test::ScopedOwnership as(kPerson);
  struct Case {
    const char* name;
    struct stat st;
    bool root_trusted;
    std::optional<std::string> why;
  };
  const Case cases[] = {
      {"private", folder(kPerson, test::kPrivateGroup, 0700), false, std::nullopt},
      {"made at umask 022", folder(kPerson, test::kSharedGroup, 0755), false, std::nullopt},
      {"made at umask 002 with the private group", folder(kPerson, test::kPrivateGroup, 0775), false,
       std::nullopt},
      {"a shared group can write", folder(kPerson, test::kSharedGroup, 0775), false,
       "group or others can write it (mode 0775)"},
      {"others can write", folder(kPerson, test::kPrivateGroup, 0777), false,
       "group or others can write it (mode 0777)"},
      {"another user's", folder(65534, 65534, 0700), true, "it is owned by another user (uid 65534)"},
      {"root's, where only the person's count", folder(0, 0, 0755), false,
       "it is owned by another user (uid 0)"},
      {"root's system folder", folder(0, 0, 0755), true, std::nullopt},
      {"root's, a shared group can write", folder(0, test::kSharedGroup, 0775), true,
       "group or others can write it (mode 0775)"},
      {"root's, the person's private group can write", folder(0, test::kPrivateGroup, 0775), true,
       "group or others can write it (mode 0775)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(why_not_private_folder(c.st, c.root_trusted), c.why);
  }
}

// Without a stand-in the system's databases answer: a group that does not exist, or one that is not the
// owner's primary group, is no one's private group.
TEST(FolderTrust, TheSystemsDatabasesAnswerWithoutAStandIn) {
  gid_t unused = 48000;
  while (::getgrgid(unused) != nullptr) ++unused;
  EXPECT_FALSE(is_private_group(unused, ::geteuid()));
  if (const struct group* nogroup = ::getgrnam("nogroup")) {
    EXPECT_FALSE(is_private_group(nogroup->gr_gid, ::geteuid()));
  }
  EXPECT_EQ(own_uid(), ::geteuid());
}

}  // namespace
}  // namespace sorvin
