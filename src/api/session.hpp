// The person's user session, which the database remote procedures ("rest/v1/rpc") need instead of the device
// token: where it is held (shared by every copy of the client), how a call gets an access token with more
// than five minutes left, renewal with the refresh token, a brand-new session through the device token, and
// the start-up task that renews the refresh token stored at the last run.
//
//   auto token = user_access_token(client);   // refreshes or asks for a new session when needed
//   if (!token) return std::unexpected(token.error());
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/secret.hpp"
#include "logging/redact.hpp"

namespace sorvin {

class ApiError;
class BackendClient;
class Keychain;

struct WorkerSession {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_at = 0;  // Unix seconds

  static std::expected<WorkerSession, JsonError> from_json(const Json& value);
  friend bool operator==(const WorkerSession&, const WorkerSession&) = default;
};

struct RefreshTokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> expires_in;

  static std::expected<RefreshTokenResponse, JsonError> from_json(const Json& value);
};

// An access token is used only while it has more than this left.
inline constexpr std::chrono::seconds kSessionRenewMargin{300};
// The life of a refreshed session whose reply names no expiry.
inline constexpr std::chrono::seconds kSessionDefaultLife{3600};

// Stores a refresh token in the credential store (with the store's deadline); the error is the text logged.
using RefreshTokenWriter = std::function<std::expected<void, std::string>(const SecretString& refresh_token)>;

// The session slot every copy of one BackendClient shares. Its lock is held only to copy or replace the
// session, never across a request or a credential-store call.
class UserSession {
 public:
  UserSession() = default;
  UserSession(const UserSession&) = delete;
  UserSession& operator=(const UserSession&) = delete;

  std::optional<WorkerSession> current() const;
  void install(WorkerSession session);
  // Unpairing drops the session together with the device token.
  void clear();

  // True only while the start-up task waits, past its deadline, for the stored refresh token.
  bool read_pending() const { return read_pending_.load(); }
  void set_read_pending(bool pending) { read_pending_.store(pending); }

  // Set once at start-up (and by tests); without a writer refresh tokens are kept in memory only.
  void set_token_writer(RefreshTokenWriter writer);
  RefreshTokenWriter token_writer() const;
  // The clock "now" is read from (the real one unless a test sets another). Set before any use.
  void set_clock(Clock& clock);
  Clock& clock() const;

 private:
  mutable std::mutex mu_;
  std::optional<WorkerSession> session_;
  // Neither token has a shape the redactor knows: masked by value while they are the installed session.
  RedactedSecret access_mask_;
  RedactedSecret refresh_mask_;
  std::atomic<bool> read_pending_{false};
  RefreshTokenWriter writer_;
  Clock* clock_ = &real_clock();
};

// The writer production uses: the "user-session" entry of the worker's credential service, each token kept
// with the address of the backend `base_url` that issued it.
RefreshTokenWriter keychain_refresh_token_writer(const Keychain& keychain, std::string base_url);

// Unix seconds of the session's clock, 0 before 1970.
std::int64_t session_now(const UserSession& session);

// An access token valid for more than 300 s: the held one, else a refreshed one, else a new session's. With
// no session held while the start-up read is still pending, fails with E_UNREACHABLE and sends nothing.
std::expected<std::string, ApiError> user_access_token(const BackendClient& client);

// One token refresh ("auth/v1/token?grant_type=refresh_token"); on success the new session is installed.
std::expected<void, ApiError> refresh_user_session(const BackendClient& client,
                                                   std::string_view refresh_token);

// A new session from "worker-register/session" with the device token; installs it and returns its access
// token.
std::expected<std::string, ApiError> post_worker_session(const BackendClient& client);

// Stores the refresh token (a failure or time-out is only logged), then installs the session in memory
// whatever the store said.
void persist_session_token(UserSession& session, std::string access_token, std::string refresh_token,
                           std::int64_t expires_at);

// The start-up task: reads the stored refresh token (with the read deadline; past it, calls that need a
// token fail fast until the late answer arrives) and refreshes it once, only with the backend that issued
// it. Takes its own copy of the client.
void refresh_session_at_startup(BackendClient client, const Keychain& keychain, std::stop_token stop = {});

}  // namespace sorvin
