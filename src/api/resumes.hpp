// The account's resumes and this computer's copies ("worker-register/resume..."): registering a file added
// here, uploading its bytes, bringing an account resume that is missing here into the kit, retiring one, and
// asking for the picks parked for want of a resume to be queued again. All retried.
//
// upload_resume_file and download_resume_file take a client the caller copied out of the shared state (the
// state lock is never held across these calls).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/errors.hpp"
#include "api/picks.hpp"
#include "common/json.hpp"
#include "kit_files/kit_files.hpp"  // kMaxResumeFileBytes: kit files larger are not uploaded

namespace sorvin {

class BackendClient;

struct ResumeAddRequest {
  std::string name;
  std::string format;  // pdf, docx or txt
  std::string sha256;  // lower-case hex
  std::uint64_t size_bytes = 0;
  std::string idempotency_key;  // the caller's, one per added file
};
Json resume_add_request_json(const ResumeAddRequest& request);

struct ResumeAddResponse {
  std::string id;
  std::int64_t version = 0;
  std::string name;
  std::string format;
  std::string sha256;
  bool replayed = false;

  static std::expected<ResumeAddResponse, JsonError> from_json(const Json& value);
};

struct ResumeUploadUrlResponse {
  std::string id;
  std::string upload_url;
  std::string path;
  std::optional<std::int64_t> expires_in;

  static std::expected<ResumeUploadUrlResponse, JsonError> from_json(const Json& value);
};

struct ResumeUploadConfirmResponse {
  bool ok = false;
  std::string uploaded_at;

  static std::expected<ResumeUploadConfirmResponse, JsonError> from_json(const Json& value);
};

struct ResumeDownloadUrlResponse {
  std::string id;
  std::string download_url;
  std::string sha256;
  std::string format;
  std::uint64_t size_bytes = 0;
  std::string name;
  std::optional<std::int64_t> expires_in;

  static std::expected<ResumeDownloadUrlResponse, JsonError> from_json(const Json& value);
};

struct RequeueResumeParksResponse {
  std::vector<std::string> requeued;  // each a UUID

  static std::expected<RequeueResumeParksResponse, JsonError> from_json(const Json& value);
};

// {"id", "idempotency_key"}: the body of upload-url, upload-confirm, download-url and retire.
Json resume_id_request_json(std::string_view id, std::string_view idempotency_key);

// Texts of download_resume_file's failures, in step order.
inline constexpr std::string_view kStageFailed = "could not stage the download: ";
inline constexpr std::string_view kInvalidResumeId = "invalid resume id";
inline constexpr std::string_view kWriteFailed = "could not write the download: ";
inline constexpr std::string_view kShaMismatch = "sha256 mismatch after download";
inline constexpr std::string_view kPlaceFailed = "could not place the downloaded file: ";
inline constexpr std::string_view kNotExpectedResume = "downloaded bytes did not match the expected résumé";

// The prefix of a download's staging folder in the system's temporary folder (a private, unique folder).
inline constexpr std::string_view kResumeStagingPrefix = "sorvin-resume-sync-";

struct ResumeDownloadOutcome {
  enum class Kind { synced, no_bytes, failed };
  Kind kind = Kind::failed;
  std::string error;                              // failed only
  std::optional<std::filesystem::path> kit_path;  // synced only: the kit file that holds it

  static ResumeDownloadOutcome fail(std::string text) {
    return {Kind::failed, std::move(text), std::nullopt};
  }
};

std::expected<ResumeAddResponse, ApiError> post_resume_add(const BackendClient& client,
                                                           const ResumeAddRequest& request);

// upload-url, PUT of the file's bytes, upload-confirm, each step only after the one before it succeeded. The
// error is the first failure's text (the file's read error, the ApiError's display form, a storage text).
std::expected<void, std::string> upload_resume_file(const BackendClient& client, std::string_view resume_id,
                                                    const std::filesystem::path& kit_file,
                                                    std::string_view format);

// Brings `rendition` into the kit: download-url, the bytes, a private staging folder (always removed), the
// SHA-256 checked against the reply and against the rendition before anything is placed in the kit. A
// rendition whose id is not a plain id is refused before anything is sent or created.
ResumeDownloadOutcome download_resume_file(const BackendClient& client, const ResumeRendition& rendition);

std::expected<void, ApiError> post_resume_retire(const BackendClient& client, std::string_view resume_id);

// The ids of the picks queued again.
std::expected<std::vector<std::string>, ApiError> post_requeue_resume_parks(const BackendClient& client);

}  // namespace sorvin
