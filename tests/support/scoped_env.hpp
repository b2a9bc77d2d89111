// Sets or unsets one environment variable for a scope and restores what it held before. Environment changes
// are not thread-safe: make them before a test starts threads.
#pragma once

#include <optional>
#include <string>

namespace sorvin::test {

class ScopedEnv {
 public:
  // Sets `name` to `value`, or unsets it when `value` is nullopt.
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace sorvin::test
