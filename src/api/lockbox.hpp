// The lockbox on the wire ("worker-register/lockbox/..."): uploading this computer's lockbox public key,
// pulling the sealed password drops and the server's notices about drops, acknowledging what became of each,
// and asking for the picks parked on a job site's sign-in to be queued again. Opening the drops is the
// lockbox module's; every call here goes through the retried pipeline.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/errors.hpp"
#include "common/json.hpp"

namespace sorvin {

class BackendClient;

inline constexpr std::uint32_t kLockboxPullLimit = 10;

using LockboxPublicKey = std::array<std::uint8_t, 32>;

struct LockboxKeyResponse {
  std::string key_id;

  static std::expected<LockboxKeyResponse, JsonError> from_json(const Json& value);
};

// One sealed drop, read as it came; its checks are the lockbox module's.
struct BoxRow {
  std::string box_id;
  std::string device_id;
  std::string key_id;
  std::string host;
  std::int64_t iat = 0;
  std::int64_t exp = 0;
  std::string enc;
  std::string ct;
  std::optional<std::string> origin;  // "phone" or "web"

  static std::expected<BoxRow, JsonError> from_json(const Json& value);
  friend bool operator==(const BoxRow&, const BoxRow&) = default;
};

// A drop that will never arrive.
struct LockboxNotice {
  std::string box_id;
  std::string host;
  std::string reason;  // "device_unpaired" and "expired" raise a panel notice

  static std::expected<LockboxNotice, JsonError> from_json(const Json& value);
  friend bool operator==(const LockboxNotice&, const LockboxNotice&) = default;
};

// Rows are read one by one: a drop that does not read is listed by its box id (acknowledged "malformed");
// a drop without a box id and a notice that does not read are skipped with a warning.
struct LockboxPullResponse {
  std::vector<BoxRow> boxes;
  std::vector<LockboxNotice> notices;
  std::vector<std::string> unreadable_boxes;
  // The box id of every drop that has one, read or not, in reply order: the acknowledgement's order.
  std::vector<std::string> box_order;

  static std::expected<LockboxPullResponse, JsonError> from_json(const Json& value);
};

enum class BoxOutcome {
  stored,
  superseded,
  not_asked,
  store_failed,
  wrong_device,
  wrong_key,
  expired,
  malformed,
  undecryptable,
};
std::string_view box_outcome_word(BoxOutcome outcome);

struct BoxAck {
  std::string box_id;
  BoxOutcome outcome = BoxOutcome::malformed;
};

struct LockboxAckResponse {
  std::uint32_t closed = 0;

  static std::expected<LockboxAckResponse, JsonError> from_json(const Json& value);
};

struct RequeuePortalParksResponse {
  Json requeued;  // null when absent; not used

  static std::expected<RequeuePortalParksResponse, JsonError> from_json(const Json& value);
};

// Request bodies, in written order.
Json lockbox_key_request_json(const LockboxPublicKey& public_key, std::string_view idempotency_key);
Json lockbox_pull_request_json();
Json lockbox_ack_request_json(const std::vector<BoxAck>& results,
                              const std::vector<std::string>& notices_seen, std::string_view idempotency_key);
Json requeue_portal_parks_request_json(std::string_view portal_host, std::string_view idempotency_key);

// "E_LOCKBOX_KEY_SET": the backend holds another key for this computer (re-pairing is the remedy).
std::expected<LockboxKeyResponse, ApiError> post_lockbox_key(const BackendClient& client,
                                                             const LockboxPublicKey& public_key);
std::expected<LockboxPullResponse, ApiError> post_lockbox_pull(const BackendClient& client);
// Callers send it only when `results` or `notices_seen` holds an entry.
std::expected<LockboxAckResponse, ApiError> post_lockbox_ack(const BackendClient& client,
                                                             const std::vector<BoxAck>& results,
                                                             const std::vector<std::string>& notices_seen);
std::expected<RequeuePortalParksResponse, ApiError> post_requeue_portal_parks(const BackendClient& client,
                                                                              std::string_view portal_host);
// post_requeue_portal_parks with a failure logged at warn; success is silent, and so is an unpaired client
// (nothing is sent).
void requeue_portal_parks(const BackendClient& client, std::string_view portal_host);

}  // namespace sorvin
