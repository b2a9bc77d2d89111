// How a backend call fails, and the "E_" codes every boundary of the worker speaks (backend, commands,
// panel).
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace sorvin {

// The whole code vocabulary. Codes are compared as whole, case-sensitive texts; the backend may send others,
// which are passed on unchanged.
namespace codes {
// Made by the backend client.
inline constexpr std::string_view kUnreachable = "E_UNREACHABLE";
inline constexpr std::string_view kInternal = "E_INTERNAL";
inline constexpr std::string_view kGatewayAuth = "E_GATEWAY_AUTH";
inline constexpr std::string_view kDeviceTokenInvalid = "E_DEVICE_TOKEN_INVALID";
inline constexpr std::string_view kRefreshFailed = "E_REFRESH_FAILED";
// Sent by the backend and acted on.
inline constexpr std::string_view kPairingInvalid = "E_PAIRING_INVALID";
inline constexpr std::string_view kDeviceLimit = "E_DEVICE_LIMIT";
inline constexpr std::string_view kRateLimit = "E_RATE_LIMIT";
inline constexpr std::string_view kHoldBudget = "E_HOLD_BUDGET";
inline constexpr std::string_view kHoldNotFound = "E_HOLD_NOT_FOUND";
inline constexpr std::string_view kRefillExhausted = "E_REFILL_EXHAUSTED";
inline constexpr std::string_view kHoldNotOpen = "E_HOLD_NOT_OPEN";
inline constexpr std::string_view kLockboxKeySet = "E_LOCKBOX_KEY_SET";
inline constexpr std::string_view kResumeNoBytes = "E_RESUME_NO_BYTES";
inline constexpr std::string_view kWorkshopState = "E_WORKSHOP_STATE";
inline constexpr std::string_view kBadRequest = "E_BAD_REQUEST";
// Made by the worker's own commands and tasks.
inline constexpr std::string_view kKeychain = "E_KEYCHAIN";
inline constexpr std::string_view kEngineUnavailable = "E_ENGINE_UNAVAILABLE";
inline constexpr std::string_view kSetupOffline = "E_SETUP_OFFLINE";
inline constexpr std::string_view kSetupDiskFull = "E_SETUP_DISK_FULL";
inline constexpr std::string_view kSetupFailed = "E_SETUP_FAILED";
inline constexpr std::string_view kAdapterFailed = "E_ADAPTER_FAILED";
inline constexpr std::string_view kReceiptRefused = "E_RECEIPT_REFUSED";
inline constexpr std::string_view kFileNotFound = "E_FILE_NOT_FOUND";
inline constexpr std::string_view kExtractFailed = "E_EXTRACT_FAILED";
inline constexpr std::string_view kEmptyText = "E_EMPTY_TEXT";
inline constexpr std::string_view kTooShort = "E_TOO_SHORT";
inline constexpr std::string_view kTooLong = "E_TOO_LONG";
inline constexpr std::string_view kUnsupportedFormat = "E_UNSUPPORTED_FORMAT";
inline constexpr std::string_view kApplyFailed = "E_APPLY_FAILED";
inline constexpr std::string_view kNotFound = "E_NOT_FOUND";
inline constexpr std::string_view kNoCrashRecorded = "E_NO_CRASH_RECORDED";
inline constexpr std::string_view kNoUpdatePending = "E_NO_UPDATE_PENDING";
inline constexpr std::string_view kUpdateBusy = "E_UPDATE_BUSY";
inline constexpr std::string_view kUpdateInstallFailed = "E_UPDATE_INSTALL_FAILED";
inline constexpr std::string_view kDevOnly = "E_DEV_ONLY";
}  // namespace codes

// The longest message a `Coded` failure keeps, in characters.
inline constexpr std::size_t kApiMessageMaxChars = 200;

// The failure of one backend call: a refusal with a code, no usable reply, or a 2xx reply that broke the
// contract. A value: returned and compared by code(), never thrown.
class ApiError {
 public:
  struct Coded {
    std::string code;
    std::uint16_t status = 0;
    std::optional<std::string> message;  // at most kApiMessageMaxChars characters
    friend bool operator==(const Coded&, const Coded&) = default;
  };
  struct Unreachable {
    friend bool operator==(const Unreachable&, const Unreachable&) = default;
  };
  struct Malformed {
    friend bool operator==(const Malformed&, const Malformed&) = default;
  };

  ApiError(Coded c) : v_(std::move(c)) {}
  ApiError(Unreachable u) : v_(u) {}
  ApiError(Malformed m) : v_(m) {}

  static ApiError coded(std::string code, std::uint16_t status,
                        std::optional<std::string> message = std::nullopt) {
    return Coded{std::move(code), status, std::move(message)};
  }
  static ApiError unreachable() { return Unreachable{}; }
  static ApiError malformed() { return Malformed{}; }
  // The refusal the client makes itself, sending nothing, when it holds no device token for an endpoint that
  // needs one. It reads as the backend's refusal of a token (E_DEVICE_TOKEN_INVALID, 401), but says nothing
  // about any token: the pairing may not be known yet (a locked keyring, a store that has not answered).
  static ApiError no_device_token();

  // True only when the backend refused the device token: never for no_device_token(), since only the
  // backend can reject a token.
  bool device_token_refused() const;

  // The code commands hand to the panel and tasks compare against.
  std::string_view code() const;
  // True for Unreachable and for Coded with status 429 or 500 and above.
  bool retryable() const;
  // The plain form for log lines and error texts: the code alone, "unreachable" or "malformed response".
  std::string display() const;
  // The variant name, and for Coded its members in declared order.
  std::string debug() const;

  const Coded* as_coded() const { return std::get_if<Coded>(&v_); }
  bool is_unreachable() const { return std::holds_alternative<Unreachable>(v_); }
  bool is_malformed() const { return std::holds_alternative<Malformed>(v_); }
  // The HTTP status of a Coded failure; nullopt for the others.
  std::optional<std::uint16_t> status() const;

  friend bool operator==(const ApiError&, const ApiError&) = default;

 private:
  std::variant<Coded, Unreachable, Malformed> v_;
  bool not_sent_ = false;  // made by the client for want of a device token
};

}  // namespace sorvin

// "{}" gives the display form.
template <>
struct fmt::formatter<sorvin::ApiError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const sorvin::ApiError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
