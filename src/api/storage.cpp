/*
 * Sends and fetches stored files through the client's HTTP layer, holding each body whole in
 * memory. Every transfer gets its address from storage_url and its headers from storage_headers,
 * then turns a failure into a StorageError. An error from perform means that no reply came, while
 * a reply is judged by its status. The failure texts name the status or the kind of transport
 * error and leave the URL out, since its query can hold a token.
 */
#include "api/storage.hpp"

#include <fmt/format.h>

namespace sorvin {
namespace {

constexpr unsigned kResumeUploadAttempts = 3;

// A 3xx status that gets this far counts as a failure, and put_resume_bytes does not repeat it.
bool success(std::uint16_t status) {
  return status >= 200 && status <= 299;
}

// The request of one transfer: only "content-type" (PUT) and "apikey" besides libcurl's own headers.
void storage_headers(const BackendClient& client, HttpRequest& request, std::string_view content_type) {
  if (!content_type.empty()) request.headers.push_back({"content-type", std::string(content_type)});
  if (const auto& key = client.anon_key()) set_apikey_header(request, *key);
}

}  // namespace

// Both "/storage/v1/object/a?token=t" and "object/a?token=t" end up as the base URL followed by
// "/storage/v1/object/a?token=t".
std::string storage_url(const BackendClient& client, std::string_view url) {
  std::string_view rest = url;
  if (const auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    const std::string_view after_host = url.substr(scheme_end + 3);
    const auto slash = after_host.find('/');
    // An address with a host but no path becomes "/", which the loop below strips, so the result
    // ends in "/storage/v1/".
    rest = slash == std::string_view::npos ? std::string_view("/") : after_host.substr(slash);
  }
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  // The slashes must be gone by now because the prefix is compared without one. On a text shorter
  // than the prefix, substr just returns what there is.
  constexpr std::string_view kPrefix = "storage/v1/";
  if (rest.substr(0, kPrefix.size()) == kPrefix) rest.remove_prefix(kPrefix.size());
  return fmt::format("{}/storage/v1/{}", client.base_url(), rest);
}

// The match is exact and case-sensitive: "pdf" is recognised, but "PDF" or ".pdf" falls through to
// the general type.
std::string_view resume_content_type(std::string_view format) {
  if (format == "docx") return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  if (format == "pdf") return "application/pdf";
  if (format == "txt") return "text/plain";
  return "application/octet-stream";
}

std::expected<void, StorageError> upload_snapshot(const BackendClient& client, std::string_view url,
                                                  std::string jpeg) {
  HttpRequest request;
  request.method = "PUT";
  request.url = storage_url(client, url);
  request.body = jpeg;
  storage_headers(client, request, "image/jpeg");
  auto reply = client.http().perform(request);
  if (!reply) {
    return std::unexpected(StorageError{
        fmt::format("snapshot upload could not reach storage: {}", transport_error_kind(reply.error()))});
  }
  // The body of a PUT reply is never read, so a broken one does not matter once the status is in.
  if (!success(reply->status)) {
    return std::unexpected(StorageError{fmt::format("snapshot upload rejected: {}", reply->status)});
  }
  return {};
}

std::expected<std::string, StorageError> download_workshop_file(const BackendClient& client,
                                                                std::string_view url) {
  HttpRequest request;
  request.method = "GET";
  request.url = storage_url(client, url);
  request.max_reply_bytes = kMaxStorageDownloadBytes;
  storage_headers(client, request, {});
  auto reply = client.http().perform(request);
  if (!reply) {
    return std::unexpected(StorageError{fmt::format("workshop file download could not reach storage: {}",
                                                    transport_error_kind(reply.error()))});
  }
  // Checked before the body, so a refusal is reported by its status even if its body also broke
  // off.
  if (!success(reply->status)) {
    return std::unexpected(StorageError{fmt::format("workshop file download rejected: {}", reply->status)});
  }
  // Here the body is the result, unlike in the uploads. Without this check a file cut short would
  // be returned as a whole one.
  if (reply->body_failure) {
    return std::unexpected(StorageError{
        fmt::format("workshop file download body failed: {}", transport_error_kind(*reply->body_failure))});
  }
  return std::move(reply->body);
}

std::expected<void, StorageError> put_resume_bytes(const BackendClient& client, std::string_view url,
                                                   std::string_view bytes, std::string_view format) {
  const std::string_view content_type = resume_content_type(format);
  const std::string target = storage_url(client, url);
  // Holds the failure of the latest attempt; earlier ones are overwritten, so the caller sees only
  // the last.
  StorageError last;
  for (unsigned n = 0; n < kResumeUploadAttempts; ++n) {
    HttpRequest request;
    request.method = "PUT";
    request.url = target;
    request.body = bytes;
    storage_headers(client, request, content_type);
    auto reply = client.http().perform(request);
    if (!reply) {
      last.message =
          fmt::format("resume upload could not reach storage: {}", transport_error_kind(reply.error()));
    } else if (success(reply->status)) {
      return {};
    } else {
      last.message = fmt::format("resume upload rejected: {}", reply->status);
      // A refusal such as 403 ends the loop at once, while 429 and 503 go on to the wait below.
      if (reply->status != 429 && reply->status < 500) return std::unexpected(std::move(last));
    }
    // Waits happen only between attempts, after n = 0 and n = 1; after n = 2 the loop simply ends.
    // When backoff_wait returns false, the remaining attempts are dropped and the last failure is
    // returned.
    if (n + 1 < kResumeUploadAttempts && !client.http().backoff_wait(backoff_delay(n))) break;
  }
  return std::unexpected(std::move(last));
}

}  // namespace sorvin
