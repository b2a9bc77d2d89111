// Receipts ("worker-receipt"): every finished pick ends with one. A submit files the engine's own result
// object, completed by the worker (its time members checked, the pick and hold ids, the idempotency key, the
// withdraw URL, a wall met after the submit click); a hand-off files a fixed five-member object. Both bodies
// are written with their members in byte order of the names.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "api/errors.hpp"
#include "common/json.hpp"
#include "common/time.hpp"

namespace sorvin {

class BackendClient;

// The wall words a caller reports after the submit click.
inline constexpr std::string_view kPostClickEmailCodeWall = "email_code_wall";
inline constexpr std::string_view kPostClickCaptcha = "captcha";

// The failure of post_receipt before anything was sent.
inline constexpr std::string_view kReceiptNotAnObject = "the engine did not return an object";

struct ReceiptResponse {
  std::string receipt_id;
  std::optional<std::string> upload_url;
  // The backend had this pick's receipt already and answers with that one (false when absent).
  bool replayed = false;

  static std::expected<ReceiptResponse, JsonError> from_json(const Json& value);
};

struct HandoffReceiptResponse {
  bool ok = false;
  std::optional<std::string> pick_id;
  std::optional<std::string> status;
  bool replayed = false;

  static std::expected<HandoffReceiptResponse, JsonError> from_json(const Json& value);
};

// True for "ts" and names of at least three characters ending in "_ts".
bool is_receipt_time_member(std::string_view name);
// True when `text` is an RFC 3339 date-time: date, "T", "t" or a space, time with an optional fraction, then
// "Z" or a numeric offset, nothing after.
bool is_rfc3339_date_time(std::string_view text);

// The submit receipt's body from the engine's `result` (which must be an object): its time members
// normalised to `now` (each replacement logged at warn), pick_id, hold_id (null when the pick was not held),
// the key, the withdraw URL when given, the post-click wall; every object's members in byte order.
std::expected<Json, std::string> receipt_body(const Json& result, std::string_view pick_id,
                                              const std::optional<std::string>& hold_id,
                                              const std::optional<std::string>& withdraw_url,
                                              const std::optional<std::string>& post_click_wall,
                                              std::string_view idempotency_key, SysTime now);

// {clicked, hold_id, idempotency_key, outcome, pick_id} in that order.
Json handoff_receipt_body(std::string_view pick_id, const std::optional<std::string>& hold_id,
                          std::string_view idempotency_key);

// A failure of post_receipt: the engine's result was not an object (nothing sent), or the call failed.
using ReceiptError = std::variant<std::string, ApiError>;
std::string receipt_error_text(const ReceiptError& error);

std::expected<ReceiptResponse, ReceiptError> post_receipt(const BackendClient& client, const Json& result,
                                                          std::string_view pick_id,
                                                          const std::optional<std::string>& hold_id,
                                                          const std::optional<std::string>& withdraw_url,
                                                          const std::optional<std::string>& post_click_wall);
std::expected<HandoffReceiptResponse, ApiError> post_handoff_receipt(
    const BackendClient& client, std::string_view pick_id, const std::optional<std::string>& hold_id);

// Whether a failed receipt counts as the backend refusing it: a Coded failure with status 400 to 499 other
// than 401 and 429.
bool is_receipt_refusal(const ApiError& error);

}  // namespace sorvin
