/*
 * Turns lockbox replies into structs, builds the request bodies, and posts them through
 * send_with_retry. Each from_json has record_object check the value, reads members through Fields,
 * and returns the struct only when finish() reports no error. The pull reply departs from that
 * all-or-nothing rule, since a row that fails costs only itself. Its box_order links the two
 * halves of an exchange: the caller pulls, settles each drop, then acknowledges by box id with one
 * BoxOutcome each. Nothing is remembered here between calls.
 */
#include "api/lockbox.hpp"

#include "api/client.hpp"
#include "api/record_read.hpp"
#include "api/reply.hpp"
#include "common/base64url.hpp"
#include "logging/log.hpp"

namespace sorvin {

using namespace records;

namespace {

// Relative paths, without host or leading slash; send_with_retry gets them together with the
// client.
constexpr std::string_view kKeyPath = "worker-register/lockbox/key";
constexpr std::string_view kPullPath = "worker-register/lockbox/pull";
constexpr std::string_view kAckPath = "worker-register/lockbox/ack";
constexpr std::string_view kRequeuePath = "worker-register/picks/requeue-portal-parks";

}  // namespace

std::expected<LockboxKeyResponse, JsonError> LockboxKeyResponse::from_json(const Json& value) {
  // Every reader here declares storage before obj and keeps it until the end, because obj is used
  // as a pointer and may refer to a value held in storage.
  Json storage;
  auto obj = record_object(value, "LockboxKeyResponse", {"key_id"}, storage);
  if (!obj) return std::unexpected(obj.error());
  Fields f(**obj, "LockboxKeyResponse");
  LockboxKeyResponse out;
  out.key_id = f.str("key_id");
  // The Fields readers hand back plain values even when a member is bad, so out must not leave the
  // function before finish() has been checked.
  if (auto r = f.finish(); !r) return std::unexpected(r.error());
  return out;
}

std::expected<BoxRow, JsonError> BoxRow::from_json(const Json& value) {
  Json storage;
  auto obj =
      record_object(value, "BoxRow",
                    {"box_id", "device_id", "key_id", "host", "iat", "exp", "enc", "ct", "origin"}, storage);
  if (!obj) return std::unexpected(obj.error());
  Fields f(**obj, "BoxRow");
  // The times are copied as numbers and the sealed parts as text: nothing here compares iat with
  // exp or decodes enc and ct. Only origin may be missing without failing the drop.
  BoxRow out;
  out.box_id = f.str("box_id");
  out.device_id = f.str("device_id");
  out.key_id = f.str("key_id");
  out.host = f.str("host");
  out.iat = f.i64("iat");
  out.exp = f.i64("exp");
  out.enc = f.str("enc");
  out.ct = f.str("ct");
  out.origin = f.opt_str("origin");
  if (auto r = f.finish(); !r) return std::unexpected(r.error());
  return out;
}

std::expected<LockboxNotice, JsonError> LockboxNotice::from_json(const Json& value) {
  Json storage;
  auto obj = record_object(value, "LockboxNotice", {"box_id", "host", "reason"}, storage);
  if (!obj) return std::unexpected(obj.error());
  Fields f(**obj, "LockboxNotice");
  LockboxNotice out;
  out.box_id = f.str("box_id");
  out.host = f.str("host");
  // Kept as text rather than an enum, so a reason this program does not know still reads and the
  // notice is not lost.
  out.reason = f.str("reason");
  if (auto r = f.finish(); !r) return std::unexpected(r.error());
  return out;
}

// The box id of a drop that did not read as a whole, when it has one that is a text.
std::optional<std::string> box_id_of_damaged_row(const Json& row) {
  Json storage;
  // This name list must stay the same as the one in BoxRow::from_json, so that both look at a row
  // in the same way.
  auto obj = record_object(
      row, "BoxRow", {"box_id", "device_id", "key_id", "host", "iat", "exp", "enc", "ct", "origin"}, storage);
  if (!obj || !(*obj)->is_object()) return std::nullopt;
  const auto it = (*obj)->find("box_id");
  // The id is tested by hand instead of through Fields, because the row has already failed there
  // and the other members no longer matter. An id that is a number gives nullopt; an empty text
  // still counts as an id.
  if (it == (*obj)->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Each row is read on its own: one damaged drop or notice must not make the others unreachable for good.
std::expected<LockboxPullResponse, JsonError> LockboxPullResponse::from_json(const Json& value) {
  Json storage;
  auto obj = record_object(value, "LockboxPullResponse", {"boxes", "notices"}, storage);
  if (!obj) return std::unexpected(obj.error());
  Fields f(**obj, "LockboxPullResponse");
  // A missing list stays a null pointer and leaves its vectors empty. The pointers refer to data
  // owned by value, storage or f, so they are used only inside this function, and only after
  // finish() has passed.
  const Json* boxes = f.has("boxes") ? &f.array("boxes") : nullptr;
  const Json* notices = f.has("notices") ? &f.array("notices") : nullptr;
  if (auto r = f.finish(); !r) return std::unexpected(r.error());
  LockboxPullResponse out;
  if (boxes != nullptr) {
    // Rows b1 (good), b2 (damaged), one without an id, then b3 (good) give boxes b1 and b3,
    // unreadable_boxes b2, and box_order b1, b2, b3.
    for (const Json& row : *boxes) {
      auto box = BoxRow::from_json(row);
      if (box) {
        // The id is copied before the row is moved; the other way round, box_order would receive a
        // moved-from string.
        out.box_order.push_back(box->box_id);
        out.boxes.push_back(std::move(*box));
      } else if (auto id = box_id_of_damaged_row(row)) {
        log::warn(kApiLogTarget, "lockbox pull: drop {} does not read ({})", *id, box.error().message);
        // Copy first, move second, as above. The id goes in both lists so that the damaged drop
        // keeps its place in the acknowledgement.
        out.box_order.push_back(*id);
        out.unreadable_boxes.push_back(std::move(*id));
      } else {
        log::warn(kApiLogTarget, "lockbox pull: skipped a drop without a box id ({})", box.error().message);
      }
    }
  }
  if (notices != nullptr) {
    for (const Json& row : *notices) {
      auto notice = LockboxNotice::from_json(row);
      if (notice) {
        out.notices.push_back(std::move(*notice));
      } else {
        log::warn(kApiLogTarget, "lockbox pull: skipped a notice that does not read ({})",
                  notice.error().message);
      }
    }
  }
  return out;
}

std::string_view box_outcome_word(BoxOutcome outcome) {
  // These words go on the wire as "outcome", so changing one changes the protocol. There is no
  // default case, which lets a compiler warn when a new enumerator has no word.
  switch (outcome) {
    case BoxOutcome::stored:
      return "stored";
    case BoxOutcome::superseded:
      return "superseded";
    case BoxOutcome::not_asked:
      return "not_asked";
    case BoxOutcome::store_failed:
      return "store_failed";
    case BoxOutcome::wrong_device:
      return "wrong_device";
    case BoxOutcome::wrong_key:
      return "wrong_key";
    case BoxOutcome::expired:
      return "expired";
    case BoxOutcome::malformed:
      return "malformed";
    case BoxOutcome::undecryptable:
      return "undecryptable";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "malformed";
}

std::expected<LockboxAckResponse, JsonError> LockboxAckResponse::from_json(const Json& value) {
  Json storage;
  auto obj = record_object(value, "LockboxAckResponse", {"closed"}, storage);
  if (!obj) return std::unexpected(obj.error());
  Fields f(**obj, "LockboxAckResponse");
  LockboxAckResponse out;
  // 0 is the fallback, so a reply without the count is still a success.
  out.closed = def_u32(f, "closed", 0);
  if (auto r = f.finish(); !r) return std::unexpected(r.error());
  return out;
}

std::expected<RequeuePortalParksResponse, JsonError> RequeuePortalParksResponse::from_json(
    const Json& value) {
  Json storage;
  auto obj = record_object(value, "RequeuePortalParksResponse", {"requeued"}, storage);
  if (!obj) return std::unexpected(obj.error());
  Fields f(**obj, "RequeuePortalParksResponse");
  RequeuePortalParksResponse out;
  // Copied with no check of its type, so the call does not depend on its shape.
  if (const Json* v = f.opt_any("requeued")) out.requeued = *v;
  if (auto r = f.finish(); !r) return std::unexpected(r.error());
  return out;
}

Json lockbox_key_request_json(const LockboxPublicKey& public_key, std::string_view idempotency_key) {
  Json out = Json::object();
  // JSON has no byte type, so the 32 raw bytes travel as base64url text.
  out["public_key"] = base64url_encode(public_key);
  out["idempotency_key"] = std::string(idempotency_key);
  return out;
}

// Takes no arguments, and is the one request body here without an idempotency key: every pull
// sends the same limit of 10.
Json lockbox_pull_request_json() {
  Json out = Json::object();
  out["limit"] = kLockboxPullLimit;
  return out;
}

Json lockbox_ack_request_json(const std::vector<BoxAck>& results,
                              const std::vector<std::string>& notices_seen,
                              std::string_view idempotency_key) {
  // Made an array up front so that an acknowledgement of notices alone sends "results" as [] and
  // not null. An entry for b1 that was stored becomes {"box_id":"b1","outcome":"stored"}, and
  // entries keep the caller's order.
  Json rows = Json::array();
  for (const auto& r : results) {
    Json row = Json::object();
    row["box_id"] = r.box_id;
    row["outcome"] = std::string(box_outcome_word(r.outcome));
    rows.push_back(std::move(row));
  }
  Json out = Json::object();
  out["results"] = std::move(rows);
  out["notices_seen"] = notices_seen;
  out["idempotency_key"] = std::string(idempotency_key);
  return out;
}

Json requeue_portal_parks_request_json(std::string_view portal_host, std::string_view idempotency_key) {
  Json out = Json::object();
  out["portal_host"] = std::string(portal_host);
  out["idempotency_key"] = std::string(idempotency_key);
  return out;
}

std::expected<LockboxKeyResponse, ApiError> post_lockbox_key(const BackendClient& client,
                                                             const LockboxPublicKey& public_key) {
  // The idempotency key is drawn once, before the retries begin, so each attempt carries the same
  // one. A key made per attempt would make a repeat look like a new request. The acknowledgement
  // and requeue calls follow the same pattern.
  const RequestBody body = lockbox_key_request_json(public_key, new_idempotency_key());
  return send_with_retry<LockboxKeyResponse>(client, kKeyPath, body, true);
}

std::expected<LockboxPullResponse, ApiError> post_lockbox_pull(const BackendClient& client) {
  return send_with_retry<LockboxPullResponse>(client, kPullPath, lockbox_pull_request_json(), true);
}

std::expected<LockboxAckResponse, ApiError> post_lockbox_ack(const BackendClient& client,
                                                             const std::vector<BoxAck>& results,
                                                             const std::vector<std::string>& notices_seen) {
  // Emptiness is not tested here: two empty lists would still be posted, so the caller decides
  // whether there is anything to send.
  const RequestBody body = lockbox_ack_request_json(results, notices_seen, new_idempotency_key());
  return send_with_retry<LockboxAckResponse>(client, kAckPath, body, true);
}

std::expected<RequeuePortalParksResponse, ApiError> post_requeue_portal_parks(const BackendClient& client,
                                                                              std::string_view portal_host) {
  const RequestBody body = requeue_portal_parks_request_json(portal_host, new_idempotency_key());
  return send_with_retry<RequeuePortalParksResponse>(client, kRequeuePath, body, true);
}

void requeue_portal_parks(const BackendClient& client, std::string_view portal_host) {
  // An unpaired computer has no parks to requeue: nothing is sent and nothing logged.
  if (!client.device_token()) return;
  // Best effort: the caller gets no result and cannot tell a failure from a success. The log line
  // holds the error's code alone, without the portal host.
  if (auto r = post_requeue_portal_parks(client, portal_host); !r) {
    log::warn(kApiLogTarget, "requeue_portal_parks failed: {}", r.error().code());
  }
}

}  // namespace sorvin
