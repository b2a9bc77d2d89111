// Opening lockbox drops: every check of a drop in a fixed order (the first failure names the outcome), the
// HPKE open with this computer's key, the payload read, then the store decision. Runs on one blocking thread
// per round; the opened passwords never leave it and are wiped as soon as the decision returns.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/lockbox.hpp"
#include "keychain/keychain.hpp"
#include "lockbox/store_decision.hpp"
#include "portal/index.hpp"

namespace sorvin {

struct BoxResult {
  std::string box_id;
  BoxOutcome outcome = BoxOutcome::malformed;
  std::optional<std::string> host;
  bool replaced = false;
  friend bool operator==(const BoxResult&, const BoxResult&) = default;
};

struct BoxOpenContext {
  std::string account_id;
  std::string device_id;
  std::int64_t now = 0;                    // Unix seconds, read once per round
  std::optional<LockboxKeyPair> key_pair;  // none: no usable key for this device
  std::set<std::string> asked_hosts;       // hosts whose sign-in wall waits for a password
  LockboxStore* store = nullptr;
  PortalSource default_source = PortalSource::Phone;
};

// Exactly 36 characters, "-" at 8, 13, 18 and 23, lower-case hexadecimal elsewhere.
bool is_canonical_uuid(std::string_view text);

// The additional data sealed with a drop: eight lines joined by "\n".
std::string lockbox_box_aad(std::string_view account_id, const BoxRow& box);

// One drop; none when the store decision deferred it.
std::optional<BoxResult> open_box(BoxOpenContext& context, const BoxRow& box);
// Every drop in order; deferred drops leave no entry. The key pair is wiped when this returns.
std::vector<BoxResult> open_all_boxes(BoxOpenContext context, const std::vector<BoxRow>& boxes);

}  // namespace sorvin
