// Sets the process's umask for a scope and restores the previous one. The umask is process-wide: a test that
// uses this runs no other thread that creates files meanwhile.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <string>

namespace sorvin::test {

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

// The permission bits of `path` itself (a link's own, never its target's) in octal, "0700"; "missing" when
// they cannot be read.
inline std::string mode_of(const char* path) {
  struct stat st {};
  if (::lstat(path, &st) != 0) return "missing";
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

}  // namespace sorvin::test
