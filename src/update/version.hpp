// Semantic versions (2.0): the release feed's version against the running one.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvin {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; build metadata is dropped
};

// "MAJOR.MINOR.PATCH[-pre][+build]" exactly: no leading "v", no leading zeros in numbers, no empty parts.
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence: numbers first, then a pre-release sorts before its release, identifiers compared one by one
// (numeric ones as numbers and below alphanumeric ones; a longer list wins a tie). Build metadata is ignored.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace sorvin
