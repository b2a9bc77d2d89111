/*
 * Hands out access tokens by trying the session in memory first, then its refresh token, then a
 * new registration. Both network routes finish in persist_session_token, which offers the refresh
 * token to the configured writer and then replaces the session in the slot the client shares.
 * UserSession guards that slot with a mutex and gives out copies, so requests and store writes run
 * without the lock. Each operation dereferences client.session(), so the client must have a slot
 * before it is called.
 */
#include "api/session.hpp"

#include <algorithm>
#include <limits>

#include "api/client.hpp"
#include "api/http.hpp"
#include "api/record_read.hpp"
#include "api/reply.hpp"
#include "common/uuid.hpp"
#include "logging/log.hpp"

namespace sorvin {

// The field readers return plain values, so a misfit shows only in finish(). `out` must not be
// used before that check has passed.
std::expected<WorkerSession, JsonError> WorkerSession::from_json(const Json& value) {
  Json storage;
  auto obj = record_object(value, "WorkerSession", {"access_token", "refresh_token", "expires_at"}, storage);
  if (!obj) return std::unexpected(obj.error());
  Fields f(**obj, "WorkerSession");
  WorkerSession out;
  out.access_token = f.str("access_token");
  out.refresh_token = f.str("refresh_token");
  out.expires_at = f.i64("expires_at");
  if (auto r = f.finish(); !r) return std::unexpected(r.error());
  return out;
}

std::expected<RefreshTokenResponse, JsonError> RefreshTokenResponse::from_json(const Json& value) {
  Json storage;
  auto obj = record_object(value, "RefreshTokenResponse",
                           {"access_token", "refresh_token", "expires_at", "expires_in"}, storage);
  if (!obj) return std::unexpected(obj.error());
  Fields f(**obj, "RefreshTokenResponse");
  RefreshTokenResponse out;
  out.access_token = f.str("access_token");
  out.refresh_token = f.str("refresh_token");
  // Both expiry forms are optional here; refresh_user_session decides which one counts and what
  // applies when neither came.
  out.expires_at = f.opt_i64("expires_at");
  out.expires_in = f.opt_i64("expires_in");
  if (auto r = f.finish(); !r) return std::unexpected(r.error());
  return out;
}

// ---- the shared slot ----

std::optional<WorkerSession> UserSession::current() const {
  std::lock_guard lock(mu_);
  return session_;
}

void UserSession::install(WorkerSession session) {
  // The masks are made while the argument still owns its tokens; after the move below there would
  // be nothing left to mask. Making them before the lock also keeps the locked part down to three
  // moves.
  RedactedSecret access(session.access_token);
  RedactedSecret refresh(session.refresh_token);
  std::lock_guard lock(mu_);
  session_ = std::move(session);
  access_mask_ = std::move(access);
  refresh_mask_ = std::move(refresh);
}

void UserSession::clear() {
  std::lock_guard lock(mu_);
  // Only the session and its masks go. The writer, the clock and the pending flag stay, so a later
  // install works without setting the slot up again.
  session_.reset();
  access_mask_ = RedactedSecret();
  refresh_mask_ = RedactedSecret();
}

void UserSession::set_token_writer(RefreshTokenWriter writer) {
  std::lock_guard lock(mu_);
  writer_ = std::move(writer);
}

// Returns a copy, so the caller runs the writer after the lock is released and a slow store cannot
// block readers of the session.
RefreshTokenWriter UserSession::token_writer() const {
  std::lock_guard lock(mu_);
  return writer_;
}

void UserSession::set_clock(Clock& clock) {
  std::lock_guard lock(mu_);
  clock_ = &clock;
}

Clock& UserSession::clock() const {
  std::lock_guard lock(mu_);
  return *clock_;
}

std::int64_t session_now(const UserSession& session) {
  return std::max<std::int64_t>(0, unix_seconds(session.clock().utc_now()));
}

// ---- operations ----

void persist_session_token(UserSession& session, std::string access_token, std::string refresh_token,
                           std::int64_t expires_at) {
  // An empty writer tests false and skips the store. The text must be read here, before the move
  // into install() takes it.
  if (const RefreshTokenWriter writer = session.token_writer()) {
    const SecretString stored(std::string_view{refresh_token});
    if (auto r = writer(stored); !r) {
      log::warn(kApiLogTarget, "could not persist the worker's user-session refresh token: {}", r.error());
    }
  }
  session.install(WorkerSession{std::move(access_token), std::move(refresh_token), expires_at});
}

std::expected<void, ApiError> refresh_user_session(const BackendClient& client,
                                                   std::string_view refresh_token) {
  Json payload = Json::object();
  payload["refresh_token"] = std::string(refresh_token);
  std::string body = dump_json(payload);

  HttpRequest request;
  request.method = "POST";
  request.url = client.base_url() + "/auth/v1/token?grant_type=refresh_token";
  request.body = body;
  request.headers.push_back({"content-type", "application/json"});
  if (const auto& key = client.anon_key()) set_apikey_header(request, *key);

  auto reply = client.http().perform(request);
  // The body holds the refresh token. Wiping it ahead of the first return covers failed calls as
  // well as good ones.
  wipe(body);
  if (!reply) {
    log::debug(kApiLogTarget, "auth refresh: transport error ({})", transport_error_kind(reply.error()));
    return std::unexpected(ApiError::unreachable());
  }
  // Tested before the status, so a reply whose body broke off gives the body error even when its
  // status was a refusal.
  if (reply->body_failure) {
    return std::unexpected(body_failure_error("auth refresh", request, *reply->body_failure));
  }
  if (reply->status < 200 || reply->status > 299) {
    log::info(kApiLogTarget, "auth refresh: {}", reply->status);
    return std::unexpected(ApiError::coded(std::string(codes::kRefreshFailed), reply->status));
  }
  auto parsed = read_reply<RefreshTokenResponse>(reply->body);
  // Wiped before the parse result is looked at, because a reply that does not parse may still
  // contain tokens.
  wipe(reply->body);
  if (!parsed) return std::unexpected(ApiError::malformed());

  UserSession& session = *client.session();
  const std::int64_t now = session_now(session);
  // An absolute expires_at wins over expires_in, and the default life applies when both are
  // missing. With now at 1000, an expires_in of 600 gives 1600 and no expiry at all gives 4600.
  std::int64_t expires_at = now + kSessionDefaultLife.count();
  if (parsed->expires_at) {
    expires_at = *parsed->expires_at;
  } else if (parsed->expires_in) {
    // Saturating: a hostile expires_in must not overflow.
    const std::int64_t in = *parsed->expires_in;
    // The sum is tested by subtracting from the limit, which cannot overflow for a positive `in`.
    // If `in` is the largest value and now is 1000, the limit less `in` is 0, 1000 is above it,
    // and the expiry becomes the maximum.
    if (in > 0 && now > std::numeric_limits<std::int64_t>::max() - in) {
      expires_at = std::numeric_limits<std::int64_t>::max();
    } else if (in < 0 && now < std::numeric_limits<std::int64_t>::min() - in) {
      expires_at = std::numeric_limits<std::int64_t>::min();
    } else {
      expires_at = now + in;
    }
  }
  persist_session_token(session, std::move(parsed->access_token), std::move(parsed->refresh_token),
                        expires_at);
  return {};
}

std::expected<std::string, ApiError> post_worker_session(const BackendClient& client) {
  Json body = Json::object();
  // The key is made once, before send_with_retry, so its repeats carry the same key.
  body["idempotency_key"] = new_idempotency_key();
  auto reply = send_with_retry<WorkerSession>(client, "worker-register/session", body, true);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Copied before the move below empties the reply. Returning this copy also spares a second look
  // at the slot, which another thread may have changed by then.
  std::string access = reply->access_token;
  persist_session_token(*client.session(), std::move(reply->access_token), std::move(reply->refresh_token),
                        reply->expires_at);
  return access;
}

std::expected<std::string, ApiError> user_access_token(const BackendClient& client) {
  UserSession& slot = *client.session();
  const std::int64_t now = session_now(slot);
  const std::optional<WorkerSession> held = slot.current();
  if (!held) {
    // Failing here keeps a caller from registering a new session, and storing its refresh token,
    // while the stored one may still arrive.
    if (slot.read_pending()) return std::unexpected(ApiError::unreachable());
    return post_worker_session(client);
  }
  // Written so that an expiry far in the past or future cannot overflow.
  const bool fresh = held->expires_at > now &&
                     static_cast<std::uint64_t>(held->expires_at) - static_cast<std::uint64_t>(now) >
                         static_cast<std::uint64_t>(kSessionRenewMargin.count());
  // With now at 1000, an expiry of 1300 leaves exactly 300 and is renewed, while 1301 is still
  // used. The signed comparison has to come first: for an expiry already past, the unsigned
  // difference would wrap to a huge number and look fresh.
  if (fresh) return held->access_token;

  if (refresh_user_session(client, held->refresh_token)) {
    // The refresh reports only success, so the token is read back from the slot. If clear()
    // emptied it in between, control falls through to a new session.
    if (auto now_held = slot.current()) return now_held->access_token;
  }
  // A failed refresh is not reported: the new session's outcome is.
  return post_worker_session(client);
}

}  // namespace sorvin
