#include "api/errors.hpp"

#include <nlohmann/json.hpp>

namespace sorvin {
namespace {

// Quoted with JSON escapes, so a control character in a backend's message cannot break a log line.
std::string json_quoted(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

ApiError ApiError::no_device_token() {
  ApiError error = coded(std::string(codes::kDeviceTokenInvalid), 401);
  error.not_sent_ = true;
  return error;
}

bool ApiError::device_token_refused() const {
  return !not_sent_ && code() == codes::kDeviceTokenInvalid;
}

std::string_view ApiError::code() const {
  if (const Coded* c = as_coded()) return c->code;
  if (is_unreachable()) return codes::kUnreachable;
  return codes::kInternal;
}

bool ApiError::retryable() const {
  if (is_unreachable()) return true;
  if (const Coded* c = as_coded()) return c->status == 429 || c->status >= 500;
  return false;
}

std::string ApiError::display() const {
  if (const Coded* c = as_coded()) return c->code;
  if (is_unreachable()) return "unreachable";
  return "malformed response";
}

std::string ApiError::debug() const {
  if (const Coded* c = as_coded()) {
    return fmt::format("Coded {{ code: {}, status: {}, message: {} }}", json_quoted(c->code), c->status,
                       c->message ? fmt::format("Some({})", json_quoted(*c->message)) : std::string("None"));
  }
  if (is_unreachable()) return "Unreachable";
  return "Malformed";
}

std::optional<std::uint16_t> ApiError::status() const {
  if (const Coded* c = as_coded()) return c->status;
  return std::nullopt;
}

}  // namespace sorvin
