// The two fixed labels of the lockbox. The backend and every sealer (phone, web) hash and seal with the same
// bytes, so each is defined once, here, and used by the worker, the stand-in backend and the tests alike.
#pragma once

#include <string_view>

namespace sorvin {

// Domain separation for the key digest (key id and lock code): exactly 21 bytes.
inline constexpr std::string_view kLockboxKeyIdLabel = "sorvin-lockbox-key-v1";
// The HPKE info of every drop and the first line of its additional data: exactly 17 bytes.
inline constexpr std::string_view kLockboxInfoLabel = "sorvin-lockbox-v1";

static_assert(kLockboxKeyIdLabel.size() == 21);
static_assert(kLockboxInfoLabel.size() == 17);

}  // namespace sorvin
