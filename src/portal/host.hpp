// The canonical job-site host: the one key of every stored job-site password, index row and lockbox drop.
// Only career sites hosted on the jobs domain have one; any other text has none.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sorvin {

// The third label of every job-site host.
inline constexpr std::string_view kJobsSiteDomainLabel = "myworkdayjobs";

// "tenant.wdN.<jobs label>.com" (lower case, N of one to three digits) from a posting link or a bare host:
// white space around it is trimmed, an "https" scheme (any case) and everything from the first "/", "?" or
// "#" after the host are dropped, and ASCII letters are lowered. Nothing for every other text: another
// scheme, white space, a backslash or a control character inside, user information or a port, or a host of
// another shape.
std::optional<std::string> workday_host(std::string_view text);

}  // namespace sorvin
