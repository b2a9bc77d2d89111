// Ids that come from the backend or the engine and become part of a local path (a staging folder, a file
// name) only when they are plain: 1 to 128 characters of A-Z a-z 0-9 "_" "-", and not "last-parked" (the
// snapshot folder kept apart). Anything else could climb out of its folder or land on a kept one.
#pragma once

#include <cstddef>
#include <string_view>

namespace sorvin {

inline constexpr std::size_t kMaxPathIdChars = 128;

bool is_plain_path_id(std::string_view id);

}  // namespace sorvin
